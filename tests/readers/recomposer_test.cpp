// Reading Recomposer files (RCP, R36, G18, G36): the header, notes with step
// and gate times, loops and repeated measures, exclusive messages, the other
// commands, and damaged or hostile files.  Fixtures come from tools/make_rcp.py.
// At 48 ticks a quarter note and 120 beats a minute, a song loaded at 9600 Hz
// has exactly 100 samples a tick.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "common/settings.h"
#include "readers/event_list.h"
#include "readers/recomposer.h"
#include "readers/song_info.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"
#include "support/test_paths.h"

namespace {

constexpr int32_t RATE = 9600;

std::string fixture_dir() {
  static std::string dir;
  if (dir.empty()) {
    dir = temp_dir() + "/rcp";
    const std::string command =
        "python3 '" + source_dir() + "/tools/make_rcp.py' '" + dir + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) dir = "-";
  }
  return dir;
}

Bytes fixture(const std::string& name) {
  const std::string dir = fixture_dir();
  if (dir == "-") return {};
  return read_file(dir + "/" + name);
}

#define REQUIRE_FIXTURES()                                                       \
  do {                                                                           \
    if (fixture_dir() == "-") GTEST_SKIP() << "python3 cannot make the fixtures"; \
  } while (0)

struct Loaded {
  CaptureInterface capture;
  std::unique_ptr<SongEvents> song;
  const SongInfo* info = nullptr;
  std::string dump(std::initializer_list<int> types = {}) const {
    return song ? dump_events(*song, types) : "(no song)";
  }
};

std::unique_ptr<Loaded> load(const Bytes& bytes, const char* name, int verbosity = 1) {
  auto out = std::make_unique<Loaded>();
  out->capture.record.verbosity = verbosity;
  CaptureScope scope(out->capture);
  out->song = load_song_bytes(bytes, RATE, name);
  out->info = current_song_info();
  return out;
}

std::unique_ptr<Loaded> load_fixture(const std::string& name, int verbosity = 1) {
  return load(fixture(name), name.c_str(), verbosity);
}

// The keys of the note-ons, in order.
std::string keys(const SongEvents& song) {
  std::string out;
  for (const MidiEvent& e : song.events)
    if (e.type == ME_NOTEON) {
      if (!out.empty()) out += ' ';
      out += std::to_string(e.a);
    }
  return out;
}

int count_type(const SongEvents& song, int type) {
  int n = 0;
  for (const MidiEvent& e : song.events) n += e.type == type;
  return n;
}

// The RCP header byte that holds the tempo.
constexpr size_t RCP_TEMPO_OFFSET = 449;

}  // namespace

TEST(RecomposerReader, HeaderGivesTitleTimingAndTheSongTempo) {
  REQUIRE_FIXTURES();
  for (const char* name : {"header.rcp", "header.g36"}) {
    SCOPED_TRACE(name);
    auto r = load_fixture(name);
    ASSERT_TRUE(r->song) << r->capture.all_text();
    ASSERT_TRUE(r->info->sequence_name);
    EXPECT_EQ(*r->info->sequence_name, "Sample Song");
    EXPECT_EQ(r->info->format, 1);
    EXPECT_EQ(r->info->divisions, 96);
    EXPECT_EQ(r->info->track_count, 18);
    EXPECT_EQ(r->info->timesig_numerator, 3);
    EXPECT_EQ(r->info->timesig_denominator, 8);
    EXPECT_EQ(r->info->manufacturer_id, 0x41);  // from the first user exclusive
    EXPECT_TRUE(r->capture.has_message("Memo: A short memo"));
    EXPECT_TRUE(r->capture.has_message("RCP Track name: Piano"));
    EXPECT_EQ(r->capture.count_containing("Too shorten"), 0) << r->capture.all_text();
    // 100 beats a minute: one tempo event of 600000 microseconds at the start,
    // though two tracks are read.
    EXPECT_EQ(r->dump({ME_TEMPO}), "0 TEMPO 192 9 39\n");
    EXPECT_EQ(keys(*r->song), "60 64");
  }
}

