// Archive kinds and member opening: a corpus song and patch out of every
// kind unchanged, mail parts in each transfer encoding, entry lists, names,
// and archives cut or damaged anywhere.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/archive.h"
#include "streams/archive_fixture.h"
#include "streams/files.h"
#include "support/capture_interface.h"

namespace {

// Reads corpus songs and patches out of archives and compares them with the plain files. The
// CorpusArchives fixture loads the expected bytes and sets two global hooks, one that collects
// report texts and one that lets the file opener reach members by "archive#member" names.
// DamagedArchives builds on it: its check() writes an altered archive, lists it, reads the listed
// members and counts how many came out intact. Lists returned by archive_entries are used through
// plain pointers, so archive_release_all comes after their last use.
TEST(ArchiveTypes, TheNameChoosesTheType) {
  struct Case {
    const char* name;
    int type;
  };
  // The ending of the part before '#' decides, in either letter case, or a leading "mail:",
  // "mime:" or "dir:". So "x.tar#y.zip" is a tar, "my#song.mid" is nothing because "my" has no
  // ending, and "song.mid.gz" is no archive although "a.tar.gz" is one.
  const Case cases[] = {
      {"a.tar", ARCHIVE_TAR},        {"A.TAR#x.mid", ARCHIVE_TAR},  {"a.tar.gz", ARCHIVE_TGZ},
      {"a.tgz#m", ARCHIVE_TGZ},      {"a.Zip", ARCHIVE_ZIP},        {"a.zip#", ARCHIVE_ZIP},
      {"a.lzh", ARCHIVE_LZH},        {"a.LHA#x", ARCHIVE_LZH},      {"x.mime", ARCHIVE_MIME},
      {"mail:box", ARCHIVE_MIME},    {"MIME:box#part1", ARCHIVE_MIME}, {"dir/", ARCHIVE_DIR},
      {"dir\\", ARCHIVE_DIR},        {"dir:", ARCHIVE_DIR},         {"DIR:songs", ARCHIVE_DIR},
      {"x.tar#y.zip", ARCHIVE_TAR},  {"song.mid", -1},              {"a.zip.mid", -1},
      {"my#song.mid", -1},           {"song.mid.gz", -1},           {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_type_of(c.name), c.type) << c.name;
}

// Fixture for tests that need the corpus files. SetUp and TearDown must stay paired: the hooks are
// globals, and a hook left in place would act on whatever test runs next.
class CorpusArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CORPUS();
    REQUIRE_FIXTURES();
    dir = archive_fixture_dir();
    song = read_file_bytes(corpus_song());
    patch = read_file_bytes(corpus_patch());
    // The list is static and outlives a single test, so messages of an earlier test would
    // otherwise be counted here.
    reports.clear();
    // The lambda captures nothing and so has no access to the fixture object; this is why the list
    // it fills is a static member.
    archive_report = [](const char* text) { reports.push_back(text); };
    archive_member_opener = archive_member_open;  // as the driver does
  }
  void TearDown() override {
    archive_report = nullptr;
    archive_member_opener = nullptr;
    archive_release_all();
  }
  // Counts the reports that contain the text; a report holding it twice still counts once.
  static int reports_containing(const std::string& part) {
    int n = 0;
    for (const std::string& r : reports) n += r.find(part) != std::string::npos;
    return n;
  }

  // Through the file opener, as the readers open files.
  std::string open_and_read(const std::string& name) {
    // The smart pointer closes the file on each way out of this function, after the stream inside
    // it has been drained.
    std::unique_ptr<OpenedFile, OpenedFileCloser> f(open_stream_file(name.c_str(), 1, 0));
    if (!f) return "<not opened>";
    Drained d = drain_stream(f->stream, 1500);
    // A final read result of 0 means a clean end. After an error the bytes read so far are dropped
    // in favour of a marker, so a partly read member cannot be taken for a whole one.
    return d.last == 0 ? d.bytes : "<read error>";
  }

  std::string dir;
  std::string song;
  std::string patch;
  static std::vector<std::string> reports;
};
std::vector<std::string> CorpusArchives::reports;

