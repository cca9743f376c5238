// The three encodings of JIS X 0208 with JIS X 0201 half-width katakana:
// Shift-JIS, EUC-JP and ISO-2022-JP.  Used by convert_text.
#pragma once

#include <cstddef>

enum class TextCode { ASCII, SJIS, EUC, JIS };

struct JapaneseOutput {
  TextCode code = TextCode::EUC;   // SJIS, EUC or JIS
  bool keep_half_width = false;    // false: half-width katakana become full-width
};

// Guesses the code of a zero-terminated text from its bytes.
TextCode detect_japanese_code(const unsigned char* text);
// The input code a name means (EUC/euc/ujis, SJIS/sjis, JIS/jis); detection
// for a null or unknown name.
TextCode input_code_for_name(const char* name, const unsigned char* text);
// The output encoding a converter code name selects (EUCK, SJISK, JISK, EUC,
// SJIS, JIS and their lower-case forms; EUC-JP with widening otherwise).
JapaneseOutput output_for_name(const char* name);

// Converts the zero-terminated source into destination (`size` bytes, at
// least 1), zero-terminated.  Stops before a character that does not fit;
// ISO-2022-JP output always ends in ASCII mode.  Source and destination must
// not overlap.
void convert_japanese(const unsigned char* source, TextCode input, JapaneseOutput output,
                      unsigned char* destination, size_t size);
