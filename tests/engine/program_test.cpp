// The program as a user runs it: WAV files of the corpus songs with the
// freepats instruments, the loading and end messages, and the -Ol report.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "play_fixture.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"
#include "support/test_paths.h"

namespace {

// The tests pass the program no rate option, so this has to equal the rate it picks by itself;
// frame counts are turned into seconds with it.
constexpr int32_t RATE = 32000;

std::string freepats() { return corpus_dir() + "/instruments/freepats"; }

struct ProgramRun {
  // Stays -1 when the program could not be started or did not exit normally, so a check for 0
  // fails in both cases.
  int status = -1;
  std::string output;  // both streams
};

// Nothing inside is escaped, so `s` must not contain a single quote.
std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the program with the freepats configuration and `arguments`.
ProgramRun run(const std::string& arguments) {
  // `arguments` goes in unquoted so that the shell splits it into options; callers quote the paths
  // in it themselves. The redirection comes last and joins stderr to the pipe.
  std::string command = shell_quoted(program_path()) + " -c " + shell_quoted(freepats() + "/freepats.cfg") +
                        " -L " + shell_quoted(freepats()) + " " + arguments + " 2>&1";
  ProgramRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  // The loop has read to end of file first, so the program cannot be stuck on a full pipe while
  // pclose waits for it.
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Compares whole lines: a line that merely contains `line` does not count.
bool has_line(const std::string& text, const std::string& line) {
  size_t start = 0;
  // `<=` lets the empty piece after a final newline count as a line; for "a\n" the last start is
  // 2, the size of the text.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, line) == 0) return true;
    start = end + 1;
  }
  return false;
}

struct Wav {
  bool valid = false;
  int64_t frames = 0;
  bool silent = true;
};

// The file's header must carry the sizes of what was written.
Wav read_wav(const std::string& path) {
  Bytes b = read_file(path);
  Wav w;
  // Little-endian. The top byte is widened before its shift, which would otherwise reach the sign
  // bit of an int.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                 (static_cast<uint32_t>(b[at + 3]) << 24));
  };
  // The fixed offsets below read up to byte 43, so a shorter file is returned as not valid.
  if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF") return w;
  EXPECT_EQ(u32(4), b.size() - 8) << path;
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data") << path;
  EXPECT_EQ(u32(40), b.size() - 44) << path;
  // The EXPECTs above record a mismatch but do not stop, so the sizes are compared again to let
  // the caller assert on the result.
  w.valid = u32(4) == b.size() - 8 && u32(40) == b.size() - 44;
  // Four bytes make a frame: 128000 bytes of data are 32000 frames.
  w.frames = static_cast<int64_t>(b.size() - 44) / 4;
  // A file with no data after the header counts as silent too.
  w.silent = std::all_of(b.begin() + 44, b.end(), [](uint8_t x) { return x == 0; });
  return w;
}

// Whole seconds, rounded down, plus two: 32000 frames give "~3 seconds", and so do 63999.
std::string playing_time_line(int64_t frames) {
  return "Playing time: ~" + std::to_string(frames / RATE + 2) + " seconds";
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corpus_available()) GTEST_SKIP() << "shared corpus missing";
    dir_ = temp_dir();
  }
  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string dir_;
};

TEST_F(ProgramTest, SongWithoutNotesIsOneSecond) {
  // The controller comes 960 ticks in, two quarters of 500000 microseconds, thus at one second;
  // the load line must still say 0:00.
  Bytes song = smf_file(0, 480, {{{0, meta(0x51, {0x07, 0xA1, 0x20})}, {960, {0xB0, 7, 90}},
                                  {0, end_of_track()}}});
  std::string path = write("empty.mid", song);
  std::string wav = dir_ + "/empty.wav";
  ProgramRun r = run("-idv -Ow -o " + shell_quoted(wav) + " " + shell_quoted(path));
  EXPECT_EQ(r.status, 0) << r.output;
  Wav w = read_wav(wav);
  ASSERT_TRUE(w.valid);
  EXPECT_EQ(w.frames, RATE);
  CaptureInterface quiet_load;
  CaptureScope scope(quiet_load);
  // The expected event count comes from loading the same bytes in this process, not from a fixed
  // number.
  auto loaded = load_song_bytes(song, RATE);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(has_line(r.output, std::to_string(loaded->events.size()) +
                                     " supported events, 0 samples, time 0:00"))
      << r.output;
  EXPECT_TRUE(has_line(r.output, playing_time_line(w.frames))) << r.output;
  // The length line is a noisy message: not shown without -idv.
  ProgramRun quiet = run("-Ow -o " + shell_quoted(wav) + " " + shell_quoted(path));
  EXPECT_EQ(quiet.output.find("supported events"), std::string::npos) << quiet.output;
}

