// The configuration language: tone banks, drum sets, patch options,
// SoundFonts, instrument maps, search directories and option lines.
#pragma once

#include <cstddef>

constexpr int CONFIG_MAX_SOURCE_DEPTH = 50;

struct ConfigState {
  // Nesting of "source" lines and configuration options read from inside a
  // configuration; reading stops with a loop report above the limit.
  int source_depth = 0;
  // The limit was hit: every reader up the chain stops, also those that
  // reached the nested file through "opt -c" (whose option failure would
  // otherwise let each level read on, a count of reads exponential in the
  // depth).  Cleared when an outermost read starts.
  bool nesting_stopped = false;
};
extern ConfigState config_state;

// Reads a configuration file (text_mode 0: `source` is the file name) or a
// configuration text (text_mode 1: `source` is the text).  0 on success,
// 1 when the source cannot be opened or any error was reported, 2 when the
// nesting limit was hit (passed up through every level).
int read_configuration(const char* source, int text_mode);
// A configuration text of `length` bytes (which may hold zero bytes).
int read_configuration_text(const char* text, size_t length);

// Reads a file nested one level deeper than the reader that asks for it
// ("source" lines and "-c" options).
int read_nested_configuration(const char* file);
