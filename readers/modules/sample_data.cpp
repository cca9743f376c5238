/*
 * Turns the sample bytes of a module file into signed 16-bit mono frames. load_sample_data cuts
 * the length to what the reader can supply, allocates, then takes the data through in chunks: read
 * or unpack, undo delta coding, flip unsigned values, mix or copy. ADPCM data branches off into
 * its own loader. Both paths end with pad_sample and only then replace the format bits. Packed
 * data comes from ItPackedDecoder, whose state lives from start_block to the end of that block.
 */
#include "readers/modules/sample_data.h"

#include <algorithm>
#include <array>
#include <new>

#include "readers/modules/module_error.h"

namespace {

// Even, so an interleaved left/right pair is never split between two chunks; the packed block
// sizes are multiples of it.
constexpr size_t CHUNK = 2048;
constexpr uint32_t PACKED_BLOCK8 = 32768;   // values per packed block, 8-bit data
constexpr uint32_t PACKED_BLOCK16 = 16384;  // 16-bit data

// The end is limited first, so that start <= end <= length holds afterwards: with length 100, a
// loop 120..150 becomes 100..100, which the caller then sees as empty.
void limit_loop(uint32_t& start, uint32_t& end, uint32_t length) {
  if (end > length) end = length;
  if (start > end) start = end;
}

}  // namespace

void normalise_sample_loops(ModuleSample& s) {
  limit_loop(s.loop_start, s.loop_end, s.length);
  limit_loop(s.sustain_start, s.sustain_end, s.length);
  if ((s.flags & SAMPLE_LOOP) && s.loop_start >= s.loop_end) {
    s.flags &= static_cast<uint16_t>(~(SAMPLE_LOOP | SAMPLE_BIDI));
    s.loop_start = s.loop_end = 0;
  }
  if (s.sustain_start >= s.sustain_end)
    s.flags &= static_cast<uint16_t>(~(SAMPLE_SUSTAIN_LOOP | SAMPLE_SUSTAIN_BIDI));
}

void pad_sample(ModuleSample& s) {
  // Without room for the padding nothing is written; this also covers an empty sample whose data
  // was cleared.
  if (s.data.size() < size_t{s.length} + MODULE_SAMPLE_PADDING) return;
  int16_t* d = s.data.data();
  // A sustain loop plays the data behind the normal loop's end: the padding
  // continues the loop only from the end of the data.
  const bool sustain = (s.flags & SAMPLE_SUSTAIN_LOOP) && s.loop_end != s.length;
  // A loop's padding is written from loop_end, not from length: for a loop ending at 50 in a
  // sample of 100 frames it replaces frames from 50 on, which normal looping does not reach. As
  // loop_end <= length, it stays inside the buffer.
  const bool loop = s.looping() && s.loop_start < s.loop_end && s.loop_end <= s.length && !sustain;
  for (uint32_t t = 0; t < MODULE_SAMPLE_PADDING; ++t) {
    if (!loop) {
      d[s.length + t] = 0;
    } else if (s.flags & SAMPLE_BIDI) {
      // Runs back from the loop's end; a loop shorter than the padding turns
      // at its start instead of leaving the sample.
      const int64_t from = int64_t{s.loop_end} - 1 - t;
      // For a loop 10..14, frames 14, 15, 16 and 17 take 13, 12, 11 and 10, and the later ones
      // stay at 10.
      d[s.loop_end + t] = d[std::max<int64_t>(from, s.loop_start)];
    } else {
      // Ascending order matters when the loop is shorter than the padding: for a loop 10..12,
      // frame 14 copies frame 12, itself just written from frame 10.
      d[s.loop_end + t] = d[s.loop_start + t];
    }
  }
}

// Drops any bits left from the previous block, as each block starts on a byte boundary with the
// widest code and a running sum of 0.
void ItPackedDecoder::start_block(ByteReader&, uint32_t count, bool sixteen_bit) {
  sixteen_ = sixteen_bit;
  width_ = sixteen_bit ? 17 : 9;
  width_change_ = false;
  bits_ = 0;
  bit_count_ = 0;
  last_ = 0;
  block_left_ = count;
  zero_given_ = false;
}

