/*
 * Checks the layer that turns a name or a block of memory into an OpenedFile: path comparison, the
 * search path, noise modes, commands and gzip detection, then reading, seeking and closing. The
 * file tests write small files into a temporary directory, open them through open_stream_file and
 * look at the stream kind, the bytes and the captured messages. FilePtr closes the handle it holds
 * at the end of its scope. The search path and the member opener are shared by the whole process,
 * and nothing here takes an added directory out again, so the checks allow for extra search
 * directories.
 */
#include "streams/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "streams/gzip_fixture.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

using FilePtr = std::unique_ptr<OpenedFile, OpenedFileCloser>;

// An item size of 1 makes the result of file_read a byte count. The loop stops at 0 and at a
// negative result alike, so callers must compare the bytes to notice a failed read.
std::string read_everything(OpenedFile* f) {
  std::string out;
  char buffer[300];
  long r;
  while ((r = file_read(f, buffer, 1, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(r));
  return out;
}

TEST(PathCompare, SeparatorsAndCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"Dir/", "dir", 0},      {"a\\b", "A/B", 0},  {"a/b/", "a\\B\\", 0},
      {"abc", "abd", -1},      {"a/b", "a.b", 1},   // a separator sorts after every character
      {"a/b", "a~b", 1},       {"ab", "a/", 1},     // a trailing separator is ignored
      {"", "", 0},             {"x", "", 1},
  };
  for (const Case& c : cases) {
    int r = path_compare(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because the table fixes the sign and not the size: a
    // result of 5 gives 1 - 0 = 1.
    int sign = (r > 0) - (r < 0);
    EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
  }
}

TEST(PathSeparators, FirstAndLastOfEitherKind) {
  const char* path = "a\\b/c\\d";
  // The separators stand at 1, 3 and 5. A search for slashes alone would find 3 both times.
  EXPECT_EQ(first_path_separator(path), path + 1);
  EXPECT_EQ(last_path_separator(path), path + 5);
  EXPECT_EQ(last_path_separator("plain"), nullptr);
  EXPECT_EQ(first_path_separator("plain"), nullptr);
}

TEST(HasExtension, WithAndWithoutDecompression) {
  struct Case {
    const char* name;
    const char* ext;
    bool plain;
    bool decompressed;
  };
  // With decompression, a compressed ending is taken off first: song.mid.bz2 is judged as
  // song.mid. The ending .rar does not count as one, so song.mid.rar fails both ways.
  const Case cases[] = {
      {"song.mid", ".mid", true, true},
      {"SONG.MID", ".mid", true, true},
      {".mid", ".mid", false, false},  // the name must be longer
      {"song.mid.bz2", ".mid", false, true},
      {"song.mid.gz", ".mid", false, true},
      {"song.MID.Zip", ".mid", false, true},
      {"song.mid.z", ".mid", false, true},
      {".mid.gz", ".mid", false, false},  // nothing before the two together
      {"song.mid.rar", ".mid", false, false},
      {"song.midi", ".mid", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_extension(c.name, c.ext, 0), c.plain) << c.name;
    EXPECT_EQ(has_extension(c.name, c.ext, 1), c.decompressed) << c.name;
  }
}

class OpenStreamFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    write_file(dir_ + "/song.mid", "MThd song bytes\nsecond line\n");
  }
  std::string dir_;
};

TEST_F(OpenStreamFile, SearchPathLaterDirectoriesFirstAndRepeatsMoveToFront) {
  std::string other = temp_dir();
  write_file(other + "/song.mid", "other copy");
  // The directory added last is searched first, so other wins below although dir_ holds a file of
  // the same name.
  add_search_dir(dir_.c_str());
  add_search_dir(other.c_str());
  FilePtr f(open_stream_file("song.mid", 0, 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(read_everything(f.get()), "other copy");

  // The list goes from other, dir_ to dir_/, other: the repeat replaces the old entry with the new
  // spelling and moves it to the front, while the built-in directory stays last.
  add_search_dir((dir_ + "/").c_str());  // the same directory under path_compare
  auto dirs = search_path_dirs();
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], dir_ + "/");
  EXPECT_EQ(dirs[1], other);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), dir_), 0);
  EXPECT_EQ(dirs.back(), "/usr/local/share/sonavyre");
  FilePtr g(open_stream_file("song.mid", 0, 0));
  ASSERT_TRUE(g);
  EXPECT_EQ(read_everything(g.get()), "MThd song bytes\nsecond line\n");
}

