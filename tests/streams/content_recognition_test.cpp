// Archives and compressed files known by their bytes, whatever they are
// called: every archive kind under a name without an ending (and under the
// ending of another kind), gzip and xz data under any name, and xz damage.
#include <lzma.h>
#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/archive.h"
#include "streams/archive_builders.h"
#include "streams/archive_fixture.h"
#include "streams/files.h"
#include "streams/gzip_fixture.h"
#include "support/capture_interface.h"

namespace {

using FilePtr = std::unique_ptr<OpenedFile, OpenedFileCloser>;

// The buffer starts at liblzma's upper bound for one-shot encoding of this size and is then cut to
// the count the encoder leaves in written. Each result is a complete xz stream, so results can be
// joined end to end, as the two.xz case does.
std::string xz_bytes(const std::string& data, lzma_check check = LZMA_CHECK_CRC64) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t written = 0;
  lzma_easy_buffer_encode(6, check, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                          data.size(), reinterpret_cast<uint8_t*>(out.data()), &written,
                          out.size());
  out.resize(written);
  return out;
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives the same bytes on each call for a given n: runs of six q broken by a letter that depends
// on the position. Index 0 gives a, 7 gives h, and 28 gives c, since 28 % 26 is 2.
std::string some_data(size_t n) {
  std::string data(n, 'q');
  for (size_t i = 0; i < n; i += 7) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// Opened as the song readers open files; "<error>" when a read failed.
std::string open_and_read(const std::string& name) {
  FilePtr f(open_stream_file(name.c_str(), 1, 0));
  if (!f) return "<not opened>";
  Drained d = drain_stream(f->stream, 1000);
  // last is 0 at a clean end. After an error the bytes already read are dropped, so a test cannot
  // take a partial result for content.
  return d.last == 0 ? d.bytes : "<error>";
}

// The member opener is a global hook through which open_stream_file reaches names such as
// box#b.mod. SetUp installs the real one and TearDown takes it out again, so that later tests in
// the same process start without it.
class ArchivesByContent : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FIXTURES();
    fixtures = archive_fixture_dir();
    dir = temp_dir();
    archive_member_opener = archive_member_open;
  }
  void TearDown() override {
    archive_member_opener = nullptr;
    archive_release_all();
  }
  std::string copy(const std::string& from, const std::string& name) {
    write_file_bytes(dir + "/" + name, read_file_bytes(from));
    return dir + "/" + name;
  }
  std::string fixtures;
  std::string dir;
};

TEST_F(ArchivesByContent, EveryKindIsKnownWithoutItsEndingOrUnderAnother) {
  struct Case {
    const char* fixture;
    int type;
  };
  const Case cases[] = {
      {"songs.tar", ARCHIVE_TAR},      {"pax-size.tar", ARCHIVE_TAR},
      {"songs.tgz", ARCHIVE_TGZ},      {"songs.zip", ARCHIVE_ZIP},
      {"songs-implode.zip", ARCHIVE_ZIP}, {"zip-stub.zip", ARCHIVE_ZIP},
      {"zip64.zip", ARCHIVE_ZIP},      {"zip64-streamed.zip", ARCHIVE_ZIP},
      {"descriptor.zip", ARCHIVE_ZIP}, {"songs-lh5.lzh", ARCHIVE_LZH},
      {"songs-lh1.lzh", ARCHIVE_LZH},  {"lha/lh0-0.lzh", ARCHIVE_LZH},
      {"lha/lh5-1.lzh", ARCHIVE_LZH},  {"lha/lh6-2.lzh", ARCHIVE_LZH},
      {"lha/level3.lzh", ARCHIVE_LZH}, {"lha/os9.lzh", ARCHIVE_LZH},
      {"lha/pmarc.lzh", ARCHIVE_LZH},  {"lha/maclha.lzh", ARCHIVE_LZH},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string original = fixtures + "/" + c.fixture;
    const std::string bare = copy(original, "bare" + std::to_string(n));
    // The ending given here contradicts the content: a zip becomes a .lzh, while the tar, tgz and
    // lzh archives become .zip. songs.zip, at n = 3, is copied to bare3 and other3.lzh. The number
    // keeps the cases from overwriting each other's files.
    const std::string other = copy(original, "other" + std::to_string(n) +
                                                 (c.type == ARCHIVE_ZIP ? ".lzh" : ".zip"));
    ++n;
    EXPECT_EQ(archive_type_of(bare.c_str()), c.type);
    // No file has this longer name, so the type must come from the part before the #.
    EXPECT_EQ(archive_type_of((bare + "#x.mid").c_str()), c.type);
    EXPECT_EQ(archive_type_of(other.c_str()), c.type);
    // The same members, with the same bytes, as under the archive's own name.
    const std::vector<ArchiveEntry>* listed = archive_entries(original.c_str());
    const std::vector<ArchiveEntry>* found = archive_entries(bare.c_str());
    ASSERT_TRUE(listed && found);
    ASSERT_EQ(found->size(), listed->size());
    // front() below needs at least one member; the assertion ends the test before an empty list is
    // read.
    ASSERT_FALSE(found->empty());
    const std::string member = "#" + found->front().name;
    Drained a = read_member(original + member);
    Drained b = read_member(bare + member);
    // Compared with the read under the original name, not with 0, because the rule tested is that
    // the name makes no difference.
    EXPECT_EQ(b.last, a.last);
    EXPECT_TRUE(b.bytes == a.bytes);
  }
}

