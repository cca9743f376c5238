#include "engine/mixer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/effects_reverb.h"
#include "voice_fixture.h"

namespace {

using voice_test::constant_frames;
using voice_test::EngineFixture;
using voice_test::make_sample;

class MixerTest : public EngineFixture {};

// Steady left/right values of a looping constant 8000 at velocity 100.  The
// levels follow volume x expression x velocity x gain x master gain, 2^-21
// per side at the centre, 2^-20 on one side, 2^-27 x 127 split by panning.
TEST_F(MixerTest, SteadyLevelsByPanningAndVolume) {
  const struct Case {
    const char* what;
    int panning;      // -1: not set
    int volume;       // CC7 (90 when unset)
    bool auto_gain;   // 32768 / peak, as the patch loader gives
    double master;    // -A percent / 100
    bool mono;
    int32_t left, right;
  } cases[] = {
      {"centre", -1, 90, false, 0.7, false, 12496000, 12496000},
      {"CC10=0", 0, 90, false, 0.7, false, 25000000, 0},
      {"CC10=60", 60, 90, false, 0.7, false, 13080000, 11720000},
      {"CC10=127", 127, 90, false, 0.7, false, 0, 25000000},
      {"CC7=127", -1, 127, false, 0.7, false, 17640000, 17640000},
      {"automatic gain", -1, 90, true, 0.7, false, 51200000, 51200000},
      {"-A0", -1, 90, false, 0.0, false, 0, 0},
      {"mono, CC10=0", 0, 90, false, 0.7, true, 12496000, 12496000},
  };
  for (const Case& c : cases) {
    reset();
    if (c.mono) set_mono();
    engine.master_gain = c.master;
    channels()[0].panning = static_cast<int8_t>(c.panning);
    channels()[0].volume = static_cast<int8_t>(c.volume);
    Sample s = make_sample(constant_frames(1000, 8000), 44100, 261626, 0, 1000);
    if (c.auto_gain) s.gain = 32768.0 / 8000;
    start(0, s, 60, 100);
    const std::vector<int32_t> out = render(3000);
    if (c.mono) {
      EXPECT_EQ(out.back(), c.left) << c.what;
    } else {
      EXPECT_EQ(out[out.size() - 2], c.left) << c.what;
      EXPECT_EQ(out.back(), c.right) << c.what;
    }
  }
}

TEST_F(MixerTest, PerChannelReverbReturnsTheDirectSoundAtItsShare) {
  // A channel sending nothing to the reverb: its own buffer feeds only the
  // dry sum, which comes back at 0.55 of its level.
  settings.reverb_control = 1;
  reverb_reset(44100);
  channels()[0].reverb_level = 0;
  engine.reverb_groups_valid = false;
  const Sample s = make_sample(constant_frames(1000, 8000), 44100, 261626, 0, 1000);
  start(0, s, 60, 100);
  const std::vector<int32_t> out = render(3000);
  EXPECT_EQ(channels()[0].reverb_group, 0);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(out[2 * i], static_cast<int32_t>(0.55 * 12496000)) << i;
  }
  // At the default send the reverb adds its tail to the direct share.
  reset();
  settings.reverb_control = 1;
  reverb_reset(44100);
  engine.reverb_groups_valid = false;
  start(0, s, 60, 100);
  const std::vector<int32_t> wet = render(10000);
  EXPECT_EQ(wet[0], static_cast<int32_t>(0.55 * 12496000));
  EXPECT_NE(wet[2 * 9999], static_cast<int32_t>(0.55 * 12496000));
  reverb_reset(44100);
}

TEST_F(MixerTest, OneShotEndingMidBlockLeavesExactZerosAndFreesTheVoice) {
  const Sample s = make_sample(constant_frames(300, 1000), 44100, note_frequency(60));
  start(0, s, 60);
  const std::vector<int32_t> out = render(1024);
  EXPECT_NE(out[2 * 299], 0);
  for (int i = 300; i < 1024; ++i) {
    ASSERT_EQ(out[2 * i], 0) << i;
    ASSERT_EQ(out[2 * i + 1], 0) << i;
  }
  render(1024);
  EXPECT_EQ(voices()[0].status, VOICE_FREE);
  EXPECT_EQ(engine.voice_table.upper_voice, 0);
}

TEST_F(MixerTest, ReleasedLoopWithoutEnvelopePlaysToItsEndEvenWhenShorterThanAStep) {
  // A loop a quarter of a sample long, played at four samples a step.
  Sample s = make_sample(constant_frames(4000, 1000), 176400, 261626, 100, 100.25);
  start(0, s, 60);
  render(4096);
  EXPECT_EQ(voices()[0].status, VOICE_ON);
  release_voice(engine, 0);
  render(4096);
  EXPECT_EQ(voices()[0].status, VOICE_FREE);
}

TEST_F(MixerTest, DyingVoiceFadesWithinTwentySamples) {
  const Sample s = make_sample(constant_frames(1000, 10000), 44100, 261626, 0, 1000);
  start(0, s, 60);
  render(100);
  kill_voice(engine, 0);
  const std::vector<int32_t> out = render(64);
  EXPECT_GT(out[0], 0);
  for (int i = 1; i < 20; ++i) EXPECT_LE(out[2 * i], out[2 * i - 2]) << i;
  for (int i = 20; i < 64; ++i) ASSERT_EQ(out[2 * i], 0) << i;
  EXPECT_EQ(voices()[0].status, VOICE_FREE);
}

TEST_F(MixerTest, StartDelayHoldsTheVoiceBack) {
  const Sample s = make_sample(constant_frames(4000, 1000), 44100, 261626, 0, 4000);
  start(0, s, 60);
  voices()[0].start_delay = 882;  // 0.02 s at 44100 Hz
  const std::vector<int32_t> out = render(2000, 500);
  EXPECT_EQ(out[2 * 881], 0);
  EXPECT_NE(out[2 * 882], 0);
}

TEST_F(MixerTest, LoudSumsWrapWithoutUndefinedBehaviour) {
  std::vector<int32_t> out(16, 0x7FFFFF00);
  const std::vector<int16_t> in(8, 32767);
  mix_span_stereo(out.data(), in.data(), 8, 8191, 8191);
  const int64_t sum = int64_t{0x7FFFFF00} + int64_t{32767} * 8191;
  EXPECT_EQ(out[0], static_cast<int32_t>(static_cast<uint32_t>(sum)));
}

}  // namespace
