// Command-line options (and the configuration's "opt" lines): one handler
// per option letter.
#pragma once

// The option string of the option scanner (a letter followed by ':' takes a
// value).
constexpr const char* OPTION_STRING =
    "4A:aB:b:C:c:D:d:E:eFfg:hI:i:jk:L:M:m:n:O:o:P:p:Q:q:R:rS:s:t:T:UW:w:x:Z:";

// The longest default-instrument name (-P, "default").
constexpr int MAX_PATCH_NAME = 255;

bool is_option_letter(int letter);
bool option_takes_value(int letter);

// Applies one option.  0 on success, non-zero after its error messages
// (the value says how many things were wrong for -E and -w).
int apply_option(int letter, const char* value);

// Scans argv with the standard option scanner (arguments permuted, so file
// names and options may be mixed), stopping at the first option that fails.
// Returns that failure (0 when every option was accepted) and sets
// *first_file to the index of the first file argument.
int parse_options(int argc, char** argv, int* first_file);

// The usage text (-h), one string per line.
void usage_lines(void (*emit)(const char* line, void* context), void* context);
// Writes the usage text to the pager (when standard output is a terminal
// and PAGER is set) or standard output.
void print_usage();

// Leading-digits conversion of a decimal number, clamped to the int range
// (a non-number reads as 0).
int parse_int(const char* text);