TEST(RecomposerReader, FileKindComesFromTheIdentificationAndTheName) {
  REQUIRE_FIXTURES();
  const struct {
    const char* fixture;
    const char* name;
    int32_t kind;
  } cases[] = {
      {"header.rcp", "song.rcp", FILE_TYPE_RCP},  {"header.rcp", "SONG.R36", FILE_TYPE_R36},
      {"header.rcp", "song.g18", FILE_TYPE_RCP},  {"header.g36", "song.G18", FILE_TYPE_G18},
      {"header.g36", "song.g36", FILE_TYPE_G36},  {"header.g36", "song.bin", FILE_TYPE_G36},
  };
  for (const auto& c : cases) {
    auto r = load(fixture(c.fixture), c.name);
    ASSERT_TRUE(r->song) << c.name;
    EXPECT_EQ(r->info->file_type, c.kind) << c.name;
  }
}

TEST(RecomposerReader, HeaderTempoBecomesOneTempoEventWhenNotTheDefault) {
  REQUIRE_FIXTURES();
  const struct {
    uint8_t tempo;
    const char* events;
  } cases[] = {
      {120, ""},                    // 500000 is the default: no event
      {5, ""},                      // out of range: 120
      {251, ""},                    // out of range: 120
      {100, "0 TEMPO 192 9 39\n"},  // 600000
      {250, "0 TEMPO 128 3 169\n"},  // 240000
  };
  for (const auto& c : cases) {
    Bytes file = fixture("tracks.rcp");
    file[RCP_TEMPO_OFFSET] = c.tempo;
    auto r = load(file, "t.rcp");
    ASSERT_TRUE(r->song);
    EXPECT_EQ(r->dump({ME_TEMPO}), c.events) << int{c.tempo};
  }
}

// Gates shorter and longer than steps; a gate of 0 sounds nothing but its
// step passes; a key struck again while it sounds is one note that ends at
// the later gate's end; the last note sounds its whole gate after the end of
// the track.
TEST(RecomposerReader, NotesEndAfterTheirGates) {
  REQUIRE_FIXTURES();
  auto r = load_fixture("notes.rcp");
  ASSERT_TRUE(r->song);
  EXPECT_EQ(r->dump({ME_NOTEON, ME_NOTEOFF}),
            "0 NOTEON 0 60 100\n"
            "500 NOTEOFF 0 60 0\n"
            "2000 NOTEON 0 64 100\n"
            "2000 NOTEON 0 67 100\n"
            "2500 NOTEOFF 0 67 0\n"
            "4000 NOTEON 0 72 100\n"
            "4500 NOTEOFF 0 64 0\n"
            "8000 NOTEOFF 0 72 0\n");
  EXPECT_EQ(r->song->total_samples, 8000);
}

// Track 2 plays on channel 1, 12 keys up, with the play bias of -2 on every
// track, and starts 10 ticks early: its first note is stored at time 0 and
// still lasts its 15 ticks from -10.  The muted and the switched-off tracks
// give nothing.
TEST(RecomposerReader, TracksAreTransposedShiftedMutedAndSwitchedOff) {
  REQUIRE_FIXTURES();
  auto r = load_fixture("tracks.rcp");
  ASSERT_TRUE(r->song);
  EXPECT_EQ(r->dump({ME_NOTEON, ME_NOTEOFF}),
            "0 NOTEON 0 58 100\n"
            "0 NOTEON 1 58 100\n"
            "0 NOTEON 1 60 100\n"
            "500 NOTEOFF 1 58 0\n"
            "2000 NOTEOFF 1 60 0\n"
            "2400 NOTEOFF 0 58 0\n"
            "4800 NOTEON 0 60 100\n"
            "7200 NOTEOFF 0 60 0\n");
}

TEST(RecomposerReader, LoopsRepeatTheirSectionsAsOftenAsTheirEndsSay) {
  REQUIRE_FIXTURES();
  for (const char* name : {"loops.rcp", "loops.g36"}) {
    SCOPED_TRACE(name);
    auto r = load_fixture(name);
    ASSERT_TRUE(r->song);
    // Three passes; once (the end's count means "once"); an inner loop of
    // two passes inside an outer of two; then a loop end with no start.
    EXPECT_EQ(keys(*r->song), "60 60 60 62 64 64 65 64 64 65 67");
    EXPECT_TRUE(r->capture.has_message("Misplaced loop end (ch=0)"));
    EXPECT_EQ(r->song->total_samples, (10 * 10 + 5) * 100);
  }
}

