// Modules built in memory and played into the event list: new-note actions
// and duplicate checks of modules with instruments, where the MIDI channels
// show which voices sound and when they stop, and positions over patterns
// of different lengths.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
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
  PlaybackRules rules{};
  int32_t sample_speed = 8363;
  bool sample_loops = true;
  int channels = 1;  // every channel plays the one track
};

// "time:NOTEON/NOTEOFF channel note" for the note events, in list order,
// and "time:end" for the all-notes-off of channel 0.
std::string events_text(Module& m, const PlaybackRules& rules = {}) {
  event_list_prepare();
  const std::vector<int> numbers(m.samples.size(), 1);
  play_module(m, 705, numbers, rules);
  std::string text;
  const EventList& list = song_reader.list;
  for (int32_t n = list.next(list.head()); n >= 0; n = list.next(n)) {
    const MidiEvent& e = list.node(n).event;
    std::string item;
    if (e.type == ME_NOTEON || e.type == ME_NOTEOFF)
      item = std::to_string(e.time) + (e.type == ME_NOTEON ? ":on " : ":off ") +
             std::to_string(e.channel) + " " + std::to_string(e.a);
    else if (e.type == ME_ALL_NOTES_OFF && e.channel == 0)
      item = std::to_string(e.time) + ":end";
    else
      continue;
    if (!text.empty()) text += ' ';
    text += item;
  }
  event_list_release();
  return text;
}

ModuleSample looping_sample() {
  ModuleSample sample;
  sample.speed = 8363;
  sample.length = 1000;
  sample.flags = SAMPLE_LOOP;
  sample.loop_end = 1000;
  return sample;
}

std::string play(const Song& song) {
  Module m;
  m.flags = MODULE_INSTRUMENTS | MODULE_NNA;
  m.channel_count = song.channels;
  m.initial_speed = 6;
  m.initial_tempo = 125;
  m.position_count = 1;
  m.positions = {0};
  m.pattern_count = 1;
  m.pattern_rows = {16, 64};
  m.pattern_tracks.assign(static_cast<size_t>(2 * song.channels), 0);
  TrackBuilder builder;
  for (size_t r = 0; r < 16; ++r) {
    if (r < song.rows.size())
      for (auto [op, value] : song.rows[r]) builder.op(op, value);
    builder.end_row();
  }
  m.tracks = {builder.finish()};
  m.track_total = 1;
  m.samples = {looping_sample()};
  m.samples[0].speed = song.sample_speed;
  if (!song.sample_loops) m.samples[0].flags = 0;
  m.sample_count = 1;
  ModuleInstrument instrument = default_instrument(0);
  instrument.new_note_action = song.new_note_action;
  instrument.duplicate_check = song.duplicate_check;
  instrument.duplicate_action = song.duplicate_action;
  instrument.fadeout = song.fadeout;
  m.instruments = {instrument};
  m.instrument_count = 1;

  return events_text(m, song.rules);
}

Row note(int n) { return {{OP_NOTE, n}, {OP_INSTRUMENT, 0}}; }

}  // namespace

