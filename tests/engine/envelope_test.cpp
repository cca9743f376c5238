#include "engine/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "voice_fixture.h"

namespace {

using voice_test::constant_frames;
using voice_test::EngineFixture;
using voice_test::make_sample;

TEST(EnvelopeStep, SumsIn64BitsAndClampsToTheLevelRange) {
  const struct {
    int32_t volume, increment, target;
    int32_t after;
    bool ended;
  } cases[] = {
      {100, 50, 200, 150, false},
      {190, 50, 200, 240, true},  // passed above the target
      {200, 50, 200, 250, true},
      {300, -100, 200, 200, true},  // reached going down
      {301, -100, 200, 201, false},
      {ENVELOPE_LEVEL_MAX - 10, INT32_MAX, ENVELOPE_FULL_SCALE, ENVELOPE_LEVEL_MAX, true},
      {100, -ENVELOPE_LEVEL_MAX, 0, 0, true},
      {5, INT32_MIN + 1, 0, 0, true},
  };
  for (const auto& c : cases) {
    const EnvelopeStep e = envelope_step(c.volume, c.increment, c.target);
    EXPECT_EQ(e.volume, c.after) << c.volume << " + " << c.increment;
    EXPECT_EQ(e.stage_ended, c.ended) << c.volume << " + " << c.increment;
  }
}

class EnvelopeTest : public EngineFixture {
 protected:
  // Attack to full level in `attack` steps, hold, release to 0 in `release`.
  Sample make(int attack, int release, int32_t sustain = ENVELOPE_FULL_SCALE) {
    Sample s = make_sample(constant_frames(4000, 10000), 44100, 261626, 0, 4000, WAVE_ENVELOPE);
    s.env_targets[0] = ENVELOPE_FULL_SCALE;
    s.env_targets[1] = ENVELOPE_FULL_SCALE;
    s.env_targets[2] = sustain;
    for (int i = 0; i < 3; ++i) s.env_rates[i] = std::min<int64_t>(int64_t{ENVELOPE_FULL_SCALE} / attack + 1, ENVELOPE_LEVEL_MAX);
    for (int i = 3; i < 6; ++i) {
      s.env_targets[i] = 0;
      s.env_rates[i] = std::min<int64_t>(int64_t{ENVELOPE_FULL_SCALE} / release + 1, ENVELOPE_LEVEL_MAX);
    }
    return s;
  }
  // Control steps are 44 samples at 44100 Hz.
  void steps(int n) { render(44 * n, 44); }
};

TEST_F(EnvelopeTest, RisesToSustainHoldsAndReleasesToSilence) {
  const Sample s = make(4, 8);
  start(0, s);
  steps(8);
  const Voice& v = voices()[0];
  EXPECT_EQ(v.envelope_stage, 3);
  EXPECT_EQ(v.envelope_increment, 0);  // holding while the key is down
  EXPECT_EQ(v.envelope_volume, ENVELOPE_FULL_SCALE);
  const int32_t held = v.left_mix;
  steps(100);
  EXPECT_EQ(v.left_mix, held);

  release_voice(engine, 0);
  EXPECT_EQ(v.status, VOICE_OFF);
  EXPECT_LT(v.envelope_increment, 0);
  steps(20);
  EXPECT_EQ(v.status, VOICE_FREE);
}

TEST_F(EnvelopeTest, LevelCurveFollowsTheSystemMode) {
  // Sustain at envelope level 64 (of 127): 2^(-6 x 63 / 127) of the full
  // level in the default and GM modes, 2^(-8 x 63 / 127) in GS and XG.
  const Sample full = make(2, 2);
  const Sample half = make(2, 2, 64 << 23);
  const struct {
    int32_t mode;
    double ratio;
  } cases[] = {{0, std::exp2(-6 * 63 / 127.0)}, {1, std::exp2(-6 * 63 / 127.0)},
               {2, std::exp2(-8 * 63 / 127.0)}, {3, std::exp2(-8 * 63 / 127.0)}};
  for (const auto& c : cases) {
    reset();
    set_system_mode(c.mode);
    start(0, full);
    start(1, half);
    steps(8);
    ASSERT_EQ(voices()[1].envelope_volume, 64 << 23);
    EXPECT_NEAR(voices()[1].left_mix, voices()[0].left_mix * c.ratio, 1.0) << c.mode;
  }
}

TEST_F(EnvelopeTest, FastRatesNeverWrap) {
  // Rates at the top of the range, as fast decay or a large control ratio give.
  const Sample s = make(1, 1);
  Sample huge = s;
  for (int i = 0; i < 6; ++i) huge.env_rates[i] = ENVELOPE_LEVEL_MAX;
  start(0, huge);
  steps(2);
  EXPECT_EQ(voices()[0].envelope_volume, ENVELOPE_FULL_SCALE);
  release_voice(engine, 0);
  steps(2);
  EXPECT_EQ(voices()[0].status, VOICE_FREE);
}

TEST_F(EnvelopeTest, InaudibleReleasedVoiceIsFreedBeforeItsEnvelopeEnds) {
  // The release stops at a level whose mix level is below 16.
  Sample s = make(2, 2);
  s.env_targets[3] = 1 << 23;
  s.env_targets[4] = s.env_targets[5] = 0;
  s.env_rates[4] = s.env_rates[5] = 1;  // would take for ever
  start(0, s, 60, 20);
  steps(4);
  release_voice(engine, 0);
  steps(3);
  EXPECT_EQ(voices()[0].status, VOICE_FREE);
}

TEST_F(EnvelopeTest, MinimumSustainTimeOfAHeldLoopingNote) {
  const Sample s = make(2, 4);
  const struct {
    int32_t min_sustain;
    bool released;
  } cases[] = {{0, false}, {1, true}};
  for (const auto& c : cases) {
    reset();
    settings.min_sustain_time = c.min_sustain;
    start(0, s);
    voices()[0].status = VOICE_SUSTAINED;  // held by the pedal
    steps(200);
    EXPECT_EQ(voices()[0].status == VOICE_FREE, c.released) << c.min_sustain;
  }
  // Longer times decay the held note to silence over about that time.
  reset();
  settings.min_sustain_time = 100;
  start(0, s);
  voices()[0].status = VOICE_SUSTAINED;
  steps(60);
  EXPECT_NE(voices()[0].status, VOICE_FREE);
  steps(60);
  EXPECT_EQ(voices()[0].status, VOICE_FREE);
}

TEST_F(EnvelopeTest, TremoloSwingsTheLevelBelowItsPeak) {
  Sample s = make_sample(constant_frames(4000, 10000), 44100, 261626, 0, 4000);
  s.trem_depth = 128;
  s.trem_phase_step = 1 << 12;
  start(0, s);
  int32_t low = INT32_MAX, high = 0;
  for (int i = 0; i < 400; ++i) {
    steps(1);
    low = std::min(low, voices()[0].left_mix);
    high = std::max(high, voices()[0].left_mix);
  }
  const double peak = voices()[0].left_amp * 4096;
  EXPECT_NEAR(high, peak, 2);
  // Depth 128 x 128 swings down to 1 - 2^-16 x 16384 = 3/4 of the peak.
  EXPECT_NEAR(low, peak * 0.75, 2);
}

}  // namespace
