#include "textconv/japanese_codes.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char SO = 0x0E;  // JIS7 shift into katakana
constexpr unsigned char SI = 0x0F;

constexpr unsigned char KANA_VOICED = 0xDE;
constexpr unsigned char KANA_SEMI_VOICED = 0xDF;

bool in(unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; }

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// One character between reader and writer.
struct Char {
  enum Kind { BYTE, KANJI, KANA } kind = BYTE;
  unsigned char a = 0;  // the byte; the JIS row; the katakana byte 0xA1..0xDF
  unsigned char b = 0;  // the JIS cell
};

bool valid_jis(unsigned row, unsigned cell) { return in(row, 0x21, 0x7E) && in(cell, 0x21, 0x7E); }

// Full-width JIS X 0208 forms of the half-width katakana 0xA1..0xDF, as
// row << 8 | cell.
constexpr uint16_t WIDE_KANA[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523,  // A1..A8
    0x2525, 0x2527, 0x2529, 0x2563, 0x2565, 0x2567, 0x2543, 0x213C,  // A9..B0
    0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F,  // B1..B8
    0x2531, 0x2533, 0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F,  // B9..C0
    0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C, 0x254D,  // C1..C8
    0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F,  // C9..D0
    0x2560, 0x2561, 0x2562, 0x2564, 0x2566, 0x2568, 0x2569, 0x256A,  // D1..D8
    0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C,          // D9..DF
};

// The combined full-width form of katakana + sound mark, or 0 where JIS X
// 0208 has none.  Voiced forms follow their base one cell up (two for the
// semi-voiced ones); U (0xB3) voiced is its own cell.
uint16_t merged_kana(unsigned char kana, unsigned char mark) {
  uint16_t base = WIDE_KANA[kana - 0xA1];
  if (mark == KANA_VOICED) {
    if (kana == 0xB3) return 0x2574;
    if (in(kana, 0xB6, 0xC4) || in(kana, 0xCA, 0xCE)) return base + 1;
  } else if (mark == KANA_SEMI_VOICED) {
    if (in(kana, 0xCA, 0xCE)) return base + 2;
  }
  return 0;
}

// Reads Shift-JIS, or EUC-JP and ISO-2022-JP (one reader: EUC bytes and JIS
// escapes may both appear).  Bytes that form no character are dropped.
class Reader {
 public:
  Reader(const unsigned char* text, TextCode code) : s_(text), sjis_(code != TextCode::EUC &&
                                                                    code != TextCode::JIS) {}

  bool next(Char& out) {
    for (;;) {
      unsigned c = s_[i_];
      if (c == 0) return false;
      bool got = sjis_ ? read_sjis(c, out) : read_euc_jis(c, out);
      if (got) return true;
    }
  }

 private:
  enum Mode { ASCII_MODE, KANJI_MODE, KANA_MODE, OTHER_TWO_BYTE };

  bool read_sjis(unsigned c, Char& out) {
    if (c < 0x80) {
      out = {Char::BYTE, static_cast<unsigned char>(c), 0};
      ++i_;
      return true;
    }
    if (in(c, 0xA1, 0xDF)) {
      out = {Char::KANA, static_cast<unsigned char>(c), 0};
      ++i_;
      return true;
    }
    if (in(c, 0x81, 0x9F) || in(c, 0xE0, 0xFC)) {
      unsigned d = s_[i_ + 1];
      if (in(d, 0x40, 0x7E) || in(d, 0x80, 0xFC)) {
        i_ += 2;
        unsigned lead = c >= 0xE0 ? c - 0x40 : c;
        unsigned row = (lead - 0x81) * 2 + 0x21;
        unsigned cell;
        if (d >= 0x9F) {
          ++row;
          cell = d - 0x9F + 0x21;
        } else {
          cell = d - 0x40 + 0x21 - (d >= 0x80 ? 1 : 0);
        }
        if (!valid_jis(row, cell)) return false;
        out = {Char::KANJI, static_cast<unsigned char>(row), static_cast<unsigned char>(cell)};
        return true;
      }
    }
    ++i_;  // a lone or invalid lead byte
    return false;
  }

  // Skips one escape sequence (ESC, intermediates 0x20..0x2F, a final
  // 0x30..0x7E), switching the mode for the designations it knows.
  void read_escape() {
    size_t j = i_ + 1;
    while (in(s_[j], 0x20, 0x2F)) ++j;
    if (!in(s_[j], 0x30, 0x7E)) {  // not an escape sequence: drop the ESC
      ++i_;
      return;
    }
    const unsigned char* e = s_ + i_ + 1;
    size_t len = j - i_;  // intermediates and final
    auto is = [&](const char* form) {
      return std::strlen(form) == len && std::memcmp(e, form, len) == 0;
    };
    if (is("$@") || is("$B") || is("$(B") || is("$(@"))
      mode_ = KANJI_MODE;
    else if (is("(B") || is("(J") || is("(H"))
      mode_ = ASCII_MODE;
    else if (is("(I"))
      mode_ = KANA_MODE;
    else if (e[0] == '$')
      mode_ = OTHER_TWO_BYTE;  // another two-byte set (JIS X 0212, ...): skipped
    else if (e[0] == '(')
      mode_ = ASCII_MODE;  // another one-byte set: read as ASCII
    i_ = j + 1;  // announcers (ESC & @) and the like change nothing
  }

