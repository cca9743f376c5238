// SoundFont instruments: preparing the declared fonts (each preset resolved
// into entries of per-key layer samples) and building an Instrument from an
// entry on demand, reading only the sample data that entry uses.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "instruments/font_list.h"
#include "instruments/instrument.h"
#include "instruments/sf_layer.h"
#include "instruments/sf_reader.h"
#include "streams/files.h"

constexpr int FONT_HASH_SIZE = 127;
constexpr int FONT_DRUM_BANK = 128;

// One playable (bank, preset, key) of a font.  key is the drum key for bank
// 128 and -1 for a melodic preset.
struct PresetEntry {
  int32_t preset = 0;
  int32_t bank = 0;
  int32_t key = -1;
  int32_t preset_index = 0;  // preset header number, for its name
  int32_t order = 0;         // from the order rules, else the font's order
  // Ascending by file position; equal positions in the order they came.
  std::vector<const LayerSample*> samples;

  int32_t sample_count() const { return static_cast<int32_t>(samples.size()); }
};

// What a prepared font keeps: its open file, entries and layer samples.
// Released as a whole when the font is dropped.
struct FontContent {
  std::unique_ptr<OpenedFile, OpenedFileCloser> file;  // null: closed
  // The file stays open for the run: layer data are read when first played.
  bool reads_on_demand = false;
  uint16_t version_major = 0;
  uint16_t version_minor = 0;
  SoundFontSampleData sample_data;
  std::vector<std::string> preset_names;  // by preset header number
  std::deque<LayerSample> layers;
  std::deque<PresetEntry> entries;
  // Chains of the hash (bank ^ preset ^ key) mod 127 over the unsigned
  // value; the newest entry of a chain is its last element.
  std::vector<PresetEntry*> chains[FONT_HASH_SIZE];
};

// The hash chain of (bank, preset, key).
int font_hash(int bank, int preset, int key);

// Reads the font's structure and makes its entries; makes sure the tone
// banks and drum sets its presets name exist.  Attenuations are read through
// the volume curve of the system mode in effect (GS and XG have their own).  0, or -1 when the font could
// not be opened or read (it is then dropped).
int prepare_font(FontRecord& font);
// prepare_font for every declared font not prepared yet, most recently
// declared first.
void prepare_all_fonts();

// The entry (bank, preset, key) of a prepared font whose order matches
// (`order` negative: any), or null.
const PresetEntry* find_font_entry(const FontContent& content, int bank, int preset, int key,
                                   int order);

// Builds the instrument of an entry of a prepared font with the output's
// conversion settings.  Null, after a message, when its sample data cannot
// be read.
std::unique_ptr<Instrument> build_font_instrument(FontRecord& font, const PresetEntry& entry,
                                                  const PatchConversion& conversion);

// The SoundFont services of the tone banks.  Drum sets ask with bank 128,
// preset = drum set, key = note; tone banks with preset = program, key -1.
std::unique_ptr<Instrument> font_instrument_by_order(int order, int bank, int preset, int key);
// A preset of one named file (a "%font" element): the font is declared with
// order 2 and prepared when it was not listed.
std::unique_ptr<Instrument> font_instrument_by_file(const char* file_name, int bank, int preset,
                                                    int key);
// The preset name of the first font that holds (bank, preset, key), and that
// font's file name in *file_name (null when none holds it).
const char* font_preset_label(int bank, int preset, int key, const char** file_name);

// The conversion settings for building now: the output mode's rate (32000
// while it has none), control ratio, -f, -R, -a.
PatchConversion font_conversion();
