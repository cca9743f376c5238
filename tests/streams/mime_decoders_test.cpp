// The transfer decoders of mail parts, each over a short encoded text.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "streams/archive_fixture.h"
#include "streams/mime.h"
#include "streams/url_stream.h"

namespace {

using Opener = UrlStream* (*)(UrlStream*, bool);

// Runs one transfer decoder over a text held in memory and compares what comes out. The decoders
// share one signature, so decode_with takes the opener as a parameter, wraps it around a memory
// stream and drains the result. Pieces of 3 bytes by default make the decoders keep their state
// from one read to the next. A result of 0 is a clean end, -1 an error, and -2 means that no
// stream was opened.
Drained decode_with(Opener open, const std::string& text, long piece = 3) {
  std::unique_ptr<UrlStream, StreamCloser> s(
      open(memory_stream_open(text.data(), text.size(), false), true));
  if (!s) return Drained{"", -2};
  return drain_stream(s.get(), piece);
}

struct Case {
  const char* text;
  std::string decoded;
  long last = 0;  // 0: a clean end; -1: damage, after the bytes good up to it
};

TEST(MimeDecoders, Base64EndsAtItsPaddingOrItsEndAndReportsDamage) {
  const Case cases[] = {
      {"SGVsbG8h", "Hello!"},
      {"SGVs\r\nbG8h\n", "Hello!"},
      {"SGVsbG8=", "Hello"},           // padding ends the data
      {"SGVsbG8=\r\n", "Hello"},
      {"SGVsbG8", "Hello"},            // 42 bits: five whole bytes
      {"", ""},
      {"SGV*sbG8h", "He", -1},         // a character outside the alphabet
      {"SGVsbG8=Xk", "Hello", -1},     // data after the padding
      {"S", "", -1},                   // six bits are no byte
  };
  for (const Case& c : cases) {
    Drained d = decode_with(base64_stream_open, c.text);
    EXPECT_EQ(d.last, c.last) << c.text;
    EXPECT_EQ(d.bytes, c.decoded) << c.text;
  }
}

TEST(MimeDecoders, QuotedPrintableJoinsSoftBreaksAndDecodesEscapes) {
  // Hex digits may be in either case. An '=' with nothing after it is dropped, as the last case
  // shows.
  const Case cases[] = {
      {"a=3Db", "a=b"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"=4a=4A=e9", "JJ\xe9"},
      {"=G1", std::string(1, '\x01')},  // a character that is no digit counts as 0
      {"line\r\nnext", "line\r\nnext"},
      {"end=", "end"},
  };
  for (const Case& c : cases) {
    Drained d = decode_with(quoted_stream_open, c.text);
    EXPECT_EQ(d.last, 0) << c.text;
    EXPECT_EQ(d.bytes, c.decoded) << c.text;
  }
}

TEST(MimeDecoders, UudecodeReadsFromBeginToItsEndAndReportsDamage) {
  const Case cases[] = {
      {"begin 644 x\n#86)C\n`\nend\n", "abc"},
      {"preamble\nbegin 644 x\r\n#86)C\r\n#86)C\r\nend\r\n", "abcabc"},
      {"begin 644 x\n&/#P\\:&DF\n \nignored\n", "<<<hi&"},
      {"begin 644 x\n#86\n`\nend\n", std::string("a`\0", 3)},  // missing characters are zero bits
      {"begin-base64 644 x\nSGVs\nbG8h\n====\n", "Hello!"},
      {"no data here\n", "", -1},
      {"begin 644 x\n#86)C\n", "abc", -1},                  // cut before its end line
      {"begin 644 x\n#86)C\n#8{)C\n`\nend\n", "abc", -1},  // a character past the range
      {"begin-base64 644 x\nSGVsbG8h\n", "Hello!", -1},     // no "====" line
      {"begin-base64 644 x\nSGV*bG8h\n====\n", "He", -1},
  };
  for (const Case& c : cases) {
    Drained d = decode_with(uudecode_stream_open, c.text);
    EXPECT_EQ(d.last, c.last) << c.text;
    EXPECT_EQ(d.bytes, c.decoded) << c.text;
  }
  // Web mail archives show '&', '<', '>' and '"' as entities.
  std::string escaped = "begin 644 x\n&amp;/#P\\:&amp;DF\n`\nend\n";
  mime_options.uudecode_html_escapes = true;
  EXPECT_EQ(decode_with(uudecode_stream_open, escaped).bytes, "<<<hi&");
  mime_options.uudecode_html_escapes = false;
  EXPECT_NE(decode_with(uudecode_stream_open, escaped).bytes, "<<<hi&");
}

// Made by tools/make_archive_fixtures.py's binhex_encode (hexbin of
// macutils reads it back with every CRC correct).
const char* const BIN_HEX =
    R"hqx((This file must be converted with BinHex 4.0)

:"@%ZE@PN!%eTC'P89Np%!3#3""8!N!5NK@KPE'a[N!#3"(G[FQaN!*!(XL)!!!:
)hqx";

TEST(MimeDecoders, BinHexGivesMacBinaryWithTheRunsExpanded) {
  Drained d = decode_with(binhex_stream_open, BIN_HEX, 50);
  EXPECT_EQ(d.last, 0);
  std::string data = std::string("hello\x90\x90\x90\x90world", 14) + std::string(7, '\0');
  ASSERT_EQ(d.bytes.size(), 256u);
  std::string header(128, '\0');
  header[1] = 5;
  header.replace(2, 5, "a.mid");
  header.replace(65, 8, "MidiTVOD");
  header[73] = 1;
  header[86] = static_cast<char>(data.size());
  EXPECT_EQ(d.bytes.substr(0, 128), header);
  EXPECT_EQ(d.bytes.substr(128, data.size()), data);
  EXPECT_EQ(d.bytes.substr(128 + data.size()), std::string(128 - data.size(), '\0'));
}

TEST(MimeDecoders, BinHexCutOrDamagedIsAnError) {
  const std::string text = BIN_HEX;
  const size_t data = text.find("K@KPE");  // inside the data fork
  ASSERT_NE(data, std::string::npos);
  Drained cut = decode_with(binhex_stream_open, text.substr(0, data), 64);
  EXPECT_EQ(cut.last, -1);
  EXPECT_LE(cut.bytes.size(), 128u + 21u);
  // One character changed in the data fork, and one in the file header:
  // their CRCs no longer match.
  for (size_t at : {data + 2, text.find(":\"") + 4}) {
    std::string damaged = text;
    damaged[at] = damaged[at] == 'a' ? 'b' : 'a';
    Drained d = decode_with(binhex_stream_open, damaged, 64);
    EXPECT_EQ(d.last, -1) << at;
  }
  EXPECT_EQ(decode_with(binhex_stream_open, "no binhex here\n").bytes, "");
}

}  // namespace