// Row 0 plays note 60 and row 4 note 64 (MIDI notes 48 and 52, ticks 2 and
// 26); the song's 16 rows end at tick 97, all notes off one tick later.
TEST(PlayerNewNoteActions, ActionsOnTheVoiceThatSounds) {
  struct Case {
    const char* what;
    Song song;
    const char* notes;
  };
  const std::vector<Case> cases = {
      {"cut: the same voice plays on", {0, 0, 0, 0, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:off 0 48 26:on 0 52 99:end"},
      {"continue: the old note sounds to the end", {1, 0, 0, 0, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:on 1 52 99:end"},
      {"note off without an envelope ends it", {2, 0, 0, 0, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:on 1 52 27:off 0 48 99:end"},
      {"fade over eight ticks", {3, 0, 0, 4096, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:on 1 52 34:off 0 48 99:end"},
      {"duplicate note cut", {1, 1, 0, 0, {note(60), {}, {}, {}, note(60)}},
       "2:on 0 48 26:off 0 48 26:on 1 48 99:end"},
      {"a different note is no duplicate", {1, 1, 0, 0, {note(60), {}, {}, {}, note(64)}},
       "2:on 0 48 26:on 1 52 99:end"},
      {"S70 cuts the past notes", {1, 0, 0, 0, {note(60), {}, {}, {}, note(64), {{OP_IT_SPECIAL, 0x70}}}},
       "2:on 0 48 26:on 1 52 32:off 0 48 99:end"},
      {"S73 makes the next note cut the old one",
       {1, 0, 0, 0, {note(60), {}, {}, {}, note(64), {}, {}, {}, {{OP_IT_SPECIAL, 0x73}}, note(67)}},
       "2:on 0 48 26:on 1 52 56:off 1 52 56:on 1 55 99:end"},
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.song), c.notes) << c.what;
}

// A sample without a loop ends on its own: 1000 frames at 8363 Hz (C-5 of a
// sample of speed 4181) last six ticks, after which its voice is free, so
// that notes left to continue take no voice for ever (32 of them would leave
// new notes none).
TEST(PlayerNewNoteActions, SamplesThatEndFreeTheirVoices) {
  Song song{1, 0, 0, 0, {note(60), {}, {}, {}, note(64)}};
  song.sample_loops = false;
  song.sample_speed = 4181;
  EXPECT_EQ(play(song), "2:on 0 36 8:off 0 36 26:on 0 40 31:off 0 40 99:end");
  song.rules.tick_rate = 44100;
  EXPECT_EQ(play(song), "2:on 0 36 8:off 0 36 26:on 0 40 31:off 0 40 99:end");
  Song held{1, 0, 0, 0, {}};
  held.sample_loops = false;
  for (size_t r = 0; r < 16; ++r) held.rows.push_back(note(60));
  held.rows[15] = note(64);
  // Sixteen rows of continued notes, each done (in three ticks) before the
  // next: one voice.
  const std::string text = play(held);
  EXPECT_EQ(text.find(":on 1 "), std::string::npos) << text;
  EXPECT_NE(text.find("92:on 0 52"), std::string::npos) << text;
}

// Three channels starting notes that go on for ever fill the 32 voices on
// the eleventh row; from then on each new note takes the quietest voice, and
// two channels never take the same one on the same tick.
TEST(PlayerNewNoteActions, StolenVoicesAreTakenOnce) {
  Song song{1, 0, 0, 0, {}};
  song.channels = 3;
  for (int r = 0; r < 16; ++r) song.rows.push_back(note(48 + r));
  const std::string text = play(song);
  std::set<std::string> starts;
  int count = 0;
  std::istringstream in(text);
  for (std::string item, channel, n; in >> item;) {
    if (item.find(":on") == std::string::npos) continue;
    in >> channel >> n;
    ++count;
    EXPECT_TRUE(starts.insert(item + channel).second) << item << " " << channel << "\n" << text;
  }
  EXPECT_EQ(count, 48) << text;
}

namespace {

// A one-channel IT module of four rows whose instrument's volume envelope
// (with `envelope_flags`) falls from 64 to 16 over 12 ticks, played with
// `rules`: the expression of MIDI channel `channel` in force on each tick.
std::function<int(int32_t)> envelope_expression(const std::vector<Row>& rows, uint8_t nna,
                                                uint8_t envelope_flags, const PlaybackRules& rules,
                                                int channel) {
  Module m;
  m.flags = MODULE_INSTRUMENTS | MODULE_NNA;
  m.channel_count = 1;
  m.initial_speed = 6;
  m.initial_tempo = 125;
  m.position_count = 1;
  m.positions = {0};
  m.pattern_count = 1;
  m.pattern_rows = {4, 64};
  m.pattern_tracks = {0, 0};
  TrackBuilder builder;
  for (size_t r = 0; r < 4; ++r) {
    if (r < rows.size())
      for (auto [op, value] : rows[r]) builder.op(op, value);
    builder.end_row();
  }
  m.tracks = {builder.finish()};
  m.track_total = 1;
  m.samples = {looping_sample()};
  m.sample_count = 1;
  ModuleInstrument instrument = default_instrument(0);
  instrument.new_note_action = nna;
  instrument.volume_envelope.flags = envelope_flags;
  instrument.volume_envelope.point_count = 2;
  instrument.volume_envelope.points[0] = {0, 256};
  instrument.volume_envelope.points[1] = {12, 64};
  m.instruments = {instrument};
  m.instrument_count = 1;

  event_list_prepare();
  play_module(m, 705, std::vector<int>(1, 1), rules);
  std::map<int32_t, int> expression;
  const EventList& list = song_reader.list;
  for (int32_t n = list.next(list.head()); n >= 0; n = list.next(n)) {
    const MidiEvent& e = list.node(n).event;
    if (e.type == ME_EXPRESSION && e.channel == channel) expression[e.time] = e.a;
  }
  event_list_release();
  return [expression](int32_t time) {
    auto it = expression.upper_bound(time);
    return it == expression.begin() ? -1 : std::prev(it)->second;
  };
}

}  // namespace

// An instrument number alone on a channel that sounds: Impulse Tracker starts
// the volume envelope over with the old effects, and next to a tone
// portamento with compatible Gxx; otherwise the envelope goes on.  Row 1
// (tick 8) has the number.
TEST(PlayerImpulseRows, InstrumentNumberAloneRestartsTheEnvelope) {
  struct Case {
    bool old_effects, compatible_gxx, portamento, restarts;
  };
  const std::vector<Case> cases = {
      {false, false, false, false}, {true, false, false, true},  {false, true, false, false},
      {false, false, true, false},  {false, true, true, true},   {true, false, true, false},
  };
  for (const Case& c : cases) {
    PlaybackRules rules;
    rules.family = TrackerFamily::IMPULSE;
    rules.old_effects = c.old_effects;
    rules.compatible_gxx = c.compatible_gxx;
    Row second = {{OP_INSTRUMENT, 0}};
    if (c.portamento) second.push_back({OP_IT_TONE_PORTA, 1});
    const auto at = envelope_expression({note(60), second}, 0, ENVELOPE_ON, rules, 0);
    EXPECT_LT(at(7), at(2));
    EXPECT_EQ(at(8) > at(7), c.restarts) << c.old_effects << c.compatible_gxx << c.portamento;
  }
}

// A note let go (row 1, tick 8) and a tone portamento to a note on row 2
// (tick 14): the envelope goes on and the note stays let go, unless the row
// has the instrument number with compatible Gxx, which starts it over.
TEST(PlayerImpulseRows, PortamentoOntoANoteLetGo) {
  for (bool compatible : {false, true}) {
    for (bool instrument : {false, true}) {
      PlaybackRules rules;
      rules.family = TrackerFamily::IMPULSE;
      rules.compatible_gxx = compatible;
      Row slide = instrument ? note(62) : Row{{OP_NOTE, 62}};
      slide.push_back({OP_IT_TONE_PORTA, 1});
      const auto at =
          envelope_expression({note(60), {{OP_KEY_OFF, 0}}, slide}, 0, ENVELOPE_ON, rules, 0);
      EXPECT_LT(at(13), at(2));
      EXPECT_EQ(at(14) > at(13), compatible && instrument) << compatible << instrument;
    }
  }
}

// Envelope carry: a new note whose last note on the channel goes on by a new
// note action (continue: the new note on MIDI channel 1) takes the envelope
// on from where that one had it; a note that cut the last one (the same
// voice) starts it over, and so does one without carry.
TEST(PlayerImpulseRows, EnvelopeCarry) {
  PlaybackRules rules;
  rules.family = TrackerFamily::IMPULSE;
  const auto carried =
      envelope_expression({note(60), note(60)}, 1, ENVELOPE_ON | ENVELOPE_CARRY, rules, 1);
  const auto fresh = envelope_expression({note(60), note(60)}, 1, ENVELOPE_ON, rules, 1);
  const auto cut = envelope_expression({note(60), note(60)}, 0, ENVELOPE_ON | ENVELOPE_CARRY, rules, 0);
  const auto first = envelope_expression({note(60)}, 0, ENVELOPE_ON, rules, 0);
  EXPECT_EQ(fresh(8), first(2));
  EXPECT_EQ(cut(8), first(2));
  // Carried: on tick 8 the envelope is where the first note's was.
  EXPECT_EQ(carried(8), first(8));
  EXPECT_LT(carried(8), first(2));
}

// Impulse Tracker's note memory: a cut leaves none, and an instrument number
// alone plays the last note again on a silent channel (C-0 at first; the
// sample is tuned so that C-0 sounds, as MIDI note 24).
TEST(PlayerImpulseRows, NoteMemory) {
  PlaybackRules impulse;
  impulse.family = TrackerFamily::IMPULSE;
  const Row cut = {{OP_PT_EFFECT + 0xC, 255}};
  const Row instrument = {{OP_INSTRUMENT, 0}};
  struct Case {
    const char* what;
    Song song;
    const char* notes;
  };
  const std::vector<Case> cases = {
      {"a cut ends the note; an instrument number does not bring it back",
       {0, 0, 0, 0, {note(60), cut, instrument}, impulse}, "2:on 0 48 8:off 0 48 99:end"},
      {"an instrument number alone plays C-0 on a channel that never played",
       {0, 0, 0, 0, {instrument}, impulse, 8 * 8363}, "2:on 0 24 99:end"},
      {"and nothing on a channel that plays", {0, 0, 0, 0, {note(60), instrument}, impulse},
       "2:on 0 48 99:end"},
      {"SC3 stops the note on tick 3 of its row",
       {0, 0, 0, 0, {note(60), {{OP_IT_SPECIAL, 0xC3}}}, impulse}, "2:on 0 48 11:off 0 48 99:end"},
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.song), c.notes) << c.what;
}

namespace {

struct Pattern {
  int rows;
  std::vector<Row> cells;  // the first rows of its one track
};

// A one-channel module without instruments, one position per pattern.
std::string play_patterns(const std::vector<Pattern>& patterns) {
  Module m;
  m.channel_count = 1;
  m.initial_speed = 6;
  m.initial_tempo = 125;
  m.pattern_count = static_cast<uint16_t>(patterns.size());
  m.position_count = m.pattern_count;
  for (size_t p = 0; p < patterns.size(); ++p) {
    m.positions.push_back(static_cast<uint16_t>(p));
    m.pattern_rows.push_back(static_cast<uint16_t>(patterns[p].rows));
    m.pattern_tracks.push_back(static_cast<uint16_t>(p));
    TrackBuilder builder;
    for (int r = 0; r < patterns[p].rows; ++r) {
      if (static_cast<size_t>(r) < patterns[p].cells.size())
        for (auto [op, value] : patterns[p].cells[static_cast<size_t>(r)]) builder.op(op, value);
      builder.end_row();
    }
    m.tracks.push_back(builder.finish());
  }
  m.pattern_rows.push_back(64);
  m.pattern_tracks.push_back(m.pattern_count);
  m.track_total = m.pattern_count;
  m.samples = {looping_sample()};
  m.sample_count = 1;
  m.instrument_count = 1;
  return events_text(m);
}

}  // namespace

// A break on row 0 (ticks 2..7) into pattern 1, whose row 0 has a note.
TEST(PlayerPositions, BreaksIntoPatternsOfOtherLengths) {
  const Row break_40 = {{OP_NOTE, 60}, {OP_INSTRUMENT, 0}, {OP_PT_EFFECT + 0xD, 40}};
  const std::vector<Row> next = {{{OP_NOTE, 62}, {OP_INSTRUMENT, 0}}};
  // Row 40 of a 64-row pattern is past the 8 rows of the next one: it starts
  // at row 0 and plays its 8 rows (ticks 8..55).
  EXPECT_EQ(play_patterns({{64, {break_40}}, {8, next}}),
            "2:on 0 48 8:off 0 48 8:on 0 50 57:end");
  // The break row is a row of the next pattern, whatever the rows of its
  // own: row 40 of 64, past the note of row 0; rows 40..63 play (ticks
  // 8..151).
  EXPECT_EQ(play_patterns({{32, {break_40}}, {64, next}}), "2:on 0 48 153:end");
}
