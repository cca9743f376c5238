// The tracker player through the song loader: MOD fixtures whose events show
// notes, speed and tempo, jumps, breaks, loops, delays and volume slides, the
// bridge's period and pan arithmetic, and the corpus MODs' song lengths
// against a timing walk over their raw pattern data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "readers/midi_event.h"
#include "readers/modules/module_hooks.h"
#include "readers/modules/player_bridge.h"
#include "readers/modules/track.h"
#include "readers/song_hooks.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

constexpr int32_t RATE = 32000;
// One player tick at 125 BPM: 2.5 / 125 s.
constexpr int32_t TICK = 640;

class ModulePlayer : public ::testing::Test {
 protected:
  void SetUp() override { install_module_hooks(); }
  void TearDown() override { reset_song_hooks(); }

  // Plays the fixture described by `json`; the song's events.
  std::vector<MidiEvent> play(const std::string& json) {
    const Bytes mod = make_mod(json);
    auto song = load_song_bytes(mod, RATE, "fixture.mod");
    EXPECT_TRUE(song) << capture.all_text();
    return song ? song->events : std::vector<MidiEvent>{};
  }

  CaptureInterface capture;
  CaptureScope scope{capture};
};

// One sample of volume 40 and a song of the cells given (pattern 0 only
// unless `orders` says otherwise).
std::string fixture(const std::string& cells, const std::string& orders = "[0]",
                    int volume = 40) {
  return R"({"samples": [{"length": 200, "volume": )" + std::to_string(volume) +
         R"(, "loop_start": 0, "loop_length": 200}], "orders": )" + orders +
         R"(, "cells": [)" + cells + "]}";
}

std::vector<MidiEvent> of_type(const std::vector<MidiEvent>& events, int type, int channel = -1) {
  std::vector<MidiEvent> out;
  for (const MidiEvent& e : events)
    if (e.type == type && (channel < 0 || e.channel == channel)) out.push_back(e);
  return out;
}

// The song's length in ticks at 125 BPM: the all-notes-off stands 101 ticks
// after the last tick, and the first tick lies at time 0.
int song_ticks(const std::vector<MidiEvent>& events) {
  const auto off = of_type(events, ME_ALL_NOTES_OFF, 0);
  if (off.size() != 1) return -1;
  return off[0].time / TICK - 1;
}

std::string values(const std::vector<MidiEvent>& events, bool with_time = false) {
  std::string text;
  for (const MidiEvent& e : events) {
    if (!text.empty()) text += ' ';
    if (with_time) text += std::to_string(e.time / TICK) + ":";
    text += std::to_string(e.type == ME_PITCHWHEEL ? e.a + e.b * 128 : e.a);
  }
  return text;
}

}  // namespace

TEST(ModuleBridgePeriods, NotesAndFractions) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  struct Case {
    int32_t period;
    int note;
    int32_t fraction;
  };
  const Case cases[] = {
      // Twelve semitones an octave from period 1712 at note 36, in 1/8192
      // semitone: the table's rounded 1616 lies just below note 37.
      {1712, 36, 0},     {1664, 36, 4033},  {1616, 36, 8184},  {13696, 0, 0},
      {14, 119, 1715},   {428, 60, 0},      {13000, 0, 7397},  {15, 118, 122},
      {1680, 36, 2676},  {13, -1, 0},       {0, -1, 0},
      // Below note 0: note 0, bent down as far as 60 semitones.
      {13697, 0, -10},   {27392, 0, -12 * 8192}, {13696 * 32, 0, -60 * 8192},
      {13696 * 32 + 1, -1, 0},
  };
  for (const Case& c : cases) {
    int note = 0;
    int32_t fraction = -1;
    EXPECT_EQ(period_note(c.period, &note, &fraction), c.note >= 0) << c.period;
    EXPECT_EQ(note, c.note) << c.period;
    EXPECT_EQ(fraction, c.fraction) << c.period;
  }
  EXPECT_TRUE(capture.has_message("BAD period 438273\n")) << capture.all_text();
}

