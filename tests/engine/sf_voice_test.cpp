// SoundFont voices against the SoundFont 2 standard's numbers: envelopes in
// timecents and centibels, key scaling, the default modulators' concave
// curves, constant-power pan, the resonant low-pass, LFOs, the modulation
// envelope, exclusive classes, fixed key and velocity, sample mode 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects_reverb.h"
#include "instruments/sf_layer.h"
#include "instruments/sf_zone.h"
#include "instruments/tonebank.h"
#include "voice_fixture.h"

namespace {

using voice_test::EngineFixture;
using voice_test::constant_frames;
using voice_test::make_sample;
using voice_test::sine_frames;

using Generators = std::vector<std::pair<int, int32_t>>;

std::shared_ptr<SoundFontZone> make_zone(const Generators& gens,
                                         const std::vector<SoundFontModulator>& extra = {}) {
  auto z = std::make_shared<SoundFontZone>();
  for (int g = 0; g < SF_ZONE_GENERATORS; ++g) z->gen[g] = generator_default(g, false);
  z->gen[SF_GEN_SAMPLE_MODES] = 1;
  for (const auto& [g, v] : gens) z->gen[g] = v;
  z->modulators = default_modulators();
  replace_modulators(z->modulators, extra);
  z->root_key = 69;
  return z;
}

double db(double a, double b) { return 20.0 * std::log10(a / b); }
int timecents(double seconds) { return static_cast<int>(std::lround(1200 * std::log2(seconds))); }
int cutoff_cents(double hz) { return static_cast<int>(std::lround(1200 * std::log2(hz / 8.176))); }

class SoundFontVoiceTest : public EngineFixture {
 protected:
  // A looping constant: the voice's mix level is its loudness.
  Sample dc_sample(const Generators& gens, const std::vector<SoundFontModulator>& mods = {}) {
    Sample s = make_sample(constant_frames(1000, 8000), 44100, note_frequency(69), 0, 1000);
    s.zone = make_zone(gens, mods);
    return s;
  }
  // Renders in 1 ms steps; the left mix level after each.
  std::vector<int32_t> levels(int milliseconds, int v = 0) {
    std::vector<int32_t> out;
    for (int i = 0; i < milliseconds; ++i) {
      render(44);
      out.push_back(voices()[v].status == VOICE_FREE ? 0 : voices()[v].left_mix);
    }
    return out;
  }
  static double rms_left(const std::vector<int32_t>& stereo, size_t from) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 2 * from; i < stereo.size(); i += 2, ++n) sum += double(stereo[i]) * stereo[i];
    return std::sqrt(sum / std::max<size_t>(n, 1));
  }
  void SetUp() override {
    EngineFixture::SetUp();
    settings.control_ratio = 44;
    channels()[0].volume = 127;
  }
};

// Delay, attack, hold, decay to a 12 dB sustain and release: the attack
// rises in amplitude, decay and release fall 100 dB in their time.
TEST_F(SoundFontVoiceTest, VolumeEnvelopeFollowsTimecentsAndCentibels) {
  Sample s = dc_sample({{SF_GEN_DELAY_VOL_ENV, timecents(0.1)},
                        {SF_GEN_ATTACK_VOL_ENV, timecents(0.1)},
                        {SF_GEN_HOLD_VOL_ENV, timecents(0.1)},
                        {SF_GEN_DECAY_VOL_ENV, timecents(1.0)},
                        {SF_GEN_SUSTAIN_VOL_ENV, 120},
                        {SF_GEN_RELEASE_VOL_ENV, timecents(2.0)}});
  start(0, s, 69);
  const std::vector<int32_t> l = levels(700);
  const double peak = l[250];
  EXPECT_EQ(l[50], 0) << "delay";
  EXPECT_NEAR(l[149] / peak, 0.5, 0.03) << "half way up the attack";
  EXPECT_NEAR(db(l[399], peak), -10.0, 0.3) << "0.1 s into the decay";
  EXPECT_NEAR(db(l[600], peak), -12.0, 0.2) << "sustain";
  release_voice(engine, 0);
  // From -12 dB, -40 dB are 280 cB more: 280 / 1000 x 2 s = 0.56 s.
  const std::vector<int32_t> r = levels(1000);
  const auto below = std::find_if(r.begin(), r.end(), [&](int32_t x) { return db(x, peak) <= -40; });
  EXPECT_NEAR(below - r.begin(), 560, 8);
}

