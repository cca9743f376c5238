// Tone banks and drum sets: which patch file or SoundFont preset plays each
// program and drum key, when instruments are loaded and released, the GS/XG
// instrument maps, alternate-assignment groups, special patches made from
// module samples, the default instrument and the note frequency table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/commands.h"
#include "instruments/gus_patch.h"
#include "instruments/instrument.h"

constexpr int TONEBANK_SIZE = 128;
constexpr int SPECIAL_PATCH_COUNT = 256;

// Markers kept in ToneBankElement::loaded in place of an instrument: loading
// is asked for (before or while playing), or was tried and failed.
inline Instrument* const LOAD_REQUESTED = reinterpret_cast<Instrument*>(intptr_t{-1});
inline Instrument* const NO_INSTRUMENT = reinterpret_cast<Instrument*>(intptr_t{-2});

// True for a pointer to a real instrument (not null, not a marker).
inline bool is_instrument(const Instrument* p) {
  return p != nullptr && p != LOAD_REQUESTED && p != NO_INSTRUMENT;
}

// One program of a tone bank, or one key of a drum set.
struct ToneBankElement {
  std::string patch_name;        // patch file, or SoundFont file; empty: not configured
  std::string label;             // shown by the interfaces; empty: none
  Instrument* loaded = nullptr;  // instrument, marker, or null (not owned here)
  int8_t fixed_note = -1;        // -1 not given; the preset key for a SoundFont element
  int8_t pan = -1;               // 0..127, -1 not given
  int8_t loop_choice = -1;       // -1 not given, 0 keep, 1 strip
  int8_t envelope_choice = -1;   // -1 not given, 0 keep, 1 strip
  int8_t tail_choice = -1;       // -1 not given, 1 strip
  int8_t note_timeout = 0;       // seconds; 0 or less: none
  uint8_t sf_preset = 0;
  uint8_t sf_bank = 0;           // 128: a drum preset
  uint8_t is_soundfont = 0;
  int16_t amp_percent = -1;      // -1 not given

  bool has_name() const { return !patch_name.empty(); }
  // Clears the fields a patch assignment sets (not the timeout, label or instrument).
  void reset_assignment();
};

// Keys that cut each other off in a drum set.  Key k is bit k%32 of word k/32.
struct AlternateAssignGroup {
  uint32_t keys[4] = {};
  AlternateAssignGroup* next = nullptr;  // owned by the bank's group storage

  bool has_key(int key) const {
    return key >= 0 && key < 128 && ((keys[key >> 5] >> (key & 31)) & 1u);
  }
};

struct ToneBank {
  ToneBankElement tone[TONEBANK_SIZE];
  AlternateAssignGroup* alt = nullptr;  // head of the group list
  // Owns the groups; alt is the most recently added.
  std::vector<std::unique_ptr<AlternateAssignGroup>> alt_storage;
};

// GS and XG instrument maps (0 means none).
enum InstrumentMapId : int {
  INST_NO_MAP = 0,
  SC_55_TONE_MAP = 1,
  SC_55_DRUM_MAP = 2,
  SC_88_TONE_MAP = 3,
  SC_88_DRUM_MAP = 4,
  SC_88PRO_TONE_MAP = 5,
  SC_88PRO_DRUM_MAP = 6,
  XG_NORMAL_MAP = 7,
  XG_SFX64_MAP = 8,
  XG_SFX126_MAP = 9,
  XG_DRUM_MAP = 10,
  NUM_INST_MAPS = 11,
};

// The map of a configuration name ("sc55", "xgdrum", ...), or INST_NO_MAP.
int instrument_map_by_name(const char* name);
bool instrument_map_is_drum(int map);

// An instrument made from a module sample, played for channels that carry
// a special-patch number.
struct SpecialPatch {
  int32_t kind = KIND_MODULE;
  std::vector<Sample> samples;   // one sample
  std::string name;              // empty: none
  int32_t sample_offset = 0;     // set by ME_SET_PATCH / ME_PATCH_OFFS
};

struct MapEntry {
  int32_t bank = 0;
  int32_t program = 0;
};

// Everything of this subsystem that lives for the whole process.
struct InstrumentTables {
  // Bank 0 of each table always exists; the others are made on demand.
  std::unique_ptr<ToneBank> tonebank[TONEBANK_SIZE];
  std::unique_ptr<ToneBank> drumset[TONEBANK_SIZE];
  std::unique_ptr<MapEntry[]> map_rows[NUM_INST_MAPS][TONEBANK_SIZE];
  std::unique_ptr<SpecialPatch> special_patch[SPECIAL_PATCH_COUNT];
  // The output that loaded instruments are converted for.  The engine sets
  // it with its own format and releases the loaded instruments when it
  // changes.
  OutputFormat output;

