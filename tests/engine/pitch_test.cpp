// Rendered pitch of a looping sine through the whole voice path.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "voice_fixture.h"

namespace {

using voice_test::EngineFixture;
using voice_test::make_sample;
using voice_test::sine_frames;

// Frequency of the left channel from its rising zero crossings, located
// between samples by linear interpolation.
double measured_frequency(const std::vector<int32_t>& stereo, int rate) {
  // A negative value means no crossing has been found yet; real crossing times are never below 0.
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 2; i + 2 < stereo.size(); i += 2) {
    const double a = stereo[i - 2], b = stereo[i];
    // The strict test on a and the loose one on b count a sample of exactly zero once, and keep a
    // - b from being zero in the division below.
    if (a < 0 && b >= 0) {
      // The time is in frames: -300 at frame 9 and 100 at frame 10 give 9 + 300 / 400 = 9.75.
      const double t = (i / 2 - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // Silence or a single crossing gives no period to measure, so the result is 0, which no expected
  // pitch here accepts.
  if (crossings < 2) return 0;
  // n crossings enclose n - 1 periods, and taking only the first and last averages over the whole
  // stretch.
  return (crossings - 1) * rate / (last - first);
}

class PitchTest : public EngineFixture {
 protected:
  // 440 Hz recorded at 44000 Hz: exactly 100 frames a period, so the loop of
  // 50 periods joins without a step.  The output runs at 44100 Hz.
  Sample sine = make_sample(sine_frames(100, 50, 12000), 44000, 440000, 0, 5000);

  // Measures one second of sound at 44100 Hz after dropping the first 2000 frames.
  double play(int note) {
    start(0, sine, note);
    render(2000);  // past the start
    return measured_frequency(render(44100), 44100);
  }
};

TEST_F(PitchTest, NotesFollowTheFrequencyTable) {
  const struct {
    int note;
    double hz;
  } cases[] = {{57, 220.0}, {69, 440.0}, {81, 880.0}};
  for (const auto& c : cases) {
    // The sine loops, so without a reset an earlier note or its settings could carry over into the
    // next measurement.
    reset_voices_and_channels();
    EXPECT_NEAR(play(c.note), c.hz, 0.5) << c.note;
  }
}

TEST_F(PitchTest, PitchWheelAtMaximumWithBendRanges) {
  const struct {
    int range;
    double hz;
  } cases[] = {{2, 493.88}, {12, 880.0}};
  for (const auto& c : cases) {
    reset_voices_and_channels();
    channels()[0].pitch_bend = 16383;
    // The range counts semitones: the wheel at its top raises 440 Hz by two to 440 * 2^(2/12) =
    // 493.88, and by twelve to 880.
    channels()[0].param_values[19] = static_cast<uint8_t>(c.range);
    EXPECT_NEAR(play(69), c.hz, 0.5) << c.range;
  }
}

TEST_F(PitchTest, NativeSampleAtItsRootStepsByOneSampleExactly) {
  Sample native = make_sample(sine_frames(100, 50, 12000), 44100, note_frequency(69), 0, 5000);
  start(0, native, 69);
  // Steps have 12 fraction bits, so 4096 is one frame per output; 4095 or 4097 would slowly drift
  // off the recorded samples.
  EXPECT_EQ(voices()[0].sample_increment, 4096);
}

TEST_F(PitchTest, VibratoSwingsTheStepAroundThePitch) {
  Sample vib = sine;
  vib.vib_period = 20;
  vib.vib_depth = 64;  // 64 x 128 / 8192: one semitone each way
  start(0, vib, 69);
  const int32_t plain = static_cast<int32_t>(increment_for(voices()[0].frequency, vib, 44100) + 0.5);
  int32_t low = INT32_MAX, high = 0;
  // The step is read after every 21 frames, often enough to catch it close to both ends of its
  // swing.
  for (int i = 0; i < 200; ++i) {
    render(21, 21);
    const int32_t inc = voices()[0].sample_increment;
    low = std::min(low, inc);
    high = std::max(high, inc);
  }
  EXPECT_NEAR(high / static_cast<double>(plain), std::exp2(1 / 12.0), 0.002);
  EXPECT_NEAR(low / static_cast<double>(plain), std::exp2(-1 / 12.0), 0.002);

  // Without vibrato in the sample or the wheel, none is done.
  reset_voices_and_channels();
  start(0, sine, 69);
  EXPECT_EQ(voices()[0].vibrato_control_ratio, 0);
}

TEST_F(PitchTest, PortamentoGlidesFromTheLastNote) {
  Channel& c = channels()[0];
  c.portamento = 1;
  c.porta_control_ratio = 100;
  c.porta_step = 64;  // a quarter semitone every 100 samples
  c.last_porta_note = 57 * 256;
  start(0, sine, 69);
  const Voice& v = voices()[0];
  // Offsets count 256 to a semitone: (57 - 69) * 256 = -3072, which steps of 64 use up in 48
  // moves, or 4800 samples.
  EXPECT_EQ(v.porta_offset, -12 * 256);
  EXPECT_LT(v.frequency, v.orig_frequency);
  render(2400);  // 24 of the 48 steps
  // Halfway from 57 to 69 is note 63. One step changes the pitch by about 1.45 percent, so the 1
  // percent margin notices a count that is one step off.
  EXPECT_NEAR(v.frequency, note_frequency(63), note_frequency(63) * 0.01);
  // Brings the total to 5000 samples, past the 4800 the glide needs, so the exact final pitch can
  // be asked for.
  render(2600);
  EXPECT_EQ(v.porta_control_ratio, 0);
  EXPECT_EQ(v.frequency, v.orig_frequency);
  EXPECT_NEAR(measured_frequency(render(44100), 44100), 440.0, 0.5);
}

TEST_F(PitchTest, MasterAndScaleTuningsMoveThePitch) {
  struct Case {
    const char* what;
    std::vector<MidiEvent> events;
    int note;
    double hz;
  };
  // Fine tuning is a 14-bit value centred on 8192: a high part of 32 gives 4096, half the way
  // down, or -50 cents. Coarse tuning and scale tuning are centred on 64, so 52 is -12 semitones
  // and 114 is +50 cents. Scale tuning picks a note of the octave, and 69 % 12 = 9 is A.
  const Case cases[] = {
      {"fine +98 cents", {event(ME_MASTER_TUNING, 0, 0, 127)}, 69, 465.76},  // 16256
      {"fine -50 cents", {event(ME_MASTER_TUNING, 0, 0, 32)}, 69, 427.47},
      {"coarse -12", {event(ME_MASTER_TUNING, 1, 52)}, 69, 220.0},
      {"coarse and fine add", {event(ME_MASTER_TUNING, 1, 65), event(ME_MASTER_TUNING, 0, 0, 32)},
       69, 452.89},
      {"scale tuning of A +50", {event(ME_SCALE_TUNING, 0, 9, 114)}, 69, 452.89},
      {"scale tuning of C leaves A", {event(ME_SCALE_TUNING, 0, 0, 114)}, 69, 440.0},
      {"scale tuning of another channel", {event(ME_SCALE_TUNING, 1, 9, 114)}, 69, 440.0},
  };
  for (const Case& c : cases) {
    reset_voices_and_channels();
    // Both tunings are put back to their centres so that no case inherits the previous one's.
    engine.master_fine_tuning = 8192;
    engine.master_coarse_tuning = 64;
    for (const MidiEvent& e : c.events) dispatch_event(engine, e);
    EXPECT_NEAR(play(c.note), c.hz, c.hz * 0.002) << c.what;
  }
  // Sounding notes follow a new tuning; a reset takes it back.
  reset_voices_and_channels();
  engine.master_coarse_tuning = 64;
  engine.master_fine_tuning = 8192;
  start(0, sine, 69);
  // 76 is twelve semitones above the centre of 64, so the note already sounding at 440 Hz has to
  // move to 880.
  dispatch_event(engine, event(ME_MASTER_TUNING, 1, 76));
  render(2000);
  EXPECT_NEAR(measured_frequency(render(44100), 44100), 880.0, 1.0);
  reset_channels(engine, false);
  EXPECT_EQ(engine.master_coarse_tuning, 64);
  EXPECT_EQ(engine.master_fine_tuning, 8192);
}

TEST_F(PitchTest, PortamentoControlGlidesTheNextNoteFromItsKey) {
  Channel& c = channels()[0];
  c.porta_time_msb = 20;
  dispatch_event(engine, event(ME_PORTAMENTO_CONTROL, 0, 57));
  start(0, sine, 69);
  const Voice& v = voices()[0];
  EXPECT_EQ(v.porta_offset, -12 * 256) << "the switch is off, the controller glides anyway";
  EXPECT_NE(v.porta_control_ratio, 0);
  EXPECT_LT(v.frequency, v.orig_frequency);
  EXPECT_EQ(c.porta_control_note, -1) << "one note only";
  render(44100);
  EXPECT_EQ(v.frequency, v.orig_frequency);
  // A second note started with nothing new sent must not glide, as the first one used up the key.
  start(1, sine, 64);
  EXPECT_EQ(voices()[1].porta_control_ratio, 0);
  // Without a portamento time the note starts at its own pitch.
  c.porta_time_msb = 0;
  dispatch_event(engine, event(ME_PORTAMENTO_CONTROL, 0, 57));
  start(2, sine, 69);
  EXPECT_EQ(voices()[2].porta_control_ratio, 0);
  EXPECT_EQ(voices()[2].frequency, voices()[2].orig_frequency);
}

TEST_F(PitchTest, PreResampledDrumIsCopiedUnchanged) {
  std::vector<int16_t> hit(500);
  // Neighbouring values jump enough that interpolating between them, or stepping at any other
  // rate, would change the output.
  for (int i = 0; i < 500; ++i) hit[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  Sample drum = make_sample(hit, 44100, note_frequency(36));
  drum.fixed_note = 36;
  start(0, drum, 36);
  const int32_t level = voices()[0].left_mix;
  const std::vector<int32_t> out = render(600);
  // Exact equality with one level, read right after the start, also rules out a volume ramp over
  // the hit.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(out[2 * i], hit[i] * level) << i;
  for (int i = 500; i < 600; ++i) ASSERT_EQ(out[2 * i], 0) << i;
}

}  // namespace
