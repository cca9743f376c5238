// Header sizes that the data cannot hold, members that expand past their
// declared size, names that look like paths or commands.
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/archive.h"
#include "streams/archive_builders.h"
#include "streams/archive_fixture.h"
#include "streams/files.h"
#include "streams/gzip_fixture.h"
#include "support/capture_interface.h"

// The largest single allocation while `tracking` is on: a reader that sizes
// a buffer from a header field instead of from the data shows up here.
namespace {
std::atomic<bool> tracking{false};
std::atomic<size_t> largest_allocation{0};

void* tracked_alloc(size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (n > seen && !largest_allocation.compare_exchange_weak(seen, n)) {
    }
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return tracked_alloc(n); }
void* operator new[](size_t n) { return tracked_alloc(n); }
// The nothrow forms too (a sort's scratch buffer): all of them pair with the
// deletes below.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string base64(const std::string& data) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < data.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? k[v & 63] : '=';
    if (i % 57 == 54) out += '\n';
  }
  return out + "\n";
}

// A mail whose one attachment is `data` under `name`.
std::string mail_with(const std::string& name, const std::string& data) {
  return "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n"
         "Content-Type: application/octet-stream; name=\"" + name +
         "\"\nContent-Transfer-Encoding: base64\n\n" + base64(data) + "--XX--\n";
}

class ArchiveHazards : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    archive_member_opener = archive_member_open;  // as the driver does
  }
  void TearDown() override {
    archive_member_opener = nullptr;
    archive_release_all();
  }

  // The entries of `bytes` written as `file`; -1 when it cannot be opened.
  int count_entries(const std::string& file, const std::string& bytes) {
    write_file_bytes(dir + "/" + file, bytes);
    std::string name = dir + "/" + file;
    if (file.size() > 5 && file.substr(file.size() - 5) == ".mime") name = "mail:" + name;
    const std::vector<ArchiveEntry>* entries = archive_entries(name.c_str());
    return entries ? static_cast<int>(entries->size()) : -1;
  }
  std::string dir;
};

TEST_F(ArchiveHazards, TarSizesBeyondTheDataListNothingAndAllocateNothing) {
  const std::string fields[] = {"77777777777", "17777777777", "10000000000", "00000100000",
                                std::string("\x80\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12)};
  char k = 'a';
  for (const std::string& size : fields) {
    SCOPED_TRACE(k);
    std::string tar = tar_member("ok.mid", "fine") + tar_header("big.mid", size) + "short";
    std::string file(1, k++);
    EXPECT_EQ(count_entries(file + ".tar", tar), 1);
    // Read through a decompressor, the data would be held in memory.
    EXPECT_EQ(count_entries(file + ".tgz", gzip_bytes(tar)), 1);
  }
  EXPECT_EQ(read_member(dir + "/a.tgz#ok.mid").bytes, "fine");
}

// The members of a tgz are vouched for only by the gzip trailer after the
// tar's end blocks.  In stored blocks a changed byte still decodes, so only
// the trailer can tell.
TEST_F(ArchiveHazards, TgzMembersThatTheTrailerDisownsAreDropped) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string tar = tar_member("a.mid", std::string(3000, 'a')) +
                    tar_member("b.mid", std::string(700, 'b')) + tar_end();
  std::string good = gzip_bytes(tar, nullptr, 0);
  std::string data_flip = good;
  data_flip[10 + 5 + 512 + 100] ^= 0x01;  // inside a.mid's data
  std::string crc_flip = good;
  crc_flip[good.size() - 8] ^= 0x01;
  std::string cut = good.substr(0, good.size() - 4);  // length field lost
  struct Case {
    const char* what;
    const std::string& bytes;
    int entries;
    const char* message;
  } cases[] = {{"intact", good, 2, nullptr},
               {"a changed data byte", data_flip, 0, "gzip data damaged: CRC-32 mismatch"},
               {"a changed trailer CRC", crc_flip, 0, "gzip data damaged: CRC-32 mismatch"},
               // The bytes read are right, but nothing vouches for them.
               {"the trailer cut short", cut, 2, "gzip data damaged: the trailer is cut short"}};
  char k = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file(1, k++);
    EXPECT_EQ(count_entries(file + ".tgz", c.bytes), c.entries);
    if (c.message) {
      EXPECT_TRUE(capture.has_message_containing(file + ".tgz: " + c.message));
    }
    archive_release_all();
  }
  EXPECT_EQ(read_member(dir + "/a.tgz#b.mid").bytes, std::string(700, 'b'));
  EXPECT_FALSE(capture.has_message_containing("a.tgz"));
}

