#include "textconv/utf8_output.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace {

bool in(unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; }

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

bool ascii_letter(unsigned c) { return in(c | 0x20, 'a', 'z'); }

// Windows-1252's characters at 0x80..0x9F (0: none), the printable superset
// of Latin-1 that texts written on Windows use.
constexpr uint16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr int INVALID = -1000000;

// How well the bytes read as Latin-1: accented letters beside ASCII letters
// count for it, symbols and punctuation among other high bytes against it.
int latin_score(const unsigned char* s, size_t n) {
  int score = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned c = s[i];
    if (c < 0x80) continue;
    unsigned before = i > 0 ? s[i - 1] : 0;
    unsigned after = i + 1 < n ? s[i + 1] : 0;
    const bool alone = before < 0x80 && after < 0x80;
    if (c >= 0xC0 && c != 0xD7 && c != 0xF7) {
      if (ascii_letter(before) || ascii_letter(after)) ++score;
    } else if (alone && (in(c, 0x91, 0x97) || c == 0x85) &&
               (ascii_letter(before) || ascii_letter(after) || before == ' ' || after == ' ')) {
      ++score;  // quotes, dashes, an ellipsis in running text
    } else if (c < 0xA0 && CP1252_HIGH[c - 0x80] == 0) {
      score -= 2;
    } else if (before >= 0x80 || after >= 0x80) {
      --score;
    }
  }
  return score;
}

// How well the bytes read as Shift-JIS or EUC-JP: characters of the
// assigned rows count for it; a byte that starts no character, or a
// user-defined area, makes the reading impossible (INVALID).
int japanese_score(const unsigned char* s, size_t n, TextCode code) {
  int score = 0;
  size_t i = 0;
  auto high = [&](size_t k) { return k < n && s[k] >= 0x80; };
  while (i < n) {
    unsigned c = s[i];
    unsigned d = i + 1 < n ? s[i + 1] : 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (code == TextCode::SJIS) {
      if (in(c, 0xA1, 0xDF)) {  // half-width katakana: in a run of Japanese
        if ((i > 0 && high(i - 1)) || high(i + 1)) ++score;
        ++i;
        continue;
      }
      if (!(in(c, 0x81, 0x9F) || in(c, 0xE0, 0xEF)) || !(in(d, 0x40, 0x7E) || in(d, 0x80, 0xFC)))
        return INVALID;
      if (in(c, 0x81, 0x84) || in(c, 0x87, 0x9F) || in(c, 0xE0, 0xEA)) ++score;
      i += 2;
      continue;
    }
    // EUC-JP
    if (c == 0x8E && in(d, 0xA1, 0xDF)) {
      ++score;
      i += 2;
    } else if (c == 0x8F && in(d, 0xA1, 0xFE) && i + 2 < n && in(s[i + 2], 0xA1, 0xFE)) {
      i += 3;
    } else if (in(c, 0xA1, 0xFE) && in(d, 0xA1, 0xFE)) {
      if (in(c, 0xA1, 0xA8) || c == 0xAD || in(c, 0xB0, 0xF4)) ++score;
      i += 2;
    } else {
      return INVALID;
    }
  }
  return score;
}

