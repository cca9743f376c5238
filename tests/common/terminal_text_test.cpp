/*
 * Feeds tables of byte strings and code points to the terminal filter and the UTF-8 helpers.
 * Whether 0x9B is a control depends on its neighbours: inside a valid sequence it belongs to a
 * character and stays. The loops print the failing input.
 */
#include "common/terminal_text.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

TEST(TerminalText, ControlsGoCharactersStay) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // Literals are split after a hex escape where the next character would be read as another hex
  // digit, such as the 2 after 9B.
  const Case cases[] = {
      {"a\tb\x1b[2Jc\x7F", "a b.[2Jc."},
      {"\xE3\x83\x9B\xE3\x83\xAB", "\xE3\x83\x9B\xE3\x83\xAB"},  // "ホル": 0x9B inside a character
      {"x\xC2\x9B" "2J", "x.2J"},                                // U+009B, the C1 CSI
      {"\xC2\x85" "caf\xC3\xA9", ".caf\xC3\xA9"},                // U+0085, then "é"
      {"\x83\x9B\x83\x8B", "\x83.\x83\x8B"},                     // not UTF-8: a raw 0x9B goes
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.text), c.shown) << c.text;
}

TEST(Utf8, WellFormedSequencesOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},           {"\xC3\xA9\xE5\xA4\x9C\xF0\x9F\x8E\xB5", true},
      {"\xC0\x80", false},       // overlong
      {"\xE0\x9F\xBF", false},   // overlong three-byte form
      {"\xED\xA0\x80", false},   // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE5\xA4", false},       // cut
      {"\x82\xA0", false},       // Shift-JIS
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  // The payload bits of the three bytes join as 0x5000 + 0x900 + 0x1C = 0x591C.
  Utf8Char k = utf8_at("\xE5\xA4\x9C", 0);
  EXPECT_TRUE(k.valid);
  EXPECT_EQ(k.code, 0x591Cu);
  EXPECT_EQ(k.length, 3u);
}

TEST(Utf8, ColumnsOfCharacters) {
  // Combining marks take no column of their own, so 0x0301 and 0x3099 give 0.
  const std::pair<uint32_t, int> cases[] = {
      {'a', 1},     {0xE9, 1},     {0x591C, 2},  {0x3042, 2},  {0x30A2, 2},
      {0xFF76, 1},  // half-width katakana
      {0xFF21, 2},  // full-width A
      {0x0301, 0},  {0x3099, 0},  {0xAC00, 2},  {0x1F3B5, 2},
  };
  for (const auto& [code, width] : cases) EXPECT_EQ(code_point_width(code), width) << code;
}
