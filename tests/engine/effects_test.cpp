#include "engine/effects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "effects_test_support.h"
#include "engine/effects_reverb.h"
#include "engine/engine_state.h"
#include "output/audio_queue.h"
#include "support/test_paths.h"

namespace {

std::vector<int32_t> impulse_block(int32_t frames, int32_t channels) {
  std::vector<int32_t> b(static_cast<size_t>(frames) * channels, 0);
  // Only the first value is set, which is the left channel in stereo. 2^20 x 0.55 = 576716.8 and
  // 2^20 x 0.7 = 734003.2, which truncate to the values expected below.
  b[0] = 1 << 20;
  return b;
}

// Which reverb the chain runs by setting and output: the stereo per-channel
// reverb (1) belongs to the mixer, so only the whole-output forms touch the
// block here.  Without reverb the direct sound keeps the level the reverb's
// output stage gives it.
TEST(OutputEffects, ReverbByControlAndOutput) {
  struct Case {
    int32_t control;
    int32_t encoding;
    int32_t first;  // the impulse's first output value; 0: block untouched
  } cases[] = {
      {0, ENC_16BIT, 576716},  // the dry level of the stereo reverb
      {1, ENC_16BIT, 0},
      {-127, ENC_16BIT, 576716},  // 0.55 of the dry sum
      {-1, ENC_16BIT, 576716},
      {2, ENC_16BIT, 576716},
      {0, ENC_16BIT | ENC_MONO, 734003},  // the dry level of the mono reverb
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
    if (c.control == 0) {
      EXPECT_EQ(std::count(b.begin() + 1, b.end(), 0), 4096 * channels - 1);
    }
  }
  // A PCM file played instead of a song is not scaled.
  EffectsGuard guard(44100);
  engine.pcm_mode = 1;
  std::vector<int32_t> b = impulse_block(4096, 2);
  const auto before = b;
  apply_output_effects(b.data(), 4096);
  engine.pcm_mode = 0;
  EXPECT_EQ(b, before);
}

// A mix longer than the accumulators goes through the whole-output reverb
// in pieces, as consecutive blocks would.
TEST(OutputEffects, LongBlockReverbsLikeConsecutiveBlocks) {
  std::vector<int32_t> whole = stereo(
      10000, [](int i) { return (i * 7919) % 200000; },
      [](int i) { return -((i * 104729) % 300000); });
  std::vector<int32_t> pieces = whole;
  {
    // Each run has its own scope, so the second starts from cleared reverb lines instead of the
    // first one's tail.
    EffectsGuard guard(44100);
    settings.reverb_control = -100;
    apply_output_effects(whole.data(), 10000);
  }
  {
    EffectsGuard guard(44100);
    settings.reverb_control = -100;
    // Counts frames, hence the doubled offset into the interleaved values; the pieces are 4096,
    // 4096 and 1808 frames.
    for (int32_t at = 0; at < 10000; at += 4096)
      apply_output_effects(pieces.data() + 2 * at, std::min(4096, 10000 - at));
  }
  EXPECT_EQ(whole, pieces);
}

TEST(OutputEffects, ResetSilencesEveryState) {
  // An 8-bit linear format, since noise shaping leaves other formats alone.
  EffectsGuard guard(44100, ENC_SIGNED);
  settings.reverb_control = -127;
  settings.delay_mode = 1;
  settings.noise_shaping = 2;
  std::vector<int32_t> b = stereo(
      4096, [](int i) { return i * 100000; }, [](int i) { return -i * 100000; });
  apply_output_effects(b.data(), 4096);
  reset_output_effects();
  // The settings stay on, so silence passes through the same effects and anything they still
  // remembered would come out as a nonzero value.
  std::vector<int32_t> silence(8192, 0);
  apply_output_effects(silence.data(), 4096);
  for (int32_t v : silence) ASSERT_EQ(v, 0);
}

}  // namespace