TEST_F(OpenStreamFile, NoiseModesAndNamesThatAreNotSearched) {
  CaptureInterface capture;
  // The counts below need this: at the default level the lines about each attempt are not
  // captured.
  capture.record.verbosity = 4;
  CaptureScope scope(capture);
  add_search_dir(dir_.c_str());

  EXPECT_EQ(open_stream_file("", 0, 1), nullptr);
  EXPECT_TRUE(capture.has_message("Attempted to open nameless file."));
  capture.clear();

  // A drive-letter name is tried once, not along the path.
  EXPECT_EQ(open_stream_file("C:\\songs\\song.mid", 0, 2), nullptr);
  EXPECT_EQ(capture.count_containing("Trying to open"), 1);
  EXPECT_TRUE(capture.has_message("C:\\songs\\song.mid: No such file or directory"));
  capture.clear();

  // Not found: silent below noise mode 2, after every candidate was tried.
  EXPECT_EQ(open_stream_file("missing.mid", 0, 1), nullptr);
  // The colon and space tell an error report from the "Trying to open" lines, which end at the
  // file name.
  EXPECT_FALSE(capture.has_message_containing("missing.mid: "));
  EXPECT_GE(capture.count_containing("Trying to open"), 2);
  EXPECT_TRUE(capture.has_message("Trying to open " + dir_ + "/missing.mid"));
  capture.clear();
  EXPECT_EQ(open_stream_file("missing.mid", 0, 2), nullptr);
  EXPECT_TRUE(capture.has_message("missing.mid: No such file or directory"));
  capture.clear();

  // A failure other than "no such file" is final and names the candidate.
  EXPECT_EQ(open_stream_file((dir_ + "/song.mid/inner").c_str(), 0, 1), nullptr);
  EXPECT_TRUE(capture.has_message(dir_ + "/song.mid/inner: Not a directory"));
  capture.clear();

  // A name that does not fit the name buffer is refused, never shortened.
  std::string long_name = dir_ + "/" + std::string(1100, 'a');
  EXPECT_EQ(open_stream_file(long_name.c_str(), 0, 1), nullptr);
  EXPECT_TRUE(capture.has_message_containing("File name too long"));
  EXPECT_EQ(stream_report_flag, 1);
}

TEST_F(OpenStreamFile, DerivedNamesAndSearchCandidatesNeverRunCommands) {
  std::string marker = dir_ + "/ran";
  std::string command = "touch '" + marker + "' |";
  // The bar at the end would make this a command if the user had given the name. The marker file
  // is the evidence: touch would create it.
  FilePtr derived(open_stream_file(command.c_str(), 0, 0, NAME_DERIVED));
  EXPECT_FALSE(derived);
  // A relative name is also tried in each search directory: "dir/touch ..."
  // must not become a command either.
  add_search_dir(dir_.c_str());
  FilePtr user(open_stream_file("true |", 0, 0));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->stream->kind, STREAM_PIPE);
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "a derived name ran a command";

  // A file whose name ends in a bar opens as a file when derived.
  write_file(dir_ + "/odd |", "bar file");
  FilePtr odd(open_stream_file((dir_ + "/odd |").c_str(), 0, 0, NAME_DERIVED));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->stream->kind, STREAM_FILE);
  EXPECT_EQ(read_everything(odd.get()), "bar file");
}

