// Small text helpers for the screens: texts are cut by characters (a UTF-8
// sequence is never split) and messages are made into one line.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// The first `count` characters (UTF-8 sequences count as one); nothing for
// a count of 0 or less.
std::string cut_characters(std::string_view text, int count);
// Tabs, carriage returns and line feeds become spaces and the rest is made
// safe for a terminal.
std::string one_line(std::string_view text);
// printf-style formatting of any length.
std::string format_text(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
