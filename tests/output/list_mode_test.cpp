// The "List MIDI event" mode: which programs and drum notes a song uses,
// when each is first played and how often, one report per song.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

#include "engine/playback.h"
#include "output/list_mode.h"
#include "output/play_mode.h"
#include "readers/midi_event.h"
#include "readers/song_info.h"
#include "readers/system_mode.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"
#include "support/test_paths.h"

namespace {

// 16000 ticks a quarter at 120 bpm: one tick is one sample at 32 kHz.
constexpr int DIVISION = 16000;

// A complete note-on message with its status byte; the channel is counted from 0 and must be below
// 16 to leave the 0x90 intact.
Bytes note(int channel, int key, int velocity = 100) {
  return {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key),
          static_cast<uint8_t>(velocity)};
}
Bytes note_off(int channel, int key) {
  return {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 64};
}

// Points play_mode at the list mode and captures its messages, so a test can play a whole file or
// send single events and then read the report. Settings, song information and MIDI system state
// are global and are reset before each test, because leftovers from another song would change
// channels and programs.
class ListModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mode_ = play_mode;
    play_mode = &list_play_mode;
    // Together with DIVISION this makes file ticks equal samples, so times in the tests divide by
    // 32000 to give seconds.
    list_play_mode.rate = 32000;
    settings = Settings{};
    song_info_reset();
    midi_system = MidiSystemState{};
    scope_ = std::make_unique<CaptureScope>(capture_);
    engine_setup();
    dir_ = temp_dir();
  }
  void TearDown() override {
    // The capture is uninstalled here, before the capture_ member it refers to is destroyed.
    scope_.reset();
    play_mode = saved_mode_;
    settings = Settings{};
    song_info_reset();
  }
  // Returns the full path, which is also the text expected in the report's title line.
  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The report lines in order (the song's own texts are shown as texts too).
  std::vector<std::string> report() const {
    std::vector<std::string> lines;
    // rfind with position 0 tests for a prefix. Other messages from loading and playing are
    // dropped, so the tests compare report lines alone.
    for (const CapturedMessage& m : capture_.messages) {
      if (m.type != MSG_TEXT) continue;
      if (m.text.rfind("==== ", 0) == 0 || m.text.rfind("Tonebank ", 0) == 0 ||
          m.text.rfind("Drumset ", 0) == 0)
        lines.push_back(m.text);
    }
    return lines;
  }
  // Hands the event straight to the mode, without the player, and returns its answer; that is
  // CMD_TUNE_END for ME_EOT. The cast is there because control_output takes a pointer to non-const
  // data.
  int send(const MidiEvent& e) {
    return list_play_mode.control_output(REQ_MIDI_EVENT, const_cast<MidiEvent*>(&e));
  }

  CaptureInterface capture_;
  std::unique_ptr<CaptureScope> scope_;
  PlayMode* saved_mode_ = nullptr;
  std::string dir_;
};

TEST_F(ListModeTest, ReportsToneAndDrumUse) {
  // Times are deltas: 0 + 1000 + 95000 puts the drum note at sample 96000, which is 3 seconds.
  // Channel 9, counted from 0, is the drum channel, so its row names the key, 36, where a tone row
  // names the program.
  Bytes song = smf_file(0, DIVISION,
                        {{{0, note(0, 60)}, {1000, note_off(0, 60)}, {95000, note(9, 36)},
                          {100, note_off(9, 36)}, {0, end_of_track()}}});
  std::string path = write("one.mid", song);
  EXPECT_EQ(play_file(path.c_str()), CMD_TUNE_END);
  EXPECT_EQ(report(), (std::vector<std::string>{
                          "==== " + path + " ====",
                          "Tonebank 0 0 (start at 0:00, 1 times note on)",
                          "Drumset 0 36 (start at 0:03, 1 times note on)",
                      }));
}

