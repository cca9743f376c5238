// Extended Module (XM) files, versions 1.02 to 1.04: packed patterns,
// instruments with volume and panning envelopes, any number of delta-coded
// 8- or 16-bit samples per instrument.  The reader itself is `xm_loader`
// (module_formats.h); these are the pieces of its pattern conversion.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"
#include "readers/modules/module_loader.h"

// One cell of a pattern as the file holds it (absent fields are 0).
struct XmCell {
  uint8_t note = 0;        // 1..96, 97 and above key off
  uint8_t instrument = 0;  // from 1; 0 none
  uint8_t volume = 0;      // the volume column
  uint8_t effect = 0;
  uint8_t parameter = 0;
};

// Reads one packed cell: a first byte with bit 7 clear is the note and four
// bytes follow; with bit 7 set its bits 0..4 say which of the five fields
// follow.  False when `data` runs out inside the cell.
bool xm_unpack_cell(ByteReader& data, XmCell& cell);

// Puts the opcodes of one cell into the open row of `load`'s track builder:
// note, instrument, volume column, effect.
void xm_convert_cell(ModuleLoad& load, const XmCell& cell);