TEST_F(SoundFontVoiceTest, KeyNumberShortensHoldAndDecay) {
  // 100 timecents a key: 12 keys above 60 halve the time.
  const Generators gens = {{SF_GEN_DECAY_VOL_ENV, timecents(0.4)},
                           {SF_GEN_SUSTAIN_VOL_ENV, 480},
                           {SF_GEN_KEY_TO_VOL_ENV_DECAY, 100},
                           {SF_GEN_HOLD_VOL_ENV, timecents(0.2)},
                           {SF_GEN_KEY_TO_VOL_ENV_HOLD, 100}};
  Sample s = dc_sample(gens);
  auto time_to_sustain = [&](int key) {
    reset_voices_and_channels();
    channels()[0].volume = 127;
    start(0, s, key);
    const std::vector<int32_t> l = levels(800);
    const double peak = *std::max_element(l.begin(), l.begin() + 10);
    const auto held = std::find_if(l.begin() + 10, l.end(), [&](int32_t x) { return x < peak; });
    const auto sustained = std::find_if(held, l.end(), [&](int32_t x) { return db(x, peak) <= -47.9; });
    return std::make_pair(held - l.begin(), sustained - held);
  };
  const auto [hold60, decay60] = time_to_sustain(60);
  const auto [hold72, decay72] = time_to_sustain(72);
  EXPECT_NEAR(hold60, 200, 3);
  EXPECT_NEAR(hold72, 100, 3);
  EXPECT_NEAR(decay60, 192, 4);  // 48 dB of 100 in 0.4 s
  EXPECT_NEAR(decay72, 96, 4);
}

// The default modulators: velocity, volume and expression through the
// concave curve onto 960 cB, 40 log10(127 / v) dB down.
TEST_F(SoundFontVoiceTest, DefaultModulatorsUseTheConcaveCurve) {
  Sample s = dc_sample({});
  auto level = [&](int velocity, int volume, int expression) {
    reset_voices_and_channels();
    channels()[0].volume = static_cast<int8_t>(volume);
    channels()[0].expression = static_cast<int8_t>(expression);
    start(0, s, 69, velocity);
    render(441);
    return double(voices()[0].left_mix);
  };
  const double full = level(127, 127, 127);
  const struct {
    int velocity, volume, expression;
  } cases[] = {{64, 127, 127}, {32, 127, 127}, {127, 64, 127}, {127, 32, 127}, {127, 127, 64},
               {127, 127, 32}, {64, 64, 127}};
  for (const auto& c : cases) {
    const double expected = -40 * (std::log10(127.0 / c.velocity) + std::log10(127.0 / c.volume) +
                                   std::log10(127.0 / c.expression));
    EXPECT_NEAR(db(level(c.velocity, c.volume, c.expression), full), expected, 0.15)
        << c.velocity << " " << c.volume << " " << c.expression;
  }
}

TEST_F(SoundFontVoiceTest, PanKeepsConstantPower) {
  const struct {
    int pan_generator;
    int cc10;  // -1: not set
    double left, right;
  } cases[] = {{0, -1, 1.0, 1.0},   {-500, -1, M_SQRT2, 0.0}, {500, -1, 0.0, M_SQRT2},
               {0, 0, M_SQRT2, 0.0}, {-250, -1, M_SQRT2 * std::cos(M_PI / 8), M_SQRT2 * std::sin(M_PI / 8)}};
  Sample centre = dc_sample({});
  start(0, centre, 69);
  render(441);
  const double c = voices()[0].left_mix;
  for (const auto& k : cases) {
    reset_voices_and_channels();
    channels()[0].volume = 127;
    if (k.cc10 >= 0) channels()[0].panning = static_cast<int8_t>(k.cc10);
    Sample s = dc_sample({{SF_GEN_PAN, k.pan_generator}});
    start(0, s, 69);
    render(441);
    const Voice& v = voices()[0];
    EXPECT_NEAR(v.left_mix / c, k.left, 0.01) << k.pan_generator << " " << k.cc10;
    EXPECT_NEAR(v.right_mix / c, k.right, 0.01) << k.pan_generator << " " << k.cc10;
  }
}

