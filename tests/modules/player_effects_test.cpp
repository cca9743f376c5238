// The row effects of the tracker player, run tick by tick on one channel
// whose row is built with the track builder: what each command leaves in the
// channel's volume and period and in the player's global state.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "readers/modules/player_state.h"
#include "readers/modules/track.h"
#include "readers/modules/track_builder.h"

namespace {

enum Probe { VOLUME, PERIOD, GLOBAL_VOLUME, PANNING, CHANNEL_VOLUME, BPM, KICK, ROW_DELAY, SPEED };

struct Case {
  const char* what;
  std::vector<std::pair<int, int>> ops;  // opcode, value (two bytes: value >> 8, value & 255)
  Probe probe;
  std::vector<int> expected;  // the probe after each tick; ticks run 0..speed-1, again
  uint16_t flags = 0;
  int speed = 6;
  PlaybackRules rules{};
};

std::vector<int> run(const Case& c) {
  TrackBuilder builder;
  for (auto [op, value] : c.ops) {
    if (op == OP_VOLUME_COLUMN) {
      builder.byte(static_cast<uint8_t>(op));
      builder.byte(static_cast<uint8_t>(value >> 8));
      builder.byte(static_cast<uint8_t>(value & 0xFF));
    } else {
      builder.op(op, value);
    }
  }
  builder.end_row();
  const ModuleTrack track = builder.finish();

  Module module;
  module.flags = c.flags;
  module.channel_count = 1;
  module.position_count = 1;
  module.positions = {0};
  module.pattern_count = 1;
  module.pattern_rows = {64, 64};
  Player player;
  player.module = &module;
  player.rules = c.rules;
  player.speed = c.speed;
  player.global_volume = 64;
  player.bpm = 125;
  PlayerChannel& ch = player.channels[0];
  ch.row = track_seek_row(track, 0);
  ch.has_row = true;
  ch.base_volume = ch.volume = 40;
  ch.base_period = ch.period = 1000;
  ch.target_period = 900;
  ch.previous_note = 1;
  ch.panning = 128;
  ch.channel_volume = 64;
  ch.fade_volume = 32768;

  std::vector<int> values;
  for (size_t t = 0; t < c.expected.size(); ++t) {
    player.tick = static_cast<int>(t) % c.speed;
    run_row_effects(player, 0);
    switch (c.probe) {
      case VOLUME: values.push_back(ch.volume); break;
      case PERIOD: values.push_back(ch.period); break;
      case GLOBAL_VOLUME: values.push_back(player.global_volume); break;
      case PANNING: values.push_back(ch.panning); break;
      case CHANNEL_VOLUME: values.push_back(ch.channel_volume); break;
      case BPM: values.push_back(player.bpm); break;
      case ROW_DELAY: values.push_back(player.pattern_delay); break;
      case SPEED: values.push_back(player.speed); break;
      case KICK:
        values.push_back(ch.kick);
        ch.kick = KICK_NONE;
        break;
    }
  }
  return values;
}

// The effect digit is added to this base, so PT + 0xE is the opcode of the extended commands,
// whose value holds the subcommand in its high nibble.
constexpr int PT = OP_PT_EFFECT;

}  // namespace

