// The module loader framework: the record of one format reader, the working
// state of one load with the services every reader uses, the registry, and
// loading a module or its title.
//
// A reader reads the file only through `load.in` (bounds-checked) and checks
// every count and size from the file against what remains before it sizes a
// table or a loop.  On failure it records the error code (load.fail) and
// returns false; the framework then discards everything it built and hands
// the code to its caller.  What a reader lets pass (a count larger than the
// file holds, an instrument it cannot play) it notes with load.warn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.h"
#include "readers/modules/module.h"
#include "readers/modules/module_error.h"
#include "readers/modules/s3mit_commands.h"
#include "readers/modules/track.h"
#include "readers/modules/track_builder.h"

// Working memory a reader keeps from its init to its cleanup.
struct LoaderState {
  virtual ~LoaderState() = default;
};

struct ModuleLoad {
  explicit ModuleLoad(ByteReader& file) : in(file) {}

  ByteReader& in;           // the whole file
  Module module;            // the module under construction
  TrackBuilder track;
  S3mItState s3mit;
  // What the reader's test found, for its load (a signature row, a mark).
  int test_result = 0;
  std::unique_ptr<LoaderState> reader_state;
  int error = MODULE_ERR_NONE;        // why the load failed
  std::vector<std::string> warnings;  // what the reader let pass, for the user

  // Records the module error; returns false for `return load.fail(...)`.
  bool fail(int code);
  // Notes a warning (printf-style), once per distinct text.
  void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // True when the file ran out while reading; then fails with `code`.
  bool ran_out(int code);

  // Tables, with their counts taken from the module.  A count of 0 fails
  // with MODULE_ERR_FORMAT.  Readers check the counts against the file first.
  bool make_position_list(uint32_t n);  // n positions, all 0; sets position_count
  bool make_pattern_tables();           // 64 rows each, track p * channels + c
  bool make_track_table();              // track_total empty tracks
  bool make_samples();                  // sample_count samples with their defaults
  bool make_instruments();              // instrument_count default instruments

  // The song message is the next n bytes (CR becomes LF); none for 0 or a
  // message starting with a 0 byte.
  bool load_comment_text(uint32_t n);
  // The song message is the next lines x width bytes of fixed-width lines;
  // none when every line is empty.
  bool load_comment_lines(uint32_t lines, uint32_t width);

  // Track building into `track`, with the module's flags for the effects.
  void trackbuf_reset() { track.reset(); }
  void trackbuf_byte(uint8_t b) { track.byte(b); }
  void trackbuf_op(int opcode, int value) { track.op(opcode, value); }
  void trackbuf_pt_effect(int effect, int value) { track.pt_effect(effect, value, module.flags); }
  void trackbuf_vol_effect(int type, int value) { track.vol_effect(type, value); }
  void trackbuf_end_row() { track.end_row(); }
  ModuleTrack trackbuf_finish() { return track.finish(); }
  // Finishes the open track and stores it as track `index`; false (tracks
  // error) when there is no such entry.
  bool store_track(uint32_t index);
};

// A name from a fixed-width field: trailing bytes that read as signed values
// of at most 32 (spaces, control bytes, bytes of 128 and above) are dropped;
// with `stop_at_nul` the text also ends at its first zero byte; every byte
// left below 32 as a signed value becomes '.'.
std::string copy_name(std::span<const uint8_t> bytes, bool stop_at_nul);

// True when the file holds `magic` at `offset` (a recognition test; the
// reader's position is left alone).
bool magic_at(const ByteReader& in, size_t offset, std::string_view magic);

struct ModuleLoader {
  const char* type_name;
  const char* description;
  bool (*init)(ModuleLoad&);          // null: nothing to prepare
  bool (*test)(ModuleLoad&);          // the file is at position 0
  bool (*load)(ModuleLoad&, bool curious);  // the file is at position 0
  void (*cleanup)(ModuleLoad&);       // null: nothing to free
  std::optional<std::string> (*read_title)(ModuleLoad&);  // null: no title
  // The file name extensions of the format, lower case without the dot and
  // separated by spaces ("mod nst"); also the Amiga-style name prefixes
  // ("mod.song").  A name only decides between readers that all accept a file.
  const char* extensions;
};

// What module_load tells its caller besides the module.
struct ModuleLoadReport {
  int error = MODULE_ERR_NONE;              // MODULE_ERR_NONE when the module loaded
  const ModuleLoader* loader = nullptr;     // the reader that took the file; null: none
  std::vector<std::string> warnings;
};

// The reader for a file: the first in the fixed order whose test accepts
// it, unless the file's `name` (extension or Amiga-style prefix) belongs to
// another reader that accepts it too.  Null when none accepts; the file is
// then back at position 0.
const ModuleLoader* module_recognise(ByteReader& in, std::string_view name = {});

// Recognises and loads a module with its sample data (signed 16-bit mono).
// `max_channels` (0: no limit) is the number of voices available; a module
// with more channels gets new note actions.  `curious` lets a reader look
// past the song's end for more positions or patterns.  Null on failure;
// `report` (when given) receives the error code, the reader and the
// warnings (the file is at position 0 when no reader took it).
ModulePtr module_load(ByteReader& in, int max_channels, bool curious,
                      ModuleLoadReport* report = nullptr, std::string_view name = {});

// The title of a recognised module, without loading it; none when the file
// is not recognised or its reader reads no title.
std::optional<std::string> module_read_title(ByteReader& in, std::string_view name = {});