// A two-pole low-pass at initialFilterFc: a sine an octave below passes,
// three octaves above loses about 36 dB; the resonance lifts the cutoff by
// initialFilterQ centibels above the pass band.
TEST_F(SoundFontVoiceTest, LowPassFollowsCutoffAndResonance) {
  auto gain = [&](double sine_hz, const Generators& gens, int amplitude = 6000, int volume = 127) {
    const int period = static_cast<int>(std::lround(44100 / sine_hz));
    Sample s = make_sample(sine_frames(period, 44100 / period, amplitude), 44100,
                           note_frequency(69), 0, (44100 / period) * period);
    s.zone = make_zone(gens);
    reset_voices_and_channels();
    channels()[0].volume = static_cast<int8_t>(volume);
    start(0, s, 69);
    return rms_left(render(22050), 4410);
  };
  const Generators open = {{SF_GEN_FILTER_FC, 13500}};
  const Generators at_1k = {{SF_GEN_FILTER_FC, cutoff_cents(1000)}};
  EXPECT_NEAR(db(gain(500, at_1k), gain(500, open)), -1.0, 1.0);
  EXPECT_NEAR(db(gain(8000, at_1k), gain(8000, open)), -36.0, 3.0);
  const Generators resonant = {{SF_GEN_FILTER_FC, cutoff_cents(1000)}, {SF_GEN_FILTER_Q, 120}};
  EXPECT_NEAR(db(gain(1000, resonant), gain(1000, open)), 12.0, 1.0);
  // A full-scale sample keeps its resonance peak: the filter does not clip
  // at the samples' 16-bit range (the voice's level comes after it).
  const Generators peak_20db = {{SF_GEN_FILTER_FC, cutoff_cents(1000)}, {SF_GEN_FILTER_Q, 200}};
  EXPECT_NEAR(db(gain(1000, peak_20db, 32000, 40), gain(1000, open, 32000, 40)), 20.0, 1.0);
  // The modulation envelope moves the cutoff: 3 octaves down at its peak.
  const Generators swept = {{SF_GEN_FILTER_FC, cutoff_cents(8000)},
                            {SF_GEN_MOD_ENV_TO_FILTER_FC, -3600},
                            {SF_GEN_SUSTAIN_MOD_ENV, 0}};
  EXPECT_NEAR(db(gain(8000, swept), gain(8000, open)), db(gain(8000, at_1k), gain(8000, open)), 1.5);
}

TEST_F(SoundFontVoiceTest, ModulationLfoSwingsTheVolume) {
  // 6 dB at 4 Hz; at velocity 64 (11.9 dB down) the swing goes both ways.
  Sample s = dc_sample({{SF_GEN_MOD_LFO_TO_VOLUME, 60}, {SF_GEN_FREQ_MOD_LFO, cutoff_cents(4.0)},
                        {SF_GEN_DELAY_MOD_LFO, timecents(0.2)}});
  start(0, s, 69, 64);
  const std::vector<int32_t> l = levels(700);
  const double still = l[100];
  EXPECT_EQ(*std::min_element(l.begin() + 5, l.begin() + 190),
            *std::max_element(l.begin() + 5, l.begin() + 190))
      << "the delay keeps it still";
  const auto [low, high] = std::minmax_element(l.begin() + 200, l.end());
  EXPECT_NEAR(db(*high, still), 6.0, 0.3);
  EXPECT_NEAR(db(*low, still), -6.0, 0.3);
}

TEST_F(SoundFontVoiceTest, VibratoLfoAndModulationEnvelopeMoveThePitch) {
  Sample vib = dc_sample({{SF_GEN_VIB_LFO_TO_PITCH, 50}, {SF_GEN_FREQ_VIB_LFO, cutoff_cents(5.0)}});
  start(0, vib, 69);
  const int32_t plain = voices()[0].sample_increment;
  int32_t low = plain, high = plain;
  for (int i = 0; i < 400; ++i) {
    render(44);
    low = std::min(low, voices()[0].sample_increment);
    high = std::max(high, voices()[0].sample_increment);
  }
  EXPECT_NEAR(double(high) / plain, std::exp2(50 / 1200.0), 0.001);
  EXPECT_NEAR(double(low) / plain, std::exp2(-50 / 1200.0), 0.001);

  // An octave at the envelope's peak, after a 0.1 s attack; half of it at
  // a 50% sustain.
  reset_voices_and_channels();
  Sample env = dc_sample({{SF_GEN_MOD_ENV_TO_PITCH, 1200},
                          {SF_GEN_ATTACK_MOD_ENV, timecents(0.1)},
                          {SF_GEN_HOLD_MOD_ENV, timecents(0.1)},
                          {SF_GEN_DECAY_MOD_ENV, timecents(0.2)},
                          {SF_GEN_SUSTAIN_MOD_ENV, 500}});
  start(0, env, 69);
  const int32_t base = voices()[0].sample_increment;
  // The attack is convex: half way up it has 1 + log10(0.5) / 4.8 of the
  // octave.
  render(44 * 51);
  EXPECT_NEAR(double(voices()[0].sample_increment) / base, std::exp2(1 + std::log10(0.5) / 4.8), 0.02);
  render(44 * 99);
  EXPECT_NEAR(double(voices()[0].sample_increment) / base, 2.0, 0.01);
  render(44 * 300);
  EXPECT_NEAR(double(voices()[0].sample_increment) / base, std::exp2(0.5), 0.01);
}