namespace {

// The chain as the audio queue runs it before encoding, into a raw file.
class QueuedEffects : public testing::Test {
 protected:
  void SetUp() override {
    saved_mode_ = play_mode;
    saved_ = {raw_play_mode.rate, raw_play_mode.encoding};
    install_output_effects();
    path_ = temp_dir() + "/effects.raw";
  }
  void TearDown() override {
    // Still open only if a test stopped before play() closed it.
    if (raw_play_mode.fd != -1) raw_play_mode.close_output();
    raw_play_mode.rate = saved_.first;
    raw_play_mode.encoding = saved_.second;
    set_output_name(&raw_play_mode, nullptr);
    play_mode = saved_mode_;
    // Run after play_mode is restored, so the queue is set up for that mode and not for the raw
    // file.
    audio_queue_setup();
  }
  // Writes the blocks through the queue; returns the file's bytes.
  std::vector<uint8_t> play(int32_t rate, int32_t encoding,
                            std::vector<std::vector<int32_t>> blocks) {
    play_mode = &raw_play_mode;
    raw_play_mode.rate = rate;
    raw_play_mode.encoding = encoding;
    set_output_name(&raw_play_mode, path_.c_str());
    EXPECT_EQ(raw_play_mode.open_output(), 0);
    // Follows the choice of mode, rate and encoding, which the queue is set up for.
    audio_queue_setup();
    const int channels = (encoding & ENC_MONO) ? 1 : 2;
    for (auto& b : blocks)
      EXPECT_GE(audio_queue_add(b.data(), static_cast<int32_t>(b.size()) / channels), 0);
    // Blocks may still be waiting in the queue, so it is flushed before the file is closed and
    // read.
    audio_queue_flush(false);
    raw_play_mode.close_output();
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string path_;
  PlayMode* saved_mode_ = nullptr;
  std::pair<int32_t, int32_t> saved_;
};

TEST_F(QueuedEffects, EightBitOutputIsNoiseShaped) {
  EffectsGuard guard(44100, 0);
  settings.noise_shaping = 1;
  const int32_t v = static_cast<int32_t>(0.3 * (1 << 21) / REVERB_DRY_GAIN);  // 0.3 once dry
  const auto bytes = play(44100, 0, {std::vector<int32_t>(2 * 100, v)});
  ASSERT_EQ(bytes.size(), 200u);
  const uint8_t left[] = {0x80, 0x80, 0x80, 0x81, 0x80, 0x80, 0x81};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(bytes[2 * i], left[i]) << i;
}

TEST_F(QueuedEffects, SixteenBitOutputIsNotShaped) {
  EffectsGuard guard(44100, ENC_16BIT | ENC_SIGNED);
  settings.noise_shaping = 4;
  std::vector<int32_t> b(2 * 64);
  for (int i = 0; i < 128; ++i) b[i] = (i * 37 - 2000) << 13;
  const auto bytes = play(44100, ENC_16BIT | ENC_SIGNED, {b});
  ASSERT_EQ(bytes.size(), 256u);
  // The dry level of output without reverb, and no 8-bit grid.
  for (int i = 0; i < 128; ++i) {
    const double dry = REVERB_DRY_GAIN * (i * 37 - 2000);
    ASSERT_NEAR(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8), dry, 1.0) << i;
  }
}

TEST_F(QueuedEffects, LeftDelayAt44100IsTheRightDelayedBy1102Frames) {
  EffectsGuard guard(44100, ENC_16BIT | ENC_SIGNED);
  settings.delay_mode = 0;
  std::vector<std::vector<int32_t>> blocks;
  for (int k = 0; k < 3; ++k)
    blocks.push_back(stereo(
        4096, [&](int i) { return ((k * 4096 + i) % 30000) << 13; },
        [&](int i) { return ((k * 4096 + i) % 30000) << 13; }));
  const auto bytes = play(44100, ENC_16BIT | ENC_SIGNED, blocks);
  ASSERT_EQ(bytes.size(), 3u * 4096 * 4);
  auto value = [&](int frame, int channel) {
    // Four bytes per frame, low byte first: frame 3 on the right is at bytes 14 and 15.
    const size_t at = 4 * static_cast<size_t>(frame) + 2 * channel;
    return static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8);
  };
  for (int t = 0; t < 3 * 4096; ++t) ASSERT_EQ(value(t, 0), t < 1102 ? 0 : value(t - 1102, 1)) << t;
}

}  // namespace