// Appends code point `u` as UTF-8 when it fits before `end` (the terminator
// excluded); false when it does not.
bool put_utf8(uint32_t u, unsigned char*& out, unsigned char* end) {
  unsigned char bytes[4];
  size_t k;
  if (u < 0x80) {
    bytes[0] = static_cast<unsigned char>(u);
    k = 1;
  } else if (u < 0x800) {
    bytes[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
    bytes[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    k = 2;
  } else {
    bytes[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
    bytes[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    k = 3;
  }
  if (static_cast<size_t>(end - out) < k) return false;
  std::memcpy(out, bytes, k);
  out += k;
  return true;
}

void latin_to_utf8(const unsigned char* s, unsigned char* out, size_t size) {
  unsigned char* end = out + size - 1;
  for (; *s; ++s) {
    uint32_t u = *s;
    if (in(u, 0x80, 0x9F)) u = CP1252_HIGH[u - 0x80] ? CP1252_HIGH[u - 0x80] : '?';
    if (!put_utf8(u, out, end)) break;
  }
  *out = 0;
}

// The length of the longest prefix of `s` (n bytes) made of whole UTF-8
// sequences, at most `room` bytes.
size_t whole_sequences(const unsigned char* s, size_t n, size_t room) {
  if (n <= room) return n;
  size_t k = room;
  while (k > 0 && (s[k] & 0xC0) == 0x80) --k;
  return k;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(handle_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

// Converts one piece with `cd` into [out, end); false when it stopped
// before the end of the piece.  *in and *left advance over what was taken.
bool iconv_piece(const Iconv& cd, char** in, size_t* left, unsigned char*& out,
                 unsigned char* end) {
  char* out_pointer = reinterpret_cast<char*>(out);
  size_t room = static_cast<size_t>(end - out);
  size_t r = iconv(cd.get(), in, left, &out_pointer, &room);
  out = reinterpret_cast<unsigned char*>(out_pointer);
  return r != static_cast<size_t>(-1);
}

// EUC-JP (as the converter writes it: JIS X 0208 pairs, 0x8E katakana) to
// UTF-8 through the system's converter: the JIS mapping, and Microsoft's for
// what only it has (the NEC and IBM extensions); a character neither maps
// becomes "?".  Nothing is written past `size`, nor a sequence split.
void euc_to_utf8(const unsigned char* euc, unsigned char* out, size_t size) {
  Iconv jis("UTF-8", "EUC-JP");
  Iconv microsoft("UTF-8", "EUC-JP-MS");
  unsigned char* end = out + size - 1;
  if (!jis.ok()) {  // no converter: the ASCII part, "?" for each character
    for (size_t i = 0; euc[i] && out < end; ++i) {
      if (euc[i] < 0x80) {
        *out++ = euc[i];
      } else {
        *out++ = '?';
        if (euc[i + 1] >= 0x80) ++i;
      }
    }
    *out = 0;
    return;
  }
  size_t left = std::strlen(reinterpret_cast<const char*>(euc));
  char* in = const_cast<char*>(reinterpret_cast<const char*>(euc));
  while (left > 0 && out < end) {
    if (iconv_piece(jis, &in, &left, out, end) || errno == E2BIG) break;
    // One character the JIS mapping does not know (or a cut one).
    const unsigned char lead = static_cast<unsigned char>(*in);
    size_t length = lead == 0x8F ? 3 : (lead >= 0x80 ? 2 : 1);
    if (length > left) length = left;
    char* one = in;
    size_t one_left = length;
    in += length;
    left -= length;
    iconv(jis.get(), nullptr, nullptr, nullptr, nullptr);
    unsigned char* before = out;
    if (microsoft.ok() && iconv_piece(microsoft, &one, &one_left, out, end)) continue;
    if (errno == E2BIG) break;
    out = before;
    if (out < end) *out++ = '?';
  }
  *out = 0;
}

TextCode named_code(const char* name) {
  if (contains(name, "EUC") || contains(name, "euc") || contains(name, "ujis")) return TextCode::EUC;
  if (contains(name, "SJIS") || contains(name, "sjis")) return TextCode::SJIS;
  if (contains(name, "JIS") || contains(name, "jis")) return TextCode::JIS;
  return TextCode::ASCII;
}

}  // namespace

TextReading guess_text_reading(const unsigned char* text, TextCode* japanese_code) {
  const size_t n = std::strlen(reinterpret_cast<const char*>(text));
  TextCode code = detect_japanese_code(text);
  *japanese_code = code == TextCode::ASCII ? TextCode::SJIS : code;
  // ISO-2022-JP is 7-bit, so also well-formed UTF-8: its escapes decide.
  if (code == TextCode::JIS) return TextReading::JAPANESE;
  if (is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text), n)))
    return TextReading::UTF8;
  int japanese = japanese_score(text, n, *japanese_code);
  if (japanese == INVALID) {
    // The other Japanese code may fit where the detected one does not.
    TextCode other = *japanese_code == TextCode::SJIS ? TextCode::EUC : TextCode::SJIS;
    int other_score = japanese_score(text, n, other);
    if (other_score != INVALID) {
      *japanese_code = other;
      japanese = other_score;
    }
  }
  // A tie goes to Latin-1: a lone pair between ASCII letters ("Cr\xE8me",
  // "Don\x92t") is more often an accented letter or a quote than one kanji.
  if (japanese != INVALID && japanese > latin_score(text, n)) return TextReading::JAPANESE;
  return TextReading::LATIN1;
}

void convert_to_utf8(const unsigned char* source, const char* input_code,
                     unsigned char* destination, size_t size) {
  if (size == 0) return;
  TextCode code = TextCode::SJIS;
  TextReading reading = TextReading::JAPANESE;
  if (input_code && named_code(input_code) != TextCode::ASCII) {
    code = named_code(input_code);
  } else {
    reading = guess_text_reading(source, &code);
  }
  const size_t n = std::strlen(reinterpret_cast<const char*>(source));
  switch (reading) {
    case TextReading::UTF8: {
      size_t k = whole_sequences(source, n, size - 1);
      std::memmove(destination, source, k);
      destination[k] = 0;
      return;
    }
    case TextReading::LATIN1:
      latin_to_utf8(source, destination, size);
      return;
    case TextReading::JAPANESE: {
      // Through EUC-JP with the half-width katakana kept.
      std::vector<unsigned char> euc(n * 2 + 8);
      convert_japanese(source, code, JapaneseOutput{TextCode::EUC, true}, euc.data(), euc.size());
      euc_to_utf8(euc.data(), destination, size);
      return;
    }
  }
}
