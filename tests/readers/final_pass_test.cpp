// The final pass: ticks to samples, the lead-in cut, channel remapping and
// the bank, program and drum bookkeeping that marks the instruments a song needs.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "instruments/tonebank.h"
#include "readers/event_list.h"
#include "readers/song_hooks.h"
#include "readers/song_info.h"
#include "readers/system_mode.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"
#include "wrd/wrd_tracer.h"

namespace {

// Builds small MIDI files from message helpers, loads them through the whole reader and checks the
// finished events, the captured messages and the instruments marked for loading. The fixture saves
// the global hooks and settings, clears the instrument tables and captures messages, so a test may
// change options freely. Options, banks and map entries have to be set before the load, because
// the final pass consults them while it runs. Results are then read from the returned song and
// from global state such as the tables, midi_system and the current song info.
Bytes on(int ch, int note, int vel = 100) {
  return {static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(note), static_cast<uint8_t>(vel)};
}
Bytes off(int ch, int note) { return {static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0}; }
Bytes cc(int ch, int controller, int value) {
  return {static_cast<uint8_t>(0xB0 | ch), static_cast<uint8_t>(controller), static_cast<uint8_t>(value)};
}
Bytes program(int ch, int p) { return {static_cast<uint8_t>(0xC0 | ch), static_cast<uint8_t>(p)}; }
// The tempo is a 24-bit count of microseconds a quarter note, high byte first: 250000 is 0x03D090
// and becomes 03 D0 90. The casts keep the low eight bits of each shifted value.
Bytes tempo(int us) {
  return meta(0x51, {static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8), static_cast<uint8_t>(us)});
}
const Bytes GS_RESET = sysex({0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});
const Bytes XG_ON = sysex({0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7});

// Whether the final pass marked this element of the tone-bank tables.
bool marked(int drum, int bank, int program) {
  // An undefined bank may give no element, which counts as not marked. The loaded field holds
  // either a real instrument pointer or the LOAD_REQUESTED marker, so an element that already has
  // its instrument is not reported.
  ToneBankElement* e = find_element(drum, bank, program);
  return e && e->loaded == LOAD_REQUESTED;
}
// Every marked element as (drum, bank, program).
std::set<std::tuple<bool, int, int>> all_marked() {
  // A set makes the comparison independent of the order of marking. Since both table kinds are
  // scanned in full, comparing it with an expected set also proves that nothing else was marked.
  std::set<std::tuple<bool, int, int>> out;
  for (int drum = 0; drum < 2; ++drum)
    for (int bank = 0; bank < 128; ++bank)
      for (int p = 0; p < 128; ++p)
        if (marked(drum, bank, p)) out.insert({drum != 0, bank, p});
  return out;
}

class FinalPass : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_instrument_tables();
    saved_hooks_ = song_hooks;
    saved_settings_ = settings;
    capture_.record.verbosity = LEVEL_DEBUG;
    scope_ = std::make_unique<CaptureScope>(capture_);
  }
  void TearDown() override {
    // Capturing ends first, while capture_ still exists; the globals are put back after that.
    scope_.reset();
    song_hooks = saved_hooks_;
    settings = saved_settings_;
    clear_instrument_tables();
  }
  std::unique_ptr<SongEvents> load(const std::vector<Track>& tracks, int division = 480,
                                   int format = -1) {
    // With no format given, several tracks make a format 1 file and a single track makes format 0.
    return load_song_bytes(smf_file(format >= 0 ? format : (tracks.size() > 1 ? 1 : 0), division, tracks));
  }

  // Copies of the globals as they were before the test, put back by TearDown.
  SongReaderHooks saved_hooks_;
  Settings saved_settings_;
  CaptureInterface capture_;
  std::unique_ptr<CaptureScope> scope_;
};

}  // namespace

TEST(SamplesPerTick, SixteenSixteenFixedPoint) {
  // trunc(44100 x 32768 / 480): 45 samples and 61440/65536 a tick.
  EXPECT_EQ(samples_per_tick(44100, 500000, 480), 3010560);
  // 32000 x 32768 / 480 is 2184533.33, and the fraction is cut off: 33 samples and 21845/65536 a
  // tick.
  EXPECT_EQ(samples_per_tick(32000, 500000, 480), 2184533);
  // Products past 32 bits: 65000 Hz, the slowest tempo, one tick a quarter.
  EXPECT_EQ(samples_per_tick(65000, 0xFFFFFF, 1), 71468251545LL);
  // A division of 0 gives 0 instead of dividing by it.
  EXPECT_EQ(samples_per_tick(44100, 500000, 0), 0);
}

