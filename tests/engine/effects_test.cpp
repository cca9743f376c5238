#include "engine/effects.h"

#include <gtest/gtest.h>

#include <vector>

#include "effects_test_support.h"
#include "engine/effects_reverb.h"

namespace {

std::vector<int32_t> impulse_block(int32_t frames, int32_t channels) {
  std::vector<int32_t> b(static_cast<size_t>(frames) * channels, 0);
  b[0] = 1 << 20;
  return b;
}

// Which reverb the chain runs by setting and output: the stereo per-channel
// reverb (1) belongs to the mixer, so only the whole-output forms touch the
// block here.
TEST(OutputEffects, ReverbByControlAndOutput) {
  struct Case {
    int32_t control;
    int32_t encoding;
    int32_t first;  // the impulse's first output value; 0: block untouched
  } cases[] = {
      {0, ENC_16BIT, 0},
      {1, ENC_16BIT, 0},
      {-127, ENC_16BIT, 576716},          // 0.55 of the dry sum
      {-1, ENC_16BIT, 576716},
      {2, ENC_16BIT, 576716},
      {0, ENC_16BIT | ENC_MONO, 0},
      {1, ENC_16BIT | ENC_MONO, 734003},  // 0.7 through the mono network
      {-64, ENC_16BIT | ENC_MONO, 734003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.control << " " << c.encoding);
    EffectsGuard guard(44100, c.encoding);
    settings.reverb_control = c.control;
    const int channels = (c.encoding & ENC_MONO) ? 1 : 2;
    std::vector<int32_t> b = impulse_block(4096, channels);
    const auto before = b;
    apply_output_effects(b.data(), 4096);
    if (c.first == 0)
      EXPECT_EQ(b, before);
    else
      EXPECT_EQ(b[0], c.first);
  }
}

// A mix longer than the accumulators goes through the whole-output reverb
// in pieces, as consecutive blocks would.
TEST(OutputEffects, LongBlockReverbsLikeConsecutiveBlocks) {
  std::vector<int32_t> whole = stereo(10000, [](int i) { return (i * 7919) % 200000; },
                                      [](int i) { return -((i * 104729) % 300000); });
  std::vector<int32_t> pieces = whole;
  {
    EffectsGuard guard(44100);
    settings.reverb_control = -100;
    apply_output_effects(whole.data(), 10000);
  }
  {
    EffectsGuard guard(44100);
    settings.reverb_control = -100;
    for (int32_t at = 0; at < 10000; at += 4096)
      apply_output_effects(pieces.data() + 2 * at, std::min(4096, 10000 - at));
  }
  EXPECT_EQ(whole, pieces);
}

TEST(OutputEffects, ResetSilencesEveryState) {
  EffectsGuard guard(44100, ENC_SIGNED);
  settings.reverb_control = -127;
  settings.delay_mode = 1;
  settings.noise_shaping = 2;
  std::vector<int32_t> b = stereo(4096, [](int i) { return i * 100000; },
                                  [](int i) { return -i * 100000; });
  apply_output_effects(b.data(), 4096);
  reset_output_effects();
  std::vector<int32_t> silence(8192, 0);
  apply_output_effects(silence.data(), 4096);
  for (int32_t v : silence) ASSERT_EQ(v, 0);
}

}  // namespace