// 254 passes of 255 ticks would last 1079 seconds: the loop stops after the
// pass that reaches 600 seconds (226 x 255 ticks at 48 ticks and 2 beats a
// second).
TEST(RecomposerReader, LoopStopsRepeatingAfterTenMinutes) {
  REQUIRE_FIXTURES();
  auto r = load_fixture("long_loop.rcp");
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("Loop time exceeded (ch=0)"));
  std::string expected;
  for (int i = 0; i < 226; ++i) expected += "60 ";
  EXPECT_EQ(keys(*r->song), expected + "62");
}

TEST(RecomposerReader, SeventeenthNestedLoopIsIgnored) {
  REQUIRE_FIXTURES();
  auto r = load_fixture("deep_loops.rcp");
  ASSERT_TRUE(r->song);
  EXPECT_EQ(keys(*r->song), "60 60 62");
  EXPECT_EQ(r->capture.count_containing("Too deeply nested 16 (ch=0, Ignored this loop)"), 2);
}

// A measure (events 0-2) repeated by the same-measure command at event 4, and
// again by event 6, which refers to event 4 and so on to event 0.  The three
// layouts place the target differently: RCP by byte offset, G36 by gate x 6 -
// 242, G18 by the gate rounded down to an event.
TEST(RecomposerReader, SameMeasureRepeatsTheMeasureAndReturns) {
  REQUIRE_FIXTURES();
  for (const char* name : {"measure.rcp", "measure.g36", "measure.g18"}) {
    SCOPED_TRACE(name);
    auto r = load_fixture(name);
    ASSERT_TRUE(r->song);
    EXPECT_EQ(r->dump({ME_NOTEON}),
              "0 NOTEON 0 60 100\n"
              "1000 NOTEON 0 62 100\n"
              "2000 NOTEON 0 64 100\n"
              "3000 NOTEON 0 60 100\n"
              "4000 NOTEON 0 62 100\n"
              "5000 NOTEON 0 65 100\n"
              "6000 NOTEON 0 60 100\n"
              "7000 NOTEON 0 62 100\n"
              "8000 NOTEON 0 67 100\n");
    EXPECT_EQ(r->capture.count_containing("same measure"), 0) << r->capture.all_text();
  }
}

TEST(RecomposerReader, SameMeasureTargetsAreAlignedAndChecked) {
  REQUIRE_FIXTURES();
  auto odd = load_fixture("measure_odd.rcp", 3);
  ASSERT_TRUE(odd->song);
  EXPECT_TRUE(odd->capture.has_message("Jump 47 is changed to 44"));
  EXPECT_EQ(keys(*odd->song), "60 60 62");

  // Before the first event, past the track end, and two commands that refer
  // to each other: each is reported and reading goes on.
  auto bad = load_fixture("measure_bad.rcp", 2);
  ASSERT_TRUE(bad->song);
  EXPECT_TRUE(bad->capture.has_message("RCP Invalid same measure: 40 (ch=0)"));
  EXPECT_TRUE(bad->capture.has_message("RCP Invalid same measure: 400 (ch=0)"));
  EXPECT_EQ(bad->capture.count_containing("RCP Invalid same measure"), 4)
      << bad->capture.all_text();
  EXPECT_EQ(keys(*bad->song), "60 62");
}

