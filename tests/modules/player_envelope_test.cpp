// The voice envelopes and the sample auto-vibrato of the tracker player,
// stepped tick by tick on hand-made instruments and samples.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "readers/modules/player_state.h"

namespace {

ModuleEnvelope envelope(std::initializer_list<EnvelopePoint> points, uint8_t flags) {
  ModuleEnvelope e;
  e.flags = flags;
  for (const EnvelopePoint& p : points) e.points[e.point_count++] = p;
  return e;
}

struct Fixture {
  Module module;
  ModuleInstrument instrument;
  ModuleSample sample;
  Player player;
  PlayerVoice voice;

  explicit Fixture(const ModuleEnvelope& volume) {
    instrument.volume_envelope = volume;
    player.module = &module;
    voice.instrument = &instrument;
    voice.sample = &sample;
    voice.envelope_flags[ENV_VOLUME] = volume.flags;
    start_envelopes(player, voice);
  }
  int step() { return step_envelope(voice.envelopes[ENV_VOLUME], 256, voice); }
  std::vector<int> steps(int n) {
    std::vector<int> values;
    for (int i = 0; i < n; ++i) values.push_back(step());
    return values;
  }
};

}  // namespace

TEST(PlayerEnvelopes, InterpolatesAndEnds) {
  Fixture f(envelope({{0, 64}, {10, 0}}, ENVELOPE_ON | ENVELOPE_FADE_AT_END));
  const std::vector<int> values = f.steps(12);
  // Rounded toward zero: 64 - 57.6 is 7 at tick 9.
  EXPECT_EQ(values, (std::vector<int>{64, 58, 52, 45, 39, 32, 26, 20, 13, 7, 0, 0}));
  // Past its last point the envelope fades the voice and, at 0, cuts it.
  EXPECT_TRUE(f.voice.key_state & KEY_FADE);
  EXPECT_EQ(f.voice.fade_volume, 0);

  // Set to tick 5 (as the set-envelope-position command does), it goes on
  // from there.
  Fixture moved(envelope({{0, 64}, {10, 0}}, ENVELOPE_ON));
  set_envelope_position(moved.voice, 5);
  EXPECT_EQ(moved.steps(3), (std::vector<int>{32, 26, 20}));
  set_envelope_position(moved.voice, 99);  // past the last point: its end
  EXPECT_EQ(moved.steps(2), (std::vector<int>{0, 0}));

  // An envelope that is off gives its default and moves nothing.
  Fixture off(envelope({{0, 10}, {4, 20}}, 0));
  EXPECT_EQ(off.steps(3), (std::vector<int>{256, 256, 256}));
  EXPECT_EQ(off.voice.fade_volume, 32768);
}

TEST(PlayerEnvelopes, SustainHoldsUntilKeyOff) {
  ModuleEnvelope e = envelope({{0, 64}, {4, 48}, {8, 32}, {12, 0}},
                              ENVELOPE_ON | ENVELOPE_SUSTAIN);
  e.sustain_start = e.sustain_end = 2;
  Fixture f(e);
  const std::vector<int> held = f.steps(20);
  EXPECT_EQ(std::vector<int>(held.begin(), held.begin() + 9),
            (std::vector<int>{64, 60, 56, 52, 48, 44, 40, 36, 32}));
  for (size_t i = 8; i < held.size(); ++i) EXPECT_EQ(held[i], 32) << "tick " << i;

  f.voice.key_state |= KEY_OFF;
  EXPECT_EQ(f.steps(6), (std::vector<int>{32, 24, 16, 8, 0, 0}));
}

TEST(PlayerEnvelopes, LoopsBetweenItsPoints) {
  ModuleEnvelope e = envelope({{0, 0}, {2, 20}, {4, 40}}, ENVELOPE_ON | ENVELOPE_LOOP);
  e.loop_start = 1;
  e.loop_end = 2;
  Fixture f(e);
  EXPECT_EQ(f.steps(9), (std::vector<int>{0, 10, 20, 30, 20, 30, 20, 30, 20}));
}

