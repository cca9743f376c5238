// Small text helpers for the screens: texts are cut to a number of terminal
// columns (a UTF-8 sequence is never split, wide characters take two) and
// messages are made into one line.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// The longest start of `text` that takes at most `columns` columns (UTF-8
// characters by their width; in any other text one column a character);
// nothing for 0 or less.
std::string cut_to_width(std::string_view text, int columns);
// Tabs, carriage returns and line feeds become spaces and the rest is made
// safe for a terminal.
std::string one_line(std::string_view text);
// printf-style formatting of any length.
std::string format_text(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