TEST_F(FinalPass, LeadInIsCutButEarlyTempoCounts) {
  // Two seconds of silence, then a note of 480 ticks at 250000 us a quarter.
  Track t = {{0, tempo(250000)}, {0, cc(0, 7, 100)}, {1920, on(0, 60)}, {480, off(0, 60)},
             {0, end_of_track()}};
  auto song = load({t});
  ASSERT_TRUE(song);
  // A tempo event carries the low, high and middle byte in that order, so 0x03D090 shows as 144 3
  // 208. A tick lasts 16 + 43690/65536 samples; 480 of them come to 7999.995, which is cut to
  // 7999.
  EXPECT_EQ(dump_events(*song, {ME_TEMPO, ME_MAINVOLUME, ME_NOTEON, ME_NOTEOFF, ME_EOT}),
            "0 TEMPO 144 3 208\n"
            "0 MAINVOLUME 0 100 0\n"
            "0 NOTEON 0 60 100\n"
            "7999 NOTEOFF 0 60 0\n"
            "7999 EOT 0 0 0\n");
  // Beat markers of the silence are gone; those from the note on stay.
  EXPECT_EQ(dump_events(*song, {ME_NOTE_STEP}), "0 NOTE_STEP 0 4 0\n");
}

TEST_F(FinalPass, SongWithoutNotesSitsAtSampleZero) {
  Track t = {{0, tempo(400000)}, {960, cc(0, 123, 0)}, {960, cc(0, 7, 90)}, {0, end_of_track()}};
  auto song = load({t});
  ASSERT_TRUE(song);
  // No note ends the lead-in, so the two stretches of 960 ticks vanish and even the last event
  // sits at 0.
  for (const MidiEvent& e : song->events) EXPECT_EQ(e.time, 0) << dump_event(e);
  EXPECT_EQ(song->events.back().type, ME_EOT);
  EXPECT_EQ(song->total_samples, 0);
}

TEST_F(FinalPass, TempoChangeAppliesFromTheNextDelta) {
  // 480 ticks at 120 bpm, then a tempo twice as fast at the same tick as a note.
  Track t = {{0, on(0, 60)}, {480, off(0, 60)}, {0, tempo(250000)}, {0, on(0, 62)},
             {480, off(0, 62)}, {0, end_of_track()}};
  auto song = load({t});
  ASSERT_TRUE(song);
  // The first 480 ticks make 15999.998 samples and the next 480, at double speed, 7999.995. The
  // sum is cut to 23999; dropping the fraction at the tempo change would give 23998.
  EXPECT_EQ(dump_events(*song, {ME_NOTEON, ME_NOTEOFF}),
            "0 NOTEON 0 60 100\n15999 NOTEOFF 0 60 0\n15999 NOTEON 0 62 100\n23999 NOTEOFF 0 62 0\n");
  EXPECT_TRUE(capture_.has_message("Samples per delta-t: 33 (correction 21845)"));
  EXPECT_TRUE(capture_.has_message("Samples per delta-t: 16 (correction 43690)"));
}

TEST_F(FinalPass, QuietChannelsAreDropped) {
  // One bit per channel: bit 2 silences channel 2, and its controller event disappears along with
  // its note.
  settings.quiet_channels = 1u << 2;
  Track t = {{0, on(0, 60)}, {0, on(2, 61)}, {0, cc(2, 7, 10)}, {10, off(0, 60)}, {0, end_of_track()}};
  auto song = load({t});
  ASSERT_TRUE(song);
  EXPECT_EQ(dump_events(*song, {ME_NOTEON, ME_MAINVOLUME}), "0 NOTEON 0 60 100\n");
}

TEST_F(FinalPass, PortOneMovesToFreeChannelsOnly) {
  // The port meta event must come before the message, as it sets the port for what follows in the
  // track. Port 1 adds 16 to the channel number.
  auto on_port = [](int port, const Bytes& message) {
    return std::vector<TrackEvent>{{0, meta(0x21, {static_cast<uint8_t>(port)})}, {0, message}};
  };
  // Channel 17 (port 1, channel 1) where port 0 leaves channel 1 free.
  Track free_one = on_port(1, on(1, 60));
  free_one.push_back({0, end_of_track()});
  Track uses_one = {{0, on(1, 50)}, {0, end_of_track()}};
  auto song = load({free_one});
  ASSERT_TRUE(song);
  EXPECT_TRUE(capture_.has_message("channel 17 => 1"));
  EXPECT_EQ(dump_events(*song, {ME_NOTEON}), "0 NOTEON 1 60 100\n");
  EXPECT_EQ(current_song_info()->max_channel, 1);

  // Messages of the first load are dropped, or its "channel 17 => 1" would defeat the check that
  // nothing moves this time.
  capture_.clear();
  song = load({uses_one, free_one});
  ASSERT_TRUE(song);
  EXPECT_FALSE(capture_.has_message_containing("=>"));
  EXPECT_EQ(dump_events(*song, {ME_NOTEON}), "0 NOTEON 1 50 100\n0 NOTEON 17 60 100\n");
  EXPECT_EQ(current_song_info()->max_channel, 17);
}

