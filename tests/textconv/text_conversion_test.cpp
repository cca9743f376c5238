#include "textconv/text_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/settings.h"

namespace {

struct IconvCase {
  const char* name;
  const char* sjis;  // half-width katakana kept
  const char* euc;
  const char* jis;
  const char* wide_sjis;  // half-width katakana made full-width
  const char* wide_euc;
  const char* wide_jis;
  const char* utf8;  // the text itself
};

const IconvCase ICONV_CASES[] = {
#include "textconv/iconv_cases.inc"
};

const IconvCase& sample(const std::string& name) {
  for (const IconvCase& c : ICONV_CASES)
    if (name == c.name) return c;
  ADD_FAILURE() << "no sample " << name;
  return ICONV_CASES[0];
}

// Restores -t after each test.
class TextConversionTest : public testing::Test {
 protected:
  // Restoring the setting alone is not enough: the code resolved during this test would stay
  // cached for the next one.
  void TearDown() override {
    settings.output_text_code = saved_;
    reset_output_text_code();
  }
  void set_text_code(const std::string& t) {
    settings.output_text_code = t;
    reset_output_text_code();
  }

 private:
  // Taken when the fixture object is built, which is before the test body can change the setting.
  std::string saved_ = settings.output_text_code;
};

// Converts through separate buffers and returns the result up to its terminator. A null input or
// output is passed on as it is; size is the capacity of the destination, and 0 stands for "ample",
// so a capacity of zero has to be tested by calling convert_text directly.
std::string convert(const std::string& source, const char* input, const char* output,
                    size_t size = 0) {
  std::vector<char> src(source.begin(), source.end());
  src.push_back(0);
  // Six bytes for each source byte leave room for escapes: two katakana bytes get 13, and their
  // JISK form takes 8 and a terminator.
  if (size == 0) size = source.size() * 6 + 1;
  // The filler is not zero, so the terminator that ends the returned string has to come from
  // convert_text.
  std::vector<char> dst(size, '\x55');
  convert_text(src.data(), dst.data(), size, input, output);
  return std::string(dst.data());
}

std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  // The unsigned type keeps a high byte at two digits; a negative char would be sign-extended and
  // print as FFFFFFB1 instead of B1.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

// The three Japanese codes a sample comes in, by the name that asks for each.
struct Input {
  const char* name;
  const char* IconvCase::*source;
};
const Input INPUTS[] = {{"SJIS", &IconvCase::sjis}, {"EUC", &IconvCase::euc},
                         {"JIS", &IconvCase::jis}};

TEST_F(TextConversionTest, MatchesIconvForEveryCodePair) {
  struct Output {
    const char* name;
    const char* IconvCase::*expected;
  };
  const Output outputs[] = {
      {"SJISK", &IconvCase::sjis},    {"EUCK", &IconvCase::euc},
      {"JISK", &IconvCase::jis},      {"SJIS", &IconvCase::wide_sjis},
      {"EUC", &IconvCase::wide_euc},  {"JIS", &IconvCase::wide_jis},
  };
  for (const IconvCase& c : ICONV_CASES)
    for (const Input& in : INPUTS)
      for (const Output& out : outputs) {
        std::string got = convert(c.*in.source, in.name, out.name);
        EXPECT_EQ(hex(got), hex(c.*out.expected))
            << c.name << ": " << in.name << " -> " << out.name;
      }
}

TEST_F(TextConversionTest, ConverterCodeNames) {
  // "ｶﾞ" in Shift-JIS, through each way of naming an output code.
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"ujisk", "\x8E\xB6\x8E\xDE"}, {"euck", "\x8E\xB6\x8E\xDE"}, {"sjisk", "\xB6\xDE"},
      {"jisk", "\x1B(I6^\x1B(B"},    {"ujis", "\xA5\xAC"},         {"euc-jp", "\xA5\xAC"},
      {"sjis", "\x83K"},             {"jis", "\x1B$B%,\x1B(B"},    {"JISK", "\x1B(I6^\x1B(B"},
      {"koi8", "\xA5\xAC"},  // unknown names give EUC-JP, widened
      {"UTF-8", "\xEF\xBD\xB6\xEF\xBE\x9E"}, {"utf8", "\xEF\xBD\xB6\xEF\xBE\x9E"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(convert("\xB6\xDE", "sjis", c.name)), hex(c.expected)) << c.name;
}

