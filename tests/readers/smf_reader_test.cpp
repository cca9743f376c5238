// Reading Standard MIDI Files: the header, tracks, running status, ports and
// the ways a file can be broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "readers/song_info.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"
#include "support/test_paths.h"

namespace {

// The fixtures of tools/make_smf_fixtures.py, generated once per run.
std::string fixture(const std::string& name) {
  static std::string dir;
  if (dir.empty()) {
    dir = temp_dir();
    std::string command =
        "python3 " + source_dir() + "/tools/make_smf_fixtures.py " + dir + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) dir = "-";
  }
  return dir == "-" ? std::string() : dir + "/" + name;
}

#define REQUIRE_FIXTURES()                                                        \
  do {                                                                            \
    if (fixture("s1.mid").empty()) GTEST_SKIP() << "python3 cannot make fixtures"; \
  } while (0)

struct Loaded {
  CaptureInterface capture;
  std::unique_ptr<SongEvents> song;
};

std::unique_ptr<Loaded> load(const Bytes& bytes, int verbosity = 1, int32_t rate = 32000) {
  auto out = std::make_unique<Loaded>();
  out->capture.record.verbosity = verbosity;
  CaptureScope scope(out->capture);
  out->song = load_song_bytes(bytes, rate);
  return out;
}

int problems(const CaptureInterface& c) {
  int n = 0;
  for (const auto& m : c.messages)
    if (m.type == MSG_WARNING || m.type == MSG_ERROR || m.type == MSG_FATAL) ++n;
  return n;
}

Bytes on(int ch, int note, int vel = 100) {
  return {static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(note), static_cast<uint8_t>(vel)};
}
Bytes off(int ch, int note) { return {static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 64}; }

}  // namespace

// The conductor track's events come first at tick 0, the lead-in before the
// first note is cut, and 480 ticks at 120 bpm and 32 kHz are 33 + 21845/65536
// samples a tick: four notes of 480 ticks end at 4 x 15840 + carries = 63999.
TEST(SmfReader, ReadsTheTwoTrackSongWithItsExactLength) {
  REQUIRE_FIXTURES();
  auto r = load(read_file(fixture("s1.mid")));
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("Format: 1  Tracks: 2  Divisions: 480"));
  EXPECT_TRUE(r->capture.has_message("Sequence: Test Song"));
  EXPECT_EQ(problems(r->capture), 0) << r->capture.all_text();
  EXPECT_EQ(dump_events(*r->song),
            "0 TEMPO 32 7 161\n"
            "0 TIMESIG 0 4 4\n"
            "0 TIMESIG 1 24 8\n"
            "0 PROGRAM 0 0 0\n"
            "0 NOTEON 0 60 100\n"
            "0 NOTE_STEP 0 4 0\n"
            "15999 NOTEOFF 0 60 64\n"
            "15999 NOTEON 0 64 100\n"
            "15999 NOTE_STEP 0 5 0\n"
            "31999 NOTEOFF 0 64 64\n"
            "31999 NOTEON 0 67 100\n"
            "31999 NOTE_STEP 0 6 0\n"
            "47999 NOTEOFF 0 67 64\n"
            "47999 NOTEON 0 72 100\n"
            "47999 NOTE_STEP 0 7 0\n"
            "63999 NOTEOFF 0 72 64\n"
            "63999 EOT 0 0 0\n");
  EXPECT_EQ(r->song->total_samples, 63999);
  SongInfo* info = current_song_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->total_samples, 63999);
  EXPECT_EQ(info->sequence_name.value_or(""), "Test Song");
  EXPECT_EQ(info->timesig_numerator, 4);
  EXPECT_EQ(info->timesig_denominator, 4);
  EXPECT_EQ(info->file_type, 101);
  EXPECT_EQ(info->complete, 1);
  EXPECT_EQ(info->header_end, 14);
}

TEST(SmfReader, MacBinaryHeaderIsSkippedOnce) {
  REQUIRE_FIXTURES();
  auto once = load(read_file(fixture("s1_macbinary.mid")));
  ASSERT_TRUE(once->song);
  EXPECT_EQ(once->song->total_samples, 63999);
  auto twice = load(read_file(fixture("s1_double_macbinary.mid")));
  EXPECT_FALSE(twice->song);
  EXPECT_TRUE(twice->capture.has_message("test.mid: Not a MIDI file!"));
}