TEST_F(FinalPass, PortTwoFoldsOntoUsedChannelsWithAWarning) {
  Track a = {{0, on(3, 40)}, {0, end_of_track()}};
  Track b = {{0, meta(0x21, {1})}, {0, on(3, 41)}, {0, end_of_track()}};
  // Port 2, channel 3 is channel 2 * 16 + 3 = 35, past the 32 that a song can use. It folds to 35
  // - 32 = 3 although that channel is taken, whereas channel 19 from port 1 keeps its own place.
  Track c = {{0, meta(0x21, {2})}, {0, on(3, 42)}, {0, end_of_track()}};
  auto song = load({a, b, c});
  ASSERT_TRUE(song);
  EXPECT_TRUE(capture_.has_message("channel 35 => 3 (mixed)"));
  EXPECT_EQ(dump_events(*song, {ME_NOTEON}), "0 NOTEON 3 40 100\n0 NOTEON 19 41 100\n0 NOTEON 3 42 100\n");
}

TEST_F(FinalPass, ProgramsAndNotesMarkTheirInstruments) {
  alloc_bank(0, 8);
  // An element that already holds an instrument keeps it.
  Instrument loaded_one;
  // Channel 4 asks for this very element, so the test shows that a request does not overwrite an
  // instrument pointer.
  find_element(0, 0, 7)->loaded = &loaded_one;
  Track t = {{0, cc(0, 0, 8)}, {0, program(0, 25)}, {0, on(0, 60)},
             {0, program(1, 4)}, {0, on(1, 61)},
             {0, on(9, 36)}, {0, on(9, 38)},
             {0, cc(2, 0, 5)}, {0, program(2, 1)}, {0, on(2, 62)},  // bank 5 is not defined
             {0, on(3, 64)},                                        // default program 0
             {0, program(4, 7)}, {0, on(4, 65)},
             {10, off(0, 60)}, {0, end_of_track()}};
  auto song = load({t});
  ASSERT_TRUE(song);
  // Channel 2 asked for the undefined bank 5 and falls back to program 1 of bank 0; channel 3
  // never chose a program and gets program 0. Program 7 is missing because its element is already
  // filled.
  std::set<std::tuple<bool, int, int>> expected = {
      {false, 8, 25}, {false, 0, 4}, {true, 0, 36}, {true, 0, 38}, {false, 0, 1}, {false, 0, 0}};
  EXPECT_EQ(all_marked(), expected);
  EXPECT_EQ(find_element(0, 0, 7)->loaded, &loaded_one);
  EXPECT_EQ(capture_.count_containing("Tone bank 5 is undefined"), 1);
}

TEST_F(FinalPass, UndefinedBanksWarnOncePerBank) {
  settings.default_tone_bank = 3;
  // Two tone channels share the undefined bank 3, and two drum notes follow the change to the
  // undefined set 40, yet each number is reported once. The notes then use bank 0 and drum set 0.
  Track t = {{0, on(0, 60)}, {0, on(1, 61)}, {0, on(9, 35)}, {0, program(9, 40)}, {0, on(9, 36)},
             {0, on(9, 37)}, {10, off(0, 60)}, {0, end_of_track()}};
  auto song = load({t});
  ASSERT_TRUE(song);
  EXPECT_EQ(capture_.count_containing("Tone bank 3 is undefined"), 1);
  EXPECT_EQ(capture_.count_containing("Drum set 40 is undefined"), 1);
  EXPECT_TRUE(marked(0, 0, 0));
  EXPECT_TRUE(marked(1, 0, 36));
}

TEST_F(FinalPass, DefaultProgramMinusOneIgnoresProgramChanges) {
  settings.default_program[4] = -1;
  Track t = {{0, program(4, 10)}, {0, on(4, 60)}, {0, program(5, 11)}, {10, off(4, 60)},
             {0, end_of_track()}};
  auto song = load({t});
  ASSERT_TRUE(song);
  // The program change on channel 4 is removed, while the one on channel 5 stays. Channel 5 plays
  // no note, so its program marks nothing either.
  EXPECT_EQ(dump_events(*song, {ME_PROGRAM}), "0 PROGRAM 5 11 0\n");
  EXPECT_EQ(all_marked(), (std::set<std::tuple<bool, int, int>>{}));
}