TEST_F(CorpusArchives, SongAndPatchComeOutOfEveryKindUnchanged) {
  // Each archive holds the same two members, one at the top and one below "inst/", so a single
  // loop covers the containers and the compression methods alike.
  for (const char* archive : {"songs.tar", "songs.tgz", "songs.zip", "songs-implode.zip",
                              "songs-lh5.lzh", "songs-lh6.lzh", "songs-lh1.lzh", "songs-lz5.lzh",
                              "songs.mime"}) {
    SCOPED_TRACE(archive);
    std::string base = dir + "/" + archive;
    // Comparing inside EXPECT_TRUE keeps the binary contents of both strings out of a failure
    // message, which EXPECT_EQ would print.
    EXPECT_TRUE(open_and_read(base + "#song.mid") == song);
    EXPECT_TRUE(open_and_read(base + "#inst/patch.pat") == patch);
  }
  // The "mail:" form names the same message.
  EXPECT_TRUE(open_and_read("mail:" + dir + "/songs.mime#song.mid") == song);
  // Whole archives end as they should: nothing to report.
  EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(CorpusArchives, MailPartsDecodeFromEachTransferEncoding) {
  std::string mail = dir + "/songs.mime";
  const std::vector<ArchiveEntry>* entries = archive_entries(mail.c_str());
  ASSERT_TRUE(entries);
  // A set ignores the order of the parts, and it would also hide a name that is listed twice.
  std::set<std::string> names;
  for (const ArchiveEntry& e : *entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"part1", "song.mid", "inst/patch.pat", "quoted.mid",
                                          "uu.mid", "sniffed.mid", "hqx.mid", "packed.mid",
                                          "zipped.mid"}));
  // These parts all hold the song, so one expected value serves them. "hqx.mid" is left out
  // because it gains a header and padding, and is taken apart below.
  for (const char* member : {"quoted.mid", "uu.mid", "sniffed.mid", "packed.mid", "zipped.mid"}) {
    SCOPED_TRACE(member);
    EXPECT_TRUE(open_and_read(mail + "#" + member) == song);
  }
  EXPECT_EQ(open_and_read(mail + "#part1"), "Hello, here are the files.");

  // BinHex comes out as MacBinary: header, then the data fork padded.
  std::string mac = open_and_read(mail + "#hqx.mid");
  // The data fork is rounded up to whole blocks of 128 bytes: a song of 300 bytes gives (300 +
  // 127) / 128 = 3 blocks, so 128 + 384 = 512 bytes in all. This must be an ASSERT, since the
  // lines below index into the header.
  ASSERT_EQ(mac.size(), 128 + (song.size() + 127) / 128 * 128);
  EXPECT_EQ(mac[0], 0);
  // The second header byte is the length of the name that follows it, 7 for "hqx.mid".
  EXPECT_EQ(mac[1], 7);
  EXPECT_EQ(mac.substr(2, 7), "hqx.mid");
  EXPECT_EQ(mac.substr(65, 8), "MidiTVOD");
  // The fork length is stored with its highest byte first: 0, 0, 1, 44 would be 256 + 44 = 300.
  // Without the casts to unsigned char, a byte of 0x80 or more would be extended with its sign
  // where char is signed, and spoil the sum.
  size_t length = (static_cast<unsigned char>(mac[83]) << 24) |
                  (static_cast<unsigned char>(mac[84]) << 16) |
                  (static_cast<unsigned char>(mac[85]) << 8) | static_cast<unsigned char>(mac[86]);
  EXPECT_EQ(length, song.size());
  EXPECT_TRUE(mac.substr(128, song.size()) == song);
  EXPECT_EQ(mac.substr(128 + song.size()), std::string(mac.size() - 128 - song.size(), '\0'));
}

