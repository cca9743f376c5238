// Loading songs and titles through streams, and the kept copy of songs read
// from a command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "readers/song_info.h"
#include "readers/song_loader.h"
#include "readers/system_mode.h"
#include "streams/files.h"
#include "streams/url_stream.h"
#include "support/capture_interface.h"
#include "support/song_dump.h"
#include "support/test_paths.h"

namespace {

std::string write_song(const Bytes& bytes) {
  std::string path = temp_dir() + "/song.mid";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  return path;
}

class SongStream : public ::testing::Test {
 protected:
  void SetUp() override {
    song_info_reset();
    midi_system = MidiSystemState{};
    scope_ = std::make_unique<CaptureScope>(capture_);
  }
  void TearDown() override {
    scope_.reset();
    song_info_reset();
  }
  std::unique_ptr<SongEvents> load_by_name(const char* name, NameSource source) {
    std::unique_ptr<UrlStream, StreamCloser> stream(open_song(name, 1, 1, source));
    if (!stream) return nullptr;
    return load_song(stream.get(), name, OutputFormat{});
  }
  CaptureInterface capture_;
  std::unique_ptr<CaptureScope> scope_;
};

}  // namespace

TEST_F(SongStream, LoadsFromAStreamAtTheOutputRate) {
  const Bytes song = example_song();
  std::unique_ptr<UrlStream, StreamCloser> memory(memory_stream_open(song.data(), song.size(), false));
  OutputFormat output;
  output.rate = 32000;
  auto events = load_song(memory.get(), "memory.mid", output);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->total_samples, 63999);
  EXPECT_EQ(current_song_info()->filename, "memory.mid");

  // An empty stream is no MIDI file.
  std::unique_ptr<UrlStream, StreamCloser> empty(memory_stream_open("", 0, false));
  EXPECT_FALSE(load_song(empty.get(), "empty.mid", output));
  EXPECT_TRUE(capture_.has_message("empty.mid: Not a MIDI file!"));
}

TEST_F(SongStream, TitleIsReadOnceFromTheFile) {
  const std::string path = write_song(example_song());
  EXPECT_STREQ(song_title(path.c_str()), "Test Song");
  std::remove(path.c_str());
  EXPECT_STREQ(song_title(path.c_str()), "Test Song");  // known: not read again
  EXPECT_EQ(song_title("/nonexistent/x.mid"), nullptr);
}

// The engine makes a file's record before it reads the file; the title is
// still found by the scan.  Standard input is never read for a title.
TEST_F(SongStream, TitleOfAFileWhoseRecordCameFirst) {
  const std::string path = write_song(example_song());
  SongInfo* info = find_song_info(path.c_str(), true);
  ASSERT_EQ(info->format, -1);
  EXPECT_STREQ(song_title(path.c_str()), "Test Song");
  EXPECT_EQ(info->format, 1);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const Bytes song = example_song();
  ASSERT_EQ(write(pipe_fds[1], song.data(), song.size()), static_cast<ssize_t>(song.size()));
  close(pipe_fds[1]);
  const int saved_stdin = dup(STDIN_FILENO);
  dup2(pipe_fds[0], STDIN_FILENO);
  find_song_info("-", true);
  EXPECT_EQ(song_title("-"), nullptr);
  song_info_reset();
  EXPECT_EQ(song_title("-"), nullptr);
  uint8_t first[4] = {};
  EXPECT_EQ(read(STDIN_FILENO, first, 4), 4);  // still there for the song
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  close(pipe_fds[0]);
  EXPECT_EQ(std::string(first, first + 4), "MThd");
}

TEST_F(SongStream, SongFromACommandIsReadOnceAndKept) {
  const std::string path = write_song(example_song());
  const std::string command = "cat '" + path + "' |";
  // A name that does not come from the user never runs.
  EXPECT_EQ(song_title(command.c_str()), nullptr);
  song_info_reset();

  EXPECT_STREQ(song_title(command.c_str(), NAME_FROM_USER), "Test Song");
  SongInfo* info = find_song_info(command.c_str(), false);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->cache_compressed, 1);
  EXPECT_FALSE(info->cache_data.empty());
  std::remove(path.c_str());  // the kept copy is what plays now
  auto events = load_by_name(command.c_str(), NAME_FROM_USER);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->total_samples, 63999);
}