// The pitch wheel moves a SoundFont voice through its modulator (range from
// RPN 0); a zone that zeroes that modulator does not bend.
TEST_F(SoundFontVoiceTest, PitchWheelGoesThroughItsModulator) {
  Sample s = dc_sample({});
  Sample unbent = dc_sample({}, {[] {
                              SoundFontModulator m;
                              m.source = 0x020E;
                              m.destination = SF_GEN_FINE_TUNE;
                              m.amount = 0;
                              m.amount_source = 0x0010;
                              return m;
                            }()});
  start(0, s, 69);
  start(1, unbent, 69);
  const int32_t plain = voices()[0].sample_increment;
  channels()[0].param_values[PARAM_BEND_SENSITIVITY] = 12;
  dispatch_event(engine, event(ME_PITCHWHEEL, 0, 0, 0));  // all the way down
  EXPECT_NEAR(double(voices()[0].sample_increment) / plain, 0.5, 0.002);
  EXPECT_EQ(voices()[1].sample_increment, plain);
}

TEST_F(SoundFontVoiceTest, ExclusiveClassCutsTheOtherNote) {
  Instrument open_hat, closed_hat, other;
  open_hat.kind = closed_hat.kind = other.kind = KIND_SOUNDFONT;
  open_hat.samples.push_back(dc_sample({{SF_GEN_EXCLUSIVE_CLASS, 3}}));
  closed_hat.samples.push_back(dc_sample({{SF_GEN_EXCLUSIVE_CLASS, 3}}));
  other.samples.push_back(dc_sample({}));
  for (Sample* s : {&open_hat.samples[0], &closed_hat.samples[0], &other.samples[0]})
    s->exclusive_class = s->zone->gen[SF_GEN_EXCLUSIVE_CLASS];
  start(0, open_hat.samples[0], 46);
  start(1, other.samples[0], 50);
  MidiEvent e = event(ME_NOTEON, 0, 42, 100);
  find_voice_slot(engine, e, &closed_hat.samples[0]);
  EXPECT_EQ(voices()[0].status, VOICE_DIE);
  EXPECT_EQ(voices()[1].status, VOICE_ON);
}

TEST_F(SoundFontVoiceTest, FixedVelocityAndKey) {
  // Velocity 64 fixed: any note-on plays 11.9 dB down; key 48 fixed: the
  // key-scaled decay of key 48 (24 keys below 60 double it).
  Sample s = dc_sample({{SF_GEN_VELOCITY, 64}});
  start(0, s, 69, 127);
  render(441);
  const double fixed = voices()[0].left_mix;
  reset_voices_and_channels();
  channels()[0].volume = 127;
  Sample plain = dc_sample({});
  start(0, plain, 69, 127);
  render(441);
  EXPECT_NEAR(db(fixed, voices()[0].left_mix), -11.9, 0.15);

  reset_voices_and_channels();
  Sample keyed = dc_sample({{SF_GEN_KEYNUM, 48}});
  start(0, keyed, 69);
  EXPECT_EQ(voices()[0].sf.key, 48);
}

TEST_F(SoundFontVoiceTest, SampleModeThreePlaysOnPastTheLoopAfterRelease) {
  Sample s = make_sample(constant_frames(2000, 8000), 44100, note_frequency(69), 0, 1000);
  s.zone = make_zone({{SF_GEN_SAMPLE_MODES, 3}, {SF_GEN_RELEASE_VOL_ENV, timecents(10.0)}});
  start(0, s, 69);
  render(5000);
  EXPECT_LE(voices()[0].sample_offset, 1000 * FRACTION_ONE) << "looping while held";
  release_voice(engine, 0);
  render(3000);
  EXPECT_EQ(voices()[0].status, VOICE_FREE) << "played to its end";
}

}  // namespace

namespace {

// Per-channel reverb: a SoundFont voice sends by its reverbEffectsSend (and
// controller 91 through its default modulator), not by its channel's level.
TEST_F(SoundFontVoiceTest, ReverbSendFollowsTheVoice) {
  settings.reverb_control = 1;
  auto tail = [&](int send, int cc91) {
    reset_voices_and_channels();
    channels()[0].volume = 127;
    reverb_reset(44100);
    if (cc91 >= 0) channels()[0].reverb_level = static_cast<int8_t>(cc91);
    Sample s = make_sample(sine_frames(100, 50, 8000), 44100, note_frequency(69), 0, 5000);
    s.zone = make_zone({{SF_GEN_REVERB_SEND, send}, {SF_GEN_RELEASE_VOL_ENV, -12000}});
    start(0, s, 69);
    render(8820);
    release_voice(engine, 0);
    render(441);
    EXPECT_EQ(voices()[0].status, VOICE_FREE);
    return rms_left(render(4410), 0);
  };
  // Controller 91 at 0 takes the default modulator's share out.
  EXPECT_EQ(tail(0, 0), 0.0);
  const double half = tail(500, 0), full = tail(1000, 0);
  EXPECT_GT(half, 0.0);
  EXPECT_NEAR(db(full, half), 6.0, 0.5);
  // Controller 91 at 127 adds 20%: as much as a send of 200.
  EXPECT_NEAR(tail(0, 127), tail(200, 0), 0.05 * tail(200, 0));
}

}  // namespace