// To UTF-8, from each code named, gives the text itself, half-width
// katakana kept; with -t UTF-8 the same comes without naming the code for
// texts whose code detection tells.
TEST_F(TextConversionTest, Utf8FromEveryJapaneseCode) {
  for (const IconvCase& c : ICONV_CASES)
    for (const Input& in : INPUTS)
      EXPECT_EQ(hex(convert(c.*in.source, in.name, "UTF-8")), hex(c.utf8)) << c.name << " " << in.name;

  set_text_code("UTF-8");
  for (const char* name : {"hiragana", "kanji", "ascii_mixed", "line_feeds"})
    for (const Input& in : INPUTS)
      EXPECT_EQ(convert(sample(name).*in.source, nullptr, nullptr), sample(name).utf8)
          << name << " " << in.name;
}

// Without a named input code a text is kept when it is UTF-8 already and
// otherwise read as Japanese or as Latin-1 (Windows-1252), whichever its
// bytes fit.
TEST_F(TextConversionTest, Utf8GuessesJapaneseOrLatin1) {
  set_text_code("C.UTF-8");
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"Caf\xE9 \xC9l\xE9gant", "Café Élégant"},
      {"Cr\xE8me br\xFBl\xE9" "e", "Crème brûlée"},  // 0xE8 'm' would be a Shift-JIS kanji
      {"S\xE3o Paulo", "São Paulo"},
      {"a\xE7\xE3o", "ação"},          // two accented letters side by side
      {"Gr\xFC\xDF" "e", "Grüße"},
      {"\xA9 1995 \xC7" "a va", "© 1995 Ça va"},
      {"Don\x92t \x96 \x93now\x94", "Don’t – “now”"},
      {"\x93\x63\x92\x86 \x91\xbd\x93\x63", "田中 多田"},  // Shift-JIS, trail bytes in ASCII
      {"\xB6\xD7\xB5\xB9", "ｶﾗｵｹ"},  // half-width katakana only
      {"\x87\x40\x87\x41\x87\x8A", "①②㈱"},  // the NEC row of Windows Shift-JIS
      {"夜明け", "夜明け"},               // UTF-8 stays
      {"\xC3\xA9t\xC3\xA9", "été"},
      {"caf\xC3", "cafÃ"},               // a cut UTF-8 sequence is not UTF-8
      {"\xE9", "é"},                     // a lone lead byte at the end
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.source, nullptr, nullptr), c.expected) << c.source;
  // -t names other than UTF-8 keep their meaning.
  set_text_code("SJIS");
  EXPECT_EQ(hex(convert("\xB6\xD7", nullptr, nullptr)), hex("\x83\x4A\x83\x89"));
}

// The converted text never passes the destination, never ends inside a
// UTF-8 sequence.
TEST_F(TextConversionTest, Utf8TruncationKeepsWholeCharacters) {
  const IconvCase& c = sample("kanji");
  const std::string full = c.utf8;
  for (size_t size = 1; size <= full.size() + 1; ++size) {
    for (const char* source : {c.sjis, c.euc, c.jis, c.utf8}) {
      std::string got = convert(source, nullptr, "utf8", size);
      ASSERT_LT(got.size(), size);
      EXPECT_EQ(full.compare(0, got.size(), got), 0) << size;
      EXPECT_GT(got.size() + 3, size - 1 < full.size() ? size - 1 : full.size()) << size;
    }
  }
}