  bool read_euc_jis(unsigned c, Char& out) {
    if (c == ESC) {
      read_escape();
      return false;
    }
    if (c == SO || c == SI) {
      mode_ = c == SO ? KANA_MODE : ASCII_MODE;
      ++i_;
      return false;
    }
    if (c < 0x80) {
      if ((mode_ == KANJI_MODE || mode_ == OTHER_TWO_BYTE) && in(c, 0x21, 0x7E)) {
        unsigned d = s_[i_ + 1];
        if (!in(d, 0x21, 0x7E)) {
          ++i_;
          return false;
        }
        i_ += 2;
        if (mode_ == OTHER_TWO_BYTE) return false;
        out = {Char::KANJI, static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
        return true;
      }
      ++i_;
      if (mode_ == KANA_MODE && in(c, 0x21, 0x5F)) {
        out = {Char::KANA, static_cast<unsigned char>(c | 0x80), 0};
        return true;
      }
      out = {Char::BYTE, static_cast<unsigned char>(c), 0};
      return true;
    }
    unsigned d = s_[i_ + 1];
    if (c == 0x8E) {  // single shift 2: one half-width katakana
      if (in(d, 0xA1, 0xDF)) {
        i_ += 2;
        out = {Char::KANA, static_cast<unsigned char>(d), 0};
        return true;
      }
      ++i_;
      return false;
    }
    if (c == 0x8F) {  // single shift 3: JIS X 0212, three bytes, not converted
      if (d >= 0xA0 && s_[i_ + 2] >= 0xA0)
        i_ += 3;
      else
        ++i_;
      return false;
    }
    if (c >= 0xA0 && d >= 0xA0) {
      i_ += 2;
      if (!valid_jis(c & 0x7F, d & 0x7F)) return false;
      out = {Char::KANJI, static_cast<unsigned char>(c & 0x7F), static_cast<unsigned char>(d & 0x7F)};
      return true;
    }
    ++i_;
    return false;
  }

  const unsigned char* s_;
  size_t i_ = 0;
  bool sjis_;
  Mode mode_ = ASCII_MODE;
};

// Writes characters without ever passing `size`: a character is written
// only when it, the bytes that return ISO-2022-JP to ASCII and the
// terminator all fit; after the first refusal nothing more is written.
class Writer {
 public:
  Writer(unsigned char* out, size_t size, TextCode code) : out_(out), size_(size), code_(code) {}

  bool full() const { return full_; }

  void write(const Char& ch) {
    if (full_) return;
    unsigned char bytes[8];
    size_t n = 0;
    Mode after = mode_;
    switch (ch.kind) {
      case Char::BYTE:
        // A raw shift control from the source would change the mode behind
        // the writer's back.
        if (code_ == TextCode::JIS && (ch.a == ESC || ch.a == SO || ch.a == SI)) return;
        if (code_ == TextCode::JIS && mode_ != ASCII_MODE) n = add_escape(bytes, "(B", after, ASCII_MODE);
        bytes[n++] = ch.a;
        break;
      case Char::KANJI:
        n = encode_kanji(ch.a, ch.b, bytes, after);
        break;
      case Char::KANA:
        if (code_ == TextCode::SJIS) {
          bytes[n++] = ch.a;
        } else if (code_ == TextCode::EUC) {
          bytes[n++] = 0x8E;
          bytes[n++] = ch.a;
        } else {
          if (mode_ != KANA_MODE) n = add_escape(bytes, "(I", after, KANA_MODE);
          bytes[n++] = ch.a & 0x7F;
        }
        break;
    }
    size_t closing = after != ASCII_MODE ? 3 : 0;
    if (pos_ + n + closing + 1 > size_) {
      full_ = true;
      return;
    }
    std::memcpy(out_ + pos_, bytes, n);
    pos_ += n;
    mode_ = after;
  }

  void finish() {
    if (mode_ != ASCII_MODE) {  // room was kept for this
      std::memcpy(out_ + pos_, "\x1B(B", 3);
      pos_ += 3;
      mode_ = ASCII_MODE;
    }
    out_[pos_] = 0;
  }

 private:
  enum Mode { ASCII_MODE, KANJI_MODE, KANA_MODE };

  static size_t add_escape(unsigned char* bytes, const char* designation, Mode& after, Mode to) {
    bytes[0] = ESC;
    bytes[1] = static_cast<unsigned char>(designation[0]);
    bytes[2] = static_cast<unsigned char>(designation[1]);
    after = to;
    return 3;
  }