namespace {

// -R gives the release its own time, -f halves decay and release.
TEST_F(SoundFontVoiceTest, ReleaseOptionsChangeTheReleaseTime) {
  const struct {
    int modify_ms;
    bool fast;
    int expected_ms;  // to -40 dB from full: 400 / 1000 of the release time
  } cases[] = {{0, false, 800}, {500, false, 200}, {0, true, 400}};
  for (const auto& c : cases) {
    reset_voices_and_channels();
    channels()[0].volume = 127;
    settings.modify_release_ms = c.modify_ms;
    settings.fast_decay = c.fast;
    Sample s = dc_sample({{SF_GEN_RELEASE_VOL_ENV, timecents(2.0)}});
    start(0, s, 69);
    render(4410);
    const double peak = voices()[0].left_mix;
    release_voice(engine, 0);
    const std::vector<int32_t> r = levels(1500);
    const auto below = std::find_if(r.begin(), r.end(), [&](int32_t x) { return db(x, peak) <= -40; });
    EXPECT_NEAR(below - r.begin(), c.expected_ms, 8) << c.modify_ms << " " << c.fast;
  }
}

}  // namespace

namespace {

// A SoundFont drum key with a stereo pair and a velocity split: the layers
// the velocity selects all play, not the first alone.
TEST_F(SoundFontVoiceTest, DrumKeysPlayEveryLayerTheVelocitySelects) {
  Instrument kit;
  kit.kind = KIND_SOUNDFONT;
  Sample left = dc_sample({{SF_GEN_PAN, -500}});
  Sample right = dc_sample({{SF_GEN_PAN, 500}});
  Sample hard = dc_sample({});
  for (Sample* s : {&left, &right, &hard}) s->fixed_note = 38;
  left.vel_max = right.vel_max = 99;
  hard.vel_min = 100;
  kit.samples = {left, right, hard};
  ToneBankElement* element = find_element(1, 0, 38);
  Instrument* saved = element->loaded;
  element->loaded = &kit;
  set_drum_channel(9);
  note_on(9, 38, 80);
  EXPECT_EQ(voices_in_use(engine), 2);
  EXPECT_EQ(voices()[0].sample, &kit.samples[0]);
  EXPECT_EQ(voices()[1].sample, &kit.samples[1]);
  note_on(9, 38, 120);
  int hard_voices = 0;
  for (int v = 0; v < engine.voice_table.upper_voice; ++v)
    hard_voices += voices()[v].status == VOICE_ON && voices()[v].sample == &kit.samples[2];
  EXPECT_EQ(hard_voices, 1);
  element->loaded = saved;
}

}  // namespace

namespace {

// A held voice that has come to rest still follows the controllers its
// modulators read, from the next control step on: the breath controller
// (no recomputation on the event) and the modulation wheel (whose event
// recomputes the pitch, and with it the modulators).
TEST_F(SoundFontVoiceTest, VoiceAtRestFollowsItsModulators) {
  for (const auto& [source, type] : {std::pair{0x0082, int{ME_BREATH}},
                                     std::pair{0x0081, int{ME_MODULATION_WHEEL}}}) {
    reset_voices_and_channels();
    channels()[0].volume = 127;
    SoundFontModulator m;
    m.source = static_cast<uint16_t>(source);  // linear, 0 .. 1
    m.destination = SF_GEN_ATTENUATION;
    m.amount = 240;
    Sample s = dc_sample({}, {m});
    start(0, s, 69);
    render(4410);
    const double rest = voices()[0].left_mix;
    // Another channel's controller leaves the voice as it is; its own moves it.
    dispatch_event(engine, event(type, 1, 127));
    render(441);
    EXPECT_EQ(voices()[0].left_mix, rest) << source;
    dispatch_event(engine, event(type, 0, 127));
    render(441);
    EXPECT_NEAR(db(voices()[0].left_mix, rest), -24.0, 0.2) << source;
  }
}

}  // namespace