bool ItPackedDecoder::next_byte(ByteReader& in, uint8_t* b) {
  if (block_left_ > 0) {
    --block_left_;
  } else if (!zero_given_) {
    // The first byte past the block's count reads as 0; later ones come from
    // the file again.
    zero_given_ = true;
    *b = 0;
    return true;
  }
  if (!in.can_read(1)) return false;
  *b = in.u8();
  return true;
}

// Codes are packed lowest bit first: the bytes 0x34 0x01 read 9 bits wide give 0x134, and 7 bits
// stay for the next call. At most 16 bits are held before a refill, so 24 bits at the widest code
// of 17 fit the 32-bit buffer.
bool ItPackedDecoder::read_bits(ByteReader& in, int n, uint32_t* value) {
  while (bit_count_ < n) {
    uint8_t b;
    if (!next_byte(in, &b)) return false;
    bits_ |= uint32_t{b} << bit_count_;
    bit_count_ += 8;
  }
  *value = bits_ & ((uint32_t{1} << n) - 1);
  bits_ >>= n;
  bit_count_ -= n;
  return true;
}

// Fills `out` from the current block; width codes take input but produce no value. Width and
// running sum stay in the members, so consecutive calls continue one block.
bool ItPackedDecoder::decode(ByteReader& in, std::span<int16_t> out) {
  const int top = sixteen_ ? 17 : 9;      // the starting and widest width
  const int value_bits = sixteen_ ? 16 : 8;
  size_t done = 0;
  while (done < out.size()) {
    uint32_t x;
    if (width_change_) {
      if (!read_bits(in, sixteen_ ? 4 : 3, &x)) return false;
      int w = static_cast<int>(x) + 1;
      // The current width is left out of the numbering, as changing to it would be pointless. At
      // width 5, x = 3 selects 4 but x = 4 selects 6.
      if (w >= width_) ++w;
      width_ = w;
      width_change_ = false;
      continue;
    }
    // Catches a width above the top one, which the widest code can ask for.
    if (width_ > top || width_ < 1) return false;
    if (!read_bits(in, width_, &x)) return false;
    if (width_ < 7) {
      // In widths 1 to 6 the code with only its top bit set announces a change; the new width
      // follows in its own 3 or 4 bits.
      if (x == (uint32_t{1} << (width_ - 1))) {
        width_change_ = true;
        continue;
      }
    } else if (width_ < top) {
      const uint32_t border =
          sixteen_ ? (0xFFFFu >> (17 - width_)) - 8 : (0xFFu >> (9 - width_)) - 4;
      const uint32_t span = sixteen_ ? 16 : 8;
      // In the middle widths a band of codes around the sign change selects the new width
      // directly. For 8-bit data at width 7 the border is 63 - 4 = 59, so 60 selects width 1 and
      // 67 selects width 9.
      if (x > border && x <= border + span) {
        int w = static_cast<int>(x - border);
        if (w >= width_) ++w;
        width_ = w;
        continue;
      }
    } else if (x >= (uint32_t{1} << value_bits)) {
      // At the widest width the extra top bit marks a width change: for 8-bit data, 259 - 255
      // selects width 4.
      width_ = static_cast<int>(x - ((uint32_t{1} << value_bits) - 1));
      continue;
    }
    // A difference, sign-extended from its width.
    int32_t difference = static_cast<int32_t>(x);
    // At width 5, x = 29 has its top bit set and becomes -3. Wider codes need no extension, as the
    // sum wraps at the value size.
    if (width_ < value_bits && (x & (uint32_t{1} << (width_ - 1))))
      difference -= int32_t{1} << width_;
    if (sixteen_) {
      last_ = static_cast<uint16_t>(last_ + difference);
      out[done++] = static_cast<int16_t>(last_);
    } else {
      last_ = static_cast<uint8_t>(last_ + difference);
      out[done++] = static_cast<int16_t>(static_cast<uint16_t>(last_ << 8));
    }
  }
  return true;
}

