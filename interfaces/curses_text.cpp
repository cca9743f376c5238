/*
 * Cuts, flattens and formats text held in memory; each function returns a new string and keeps no
 * state.
 */
#include "interfaces/curses_text.h"

#include <cstdio>

#include "common/terminal_text.h"

std::string cut_characters(std::string_view text, int count) {
  if (count <= 0) return std::string();
  size_t i = 0;
  int seen = 0;
  while (i < text.size()) {
    // A continuation byte belongs to the character before it.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Tested only at the start of a character, so the last one counted keeps its continuation
      // bytes: bytes C3 A9 61 with count 1 stop at index 2.
      if (seen == count) break;
      ++seen;
    }
    ++i;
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
  // The first pass uses up the copy, leaving args intact for a second pass when 512 bytes are too
  // few.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}
