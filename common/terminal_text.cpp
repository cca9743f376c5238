/*
 * Makes text from songs and files fit to print, either by replacing control characters with
 * harmless ones or by spelling them out in hexadecimal. Both functions build a new string in one
 * pass.
 */
#include "common/terminal_text.h"

#include "common/utf8.h"

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The whole text is judged first: a single malformed sequence sends all of it through the
  // bytewise loop below.
  if (is_valid_utf8(text)) {
    for (size_t i = 0; i < text.size();) {
      Utf8Char c = utf8_at(text, i);
      if (c.code == '\t')
        out += ' ';
      else if (c.code < 0x20 || c.code == 0x7F || (c.code >= 0x80 && c.code <= 0x9F))
        out += '.';
      else
        out.append(text.substr(i, c.length));
      i += c.length;
    }
    return out;
  }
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

std::string escaped_name(std::string_view name) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  unsigned char previous = 0;
  for (unsigned char c : name) {
    // 0x9B inside a multibyte character (after a byte from 0x80 up) is kept.
    bool csi = c == 0x9B && previous < 0x80;
    previous = c;
    if (c < 0x20 || c == 0x7F || csi) {
      out += "\\x";
      // High half first, then low: 0x1B gives HEX[1] and HEX[11], so "\x1B".
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
