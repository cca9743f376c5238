// Imploded zip members: the four variants chosen by the zip flags, matches
// reaching before the data, broken trees, cut and corrupted data.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/archive.h"
#include "streams/archive_fixture.h"
#include "streams/implode.h"
#include "support/capture_interface.h"

namespace {

// Tests the implode decoder in two ways. explode() feeds it compressed bytes from memory through a
// Source and read_source, which allows cut or handmade data and any variant number; other tests
// read members through the archive code. ImplodeTest joins the two by slicing the compressed bytes
// of a member out of the zip, using the offset and size from its entry. Results come back as a
// Drained, whose "last" tells a clean end (0) from an error (-1) or a decoder that did not open
// (-2).
struct Source {
  const std::string* data;
  size_t pos = 0;
};

// Hands out at most n bytes and moves on, returning 0 once the data is used up. n must not be
// negative: as a size_t it would become huge and everything left would be copied.
long read_source(void* p, void* buffer, long n) {
  auto* s = static_cast<Source*>(p);
  size_t left = s->data->size() - s->pos;
  size_t count = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
  std::memcpy(buffer, s->data->data() + s->pos, count);
  s->pos += count;
  return static_cast<long>(count);
}

// Runs the decoder until a read gives 0 or less and keeps that result. The decoder is given a
// pointer to the local Source, so it is closed before this function returns.
Drained explode(int variant, const std::string& packed, long declared) {
  Source src{&packed};
  ImplodeDecoder* d = implode_decoder_open(read_source, variant,
                                           static_cast<long>(packed.size()), declared, &src);
  Drained out;
  if (!d) {
    // Kept apart from -1 so that a test can tell a refused variant from a failed read.
    out.last = -2;
    return out;
  }
  char buffer[1000];
  for (;;) {
    long r = implode_decoder_read(d, buffer, sizeof buffer);
    if (r <= 0) {
      out.last = r;
      break;
    }
    out.bytes.append(buffer, static_cast<size_t>(r));
  }
  implode_decoder_close(d);
  return out;
}

// Loads the expected bytes and the path of the zip whose members are named after their variants.
class ImplodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FIXTURES();
    payload = read_file_bytes(archive_fixture_dir() + "/payload.bin");
    zip = archive_fixture_dir() + "/implode.zip";
  }
  void TearDown() override { archive_release_all(); }

  // The compressed bytes of member v<variant>.bin.
  std::string packed(int variant) {
    // The file is sliced at data_offset for compressed_size bytes, which leaves out the zip
    // headers. If the list or the member is missing the result is empty, so callers must check for
    // that before using it.
    const std::vector<ArchiveEntry>* entries = archive_entries(zip.c_str());
    if (!entries) return std::string();
    std::string name = "v";
    // Builds a single digit, which suffices for variants 0 to 3: variant 2 gives "v2.bin".
    name += static_cast<char>('0' + variant);
    name += ".bin";
    for (const ArchiveEntry& e : *entries)
      if (e.name == name)
        return read_file_bytes(zip).substr(static_cast<size_t>(e.data_offset),
                                           static_cast<size_t>(e.compressed_size));
    return std::string();
  }

  std::string payload;
  std::string zip;
};

TEST_F(ImplodeTest, ZipFlagsChooseTheVariantAndEachDecodes) {
  // v0: 8K dictionary and a literal tree (flag bits 1 and 2) ... v3: neither.
  const std::vector<ArchiveEntry>* entries = archive_entries(zip.c_str());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  for (const ArchiveEntry& e : *entries) {
    // The digit in the name is the expected variant, and the entry's method must be METHOD_IMPLODE
    // plus that number.
    int variant = e.name[1] - '0';
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, METHOD_IMPLODE + variant);
    Drained d = read_member(zip + "#" + e.name);
    EXPECT_EQ(d.last, 0);
    EXPECT_TRUE(d.bytes == payload) << d.bytes.size();
  }
}