TEST_F(ModulePlayer, NotesSpeedTempoAndEnd) {
  // Row 0: a note; row 2: the same channel again; row 4: speed 3; row 6:
  // 80 BPM; row 8: a break out of the song.
  const auto events = play(fixture(
      "[0,0,0,428,1,0,0], [0,2,0,214,1,0,0], [0,4,1,0,0,15,3], [0,6,1,0,0,15,80],"
      " [0,8,2,0,0,13,0]"));
  ASSERT_FALSE(events.empty());

  // Set-up on every one of the 32 channels: pans alternate, a bend range of
  // 128 for bends of 64 steps per semitone.
  EXPECT_EQ(of_type(events, ME_DATA_ENTRY_MSB).size(), 32u);
  EXPECT_EQ(of_type(events, ME_DATA_ENTRY_MSB, 5)[0].a, 128);
  EXPECT_EQ(of_type(events, ME_PAN, 2)[0].a, 0);
  EXPECT_EQ(of_type(events, ME_PAN, 3)[0].a, 127);
  // Dry, as the trackers mix: no reverb or chorus send.
  for (int type : {ME_REVERB_EFFECT, ME_CHORUS_EFFECT}) {
    const auto sends = of_type(events, type);
    EXPECT_EQ(sends.size(), 32u);
    for (const MidiEvent& e : sends) EXPECT_EQ(e.a, 0);
  }

  // Period 428 (note 60) sounds as MIDI note 36, an octave up as 48; the
  // restart ends the first note at the same tick, velocity 63.
  EXPECT_EQ(values(of_type(events, ME_NOTEON, 0), true), "0:36 12:48");
  const auto offs = of_type(events, ME_NOTEOFF, 0);
  ASSERT_GE(offs.size(), 1u);
  EXPECT_EQ(offs[0].a, 36);
  EXPECT_EQ(offs[0].b, 63);
  EXPECT_EQ(offs[0].time, 12 * TICK);
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].type == ME_NOTEON && events[i].time == 12 * TICK) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(events[i - 1].type, ME_NOTEOFF);
    }

  // 480000 us a quarter at 125 BPM, again when the speed changes, 750000 at
  // 80 BPM.
  std::vector<int32_t> tempos;
  for (const MidiEvent& e : of_type(events, ME_TEMPO))
    tempos.push_back(e.channel + e.b * 256 + e.a * 65536);
  EXPECT_EQ(tempos, (std::vector<int32_t>{480000, 480000, 750000}));

  // Rows 0..3 at 6 ticks, 4..5 at 3 ticks of 20 ms, 6..8 at 3 ticks of
  // 31.25 ms but for the first (ProTracker takes a new tempo after the
  // row's first tick); a tick later every channel is switched off.
  const int32_t last_tick = 24 * TICK + 6 * TICK + TICK + 8 * 1000;
  const auto off = of_type(events, ME_ALL_NOTES_OFF);
  ASSERT_EQ(off.size(), 32u);
  EXPECT_NEAR(off[0].time, last_tick + 1000, 2);
}

// The main volume brings a channel at full volume to its tracker's level:
// 2/channels of full scale for the Amiga formats, no less than a quarter,
// with 127 the engine's full level (0.366 of full scale) at most.
TEST_F(ModulePlayer, MainVolumeFollowsTheChannelCount) {
  const struct {
    const char* signature;
    int main_volume;
  } cases[] = {{"M.K.", 127}, {"6CHN", 116}, {"8CHN", 87}, {"16CH", 87}};
  for (const auto& c : cases) {
    std::string json = fixture("[0,0,0,428,1,0,0]");
    json.insert(1, std::string(R"("signature": ")") + c.signature + "\", ");
    const auto volumes = of_type(play(json), ME_MAINVOLUME, 0);
    ASSERT_EQ(volumes.size(), 1u) << c.signature;
    EXPECT_EQ(volumes[0].a, c.main_volume) << c.signature;
  }
}