TEST(RecomposerReader, ExclusiveTemplatesFillInValuesAndChecksums) {
  const struct {
    std::vector<uint8_t> pattern;
    int a, b, channel;
    std::vector<uint8_t> message;
  } cases[] = {
      // GS reset: the checksum covers the bytes after 0x83.
      {{0x41, 0x10, 0x42, 0x12, 0x83, 0x40, 0x00, 0x7F, 0x00, 0x84, 0xF7}, 0, 0, 0,
       {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}},
      // Value a, value b and the channel, each counted in the sum.
      {{0x83, 0x80, 0x81, 0x82, 0x84, 0xF7}, 1, 2, 3, {0x01, 0x02, 0x03, 0x7A, 0xF7}},
      // A sum that is a multiple of 128 gives the checksum 0.
      {{0x83, 0x40, 0x40, 0x84, 0xF7}, 0, 0, 0, {0x40, 0x40, 0x00, 0xF7}},
      // The first 0xF7 ends the template.
      {{0x41, 0xF7, 0x42, 0xF7}, 0, 0, 0, {0x41, 0xF7}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rcp_exclusive_message(c.pattern, c.a, c.b, c.channel), c.message);

  // Without an 0xF7, 1024 bytes are taken.
  const std::vector<uint8_t> endless(3000, 0x01);
  const std::vector<uint8_t> message = rcp_exclusive_message(endless, 0, 0, 0);
  ASSERT_EQ(message.size(), 1025u);
  EXPECT_EQ(message.back(), 0xF7);
}

// A user exclusive (GS reset), a channel exclusive whose template travels in
// the following 2nd events (GS master volume with value a = 64), and Roland
// parameters: the first before base and device are set (warned once each,
// and its message is nobody's), the next two to GS master volume 127.
TEST(RecomposerReader, ExclusiveMessagesBecomeEvents) {
  REQUIRE_FIXTURES();
  for (const char* name : {"exclusives.rcp", "exclusives.g36"}) {
    SCOPED_TRACE(name);
    auto r = load_fixture(name);
    ASSERT_TRUE(r->song);
    EXPECT_EQ(r->dump({ME_RESET, ME_MASTER_VOLUME}),
              "0 RESET 0 2 0\n"
              "0 MASTER_VOLUME 0 1 129\n"
              "0 MASTER_VOLUME 0 255 255\n"
              "0 MASTER_VOLUME 0 255 255\n");
    EXPECT_EQ(r->capture.count_containing("RolPara used before initializing RolBase"), 1);
    EXPECT_EQ(r->capture.count_containing("RolPara used before initializing RolDev#"), 1);
    EXPECT_EQ(r->capture.count_containing("2nd Event"), 0);
    EXPECT_EQ(keys(*r->song), "60");
  }
}

TEST(RecomposerReader, ChannelCommandsTempoAndWarnings) {
  REQUIRE_FIXTURES();
  for (const char* name : {"commands.rcp", "commands.g36"}) {
    SCOPED_TRACE(name);
    const bool six = std::string(name).ends_with(".g36");
    auto r = load_fixture(name);
    ASSERT_TRUE(r->song);
    // Everything before the first note is at sample 0; values are taken to 7
    // bits, controller values above 127 become 127; the tempo change of
    // 128/64 at 120 beats a minute is 250000 microseconds, and one of 0 is
    // taken as 64/64.  Channel 3 is 2; channel 0 turns the channel off (its
    // note is dropped); channel 40 is 39, which the final pass moves to 7.
    EXPECT_EQ(r->dump({ME_TONE_BANK_MSB, ME_PROGRAM, ME_MAINVOLUME, ME_PAN, ME_CHANNEL_PRESSURE,
                       ME_KEYPRESSURE, ME_PITCHWHEEL, ME_TEMPO, ME_NOTEON, ME_NOTEOFF}),
              "0 TONE_BANK_MSB 0 8 0\n"
              "0 PROGRAM 0 5 0\n"
              "0 PROGRAM 0 2 0\n"
              "0 MAINVOLUME 0 100 0\n"
              "0 PAN 0 127 0\n"
              "0 CHANNEL_PRESSURE 0 5 0\n"
              "0 KEYPRESSURE 0 3 4\n"
              "0 PITCHWHEEL 0 1 2\n"
              "0 TEMPO 144 3 208\n"
              "0 TEMPO 32 7 161\n"
              "0 NOTEON 2 60 100\n"
              "500 NOTEOFF 2 60 0\n"
              "2500 NOTEON 7 62 100\n"
              "3000 NOTEOFF 7 62 0\n");
    const char* unsupported =
        six ? "RCP DX7 function is not unsupported: 0xc0 0x03 0x01 0x00 0x02 (ch=39)"
            : "RCP DX7 function is not unsupported: 0xc0 0x01 0x02 0x03 (ch=39)";
    const char* unknown = six ? "RCP Unknown Command: 0xc4 0x02 0x07 0x00 0x01 0x00 (ch=39)"
                              : "RCP Unknown Command: 0xc4 0x07 0x01 0x02 (ch=39)";
    for (const char* text :
         {"Invalid tempo change\n", "tempo graduation is not supported: (64,3)",
          "MIDI channel off", "RCP: Invalid channel: 39", unsupported,
          six ? "BnkLPrg is not supported: 0x02 0x03" : "BnkLPrg is not supported: 0x02 0x03",
          "Key scan 0x02 0x03 is not supported", "Something's wrong: 2nd Event is appeared",
          unknown})
      EXPECT_TRUE(r->capture.has_message(text)) << text << "\n" << r->capture.all_text();
  }
}

TEST(RecomposerReader, CommentsAreShownOrBecomeTextEvents) {
  REQUIRE_FIXTURES();
  for (const char* name : {"comment.rcp", "comment.g36"}) {
    SCOPED_TRACE(name);
    auto shown = load_fixture(name);
    ASSERT_TRUE(shown->song);
    EXPECT_TRUE(shown->capture.has_message("Comment: Hello, world."))
        << shown->capture.all_text();
    EXPECT_EQ(count_type(*shown->song, ME_TEXT), 0);
    EXPECT_EQ(keys(*shown->song), "60 62");  // comments take no time
    EXPECT_EQ(shown->dump({ME_NOTEON}), "0 NOTEON 0 60 100\n1000 NOTEON 0 62 100\n");

    settings.trace_text_meta_events = true;
    auto traced = load_fixture(name);
    settings.trace_text_meta_events = false;
    ASSERT_TRUE(traced->song);
    EXPECT_FALSE(traced->capture.has_message_containing("Comment:"));
    std::vector<std::string> texts;
    for (const MidiEvent& e : traced->song->events)
      if (e.type == ME_TEXT) texts.push_back(event_text(e.a | (e.b << 8)) + 1);
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello, world.", ""}));
  }
}

TEST(RecomposerReader, LongCommentIsCutAndItsRestIsStray) {
  REQUIRE_FIXTURES();
  std::string alphabet;
  for (int i = 0; i < 80; ++i) alphabet += static_cast<char>('a' + i % 26);
  const struct {
    const char* name;
    size_t taken;
    int stray;  // 2nd events left over: (80 - taken) / bytes per event
  } cases[] = {{"long_comment.rcp", 58, 11}, {"long_comment.g36", 60, 4}};
  for (const auto& c : cases) {
    auto r = load_fixture(c.name);
    ASSERT_TRUE(r->song) << c.name;
    EXPECT_TRUE(r->capture.has_message("Comment: " + alphabet.substr(0, c.taken)))
        << c.name << "\n" << r->capture.all_text();
    EXPECT_EQ(r->capture.count_containing("2nd Event is appeared"), c.stray) << c.name;
    EXPECT_EQ(keys(*r->song), "60") << c.name;
  }
}

TEST(RecomposerReader, MarkerE9F0E080EndsAnRcpTrack) {
  REQUIRE_FIXTURES();
  auto r = load_fixture("stop_marker.rcp");
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message("RCP e9 f0 e0 80 is end of track ??"));
  EXPECT_EQ(keys(*r->song), "60");
}