TEST_F(ImplodeTest, MatchesBeforeTheFirstByteCopyZeros) {
  std::string path = archive_fixture_dir() + "/implode-early.zip";
  // Twelve bytes in all. The zeros are built by count because a plain literal would end at its
  // first zero byte.
  std::string expected = std::string(5, '\0') + "abc" + std::string(4, '\0');
  for (const char* member : {"early0.bin", "early3.bin"}) {
    SCOPED_TRACE(member);
    Drained d = read_member(path + "#" + member);
    EXPECT_EQ(d.last, 0);
    EXPECT_EQ(d.bytes, expected);
  }
}

TEST(Implode, BrokenTreesMakeTheMemberUnreadable) {
  struct Case {
    const char* what;
    int variant;
    std::string packed;
  };
  // The strings are given explicit lengths since some contain zero bytes, at which a plain literal
  // would stop.
  const Case cases[] = {
      {"literal tree of 16 lengths", 0, std::string("\x00\xF7", 2)},
      {"length tree of 80 lengths", 3, std::string("\x04\xF5\xF5\xF5\xF5\xF5", 6)},
      {"64 codes of one bit", 3, std::string("\x03\xF0\xF0\xF0\xF0", 5) + std::string("\x03\xF5\xF5\xF5\xF5", 5)},
      {"trees cut short", 2, std::string("\x03\xF5\xF5", 3)},
      {"nothing at all", 1, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drained d = explode(c.variant, c.packed, 100);
    // Broken trees show up as a failed read (-1) and not as a refused open (-2), and no byte may
    // be delivered before that.
    EXPECT_EQ(d.last, -1);
    EXPECT_TRUE(d.bytes.empty());
  }
  // Variants run from 0 to 3, so 4 is refused when opening.
  EXPECT_EQ(explode(4, std::string(), 1).last, -2);
}

TEST_F(ImplodeTest, CutDataIsAnErrorNeverAShortCleanEnd) {
  for (int variant = 0; variant < 4; ++variant) {
    std::string data = packed(variant);
    ASSERT_FALSE(data.empty());
    // Makes at most 29 cuts however long the data is; adding 1 keeps the step above zero for short
    // data. With 1000 bytes the step is 35 and the cuts run from 0 to 980.
    size_t step = data.size() / 29 + 1;
    for (size_t cut = 0; cut < data.size(); cut += step) {
      SCOPED_TRACE("variant " + std::to_string(variant) + " cut at " + std::to_string(cut));
      // The declared size stays that of the whole payload, so running out of input cannot pass for
      // the end of the member.
      Drained d = explode(variant, data.substr(0, cut), static_cast<long>(payload.size()));
      EXPECT_EQ(d.last, -1);
      // Whatever was delivered before the error must be the true beginning of the payload.
      EXPECT_TRUE(payload.compare(0, d.bytes.size(), d.bytes) == 0);
    }
  }
}

TEST_F(ImplodeTest, CorruptDataEndsInAnErrorOrInTheRightBytes) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  std::string original = read_file_bytes(zip);
  const std::vector<ArchiveEntry>* entries = archive_entries(zip.c_str());
  ASSERT_TRUE(entries);
  std::string dir = temp_dir();
  int errors = 0;
  for (const ArchiveEntry& e : *entries) {
    for (int k = 0; k < 20; ++k) {
      std::string bad = original;
      size_t at = static_cast<size_t>(e.data_offset) +
                  (static_cast<size_t>(k) * 104729) % static_cast<size_t>(e.compressed_size);
      // Flips one bit, a different one as k moves on: k = 0 flips 0x80 and k = 9 flips 0x40.
      bad[at] = static_cast<char>(bad[at] ^ (0x80 >> (k % 8)));
      std::string path = dir + "/bad" + std::to_string(k) + "-" + e.name + ".zip";
      write_file_bytes(path, bad);
      Drained d = read_member(path + "#" + e.name);
      SCOPED_TRACE(e.name + " byte " + std::to_string(at));
      // A clean end is allowed only with the right bytes, as when the flipped bit does not affect
      // the output.
      if (d.last == 0) {
        EXPECT_TRUE(d.bytes == payload);
      } else {
        EXPECT_EQ(d.last, -1);
        ++errors;
      }
    }
  }
  // Four members with 20 flips each make 80 tries, of which more than 60 must be noticed.
  EXPECT_GT(errors, 60);
}

}  // namespace