TEST_F(ModulePlayer, JumpsBreaksLoopsAndDelays) {
  struct Case {
    const char* what;
    std::string json;
    int ticks;
  };
  const Case cases[] = {
      {"a plain pattern", fixture("[0,0,0,428,1,0,0]"), 64 * 6},
      {"speed 1", fixture("[0,0,0,428,1,15,1]"), 64},
      {"break to row 10 (decimal digits) of the next pattern",
       fixture("[0,0,0,428,1,0,0], [0,3,1,0,0,13,16]", "[0,1]"), (4 + 54) * 6},
      {"a break past the rows is row 0 of the next pattern",
       fixture("[0,0,0,428,1,0,0], [0,1,1,0,0,13,153]", "[0,1]"), (2 + 64) * 6},
      {"a jump back at the end does not loop",
       fixture("[0,0,0,428,1,0,0], [0,5,1,0,0,11,0]"), 6 * 6},
      {"a jump forward skips a position",
       fixture("[0,0,0,428,1,0,0], [0,1,1,0,0,11,2]", "[0,1,2]"), (2 + 64) * 6},
      {"a jump past the last position ends the song",
       fixture("[0,0,0,428,1,0,0], [0,1,1,0,0,11,254]", "[0,1]"), 2 * 6},
      {"a break with a jump back does not loop",
       fixture("[0,0,0,428,1,0,0], [1,0,1,0,0,13,0], [1,0,2,0,0,11,0]", "[0,1]"),
       (64 + 1) * 6},
      {"pattern loop: rows 2..4 three times",
       fixture("[0,0,0,428,1,0,0], [0,2,1,0,0,14,96], [0,4,1,0,0,14,98], [0,5,1,0,0,13,0]"),
       12 * 6},
      {"pattern loop from row 0", fixture("[0,0,0,428,1,0,0], [0,1,1,0,0,14,97], [0,2,1,0,0,13,0]"), 5 * 6},
      {"pattern delay: row 0 three times", fixture("[0,0,0,428,1,14,226], [0,1,1,0,0,13,0]"),
       4 * 6},
  };
  for (const Case& c : cases) {
    const auto events = play(c.json);
    EXPECT_EQ(song_ticks(events), c.ticks) << c.what;
  }
}

TEST_F(ModulePlayer, VolumesBecomeExpression) {
  // Expression is the volume x 2 (1..127): an instrument of volume 40 gives
  // 80.  The note stands on row 0, the effect on row 1 (ticks 6..11).
  struct Case {
    const char* what;
    std::string cell;  // effect and parameter
    int volume;
    const char* expressions;  // tick:value
  };
  const Case cases[] = {
      {"slide down 4 on ticks 1..5", "10,4", 40, "0:80 7:72 8:64 9:56 10:48 11:40"},
      {"slide down past 0 is silence", "10,15", 10, "0:20 7:0"},
      {"slide up stops at 64", "10,240", 10, "0:20 7:50 8:80 9:110 10:127"},
      {"both nibbles slide up", "10,66", 10, "0:20 7:28 8:36 9:44 10:52 11:60"},
      {"set volume above 64 is 64", "12,80", 10, "0:20 6:127"},
      {"set volume 0", "12,0", 40, "0:80 6:0"},
      {"fine slide up once on tick 0", "14,163", 10, "0:20 6:26"},
      {"fine slide down once on tick 0", "14,179", 10, "0:20 6:14"},
      {"note cut on tick 3", "14,195", 40, "0:80 9:0"},
  };
  for (const Case& c : cases) {
    const auto events = play(fixture(
        std::string("[0,0,0,428,1,0,0], [0,1,0,0,0,") + c.cell + "], [0,2,1,0,0,13,0]", "[0]",
        c.volume));
    auto expressions = of_type(events, ME_EXPRESSION, 0);
    ASSERT_FALSE(expressions.empty()) << c.what;
    expressions.erase(expressions.begin());  // the set-up 127
    EXPECT_EQ(values(expressions, true), c.expressions) << c.what;
  }
}