TEST_F(FinalPass, ForcedToneBankReplacesBankSelects) {
  settings.forced_tone_bank = 8;
  alloc_bank(0, 8);
  Track t = {{0, cc(0, 0, 3)}, {0, program(0, 7)}, {0, on(0, 60)}, {0, on(1, 60)}, {10, off(0, 60)},
             {0, end_of_track()}};
  ASSERT_TRUE(load({t}));
  // Channel 0 selected bank 3 and channel 1 selected none; both end up in bank 8.
  EXPECT_TRUE(marked(0, 8, 7));
  EXPECT_TRUE(marked(0, 8, 0));
}

TEST_F(FinalPass, GsBankLsbChoosesTheMapAndDrumSetsFollowPrograms) {
  Track t = {{0, GS_RESET},
             {0, cc(9, 32, 2)}, {0, program(9, 16)}, {0, on(9, 36)},   // SC-88 drum map, set 16
             {0, cc(0, 32, 3)}, {0, program(0, 5)}, {0, on(0, 60)},    // SC-88Pro tone map
             {0, cc(1, 32, 9)}, {0, program(1, 6)},                    // strange LSB
             {10, off(0, 60)}, {0, end_of_track()}};
  alloc_bank(1, 16);
  alloc_bank(1, 20);
  alloc_bank(0, 2);
  // A map entry leads from a bank and element to another bank and element: drum set 16, note 36
  // plays as set 20, note 40. The targets differ from the sources, so a lookup that bypassed the
  // map would show in the marks.
  add_map_entry(SC_88_DRUM_MAP, 16, 36, 20, 40);
  add_map_entry(SC_88PRO_TONE_MAP, 0, 5, 2, 9);
  add_map_entry(SC_55_TONE_MAP, 0, 5, 3, 3);  // a map this song does not choose
  auto song = load({t});
  ASSERT_TRUE(song);
  EXPECT_TRUE(capture_.has_message("(GS ch=9 SC-88 MAP)"));
  EXPECT_TRUE(capture_.has_message("(GS ch=0 SC-88Pro MAP)"));
  EXPECT_TRUE(capture_.has_message("(GS: ch=1 Strange bank LSB 9)"));
  EXPECT_EQ(midi_system.system_mode, SYSTEM_MODE_GS);
  // The mapped targets are marked, not the elements they were reached from. Channel 1 has a
  // program but no note and leaves no mark.
  EXPECT_EQ(all_marked(), (std::set<std::tuple<bool, int, int>>{{true, 20, 40}, {false, 2, 9}}));
}

TEST_F(FinalPass, XgBankMsbMakesDrumChannelsUnlessFixed) {
  Track t = {{0, XG_ON},
             {0, cc(0, 0, 127)}, {0, program(0, 0)}, {0, on(0, 36)},  // drum kit on channel 0
             {0, cc(1, 0, 127)}, {0, program(1, 0)}, {0, on(1, 37)},  // fixed by the options
             {0, cc(9, 32, 127)}, {0, cc(9, 0, 0)}, {0, program(9, 0)},  // bank 0/127 on 9
             {0, cc(2, 0, 64)}, {0, cc(2, 32, 3)}, {0, program(2, 9)}, {0, on(2, 62)},  // SFX voice
             {10, off(0, 36)}, {0, end_of_track()}};
  // Bit 1 fixes the kind of channel 1, so the bank MSB of 127 that turns channel 0 into a drum
  // channel has no such effect there.
  settings.drum_channel_lock = 1u << 1;
  alloc_bank(0, 3);
  add_map_entry(XG_DRUM_MAP, 0, 36, 0, 35);
  add_map_entry(XG_SFX64_MAP, 3, 9, 3, 10);
  auto song = load({t});
  ASSERT_TRUE(song);
  EXPECT_TRUE(capture_.has_message("(XG ch=0 Drum kit)"));
  EXPECT_TRUE(capture_.has_message("(XG ch=2 SFX voice)"));
  EXPECT_TRUE(capture_.has_message("Warning: XG bank 0/127 is found. It may be not correctly played."));
  EXPECT_TRUE(is_drum_channel(0));
  EXPECT_FALSE(is_drum_channel(1));
  // Channel 0 plays drum set 0 (its program) through the XG drum map; channel 1
  // stays a tone channel; channel 2 plays bank 3 (the LSB) through the SFX map.
  EXPECT_EQ(all_marked(),
            (std::set<std::tuple<bool, int, int>>{{true, 0, 35}, {false, 0, 0}, {false, 3, 10}}));
}