// A track that claims more bytes than the file holds, a header that claims
// more tracks, a file cut inside its header, a time base of 0 and a foreign
// identification.
TEST(RecomposerReader, DamagedHeadersAndTracksAreReported) {
  REQUIRE_FIXTURES();
  const Bytes whole = fixture("tracks.rcp");
  const size_t first_track = 1414;

  Bytes long_track = whole;
  long_track[first_track] = 0xFF;
  long_track[first_track + 1] = 0x7F;
  auto r = load(long_track, "t.rcp");
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message_containing("Too shorten")) << r->capture.all_text();

  // Only the first track is there.
  Bytes few = Bytes(whole.begin(), whole.begin() + first_track + 52);
  r = load(few, "t.rcp");
  ASSERT_TRUE(r->song);
  EXPECT_EQ(r->capture.count_containing("Too shorten"), 1);
  EXPECT_EQ(keys(*r->song), "58 60");

  for (size_t cut : {size_t{10}, size_t{40}, size_t{100}, first_track - 1}) {
    r = load(Bytes(whole.begin(), whole.begin() + cut), "t.rcp");
    EXPECT_FALSE(r->song) << cut;
    EXPECT_TRUE(r->capture.has_message_containing("Too shorten")) << cut;
  }

  Bytes no_time_base = whole;
  no_time_base[448] = 0;
  no_time_base[487] = 0;
  r = load(no_time_base, "t.rcp");
  EXPECT_FALSE(r->song);
  EXPECT_TRUE(r->capture.has_message_containing("time base 0"));

  Bytes foreign = whole;
  foreign[20] = 'X';
  r = load(foreign, "t.rcp");
  EXPECT_FALSE(r->song);
  EXPECT_TRUE(r->capture.has_message_containing("Not a MIDI file!"));
}

