// The track encoding and its reading.
//
// A track holds the rows of one channel of one pattern: a sequence of rows
// ended by a 0 byte.  A row starts with a header byte whose bits 0..4 give
// the row's length in bytes with the header (1..31) and whose bits 5..7 give
// a repeat count r: the row stands for r + 1 identical rows.  An empty row is
// the single byte 0x01.  After the header come opcodes, each one byte and an
// operand of 0, 1 or 2 bytes (2-byte operands high byte first).  Rows past
// the end of a track are empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_reader.h"

enum TrackOpcode : uint8_t {
  OP_NOTE = 1,                  // note 0..119
  OP_INSTRUMENT = 2,            // instrument (sample without instruments), from 0
  OP_PT_EFFECT = 3,             // ProTracker effect e is opcode OP_PT_EFFECT + e (0..F)
  OP_S3M_SPEED = 19,            // A
  OP_S3M_VOLUME_SLIDE = 20,     // D
  OP_S3M_PORTA_DOWN = 21,       // E
  OP_S3M_PORTA_UP = 22,         // F
  OP_S3M_TREMOR = 23,           // I
  OP_S3M_RETRIGGER = 24,        // Q
  OP_S3M_TREMOLO = 25,          // R
  OP_S3M_TEMPO = 26,            // T
  OP_S3M_FINE_VIBRATO = 27,     // U
  OP_KEY_OFF = 28,
  OP_KEY_FADE = 29,             // key off and fade at tick n
  OP_VOLUME_COLUMN = 30,        // type, value
  OP_XM_VIBRATO = 31,           // 4
  OP_XM_VOLUME_SLIDE = 32,      // A
  OP_XM_FINE_PORTA_UP = 33,     // E1
  OP_XM_FINE_PORTA_DOWN = 34,   // E2
  OP_XM_FINE_VOLUME_UP = 35,    // EA
  OP_XM_FINE_VOLUME_DOWN = 36,  // EB
  OP_XM_GLOBAL_VOLUME = 37,     // G
  OP_XM_GLOBAL_SLIDE = 38,      // H
  OP_XM_ENVELOPE_POSITION = 39, // L
  OP_XM_PANNING_SLIDE = 40,     // P
  OP_XM_EXTRA_FINE_UP = 41,     // X1
  OP_XM_EXTRA_FINE_DOWN = 42,   // X2
  OP_IT_TONE_PORTA = 43,        // G
  OP_IT_VIBRATO = 44,           // H
  OP_IT_TREMOR = 45,            // I
  OP_IT_CHANNEL_VOLUME = 46,    // M
  OP_IT_CHANNEL_SLIDE = 47,     // N
  OP_IT_PANNING_SLIDE = 48,     // P
  OP_IT_TEMPO_SLIDE = 49,       // T
  OP_IT_FINE_VIBRATO = 50,      // U
  OP_IT_GLOBAL_SLIDE = 51,      // W
  OP_IT_PANBRELLO = 52,         // Y
  OP_IT_FILTER = 53,            // Z: filter, value; skipped by playback
  OP_IT_SPECIAL = 54,           // S0x..SEx
  OP_ULT_OFFSET = 55,           // start offset in units of 4 frames; 0 repeats
  OP_MED_TEMPO = 56,            // BPM
  OP_MED_TWICE = 57,
  OP_MED_DELAY_HALF = 58,
  OP_MED_THRICE = 59,
  OP_XM_EFFECT = 60,            // FastTracker effect number, parameter: the file's two bytes
  OP_LAST = 60,
};

// Types of the volume-column effect (first operand byte of OP_VOLUME_COLUMN).
enum VolumeColumnType : uint8_t {
  VOLFX_SET_VOLUME = 1,
  VOLFX_SET_PANNING = 2,
  VOLFX_VOLUME_SLIDE = 3,
  VOLFX_PITCH_DOWN = 4,
  VOLFX_PITCH_UP = 5,
  VOLFX_TONE_PORTA = 6,
  VOLFX_VIBRATO = 7,
  VOLFX_XM = 8,  // a FastTracker volume-column byte as the file has it (0x10..0xFF)
};

constexpr int TRACK_ROW_MAX_BYTES = 31;  // a row with its header
constexpr int TRACK_MAX_REPEAT = 7;

// Operand bytes of an opcode: 0, 1 or 2; 0 for opcodes outside 1..59.
int opcode_operand_size(int opcode);

// Row n of a track (header and opcodes), or none past its end.  Tracks may
// come from files: a header of length 0 or a row that runs past the track's
// end counts as the end.
std::optional<std::span<const uint8_t>> track_seek_row(std::span<const uint8_t> track, uint32_t n);

// Reads the opcodes of one row.
class RowReader {
 public:
  // Makes `row` (as given by track_seek_row) current; none makes every read 0.
  void row_open(std::optional<std::span<const uint8_t>> row);
  // The next byte of the row, 0 at its end.
  uint8_t row_byte() { return bytes_.u8(); }
  // Two bytes, high first.
  uint16_t row_word() {
    const uint16_t high = row_byte();
    return static_cast<uint16_t>((high << 8) | row_byte());
  }
  // Skips the operand of `opcode`.
  void row_skip(int opcode);
  bool row_done() const { return bytes_.at_end(); }

 private:
  ByteReader bytes_;
};