TEST_F(FinalPass, ResetEventsSelectTheModeAtTheirTime) {
  // 3000 ticks at a division of 500. One tick is exactly 32 samples at 32000 Hz, so the reset
  // falls on sample 96000 without any rounding.
  Track t = {{0, on(0, 60)}, {32000 / 32 * 3, GS_RESET}, {0, off(0, 60)}, {0, end_of_track()}};
  capture_.record.verbosity = LEVEL_NOISY;
  auto song = load({t}, 500);
  ASSERT_TRUE(song);
  // 3000 ticks of a 500-tick quarter note at 120 bpm: 3 seconds.
  EXPECT_TRUE(capture_.has_message("MIDI reset at 3 sec")) << capture_.all_text();
  EXPECT_EQ(midi_system.system_mode, SYSTEM_MODE_GS);
}

namespace {
// The tracer calls plain function pointers, which cannot carry state of their own, so the
// callbacks record into these variables and each part of the test clears what it will compare.
std::vector<std::pair<int, int>> prepass_calls;
std::vector<int> script_answers;
int tracer_answer;
void record_apply(int command, int count, const int32_t*) { prepass_calls.push_back({command, count}); }
int record_begin(int present) {
  // Keeps the value that tells whether a script was found; the returned tracer_answer decides
  // whether the script events stay, and -1 refuses them.
  script_answers.push_back(present);
  return tracer_answer;
}
void nothing() {}
int open_ok(const char*) { return 0; }
WrdTracer test_tracer = {"test tracer", 'x', 1, open_ok, record_apply, nullptr, nothing,
                         record_begin, nothing, nothing};
// Stands in for the WRD reader: puts script events into the song's list.
int read_script() {
  // Pairs of command and value. Entries of 55 add their values to the command that follows: the
  // first three pairs lead to the recorded call (59, 3) and the last two to (27, 2), while the
  // pair ending in command 3 reaches no prepass call.
  const int32_t commands[][2] = {{55, 1}, {55, 2}, {21, 3}, {55, 4}, {3, 5}, {55, 6}, {27, 7}};
  for (const auto& c : commands) {
    MidiEvent e;
    e.time = 960;
    e.type = ME_WRD;
    e.channel = static_cast<uint8_t>(c[0]);
    e.a = static_cast<uint8_t>(c[1]);
    event_list_insert(e);
  }
  return 1;
}
}  // namespace

TEST_F(FinalPass, WrdScriptEventsEndTheLeadInAndFeedThePrepass) {
  song_hooks.read_wrd_script = read_script;
  // The fixture restores song_hooks but not wrd_tracer, so the old tracer is kept here and put
  // back at the end.
  WrdTracer* saved_tracer = wrd_tracer;
  wrd_tracer = &test_tracer;
  Track t = {{0, cc(0, 7, 100)}, {1920, on(0, 60)}, {480, off(0, 60)}, {0, end_of_track()}};
  const Bytes file = smf_file(0, 480, {t});

  tracer_answer = 0;
  prepass_calls.clear();
  script_answers.clear();
  auto song = load_song_bytes(file, 32000, "test.mid", true);
  ASSERT_TRUE(song);
  // The script's first event starts the song: the note comes 960 ticks later.
  EXPECT_EQ(dump_events(*song, {ME_NOTEON}), "31999 NOTEON 0 60 100\n");
  EXPECT_EQ(script_answers, std::vector<int>{1});
  EXPECT_EQ(prepass_calls, (std::vector<std::pair<int, int>>{{59, 3}, {27, 2}}));

  tracer_answer = -1;  // the tracer refuses: the script's events go
  prepass_calls.clear();
  song = load_song_bytes(file, 32000, "test.mid", true);
  ASSERT_TRUE(song);
  EXPECT_EQ(dump_events(*song, {ME_WRD}), "");
  // With the script events gone, the lead-in runs up to the note again, which therefore moves from
  // 31999 to 0.
  EXPECT_EQ(dump_events(*song, {ME_NOTEON}), "0 NOTEON 0 60 100\n");
  EXPECT_TRUE(prepass_calls.empty());

  // Not real time: no script is looked for and the tracer hears so.
  script_answers.clear();
  song = load_song_bytes(file, 32000, "test.mid", false);
  ASSERT_TRUE(song);
  EXPECT_EQ(script_answers, std::vector<int>{0});
  EXPECT_EQ(dump_events(*song, {ME_WRD}), "");

  wrd_tracer = saved_tracer;
}