TEST_F(OpenStreamFile, GzipIsDecodedOnlyWhenAskedAndOnlyWhenItIsGzip) {
  std::string data(5000, 'q');
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
  write_file(dir_ + "/song.mid.gz", gzip_bytes(data));
  write_file(dir_ + "/fake.mid.GZ", "not gzip at all");

  FilePtr decoded(open_stream_file((dir_ + "/song.mid.gz").c_str(), 1, 0));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->stream->kind, STREAM_INFLATE);
  EXPECT_EQ(read_everything(decoded.get()), data);

  FilePtr raw(open_stream_file((dir_ + "/song.mid.gz").c_str(), 0, 0));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->stream->kind, STREAM_FILE);
  EXPECT_EQ(read_everything(raw.get()), gzip_bytes(data));

  FilePtr fake(open_stream_file((dir_ + "/fake.mid.GZ").c_str(), 1, 0));
  ASSERT_TRUE(fake);
  EXPECT_EQ(read_everything(fake.get()), "not gzip at all");  // from its start

  // An archive member cannot seek: it is buffered for the check, then
  // decoded, or replayed from its start when it is not gzip.
  static std::string member_dir;
  // Assigned apart from the declaration, since a static initializer runs only once. The lambda
  // becomes a plain function pointer and cannot capture dir_, hence the static.
  member_dir = dir_;
  archive_member_opener = [](const char* name) -> UrlStream* {
    std::string n = name;
    size_t hash = n.rfind('#');
    if (hash == std::string::npos) return nullptr;
    // Turns box.tar#song.mid.gz into a cat command on song.mid.gz in dir_. The result is a pipe,
    // which cannot seek, just like an archive member.
    std::string command = "cat '" + member_dir + "/" + n.substr(hash + 1) + "' |";
    return stream_open(command.c_str());
  };
  FilePtr member(open_stream_file("box.tar#song.mid.gz", 1, 0));
  FilePtr fake_member(open_stream_file("box.tar#fake.mid.GZ", 1, 0));
  // Cleared before the assertions: a failing ASSERT returns from the test at once and would leave
  // the hook set for later tests.
  archive_member_opener = nullptr;
  ASSERT_TRUE(member);
  EXPECT_EQ(member->stream->kind, STREAM_INFLATE);
  EXPECT_EQ(read_everything(member.get()), data);
  ASSERT_TRUE(fake_member);
  EXPECT_EQ(fake_member->stream->kind, STREAM_BUFFER);
  EXPECT_FALSE(fake_member->stream->has_seek());  // frozen after the check
  EXPECT_EQ(read_everything(fake_member.get()), "not gzip at all");
}

TEST_F(OpenStreamFile, SeekAndTellWarnings) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  // The pipe delivers six bytes: two are read, the refused seek moves nothing, two are skipped,
  // and ef remains for file_gets.
  FilePtr pipe(open_stream_file("printf 'abcdef' |", 0, 0));
  ASSERT_TRUE(pipe);
  char two[2];
  EXPECT_EQ(file_read(pipe.get(), two, 1, 2), 2);
  EXPECT_EQ(file_tell(pipe.get()), 2);  // bytes delivered
  EXPECT_TRUE(capture.has_message("Warning: Can't get current file position"));
  EXPECT_EQ(file_seek(pipe.get(), 0, SEEK_SET), -1);
  EXPECT_TRUE(capture.has_message("Warning: Can't seek file position"));
  EXPECT_EQ(file_skip(pipe.get(), 2), 2);
  char rest[8] = {};
  EXPECT_STREQ(file_gets(pipe.get(), rest, sizeof rest), "ef");

  capture.clear();
  FilePtr file(open_stream_file((dir_ + "/song.mid").c_str(), 0, 0));
  ASSERT_TRUE(file);
  EXPECT_EQ(file_seek(file.get(), 5, SEEK_SET), 0);
  EXPECT_EQ(file_tell(file.get()), 5);
  // Two items of two bytes: the result counts items, and the four bytes from offset 5 are "song".
  EXPECT_EQ(file_read(file.get(), rest, 2, 2), 2);  // whole items
  EXPECT_EQ(std::string(rest, 4), "song");
  EXPECT_TRUE(capture.messages.empty());
}

TEST(OpenMemoryFile, ReadsTheCallersBytesWithoutOwningThem) {
  static const char text[] = "line one\nline two\n";
  // The length leaves out the closing NUL, so the third file_gets meets the end of the data and
  // returns null.
  FilePtr f(open_memory_file(text, sizeof text - 1, 2));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream->kind, STREAM_MEMORY);
  char line[32];
  EXPECT_STREQ(file_gets(f.get(), line, sizeof line), "line one\n");
  EXPECT_STREQ(file_gets(f.get(), line, sizeof line), "line two\n");
  EXPECT_EQ(file_gets(f.get(), line, sizeof line), nullptr);
}

TEST(CloseStreamFile, KeepsErrnoAndRemovesTheTemporaryFile) {
  std::string dir = temp_dir();
  std::string temp = dir + "/temporary";
  write_file(temp, "x");
  OpenedFile* f = open_memory_file("ab", 2, 0);
  ASSERT_NE(f, nullptr);
  f->temporary_name = strdup(temp.c_str());
  errno = ERANGE;
  close_stream_file(f);
  // errno must be looked at before the stat below, which sets it to ENOENT when the file is gone.
  EXPECT_EQ(errno, ERANGE);
  struct stat st;
  EXPECT_NE(stat(temp.c_str(), &st), 0);
}

}  // namespace