TEST(PlayerEffects, VolumeCommands) {
  // A first value that differs from the start shows an effect acting on tick 0. In slide values an
  // F nibble asks for a single step: F3 goes down 3, 3F up 3. The XM global commands count double,
  // so 0x14 sets 40 and 0x31 adds 6. Tremor stands still on tick 0: S3M 21 is on for calls 1 to 3,
  // off for 4 and 5, keeps its 0 on call 6 and is on again from 7.
  const std::vector<Case> cases = {
      {"S3M slide F3: down 3 once, on tick 0", {{OP_S3M_VOLUME_SLIDE, 0xF3}}, VOLUME,
       {37, 37, 37, 37, 37, 37}},
      {"S3M slide 3F: up 3 once", {{OP_S3M_VOLUME_SLIDE, 0x3F}}, VOLUME, {43, 43, 43, 43}},
      {"S3M slide 03: down 3 on ticks 1..", {{OP_S3M_VOLUME_SLIDE, 0x03}}, VOLUME,
       {40, 37, 34, 31, 28, 25}},
      {"S3M slide 03 with fast slides: tick 0 too", {{OP_S3M_VOLUME_SLIDE, 0x03}}, VOLUME,
       {37, 34, 31}, MODULE_S3M_SLIDES},
      {"S3M slide 23: neither form", {{OP_S3M_VOLUME_SLIDE, 0x23}}, VOLUME, {40, 40, 40}},
      {"set volume 0x50 is 64", {{PT + 0xC, 0x50}}, VOLUME, {64, 64}},
      {"set volume 255 is 0", {{PT + 0xC, 255}}, VOLUME, {0, 0}},
      {"note cut on tick 3", {{PT + 0xE, 0xC3}}, VOLUME, {40, 40, 40, 0, 0, 0}},
      {"fine slide up", {{PT + 0xE, 0xA5}}, VOLUME, {45, 45, 45, 45, 45, 45, 50}},
      // 48 x 2/3 at the retrigger of tick 9 (counter 9); the one of tick 0
      // leaves the volume alone.
      {"S3M retrigger 69", {{OP_S3M_RETRIGGER, 0x69}}, VOLUME,
       {40, 40, 40, 40, 40, 40, 40, 40, 40, 26, 26, 26}},
      {"S3M tremor 21: three ticks on, two off", {{OP_S3M_TREMOR, 0x21}}, VOLUME,
       {40, 40, 40, 40, 0, 0, 0, 40, 40, 40, 0, 0}},
      {"IT tremor 21: two on, one off", {{OP_IT_TREMOR, 0x21}}, VOLUME,
       {40, 40, 40, 0, 40, 40, 40, 0}},
      {"XM slide 02: down 2 on ticks 1..", {{OP_XM_VOLUME_SLIDE, 0x02}}, VOLUME, {40, 38, 36, 34}},
      {"XM global volume 20 is 40", {{OP_XM_GLOBAL_VOLUME, 0x14}}, GLOBAL_VOLUME, {40}},
      {"XM global slide 31: up 6 a tick", {{OP_XM_GLOBAL_SLIDE, 0x31}}, GLOBAL_VOLUME,
       {64, 70, 76, 82, 88, 94}},
      {"XM global slide 03: down 6", {{OP_XM_GLOBAL_SLIDE, 0x03}}, GLOBAL_VOLUME,
       {64, 58, 52}},
      {"IT global slide F2: down 2 once", {{OP_IT_GLOBAL_SLIDE, 0xF2}}, GLOBAL_VOLUME,
       {62, 62, 62}},
      {"IT channel volume slide 02: every tick", {{OP_IT_CHANNEL_SLIDE, 0x02}}, CHANNEL_VOLUME,
       {62, 60, 58, 56}},
      {"IT channel volume 200 is 0", {{OP_IT_CHANNEL_VOLUME, 200}}, CHANNEL_VOLUME,
       {0}},
      {"volume column: set volume 50", {{OP_VOLUME_COLUMN, (VOLFX_SET_VOLUME << 8) | 50}}, VOLUME,
       {50, 50}},
  };
  // The whole sequence is compared, so a step taken on the wrong tick fails even if the last value
  // is right.
  for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.what;
}