// A hard link serves the member it names as that member is: one too large
// to hold in memory inside a compressed archive is refused with the reason,
// through the link too.
TEST_F(ArchiveHazards, AHardLinkKeepsTheReasonItsMemberCannotBeRead) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  const size_t big = (size_t{1} << 29) + 512;
  char size[13];
  std::snprintf(size, sizeof size, "%011zo", big);
  const std::string tail = tar_header("link.bin", "00000000000", '1', "big.bin") + tar_end();
  // Streamed through zlib: the 512 MiB of zeros are never held at once.
  const std::string path = dir + "/big.tgz";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  auto feed = [&](const std::string& bytes, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    unsigned char out[65536];
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      deflate(&z, flush);
      std::fwrite(out, 1, sizeof out - z.avail_out, file);
    } while (z.avail_out == 0);
  };
  feed(tar_header("big.bin", size), Z_NO_FLUSH);
  for (size_t done = 0; done < big; done += zeros.size())
    feed(big - done < zeros.size() ? zeros.substr(0, big - done) : zeros, Z_NO_FLUSH);
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  std::fclose(file);

  for (const char* member : {"big.bin", "link.bin"}) {
    SCOPED_TRACE(member);
    capture.clear();
    bool opened = true;
    read_member(path + "#" + member, &opened);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(capture.has_message_containing("a member this large inside a compressed"))
        << capture.all_text();
  }
  const std::vector<ArchiveEntry>* entries = archive_entries(path.c_str());
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].method, METHOD_UNSUPPORTED);
  EXPECT_EQ((*entries)[1].uncompressed_size, static_cast<int64_t>(big));
}

// A central directory recorded as 1 GiB (a sparse file: its one record,
// then a hole) is read a piece at a time, never held at once.
TEST_F(ArchiveHazards, AZipDirectoryIsNotAllocatedAtItsRecordedSize) {
  const std::string local = zip_stored("ok.mid", "fine");
  std::string central;
  put_le(&central, 0x02014B50, 4);
  put_le(&central, 20, 2);
  put_le(&central, 20, 2);
  put_le(&central, 0, 2);  // flags
  put_le(&central, 0, 2);  // stored
  put_le(&central, 0, 4);  // time, date
  put_le(&central, crc_of("fine"), 4);
  put_le(&central, 4, 4);
  put_le(&central, 4, 4);
  put_le(&central, 6, 2);  // name
  put_le(&central, 0, 2);
  put_le(&central, 0, 2);
  put_le(&central, 0, 2);
  put_le(&central, 0, 2);
  put_le(&central, 0, 4);
  put_le(&central, 0, 4);  // the local header's offset
  central += "ok.mid";
  const uint32_t hole = 1u << 30;
  std::string end;
  put_le(&end, 0x06054B50, 4);
  put_le(&end, 0, 4);  // disks
  put_le(&end, 1, 2);
  put_le(&end, 1, 2);
  put_le(&end, static_cast<uint32_t>(central.size()) + hole, 4);
  put_le(&end, static_cast<uint32_t>(local.size()), 4);
  put_le(&end, 0, 2);
  const std::string path = dir + "/sparse.zip";
  write_file_bytes(path, local + central);
  FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fseeko(file, static_cast<off_t>(local.size() + central.size()) + hole, SEEK_SET), 0);
  std::fwrite(end.data(), 1, end.size(), file);
  std::fclose(file);

  largest_allocation = 0;
  tracking = true;
  const std::vector<ArchiveEntry>* entries = archive_entries(path.c_str());
  tracking = false;
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_LT(largest_allocation.load(), size_t{4} << 20);
  EXPECT_EQ(read_member(path + "#ok.mid").bytes, "fine");
}

TEST_F(ArchiveHazards, ZipSizesBeyondTheDataEndTheListing) {
  std::string ok = zip_stored("ok.mid", "fine");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"compressed size near 2 GiB", ok + zip_local("big.mid", 0, "abc", 3, 0, 0, 0x7FFFFFF0)},
      {"sizes of 4 GiB", ok + zip_local("big.mid", 8, "abc", 0xFFFFFFFF, 0, 0, 0xFFFFFFFF)},
      {"name longer than the file", ok + zip_local("", 0, "", 0, 0).substr(0, 26) + "\xff\x7f\x00\x00"},
      {"descriptor without a directory", ok + zip_local("d.mid", 8, "", 0, 0, 0x0008)},
  };
  char k = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file(1, k++);
    EXPECT_EQ(count_entries(file + ".zip", c.bytes), 1);
    // Inside a mail, the zip is read from memory and its data copied.
    EXPECT_EQ(count_entries(file + ".mime", mail_with("inner.zip", c.bytes)), 1);
  }
}

