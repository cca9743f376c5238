// gzip files: every member is read, each checked against its trailer;
// damage reads as an error with a message naming the file; reserved flag
// bits and other methods are refused by name.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "streams/files.h"
#include "streams/gzip_fixture.h"
#include "streams/url_stream.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

// The seed fixes the bytes, so runs repeat exactly. Each eleventh byte, from index 0, comes from a
// generator that wraps at 32 bits; the rest are letters set by position, index 1 giving b. The
// text thus compresses without being uniform, and the seeds used here give different data.
std::string sample_text(size_t n, int seed) {
  std::string s(n, ' ');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(i % 11 == 0 ? (x >> 16) : 'a' + i % 26);
  }
  return s;
}

// Reads everything; *error tells whether the stream ended in an error.
std::string read_all(UrlStream* s, bool* error) {
  // Bytes from before an error are kept, so callers can check how far decoding got. The stream
  // stays open and is the caller's to close.
  std::string out;
  char buffer[777];
  long r;
  while ((r = stream_read(s, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(r));
  *error = r < 0;
  return out;
}

struct Decoded {
  std::string bytes;
  bool error;
  std::string messages;
};

Decoded decode(const std::string& file) {
  CaptureInterface capture;
  CaptureScope scope(capture);
  Decoded d;
  UrlStream* s = gzip_stream_open(memory_stream_open(file.data(), file.size(), false), true,
                                  "song.mid.gz");
  d.bytes = read_all(s, &d.error);
  stream_close(s);
  // Collected after the close, so that messages given while closing are included.
  d.messages = capture.all_text();
  return d;
}

TEST(GzipStream, EveryMemberIsReadAndEachTrailerChecked) {
  const std::string a = sample_text(70000, 1), b = sample_text(3000, 2);
  const std::string one = gzip_bytes(a), two = gzip_bytes(b);
  // from_end counts back from the end of the file, and s is a copy, so one and two stay whole. The
  // gzip trailer is eight bytes, CRC-32 then length, low byte first: 8 hits the first CRC byte,
  // and 1 the top byte of the length, where 0x10 turns 3000 into 3000 + 0x10000000.
  auto with = [](std::string s, size_t from_end, char x) {
    s[s.size() - from_end] ^= x;
    return s;
  };
  struct Case {
    const char* what;
    std::string file;
    std::string bytes;  // what must come out (before the error, if any)
    bool error;
    const char* message;  // part of the message, or "" for none
  };
  // The cut trailer keeps 5 of its 8 bytes, and the cut second header 6 of at least 10. Where
  // error is true, bytes is the most that may come out, not the exact output.
  const Case cases[] = {
      {"one member", one, a, false, ""},
      {"two members", one + two, a + b, false, ""},
      {"an empty member between", one + gzip_bytes("") + two, a + b, false, ""},
      {"zero padding after the last member", one + std::string(1024, '\0'), a, false, ""},
      {"other bytes after the last member", one + "garbage", a, false,
       "song.mid.gz: data after the end of the gzip data ignored"},
      {"CRC-32 of the first member", with(one, 8, 1) + two, a, true,
       "song.mid.gz: gzip data damaged: CRC-32 mismatch"},
      {"length of the second member", one + with(two, 1, 0x10), a + b, true,
       "song.mid.gz: gzip data damaged: length mismatch"},
      {"trailer cut", one.substr(0, one.size() - 3), a, true,
       "song.mid.gz: gzip data damaged: the trailer is cut short"},
      {"data cut", one.substr(0, one.size() / 2), a, true,
       "song.mid.gz: gzip data damaged: the data is cut short"},
      {"second header cut", one + two.substr(0, 6), a, true,
       "song.mid.gz: gzip data damaged: the gzip header is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = decode(c.file);
    if (c.error) {
      // The good bytes may come first; never more, never a clean end.
      EXPECT_TRUE(d.error);
      EXPECT_LE(d.bytes.size(), c.bytes.size());
      EXPECT_TRUE(d.bytes == c.bytes.substr(0, d.bytes.size()));
    } else {
      EXPECT_FALSE(d.error);
      EXPECT_EQ(d.bytes.size(), c.bytes.size());
      EXPECT_TRUE(d.bytes == c.bytes);
    }
    // An empty message demands silence, so a needless warning fails the clean cases too.
    if (*c.message)
      EXPECT_NE(d.messages.find(c.message), std::string::npos) << d.messages;
    else
      EXPECT_EQ(d.messages, "");
  }
}

TEST(GzipStream, ReservedFlagsAndOtherMethodsAreRefusedByName) {
  const std::string dir = temp_dir();
  const std::string data = sample_text(500, 3);
  // All three are copies of one valid file, made before their bytes are changed. Offset 2 holds
  // the method, where gzip uses 8 for deflate; offset 3 holds the flags, of which 0x20 and 0x40
  // are reserved bits.
  std::string reserved = gzip_bytes(data), encrypted = reserved, method = reserved;
  reserved[3] = 0x40;
  encrypted[3] = 0x20;
  method[2] = 7;
  write_file(dir + "/reserved.mid.gz", reserved);
  write_file(dir + "/encrypted.mid.gz", encrypted);
  write_file(dir + "/method.mid.gz", method);
  write_file(dir + "/good.mid.gz", gzip_bytes(data));

  CaptureInterface capture;
  CaptureScope scope(capture);
  const struct {
    const char* name;
    const char* message;
  } refused[] = {
      {"reserved.mid.gz", "reserved.mid.gz: gzip header flags 0x40 (reserved) are not supported"},
      {"encrypted.mid.gz", "encrypted.mid.gz: gzip header flags 0x20 (reserved) are not supported"},
      {"method.mid.gz", "method.mid.gz: gzip method 7 is not supported"},
  };
  for (const auto& r : refused) {
    capture.clear();
    std::string path = dir + "/" + r.name;
    OpenedFile* f = open_stream_file(path.c_str(), 1, 1);
    EXPECT_EQ(f, nullptr) << r.name;  // never the raw bytes as content
    if (f) close_stream_file(f);
    EXPECT_TRUE(capture.has_message_containing(r.message)) << capture.all_text();
    // An unsupported file is not a broken one, so the message must not blame the data.
    EXPECT_EQ(capture.all_text().find("damaged"), std::string::npos);
  }
  // The unchanged file opens through the same call, which shows that each refusal comes from the
  // one changed byte.
  OpenedFile* good = open_stream_file((dir + "/good.mid.gz").c_str(), 1, 1);
  ASSERT_NE(good, nullptr);
  bool error = false;
  EXPECT_EQ(read_all(good->stream, &error), data);
  EXPECT_FALSE(error);
  close_stream_file(good);
}

}  // namespace