// Each song gets its own report; nothing carries over.
TEST_F(ListModeTest, TwoFilesTwoReports) {
  // Keys 60 and 62 share program 0 and add up in one row, while drums are counted per key.
  std::string a = write("a.mid", smf_file(0, DIVISION,
                                          {{{0, note(0, 60)}, {10, note(0, 62)},
                                            {10, note(9, 38)}, {10, note_off(0, 60)},
                                            {0, end_of_track()}}}));
  // The second note comes a second later but keeps the row's start at 0:00, the first use. A count
  // left over from the first song would show here as a "Tonebank 0 0" row.
  std::string b = write("b.mid", smf_file(0, DIVISION,
                                          {{{0, {0xC0, 5}}, {0, note(0, 60)},
                                            {32000, note(0, 61)}, {10, note_off(0, 60)},
                                            {0, end_of_track()}}}));
  char* names[] = {a.data(), b.data()};
  play_list_default(2, names);
  EXPECT_EQ(report(), (std::vector<std::string>{
                          "==== " + a + " ====",
                          "Tonebank 0 0 (start at 0:00, 2 times note on)",
                          "Drumset 0 38 (start at 0:00, 1 times note on)",
                          "==== " + b + " ====",
                          "Tonebank 0 5 (start at 0:00, 2 times note on)",
                      }));
}

TEST_F(ListModeTest, EventsChangeTheChannelTable) {
  // Starts a song without a player, which gives the events below fresh counts.
  list_play_mode.control_output(REQ_PLAY_START, nullptr);
  MidiEvent e{0, ME_NOTEON, 0, 60, 0};
  send(e);  // velocity 0 is no note
  EXPECT_EQ(list_mode_usage().tone_count[0][0], 0);

  // In XG mode, bank MSB 127 turns a channel into a drum channel, and its program then selects the
  // drum set. The note on channel 3 is therefore counted under set 26, key 40, with its event time
  // as first use.
  midi_system.system_mode = SYSTEM_MODE_XG;
  send(MidiEvent{0, ME_TONE_BANK_MSB, 3, 127, 0});
  send(MidiEvent{0, ME_PROGRAM, 3, 26, 0});
  send(MidiEvent{100, ME_NOTEON, 3, 40, 90});
  EXPECT_TRUE(is_drum_channel(3));
  EXPECT_EQ(list_mode_usage().drum_count[26][40], 1);
  EXPECT_EQ(list_mode_usage().drum_first[26][40], 100);

  send(MidiEvent{0, ME_TONE_BANK_LSB, 4, 8, 0});
  send(MidiEvent{0, ME_PROGRAM, 4, 19, 0});
  send(MidiEvent{200, ME_NOTEON, 4, 50, 90});
  EXPECT_EQ(list_mode_usage().tone_count[8][19], 1);  // XG takes the bank from the LSB

  // A reset clears the channel table.
  send(MidiEvent{300, ME_RESET, 0, SYSTEM_MODE_GS, 0});
  // The same channel and key as before the reset now count as bank 0, program 0. That entry was
  // still 0, because the opening velocity-0 note wasn't counted.
  send(MidiEvent{300, ME_NOTEON, 4, 50, 90});
  EXPECT_EQ(list_mode_usage().tone_count[0][0], 1);
  EXPECT_EQ(send(MidiEvent{400, ME_EOT, 0, 0, 0}), CMD_TUNE_END);
  EXPECT_EQ(list_play_mode.control_output(REQ_FLUSH, nullptr), -1);
  EXPECT_EQ(list_play_mode.control_output(REQ_DISCARD, nullptr), 0);
}

// Programs of -1 (channels playing the default instrument) are not listed.
TEST_F(ListModeTest, DefaultInstrumentChannelsAreSkipped) {
  for (int32_t& p : settings.default_program) p = -1;
  list_play_mode.control_output(REQ_PLAY_START, nullptr);
  // The program change must not bring the channel back into the list; the report ends up with its
  // title alone.
  send(MidiEvent{0, ME_PROGRAM, 0, 10, 0});
  send(MidiEvent{0, ME_NOTEON, 0, 60, 90});
  list_play_mode.control_output(REQ_PLAY_END, const_cast<char*>("x.mid"));
  EXPECT_EQ(report(), (std::vector<std::string>{"==== x.mid ===="}));
}

// Half a second rounds up: 15999 / 32000 is just under 0.5 and shows 0:00, while 16000 shows 0:01.
// The last pair does the same at 60.5 seconds, where the minute is carried as well.
TEST_F(ListModeTest, StartTimesRoundToSeconds) {
  struct Case {
    int32_t sample;
    const char* text;
  };
  const Case cases[] = {{0, "0:00"},      {15999, "0:00"},    {16000, "0:01"},
                        {96000, "0:03"},  {1935999, "1:00"},  {1936000, "1:01"}};
  for (const Case& c : cases) {
    // Clears the earlier report, since two lines are expected for each case.
    capture_.clear();
    list_play_mode.control_output(REQ_PLAY_START, nullptr);
    send(MidiEvent{c.sample, ME_NOTEON, 0, 60, 90});
    list_play_mode.control_output(REQ_PLAY_END, const_cast<char*>("t"));
    ASSERT_EQ(report().size(), 2u);
    EXPECT_EQ(report()[1], std::string("Tonebank 0 0 (start at ") + c.text + ", 1 times note on)")
        << c.sample;
  }
}