TEST(PlayerEffects, PitchAndPanningCommands) {
  const std::vector<Case> cases = {
      // Sine 0, 97, 180, 235, 255 at depth 8: 0, 6, 11, 14, 15 times 4.
      {"ProTracker vibrato 48", {{PT + 0x4, 0x48}}, PERIOD, {1000, 1000, 1024, 1044, 1056, 1060}},
      {"portamento up 2: 8 a tick", {{PT + 0x1, 2}}, PERIOD, {1000, 992, 984, 976}},
      {"S3M portamento down F2: 8 once", {{OP_S3M_PORTA_DOWN, 0xF2}}, PERIOD, {1008, 1008, 1008}},
      {"S3M portamento down E2: 2 once", {{OP_S3M_PORTA_DOWN, 0xE2}}, PERIOD, {1002, 1002}},
      {"S3M portamento up 03", {{OP_S3M_PORTA_UP, 0x03}}, PERIOD, {1000, 988, 976}},
      // The opcodes after a fine slide still run on every tick.
      {"XM fine portamento up 2 then a slide", {{OP_XM_FINE_PORTA_UP, 2}, {PT + 0x2, 1}}, PERIOD,
       {992, 996, 1000, 1004}},
      {"XM extra fine down 3", {{OP_XM_EXTRA_FINE_DOWN, 3}}, PERIOD, {1003, 1003, 1003}},
      // Towards the target 900 at 4 x 16 a tick.
      {"IT tone portamento 16", {{OP_IT_TONE_PORTA, 16}}, PERIOD, {1000, 936, 900, 900}},
      {"volume-column tone portamento 16",
       {{OP_VOLUME_COLUMN, (VOLFX_TONE_PORTA << 8) | 16}}, PERIOD, {1000, 936, 900, 900}},
      {"ProTracker tone portamento 16: 64 a tick", {{PT + 0x3, 16}}, PERIOD, {1000, 936, 900}},
      {"extended 8C is 204", {{PT + 0xE, 0x8C}}, PANNING, {204}},
      {"extended 85 is 80", {{PT + 0xE, 0x85}}, PANNING, {80}},
      {"S9x: surround", {{OP_IT_SPECIAL, 0x91}}, PANNING, {MODULE_PANNING_SURROUND}},
      {"XM panning slide 20: right 2 on ticks 1..", {{OP_XM_PANNING_SLIDE, 0x20}}, PANNING,
       {128, 130, 132}},
      {"IT panning slide 02: up 8 a tick", {{OP_IT_PANNING_SLIDE, 0x02}}, PANNING,
       {136, 144, 152}},
      {"IT panning slide stops at 255", {{OP_IT_PANNING_SLIDE, 0x0F}}, PANNING,
       {188, 248, 255, 255}},
      {"IT tempo slide 12: up 2 a tick", {{OP_IT_TEMPO_SLIDE, 0x12}}, BPM, {127, 129, 131}},
      {"IT tempo slide 05: down 5", {{OP_IT_TEMPO_SLIDE, 0x05}}, BPM, {120, 115}},
      {"speed 0x40 is a BPM", {{PT + 0xF, 0x40}}, BPM, {64, 64}},
      {"S3M tempo below 32 is 32", {{OP_S3M_TEMPO, 20}}, BPM, {32}},
      {"S3M speed 47 is 32", {{OP_S3M_SPEED, 47}}, SPEED, {32}, 0, 64},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.what;
}

// Where the trackers differ: the same opcodes under each tracker's rules.
TEST(PlayerEffects, TrackerRules) {
  PlaybackRules impulse, scream, protracker, ultra;
  ultra.highest_speed = 0x2F;
  protracker.family = TrackerFamily::PROTRACKER;
  protracker.amiga_slide_limits = true;
  impulse.family = TrackerFamily::IMPULSE;
  impulse.first_row_delay = true;
  scream.family = TrackerFamily::SCREAMTRACKER;
  scream.shared_memory = true;
  PlaybackRules scream_amiga = scream;
  scream_amiga.amiga_slide_limits = true;
  PlaybackRules scream_first = scream;
  scream_first.first_row_delay = true;
  const std::vector<Case> cases = {
      {"Impulse Tracker V40 is 64 itself", {{OP_XM_GLOBAL_VOLUME, 0x40}}, GLOBAL_VOLUME, {64}, 0,
       6, impulse},
      {"Impulse Tracker V81 leaves the global volume", {{OP_XM_GLOBAL_VOLUME, 0x81}},
       GLOBAL_VOLUME, {64}, 0, 6, impulse},
      {"V30 sets it", {{OP_XM_GLOBAL_VOLUME, 0x30}}, GLOBAL_VOLUME, {48}, 0, 6, impulse},
      // The position moves by 16 first; the wave, -64..64 over 256 positions,
      // times depth 4 over 16 raises the pitch: 24, 45, 59, 64 give 6, 11,
      // 14, 16.
      {"Impulse Tracker vibrato 44", {{OP_IT_VIBRATO, 0x44}}, PERIOD, {994, 989, 986, 984}, 0, 6,
       impulse},
      // Depth 1 still moves: 45 and 64 give 2 and 4.
      {"Impulse Tracker vibrato 81", {{OP_IT_VIBRATO, 0x81}}, PERIOD, {998, 996}, 0, 6, impulse},
      // One memory for most effects: a slide down of 0 takes the 2 of the
      // volume slide before it, 8 periods a tick.
      {"Scream Tracker shares its memory",
       {{OP_S3M_VOLUME_SLIDE, 0x02}, {OP_S3M_PORTA_DOWN, 0}}, PERIOD, {1000, 1008, 1016}, 0, 6,
       scream},
      // D82 slides down by 2; D0F is no fine slide, and slides on the first
      // tick too.
      {"Scream Tracker D with two digits slides down by the low one",
       {{OP_S3M_VOLUME_SLIDE, 0x82}}, VOLUME, {40, 38, 36}, 0, 6, scream},
      {"Scream Tracker D0F slides on every tick", {{OP_S3M_VOLUME_SLIDE, 0x0F}}, VOLUME,
       {25, 10, 0}, 0, 6, scream},
      // The memory is the last parameter of any effect, a vibrato's too.
      {"Scream Tracker D00 takes a vibrato's parameter",
       {{PT + 0x4, 0x82}, {OP_S3M_VOLUME_SLIDE, 0}}, VOLUME, {40, 38, 36}, 0, 6, scream},
      {"without a shared memory the slide has none",
       {{OP_S3M_VOLUME_SLIDE, 0x02}, {OP_S3M_PORTA_DOWN, 0}}, PERIOD, {1000, 1000, 1000}},
      // A note off leaves the volume (the voice is cut).
      {"note off leaves the volume", {{OP_KEY_FADE, 0}}, VOLUME, {40, 40}},
      // Four-channel MODs: slides stop at period 113 (452 here).
      {"ProTracker slides stop at its highest note", {{PT + 0x1, 0xFF}}, PERIOD,
       {1000, 452, 452}, 0, 6, protracker},
      // The target 900 is reached on tick 1 and forgotten: the portamento no
      // longer holds the period that the slide after it moves.
      {"ProTracker forgets a reached portamento target", {{PT + 0x3, 0x20}, {PT + 0x2, 0x10}},
       PERIOD, {1000, 900, 1028}, 0, 6, protracker},
      // E93 on a row without a note: ticks 0 and 3 of every row.
      {"ProTracker E93 retriggers on ticks 0 and 3", {{PT + 0xE, 0x93}}, KICK,
       {1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 0, 6, protracker},
      {"S3M with Amiga limits: slides stop at period 113", {{OP_S3M_PORTA_UP, 0x40}}, PERIOD,
       {1000, 744, 488, 452}, 0, 6, scream_amiga},
      {"Ultra Tracker speed 47", {{OP_S3M_SPEED, 47}}, SPEED, {47}, 0, 64, ultra},
      // The first row delay of a row counts; Scream Tracker passes over SE0.
      {"Scream Tracker row delays SE0 then SE3", {{PT + 0xE, 0xE0}, {PT + 0xE, 0xE3}}, ROW_DELAY,
       {4}, 0, 6, scream_first},
      {"Impulse Tracker row delays SE0 then SE3", {{PT + 0xE, 0xE0}, {PT + 0xE, 0xE3}}, ROW_DELAY,
       {1}, 0, 6, impulse},
      {"S91 then S90: surround on and off", {{OP_IT_SPECIAL, 0x91}, {OP_IT_SPECIAL, 0x90}},
       PANNING, {128}, 0, 6, impulse},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.what;
}