TEST_F(CorpusArchives, EntryListsShowWhereTheDataLives) {
  // Three lists are held at once, so a list has to stay valid while further archives are being
  // read.
  const std::vector<ArchiveEntry>* tar = archive_entries((dir + "/songs.tar").c_str());
  const std::vector<ArchiveEntry>* tgz = archive_entries((dir + "/songs.tgz").c_str());
  const std::vector<ArchiveEntry>* zip = archive_entries((dir + "/songs.zip").c_str());
  ASSERT_TRUE(tar && tgz && zip);
  ASSERT_EQ(tar->size(), 2u);
  ASSERT_EQ(tgz->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // A plain tar is read in place; a compressed one is held in memory.
    EXPECT_EQ((*tar)[i].method, METHOD_STORED);
    EXPECT_FALSE((*tar)[i].data);
    // Tar files are made of 512-byte blocks and a member's data begins on a block of its own, so
    // an offset that is no multiple of 512 would point into a header or into other data.
    EXPECT_EQ((*tar)[i].data_offset % 512, 0);
    EXPECT_EQ((*tgz)[i].method, METHOD_DEFLATE);
    EXPECT_TRUE((*tgz)[i].data);
    // Entries keep the order of the archive, the song first and the patch second, which is what
    // lets the index choose the expected size.
    EXPECT_EQ((*tgz)[i].uncompressed_size, static_cast<int64_t>(i == 0 ? song.size() : patch.size()));
  }
  // The zip's directory entry "inst/" is not a member.
  ASSERT_EQ(zip->size(), 2u);
  EXPECT_EQ((*zip)[0].name, "song.mid");
  EXPECT_EQ((*zip)[0].method, METHOD_DEFLATE);
  EXPECT_EQ((*zip)[1].name, "inst/patch.pat");
  EXPECT_EQ((*zip)[1].method, METHOD_STORED);
}

TEST_F(CorpusArchives, MemberNamesIgnoreLetterCase) {
  // The copy has its ending in capitals too, so both the choice of the archive type and the search
  // for the member must ignore case.
  std::string upper = temp_dir() + "/SONGS.ZIP";
  write_file_bytes(upper, read_file_bytes(dir + "/songs.zip"));
  EXPECT_TRUE(open_and_read(dir + "/songs.zip#song.mid") == song);
  EXPECT_TRUE(open_and_read(upper + "#SONG.MID") == song);
  EXPECT_TRUE(open_and_read(upper + "#Inst/Patch.PAT") == patch);
  // Names must match in full; the beginning of a member's name does not open it.
  EXPECT_EQ(open_and_read(upper + "#song.mi"), "<not opened>");
}

TEST(ArchiveFixtures, StreamedZipTakesItsSizesFromTheCentralDirectory) {
  REQUIRE_FIXTURES();
  std::string zip = archive_fixture_dir() + "/descriptor.zip";
  // A streamed member has its sizes written after its data, so its local header cannot tell where
  // it ends.
  Drained first = read_member(zip + "#streamed.bin");
  Drained second = read_member(zip + "#second.txt");
  EXPECT_EQ(first.last, 0);
  EXPECT_TRUE(first.bytes == read_file_bytes(archive_fixture_dir() + "/payload.bin"));
  EXPECT_EQ(second.bytes, "second member\n");
  archive_release_all();
}

TEST(ArchiveFixtures, Zip64SizesAndEndRecordsAreRead) {
  REQUIRE_FIXTURES();
  std::string payload = read_file_bytes(archive_fixture_dir() + "/payload.bin");
  // Sizes in the Zip64 extra field; then streamed members whose descriptors
  // hold 8-byte sizes, with the directory found through the Zip64 end
  // record, or (no such record) just before the end record.
  const struct {
    const char* archive;
    const char* first;
    const char* second;
  } cases[] = {{"zip64.zip", "deflated.bin", "stored.txt"},
               {"zip64-streamed.zip", "streamed.bin", "second.txt"},
               {"zip64-bare.zip", "streamed.bin", "second.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string zip = archive_fixture_dir() + "/" + c.archive;
    const std::vector<ArchiveEntry>* entries = archive_entries(zip.c_str());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u);
    Drained first = read_member(zip + "#" + c.first);
    Drained second = read_member(zip + "#" + c.second);
    EXPECT_EQ(first.last, 0);
    EXPECT_TRUE(first.bytes == payload);
    EXPECT_EQ(second.last, 0);
    EXPECT_EQ(second.bytes, "second member\n");
  }
  archive_release_all();
}

