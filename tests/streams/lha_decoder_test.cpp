// LHA members: every method and header level against the bytes they hold,
// sizes that end inside a match, cut and corrupted data, the "-lz5-"
// dictionary preset and broken code tables.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/archive.h"
#include "streams/archive_fixture.h"
#include "streams/lha_decoder.h"
#include "support/capture_interface.h"

namespace {

// An in-memory input for the decoder's read callback. It only borrows `data`, so the string must
// outlive the decode, and it notes the largest request so that a test can check how the decoder
// reads.
struct Source {
  const std::string* data;
  size_t pos = 0;
  size_t max_request = 0;
};

// Hands out at most the bytes that are left and returns their count. Past the end that count is 0,
// which is how a decoder meets a member that was cut short.
long read_source(void* p, void* buffer, long n) {
  auto* s = static_cast<Source*>(p);
  if (static_cast<size_t>(n) > s->max_request) s->max_request = static_cast<size_t>(n);
  size_t left = s->data->size() - s->pos;
  size_t count = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
  std::memcpy(buffer, s->data->data() + s->pos, count);
  s->pos += count;
  return static_cast<long>(count);
}

// Decodes `packed` directly; `declared` is the uncompressed size.
Drained decode(const char* method, const std::string& packed, long declared, long piece = 4096,
               Source* used = nullptr) {
  // A caller that passes its own Source can look at max_request afterwards; its data pointer may
  // start null because it is set here.
  Source local{&packed};
  Source* src = used ? used : &local;
  src->data = &packed;
  LhaDecoder* d = lha_decoder_open(read_source, method, static_cast<long>(packed.size()), declared,
                                   src);
  Drained out;
  if (!d) {
    // -2 marks a decoder that did not open, apart from 0 for a clean end and -1 for an error.
    out.last = -2;
    return out;
  }
  std::string buffer(static_cast<size_t>(piece), '\0');
  // The bound keeps a decoder that never reports an end from hanging the test.
  for (int guard = 0; guard < 10000000; ++guard) {
    long r = lha_decoder_read(d, buffer.data(), piece);
    if (r <= 0) {
      out.last = r;
      break;
    }
    out.bytes.append(buffer.data(), static_cast<size_t>(r));
  }
  lha_decoder_close(d);
  return out;
}

const char* const METHODS[] = {"lh0", "lh1", "lh2", "lh3", "lh4", "lh5",
                                "lh6", "lh7", "lzs", "lz5", "lz4"};

std::string lha_path(const char* method, int level) {
  return archive_fixture_dir() + "/lha/" + method + "-" + std::to_string(level) + ".lzh";
}
std::string member_of(int level) { return level ? "dir/payload.bin" : "payload.bin"; }

// The compressed bytes of the fixture's member, and its method text.
std::string packed_member(const char* method, int level) {
  std::string path = lha_path(method, level);
  const std::vector<ArchiveEntry>* entries = archive_entries(path.c_str());
  if (!entries || entries->empty()) return std::string();
  const ArchiveEntry& e = entries->front();
  return read_file_bytes(path).substr(static_cast<size_t>(e.data_offset),
                                      static_cast<size_t>(e.compressed_size));
}

class LhaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FIXTURES();
    payload = read_file_bytes(archive_fixture_dir() + "/payload.bin");
  }
  void TearDown() override { archive_release_all(); }
  std::string payload;
};

TEST_F(LhaTest, EveryMethodAndHeaderLevelGivesTheStoredBytes) {
  const long pieces[] = {1, 777, 65536};
  int k = 0;
  for (const char* method : METHODS) {
    for (int level = 0; level <= 2; ++level) {
      SCOPED_TRACE(std::string(method) + " level " + std::to_string(level));
      const std::vector<ArchiveEntry>* entries = archive_entries(lha_path(method, level).c_str());
      ASSERT_TRUE(entries);
      ASSERT_EQ(entries->size(), 1u);
      EXPECT_EQ(entries->front().name, member_of(level));
      bool opened = false;
      // k advances three times per method, so the level picks the piece size: level 0 is read byte
      // by byte, level 1 by 777 and level 2 by 65536.
      Drained d = read_member(lha_path(method, level) + "#" + member_of(level), &opened,
                              pieces[k++ % 3]);
      ASSERT_TRUE(opened);
      EXPECT_EQ(d.last, 0);
      EXPECT_TRUE(d.bytes == payload) << d.bytes.size() << " bytes of " << payload.size();
    }
  }
}