TEST_F(TextConversionTest, Detection) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"", "ASCII"},
      {"plain title", "ASCII"},
      {"ab\x1B$B$3\x1B(B", "JIS"},
      {"ab\n\x1B$B$3\x1B(B", "JIS"},       // an escape after a line feed
      {"x\xB1", "SJIS"},                   // final lone katakana byte
      {"\xB1" "a", "SJIS"},                // katakana then ASCII
      {"\xA0\xA1", "SJIS"},
      {"\xBB\xFA", "EUC"},                 // second byte 0xE0 or above
      {"\xA4\xA2\xA4\xA4", "SJIS"},        // undecided to the end
      {"\xA4\xA2\xBB\xFA", "EUC"},         // undecided, then decided
      {"\xF0\xFE", "EUC"},                 // not Shift-JIS, EUC-shaped
      {"\x80\xBB\xFA", "EUC"},             // an invalid byte is passed one at a time
      {"\x82\xA0", "SJIS"},                // lead outside the EUC range
      {"\xE0\x40", "SJIS"},                // second byte below 0xA0
      {"\xE0\xA1\xA4\xA2", "SJIS"},
      {"\xE0\xA1\xBB\xFA", "EUC"},
  };
  for (const Case& c : cases) EXPECT_STREQ(detect_text_code(c.text), c.code) << hex(c.text);
  for (const IconvCase& c : ICONV_CASES) {
    // EUC that starts with a half-width katakana (0x8E, then the katakana)
    // is a valid Shift-JIS pair and reads as Shift-JIS.
    const char* first_high = c.euc;
    while (*first_high && static_cast<unsigned char>(*first_high) < 0x80) ++first_high;
    if (static_cast<unsigned char>(*first_high) != 0x8E)
      EXPECT_STREQ(detect_text_code(c.euc), "EUC") << c.name;
    else
      EXPECT_STREQ(detect_text_code(c.euc), "SJIS") << c.name;
    EXPECT_STREQ(detect_text_code(c.sjis), "SJIS") << c.name;
    EXPECT_STREQ(detect_text_code(c.jis), "JIS") << c.name;
  }
}

TEST_F(TextConversionTest, OutputTextCodeResolution) {
  struct Case {
    const char* t;
    const char* family;
    const char* variant;
  };
  // The variant is the form that keeps half-width katakana, so JIS has the variant JISK, while
  // jisk makes the family JISK too. An empty setting acts like SJIS, and names such as 1251 or
  // japan come out as NOCNV.
  const Case cases[] = {
      {"", "SJIS", "SJISK"},         {"AUTO", "SJIS", "SJISK"},     {"ASCII", "ASCII", "ASCII"},
      {"ascii", "ASCII", "ASCII"},   {"NOCNV", "NOCNV", "NOCNV"},   {"EUC", "EUC", "EUCK"},
      {"ujis", "EUC", "EUCK"},       {"japanese", "EUC", "EUCK"},   {"SJIS", "SJIS", "SJISK"},
      {"sjis", "SJIS", "SJISK"},     {"JISk", "JISK", "JISK"},      {"jisk", "JISK", "JISK"},
      {"JIS", "JIS", "JISK"},        {"ja", "EUC", "EUCK"},         {"1251", "NOCNV", "NOCNV"},
      {"japan", "NOCNV", "NOCNV"},
  };
  for (const Case& c : cases) {
    set_text_code(c.t);
    EXPECT_STREQ(output_text_family(), c.family) << c.t;
    EXPECT_STREQ(output_text_variant(), c.variant) << c.t;
  }
  // Resolved once: a later change of -t counts only after a reset.
  set_text_code("EUC");
  EXPECT_STREQ(output_text_family(), "EUC");
  // Assigned directly, not through set_text_code, because that would also reset the cache and hide
  // what is being checked.
  settings.output_text_code = "ascii";
  EXPECT_STREQ(output_text_family(), "EUC");
}

TEST_F(TextConversionTest, PlainAsciiIsCopiedWhateverTheCode) {
  for (const char* t : {"SJIS", "EUC", "JIS", "ascii", "1251", "NOCNV"}) {
    set_text_code(t);
    EXPECT_EQ(convert("Song Title (1998) ~v2~", nullptr, nullptr), "Song Title (1998) ~v2~") << t;
    EXPECT_EQ(convert("Song Title", nullptr, "JIS"), "Song Title") << t;
    // A capacity of 5 holds four characters and the terminator.
    EXPECT_EQ(convert("Song Title", nullptr, nullptr, 5), "Song") << t;
  }
}