namespace {

void expect_well_formed(const Bytes& file, const char* name, size_t case_number) {
  auto song = load_song_bytes(file, RATE, name);
  if (!song) return;
  ASSERT_FALSE(song->events.empty()) << name << " " << case_number;
  EXPECT_EQ(song->events.back().type, ME_EOT) << name << " " << case_number;
  EXPECT_TRUE(std::is_sorted(song->events.begin(), song->events.end(),
                             [](const MidiEvent& a, const MidiEvent& b) { return a.time < b.time; }))
      << name << " " << case_number;
  for (const MidiEvent& e : song->events)
    if (is_channel_event(e.type)) {
      ASSERT_LT(e.channel, 32) << name << " " << case_number;
    }
}

}  // namespace

TEST(RecomposerReader, EveryPrefixAndMutationLoadsOrFailsCleanly) {
  REQUIRE_FIXTURES();
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::mt19937 random(20240601);
  for (const char* name : {"busy.rcp", "busy.g36"}) {
    const Bytes whole = fixture(name);
    ASSERT_FALSE(whole.empty());
    for (size_t n = 0; n <= whole.size(); ++n)
      expect_well_formed(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)), name, n);
    // Mutations in the track area, where the commands are.
    const size_t tracks = std::string(name).ends_with(".rcp") ? 1414 : 3224;
    for (size_t i = 0; i < 2000; ++i) {
      Bytes file = whole;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int c = 0; c < changes; ++c)
        file[tracks + random() % (file.size() - tracks)] = static_cast<uint8_t>(random());
      expect_well_formed(file, name, i);
    }
  }
}

// A faulty section repeated 2540 times: a thousand warnings, then one that
// says the rest are dropped.
TEST(RecomposerReader, RepeatedWarningsStopAfterAThousand) {
  REQUIRE_FIXTURES();
  auto r = load_fixture("noisy.rcp");
  ASSERT_TRUE(r->song);
  EXPECT_EQ(r->capture.count_containing("RCP DX7 function is not unsupported"), 1000);
  EXPECT_EQ(r->capture.count_containing("Too many warnings; the rest are not shown"), 1);
  EXPECT_EQ(keys(*r->song), "60");
}

// Sixteen nested loops of 254 passes around a note without a step would be
// read 254^16 times: reading stops with a message after a bounded amount of
// work, the note sounds once, and the tracks after it are not read.
TEST(RecomposerReader, EndlessRepeatsAreCutShort) {
  REQUIRE_FIXTURES();
  const auto start = std::chrono::steady_clock::now();
  auto r = load_fixture("endless.rcp");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r->song);
  EXPECT_TRUE(r->capture.has_message_containing("Too many Recomposer events to read"))
      << r->capture.all_text();
  EXPECT_EQ(keys(*r->song), "60");
  EXPECT_LT(seconds, 20.0);
}
