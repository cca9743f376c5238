// Exploding: the zip imploding method.  The data starts with the
// Shannon-Fano trees (literal, if any, then length, then distance), each as
// run-length coded bit lengths; bits are taken least significant first.
#include "streams/implode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/memory.h"
#include "streams/bit_input.h"

namespace {

constexpr uint32_t WINDOW = 32768;

using LsbBitInput = CompressedBits<BitOrder::LSB_FIRST>;

// A Shannon-Fano tree as a lookup table indexed by the next max_len input
// bits; an entry holds (length << 8) | symbol, 0 where no code fits.
struct ShannonFanoTable {
  std::vector<uint16_t> table;
  int max_len = 0;

  // Codes as the imploding method assigns them: lengths sorted ascending
  // (ties in symbol order), then walked from the longest, each code taking
  // the top bits of a 16-bit counter that grows by 2^(16 - length).
  bool build(const uint8_t* lengths, int count) {
    std::vector<int> order(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return lengths[a] < lengths[b]; });
    max_len = lengths[order.back()];
    if (max_len < 1 || max_len > 16) return false;
    table.assign(size_t{1} << max_len, 0);
    uint32_t code = 0;
    uint32_t increment = 0;
    int last_len = 0;
    for (int i = count - 1; i >= 0; --i) {
      int symbol = order[static_cast<size_t>(i)];
      int len = lengths[symbol];
      code += increment;
      if (len != last_len) {
        last_len = len;
        increment = 1u << (16 - len);
      }
      if (code + increment > 0x10000) return false;  // more codes than bits allow
      uint32_t value = code >> (16 - len);
      // The first bit sent is the code's top bit; input bits come lowest
      // first, so the table index holds the code reversed.
      uint32_t reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((value >> b) & 1u) << (len - 1 - b);
      uint16_t entry = static_cast<uint16_t>((len << 8) | symbol);
      for (uint32_t fill = reversed; fill < table.size(); fill += 1u << len) {
        if (table[fill] != 0) return false;  // two codes claim the same bits
        table[fill] = entry;
      }
    }
    return true;
  }

  int decode(LsbBitInput& in) const {
    uint16_t entry = table[in.peek(max_len)];
    if (entry == 0) return -1;
    in.consume(entry >> 8);
    return entry & 0xFF;
  }
};

}  // namespace

struct ImplodeDecoder {
  static void* operator new(size_t n) { return checked_alloc(n); }
  static void operator delete(void* p) { std::free(p); }

  ImplodeDecoder(CompressedReader reader, int variant, long compressed, long uncompressed,
                 void* source)
      : bits(reader, source, compressed < 0 ? 0 : compressed),
        large_dictionary((variant & 1) == 0),
        literal_tree((variant & 2) == 0),
        uncompressed_left(uncompressed < 0 ? 0 : uncompressed) {}

  long read(uint8_t* out, long n);

 private:
  bool read_tree(ShannonFanoTable* tree, int count);
  bool start();

  LsbBitInput bits;
  bool large_dictionary;
  bool literal_tree;
  int64_t uncompressed_left;
  bool started = false;
  bool failed = false;
  ShannonFanoTable literals;
  ShannonFanoTable lengths;
  ShannonFanoTable distances;
  uint8_t window[WINDOW] = {};  // positions never written read as zero
  uint32_t position = 0;
  uint32_t pending_len = 0;
  uint32_t pending_src = 0;
};

// A tree is sent as a count byte n, then n + 1 bytes, each a bit length (low
// four bits + 1) and a repeat count (high four bits + 1).
bool ImplodeDecoder::read_tree(ShannonFanoTable* tree, int count) {
  uint8_t lens[256];
  int n = static_cast<int>(bits.bits(8)) + 1;
  int filled = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t b = bits.bits(8);
    int len = static_cast<int>(b & 0x0F) + 1;
    int repeat = static_cast<int>(b >> 4) + 1;
    if (filled + repeat > count) return false;
    std::memset(lens + filled, len, static_cast<size_t>(repeat));
    filled += repeat;
  }
  if (filled != count || bits.failed()) return false;
  return tree->build(lens, count);
}

bool ImplodeDecoder::start() {
  started = true;
  if (literal_tree && !read_tree(&literals, 256)) return false;
  return read_tree(&lengths, 64) && read_tree(&distances, 64);
}

long ImplodeDecoder::read(uint8_t* out, long n) {
  if (failed) return -1;
  if (uncompressed_left <= 0 || n <= 0) return 0;
  if (!started && !start()) {
    failed = true;
    return -1;
  }
  const int low_bits = large_dictionary ? 7 : 6;
  const uint32_t min_match = literal_tree ? 3 : 2;
  long done = 0;
  while (done < n && uncompressed_left > 0) {
    if (pending_len > 0) {
      uint8_t b = window[pending_src];
      pending_src = (pending_src + 1) & (WINDOW - 1);
      window[position] = b;
      position = (position + 1) & (WINDOW - 1);
      out[done++] = b;
      --pending_len;
      --uncompressed_left;
      continue;
    }
    if (bits.bits(1)) {
      int c = literal_tree ? literals.decode(bits) : static_cast<int>(bits.bits(8));
      if (c < 0 || bits.failed()) {
        failed = true;
        break;
      }
      window[position] = static_cast<uint8_t>(c);
      position = (position + 1) & (WINDOW - 1);
      out[done++] = static_cast<uint8_t>(c);
      --uncompressed_left;
      continue;
    }
    uint32_t low = bits.bits(low_bits);
    int high = distances.decode(bits);
    int length = high < 0 ? -1 : lengths.decode(bits);
    if (length < 0) {
      failed = true;
      break;
    }
    uint32_t len = static_cast<uint32_t>(length);
    if (len == 63) len += bits.bits(8);
    if (bits.failed()) {
      failed = true;
      break;
    }
    uint32_t distance = ((static_cast<uint32_t>(high) << low_bits) | low) + 1;
    pending_src = (position - distance) & (WINDOW - 1);
    pending_len = len + min_match;
  }
  if (failed && done == 0) return -1;
  return done;
}

ImplodeDecoder* implode_decoder_open(CompressedReader reader, int variant, long compressed_size,
                                     long uncompressed_size, void* source) {
  if (!reader || variant < 0 || variant > 3) return nullptr;
  return std::make_unique<ImplodeDecoder>(reader, variant, compressed_size, uncompressed_size,
                                          source)
      .release();
}

long implode_decoder_read(ImplodeDecoder* decoder, void* buffer, long n) {
  if (!decoder || !buffer) return -1;
  return decoder->read(static_cast<uint8_t*>(buffer), n);
}

void implode_decoder_close(ImplodeDecoder* decoder) {
  std::unique_ptr<ImplodeDecoder> owner(decoder);
}
