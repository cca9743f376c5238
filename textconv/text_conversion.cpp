/*
 * Converts zero-terminated texts to a chosen output code and reports which codes are in effect.
 * convert_text settles the simple cases (null pointers, plain printable text, overlapping buffers)
 * and leaves the rest to convert_distinct, which picks a byte map, the Japanese converter or the
 * UTF-8 converter. When the caller names no output code, the choice comes from
 * settings.output_text_code, resolved once into a file-wide cache. After that setting changes,
 * reset_output_text_code must run before the new value takes effect.
 */
#include "textconv/text_conversion.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/settings.h"
#include "textconv/japanese_codes.h"
#include "textconv/utf8_output.h"

const char* const TEXT_CODE_FAMILY = nullptr;
// Matched by content as well as by address in convert_distinct, so a caller's own "-1" string
// selects the variant too.
const char* const TEXT_CODE_VARIANT = "-1";

namespace {

// Both pointers refer to string literals, so a name handed out earlier stays valid after a reset.
struct OutputTextCode {
  bool resolved = false;
  const char* family = "SJIS";
  const char* variant = "SJISK";
};

OutputTextCode output_text_code;

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

void resolve_output_text_code() {
  if (output_text_code.resolved) return;
  const std::string& t = settings.output_text_code;
  auto set = [](const char* family, const char* variant) {
    output_text_code.family = family;
    output_text_code.variant = variant;
  };
  // The tests look for substrings and the first match wins, so their order matters: "SJIS" also
  // contains "JIS" and has to be tried before it. A locale name works as well: "ja_JP.eucJP"
  // contains "euc" and gives EUC/EUCK. The short names "japanese" and "ja" must match whole, and
  // an unrecognised setting means no conversion.
  if (t.empty() || contains(t, "AUTO"))
    set("SJIS", "SJISK");
  else if (contains(t, "UTF-8") || contains(t, "UTF8") || contains(t, "utf-8") || contains(t, "utf8"))
    set("UTF8", "UTF8");
  else if (contains(t, "ASCII") || contains(t, "ascii"))
    set("ASCII", "ASCII");
  else if (contains(t, "NOCNV") || contains(t, "nocnv"))
    set("NOCNV", "NOCNV");
  else if (contains(t, "EUC") || contains(t, "euc") || contains(t, "ujis") || t == "japanese")
    set("EUC", "EUCK");
  else if (contains(t, "SJIS") || contains(t, "sjis"))
    set("SJIS", "SJISK");
  else if (contains(t, "JISk") || contains(t, "jisk"))
    set("JISK", "JISK");
  else if (contains(t, "JIS") || contains(t, "jis"))
    set("JIS", "JISK");
  else if (t == "ja")
    set("EUC", "EUCK");
  else
    set("NOCNV", "NOCNV");
  output_text_code.resolved = true;
}

bool equals_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // The loop stops at the end of the shorter string, so only two terminators here mean equality:
  // "utf8" against "utf80" compares 0 with '0' and fails.
  return *a == *b;
}

// Tab, newline and escape count as unprintable, as do all bytes from 0x7F up.
bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool is_utf8_name(const char* name) {
  return equals_ignoring_case(name, "utf8") || equals_ignoring_case(name, "utf-8");
}

// Windows-1251 letters 0xC0..0xFF as KOI8-R.
constexpr unsigned char CP1251_TO_KOI8[64] = {
    0xE1, 0xE2, 0xF7, 0xE7, 0xE4, 0xE5, 0xF6, 0xFA, 0xE9, 0xEA, 0xEB, 0xEC, 0xED,
    0xEE, 0xEF, 0xF0, 0xF2, 0xF3, 0xF4, 0xF5, 0xE6, 0xE8, 0xE3, 0xFE, 0xFB, 0xFD,
    0xFF, 0xF9, 0xF8, 0xFC, 0xE0, 0xF1, 0xC1, 0xC2, 0xD7, 0xC7, 0xC4, 0xC5, 0xD6,
    0xDA, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD2, 0xD3, 0xD4, 0xD5,
    0xC6, 0xC8, 0xC3, 0xDE, 0xDB, 0xDD, 0xDF, 0xD9, 0xD8, 0xDC, 0xC0, 0xD1,
};

enum class ByteMap { COPY, DOTS, KOI8 };

// Byte-for-byte forms; at most size - 1 bytes.  Works in place.
void map_bytes(const unsigned char* source, unsigned char* destination, size_t size,
               ByteMap map) {
  size_t n = 0;
  // One byte is kept for the terminator: with size 4, at most three bytes are copied. The size
  // must be at least 1, which convert_text ensures.
  for (; source[n] && n + 1 < size; ++n) {
    unsigned char c = source[n];
    // Works per byte, so a two-byte character turns into two dots if both its bytes are
    // unprintable.
    if (map == ByteMap::DOTS && !printable(c)) c = '.';
    // 0xC0 takes entry 0 and becomes 0xE1; bytes 0x80 to 0xBF pass unchanged.
    if (map == ByteMap::KOI8 && c >= 0xC0) c = CP1251_TO_KOI8[c - 0xC0];
    destination[n] = c;
  }
  destination[n] = 0;
}