TEST_F(ModulePlayer, PitchEffectsBecomeBends) {
  struct Case {
    const char* what;
    std::string cells;
    const char* bends;  // tick:value
  };
  const Case cases[] = {
      // Note, +3, +7 semitones at 64 bend steps each (the periods of notes
      // + 3 and + 7 are rounded a little short, so they sound a step and
      // three steps higher); row 1 goes back to the note.
      {"arpeggio 0x37", "[0,0,0,428,1,0,55], [0,1,1,0,0,13,0]",
       "1:8385 2:8643 3:8192 4:8385 5:8643 6:8192"},
      // Period 1712 less 16 per tick: fractions of the 96 periods to note 37.
      {"portamento up 4", "[0,0,0,428,1,1,4], [0,1,1,0,0,13,0]",
       "1:8202 2:8213 3:8224 4:8234 5:8245"},
      // To note 37 (period 1616) at 64 a tick, and no further.
      {"tone portamento", "[0,0,0,428,1,0,0], [0,1,0,404,0,3,16], [0,2,1,0,0,13,0]",
       "7:8234 8:8256"},
  };
  for (const Case& c : cases) {
    const auto events = play(fixture(c.cells));
    EXPECT_EQ(values(of_type(events, ME_PITCHWHEEL, 0), true), c.bends) << c.what;
    EXPECT_EQ(of_type(events, ME_NOTEON, 0).size(), 1u) << c.what;
  }
}

TEST_F(ModulePlayer, PanningAndSampleOffset) {
  struct Case {
    const char* what;
    std::string cell;
    int pan;
  };
  const Case cases[] = {
      {"extended 8C is 204", "14,140", 102},
      {"extended 85 is 80", "14,133", 40},
      {"set panning 255", "8,255", 127},
      {"set panning 128 is the centre", "8,128", 64},
  };
  for (const Case& c : cases) {
    const auto events = play(fixture(std::string("[0,0,0,428,1,") + c.cell + "], [0,1,1,0,0,13,0]"));
    const auto pans = of_type(events, ME_PAN, 0);
    ASSERT_EQ(pans.size(), 2u) << c.what;
    EXPECT_EQ(pans[1].a, c.pan) << c.what;
  }

  // Offset 0x01 is frame 256 of the 400-frame sample; the next note without
  // an offset starts again from 0.
  const auto events =
      play(fixture("[0,0,0,428,1,9,1], [0,1,0,428,1,0,0], [0,2,1,0,0,13,0]"));
  EXPECT_EQ(values(of_type(events, ME_PATCH_OFFS, 0), true), "0:0 6:0");
  const auto offsets = of_type(events, ME_PATCH_OFFS, 0);
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0].b, 1);
  EXPECT_EQ(offsets[1].b, 0);
}

