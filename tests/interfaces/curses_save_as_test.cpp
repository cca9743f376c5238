/*
 * Saves songs to new files and compares the results byte for byte, with the user messages caught
 * by a capture interface. Plain and gzip sources must both give the plain bytes, the song itself
 * must survive being named as its own target, and failures must return -1 with a message.
 */
#include "interfaces/curses_save_as.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A song-sized block of bytes that is not a multiple of the 512-byte copy block.
std::string sample_bytes() {
  // 4 + 1500 = 1504 bytes make two full blocks and a rest of 480, so a short last block is tested
  // too.
  std::string bytes = "MThd";
  // The fixed seed gives the same bytes on each call, so a test can call this again to get the
  // expected content.
  std::mt19937 random(7);
  for (int i = 0; i < 1500; ++i) bytes += static_cast<char>(random() & 0xFF);
  return bytes;
}

TEST(SaveAs, CopiesThePlainFileByteForByte) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string dir = temp_dir();
  std::string song = dir + "/song.mid";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // copy starts.
  std::ofstream(song, std::ios::binary) << sample_bytes();
  ASSERT_EQ(save_song_copy(song, dir + "/copy.mid"), 0);
  EXPECT_EQ(read_file(dir + "/copy.mid"), sample_bytes());
  EXPECT_TRUE(capture.has_message("Save as " + dir + "/copy.mid..."));
  EXPECT_TRUE(capture.has_message("Save as " + dir + "/copy.mid...Done"));
  // An existing target is replaced.
  ASSERT_EQ(save_song_copy(song, dir + "/copy.mid"), 0);
  EXPECT_EQ(read_file(dir + "/copy.mid"), sample_bytes());
}

TEST(SaveAs, GzipSongsAreSavedDecompressed) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string dir = temp_dir();
  std::string song = dir + "/song.mid.gz";
  gzFile gz = gzopen(song.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  std::string bytes = sample_bytes();
  gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  // Closing writes the remaining data and the gzip trailer; without it the source would be
  // incomplete.
  gzclose(gz);
  ASSERT_EQ(save_song_copy(song, dir + "/plain.mid"), 0);
  EXPECT_EQ(read_file(dir + "/plain.mid"), bytes);
}

TEST(SaveAs, RefusesToOverwriteTheSong) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string dir = temp_dir();
  std::string song = dir + "/song.mid";
  std::ofstream(song, std::ios::binary) << sample_bytes();
  // Three spellings of one file: comparing path strings would catch only the first, so the check
  // has to recognise the file itself.
  for (const std::string& target : {song, dir + "/./song.mid", dir + "/../" +
                                       dir.substr(dir.find_last_of('/') + 1) + "/song.mid"}) {
    capture.clear();
    EXPECT_EQ(save_song_copy(song, target), -1) << target;
    EXPECT_TRUE(capture.has_message(target + ": Can't save file")) << capture.all_text();
  }
  EXPECT_EQ(read_file(song), sample_bytes());
}

TEST(SaveAs, ReportsSystemErrors) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string dir = temp_dir();
  std::string song = dir + "/song.mid";
  std::ofstream(song, std::ios::binary) << sample_bytes();
  std::string target = dir + "/missing/dir/copy.mid";
  EXPECT_EQ(save_song_copy(song, target), -1);
  EXPECT_TRUE(capture.has_message(target + ": No such file or directory")) << capture.all_text();
  // With no source to read, the target must not remain as an empty file.
  EXPECT_EQ(save_song_copy(dir + "/absent.mid", dir + "/copy.mid"), -1);
  EXPECT_FALSE(std::ifstream(dir + "/copy.mid").good()) << "nothing is left behind";
}

}  // namespace
