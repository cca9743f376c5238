// Song texts for a UTF-8 terminal.  A text that already is UTF-8 stays as it
// is; any other is read as the Japanese code that detection names
// (Shift-JIS, EUC-JP, ISO-2022-JP) or as Latin-1, whichever reading its bytes
// fit better, and written as UTF-8.
#pragma once

#include <cstddef>

#include "textconv/japanese_codes.h"

// How a text that is not UTF-8 is read when no input code is named.
enum class TextReading { UTF8, JAPANESE, LATIN1 };
TextReading guess_text_reading(const unsigned char* text, TextCode* japanese_code);

// Converts the zero-terminated source into destination (`size` bytes, at
// least 1), zero-terminated, never splitting a UTF-8 sequence.  A named
// input code (EUC/SJIS/JIS names as convert_text takes them) is read as
// that code; null guesses.  Half-width katakana stay half-width.
void convert_to_utf8(const unsigned char* source, const char* input_code,
                     unsigned char* destination, size_t size);
