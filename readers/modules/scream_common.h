// What the Scream Tracker readers share: the S3M sample header (also in STX
// files), the packed pattern rows of S3M and STX files, the Scream Tracker 2
// signatures and commands (STM and STX), and the limits that keep a damaged
// file's patterns and sample data from costing more than the file is worth.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "readers/modules/module_loader.h"

constexpr int SCREAM_ROWS = 64;
constexpr int SCREAM_FILE_CHANNELS = 32;
constexpr uint8_t SCREAM_EMPTY = 255;      // a field a pattern entry did not give
constexpr uint8_t SCREAM_NOTE_CUT = 254;

// A sample header of the S3M layout: 80 bytes at a paragraph pointer.
struct ScreamSampleHeader {
  static constexpr size_t SIZE = 80;

  uint8_t type = 0;
  std::array<uint8_t, 12> file_name{};
  uint32_t data_paragraph = 0;  // (high byte << 16) | low word
  uint32_t length = 0;
  uint32_t loop_begin = 0;
  uint32_t loop_end = 0;
  uint8_t volume = 0;
  uint8_t packing = 0;
  uint8_t flags = 0;            // bit 0 loop, bit 2 16-bit
  uint32_t c2_speed = 0;
  std::array<uint8_t, 28> name{};
  std::array<uint8_t, 4> tag{};

  void read(ByteReader& in);
  uint32_t data_offset() const { return data_paragraph * 16; }
  bool tagged() const { return tag == std::array<uint8_t, 4>{'S', 'C', 'R', 'S'}; }
};

// How the S3M and STX readers take the sample header.
enum class ScreamSampleStyle {
  S3M_SIGNED,    // S3M files whose header says signed data
  S3M_UNSIGNED,  // the other S3M files
  STX,           // Scream Tracker 2 speeds and loops, signed data
};

// Reads the sample headers at `pointers` (paragraphs) into the module's
// samples (made here, sample_count of them); the sample information error
// when the file runs out inside one.
bool scream_read_samples(ModuleLoad& load, std::span<const uint16_t> pointers,
                         ScreamSampleStyle style);

// One channel's fields in one row of a pattern; SCREAM_EMPTY where the
// entry gave none.
struct ScreamCell {
  uint8_t note = SCREAM_EMPTY;
  uint8_t instrument = SCREAM_EMPTY;
  uint8_t volume = SCREAM_EMPTY;
  uint8_t command = SCREAM_EMPTY;
  uint8_t value = SCREAM_EMPTY;
};

// A pattern of the S3M layout as read: 64 rows of the 32 file channels.
struct ScreamPattern {
  std::array<std::array<ScreamCell, SCREAM_FILE_CHANNELS>, SCREAM_ROWS> cells;
  uint32_t channels_with_entries = 0;  // bit c: some entry named file channel c
};

// Reads the 64 packed rows of one pattern at the reader's position.  Each
// row is a list of entries ended by a 0 byte; an entry byte names a channel
// (bits 0..4) and the fields that follow (bit 5 note and instrument, bit 6
// volume, bit 7 command and value).
//
// Every row is read to its end, so a damaged pattern could run on over the
// rest of the file.  In a sound file the patterns do not overlap: the bytes
// all patterns take in one pass come to at most the file's size and one end
// byte per row.  A reading that goes past that allowance reads overlapping
// data, and stops with the patterns error rather than read the file over
// and over.
class ScreamPatternReader {
 public:
  ScreamPatternReader(size_t file_size, uint32_t pattern_count)
      : allowance_(file_size + uint64_t{SCREAM_ROWS} * pattern_count) {}

  // False (the module's patterns error set) when the file runs out or the
  // allowance is spent.
  bool read(ModuleLoad& load, ScreamPattern& pattern);

 private:
  uint64_t allowance_;
};

// Patterns under one pointer are one pattern: it is read once and its
// tracks are shared, so that a file cannot make its reader go over the same
// rows again and again (nor spend the reading allowance on it).
class ScreamPointerMemo {
 public:
  // The first pattern seen with `pointer`, or -1 when pattern p is the first.
  int64_t earlier(uint16_t pointer, size_t p) {
    const auto [at, inserted] = first_.try_emplace(pointer, p);
    return inserted ? -1 : static_cast<int64_t>(at->second);
  }

 private:
  std::unordered_map<uint16_t, size_t> first_;
};

// The module's note for an octave/semitone byte (high nibble octave, low
// nibble semitone) raised by `offset` semitones; -1 when that lies past the
// module's 120 notes (a damaged byte).
int scream_note(uint8_t octave_semitone, int offset);

// Sample data the module's samples would take from the file, each sample's
// length cut to what the file holds from its offset.  Sound files hold each
// sample's data once; a file whose samples claim more than twice its size
// shares one stretch of data between many samples, which could make a small
// file fill the memory.  False (sample information error) in that case.
bool scream_check_sample_data(ModuleLoad& load);

// The Scream Tracker 2 signature at offset 20 and the tracker it names:
// "!Scream!", "BMOD2STM", "WUZAMOD!"; null for another signature.
const char* stm_tracker_name(std::span<const uint8_t> signature);

// Appends the opcodes of a Scream Tracker 2 command (1 = A .. 12 = L; 0 an
// arpeggio when the parameter is not 0; others nothing).
void stm_translate_command(ModuleLoad& load, int command, int parameter);

// The file offset of a paragraph pointer.
constexpr size_t scream_paragraph(uint32_t pointer) { return size_t{pointer} * 16; }
