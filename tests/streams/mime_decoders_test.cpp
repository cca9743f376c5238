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

// The decoded side is a std::string because some results contain zero bytes.
struct Case {
  const char* text;
  std::string decoded;
};

TEST(MimeDecoders, Base64EndsAtTheFirstCharacterOutsideTheAlphabet) {
  // Only whole bytes are delivered: the three characters before '*' carry 18 bits and give two
  // bytes, and a lone "S" with its 6 bits gives none.
  const Case cases[] = {
      {"SGVsbG8h", "Hello!"},
      {"SGVs\r\nbG8h\n", "Hello!"},
      {"SGVsbG8=", "Hello"},           // padding ends the data
      {"SGVsbG8", "Hello"},            // 42 bits: five whole bytes
      {"SGV*sbG8h", "He"},             // three characters before the stop
      {"S", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Drained d = decode_with(base64_stream_open, c.text);
    // Stopping at a foreign character counts as a clean end, not as an error.
    EXPECT_EQ(d.last, 0) << c.text;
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

TEST(MimeDecoders, UudecodeReadsFromBeginToTheEmptyLine) {
  // The first character of a line gives its byte count: '#' is 35 - 32 = 3, and the four
  // characters after it carry those bytes. A count of zero, written as a backquote or a space,
  // ends the data, which is why "ignored" is not decoded.
  const Case cases[] = {
      {"begin 644 x\n#86)C\n`\nend\n", "abc"},
      {"preamble\nbegin 644 x\r\n#86)C\r\n#86)C\r\nend\r\n", "abcabc"},
      {"begin 644 x\n&/#P\\:&DF\n \nignored\n", "<<<hi&"},
      {"no data here\n", ""},
      {"begin 644 x\n#86\n", std::string("a`\0", 3)},  // missing characters are zero bits
  };
  for (const Case& c : cases) {
    Drained d = decode_with(uudecode_stream_open, c.text);
    EXPECT_EQ(d.last, 0) << c.text;
    EXPECT_EQ(d.bytes, c.decoded) << c.text;
  }
  // Web mail archives show '&', '<', '>' and '"' as entities.
  std::string escaped = "begin 644 x\n&amp;/#P\\:&amp;DF\n`\nend\n";
  mime_options.uudecode_html_escapes = true;
  EXPECT_EQ(decode_with(uudecode_stream_open, escaped).bytes, "<<<hi&");
  // The option is global, so it is switched off again for later tests. The same text must then
  // decode differently, which shows that the option made the difference.
  mime_options.uudecode_html_escapes = false;
  EXPECT_NE(decode_with(uudecode_stream_open, escaped).bytes, "<<<hi&");
}

// A raw literal, because the encoded data itself contains quotation marks.
const char* const kBinHex =
    R"hqx((This file must be converted with BinHex 4.0)

:"@%ZE@PN!%eTC'P89Np%!3#3""8!N!33PfKPE'a[N!#3"(G[FQaN!*!(I%m!!!:
)hqx";

TEST(MimeDecoders, BinHexGivesMacBinaryWithTheRunsExpanded) {
  Drained d = decode_with(binhex_stream_open, kBinHex, 50);
  EXPECT_EQ(d.last, 0);
  // 5 + 4 + 5 = 14 bytes and 7 zeros make 21, which are padded to 128 and follow a header of 128,
  // hence the 256 below. BinHex uses 0x90 as its run marker, so these bytes test its escaped form.
  std::string data = std::string("hello\x90\x90\x90\x90world", 14) + std::string(7, '\0');
  ASSERT_EQ(d.bytes.size(), 256u);
  std::string header(128, '\0');
  header[1] = 5;
  header.replace(2, 5, "a.mid");
  header.replace(65, 8, "MidiTVOD");
  header[73] = 1;
  // The length field takes up bytes 83 to 86 with the lowest byte last; 21 fits into that one
  // byte.
  header[86] = static_cast<char>(data.size());
  EXPECT_EQ(d.bytes.substr(0, 128), header);
  EXPECT_EQ(d.bytes.substr(128, data.size()), data);
  EXPECT_EQ(d.bytes.substr(128 + data.size()), std::string(128 - data.size(), '\0'));
}

TEST(MimeDecoders, BinHexCutInsideTheForkIsAnError) {
  std::string text = kBinHex;
  // The cut falls after the start of the encoded data but before the fork is complete.
  std::string cut = text.substr(0, text.find("PfKPE"));
  Drained d = decode_with(binhex_stream_open, cut, 64);
  EXPECT_EQ(d.last, -1);
  // Never more than the header and the 21 true bytes.
  EXPECT_LE(d.bytes.size(), 128u + 21u);
  EXPECT_EQ(decode_with(binhex_stream_open, "no binhex here\n").bytes, "");
}

}  // namespace
