// Bounds-checked reading of outside bytes.  Every parser of file data goes
// through this: it never reads past its end, and a read that would leaves a
// sticky "ran out" flag and yields zeros, so a parser can read a whole header
// and check once.  Integers are assembled byte by byte in the stated order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}

  size_t size() const { return size_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ >= size_; }
  // True once any read, skip or seek asked for more than there was.
  bool ran_out() const { return ran_out_; }
  bool ok() const { return !ran_out_; }
  bool can_read(size_t n) const { return n <= remaining(); }

  uint8_t u8() { return take(1) ? data_[pos_ - 1] : 0; }
  int8_t s8() { return static_cast<int8_t>(u8()); }
  uint16_t u16le() { return static_cast<uint16_t>(uint_le(2)); }
  uint16_t u16be() { return static_cast<uint16_t>(uint_be(2)); }
  uint32_t u24le() { return static_cast<uint32_t>(uint_le(3)); }
  uint32_t u24be() { return static_cast<uint32_t>(uint_be(3)); }
  uint32_t u32le() { return static_cast<uint32_t>(uint_le(4)); }
  uint32_t u32be() { return static_cast<uint32_t>(uint_be(4)); }
  int16_t s16le() { return static_cast<int16_t>(u16le()); }
  int16_t s16be() { return static_cast<int16_t>(u16be()); }
  int32_t s32le() { return static_cast<int32_t>(u32le()); }
  int32_t s32be() { return static_cast<int32_t>(u32be()); }

  // MIDI variable-length quantity: at most four bytes of seven bits each.
  uint32_t varlen() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t c = u8();
      value = (value << 7) | (c & 0x7F);
      if (!(c & 0x80) || ran_out_) break;
    }
    return value;
  }

  // Copies n bytes; when fewer remain, copies what is there, zero-fills the
  // rest, marks the reader as ran out and returns false.
  bool read(void* destination, size_t n) {
    auto* out = static_cast<uint8_t*>(destination);
    size_t have = n <= remaining() ? n : remaining();
    if (have) std::memcpy(out, data_ + pos_, have);
    if (have < n) std::memset(out + have, 0, n - have);
    pos_ += have;
    if (have < n) ran_out_ = true;
    return have == n;
  }

  // A fixed-length text field: n bytes, cut at the first zero byte.
  std::string fixed_string(size_t n) {
    std::span<const uint8_t> b = bytes(n);
    size_t len = 0;
    while (len < b.size() && b[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(b.data()), len);
  }

  // A view of the next n bytes (shorter when fewer remain, and then ran out).
  std::span<const uint8_t> bytes(size_t n) {
    size_t have = n <= remaining() ? n : remaining();
    std::span<const uint8_t> view(data_ + pos_, have);
    pos_ += have;
    if (have < n) ran_out_ = true;
    return view;
  }

  bool skip(size_t n) {
    if (n > remaining()) {
      pos_ = size_;
      ran_out_ = true;
      return false;
    }
    pos_ += n;
    return true;
  }

  bool seek(size_t position) {
    if (position > size_) {
      pos_ = size_;
      ran_out_ = true;
      return false;
    }
    pos_ = position;
    return true;
  }

  // A reader confined to the next n bytes, which this reader then skips.  When
  // fewer than n remain the sub-reader gets what is there and this reader is
  // marked as ran out.
  ByteReader sub(size_t n) {
    std::span<const uint8_t> b = bytes(n);
    return ByteReader(b.data(), b.size());
  }

  uint8_t peek_u8(size_t offset = 0) const {
    return offset < remaining() ? data_[pos_ + offset] : 0;
  }
  bool starts_with(std::string_view magic) const {
    return magic.size() <= remaining() &&
           std::memcmp(data_ + pos_, magic.data(), magic.size()) == 0;
  }
  // The unread bytes, without moving.
  std::span<const uint8_t> rest() const { return {data_ + pos_, remaining()}; }

 private:
  bool take(size_t n) {
    if (n > remaining()) {
      pos_ = size_;
      ran_out_ = true;
      return false;
    }
    pos_ += n;
    return true;
  }
  uint64_t uint_le(size_t n) {
    if (!take(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(data_[pos_ - n + i]) << (8 * i);
    return v;
  }
  uint64_t uint_be(size_t n) {
    if (!take(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ - n + i];
    return v;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool ran_out_ = false;
};