namespace {

SoundFontModulator mod(uint16_t source, uint16_t destination, int16_t amount) {
  SoundFontModulator m;
  m.source = source;
  m.destination = destination;
  m.amount = amount;
  return m;
}

// Cents a held voice is tuned by, from its step against a plain voice's.
double cents_of(const Voice& v, int32_t plain) {
  return 1200.0 * std::log2(double(v.sample_increment) / plain);
}

// Curves of a controller source (cc20) onto fine tune by 1200 cents: a
// bipolar source is 0 at its centre and each half follows the curve away
// from it; the negative direction mirrors it; a unipolar source runs 0..1.
TEST_F(SoundFontVoiceTest, SourceCurvesAndPolarities) {
  constexpr uint16_t CC20 = 0x0080 | 20, NEG = 0x0100, BI = 0x0200;
  const double concave_top = -(40.0 / 96.0) * std::log10(1.0 / 64.0);  // u = 63/64
  const double convex_top = 1.0 + (40.0 / 96.0) * std::log10(63.0 / 64.0);
  const struct {
    uint16_t source;
    int cc;
    double y;
  } cases[] = {
      {BI | (1 << 10) | CC20, 64, 0.0},         {BI | (1 << 10) | CC20, 0, -1.0},
      {BI | (1 << 10) | CC20, 127, concave_top}, {BI | (2 << 10) | CC20, 64, 0.0},
      {BI | (2 << 10) | CC20, 127, convex_top}, {BI | (2 << 10) | CC20, 0, -1.0},
      {BI | NEG | (1 << 10) | CC20, 0, 1.0},    {BI | NEG | (1 << 10) | CC20, 64, 0.0},
      {BI | NEG | (1 << 10) | CC20, 127, -concave_top},
      {BI | NEG | CC20, 64, 0.0},               {BI | NEG | CC20, 0, 1.0},
      {BI | (3 << 10) | CC20, 63, -1.0},        {BI | (3 << 10) | CC20, 64, 1.0},
      {BI | NEG | (3 << 10) | CC20, 64, -1.0},  {(1 << 10) | CC20, 64, -(40.0 / 96.0) * std::log10(1.0 - 64.0 / 127)},
      {NEG | (2 << 10) | CC20, 127, 0.0},       {(3 << 10) | CC20, 63, 0.0},
      {(4 << 10) | CC20, 127, 0.0},  // no such curve: the modulator is left out
  };
  Sample plain = dc_sample({});
  start(0, plain, 69);
  const int32_t base = voices()[0].sample_increment;
  for (const auto& c : cases) {
    reset_voices_and_channels();
    channels()[0].controllers[20] = static_cast<uint8_t>(c.cc);
    Sample s = dc_sample({}, {mod(c.source, SF_GEN_FINE_TUNE, 1200)});
    start(0, s, 69);
    EXPECT_NEAR(cents_of(voices()[0], base), 1200.0 * c.y, 1.0)
        << std::hex << c.source << std::dec << " at " << c.cc;
  }
}

// A held note whose decay runs to silence (sustain at 100 dB or more) ends
// there instead of keeping its voice until note-off; one that sustains
// just above it keeps it.
TEST_F(SoundFontVoiceTest, HeldVoiceEndsWhenItsDecayReachesSilence) {
  for (const auto& [sustain, ends] : {std::pair{1440, true}, std::pair{1000, true},
                                      std::pair{960, false}}) {
    reset_voices_and_channels();
    Sample s = dc_sample({{SF_GEN_DECAY_VOL_ENV, timecents(0.5)}, {SF_GEN_SUSTAIN_VOL_ENV, sustain}});
    start(0, s, 69);
    render(44100 * 45 / 100);
    EXPECT_EQ(voices()[0].status, VOICE_ON) << sustain << ": still decaying";
    render(44100 / 10);
    EXPECT_EQ(voices()[0].status == VOICE_FREE, ends) << sustain;
  }
}

// Linked modulators: cc1 (amount 100) and cc2 (amount 300) feed a
// modulator whose source is the link; it sees their sum over 400 and puts
// its own amount (1200 cents) on fine tune.  Links out of the zone, in a
// loop or onto a modulator without a link source are left out.
TEST_F(SoundFontVoiceTest, LinkedModulatorsFeedTheirTarget) {
  constexpr uint16_t LINK = 0x007F, TO = SF_DESTINATION_LINK;
  const std::vector<SoundFontModulator> zone = {
      mod(0x0081, TO | 2, 100),                  // 0: cc1 into 2
      mod(0x0082, TO | 2, 300),                  // 1: cc2 into 2
      mod(LINK, SF_GEN_FINE_TUNE, 1200),         // 2: the target
      mod(LINK, TO | 4, 500),                    // 3: a loop of 3 and 4
      mod(LINK, TO | 3, 500),                    // 4
      mod(0x0081, TO | 40, 700),                 // 5: out of the zone
      mod(0x0081, TO | 7, 700),                  // 6: onto a plain modulator
      mod(0x0082, SF_GEN_COARSE_TUNE, 0),        // 7
      mod(LINK, SF_GEN_COARSE_TUNE, 12),         // 8: nothing feeds it
  };
  Sample plain = dc_sample({});
  start(0, plain, 69);
  const int32_t base = voices()[0].sample_increment;
  Sample s = dc_sample({}, zone);
  const size_t first = default_modulators().size();
  ASSERT_EQ(s.zone->modulators.size(), first + 4);  // 0, 1, 2 and the plain 7
  const struct {
    int cc1, cc2;
    double cents;
  } cases[] = {{0, 0, 0.0}, {127, 0, 300.0}, {0, 127, 900.0}, {127, 127, 1200.0}};
  for (const auto& c : cases) {
    reset_voices_and_channels();
    channels()[0].controllers[1] = static_cast<uint8_t>(c.cc1);
    channels()[0].controllers[2] = static_cast<uint8_t>(c.cc2);
    start(0, s, 69);
    EXPECT_NEAR(cents_of(voices()[0], base), c.cents, 1.0) << c.cc1 << " " << c.cc2;
  }
  // A chain through a middle link: cc2 -> (linear, amount 600) -> fine tune
  // 1200, the middle halving what reaches the end at cc2 64; the same with
  // the chain listed end first.
  const std::vector<SoundFontModulator> chains[] = {
      {mod(0x0082, TO | 1, 50), mod(LINK, TO | 2, 600), mod(LINK, SF_GEN_FINE_TUNE, 1200)},
      {mod(LINK, SF_GEN_FINE_TUNE, 1200), mod(LINK, TO | 0, 600), mod(0x0082, TO | 1, 50)}};
  for (const auto& chain_zone : chains) {
    Sample chain = dc_sample({}, chain_zone);
    for (int cc2 : {127, 64}) {
      reset_voices_and_channels();
      channels()[0].controllers[2] = static_cast<uint8_t>(cc2);
      start(0, chain, 69);
      EXPECT_NEAR(cents_of(voices()[0], base), 1200.0 * cc2 / 127, 1.0) << cc2;
    }
  }
  // A chain of 30000 links stands and carries the value through; a loop
  // of 30000 does not.
  constexpr uint16_t LONG = 30000;
  std::vector<SoundFontModulator> long_zone;
  for (uint16_t i = 0; i < LONG; ++i)
    long_zone.push_back(i == 0 ? mod(0x0082, TO | 1, 100) : mod(LINK, TO | (i + 1), 100));
  long_zone.back().destination = SF_GEN_FINE_TUNE;
  long_zone.back().amount = 1200;
  for (uint16_t i = 0; i < LONG; ++i)
    long_zone.push_back(mod(LINK, TO | (LONG + (i + 1) % LONG), 100));
  Sample long_chain = dc_sample({}, long_zone);
  EXPECT_EQ(long_chain.zone->modulators.size(), first + LONG);
  reset_voices_and_channels();
  channels()[0].controllers[2] = 64;
  start(0, long_chain, 69);
  EXPECT_NEAR(cents_of(voices()[0], base), 1200.0 * 64 / 127, 1.0);
}

}  // namespace