TEST_F(LhaTest, AdaptiveTreesSurviveTheirRebuilds) {
  // Over 32768 codes and positions: both trees of "-lh2-" are rebuilt.
  std::string many = read_file_bytes(archive_fixture_dir() + "/many-matches.bin");
  Drained d = read_member(archive_fixture_dir() + "/lha/lh2-many.lzh#many-matches.bin");
  EXPECT_EQ(d.last, 0);
  EXPECT_TRUE(d.bytes == many) << d.bytes.size() << " of " << many.size();
}

TEST_F(LhaTest, Lh3BlocksMayUseTheFixedPositionCode) {
  Drained d = read_member(archive_fixture_dir() + "/lha/lh3-fixed.lzh#payload.bin");
  EXPECT_EQ(d.last, 0);
  EXPECT_TRUE(d.bytes == payload);
}

TEST_F(LhaTest, SourceIsReadInPiecesOfAtMost512Bytes) {
  Source src{nullptr};
  std::string packed = packed_member("lh5", 1);
  // Asking for 65536 bytes at a time shows that the limit on input requests does not depend on the
  // size of the output request.
  Drained d = decode("-lh5-", packed, static_cast<long>(payload.size()), 65536, &src);
  EXPECT_TRUE(d.bytes == payload);
  EXPECT_LE(src.max_request, 512u);
  EXPECT_GT(src.max_request, 0u);
}

TEST_F(LhaTest, DeliversExactlyTheDeclaredSizeEvenInsideAMatch) {
  // The text block repeats 9000 bytes far behind it: its matches are long.
  size_t repeat_start = payload.find("line 0: the quick", 100);
  // The search starts at offset 100 to pass over a copy near the beginning. The sizes below are
  // computed from the result, and npos would wrap to small numbers: npos + 7 is 6.
  ASSERT_NE(repeat_start, std::string::npos);
  for (const char* name : {"lh5", "lh1", "lh2", "lz5", "lh6", "lh3"}) {
    std::string packed = packed_member(name, 1);
    std::string text = std::string("-") + name + "-";
    const char* method = text.c_str();
    // One byte, two ends within the repeated text and one byte short of the whole. The decoder has
    // to stop there although the packed data holds more.
    for (size_t declared : {size_t{1}, repeat_start + 4501, repeat_start + 7, payload.size() - 1}) {
      SCOPED_TRACE(std::string(method) + " declared " + std::to_string(declared));
      Drained d = decode(method, packed, static_cast<long>(declared), 1000);
      EXPECT_EQ(d.last, 0);
      EXPECT_TRUE(d.bytes == payload.substr(0, declared));
    }
  }
}

TEST_F(LhaTest, CutDataIsAnErrorNeverAShortCleanEnd) {
  for (const char* method : METHODS) {
    std::string packed = packed_member(method, 0);
    ASSERT_FALSE(packed.empty());
    std::string text = std::string("-") + method + "-";
    // At most 37 cuts per method, starting with no data at all; 1000 packed bytes give a step of
    // 28 and 36 cuts. Adding 1 keeps the step above 0 for members under 37 bytes.
    size_t step = packed.size() / 37 + 1;
    for (size_t cut = 0; cut < packed.size(); cut += step) {
      SCOPED_TRACE(text + " cut at " + std::to_string(cut));
      Drained d = decode(text.c_str(), packed.substr(0, cut), static_cast<long>(payload.size()));
      EXPECT_EQ(d.last, -1);
      EXPECT_LT(d.bytes.size(), payload.size());
      // Bytes delivered before the error must be a true prefix, so made-up output for the missing
      // input fails here.
      EXPECT_TRUE(payload.compare(0, d.bytes.size(), d.bytes) == 0);
    }
  }
}

TEST_F(LhaTest, CorruptDataEndsInAnErrorOrInTheRightBytes) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string dir = temp_dir();
  int errors = 0;
  for (const char* method : {"lh1", "lh2", "lh3", "lh5", "lh6", "lzs", "lz5"}) {
    std::string original = read_file_bytes(lha_path(method, 2));
    const std::vector<ArchiveEntry>* entries = archive_entries(lha_path(method, 2).c_str());
    ASSERT_TRUE(entries && entries->size() == 1);
    size_t start = static_cast<size_t>(entries->front().data_offset);
    size_t size = static_cast<size_t>(entries->front().compressed_size);
    for (size_t k = 0; k < 24; ++k) {
      std::string bad = original;
      // Spreads the damage over the packed data and flips one bit of the chosen byte: with 1000
      // bytes, k = 1 changes bit 1 of byte 919 and k = 2 changes bit 2 of byte 838.
      size_t at = start + (k * 7919) % size;
      bad[at] = static_cast<char>(bad[at] ^ (1 << (k % 8)));
      std::string path = dir + "/bad-" + method + "-" + std::to_string(k) + ".lzh";
      write_file_bytes(path, bad);
      Drained d = read_member(path + "#dir/payload.bin");
      SCOPED_TRACE(std::string(method) + " byte " + std::to_string(at));
      // A flip may happen to leave the output unchanged, but a clean end with wrong bytes is a
      // failure.
      if (d.last == 0) {
        EXPECT_TRUE(d.bytes == payload);
      } else {
        EXPECT_EQ(d.last, -1);
        ++errors;
      }
    }
  }
  // 7 methods with 24 flips each make 168 damaged members.
  EXPECT_GT(errors, 100);
  EXPECT_TRUE(capture.has_message_containing("corrupt or cut short"));
}

