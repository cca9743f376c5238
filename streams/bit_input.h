// The bit reader of the member decoders (not for other folders): compressed
// bytes fetched through a CompressedReader in pieces of at most 512, never
// past the compressed size, and taken most significant bit first (LHA) or
// least significant bit first (zip imploding).  Past the end the input
// reads as zero bits (a last code may be peeked at beyond the data), but
// consuming such bits marks the input as overrun: the data was cut.
#pragma once

#include <cstdint>

#include "streams/archive_reader.h"

enum class BitOrder { MSB_FIRST, LSB_FIRST };

template <BitOrder Order>
class CompressedBits {
 public:
  CompressedBits(CompressedReader reader, void* source, int64_t compressed_size)
      : reader_(reader), source_(source), compressed_left_(compressed_size) {}

  // The next n (0..24) bits, without consuming them; the first bit read is
  // the most significant (MSB_FIRST) or the least significant (LSB_FIRST).
  uint32_t peek(int n) {
    fill(n);
    const uint64_t mask = (uint64_t{1} << n) - 1;
    if constexpr (Order == BitOrder::MSB_FIRST)
      return static_cast<uint32_t>((acc_ >> (acc_bits_ - n)) & mask);
    else
      return static_cast<uint32_t>(acc_ & mask);
  }
  uint32_t peek16() { return peek(16); }
  void consume(int n) {
    fill(n);
    if constexpr (Order == BitOrder::LSB_FIRST) acc_ >>= n;
    acc_bits_ -= n;
    consumed_ += n;
  }
  uint32_t bits(int n) {
    if (n == 0) return 0;
    uint32_t v = peek(n);
    consume(n);
    return v;
  }
  // True once more bits were consumed than the data holds, or the source
  // failed.
  bool failed() const { return read_error_ || (exhausted_ && consumed_ > real_bits_); }

 private:
  void fill(int n) {
    while (acc_bits_ < n) {
      const uint64_t byte = next_byte();
      if constexpr (Order == BitOrder::MSB_FIRST)
        acc_ = (acc_ << 8) | byte;
      else
        acc_ |= byte << acc_bits_;
      acc_bits_ += 8;
    }
  }
  uint8_t next_byte() {
    if (pos_ == len_ && !exhausted_) fetch();
    if (pos_ == len_) return 0;
    return buffer_[pos_++];
  }
  void fetch() {
    pos_ = len_ = 0;
    long want = compressed_left_ < 512 ? static_cast<long>(compressed_left_) : 512;
    long got = want > 0 ? reader_(source_, buffer_, want) : 0;
    if (got <= 0 || got > want) {
      if (got < 0 || got > want) read_error_ = true;
      exhausted_ = true;
      return;
    }
    len_ = static_cast<int>(got);
    compressed_left_ -= got;
    real_bits_ += static_cast<int64_t>(got) * 8;
  }

  CompressedReader reader_;
  void* source_;
  int64_t compressed_left_;
  uint64_t acc_ = 0;
  int acc_bits_ = 0;
  int64_t consumed_ = 0;
  int64_t real_bits_ = 0;
  bool exhausted_ = false;
  bool read_error_ = false;
  uint8_t buffer_[512];
  int pos_ = 0;
  int len_ = 0;
};
