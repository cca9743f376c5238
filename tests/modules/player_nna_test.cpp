// New-note actions and duplicate checks of modules with instruments: a
// one-channel module built in memory is played into the event list, and the
// MIDI channels show which voices sound and when they stop.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "readers/event_list.h"
#include "readers/midi_event.h"
#include "readers/modules/player.h"
#include "readers/modules/track.h"
#include "readers/modules/track_builder.h"

namespace {

using Row = std::vector<std::pair<int, int>>;  // opcode, value

struct Song {
  uint8_t new_note_action = 0;
  uint8_t duplicate_check = 0, duplicate_action = 0;
  uint16_t fadeout = 0;
  std::vector<Row> rows;  // row r of the one pattern of 16 rows
};

// "time:NOTEON/NOTEOFF channel note" for the note events, in list order.
std::string play(const Song& song) {
  Module m;
  m.flags = MODULE_INSTRUMENTS | MODULE_NNA;
  m.channel_count = 1;
  m.initial_speed = 6;
  m.initial_tempo = 125;
  m.position_count = 1;
  m.positions = {0};
  m.pattern_count = 1;
  m.pattern_rows = {16, 64};
  m.pattern_tracks = {0, 0};
  TrackBuilder builder;
  for (size_t r = 0; r < 16; ++r) {
    if (r < song.rows.size())
      for (auto [op, value] : song.rows[r]) builder.op(op, value);
    builder.end_row();
  }
  m.tracks = {builder.finish()};
  m.track_total = 1;
  ModuleSample sample;
  sample.speed = 8363;
  sample.length = 1000;
  sample.flags = SAMPLE_LOOP;
  sample.loop_end = 1000;
  m.samples = {sample};
  m.sample_count = 1;
  ModuleInstrument instrument = default_instrument(0);
  instrument.new_note_action = song.new_note_action;
  instrument.duplicate_check = song.duplicate_check;
  instrument.duplicate_action = song.duplicate_action;
  instrument.fadeout = song.fadeout;
  m.instruments = {instrument};
  m.instrument_count = 1;

  event_list_prepare();
  const std::vector<int> numbers = {1};
  play_module(m, 705, numbers);
  std::string text;
  const EventList& list = song_reader.list;
  for (int32_t n = list.next(list.head()); n >= 0; n = list.next(n)) {
    const MidiEvent& e = list.node(n).event;
    if (e.type != ME_NOTEON && e.type != ME_NOTEOFF) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(e.time) + (e.type == ME_NOTEON ? ":on " : ":off ") +
            std::to_string(e.channel) + " " + std::to_string(e.a);
  }
  event_list_release();
  return text;
}

Row note(int n) { return {{OP_NOTE, n}, {OP_INSTRUMENT, 0}}; }

}  // namespace

// Row 0 plays note 60 and row 4 note 64 (MIDI notes 48 and 52, ticks 2 and
// 26); the song's 16 rows end at tick 97.
TEST(PlayerNewNoteActions, ActionsOnTheVoiceThatSounds) {
  struct Case {
    const char* what;
    Song song;
    const char* notes;
  };
  const std::vector<Case> cases = {
      {"cut: the same voice plays on", {0, 0, 0, 0, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:off 0 48 26:on 0 52"},
      {"continue: the old note sounds to the end", {1, 0, 0, 0, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:on 1 52"},
      {"note off without an envelope ends it", {2, 0, 0, 0, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:on 1 52 27:off 0 48"},
      {"fade over eight ticks", {3, 0, 0, 4096, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:on 1 52 34:off 0 48"},
      {"duplicate note cut", {1, 1, 0, 0, {note(60), {}, {}, {}, note(60)}},
       "2:on 0 48 26:off 0 48 26:on 1 48"},
      {"a different note is no duplicate", {1, 1, 0, 0, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:on 1 52"},
      {"S70 cuts the past notes", {1, 0, 0, 0, {note(60), {}, {}, {}, note(64), {{OP_IT_SPECIAL, 0x70}}}},
       "2:on 0 48 26:on 1 52 32:off 0 48"},
      {"S73 makes the next note cut the old one",
       {1, 0, 0, 0, {note(60), {}, {}, {}, note(64), {}, {}, {}, {{OP_IT_SPECIAL, 0x73}}, note(67)}},
       "2:on 0 48 26:on 1 52 56:off 1 52 56:on 1 55"},
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.song), c.notes) << c.what;
}
