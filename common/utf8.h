// UTF-8 as terminals show it: decoding one sequence at a time, checking a
// whole text, and the columns a character takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct Utf8Char {
  uint32_t code = 0;   // the code point; the byte itself when not valid
  size_t length = 1;   // bytes taken
  bool valid = false;  // a well-formed sequence (shortest form, no surrogate, <= U+10FFFF)
};

// The sequence that starts at text[i] (i < text.size()).
Utf8Char utf8_at(std::string_view text, size_t i);
bool is_valid_utf8(std::string_view text);
// Terminal columns of a code point: 0 for combining marks, 2 for the wide
// East Asian ones (CJK, kana, Hangul, full-width forms), 1 otherwise.
int code_point_width(uint32_t code);