TEST_F(LhaTest, DirectoryEntriesDeliverNothingAndUnknownMethodsDoNotOpen) {
  std::string nothing;
  // A declared size of 1000 with no data still ends cleanly, since a directory has no contents.
  Drained d = decode("-lhd-", nothing, 1000);
  EXPECT_EQ(d.last, 0);
  EXPECT_TRUE(d.bytes.empty());
  EXPECT_EQ(decode("-pm2-", nothing, 10).last, -2);
  EXPECT_EQ(decode("-lh8-", nothing, 10).last, -2);
  EXPECT_EQ(decode("-lh5", nothing, 10).last, -2);
  // The dictionary size as a power of two: 15 stands for 32768 bytes. An unknown method gives -1.
  EXPECT_EQ(lha_method_dicbit("-lh6-"), 15);
  EXPECT_EQ(lha_method_dicbit("-lh7-"), 16);
  EXPECT_EQ(lha_method_dicbit("-lzs-"), 11);
  EXPECT_EQ(lha_method_dicbit("-pm2-"), -1);
}

TEST(LhaDecoder, Lz5DictionaryStartsWithItsPreset) {
  // One flag byte for four items: a match of 18 from 0xFEE, where LArc's
  // output starts (zeros there, as lhasa also reads them, not spaces), one
  // of 13 bytes from address 845 (the run of 'A's), the literal 'x', and a
  // match of 10 from the zeros of the preset.
  unsigned addr_start = 0xFEE;
  // The two 18s cancel: 65 * 13 = 845, where 65 is 'A' and each byte value fills 13 places. The
  // zeros below are taken from 256 * 13 + 512 = 3840, or 0xF00.
  unsigned addr_a = 18 + 65 * 13 - 18;
  unsigned addr_zero = 18 + 256 * 13 + 512 - 18;
  std::string packed;
  packed += static_cast<char>(0x04);  // item 2 is a literal
  for (auto [addr, length] : {std::pair{addr_start, 18u}, std::pair{addr_a, 13u},
                              std::pair{0u, 0u}, std::pair{addr_zero, 10u}}) {
    if (length == 0) {
      packed += 'x';
      continue;
    }
    packed += static_cast<char>(addr & 0xFF);
    // The low byte of the address comes first, then its upper four bits beside the length less 3.
    // Address 845 (0x34D) with length 13 becomes 0x4D 0x3A.
    packed += static_cast<char>(((addr >> 4) & 0xF0) | (length - 3));
  }
  // 18 + 13 + 1 + 10 = 42. The first match fills 0xFEE to 0xFFF and later output wraps to address
  // 0, so the preset at 845 and 0xF00 is still intact when it is copied.
  Drained d = decode("-lz5-", packed, 42);
  EXPECT_EQ(d.last, 0);
  EXPECT_EQ(d.bytes, std::string(18, '\0') + std::string(13, 'A') + "x" + std::string(10, '\0'));
}

TEST(LhaDecoder, ABrokenCodeTableFailsTheMemberNotTheProgram) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  // Block of one code; a code-length code of two lengths (1 and 2), which
  // leaves a quarter of the codes unused.
  std::string packed = {0x00, 0x01, 0x11, 0x40, 0x00, 0x00};
  // Codes of 1 and 2 bits cover 1/2 + 1/4 of the code space, so some bit patterns stand for no
  // symbol. The table must be refused before a byte is delivered.
  Drained d = decode("-lh5-", packed, 100);
  EXPECT_EQ(d.last, -1);
  EXPECT_TRUE(d.bytes.empty());
  EXPECT_TRUE(capture.has_message("Decode: Bad table (5)"));
}

}  // namespace
