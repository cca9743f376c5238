// Archives written by the archive tools themselves (tar, gzip, zip) are read
// back member by member: every member's bytes equal the file the tool
// stored, every file is listed.  The LHA fixtures, made by tools/ (no Debian
// tool writes LHA), are checked the other way round: lhasa extracts and
// lists them, and what it gives equals what this reader gives.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/files.h"
#include "streams/archive.h"
#include "streams/archive_fixture.h"
#include "streams/mime.h"
#include "streams/url_stream.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

bool have_tool(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool run(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Every regular file under `root`, by its path relative to `root`.
void list_files(const std::string& root, const std::string& relative,
                std::map<std::string, std::string>* out) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (stat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      list_files(root, rel, out);
    else if (S_ISREG(st.st_mode))
      (*out)[rel] = read_file_bytes(root + "/" + rel);
  }
  closedir(d);
}

// Reads every member `files` names from `archive` and compares.
void expect_members(const std::string& archive, const std::map<std::string, std::string>& files) {
  SCOPED_TRACE(archive);
  const std::vector<ArchiveEntry>* entries = archive_entries(archive.c_str());
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->size(), files.size());
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    Drained d = read_member(archive + "#" + name);
    EXPECT_EQ(d.last, 0);
    EXPECT_EQ(d.bytes.size(), bytes.size());
    EXPECT_TRUE(d.bytes == bytes);
  }
}

class ArchiveTools : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FIXTURES();
    work_ = temp_dir();
  }
  void TearDown() override { archive_release_all(); }

  // A tree of files to archive: the payload, an empty file, a name with
  // spaces, a path past tar's 100-character name field.
  std::string make_tree() {
    std::string tree = work_ + "/tree";
    std::string deep = "songs/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    EXPECT_TRUE(run("mkdir -p '" + tree + "/" + deep + "'"));
    std::string payload = read_file_bytes(archive_fixture_dir() + "/payload.bin");
    write_file_bytes(tree + "/payload.bin", payload);
    write_file_bytes(tree + "/empty.txt", "");
    write_file_bytes(tree + "/songs/name with spaces.mid", payload.substr(1000, 5000));
    write_file_bytes(tree + "/" + deep + "/deep.mid", payload.substr(0, 30000));
    return tree;
  }
  std::string work_;
};

TEST_F(ArchiveTools, TarZipAndGzipArchivesReadBackAsTheToolsWroteThem) {
  if (!have_tool("tar") || !have_tool("zip") || !have_tool("gzip")) GTEST_SKIP() << "tools missing";
  CaptureInterface capture;
  CaptureScope scope(capture);
  const std::string tree = make_tree();
  std::map<std::string, std::string> files;
  list_files(tree, "", &files);
  ASSERT_EQ(files.size(), 4u);
  const std::string in_tree = "cd '" + tree + "' && ";
  for (const char* format : {"gnu", "pax", "ustar", "oldgnu"}) {
    std::string archive = work_ + "/" + format + ".tar";
    ASSERT_TRUE(run(in_tree + "tar --format=" + format + " -cf '" + archive + "' *"));
    expect_members(archive, files);
  }
  std::string tgz = work_ + "/songs.tgz";
  ASSERT_TRUE(run(in_tree + "tar -czf '" + tgz + "' *"));
  expect_members(tgz, files);
  std::string deflated = work_ + "/deflated.zip", stored = work_ + "/stored.zip";
  ASSERT_TRUE(run(in_tree + "zip -q -r -9 '" + deflated + "' ."));
  ASSERT_TRUE(run(in_tree + "zip -q -r -0 '" + stored + "' ."));
  expect_members(deflated, files);
  expect_members(stored, files);
  // A stub in front, offsets left as they were, and adjusted by zip -A.
  std::string stub(3000, '#');
  std::string sfx = work_ + "/sfx.zip", adjusted = work_ + "/adjusted.zip";
  write_file_bytes(sfx, stub + read_file_bytes(deflated));
  write_file_bytes(adjusted, stub + read_file_bytes(deflated));
  ASSERT_TRUE(run("zip -q -A '" + adjusted + "'"));
  expect_members(sfx, files);
  expect_members(adjusted, files);

  // gzip: one member, and two members one after the other.
  const std::string& payload = files.at("payload.bin");
  std::string one = work_ + "/one.mid.gz", two = work_ + "/two.mid.gz";
  ASSERT_TRUE(run("gzip -c -9 '" + tree + "/payload.bin' > '" + one + "'"));
  ASSERT_TRUE(run("head -c 20000 '" + tree + "/payload.bin' | gzip -c > '" + two + "' && " +
                  "tail -c +20001 '" + tree + "/payload.bin' | gzip -c -1 >> '" + two + "'"));
  for (const std::string& gz : {one, two}) {
    SCOPED_TRACE(gz);
    OpenedFile* f = open_stream_file(gz.c_str(), 1, 1);
    ASSERT_NE(f, nullptr);
    Drained d = drain_stream(f->stream);
    close_stream_file(f);
    EXPECT_EQ(d.last, 0);
    EXPECT_TRUE(d.bytes == payload);
  }
  EXPECT_EQ(capture.all_text(), "");
}

