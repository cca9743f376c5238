// What the S3M and IT readers share: the position list built from the file's
// order list, and the translation of their lettered commands into opcodes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct ModuleLoad;

struct FilterSetting {
  uint8_t filter = 0;
  uint8_t value = 0;
};

struct S3mItState {
  std::vector<uint16_t> orders;           // the file's order list (at most 255)
  // Song position made from each file order entry; -1 none.  (16 bits: the
  // list may be longer than 127 positions.)
  std::array<int16_t, 256> position_lookup{};
  // Resonant filters of IT files: only feed the filter opcode, which
  // playback skips.
  bool filters_enabled = false;
  std::array<uint8_t, 16> filter_macros{};  // filter byte of each macro
  int active_macro = -1;
  std::array<FilterSetting, 256> filter_settings{};  // by the Z command's value
};

constexpr int S3MIT_MAX_ORDERS = 255;
constexpr uint8_t S3MIT_NO_COMMAND = 255;

// Builds the module's position list from the order list: 254 entries are
// skipped, 255 ends the list unless `curious` is above 0 (each 255 passed
// uses one).  Returns false (with the module error set) when the list cannot
// be made.
bool s3mit_build_positions(ModuleLoad& load, int curious);

// Appends the opcodes of one command (A = 1 .. Z = 26, 255 none) to the open
// row.  `style` bit 0: old (S3M-style) effects; style 1 exactly: an S3M file.
void s3mit_translate_command(ModuleLoad& load, int command, int value, int style);