namespace {

// ModPlug ADPCM: each 4-bit index (the low nibble of a byte first) picks a
// signed delta from the table; the running sum is the 8-bit sample.
int load_adpcm_data(ByteReader& in, ModuleSample& s) {
  if (s.file_offset != 0) in.seek(s.file_offset);
  // Too little data for the delta table makes the sample empty rather than failing the load.
  if (!in.can_read(16)) {
    s.length = 0;
    normalise_sample_loops(s);
    s.data.clear();
    return MODULE_ERR_NONE;
  }
  int8_t table[16];
  for (int8_t& d : table) d = in.s8();
  const uint64_t fit = uint64_t{in.remaining()} * 2;
  if (s.length > fit) {
    s.length = static_cast<uint32_t>(fit);
    normalise_sample_loops(s);
  }
  if (s.length == 0) {
    s.data.clear();
    return MODULE_ERR_NONE;
  }
  try {
    s.data.assign(size_t{s.length} + MODULE_SAMPLE_PADDING, 0);
  } catch (const std::bad_alloc&) {
    s.data.clear();
    return MODULE_ERR_SAMPLE_MEMORY;
  }
  int8_t value = 0;
  uint8_t byte = 0;
  for (uint32_t i = 0; i < s.length; ++i) {
    // A new byte is read on even frames only; the length was cut to two frames per byte, so this
    // cannot run past the end.
    if ((i & 1) == 0) byte = in.u8();
    const int index = (i & 1) ? byte >> 4 : byte & 0x0F;
    value = static_cast<int8_t>(value + table[index]);
    s.data[i] = static_cast<int16_t>(value * 256);
  }
  pad_sample(s);
  s.flags = static_cast<uint16_t>((s.flags & ~SAMPLE_FORMAT_BITS) | SAMPLE_MEMORY_FORMAT);
  return MODULE_ERR_NONE;
}

}  // namespace