TEST(SmfReader, FileCutShortKeepsWhatWasRead) {
  REQUIRE_FIXTURES();
  auto r = load(read_file(fixture("s1_cut.mid")));
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("Warning: test.mid: Too shorten midi file."));
  std::string notes = dump_events(*r->song, {ME_NOTEON});
  EXPECT_NE(notes.find(" 60 "), std::string::npos);
  EXPECT_NE(notes.find(" 67 "), std::string::npos);
  EXPECT_EQ(r->song->events.back().type, ME_EOT);
}

TEST(SmfReader, RefusesWhatIsNoMidiFile) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  Bytes division0 = smf_file(0, 0, {{{0, on(0, 60)}, {0, end_of_track()}}});
  Bytes smpte0 = smf_file(0, 0xE700, {{{0, on(0, 60)}, {0, end_of_track()}}});
  Bytes format3 = smf_file(3, 480, {});
  const Case cases[] = {
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'},
       "test.mid: Not a MIDI file!"},
      {"empty", Bytes{}, "test.mid: Not a MIDI file!"},
      {"header cut", Bytes{'M', 'T', 'h', 'd', 0, 0}, "test.mid: Not a MIDI file!"},
      {"division 0", division0, "test.mid: Corrupt MIDI file header (division 0)."},
      {"SMPTE 0 ticks", smpte0, "test.mid: Corrupt MIDI file header (division 0)."},
      {"format 3", format3, "test.mid: Unknown MIDI file format 3"},
  };
  for (const Case& c : cases) {
    auto r = load(c.bytes);
    EXPECT_FALSE(r->song) << c.what;
    EXPECT_TRUE(r->capture.has_message(c.message)) << c.what << ": " << r->capture.all_text();
  }
}

TEST(SmfReader, SmpteDivisionIsFramesTimesTicks) {
  auto r = load(smf_file(0, 0xE728, {{{0, on(0, 60)}, {1000, off(0, 60)}, {0, end_of_track()}}}), 1);
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("Format: 0  Tracks: 1  Divisions: 1000"));
  // 1000 ticks are one quarter note: half a second.
  EXPECT_EQ(r->song->total_samples, 16000);
}

TEST(SmfReader, LongHeaderIsSkippedWithAWarning) {
  Bytes file = smf_file(0, 96, {{{0, on(0, 60)}, {96, off(0, 60)}, {0, end_of_track()}}});
  // Header length 8 with two extra bytes.
  file[7] = 8;
  file.insert(file.begin() + 14, {0xAA, 0xBB});
  auto r = load(file);
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("test.mid: MIDI file header size 8 bytes"));
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEON, ME_NOTEOFF}), "0 NOTEON 0 60 100\n15999 NOTEOFF 0 60 64\n");
}

// A 40-byte file whose text claims 0x0FFFFFF0 bytes: the track fails, the file
// plays what came before, nothing of that size is allocated.
TEST(SmfReader, HugeDeclaredTextFailsOnlyItsTrack) {
  Bytes file = smf_file(0, 480, {{{0, on(0, 60)}, {0, {0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x70, 'a', 'b'}}}});
  file.resize(40, 'x');
  ASSERT_EQ(file.size(), 40u);
  auto r = load(file);
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("Warning: test.mid: Too shorten midi file."));
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEON}), "0 NOTEON 0 60 100\n");
}

TEST(SmfReader, BrokenTracksReportAndKeepEarlierTracks) {
  struct Case {
    const char* what;
    Bytes second_track;
    const char* message;
    bool third = true;  // a good track follows (never reached)
  };
  Bytes five_byte_quantity = {'M', 'T', 'r', 'k', 0, 0, 0, 5, 0x81, 0x81, 0x81, 0x81, 0x01};
  Bytes not_a_track = {0x00, 0x91, 'r', 'k', 0, 0, 0, 0};  // no chunk name
  Bytes short_header = {'M', 'T', 'r'};
  Bytes sysex_too_long = {'M', 'T', 'r', 'k', 0, 0, 0, 4, 0x00, 0xF0, 0x7F, 0x41};
  const Case cases[] = {
      {"quantity", five_byte_quantity, "test.mid: Illigal Variable-length quantity format."},
      {"chunk", not_a_track, "test.mid: Corrupt MIDI file."},
      {"header", short_header, "test.mid: Can't read track header.", false},
      {"sysex", sysex_too_long, "Warning: test.mid: Too shorten midi file."},
  };
  for (const Case& c : cases) {
    Bytes file = smf_file(1, 480, {{{0, on(0, 60)}, {480, off(0, 60)}, {0, end_of_track()}}});
    file[11] = 3;  // three tracks declared: the third is never reached
    file.insert(file.end(), c.second_track.begin(), c.second_track.end());
    Bytes third = track_chunk({{0, on(1, 70)}, {0, end_of_track()}});
    if (c.third) file.insert(file.end(), third.begin(), third.end());
    auto r = load(file);
    ASSERT_TRUE(r->song) << c.what;
    EXPECT_TRUE(r->capture.has_message(c.message)) << c.what << ": " << r->capture.all_text();
    EXPECT_EQ(dump_events(*r->song, {ME_NOTEON, ME_NOTEOFF}),
              "0 NOTEON 0 60 100\n15999 NOTEOFF 0 60 64\n")
        << c.what;
  }
}

