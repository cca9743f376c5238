// Conversion of song texts between Japanese codes (Shift-JIS, EUC-JP,
// ISO-2022-JP) and to the output text code chosen with -t.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Output-code selector for convert_text: a name, or one of these.
extern const char* const TEXT_CODE_FAMILY;   // the -t family (pass as output code: null)
extern const char* const TEXT_CODE_VARIANT;  // the -t variant ("-1")

// destination null: convert in place.  input_code null: detect.
// output_code null: the -t family; TEXT_CODE_VARIANT: its variant; otherwise a name
// ("utf8" or "utf-8" in any case: UTF-8, see textconv/utf8_output.h).
// The result is zero-terminated within `size`; a Japanese code is never split
// inside a character, and ISO-2022-JP output always ends in ASCII.
void convert_text(char* source, char* destination, size_t size, const char* input_code,
                  const char* output_code);
// A converted copy of `text` (up to its first zero byte), with room for the
// conversion to grow it: six bytes for each byte of the source.  The codes
// as for convert_text.
std::string converted_text(std::string_view text, const char* input_code = nullptr,
                           const char* output_code = nullptr);
// Forgets the resolved -t code (after -t changes it).
void reset_output_text_code();

// The code family and variant that settings.output_text_code resolves to
// ("SJIS"/"SJISK", "EUC"/"EUCK", "JIS"/"JISK", "JISK"/"JISK", "UTF8",
// "ASCII", "NOCNV").  Resolved once, at the first use after a reset.
const char* output_text_family();
const char* output_text_variant();

// The code detection gives for a zero-terminated text: "ASCII", "SJIS",
// "EUC" or "JIS" (ISO-2022-JP).
const char* detect_text_code(const char* text);