// Archives cut or damaged anywhere: nothing hangs or crashes, and a member
// that reads to a clean end holds its true bytes wherever the archive can
// tell (zip and LHA keep check values of their members, a tgz its gzip
// trailer; tar and mail parts have none).
class DamagedArchives : public CorpusArchives {
 protected:
  // Members that were listed, sorted by how reading them went. A member missing from the list
  // counts in neither field.
  struct Outcome {
    int intact = 0;
    int failed = 0;
  };
  // What a member of the fixtures holds, when it is a plain copy.
  const std::string* expected_bytes(const std::string& name) const {
    if (name == "inst/patch.pat") return &patch;
    for (const char* n : {"song.mid", "quoted.mid", "uu.mid", "sniffed.mid", "packed.mid", "zipped.mid"})
      if (name == n) return &song;
    // "part1" and "hqx.mid" end up here: the one is plain text and the other comes out wrapped as
    // MacBinary, so neither equals a corpus file.
    return nullptr;
  }
  Outcome check(const std::string& damaged, const std::string& path, const std::string& prefix,
                bool verified) {
    Outcome o;
    write_file_bytes(path, damaged);
    // An archive that yields no list leaves both counts at 0, which the callers accept as an
    // outcome.
    const std::vector<ArchiveEntry>* entries = archive_entries((prefix + path).c_str());
    for (size_t i = 0; entries && i < entries->size(); ++i) {
      const std::string name = (*entries)[i].name;
      bool opened = false;
      Drained d = read_member(prefix + path + "#" + name, &opened, 999);
      if (!opened || d.last != 0) {
        ++o.failed;
        continue;
      }
      ++o.intact;
      const std::string* expected = expected_bytes(name);
      // Without a check value, changed bytes can still read to a clean end, so for such archives
      // the contents are not compared.
      if (verified && expected) {
        EXPECT_TRUE(d.bytes == *expected) << path << "#" << name;
      }
    }
    archive_release_all();
    return o;
  }
};

TEST_F(DamagedArchives, CutAnywhereListsOnlyTheWholeMembersBeforeTheCut) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string work = temp_dir();
  for (const char* archive : {"songs.tar", "songs.tgz", "songs.zip", "songs-implode.zip",
                              "songs-lh5.lzh", "songs-lh1.lzh", "songs.mime"}) {
    SCOPED_TRACE(archive);
    std::string original = read_file_bytes(dir + "/" + archive);
    std::string prefix = std::string(archive) == "songs.mime" ? "mail:" : "";
    int previous = 0;
    int most = 0;
    reports.clear();
    for (int k = 0; k < 40; ++k) {
      // Cuts run from an empty file up to 39/40 of the size: 100000 bytes are cut at 0, 2500, 5000
      // and so on up to 97500. The whole archive is never among them.
      size_t cut = original.size() * static_cast<size_t>(k) / 40;
      // The number makes a new path for each cut, and keeping the archive name at the end
      // preserves the ending that chooses the type.
      std::string path = work + "/cut" + std::to_string(k) + "-" + archive;
      // Cut data never reads as a whole member: every member listed is true.
      Outcome o = check(original.substr(0, cut), path, prefix, true);
      EXPECT_EQ(o.failed, 0) << "cut at " << cut;
      // A later cut keeps all the bytes of an earlier one, so the number of whole members may grow
      // but not shrink.
      EXPECT_GE(o.intact, previous) << "cut at " << cut;
      previous = o.intact;
      most = std::max(most, o.intact);
      if (k == 0) {
        EXPECT_EQ(o.intact, 0);
      }
    }
    // Without this, a reader that lists nothing at all would pass the checks in the loop.
    EXPECT_GE(most, 1);
    // Cuts inside the archive are reported (those between its members or
    // in a mail's epilogue need not be).
    EXPECT_GE(reports_containing(": Archive damaged or cut short; later members left out"), 20);
  }
}

TEST_F(DamagedArchives, DamagedBytesGiveTrueBytesOrAnError) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string work = temp_dir();
  int failed = 0;
  struct Kind {
    const char* archive;
    bool verified;
  };
  for (const Kind& kind : {Kind{"songs.zip", true}, Kind{"songs-implode.zip", true},
                           Kind{"songs-lh6.lzh", true}, Kind{"songs-lz5.lzh", true},
                           Kind{"songs-lh1.lzh", true}, Kind{"songs.tar", false},
                           Kind{"songs.tgz", true}, Kind{"songs.mime", false}}) {
    std::string original = read_file_bytes(dir + "/" + kind.archive);
    std::string prefix = std::string(kind.archive) == "songs.mime" ? "mail:" : "";
    for (int k = 0; k < 30; ++k) {
      std::string bad = original;
      size_t at = (static_cast<size_t>(k) * 7907 + static_cast<size_t>(k) * k * 131) % bad.size();
      bad[at] = static_cast<char>(bad[at] ^ 0x5A);
      std::string path = work + "/bad" + std::to_string(k) + "-" + kind.archive;
      failed += check(bad, path, prefix, kind.verified).failed;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(capture.has_message_containing("corrupt or cut short"));
}

}  // namespace
