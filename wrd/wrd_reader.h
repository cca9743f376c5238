// The WRD script reader: finds the script that goes with the current song
// and turns it into ME_WRD events in the song's event list, placed at the
// ticks of the song where each line or command falls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The reader's options (-WR texts, read once) and the directories where the
// tracers look for a script's data files.
struct WrdReaderState {
  bool options_read = false;
  int quirk_level = 0;          // d=: how far known timing quirks are reproduced
  std::string fallback_script;  // f=: read when the song has none of its own
  std::string forced_script;    // F=: read instead of the song's own
  std::vector<std::string> option_dirs;  // p=
  std::vector<std::string> data_dirs;    // rebuilt for each song
};
extern WrdReaderState wrd_reader;

// Largest script read; the rest of a longer file is ignored (with a warning).
constexpr size_t WRD_MAX_SCRIPT_BYTES = 4 << 20;

// 1 when a script was read into the current song's event list, 0 when none
// was found.  Uses the current song's file name and divisions.
int read_wrd_script();

// Reads a script held in memory into the current event list, with the
// song's `divisions`; the clock starts from the list's time signatures.
void read_wrd_script_data(std::span<const uint8_t> script, int32_t divisions);

// Adds a data directory once (exact comparison).
void add_wrd_data_dir(const std::string& directory);

// The WRD script file name for a song file: its extension replaced by "WRD"
// or "wrd" (following the case of the extension's first letter); empty when
// the name has no extension.
std::string wrd_script_name(const std::string& song_name);

// Forgets the options (they are read again at the next script) and the
// data directories.
void wrd_reader_reset();

// Makes the song loader use this reader, and the trace queue reach the
// tracer's hook.
void install_wrd_reader();
