// The SoundFonts the configuration declares ("soundfont" and "font" lines and
// "%font" bank elements), kept for the SoundFont builder: file name, search
// order, filter switches, gain, and the exclusion and order rules.  Nothing
// is read from a font file here.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "instruments/instrument.h"

// A rule of "font exclude" (order unused) or "font order".  preset and key
// -1 mean any.
struct FontRule {
  int32_t preset = -1;
  int32_t bank = 0;
  int32_t key = -1;
  int32_t order = 0;

  bool matches(int bank_number, int preset_number, int key_number) const {
    return bank == bank_number && (preset < 0 || preset == preset_number) &&
           (key < 0 || key == key_number);
  }
};

// What the SoundFont builder keeps of a prepared font (its open file, entries
// and layers); defined by the builder.
struct FontContent;

struct FontRecord {
  std::string file_name;   // empty: a dropped record, skipped by every search
  int8_t order = 0;        // 0 before patch files, 1 after them, 2 only for %font
  // The voices' low-pass from the layers' filter generators, and its
  // resonance: on unless cutoff=0 or reso=0 turns them off.
  uint8_t use_cutoff = 1;
  uint8_t use_resonance = 1;
  double font_amp = 1.0;   // gain of every sample: amp percent x 0.01
  // Newest first: the first matching rule counts.
  std::vector<FontRule> exclusions;
  std::vector<FontRule> order_rules;
  std::shared_ptr<FontContent> content;

  bool dropped() const { return file_name.empty(); }
  bool excludes(int bank, int preset, int key) const;
  // The order of the first matching order rule, or -1 when none matches.
  int rule_order(int bank, int preset, int key) const;
};

struct FontList {
  std::list<FontRecord> records;     // most recently declared first
  FontRecord* current = nullptr;     // the record rules go to
};
extern FontList font_list;

FontRecord* find_font(const char* file_name);
// Adds a font, or changes the one already listed under that name.  Each
// number is -1 when not given.  The record becomes the current font.
FontRecord* declare_font(const char* file_name, int order, int cutoff, int resonance, int amp);
// Closes and forgets the font; its record stays for reuse.
void drop_font(const char* file_name);
// Rules for the current font: 0, or 1 when no font was declared yet.
int exclude_font_preset(int bank, int preset, int key);
int order_font_preset(int order, int bank, int preset, int key);
// Forgets every font (tests).
void clear_font_list();

// The SoundFont builder's operations (instruments/sf_builder.h), reached
// through these slots.  A test may empty a slot: preparing then does nothing
// and that lookup answers "no instrument".
struct SoundFontBuilder {
  void (*prepare_all_fonts)() = nullptr;
  // A preset among the listed fonts of one order (0 before patches, 1 after).
  // Drum sets ask with bank 128, preset = drum set, key = note; tone banks
  // with their bank, preset = program, key -1.
  std::unique_ptr<Instrument> (*by_order)(int order, int bank, int preset, int key) = nullptr;
  // A preset of one named file (a "%font" element), declaring it if needed.
  std::unique_ptr<Instrument> (*by_file)(const char* file_name, int bank, int preset,
                                         int key) = nullptr;
  // The preset name of (bank, preset, key) and the file that holds it.
  const char* (*preset_label)(int bank, int preset, int key, const char** file_name) = nullptr;
};
extern SoundFontBuilder soundfont_builder;