std::vector<std::string> corpus_songs() {
  std::vector<std::string> out;
  std::string dir = corpus_dir() + "/songs/midi";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // The size check keeps the unsigned subtraction from wrapping on short names.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".mid") out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting makes runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The WAV file holds the song as the loop renders it and the tail it adds;
// the playing time message agrees with it.
TEST_F(ProgramTest, CorpusWavLengths) {
  std::vector<std::string> songs = corpus_songs();
  ASSERT_FALSE(songs.empty());
  for (const std::string& song_path : songs) {
    std::string wav = dir_ + "/out.wav";
    ProgramRun r = run("-Ow -o " + shell_quoted(wav) + " " + shell_quoted(song_path));
    EXPECT_EQ(r.status, 0) << song_path << "\n" << r.output;
    Wav w = read_wav(wav);
    ASSERT_TRUE(w.valid) << song_path;
    CaptureInterface quiet;
    CaptureScope scope(quiet);
    auto song = load_song_bytes(read_file(song_path), RATE, song_path.c_str());
    ASSERT_TRUE(song) << song_path;
    SilentPlay expected = predict_silent_play(*song, RATE, 12);
    if (w.silent) {
      EXPECT_EQ(w.frames, expected.frames) << song_path;
    } else {
      // Sounding voices hold off the early end and add their release tail.
      EXPECT_GE(w.frames, expected.frames) << song_path;
      // Five seconds and 20 frames of slack in all: 160020 frames beyond the song's own samples.
      EXPECT_LE(w.frames, song->total_samples + RATE + 3 * RATE + 20 + RATE) << song_path;
    }
    EXPECT_TRUE(has_line(r.output, playing_time_line(w.frames))) << song_path << "\n" << r.output;
  }
}

TEST_F(ProgramTest, ListingModeReports) {
  // A note on channel 1 at once, drum note 36 on channel 10 three seconds on
  // (16000 ticks a quarter at 120 bpm: a tick is a sample at 32 kHz).
  Bytes one = smf_file(0, 16000, {{{0, {0x90, 60, 100}}, {1000, {0x80, 60, 64}},
                                   {95000, {0x99, 36, 100}}, {100, {0x89, 36, 64}},
                                   {0, end_of_track()}}});
  Bytes two = smf_file(0, 16000, {{{0, {0x90, 60, 100}}, {1000, {0x80, 60, 64}},
                                   {0, end_of_track()}}});
  std::string a = write("a.mid", one);
  std::string b = write("b.mid", two);
  ProgramRun r = run("-Ol " + shell_quoted(a));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has_line(r.output, "==== " + a + " ====")) << r.output;
  EXPECT_TRUE(has_line(r.output, "Tonebank 0 0 (start at 0:00, 1 times note on)")) << r.output;
  // The deltas add up to 1000 + 95000 = 96000 samples, which is three seconds.
  EXPECT_TRUE(has_line(r.output, "Drumset 0 36 (start at 0:03, 1 times note on)")) << r.output;

  ProgramRun both = run("-Ol " + shell_quoted(a) + " " + shell_quoted(b));
  size_t first = both.output.find("==== " + a + " ====");
  size_t second = both.output.find("==== " + b + " ====");
  ASSERT_NE(first, std::string::npos) << both.output;
  ASSERT_NE(second, std::string::npos) << both.output;
  // Cut from the second heading on, so the drum line reported for the first song cannot satisfy or
  // spoil the checks below.
  std::string report_b = both.output.substr(second);
  EXPECT_TRUE(has_line(report_b, "Tonebank 0 0 (start at 0:00, 1 times note on)")) << report_b;
  EXPECT_EQ(report_b.find("Drumset"), std::string::npos) << report_b;
}

}  // namespace