TEST_F(TextConversionTest, CopyingModes) {
  const IconvCase& kanji = sample("kanji");
  set_text_code("ascii");
  std::string dots = convert(kanji.sjis, nullptr, nullptr);
  // The dots count bytes, not characters: a two-byte kanji becomes two dots.
  EXPECT_EQ(dots, std::string(std::strlen(kanji.sjis), '.'));
  // The tab, the line feed and the high byte each become a dot, so control characters are replaced
  // as well.
  EXPECT_EQ(convert("a\tb\n\xB1", nullptr, TEXT_CODE_VARIANT), "a.b..");

  set_text_code("1251");
  EXPECT_EQ(convert(kanji.sjis, nullptr, nullptr), kanji.sjis);
  EXPECT_EQ(convert(kanji.euc, nullptr, TEXT_CODE_VARIANT), kanji.euc);

  set_text_code("SJIS");
  // The output argument overrides the setting made above, and its name is matched without regard
  // to case.
  EXPECT_EQ(convert(kanji.euc, nullptr, "NoCnv"), kanji.euc);
  EXPECT_EQ(convert("x\x82\xA0\n", nullptr, "ASCII"), "x...");
  // Windows-1251 letters become KOI8-R; 0x80..0xBF stay.
  EXPECT_EQ(hex(convert("\xCF\xF0\xE8\xE2\xE5\xF2 \xA8\xB8", nullptr, "1251")),
            hex("\xF0\xD2\xC9\xD7\xC5\xD4 \xA8\xB8"));
}

TEST_F(TextConversionTest, DefaultCodeDetectsAndWidensAsAsked) {
  const IconvCase& mixed = sample("ascii_mixed");  // kanji, katakana and ASCII
  set_text_code("SJIS");
  // The text is given as EUC with no input code, so it must be detected first. TEXT_CODE_VARIANT
  // then keeps half-width katakana, TEXT_CODE_FAMILY widens it, and a null output behaves like the
  // family.
  EXPECT_EQ(hex(convert(mixed.euc, nullptr, TEXT_CODE_VARIANT)), hex(mixed.sjis));
  EXPECT_EQ(hex(convert(mixed.euc, nullptr, TEXT_CODE_FAMILY)), hex(mixed.wide_sjis));
  EXPECT_EQ(hex(convert(mixed.jis, nullptr, nullptr)), hex(mixed.wide_sjis));
  set_text_code("JIS");
  EXPECT_EQ(hex(convert(mixed.sjis, nullptr, TEXT_CODE_VARIANT)), hex(mixed.jis));
  EXPECT_EQ(hex(convert(mixed.sjis, nullptr, nullptr)), hex(mixed.wide_jis));
}

TEST_F(TextConversionTest, InPlaceConversion) {
  const IconvCase& mixed = sample("ascii_mixed");
  // Sized for the result and not for the source: the JIS escapes and the extra 0x8E of each
  // half-width katakana in EUC make the text longer.
  std::vector<char> buffer(std::strlen(mixed.sjis) * 6 + 1);
  std::strcpy(buffer.data(), mixed.sjis);
  // With a null destination the result replaces the source, and the size is then the capacity of
  // the source buffer.
  convert_text(buffer.data(), nullptr, buffer.size(), "SJIS", "JIS");
  EXPECT_EQ(hex(buffer.data()), hex(mixed.wide_jis));
  // Explicit destination equal to the source, growing EUC output.
  std::strcpy(buffer.data(), mixed.sjis);
  // Each half-width katakana grows from one byte to two here, so output written straight over the
  // source could overtake characters that have not been read yet.
  convert_text(buffer.data(), buffer.data(), buffer.size(), nullptr, "EUCK");
  EXPECT_EQ(hex(buffer.data()), hex(mixed.euc));
}

