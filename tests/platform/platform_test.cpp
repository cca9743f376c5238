/*
 * Runs the platform wrappers against the real system, with files made in a temporary directory.
 * The file and directory calls return 0 or a positive errno value, which the tests compare
 * directly, while the shell pipe hands back a raw wait status that has to be decoded.
 */
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/dir_listing.h"
#include "platform/error_text.h"
#include "platform/mapped_file.h"
#include "platform/shell_pipe.h"
#include "support/test_paths.h"

namespace {

// A failed open ends only this helper, because ASSERT_NE returns from the function it stands in;
// the calling test goes on.
void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(MappedFile, MapsRegularFilesAndRefusesTheRest) {
  std::string dir = temp_dir();
  write_bytes(dir + "/data", "mapped");
  write_bytes(dir + "/empty", "");
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir + "/data", 0},
      {dir + "/empty", EINVAL},  // nothing to map: read it the ordinary way
      {dir, EISDIR},
      {dir + "/missing", ENOENT},
      {"/dev/null", EINVAL},
  };
  for (const Case& c : cases) {
    MappedFile map;
    EXPECT_EQ(map.open(c.path.c_str()), c.error) << c.path;
    EXPECT_EQ(map.is_open(), c.error == 0) << c.path;
  }
  MappedFile map;
  ASSERT_EQ(map.open((dir + "/data").c_str()), 0);
  MappedFile moved(std::move(map));
  // The move hands over the mapping, so the source must report itself closed and only one object
  // owns it.
  EXPECT_FALSE(map.is_open());
  // Mapped bytes have no terminating zero, so the string is built with an explicit size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.size()), "mapped");
  EXPECT_EQ(path_is_directory(dir.c_str()), 0);
  EXPECT_EQ(path_is_directory((dir + "/data").c_str()), ENOTDIR);
}

TEST(DirListing, ListsEveryEntryThenEnds) {
  std::string dir = temp_dir();
  write_bytes(dir + "/only", "");
  DirListing listing;
  ASSERT_EQ(listing.open(dir.c_str()), 0);
  int entries = 0;
  bool found = false;
  while (const char* name = listing.next()) {
    ++entries;
    found = found || std::string(name) == "only";
  }
  EXPECT_EQ(entries, 3);  // ".", ".." and the file
  EXPECT_TRUE(found);
  EXPECT_EQ(listing.next(), nullptr);
  EXPECT_EQ(listing.open((dir + "/none").c_str()), ENOENT);
}

TEST(ShellPipe, ReadsTheOutputAndReturnsTheStatus) {
  FILE* p = shell_pipe_open("printf 'out'; exit 3");
  ASSERT_NE(p, nullptr);
  // Zero-filled and larger than the output, so the three bytes read are followed by a terminator.
  char buffer[8] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, p), 3u);
  EXPECT_STREQ(buffer, "out");
  int status = shell_pipe_close(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(shell_pipe_close(nullptr), -1);
}

TEST(Clock, MonotonicAndSleepsAtLeastTheTime) {
  int64_t before = monotonic_milliseconds();
  sleep_milliseconds(25);
  int64_t after = monotonic_milliseconds();
  EXPECT_GE(after - before, 25);
  // EDOM stands for an error the caller has yet to look at; both sleeps, the empty one included,
  // must leave it alone.
  errno = EDOM;
  sleep_milliseconds(0);
  sleep_milliseconds(1);
  EXPECT_EQ(errno, EDOM);
}

TEST(ErrorText, KnownAndUnknownNumbers) {
  EXPECT_STREQ(system_error_text(ENOENT), "No such file or directory");
  // Wording for unknown numbers differs between systems, so only a non-null result is required.
  EXPECT_NE(system_error_text(123456), nullptr);
}

}  // namespace
