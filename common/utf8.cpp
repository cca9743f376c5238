/*
 * Decodes UTF-8 one sequence at a time, checks whole texts by stepping through them with that
 * decoder, and looks up column widths by code point range.
 */
#include "common/utf8.h"

namespace {

bool in(uint32_t c, uint32_t low, uint32_t high) { return c >= low && c <= high; }

}  // namespace

Utf8Char utf8_at(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  Utf8Char r;
  const unsigned c = byte(i);
  r.code = c;
  if (c < 0x80) {
    r.valid = true;
    return r;
  }
  size_t more;
  uint32_t u;
  // 0xC0 and 0xC1 could only begin overlong forms, so two-byte sequences start at 0xC2.
  if (in(c, 0xC2, 0xDF)) {
    more = 1;
    u = c & 0x1F;
  } else if (in(c, 0xE0, 0xEF)) {
    more = 2;
    u = c & 0x0F;
  } else if (in(c, 0xF0, 0xF4)) {
    more = 3;
    u = c & 0x07;
  } else {
    // The result still has length 1, so a caller can step over the bad byte.
    return r;
  }
  for (size_t j = 1; j <= more; ++j) {
    if (i + j >= text.size() || (byte(i + j) & 0xC0) != 0x80) return r;
    // Six bits join per byte: E3 81 82 goes from 0x3 to 0xC1 to 0x3042.
    u = (u << 6) | (byte(i + j) & 0x3F);
  }
  // Refuses values that a shorter sequence could hold, surrogates, and values past U+10FFFF.
  if ((more == 2 && u < 0x800) || (more == 3 && (u < 0x10000 || u > 0x10FFFF)) ||
      in(u, 0xD800, 0xDFFF))
    return r;
  r.code = u;
  r.length = more + 1;
  r.valid = true;
  return r;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_at(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

int code_point_width(uint32_t c) {
  // Tested before the wide ranges because 0x3099 and 0x309A also lie inside 0x3041..0x33FF.
  if (in(c, 0x0300, 0x036F) || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) ||
      in(c, 0x20D0, 0x20FF) || in(c, 0xFE20, 0xFE2F) || in(c, 0x3099, 0x309A) || c == 0x200B)
    return 0;
  if (in(c, 0x1100, 0x115F) || in(c, 0x2E80, 0x303E) || in(c, 0x3041, 0x33FF) ||
      in(c, 0x3400, 0x4DBF) || in(c, 0x4E00, 0x9FFF) || in(c, 0xA000, 0xA4CF) ||
      in(c, 0xAC00, 0xD7A3) || in(c, 0xF900, 0xFAFF) || in(c, 0xFE30, 0xFE4F) ||
      in(c, 0xFF00, 0xFF60) || in(c, 0xFFE0, 0xFFE6) || in(c, 0x1F300, 0x1F64F) ||
      in(c, 0x1F900, 0x1F9FF) || in(c, 0x20000, 0x3FFFD))
    return 2;
  return 1;
}