TEST_F(ArchiveTools, LhasaExtractsAndListsTheLhaFixturesAsThisReaderDoes) {
  if (!have_tool("lha")) GTEST_SKIP() << "lhasa missing";
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string lha_dir = archive_fixture_dir() + "/lha";
  DIR* d = opendir(lha_dir.c_str());
  ASSERT_NE(d, nullptr);
  int archives = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".lzh") continue;
    // This lhasa has no -lh2- and -lh3- decoders, and it reads only the
    // 32-bit sizes, which size64.lzh gets wrong on purpose.
    if (name.compare(0, 3, "lh2") == 0 || name.compare(0, 3, "lh3") == 0 || name == "size64.lzh")
      continue;
    std::string archive = lha_dir + "/" + name;
    std::string out = work_ + "/x-" + name;
    // PMarc's -pm2- member of the fixture is filler that nothing decodes.
    bool pmarc = name == "pmarc.lzh";
    ASSERT_TRUE(run("mkdir -p '" + out + "' && cd '" + out + "' && lha -xq '" + archive + "'") ||
                pmarc)
        << name;
    std::map<std::string, std::string> files;
    list_files(out, "", &files);
    if (pmarc) files.erase("packed.bin");
    // MacLHA: lhasa keeps the MacBinary header this reader drops.
    if (name == "maclha.lzh") files["dir/payload.bin"].erase(0, 128);
    SCOPED_TRACE(name);
    const std::vector<ArchiveEntry>* entries = archive_entries(archive.c_str());
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->size(), files.size() + (pmarc ? 1 : 0));
    for (const auto& [member, bytes] : files) {
      Drained got = read_member(archive + "#" + member);
      EXPECT_EQ(got.last, 0) << member;
      EXPECT_TRUE(got.bytes == bytes) << member;
    }
    ++archives;
  }
  closedir(d);
  EXPECT_GT(archives, 25);
}

}  // namespace

namespace {

// BinHex as tools/ writes it (the mail fixtures' BinHex parts): hexbin of
// macutils decodes it, every CRC checked, to the data fork this decoder
// gives.
TEST(BinHexTool, HexbinReadsWhatTheGeneratorWritesAsThisDecoderDoes) {
  if (!have_tool("hexbin") || !have_tool("python3")) GTEST_SKIP() << "hexbin missing";
  const std::string work = temp_dir();
  std::string payload = read_file_bytes(archive_fixture_dir() + "/payload.bin").substr(0, 20000);
  write_file_bytes(work + "/data.bin", payload);
  std::string script = "import sys; sys.path.insert(0, '" + source_dir() + "/tools'); "
                       "import make_archive_fixtures as m; "
                       "open(sys.argv[2], 'wb').write(m.binhex_encode(b'x.mid', "
                       "open(sys.argv[1], 'rb').read()))";
  ASSERT_TRUE(run("python3 -c \"" + script + "\" '" + work + "/data.bin' '" + work + "/x.hqx'"));
  ASSERT_TRUE(run("cd '" + work + "' && hexbin x.hqx"));
  std::string macbinary = read_file_bytes(work + "/x.mid.bin");
  ASSERT_GE(macbinary.size(), 128 + payload.size());
  EXPECT_TRUE(macbinary.substr(128, payload.size()) == payload);

  std::string text = read_file_bytes(work + "/x.hqx");
  std::unique_ptr<UrlStream, StreamCloser> s(
      binhex_stream_open(memory_stream_open(text.data(), text.size(), false), true));
  ASSERT_TRUE(s);
  Drained d = drain_stream(s.get());
  EXPECT_EQ(d.last, 0);
  ASSERT_GE(d.bytes.size(), 128 + payload.size());
  EXPECT_TRUE(d.bytes.substr(128, payload.size()) == payload);
}

}  // namespace