  size_t encode_kanji(unsigned row, unsigned cell, unsigned char* bytes, Mode& after) {
    size_t n = 0;
    switch (code_) {
      case TextCode::SJIS:
        bytes[n++] = static_cast<unsigned char>(((row + 1) >> 1) + (row <= 0x5E ? 0x70 : 0xB0));
        if (row & 1)
          bytes[n++] = static_cast<unsigned char>(cell + (cell >= 0x60 ? 0x20 : 0x1F));
        else
          bytes[n++] = static_cast<unsigned char>(cell + 0x7E);
        break;
      case TextCode::JIS:
        if (mode_ != KANJI_MODE) n = add_escape(bytes, "$B", after, KANJI_MODE);
        bytes[n++] = static_cast<unsigned char>(row);
        bytes[n++] = static_cast<unsigned char>(cell);
        break;
      default:
        bytes[n++] = static_cast<unsigned char>(row | 0x80);
        bytes[n++] = static_cast<unsigned char>(cell | 0x80);
        break;
    }
    return n;
  }

  unsigned char* out_;
  size_t size_;
  TextCode code_;
  size_t pos_ = 0;
  Mode mode_ = ASCII_MODE;
  bool full_ = false;
};

}  // namespace

TextCode detect_japanese_code(const unsigned char* s) {
  size_t i = 0;
  while (in(s[i], 0x20, 0x7E)) ++i;
  if (s[i] == 0) return TextCode::ASCII;
  if (s[i] == ESC) return TextCode::JIS;
  while (s[i]) {
    unsigned c = s[i];
    if (c < 0x80) {
      // An escape after a line feed or other control still announces
      // ISO-2022-JP; Shift-JIS and EUC-JP texts carry none.
      if (c == ESC) return TextCode::JIS;
      ++i;
      continue;
    }
    unsigned d = s[i + 1];
    if (d == 0) return TextCode::SJIS;  // a final lone byte: katakana, or undecided to the end
    if (in(c, 0xA0, 0xDF)) {
      if (c == 0xA0 || d < 0xA0) return TextCode::SJIS;
      if (d >= 0xE0) return TextCode::EUC;
      i += 2;
      continue;
    }
    bool sjis_pair = (in(c, 0x81, 0x9F) || in(c, 0xE0, 0xFC)) && (in(d, 0x40, 0x7E) || in(d, 0x80, 0xFC));
    if (!sjis_pair) {
      if (in(c, 0xA1, 0xF4) && d >= 0xA0) return TextCode::EUC;
      ++i;
      continue;
    }
    if (!in(c, 0xA1, 0xF4) || d < 0xA0) return TextCode::SJIS;
    i += 2;
  }
  return TextCode::SJIS;
}

TextCode input_code_for_name(const char* name, const unsigned char* text) {
  if (name) {
    if (contains(name, "EUC") || contains(name, "euc") || contains(name, "ujis")) return TextCode::EUC;
    if (contains(name, "SJIS") || contains(name, "sjis")) return TextCode::SJIS;
    if (contains(name, "JIS") || contains(name, "jis")) return TextCode::JIS;
  }
  return detect_japanese_code(text);
}

JapaneseOutput output_for_name(const char* name) {
  if (!name) return {TextCode::EUC, false};
  auto any = [name](const char* a, const char* b, const char* c) {
    return contains(name, a) || contains(name, b) || (c && contains(name, c));
  };
  if (any("EUCK", "euck", "ujisk")) return {TextCode::EUC, true};
  if (any("SJISK", "sjisk", nullptr)) return {TextCode::SJIS, true};
  if (any("JISK", "jisk", nullptr)) return {TextCode::JIS, true};
  if (any("EUC", "euc", "ujis")) return {TextCode::EUC, false};
  if (any("SJIS", "sjis", nullptr)) return {TextCode::SJIS, false};
  if (any("JIS", "jis", nullptr)) return {TextCode::JIS, false};
  return {TextCode::EUC, false};
}

void convert_japanese(const unsigned char* source, TextCode input, JapaneseOutput output,
                      unsigned char* destination, size_t size) {
  if (size == 0) return;
  Reader reader(source, input);
  Writer writer(destination, size, output.code);
  Char ch;
  bool have = reader.next(ch);
  while (have && !writer.full()) {
    Char next;
    bool have_next = reader.next(next);
    if (ch.kind == Char::KANA && !output.keep_half_width) {
      uint16_t wide = WIDE_KANA[ch.a - 0xA1];
      if (have_next && next.kind == Char::KANA) {
        if (uint16_t merged = merged_kana(ch.a, next.a)) {
          wide = merged;
          have_next = reader.next(next);
        }
      }
      ch = {Char::KANJI, static_cast<unsigned char>(wide >> 8), static_cast<unsigned char>(wide & 0xFF)};
    }
    writer.write(ch);
    ch = next;
    have = have_next;
  }
  writer.finish();
}