namespace {

// NRPN MSB 120: the LSB picks a generator, 14-bit data entry about 8192
// sets an offset to it in the generator's NRPN unit, on a sounding voice.
TEST_F(SoundFontVoiceTest, SoundFontNrpnsOffsetGenerators) {
  // More LSBs 102 (10000 each) than a 32-bit sum holds, then 8.
  std::vector<int> endless_lsbs(220000, 102);
  endless_lsbs.push_back(8);
  const struct {
    std::vector<int> lsbs;  // NRPN LSBs sent after NRPN MSB 120
    int data;               // 14 bits; -1: the MSB 68 alone; -2: the LSB 88 alone
    const char* what;
    double expected;
  } cases[] = {
      {{8}, 8192 + 600, "cutoff cents", 1200},           // 2 cents a step
      {{8}, -1, "cutoff cents", 1024},                   // MSB 68 = 8704: LSB 0
      {{8}, -2, "cutoff cents", 176},                    // 8192 + 88, whatever cc6 held
      {{22}, 8192 + 300, "mod LFO octaves", 1.0},        // 4 cents a step
      {{52}, 8192 - 100, "cents", -100},                 // fine tune, 1 a step
      {{48}, 8192 + 100, "attenuation cB", 40},          // 0.4 cB a unit
      {{17}, 8192 + 500, "left", 0.0},                   // pan fully right
      {{100, 8}, 8192 + 600, "cutoff cents", 0},         // generator 108: none
      {{0}, 8192 + 600, "cents", 0},                     // sample start: not live
      {endless_lsbs, 8192 + 600, "cutoff cents", 0},     // ever larger numbers: none
  };
  for (const auto& c : cases) {
    reset_voices_and_channels();
    Sample s = dc_sample({{SF_GEN_FILTER_FC, cutoff_cents(4000)}});
    start(0, s, 69);
    render(441);
    const SfParameters before = voices()[0].sf.p;
    const int32_t step = voices()[0].sample_increment;
    dispatch_event(engine, event(ME_NRPN_MSB, 0, 120));
    for (int lsb : c.lsbs) dispatch_event(engine, event(ME_NRPN_LSB, 0, lsb));
    channels()[0].controllers[6] = 2;  // an earlier data entry (a bend range)
    if (c.data != -2)
      dispatch_event(engine, event(ME_DATA_ENTRY_MSB, 0, c.data < 0 ? 68 : c.data >> 7));
    if (c.data >= 0) dispatch_event(engine, event(ME_DATA_ENTRY_LSB, 0, c.data & 127));
    if (c.data == -2) dispatch_event(engine, event(ME_DATA_ENTRY_LSB, 0, 88));
    render(441);
    const Voice& v = voices()[0];
    const std::string what = c.what;
    double got = 0;
    if (what == "cutoff cents") got = v.sf.p.cutoff_cents - before.cutoff_cents;
    if (what == "mod LFO octaves") got = std::log2(v.sf.p.mod_lfo_hz / before.mod_lfo_hz);
    if (what == "cents") got = cents_of(v, step);
    if (what == "attenuation cB") got = v.sf.p.attenuation - before.attenuation;
    if (what == "left") got = v.sf.p.left;
    EXPECT_NEAR(got, c.expected, 0.5) << what << " " << c.lsbs.back() << " " << c.data;
  }
  // The next note starts with the offset; a channel reset clears it.
  reset_voices_and_channels();
  for (const auto& [type, value] : {std::pair{ME_NRPN_MSB, 120}, std::pair{ME_NRPN_LSB, 8},
                                    std::pair{ME_DATA_ENTRY_MSB, 68}})
    dispatch_event(engine, event(type, 0, value));
  Sample s = dc_sample({{SF_GEN_FILTER_FC, cutoff_cents(4000)}});
  start(0, s, 69);
  EXPECT_NEAR(voices()[0].sf.p.cutoff_cents, cutoff_cents(4000) + 1024, 0.5);
  reset_channels(engine, false);
  EXPECT_EQ(channels()[0].sf_generator_offset[SF_GEN_FILTER_FC], 0);
}

}  // namespace