// ProTracker's sample swap.  Sample 1 loops over its 400 frames, sample 2
// over frames 100..200 (its notes start at frame 100), sample 3 has no loop, sample 4 is empty.  At period
// 428 a tick plays 165.7 frames: an instrument number alone on row 1 (tick
// 6) takes over at the next end of sample 1's loop, tick 8 (1325 frames).
TEST_F(ModulePlayer, ProTrackerSampleSwap) {
  const std::string samples =
      R"({"samples": [{"length": 200, "volume": 40, "loop_start": 0, "loop_length": 200},)"
      R"( {"length": 100, "volume": 20, "loop_start": 50, "loop_length": 50},)"
      R"( {"length": 100, "volume": 30}, {"length": 0}], "orders": [0], "cells": [)";
  const struct {
    const char* what;
    const char* cells;
    const char* note_ons;   // ticks of channel 0's notes
    const char* offsets;    // ticks and low bytes of their start offsets
    const char* note_offs;  // ticks of its note offs
  } cases[] = {
      {"a looped sample takes over at the loop end", "[0,1,0,0,2,0,0]", "0:36 8:36", "8:100",
       "8:36"},
      {"one without a loop leaves the channel silent there", "[0,1,0,0,3,0,0]", "0:36", "",
       "8:36"},
      {"so does an empty one", "[0,1,0,0,4,0,0]", "0:36", "", "8:36"},
      {"a channel on an empty sample starts the next at once",
       "[0,1,0,0,4,0,0], [0,3,0,0,1,0,0]", "0:36 18:36", "", "8:36"},
      {"a stopped channel takes none", "[0,1,0,0,3,0,0], [0,3,0,0,1,0,0]", "0:36", "",
       "8:36"},
  };
  for (const auto& c : cases) {
    const auto events = play(samples + "[0,0,0,428,1,0,0], " + c.cells + "]}");
    EXPECT_EQ(values(of_type(events, ME_NOTEON, 0), true), c.note_ons) << c.what;
    EXPECT_EQ(values(of_type(events, ME_PATCH_OFFS, 0), true), c.offsets) << c.what;
    EXPECT_EQ(values(of_type(events, ME_NOTEOFF, 0), true), c.note_offs) << c.what;
  }
  // A note under a tone portamento on a channel whose unlooped sample has
  // ended (tick 2) starts the loop of its looped sample at once.
  const auto stopped = play(samples + "[0,0,0,428,3,0,0], [0,1,0,428,1,3,1]]}");
  EXPECT_EQ(values(of_type(stopped, ME_NOTEON, 0), true), "0:36 6:36");
  // The instrument number sets the volume at once: expression 20 * 2 of 127.
  const auto events = play(samples + "[0,0,0,428,1,0,0], [0,1,0,0,2,0,0]]}");
  const auto expressions = of_type(events, ME_EXPRESSION, 0);
  ASSERT_GE(expressions.size(), 2u);
  EXPECT_EQ(expressions.back().time / TICK, 6);
}

namespace {

// The playing time of a four-channel MOD, walked over its raw pattern data
// with the ProTracker timing commands (F speed/tempo, B jump, D break in
// decimal digits, EE row delay) and the rule that the song plays once: it
// ends on a row it has played before.  Seconds
// from the first row with a note to the end of the last row; `tempo` gets
// the last BPM.
double mod_seconds(const Bytes& d, int* tempo) {
  const int length = d.at(950);
  int speed = 6, bpm = 125;
  double seconds = 0, first_note = -1;
  int position = 0, row = 0;
  std::set<std::pair<int, int>> played;
  while (position < length && played.insert({position, row}).second) {
    const int pattern = d.at(952 + position);
    int jump = -1, brk = -1, delay = 0;
    bool note = false;
    for (int c = 0; c < 4; ++c) {
      const size_t at = 1084 + ((size_t{static_cast<size_t>(pattern)} * 64 + row) * 4 + c) * 4;
      const int period = ((d.at(at) & 0x0F) << 8) | d.at(at + 1);
      const int effect = d.at(at + 2) & 0x0F, x = d.at(at + 3);
      if (period) note = true;
      if (effect == 0xF && x && x < 32) speed = x;
      if (effect == 0xF && x >= 32) bpm = x;
      if (effect == 0xB) jump = x;
      if (effect == 0xD) brk = std::min((x >> 4) * 10 + (x & 15), 64) % 64;
      if (effect == 0xE && (x >> 4) == 0xE && !delay) delay = x & 15;
    }
    if (note && first_note < 0) first_note = seconds;
    seconds += speed * (1 + delay) * 2.5 / bpm;
    if (jump >= 0 || brk >= 0) {
      position = jump >= 0 ? jump : position + 1;
      row = brk >= 0 ? brk : 0;
    } else if (++row == 64) {
      ++position;
      row = 0;
    }
  }
  *tempo = bpm;
  return seconds - std::max(first_note, 0.0);
}

}  // namespace