TEST(PlayerAutoVibrato, SweepsInItsDepth) {
  struct Case {
    const char* what;
    uint8_t flags, type, sweep, depth;
    bool key_off;
    std::vector<int> drops;  // period drop on each tick
  };
  // Rate 0 keeps the position at 0: the square wave gives +64 there.
  const std::vector<Case> cases = {
      {"FT2 sweep 4, depth 64", 0, 1, 4, 64, false, {0, 4, 8, 12, 16, 16}},
      {"FT2 sweep 4, depth 8", 0, 1, 4, 8, false, {0, 0, 1, 1, 2, 2}},
      {"FT2 without sweep", 0, 1, 0, 64, false, {16, 16}},
      {"FT2 key off before the sweep is done", 0, 1, 4, 64, true, {0, 0}},
      {"sine at position 0", 0, 0, 0, 64, false, {0, 0}},
      // IT: the sweep counter climbs by the sweep to depth x 256; the amount
      // is halved without linear periods.
      {"IT sweep 255, depth 64", 1, 1, 255, 64, false, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2}},
      {"IT sweep 255, depth 64, old periods", 1, 1, 255, 64, false, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {"IT sweep done at depth 2", 1, 1, 255, 2, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Module module;
    if (std::string(c.what).find("IT") == 0 && std::string(c.what).find("old") == std::string::npos)
      module.flags = MODULE_XM_PERIODS | MODULE_LINEAR;
    Player player;
    player.module = &module;
    ModuleSample sample;
    sample.vibrato_flags = c.flags;
    sample.vibrato_type = c.type;
    sample.vibrato_sweep = c.sweep;
    sample.vibrato_depth = c.depth;
    PlayerVoice voice;
    voice.sample = &sample;
    if (c.key_off) voice.key_state = KEY_OFF;
    std::vector<int> drops;
    for (size_t i = 0; i < c.drops.size(); ++i)
      drops.push_back(1000 - auto_vibrato(player, voice, 1000, true));
    EXPECT_EQ(drops, c.drops) << c.what;
  }
}

TEST(PlayerEnvelopes, PitchEnvelopeMovesThePeriod) {
  struct Case {
    const char* what;
    uint16_t flags;
    int32_t speed, period;
    int value;
    int32_t expected;
    bool key_off;
  };
  // Note 60: linear period (242 - 120) x 32 = 3904, old period 856.
  const Case cases[] = {
      {"centre leaves it", MODULE_XM_PERIODS | MODULE_LINEAR, 0, 3904, 32, 3904, false},
      {"linear: 8 half semitones up", MODULE_XM_PERIODS | MODULE_LINEAR, 0, 3904, 40, 3648, false},
      {"old periods: 8 half semitones up", 0, 8363, 856, 40, 678, false},
      {"old periods: 16 half semitones down", 0, 8363, 856, 16, 1356, false},
      // 100 + 349 - 856 would be negative: no move, key off instead.
      {"a move below 0 keys off", 0, 8363, 100, 63, 100, true},
  };
  for (const Case& c : cases) {
    Module module;
    module.flags = c.flags;
    Player player;
    player.module = &module;
    ModuleInstrument instrument;
    instrument.pitch_envelope = envelope({{0, 32}}, ENVELOPE_ON);
    ModuleSample sample;
    PlayerVoice voice;
    voice.instrument = &instrument;
    voice.sample = &sample;
    voice.note = 60;
    voice.speed = c.speed;
    voice.envelope_flags[ENV_PITCH] = ENVELOPE_ON;
    start_envelopes(player, voice);
    EXPECT_EQ(apply_pitch_envelope(player, voice, c.period, c.value), c.expected) << c.what;
    EXPECT_EQ((voice.key_state & KEY_OFF) != 0, c.key_off) << c.what;
  }
}
