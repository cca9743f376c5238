// Command-line options (and the configuration's "opt" lines): a table of the
// options, each with its value, range, usage text and handler.
#pragma once

#include <span>

// The longest default-instrument name (-P, "default").
constexpr int MAX_PATCH_NAME = 255;

// A numeric value's range: the number (parse_int of the value, or `parse`)
// must lie within low..high, else "%s must be between %ld and %ld" with
// `what` and the option is refused before its handler runs.
struct OptionRange {
  const char* what = nullptr;  // null: no range (the handler checks what it needs)
  long low = 0;
  long high = 0;
  long (*parse)(const char* value) = nullptr;  // null: parse_int
};

// One option letter, of the command line and of the configuration's "opt"
// lines: the table in driver/options.cpp holds every option, in the order of
// the usage text.
struct OptionSpec {
  char letter;
  const char* long_name;   // a long spelling (--name); null: none
  bool takes_value;
  const char* value_name;  // the value as the usage text shows it; null: none
  // The usage text: its first line follows the letter and value name, the
  // lines after a '\n' stand as they are.  Null: the option is not listed.
  const char* help;
  OptionRange range;
  // Applies the value (never null; "" for an option without one) and, with a
  // range, its number, already checked.  0, or how many things were wrong.
  int (*apply)(const char* value, long number);
};

std::span<const OptionSpec> option_table();
// The option of that letter, or null.
const OptionSpec* find_option(int letter);
// The option string of the option scanner, made from the table (a letter
// followed by ':' takes a value).
const char* option_string();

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
