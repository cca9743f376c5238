/*
 * Replaces each control byte with one printable character, so the text keeps its length.
 */
#include "common/terminal_text.h"

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\t')
      out += ' ';
    else if (c < 0x20 || c == 0x7F || c == 0x9B)
      out += '.';
    else
      out += static_cast<char>(c);
  }
  return out;
}