TEST_F(ArchivesByContent, AnArchiveWithoutAnEndingExpandsIntoItsMembers) {
  write_file_bytes(dir + "/box", zip_stored("a.mid", "first") + zip_stored("b.mod", "second"));
  std::vector<ExpandedName> names = archive_expand_names({{dir + "/box", false}});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, dir + "/box#a.mid");
  EXPECT_EQ(names[1].name, dir + "/box#b.mod");
  EXPECT_EQ(open_and_read(names[1].name), "second");
  // A file that shows no archive is a song, and its name does not expand.
  write_file_bytes(dir + "/song", "MThd not an archive");
  EXPECT_EQ(archive_expand_names({{dir + "/song", false}}).size(), 1u);
  EXPECT_EQ(archive_type_of((dir + "/song").c_str()), -1);
}

// No song or module of the corpus is taken for an archive.
TEST(ArchiveContent, SongsAndModulesAreNoArchives) {
  REQUIRE_CORPUS();
  int checked = 0;
  for (const char* folder : {"/songs/midi", "/modules/openmpt-tests/xm", "/modules/openmpt-tests/it",
                             "/modules/openmpt-tests/s3m", "/modules/openmpt-tests/mod"}) {
    std::string path = corpus_dir() + folder;
    // unique_ptr does not call closedir for a null pointer, so a folder the corpus lacks is simply
    // passed over.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path.c_str()), closedir);
    if (!d) continue;
    while (dirent* e = readdir(d.get())) {
      std::string name = path + "/" + e->d_name;
      if (e->d_name[0] == '.' || !is_regular(name)) continue;
      EXPECT_EQ(archive_type_of(name.c_str()), -1) << name;
      ++checked;
    }
  }
  // Guards against an empty pass: if the folders were missing or held no regular files, the loop
  // would check nothing and still succeed.
  EXPECT_GT(checked, 100);
}

class CompressedByContent : public ::testing::Test {
 protected:
  void SetUp() override { dir = temp_dir(); }
  std::string dir;
};

TEST_F(CompressedByContent, GzipAndXzAreDecodedUnderAnyName) {
  const std::string data = some_data(20000);
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // fake.xz and plain.bin must come back unchanged: an ending proves nothing, and neither do
  // gzip's two magic bytes when a space stands where the method byte belongs.
  const Case cases[] = {
      {"song.bin", gzip_bytes(data), data},        {"song.mid.gz", gzip_bytes(data), data},
      {"song.it.xz", xz_bytes(data), data},        {"song", xz_bytes(data), data},
      {"song.XZ", xz_bytes(data, LZMA_CHECK_CRC32), data},
      {"sha.bin", xz_bytes(data, LZMA_CHECK_SHA256), data},
      {"none.bin", xz_bytes(data, LZMA_CHECK_NONE), data},
      // Two streams with the padding xz allows between them.
      {"two.xz", xz_bytes("one ") + std::string(8, '\0') + xz_bytes("two"), "one two"},
      {"fake.xz", "not xz at all", "not xz at all"},
      {"plain.bin", "\x1F\x8B but no method", "\x1F\x8B but no method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_bytes(dir + "/" + c.name, c.bytes);
    // Compared inside EXPECT_TRUE so that a failure does not print 20000 bytes.
    EXPECT_TRUE(open_and_read(dir + "/" + c.name) == c.expected);
  }
  // Not asked to decompress: the bytes as they are.
  FilePtr raw(open_stream_file((dir + "/song").c_str(), 0, 0));
  // Relies on the loop above having left xz data in song; the kind STREAM_FILE shows that no
  // decoder was put in front of it.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->stream->kind, STREAM_FILE);
}

TEST_F(CompressedByContent, DamagedXzReadsAsAnErrorWithItsCause) {
  const std::string data = some_data(50000);
  const std::string good = xz_bytes(data);
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  std::string bad_check = good;
  bad_check[good.size() - 40] ^= 0x01;  // inside the last block's check or the index
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  // cut.xz loses 7 bytes of the 12-byte stream footer; the compressed data is all there, yet the
  // read must fail. garbage.xz has a whole stream before the extra bytes: here they are an error,
  // whereas the gzip reader ignores such bytes with a message.
  const Case cases[] = {
      {"flipped.xz", flipped, "corrupt"},
      {"check.bin", bad_check, "corrupt"},
      {"cut.xz", good.substr(0, good.size() - 7), "cut short"},
      {"garbage.xz", good + "garbage!", "xz data damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_bytes(dir + "/" + c.name, c.bytes);
    // A new capture for each case, so that a message about an earlier file cannot satisfy the
    // checks.
    CaptureInterface capture;
    CaptureScope scope(capture);
    EXPECT_EQ(open_and_read(dir + "/" + c.name), "<error>");
    EXPECT_TRUE(capture.has_message_containing(std::string(c.name) + ": xz data damaged"))
        << capture.all_text();
    EXPECT_TRUE(capture.has_message_containing(c.cause)) << capture.all_text();
  }
}

}  // namespace