int load_sample_data(ByteReader& in, ModuleSample& s) {
  if (s.flags & SAMPLE_ADPCM) return load_adpcm_data(in, s);
  const uint16_t source = s.flags & SAMPLE_FORMAT_BITS;
  const bool sixteen = source & SAMPLE_16BIT;
  const bool stereo = source & SAMPLE_STEREO;
  const bool packed = source & SAMPLE_IT_PACKED;
  bool planar = (source & SAMPLE_PLANAR) && !stereo && !packed;
  const uint32_t per_frame = stereo ? 2 : 1;

  if (s.file_offset != 0) in.seek(s.file_offset);
  // Keep only what the file can hold: for plain data its bytes, for packed
  // data at least one bit per value.  Of one channel after the other, a
  // file that cannot hold both gives the first one.
  const uint64_t remaining = in.remaining();
  const uint64_t value_bytes = sixteen ? 2 : 1;
  uint64_t fit = packed ? remaining * 8 / per_frame : remaining / (value_bytes * per_frame);
  // The length counts frames of one channel, so two planes need twice that. With 1000 bytes of
  // 16-bit data, fit is 500, and 300 frames a channel fall back to the first channel.
  if (planar && uint64_t{s.length} * 2 > fit) planar = false;
  // Packed data is refused rather than shortened, and before memory is allocated for the claimed
  // length.
  if (packed && s.length > fit) return MODULE_ERR_PACKED;
  if (s.length > fit) {
    s.length = static_cast<uint32_t>(fit);
    normalise_sample_loops(s);
  }
  if (s.length == 0) {
    s.data.clear();
    return MODULE_ERR_NONE;
  }

  try {
    s.data.assign(size_t{s.length} + MODULE_SAMPLE_PADDING, 0);
  } catch (const std::bad_alloc&) {
    s.data.clear();
    return MODULE_ERR_SAMPLE_MEMORY;
  }

  std::array<int16_t, CHUNK> chunk;
  ItPackedDecoder decoder;
  const uint32_t block = sixteen ? PACKED_BLOCK16 : PACKED_BLOCK8;
  size_t block_end = in.position();
  // One pass a channel for planar data (each delta-coded from 0).
  for (int channel = 0; channel < (planar ? 2 : 1); ++channel) {
    uint64_t values_left = uint64_t{s.length} * per_frame;
    uint64_t values_done = 0;
    uint16_t sum = 0;
    size_t frame = 0;
    while (values_left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, values_left));
      if (packed) {
        const uint32_t in_block = static_cast<uint32_t>(values_done % block);
        if (in_block == 0) {
          // A well-formed block is read exactly; one read short of its count
          // resumes at the next block's count.
          if (in.position() < block_end) in.seek(block_end);
          if (!in.can_read(2)) return MODULE_ERR_PACKED;
          const uint32_t count = in.u16le();
          block_end = in.position() + count;
          decoder.start_block(in, count, sixteen);
          // Delta coding on packed data is a second sum over the decoder's own; both restart with
          // each block.
          sum = 0;
        }
        n = std::min<size_t>(n, block - in_block);
        if (!decoder.decode(in, std::span<int16_t>(chunk.data(), n))) return MODULE_ERR_PACKED;
      } else if (sixteen) {
        const bool big = source & SAMPLE_BIG_ENDIAN;
        for (size_t i = 0; i < n; ++i) chunk[i] = big ? in.s16be() : in.s16le();
      } else {
        for (size_t i = 0; i < n; ++i)
          chunk[i] = static_cast<int16_t>(static_cast<uint16_t>(in.u8() << 8));
      }
      // Must come before the sign flip, since the stored differences apply to the raw values.
      // 8-bit values sit in the high byte, so the 16-bit sum wraps just as an 8-bit one would.
      if (source & SAMPLE_DELTA) {
        for (size_t i = 0; i < n; ++i) {
          sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(chunk[i]));
          chunk[i] = static_cast<int16_t>(sum);
        }
      }
      // Moves the unsigned midpoint to 0: an 8-bit 0x80, held as 0x8000, becomes 0, and 0 becomes
      // -32768.
      if (!(source & SAMPLE_SIGNED))
        for (size_t i = 0; i < n; ++i)
          chunk[i] = static_cast<int16_t>(static_cast<uint16_t>(chunk[i]) ^ 0x8000);
      if (stereo) {
        for (size_t i = 0; i + 1 < n; i += 2)
          s.data[frame++] = static_cast<int16_t>((int32_t{chunk[i]} + chunk[i + 1]) >> 1);
      } else if (channel == 1) {
        // The first pass stored the left channel; this one averages the second into it, in 32 bits
        // so that the sum cannot overflow.
        for (size_t i = 0; i < n; ++i, ++frame)
          s.data[frame] = static_cast<int16_t>((int32_t{s.data[frame]} + chunk[i]) >> 1);
      } else {
        std::copy(chunk.begin(), chunk.begin() + static_cast<long>(n),
                  s.data.begin() + static_cast<long>(frame));
        frame += n;
      }
      values_left -= n;
      values_done += n;
    }
  }
  pad_sample(s);
  s.flags = static_cast<uint16_t>((s.flags & ~SAMPLE_FORMAT_BITS) | SAMPLE_MEMORY_FORMAT);
  return MODULE_ERR_NONE;
}

int load_all_sample_data(ByteReader& in, Module& module) {
  for (ModuleSample& s : module.samples) {
    // Skipping leaves the reader where it is, so a following sample with file_offset 0 continues
    // right behind the last one loaded.
    if (s.length == 0) continue;
    if (const int error = load_sample_data(in, s)) return error;
  }
  return MODULE_ERR_NONE;
}