namespace {

// The playing time of a loaded module, walked over its tracks with the
// timing commands alone: speed and tempo (ProTracker F, S3M A and T, the
// OctaMED tempo), jumps and breaks, row delays (EE, S6x, SEx) and pattern
// loops (E6x, SBx), with the rule that the song plays once: it ends on a
// row it has played before, but for the rows a pattern loop repeats.  Seconds from
// the first row with a note to the end of the last row; `tempo` gets the
// last BPM.  False when the module uses a command the walk leaves out
// (tempo slides).
// Impulse Tracker speeds are a byte (1..255); the others stop at 32.
bool module_seconds(const Module& m, double* seconds, int* tempo, bool impulse) {
  const int highest_speed = impulse ? 255 : 32;
  int speed = m.initial_speed == 0 ? 6 : std::min<int>(m.initial_speed, highest_speed);
  int bpm = std::max<int>(m.initial_tempo, 32);
  double time = 0, first_note = -1;
  int position = 0, row = 0;
  std::vector<int> loop_row(m.channel_count, 0), loop_count(m.channel_count, 0);
  std::set<std::pair<int, int>> played;
  while (position < m.position_count && m.positions[position] != MODULE_END_POSITION) {
    const int pattern = m.positions[position];
    const int rows = pattern < m.pattern_count ? m.pattern_rows[pattern] : 0;
    if (row >= rows) {
      ++position;
      row = 0;
      continue;
    }
    if (!played.insert({position, row}).second) break;
    int jump = -1, brk = -1, delay = 0, loop_to = -1;
    bool note = false;
    for (int c = 0; c < m.channel_count; ++c) {
      const ModuleTrack* track = m.track_of(pattern, c);
      if (!track) continue;
      RowReader r;
      r.row_open(track_seek_row(*track, static_cast<uint32_t>(row)));
      while (!r.row_done()) {
        int op = r.row_byte();
        const int size = opcode_operand_size(op);
        int x = 0;
        if (op == OP_VOLUME_COLUMN || op == OP_IT_FILTER) {
          r.row_word();
          continue;
        }
        if (size == 2) x = r.row_word();
        if (size == 1) x = r.row_byte();
        // FastTracker effects stand as the file has them.
        if (op == OP_XM_EFFECT) {
          const int e = x >> 8;
          x &= 0xFF;
          if (e > 0xF) continue;
          if (e == 0xD) x = (x >> 4) * 10 + (x & 15) <= 63 ? (x >> 4) * 10 + (x & 15) : 0;
          op = OP_PT_EFFECT + e;
        }
        int extended = -1;
        switch (op) {
          case OP_NOTE: note = true; break;
          case OP_PT_EFFECT + 0xF:
            if (x && x < 32) speed = x;
            if (x >= 32) bpm = x;
            break;
          case OP_S3M_SPEED:
            if (x > 128 && !impulse) x -= 128;
            if (x) speed = std::min(x, highest_speed);
            break;
          case OP_S3M_TEMPO: bpm = std::max(x, 32); break;
          case OP_MED_TEMPO: bpm = std::clamp(x, 1, 255); break;
          case OP_IT_TEMPO_SLIDE: return false;
          case OP_PT_EFFECT + 0xB: jump = x; break;
          case OP_PT_EFFECT + 0xD: brk = x; break;
          case OP_PT_EFFECT + 0xE: extended = x; break;
          case OP_IT_SPECIAL:
            if ((x >> 4) == 0x6 || (x >> 4) == 0xE) extended = 0xE0 | (x & 15);
            if ((x >> 4) == 0xB) extended = 0x60 | (x & 15);
            break;
          default: break;
        }
        if (extended >> 4 == 0xE && !delay) delay = extended & 15;
        if (extended >> 4 == 0x6) {
          const int v = extended & 15;
          if (v == 0) {
            loop_row[c] = row;
          } else if (loop_count[c] == 0) {
            loop_count[c] = v;
            loop_to = loop_row[c];
          } else if (--loop_count[c] > 0) {
            loop_to = loop_row[c];
          }
        }
      }
    }
    if (note && first_note < 0) first_note = time;
    time += speed * (1 + delay) * tracker_tick_seconds(bpm, RATE);
    if (loop_to >= 0 && jump < 0 && brk < 0) {
      for (int r = loop_to; r <= row; ++r) played.erase({position, r});
      row = loop_to;
    } else if (jump >= 0 || brk >= 0) {
      position = jump >= 0 ? jump : position + 1;
      // A break row past the next pattern's rows is its row 0.
      row = brk >= 0 ? brk : 0;
      if (position < m.position_count && m.positions[position] < m.pattern_count &&
          row >= m.pattern_rows[m.positions[position]])
        row = 0;
      std::fill(loop_row.begin(), loop_row.end(), 0);
    } else {
      ++row;
    }
  }
  *tempo = bpm;
  *seconds = time - std::max(first_note, 0.0);
  return true;
}

}  // namespace