// Checks that bytes are whole characters of the code, and that ISO-2022-JP
// returns to ASCII; empty when they are, else what is wrong.
std::string check_well_formed(const std::string& s, const char* code) {
  // Reading past the end gives 0, which lies in none of the second-byte ranges, so a pair cut in
  // half at the end of the text is reported without an out-of-range access.
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  size_t i = 0;
  // Any code other than SJIS and EUC is checked as ISO-2022-JP, so callers pass a name from
  // family_of.
  if (std::strcmp(code, "SJIS") == 0) {
    while (i < s.size()) {
      unsigned c = b(i);
      if (c < 0x80 || in(c, 0xA1, 0xDF)) {
        ++i;
      } else if ((in(c, 0x81, 0x9F) || in(c, 0xE0, 0xEF)) &&
                 (in(b(i + 1), 0x40, 0x7E) || in(b(i + 1), 0x80, 0xFC))) {
        i += 2;
      } else {
        return "bad Shift-JIS byte at " + std::to_string(i);
      }
    }
  } else if (std::strcmp(code, "EUC") == 0) {
    while (i < s.size()) {
      unsigned c = b(i);
      if (c < 0x80) ++i;
      else if (c == 0x8E && in(b(i + 1), 0xA1, 0xDF)) i += 2;
      else if (in(c, 0xA1, 0xFE) && in(b(i + 1), 0xA1, 0xFE)) i += 2;
      else return "bad EUC-JP byte at " + std::to_string(i);
    }
  } else {
    int mode = 0;  // 0 ASCII, 1 two-byte, 2 katakana
    while (i < s.size()) {
      unsigned c = b(i);
      if (c == 0x1B) {
        // Near the end substr returns fewer than three bytes, so a cut-off escape matches none of
        // the three and is reported.
        std::string e = s.substr(i, 3);
        if (e == "\x1B(B") mode = 0;
        else if (e == "\x1B$B") mode = 1;
        else if (e == "\x1B(I") mode = 2;
        else return "bad escape at " + std::to_string(i);
        i += 3;
      } else if (c >= 0x80 || c == 0x0E || c == 0x0F) {
        return "eight-bit or shift byte at " + std::to_string(i);
      } else if (mode == 1) {
        // Both bytes must be printable, so an escape that arrives after the first half of a pair
        // is caught here.
        if (!in(c, 0x21, 0x7E) || !in(b(i + 1), 0x21, 0x7E)) return "split pair at " + std::to_string(i);
        i += 2;
      } else if (mode == 2) {
        // These are the katakana bytes 0xA1 to 0xDF without their high bit: 0xB6 appears as 0x36,
        // the character 6.
        if (!in(c, 0x21, 0x5F)) return "bad katakana at " + std::to_string(i);
        ++i;
      } else {
        ++i;
      }
    }
    if (mode != 0) return "ends outside ASCII";
  }
  return "";
}

// SJIS must be tested before falling back to JIS, since its name contains JIS. The search is
// case-sensitive and anything unknown counts as JIS, so byte-copying codes such as "ascii" must
// not be judged by this result.
const char* family_of(const char* output) {
  if (std::strstr(output, "EUC")) return "EUC";
  if (std::strstr(output, "SJIS")) return "SJIS";
  return "JIS";
}

TEST_F(TextConversionTest, TruncationKeepsWholeCharacters) {
  const IconvCase& text = sample("katakana_between_kanji");
  for (const char* output : {"SJISK", "EUCK", "JISK", "SJIS", "EUC", "JIS"}) {
    std::string full = convert(text.sjis, "SJIS", output);
    // Tries each capacity from the terminator alone up to the first that holds the complete text.
    for (size_t size = 1; size <= full.size() + 1; ++size) {
      std::string part = convert(text.sjis, "SJIS", output, size);
      ASSERT_LT(part.size(), size);
      ASSERT_EQ(check_well_formed(part, family_of(output)), "") << output << " size " << size;
      std::string body = part;
      // The position test means "starts with JIS", which leaves out SJIS. A shortened JIS text
      // closes with its own return to ASCII at a place where the full text may go on with another
      // pair, so that escape is removed before the prefix comparison.
      if (std::strstr(output, "JIS") == output && body.size() >= 3 &&
          body.compare(body.size() - 3, 3, "\x1B(B") == 0)
        body.resize(body.size() - 3);
      ASSERT_EQ(full.compare(0, body.size(), body), 0) << output << " size " << size;
      // A character is left out only when it would not have fitted.
      if (size == full.size() + 1) {
        EXPECT_EQ(part, full);
      }
    }
  }
}