// Chunks of unknown kinds, before the first track, between tracks and of
// length 0, are passed over; the tracks count only track chunks.
TEST(SmfReader, UnknownChunksArePassedOver) {
  Bytes file = smf_file(1, 480, {});
  file[11] = 2;
  const Bytes alien = {'X', 'F', 'I', 'H', 0, 0, 0, 3, 0x90, 0x40, 0x40};
  const Bytes empty = {'M', 'T', 'r', 'x', 0, 0, 0, 0};
  file.insert(file.end(), alien.begin(), alien.end());
  Bytes first = track_chunk({{0, meta_text(3, "Title")}, {0, on(0, 60)}, {480, off(0, 60)},
                             {0, end_of_track()}});
  file.insert(file.end(), first.begin(), first.end());
  file.insert(file.end(), empty.begin(), empty.end());
  file.insert(file.end(), alien.begin(), alien.end());
  Bytes second = track_chunk({{0, on(1, 70)}, {480, off(1, 70)}, {0, end_of_track()}});
  file.insert(file.end(), second.begin(), second.end());
  auto r = load(file);
  ASSERT_TRUE(r->song);
  EXPECT_EQ(problems(r->capture), 0) << r->capture.all_text();
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEON, ME_NOTEOFF}),
            "0 NOTEON 0 60 100\n0 NOTEON 1 70 100\n15999 NOTEOFF 0 60 64\n"
            "15999 NOTEOFF 1 70 64\n");
}

TEST(SmfReader, ChannelMessagesRunningStatusAndVelocityZero) {
  Track t = {
      {0, {0x90, 60, 100}},
      {0, {62, 0}},                   // running status, velocity 0: a note-off
      {0, meta_text(0x7F, "x")},      // running status survives a meta event
      {0, {64, 90}},
      {0, sysex({0x7D, 0x01, 0xF7})},  // and a SysEx event
      {0, {65, 80}},
      {0, {0xA1, 60, 33}},
      {0, {0xB1, 7, 200}},            // value above 127 becomes 127
      {0, {0xB1, 3, 5}},              // unknown controller: no event
      {0, {0xC1, 5}},
      {0, {0xD1, 44}},
      {0, {0xE1, 0x12, 0x34}},
      {0, {0x80, 60, 10}},
      {0, end_of_track()},
  };
  auto r = load(smf_file(0, 480, {t}), 3);
  ASSERT_TRUE(r->song);
  EXPECT_EQ(dump_events(*r->song),
            "0 NOTEON 0 60 100\n"
            "0 NOTEOFF 0 62 0\n"
            "0 NOTEON 0 64 90\n"
            "0 NOTEON 0 65 80\n"
            "0 KEYPRESSURE 1 60 33\n"
            "0 MAINVOLUME 1 127 0\n"
            "0 PROGRAM 1 5 0\n"
            "0 CHANNEL_PRESSURE 1 44 0\n"
            "0 PITCHWHEEL 1 18 52\n"
            "0 NOTEOFF 0 60 10\n"
            "0 EOT 0 0 0\n");
  EXPECT_TRUE(r->capture.has_message("(Control ch=1 3: 5)"));
}

// The port meta event moves a track's channels up by 16 per port; system
// messages are known by their status byte on any port.
TEST(SmfReader, PortsAndSystemMessages) {
  Track t = {
      {0, meta(0x21, {1})},
      {0, {0x93, 60, 100}},
      {0, {0xF8}},
      {0, {0xFA}},
      {0, {0xF2, 0x10, 0x20}},
      {0, {0xF3, 0x02}},
      {0, {0xF1}},
      {0, {0x93, 61, 100}},
      {0, end_of_track()},
  };
  auto r = load(smf_file(0, 480, {t}), 3);
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("(MIDI port number 1)"));
  EXPECT_TRUE(r->capture.has_message("(Sys real time timing clock)"));
  EXPECT_TRUE(r->capture.has_message("(Sys real time start)"));
  EXPECT_TRUE(r->capture.has_message("(Sys Com Song Position Pntr)"));
  EXPECT_TRUE(r->capture.has_message("(Sys Com Song Select(Song #))"));
  EXPECT_TRUE(r->capture.has_message("*** Can't happen: status 0xF1 channel 0x11"));
  // The notes around them keep port 1 (channel 19), which the final pass
  // moves to the free channel 3.
  EXPECT_TRUE(r->capture.has_message("channel 19 => 3"));
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEON}), "0 NOTEON 3 60 100\n0 NOTEON 3 61 100\n");
}