TEST_F(ModulePlayer, CorpusModulesPlayTheirLength) {
  REQUIRE_CORPUS();
  int played = 0;
  for (const char* folder : {"mod", "xm", "s3m", "it"}) {
    const std::string dir = corpus_dir() + "/songs/" + folder;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string path = entry.path().string();
      if (module_kind({}, path.c_str()) == 0) continue;
      const Bytes file = read_file(path);
      ModulePtr module = load_bytes(file, 32);
      // Formats still without a reader are left to their reader's tests.
      if (!module) continue;
      double expected = 0;
      int bpm = 125;
      const bool impulse = file.size() >= 4 && std::string(file.begin(), file.begin() + 4) == "IMPM";
      if (!module_seconds(*module, &expected, &bpm, impulse)) continue;
      // A four-channel MOD walked over its raw patterns gives the same.
      if (file.size() >= 1084 && std::string(file.begin() + 1080, file.begin() + 1084) == "M.K.") {
        int raw_bpm = 125;
        EXPECT_NEAR(mod_seconds(file, &raw_bpm), expected, 0.001) << path;
        EXPECT_EQ(raw_bpm, bpm) << path;
      }
      capture.clear();
      auto song = load_song_bytes(file, RATE, path.c_str());
      ASSERT_TRUE(song) << path << "\n" << capture.all_text();
      const auto off = of_type(song->events, ME_ALL_NOTES_OFF, 0);
      const auto notes = of_type(song->events, ME_NOTEON);
      ASSERT_EQ(off.size(), 1u) << path;
      ASSERT_FALSE(notes.empty()) << path;
      const double seconds =
          (off[0].time - notes[0].time) / double{RATE} - tracker_tick_seconds(bpm, RATE);
      EXPECT_NEAR(seconds, expected, 0.02) << path;
      ++played;
    }
  }
  EXPECT_GE(played, 12);
}

// Pattern loops on three channels that restart one another (a test file of
// the Impulse Tracker format): the song ends where the loops would repeat
// for ever, not at the time bound.
TEST_F(ModulePlayer, LoopsThatFeedEachOtherEnd) {
  REQUIRE_CORPUS();
  const std::string path = corpus_dir() + "/modules/format-tests/storlek_11.it";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path;
  const Bytes file = read_file(path);
  auto song = load_song_bytes(file, RATE, path.c_str());
  ASSERT_TRUE(song) << capture.all_text();
  const auto off = of_type(song->events, ME_ALL_NOTES_OFF, 0);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_LT(off[0].time / double{RATE}, 60.0);
  EXPECT_FALSE(capture.has_message_containing("plays on past")) << capture.all_text();
}