  InstrumentTables();
};
extern InstrumentTables instrument_tables;

// The note frequencies in milli-Hz (440000 is note 69); -Z replaces them.
extern int32_t freq_table[128];

// The bank, or null when it does not exist (or the number is outside 0..127).
ToneBank* find_bank(int is_drum, int number);
// Makes bank `number` of the tone-bank or drum-set table when missing.
// Returns it (null for a number outside 0..127).
ToneBank* alloc_bank(int is_drum, int number);
// The element, or null when the bank does not exist or `program` is outside
// 0..127 (-1, the default-instrument mark, never indexes a table).
ToneBankElement* find_element(int is_drum, int bank, int program);

// Loads one element's instrument: its SoundFont preset, or SoundFonts of
// order 0, its patch file, then SoundFonts of order 1.  Null when nothing
// is found.  The result stays owned by this subsystem.
Instrument* obtain_instrument(int is_drum, int bank, int program);

// Loads every element marked LOAD_REQUESTED.  With a command slot the
// interface is polled between named elements; an end command is stored there
// and stops loading.  Returns the number of marked elements handled.
int preload_all_banks(PlayCommand* command);

// Play-time access (after the channel's map is applied): falls back to
// bank 0 and loads on demand.  Null when no instrument plays.
Instrument* fetch_instrument(int is_drum, int bank, int program);
// Called after fetch_instrument loaded something, so that the audio queue
// keeps the device fed after the pause.  Installed by the engine
// (engine_setup), which pumps the audio queue.
extern void (*instrument_loaded_while_playing)();

// Turns every LOAD_REQUESTED and NO_INSTRUMENT marker back into null.
void clear_markers();
// The instrument already loaded for the program (bank 0's when the bank has
// none), as fetch_instrument would give it, without loading anything; null
// when none is loaded.
const Instrument* loaded_instrument(int is_drum, int bank, int program);
// Releases loaded instruments between songs.  With reload_default the
// default instrument is released too and loaded again.
void release_instruments(int reload_default);
// Between songs: when the SoundFont layers read on demand hold more than
// `budget` bytes, lets all of them go (a layer that sounds again is read
// again from its font, the same data).  Returns the bytes let go.
size_t forget_layer_data(size_t budget);

// Releases special patch `id`, or all of them when id is negative.
void release_special_patch(int id);

// Loads `name` (null: the remembered default name) as the instrument for
// program -1 and sets every channel's default program to -1.  0 on success
// (also when there is nothing to load), -1 when the patch cannot be loaded
// (the previous default stays).
int install_default_instrument(const char* name);
// The default instrument, or null.
Instrument* default_instrument();

// Records that in `map`, bank from_bank program from_program stands for
// to_bank to_program (for drum maps: drum set and key).
void add_map_entry(int map, int from_bank, int from_program, int to_bank, int to_program);
// 0: no map applies; 1: the row of the bank applied; 2: the bank-0 row
// applied to another bank, or the bank has no row of its own in this map.
int apply_map(int map, int* bank, int* program);

// Adds one group described by words ("clear", "n", "n-m", "-m", "n-") to the
// drum set; returns the new head (null when the only word was "clear").
AlternateAssignGroup* add_alternate_group(ToneBank* bank, const char* const* words, int count);
AlternateAssignGroup* find_alternate_group(AlternateAssignGroup* head, int key);

// -Z: reads up to 128 numbers (milli-Hz) into freq_table.  0 or -1.
int load_frequency_table(const char* file);
// Back to the built-in equal-tempered table.
void reset_frequency_table();

// ---- Patch loading ------------------------------------------------------

// The element's own patch options (-1 where it gives none), before the
// loader fills in its defaults.
PatchOptions element_patch_options(const ToneBankElement& element);

// Loads one patch file with resolved options; `description` labels the
// progress line.  By default the GUS patch loader for the output mode's
// rate (instrument_tables.output); tests put their own in.
using PatchLoadFunction = std::unique_ptr<Instrument> (*)(const char* name,
                                                          const PatchOptions& options,
                                                          const char* description);
extern PatchLoadFunction patch_load_function;
std::unique_ptr<Instrument> load_patch_for_output(const char* name, const PatchOptions& options,
                                                  const char* description);

// Loads the patch of an element through the patch cache: one instrument per
// file name and resolved options, shared by every element that asks for the
// same.  `element` null: the options of the default instrument.
Instrument* load_patch_cached(const char* name, const ToneBankElement* element, int is_drum,
                              int program, const char* description);
// Number of instruments the patch cache holds.
int patch_cache_size();

// Forgets every bank, map, special patch and loaded instrument, the
// default instrument and its name (a fresh start, for tests).
void clear_instrument_tables();
