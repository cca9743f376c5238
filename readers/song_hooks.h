// What the song loader asks of the readers built around it: the Recomposer
// and module readers and the WRD script reader and tracer.  Each slot holds a
// working default (the Recomposer reader itself; a module reader that is not
// there answers "no module", no WRD script is found); the owners install
// theirs at start-up.
#pragma once

#include <span>
#include <string>

#include "common/byte_reader.h"
#include "common/output_format.h"

struct SongReaderHooks {
  // Reads a Recomposer file into the event list; `rest` starts after the
  // 4-byte magic.  0 on success, -1 on failure (after a message).
  int (*read_recomposer)(ByteReader& rest, const char magic[4]);

  // 701 (MOD), 705 (other formats) when a module reader recognises the
  // file's bytes, else 0; with no bytes, by the file name alone.
  int (*module_kind)(std::span<const uint8_t> file, const char* filename);
  // Plays the module into the prepared event list, its samples converted for
  // the output.  0 on success; 1 on failure, after the module reader's own
  // message.
  int (*load_module)(std::span<const uint8_t> file, int kind, const OutputFormat& output);
  // The module's title; false when none.
  bool (*module_title)(std::span<const uint8_t> file, const char* filename, std::string* title);

  // Finds the current song's WRD script and reads it into the event list
  // (after the song's own events).  1 when a script was read, 0 when none.
  int (*read_wrd_script)();
};

extern SongReaderHooks song_hooks;
// Puts every slot back to its default.
void reset_song_hooks();
