// Loading and converting sample data: 8- or 16-bit, signed or unsigned,
// either byte order, delta-coded, Impulse Tracker packed, ModPlug ADPCM, mono
// or stereo (interleaved, or one channel after the other) in the file; the
// two channels of stereo data are mixed; signed 16-bit mono frames in memory,
// with 16 frames of padding that continue the loop.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_reader.h"
#include "readers/modules/module.h"

// The format data is held in after loading.
constexpr uint16_t SAMPLE_MEMORY_FORMAT = SAMPLE_16BIT | SAMPLE_SIGNED;

// Keeps a sample's loops inside it: loop and sustain ends are limited to the
// length, and a loop that is then empty (start at or past its end) is
// dropped (loop flags cleared, points 0).
void normalise_sample_loops(ModuleSample& sample);

// Loads one sample's data from `in`: from `file_offset` when it is not 0,
// else from the current position.  A sample the file cannot hold in full
// keeps the frames that are there (length and loops shortened).  Sets the
// data, and the format bits to SAMPLE_MEMORY_FORMAT.  Returns 0 or a
// module error code (MODULE_ERR_SAMPLE_MEMORY, MODULE_ERR_PACKED).
int load_sample_data(ByteReader& in, ModuleSample& sample);

// Loads every sample of non-zero length in sample order; stops at the first
// failure and returns its code (0 when all loaded).
int load_all_sample_data(ByteReader& in, Module& module);

// Fills the MODULE_SAMPLE_PADDING frames behind `length` frames of `data`
// (which holds length + padding frames): a forward loop repeats from its
// start, a bidirectional loop runs back from its end, no loop is silence.
void pad_sample(ModuleSample& sample);

// The bytes of `frames` frames of ModPlug ADPCM data: the 16-byte table of
// deltas, then two 4-bit indexes a byte.
inline uint64_t adpcm_packed_size(uint32_t frames) { return 16 + (uint64_t{frames} + 1) / 2; }

// Decoder of Impulse Tracker packed blocks (8- or 16-bit values).
class ItPackedDecoder {
 public:
  // A new block of `count` bytes starting at the reader's position.
  void start_block(ByteReader& in, uint32_t count, bool sixteen_bit);
  // Decodes `out.size()` values; false on invalid data or when the file
  // runs out.
  bool decode(ByteReader& in, std::span<int16_t> out);

 private:
  bool read_bits(ByteReader& in, int n, uint32_t* value);
  bool next_byte(ByteReader& in, uint8_t* b);

  bool sixteen_ = false;
  int width_ = 9;
  bool width_change_ = false;
  uint32_t bits_ = 0;
  int bit_count_ = 0;
  uint16_t last_ = 0;
  uint32_t block_left_ = 0;   // bytes of the block not yet read
  bool zero_given_ = false;   // the one stand-in byte past the block's end
};