TEST(SmfReader, FormatTwoTracksFollowEachOther) {
  Track a = {{0, on(0, 60)}, {960, off(0, 60)}, {0, end_of_track()}};
  Track b = {{0, on(1, 62)}, {960, off(1, 62)}, {0, end_of_track()}};
  auto r = load(smf_file(2, 480, {a, b}), 1);
  ASSERT_TRUE(r->song);
  // The second track starts at tick 960: two quarter notes (32000 samples) later.
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEON, ME_NOTEOFF}),
            "0 NOTEON 0 60 100\n31999 NOTEOFF 0 60 64\n31999 NOTEON 1 62 100\n63999 NOTEOFF 1 62 64\n");
}

TEST(SmfReader, EqualTicksKeepTrackOrderAndEndOfTrackSkipsToChunkEnd) {
  Track a = {{100, on(0, 60)}, {0, end_of_track()}, {0, on(0, 99)}};  // bytes after the end: skipped
  Track b = {{100, on(1, 61)}, {0, end_of_track()}};
  Track c = {{100, on(2, 62)}, {0, end_of_track()}};
  auto r = load(smf_file(1, 480, {a, b, c}));
  ASSERT_TRUE(r->song);
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEON}),
            "0 NOTEON 0 60 100\n0 NOTEON 1 61 100\n0 NOTEON 2 62 100\n");
  EXPECT_EQ(problems(r->capture), 0) << r->capture.all_text();
}

// Deltas that add up past what an event time holds stop the track with a
// message instead of wrapping the tick count.
TEST(SmfReader, TickCountPastEventTimeFailsTheTrack) {
  Track t = {{0, on(0, 60)}};
  for (int i = 0; i < 9; ++i) t.push_back({0x0FFFFFFF, {0xB0, 7, 100}});
  t.push_back({0, end_of_track()});
  auto r = load(smf_file(0, 30000, {t}));
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("Overflow the sample counter"));
  // 8 x 0x0FFFFFFF ticks still fit; the ninth delta does not.
  std::string volumes = dump_events(*r->song, {ME_MAINVOLUME});
  EXPECT_EQ(std::count(volumes.begin(), volumes.end(), '\n'), 8);
}

// A note 0x0FFFFFFF ticks long at 1000 ticks a second (32 samples a tick;
// three days) ends exactly where it should, past 2^33 samples.
TEST(SmfReader, SampleTimesPastThirtyTwoBitsStayExact) {
  Track t = {{0, meta(0x51, {0x0F, 0x42, 0x40})}, {0, on(0, 60)}, {0x0FFFFFFF, off(0, 60)},
             {0, end_of_track()}};
  auto r = load(smf_file(0, 1000, {t}));
  ASSERT_TRUE(r->song) << r->capture.all_text();
  EXPECT_EQ(dump_events(*r->song, {ME_NOTEOFF}), "8589934560 NOTEOFF 0 60 64\n");
  EXPECT_EQ(r->song->total_samples, int64_t{0x0FFFFFFF} * 32);
  EXPECT_EQ(problems(r->capture), 0) << r->capture.all_text();
}

TEST(SmfReader, SampleCounterOverflowFailsTheSong) {
  // 0x0FFFFFFF ticks of one quarter note each at 500000 us: 2^42 samples,
  // past what an event time may reach.
  Track t = {{0, on(0, 60)}, {0x0FFFFFFF, off(0, 60)}, {0, end_of_track()}};
  auto r = load(smf_file(0, 1, {t}));
  EXPECT_FALSE(r->song);
  EXPECT_TRUE(r->capture.has_message("Overflow the sample counter"));
}

TEST(SmfReader, FileNamesInMessagesCarryNoControlCharacters) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  EXPECT_FALSE(load_song_bytes(Bytes{'x', 'y', 'z', 'w'}, 32000, "bad\x1b[2Jname.mid"));
  EXPECT_TRUE(capture.has_message("bad.[2Jname.mid: Not a MIDI file!")) << capture.all_text();
}