TEST_F(ArchiveHazards, LhaHeaderSizesBeyondTheDataEndTheListing) {
  std::string ok = lha_level0("-lh0-", "ok.mid", "fine", 4, lha_crc("fine"));
  // Level 2: a header size of 0xFFF0 in a file of a few bytes.
  std::string level2 = std::string("\xF0\xFF", 2) + "-lh0-" + std::string(16, '\0');
  level2[20] = 2;
  // Level 1: an extended header size that runs past the data.
  std::string level1 = lha_level0("-lh0-", "", "", 0, 0);
  level1[20] = 1;
  level1[0] = static_cast<char>(level1[0] + 3);
  level1 += "U\xF0\xFF";
  // A compressed size near 2 GiB.
  std::string big = lha_level0("-lh5-", "big.mid", "xyz", 100, 0);
  big[7] = '\xF0'; big[8] = '\xFF'; big[9] = '\xFF'; big[10] = '\x7F';
  for (const std::string& tail : {level2, level1, big}) {
    EXPECT_EQ(count_entries("l.lzh", ok + tail), 1);
    archive_release_all();
  }
}

TEST_F(ArchiveHazards, AMemberCannotExpandPastItsDeclaredSize) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string zeros(4 << 20, '\0');
  std::string packed = deflate_raw(zeros);
  std::string zip = zip_local("bomb.mid", 8, packed, 1000, crc_of(zeros.substr(0, 1000))) +
                    zip_local("short.mid", 8, deflate_raw("tiny"), 5000, crc_of("tiny")) +
                    zip_local("true.mid", 8, deflate_raw("tiny"), 4, crc_of("tiny"));
  write_file_bytes(dir + "/bomb.zip", zip);
  Drained bomb = read_member(dir + "/bomb.zip#bomb.mid");
  EXPECT_EQ(bomb.last, -1);
  EXPECT_LE(bomb.bytes.size(), 1000u);
  // Data that ends before the declared size is cut, not a clean end.
  Drained cut = read_member(dir + "/bomb.zip#short.mid");
  EXPECT_EQ(cut.last, -1);
  Drained fine = read_member(dir + "/bomb.zip#true.mid");
  EXPECT_EQ(fine.last, 0);
  EXPECT_EQ(fine.bytes, "tiny");
  EXPECT_TRUE(capture.has_message_containing("bomb.zip#bomb.mid: the archive member is corrupt"));
}

TEST_F(ArchiveHazards, MemberNamesThatLookLikePathsAreOnlyNames) {
  std::string outside = dir + "/escape.mid";
  mkdir((dir + "/in").c_str(), 0755);
  std::string tar = tar_member("../escape.mid", "up") + tar_member("/tmp/abs-" + std::to_string(getpid()), "abs") + tar_end();
  write_file_bytes(dir + "/in/p.tar", tar);
  std::vector<ExpandedName> out = archive_expand_names({{dir + "/in/p.tar", false}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, dir + "/in/p.tar#../escape.mid");
  EXPECT_EQ(read_member(out[0].name).bytes, "up");
  EXPECT_EQ(read_member(out[1].name).bytes, "abs");
  EXPECT_FALSE(exists(outside));
  EXPECT_FALSE(exists("/tmp/abs-" + std::to_string(getpid())));
}

TEST_F(ArchiveHazards, NamesFromArchivesNeverRunACommand) {
  std::string flag = dir + "/flag";
  std::string command = "touch " + flag + " |";
  write_file_bytes(dir + "/c.zip", zip_stored(command, "data"));
  std::vector<ExpandedName> out = archive_expand_names({{dir + "/c.zip", false}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].derived);
  {
    std::unique_ptr<OpenedFile, OpenedFileCloser> f(
        open_stream_file(out[0].name.c_str(), 1, 0, NAME_DERIVED));
    ASSERT_TRUE(f);
    EXPECT_EQ(drain_stream(f->stream).bytes, "data");
  }
  // Gone from the archive, the member's name is still no command.
  archive_release_all();
  unlink((dir + "/c.zip").c_str());
  EXPECT_FALSE(open_stream_file(out[0].name.c_str(), 1, 0, NAME_DERIVED));
  // Nor is an archive's own name, whoever gave it.
  EXPECT_FALSE(archive_member_open(("mail:" + command + "#part1").c_str()));
  EXPECT_FALSE(exists(flag));
}

}  // namespace