TEST_F(TextConversionTest, RandomBytesNeverOverrunOrBreakTheCode) {
  std::mt19937 random(20240611);
  const char* inputs[] = {nullptr, "SJIS", "EUC", "JIS"};
  const char* outputs[] = {"SJISK", "EUCK", "JISK", "SJIS", "EUC", "JIS", "ascii", "nocnv", "1251"};
  const size_t CANARY = 16;
  std::vector<size_t> sizes;
  for (size_t s = 1; s <= 16; ++s) sizes.push_back(s);
  for (size_t s : {23, 64, 257}) sizes.push_back(s);
  for (int round = 0; round < 300; ++round) {
    size_t length = random() % 40;
    std::string source;
    for (size_t i = 0; i < length; ++i) {
      // Bias toward the bytes that start characters and escapes.
      static const unsigned char INTERESTING[] = {0x1B, '$', '(', 'B', 'I', 0x0E, 0x0F,
                                                   0x8E, 0x8F, 0xA0, 0xA1, 0xDE, 0xDF,
                                                   0x81, 0x9F, 0xE0, 0xFC, 0xFE, '\n'};
      unsigned char c = random() % 3 == 0 ? INTERESTING[random() % sizeof INTERESTING]
                                          : static_cast<unsigned char>(1 + random() % 255);
      source.push_back(static_cast<char>(c));
    }
    for (const char* input : inputs)
      for (const char* output : outputs)
        for (size_t size : sizes) {
          std::vector<char> src(source.begin(), source.end());
          src.push_back(0);
          src.shrink_to_fit();
          std::vector<unsigned char> dst(size + CANARY, 0xCC);
          convert_text(src.data(), reinterpret_cast<char*>(dst.data()), size, input, output);
          for (size_t k = size; k < size + CANARY; ++k)
            ASSERT_EQ(dst[k], 0xCC) << "wrote past " << size << " for " << hex(source);
          const void* end = std::memchr(dst.data(), 0, size);
          ASSERT_NE(end, nullptr) << "not terminated within " << size;
          std::string got(reinterpret_cast<char*>(dst.data()));
          bool byte_copy = !std::strcmp(output, "ascii") || !std::strcmp(output, "nocnv") ||
                           !std::strcmp(output, "1251");
          if (!byte_copy) {
            ASSERT_EQ(check_well_formed(got, family_of(output)), "")
                << output << " size " << size << " from " << hex(source);
          }

          // The same in place, in a buffer of exactly `size` bytes.
          if (source.size() < size) {
            std::vector<char> buffer(size);
            std::memcpy(buffer.data(), src.data(), src.size());
            convert_text(buffer.data(), nullptr, size, input, output);
            ASSERT_EQ(std::string(buffer.data()), got) << "in place, size " << size;
          }
        }
  }
}

TEST_F(TextConversionTest, DegenerateArguments) {
  char buffer[4] = {'x', 'y', 'z', 0};
  convert_text(buffer, buffer, 0, nullptr, nullptr);  // no room: nothing written
  EXPECT_STREQ(buffer, "xyz");
  char out[4] = {'q', 'q', 'q', 0};
  // A null source counts as empty text, and the destination is still terminated.
  convert_text(nullptr, out, sizeof out, nullptr, nullptr);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(convert("\x82\xA0", "SJIS", "EUC", 1), "");
  EXPECT_EQ(convert("\x82\xA0", "SJIS", "JIS", 5), "");  // ESC $ B, pair, ESC ( B needs 8 + 1
  // One byte of capacity is enough to decide: 3 + 2 + 3 bytes and the terminator fill exactly 9.
  EXPECT_EQ(hex(convert("\x82\xA0", "SJIS", "JIS", 9)), hex("\x1B$B$\"\x1B(B"));
}

}  // namespace