// Every path with source and destination distinct.
void convert_distinct(const unsigned char* source, unsigned char* destination, size_t size,
                      const char* input_code, const char* output_code) {
  bool variant = output_code && (output_code == TEXT_CODE_VARIANT ||
                                 std::strcmp(output_code, TEXT_CODE_VARIANT) == 0);
  if (output_code && !variant) {
    if (is_utf8_name(output_code))
      convert_to_utf8(source, input_code, destination, size);
    else if (equals_ignoring_case(output_code, "nocnv"))
      map_bytes(source, destination, size, ByteMap::COPY);
    else if (equals_ignoring_case(output_code, "ascii"))
      map_bytes(source, destination, size, ByteMap::DOTS);
    else if (std::strcmp(output_code, "1251") == 0)
      map_bytes(source, destination, size, ByteMap::KOI8);
    else
      convert_japanese(source, input_code_for_name(input_code, source),
                       output_for_name(output_code), destination, size);
    return;
  }
  resolve_output_text_code();
  // Only names set by resolve_output_text_code or the struct's defaults arrive here, so exact
  // comparison is enough below.
  const char* code = variant ? output_text_code.variant : output_text_code.family;
  if (std::strcmp(code, "UTF8") == 0)
    convert_to_utf8(source, input_code, destination, size);
  else if (std::strcmp(code, "NOCNV") == 0)
    map_bytes(source, destination, size, ByteMap::COPY);
  else if (std::strcmp(code, "ASCII") == 0)
    map_bytes(source, destination, size, ByteMap::DOTS);
  else
    convert_japanese(source, input_code_for_name(input_code, source), output_for_name(code),
                     destination, size);
}

// Treats both as half-open ranges, so buffers that merely touch do not overlap: 10 bytes at 100
// end just before 110. The addresses are compared as integers because ordering pointers into
// unrelated arrays is unspecified.
bool overlaps(const char* a, size_t a_size, const char* b, size_t b_size) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + b_size && y < x + a_size;
}

}  // namespace

std::string converted_text(std::string_view text, const char* input_code,
                           const char* output_code) {
  // A string_view need not be zero-terminated, while convert_text relies on a terminator.
  std::string source(text);
  std::vector<char> buffer(source.size() * 6 + 1, '\0');
  convert_text(source.data(), buffer.data(), buffer.size(), input_code, output_code);
  return std::string(buffer.data());
}

void convert_text(char* source, char* destination, size_t size, const char* input_code,
                  const char* output_code) {
  if (size == 0) return;
  // In place, `size` describes the source's own buffer.
  if (!destination) destination = source;
  if (!source) {
    if (destination) destination[0] = 0;
    return;
  }
  size_t length = std::strlen(source);
  auto* src = reinterpret_cast<const unsigned char*>(source);

  bool all_printable = true;
  for (size_t i = 0; i < length && all_printable; ++i) all_printable = printable(src[i]);
  // Printable text is copied unchanged whatever codes are named, without resolving the setting.
  // Empty text also takes this path. The copy must be memmove, since the buffers may be the same;
  // length 10 with size 8 copies 7 bytes.
  if (all_printable) {
    size_t n = length < size - 1 ? length : size - 1;
    std::memmove(destination, source, n);
    destination[n] = 0;
    return;
  }

  auto* dst = reinterpret_cast<unsigned char*>(destination);
  // The whole destination is tested, because the converted length is not known yet.
  if (!overlaps(source, length + 1, destination, size)) {
    convert_distinct(src, dst, size, input_code, output_code);
    return;
  }
  // In place (or overlapping): the source must stay intact while it is read.
  std::vector<unsigned char> converted(size);
  convert_distinct(src, converted.data(), size, input_code, output_code);
  // Copies only up to the terminator, leaving the destination's remaining bytes untouched.
  std::memcpy(dst, converted.data(), std::strlen(reinterpret_cast<char*>(converted.data())) + 1);
}

void reset_output_text_code() { output_text_code = OutputTextCode{}; }

const char* output_text_family() {
  resolve_output_text_code();
  return output_text_code.family;
}

const char* output_text_variant() {
  resolve_output_text_code();
  return output_text_code.variant;
}

const char* detect_text_code(const char* text) {
  if (!text) return "ASCII";
  switch (detect_japanese_code(reinterpret_cast<const unsigned char*>(text))) {
    case TextCode::ASCII: return "ASCII";
    case TextCode::SJIS: return "SJIS";
    case TextCode::EUC: return "EUC";
    case TextCode::JIS: return "JIS";
  }
  return "SJIS";
}