namespace {

// -m on a note the pedal holds at its sustain: 0 holds it, 1 releases it,
// more fades it by 100 dB in that time (or its release time, if slower);
// the key held down keeps it; the pedal lifted releases it as usual.
TEST_F(SoundFontVoiceTest, MinimumSustainTimeFadesPedalHeldNotes) {
  const struct {
    int min_sustain_ms;
    double release_s;
    bool key_up;
    double db_after_half_second;  // -inf: ended
  } cases[] = {{0, 0.2, true, 0.0},      {1, 0.2, true, -INFINITY}, {2000, 0.2, true, -25.0},
               {100, 1.0, true, -50.0},  {2000, 0.2, false, 0.0}};
  for (const auto& c : cases) {
    reset_voices_and_channels();
    channels()[0].volume = 127;
    settings.min_sustain_time = c.min_sustain_ms;
    Sample s = dc_sample({{SF_GEN_RELEASE_VOL_ENV, timecents(c.release_s)}});
    start(0, s, 69);
    engine.voice_table.note_on_count[0][69] = 1;  // the note off finds its note on
    render(4410);
    const double held = voices()[0].left_mix;
    dispatch_event(engine, event(ME_SUSTAIN, 0, 127));
    if (c.key_up) dispatch_event(engine, event(ME_NOTEOFF, 0, 69));
    const std::vector<int32_t> l = levels(500);
    if (std::isinf(c.db_after_half_second))
      EXPECT_EQ(l.back(), 0) << c.min_sustain_ms;
    else
      EXPECT_NEAR(db(l.back(), held), c.db_after_half_second, 1.0) << c.min_sustain_ms;
  }
  // Fading, the pedal lifted: the zone's 0.2 s release takes over, 10 dB
  // in 20 ms (the fade would take 1 dB).
  reset_voices_and_channels();
  settings.min_sustain_time = 2000;
  Sample s = dc_sample({{SF_GEN_RELEASE_VOL_ENV, timecents(0.2)}});
  start(0, s, 69);
  engine.voice_table.note_on_count[0][69] = 1;
  render(4410);
  dispatch_event(engine, event(ME_SUSTAIN, 0, 127));
  dispatch_event(engine, event(ME_NOTEOFF, 0, 69));
  render(22050);
  dispatch_event(engine, event(ME_SUSTAIN, 0, 0));
  const std::vector<int32_t> r = levels(200);
  EXPECT_NEAR(db(r[20], r[0]), -10.0, 1.0);
  EXPECT_EQ(voices()[0].status, VOICE_FREE);
}

}  // namespace
