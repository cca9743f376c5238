/*
 * Fits text to a terminal line: measuring and cutting by columns, flattening to one line, and
 * printf-style formatting into a string.
 */
#include "interfaces/curses_text.h"

#include <cstdio>

#include "common/terminal_text.h"
#include "common/utf8.h"

std::string cut_to_width(std::string_view text, int columns) {
  if (columns <= 0) return std::string();
  const bool utf8 = is_valid_utf8(text);
  size_t i = 0;
  int used = 0;
  while (i < text.size()) {
    size_t length = 1;
    int width = 1;
    if (utf8) {
      Utf8Char c = utf8_at(text, i);
      length = c.length;
      width = code_point_width(c.code);
    } else {
      // A continuation byte belongs to the character before it.
      while (i + length < text.size() &&
             (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
        ++length;
    }
    // Testing before adding keeps a wide character from straddling the limit, so the result may be
    // a column short: two wide characters cut to 3 columns give one, using 2.
    if (used + width > columns) break;
    used += width;
    i += length;
  }
  return std::string(text.substr(0, i));
}

std::string one_line(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return terminal_safe(flat);
}

std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  // This pass consumes the copy, leaving `args` fresh for the second one. A result of 512 or more
  // doesn't fit, since the terminator needs a byte too.
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}