// Note-ons with a velocity above 0, counted straight from the file's bytes.
int count_note_ons(const Bytes& file) {
  // Too short for a MIDI header; -1 can't equal a sum of listed notes.
  if (file.size() < 14) return -1;
  // Skips the header chunk by its stored length, so the usual length of 6 puts the first track at
  // 14.
  size_t p = 8 + ((file[4] << 24) | (file[5] << 16) | (file[6] << 8) | file[7]);
  int count = 0;
  // Reads a variable-length number, 7 bits a byte with the high bit meaning more follow, and moves
  // i past it: 0x83 0x60 is 3 * 128 + 96 = 480. It stops after 4 bytes or at the end of the file.
  auto varlen = [&](size_t& i) {
    uint32_t v = 0;
    for (int n = 0; n < 4 && i < file.size(); ++n) {
      uint8_t c = file[i++];
      v = (v << 7) | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
    return v;
  };
  while (p + 8 <= file.size()) {
    size_t length = (file[p + 4] << 24) | (file[p + 5] << 16) | (file[p + 6] << 8) | file[p + 7];
    bool track = std::equal(file.begin() + static_cast<long>(p),
                            file.begin() + static_cast<long>(p) + 4, "MTrk");
    // A track that claims more bytes than the file has is cut at the end of the file.
    size_t i = p + 8, end = std::min(file.size(), p + 8 + length);
    // Moves on before the track check, so chunks of other types are stepped over too.
    p = p + 8 + length;
    if (!track) continue;
    // Running status doesn't carry over from one track to the next.
    uint8_t status = 0;
    while (i < end) {
      varlen(i);
      if (i >= end) break;
      uint8_t b = file[i];
      if (b == 0xFF) {
        i += 2;
        // C++17 evaluates the right side first, so varlen has already moved i past the length
        // bytes when the length itself is added.
        i += varlen(i);
        continue;
      }
      if (b == 0xF0 || b == 0xF7) {
        ++i;
        i += varlen(i);
        continue;
      }
      // Without a high bit the byte is already data, and the previous status applies again.
      if (b & 0x80) {
        status = b;
        ++i;
      }
      int kind = status >> 4;
      // Program change and channel pressure carry one data byte, the other channel messages two. A
      // wrong count here would put every later event in the track out of step.
      int data = (kind == 0xC || kind == 0xD) ? 1 : 2;
      if (kind == 0x9 && i + 1 < end && file[i + 1] != 0) ++count;
      i += data;
    }
  }
  return count;
}

// Takes names ending in lower-case .mid and returns an empty list if the directory can't be
// opened.
std::vector<std::string> corpus_midi_files() {
  std::vector<std::string> out;
  std::string dir = corpus_dir() + "/songs/midi";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".mid") out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir gives no fixed order, so sorting keeps runs and their failure output comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Compares two independent counts: the report made by playing each song, and a plain walk over the
// bytes of its file. Each counted note-on belongs to one tone or drum row, so the rows of a song
// must add up to the count from the file.
TEST_F(ListModeTest, CorpusNoteCountsMatchTheFiles) {
  REQUIRE_CORPUS();
  std::vector<std::string> files = corpus_midi_files();
  ASSERT_FALSE(files.empty());
  // The second group is the number of notes; bank, program and time are checked for form alone.
  const std::regex line(R"((Tonebank|Drumset) \d+ \d+ \(start at \d+:\d\d, (\d+) times note on\))");
  for (const std::string& f : files) {
    capture_.clear();
    EXPECT_EQ(play_file(f.c_str()), CMD_TUNE_END) << f;
    std::vector<std::string> lines = report();
    ASSERT_FALSE(lines.empty()) << f;
    EXPECT_EQ(lines[0], "==== " + f + " ====");
    long listed = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
      listed += std::stol(m[2]);
    }
    EXPECT_EQ(listed, count_note_ons(read_file(f))) << f;
  }
}

}  // namespace
