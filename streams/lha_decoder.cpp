// LHA member decoding: the method table, the sliding dictionary and the
// static Huffman block schemes.
#include "streams/lha_decoder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/memory.h"
#include "common/messages.h"
#include "streams/lha_internal.h"

namespace lha {

// Builds a canonical prefix code: shorter codes come first, and symbols of equal length get
// consecutive codes in symbol order. Codes up to table_bits long need one lookup; longer ones go
// on through left and right. With table_bits 8 and lengths 1, 2, 2, symbol 0 fills entries 0 to
// 127, symbol 1 fills 128 to 191 and symbol 2 fills 192 to 255. On false the tables may be half
// written.
bool make_table(int nchar, const uint8_t* bitlen, int table_bits, uint16_t* table,
                uint16_t* left, uint16_t* right, int node_limit) {
  uint32_t count[17] = {};
  uint32_t weight[17];
  uint32_t start[18];
  for (int i = 0; i < nchar; ++i) {
    if (bitlen[i] > 16) return false;
    ++count[bitlen[i]];
  }
  start[1] = 0;
  // start[i] is the first code of length i, left-aligned in 16 bits. Length 0 marks an unused
  // symbol, so count[0] stays out of the sum.
  for (int i = 1; i <= 16; ++i) start[i + 1] = start[i] + (count[i] << (16 - i));
  // The lengths must fill the code space exactly: 1, 2, 2 give 32768 + 16384 + 16384 = 65536. Less
  // would leave bit patterns without a symbol, more would make codes overlap.
  if (start[17] != (1u << 16)) return false;
  int jutbits = 16 - table_bits;
  for (int i = 1; i <= table_bits; ++i) {
    start[i] >>= jutbits;
    weight[i] = 1u << (table_bits - i);
  }
  for (int i = table_bits + 1; i <= 16; ++i) weight[i] = 1u << (16 - i);
  uint32_t size = 1u << table_bits;
  // Entries from the first long code on are zeroed, because 0 marks a slot that has no node yet.
  // Without long codes the loop starts at size and clears nothing.
  for (uint32_t i = start[table_bits + 1] >> jutbits; i < size; ++i) table[i] = 0;
  // Inner nodes are numbered from nchar upward, so comparing with nchar tells a symbol from a
  // node, here and when decoding.
  int avail = nchar;
  // The first bit below the table index; k shifts left at each level, so one mask tests them all.
  uint32_t mask = 1u << (15 - table_bits);
  for (int ch = 0; ch < nchar; ++ch) {
    int len = bitlen[ch];
    if (len == 0) continue;
    uint32_t k = start[len];
    uint32_t next_code = k + weight[len];
    if (len <= table_bits) {
      if (next_code > size) return false;
      for (uint32_t i = k; i < next_code; ++i) table[i] = static_cast<uint16_t>(ch);
    } else {
      if ((k >> jutbits) >= size) return false;
      uint16_t* p = &table[k >> jutbits];
      for (int i = len - table_bits; i != 0; --i) {
        if (*p == 0) {
          if (avail >= node_limit) return false;
          right[avail] = left[avail] = 0;
          *p = static_cast<uint16_t>(avail++);
        }
        if (*p < nchar) return false;  // a leaf where a node was needed
        p = (k & mask) ? &right[*p] : &left[*p];
        k <<= 1;
      }
      *p = static_cast<uint16_t>(ch);
    }
    start[len] = next_code;
  }
  return true;
}

}  // namespace lha

namespace {

using lha::BitInput;

enum class Scheme { NONE, STORED, DYNAMIC, STATIC0, STATIC1, LZS, LZ5 };

struct MethodInfo {
  const char* text;
  int dicbit;
  Scheme scheme;
};

constexpr MethodInfo METHODS[] = {
    {"-lh0-", 0, Scheme::STORED},  {"-lh1-", 12, Scheme::DYNAMIC},
    {"-lh2-", 13, Scheme::DYNAMIC}, {"-lh3-", 13, Scheme::STATIC0},
    {"-lh4-", 12, Scheme::STATIC1}, {"-lh5-", 13, Scheme::STATIC1},
    {"-lzs-", 11, Scheme::LZS},    {"-lz5-", 12, Scheme::LZ5},
    {"-lz4-", 0, Scheme::STORED},  {"-lhd-", 0, Scheme::NONE},
    {"-lh6-", 15, Scheme::STATIC1}, {"-lh7-", 16, Scheme::STATIC1},
};

const MethodInfo* find_method(const char* text) {
  if (!text) return nullptr;
  for (const MethodInfo& m : METHODS)
    if (std::strncmp(m.text, text, 5) == 0 && text[5] == '\0') return &m;
  return nullptr;
}

// Static block schemes: 510 character and length codes (NC), a code-length
// code of 19 symbols (NT), position codes (NP).
constexpr int NC = 255 + 256 + 2 - 3;
constexpr int NT = 16 + 3;
constexpr int T_BIT = 5;
constexpr int C_BIT = 9;
constexpr int NP0 = 128;  // "-lh3-" positions: upper 7 bits
constexpr int N1 = 286;   // "-lh3-" character and length codes
constexpr int MAX_PT = NP0;

}  // namespace

// The state of one member between reads. A full caller's buffer can interrupt a match, so the
// dictionary, the bit position and the rest of the match are kept here. Once failed is set, later
// reads return -1.
struct LhaDecoder {
  // Memory from checked_alloc is given back with std::free, so the two operators have to change
  // together.
  static void* operator new(size_t n) { return checked_alloc(n); }
  static void operator delete(void* p) { std::free(p); }

  LhaDecoder(const MethodInfo* method, CompressedReader reader, void* source, long compressed,
             long uncompressed)
      : info(method),
        reader(reader),
        source(source),
        bits(reader, source, compressed < 0 ? 0 : compressed),
        compressed_left(compressed < 0 ? 0 : compressed),
        uncompressed_left(uncompressed < 0 ? 0 : uncompressed) {}

  long read(uint8_t* out, long n);

 private:
  bool start();
  int next_code();       // a character or length code; -1 on bad data
  int next_position();   // a distance behind the position; -1 on bad data
  long read_stored(uint8_t* out, long n);
  bool fail_table();

  bool read_pt_len(int nn, int nbit, int i_special);
  bool read_c_len();
  bool read_tree_c0();
  bool read_tree_p0();
  void ready_made(int which, int np);
  int decode_c_table(int nchar);
  int decode_pt_table(int nchar);

  const MethodInfo* info;
  CompressedReader reader;
  void* source;
  BitInput bits;
  int64_t compressed_left;
  int64_t uncompressed_left;
  // Bytes put out so far; decode_position needs it to know when to add codes.
  uint64_t decoded = 0;
  bool started = false;
  bool failed = false;

  std::vector<uint8_t> dict;
  uint32_t mask = 0;
  uint32_t loc = 0;
  // Subtracted from a code of 256 or more to get the match length: with 253, code 256 means 3
  // bytes.
  int match_offset = 253;
  int pending_len = 0;
  uint32_t pending_src = 0;

  // Static Huffman state.
  int np = 0;
  int pbit = 0;
  uint32_t block_size = 0;
  uint8_t c_len[NC] = {};
  // In STATIC1 blocks this and the pt tables hold the code-length code first, then the position
  // code that overwrites it.
  uint8_t pt_len[MAX_PT] = {};
  uint16_t c_table[4096] = {};
  uint16_t pt_table[256] = {};
  uint16_t c_left[2 * NC] = {};
  uint16_t c_right[2 * NC] = {};
  uint16_t pt_left[2 * MAX_PT] = {};
  uint16_t pt_right[2 * MAX_PT] = {};
  bool c_single = false;
  bool pt_single = false;

  // LArc state.
  uint32_t match_pos = 0;
  int flag_count = 0;
  uint32_t flags = 0;

  std::unique_ptr<lha::DynamicHuffman> dynamic;
};

namespace {
// "-lz5-" dictionaries start with runs of every byte value, the values up
// and down, zeros and spaces; the 18 bytes before them, where LArc's
// output begins, are zeros.
void preset_lz5(uint8_t* text) {
  std::memset(text, 0, 18);
  size_t p = 18;
  for (int i = 0; i < 256; ++i) {
    std::memset(text + p, i, 13);
    p += 13;
  }
  for (int i = 0; i < 256; ++i) text[p++] = static_cast<uint8_t>(i);
  for (int i = 0; i < 256; ++i) text[p++] = static_cast<uint8_t>(255 - i);
  std::memset(text + p, 0, 128);
  p += 128;
  // The pieces fill the dictionary exactly: 18 + 3328 + 256 + 256 + 128 + 110 = 4096.
  std::memset(text + p, ' ', 128 - 18);
}
}  // namespace

bool LhaDecoder::fail_table() {
  ctl_message(MSG_ERROR, LEVEL_NORMAL, "Decode: Bad table (5)");
  failed = true;
  return false;
}

// Position-code or code-length-code lengths: 3 bits, or 7 and one more for
// each further 1 bit.  After the third length of the code-length code, 2
// bits give a run of zero lengths.
bool LhaDecoder::read_pt_len(int nn, int nbit, int i_special) {
  int n = static_cast<int>(bits.bits(nbit));
  pt_single = false;
  // A count of 0 means that one symbol is the whole code. Each table entry names it, and its
  // length of 0 makes decoding consume no bits.
  if (n == 0) {
    int c = static_cast<int>(bits.bits(nbit));
    if (c >= nn) return fail_table();
    std::memset(pt_len, 0, sizeof pt_len);
    for (uint16_t& t : pt_table) t = static_cast<uint16_t>(c);
    pt_single = true;
    return true;
  }
  if (n > nn) return fail_table();
  int i = 0;
  while (i < n) {
    uint32_t peek = bits.peek16();
    int c = static_cast<int>(peek >> 13);
    if (c == 7) {
      // Bit 12 is the first after the three just read. The bits 11110 give 7 + 1 = 8 and take c -
      // 3 = 5 bits, the closing 0 included.
      uint32_t m = 1u << 12;
      while (m & peek) {
        m >>= 1;
        ++c;
      }
      if (c > 16) return fail_table();
    }
    bits.consume(c < 7 ? 3 : c - 3);
    pt_len[i++] = static_cast<uint8_t>(c);
    // Position codes pass -1, which i never equals, so they have no such run.
    if (i == i_special) {
      int zeros = static_cast<int>(bits.bits(2));
      if (i + zeros > nn) return fail_table();
      while (zeros-- > 0) pt_len[i++] = 0;
    }
  }
  while (i < nn) pt_len[i++] = 0;
  if (bits.failed()) return false;
  if (!lha::make_table(nn, pt_len, 8, pt_table, pt_left, pt_right, 2 * MAX_PT))
    return fail_table();
  return true;
}

// nchar must be the symbol count the table was built with, since indexes from there upward are
// taken as nodes. The top 8 bits choose an entry, and the bits from 7 down lead on through the
// tree. Only the found symbol's length is consumed of the 16 bits peeked.
int LhaDecoder::decode_pt_table(int nchar) {
  uint32_t peek = bits.peek16();
  int j = pt_table[peek >> 8];
  if (j >= nchar) {
    uint32_t m = 1u << 7;
    while (j >= nchar && m) {
      j = (peek & m) ? pt_right[j] : pt_left[j];
      m >>= 1;
    }
    if (j >= nchar) return -1;
  }
  bits.consume(pt_len[j]);
  return j;
}

int LhaDecoder::decode_c_table(int nchar) {
  uint32_t peek = bits.peek16();
  int j = c_table[peek >> 4];
  if (j >= nchar) {
    uint32_t m = 1u << 3;
    while (j >= nchar && m) {
      j = (peek & m) ? c_right[j] : c_left[j];
      m >>= 1;
    }
    if (j >= nchar) return -1;
  }
  bits.consume(c_len[j]);
  return j;
}

// Character and length code lengths, coded with the code-length code:
// symbols 0, 1 and 2 are runs of 1, 3 to 18 and 20 to 531 zero lengths.
bool LhaDecoder::read_c_len() {
  int n = static_cast<int>(bits.bits(C_BIT));
  c_single = false;
  if (n == 0) {
    int c = static_cast<int>(bits.bits(C_BIT));
    if (c >= NC) return fail_table();
    std::memset(c_len, 0, sizeof c_len);
    for (uint16_t& t : c_table) t = static_cast<uint16_t>(c);
    c_single = true;
    return true;
  }
  if (n > NC) return fail_table();
  int i = 0;
  while (i < n) {
    // Relies on the pt tables still holding the code-length code that read_pt_len loaded just
    // before.
    int c = decode_pt_table(NT);
    if (c < 0) return fail_table();
    if (c <= 2) {
      int run = c == 0 ? 1 : (c == 1 ? static_cast<int>(bits.bits(4)) + 3
                                     : static_cast<int>(bits.bits(C_BIT)) + 20);
      if (i + run > NC) return fail_table();
      while (run-- > 0) c_len[i++] = 0;
    } else {
      c_len[i++] = static_cast<uint8_t>(c - 2);
    }
    if (bits.failed()) return false;
  }
  while (i < NC) c_len[i++] = 0;
  if (!lha::make_table(NC, c_len, 12, c_table, c_left, c_right, 2 * NC)) return fail_table();
  return true;
}

// "-lh3-" code lengths: a flag bit and 4 bits for each code; three lengths
// of 1 in front mean a single code given in 9 bits.
bool LhaDecoder::read_tree_c0() {
  c_single = false;
  for (int i = 0; i < N1;) {
    c_len[i] = bits.bits(1) ? static_cast<uint8_t>(bits.bits(4) + 1) : 0;
    // Three codes of length 1 cannot exist together, as two already fill the code space, so the
    // pattern is free to serve as a mark.
    if (++i == 3 && c_len[0] == 1 && c_len[1] == 1 && c_len[2] == 1) {
      int c = static_cast<int>(bits.bits(C_BIT));
      if (c >= N1) return fail_table();
      std::memset(c_len, 0, sizeof c_len);
      for (uint16_t& t : c_table) t = static_cast<uint16_t>(c);
      c_single = true;
      return true;
    }
  }
  if (bits.failed()) return false;
  // Nodes start at N1 here, not NC, so next_code must pass N1 when decoding with this table.
  if (!lha::make_table(N1, c_len, 12, c_table, c_left, c_right, 2 * NC)) return fail_table();
  return true;
}

// Like read_tree_c0 but without flag bits: the 4 bits are the length itself, 0 to 15, and a single
// code takes 7 bits.
bool LhaDecoder::read_tree_p0() {
  pt_single = false;
  for (int i = 0; i < np;) {
    pt_len[i] = static_cast<uint8_t>(bits.bits(4));
    if (++i == 3 && pt_len[0] == 1 && pt_len[1] == 1 && pt_len[2] == 1) {
      int c = static_cast<int>(bits.bits(7));
      if (c >= np) return fail_table();
      std::memset(pt_len, 0, sizeof pt_len);
      for (uint16_t& t : pt_table) t = static_cast<uint16_t>(c);
      pt_single = true;
      return true;
    }
  }
  if (bits.failed()) return false;
  if (!lha::make_table(np, pt_len, 8, pt_table, pt_left, pt_right, 2 * MAX_PT))
    return fail_table();
  return true;
}

// The fixed position codes: lengths from a start length, one longer at each
// listed symbol.  Table 0 ("-lh1-", 64 codes), table 1 ("-lh3-", 128 codes).
void LhaDecoder::ready_made(int which, int count) {
  // Each row is a start length, the symbols where it grows, and a closing 0. Row 0 gives symbol 0
  // three bits, 1 to 3 four, 4 to 11 five, 12 to 23 six, 24 to 47 seven and 48 to 63 eight, which
  // fills the code space exactly.
  static const int FIXED[2][9] = {{3, 0x01, 0x04, 0x0C, 0x18, 0x30, 0},
                                   {2, 0x01, 0x01, 0x03, 0x06, 0x0D, 0x1F, 0x4E, 0}};
  const int* tbl = FIXED[which];
  int j = *tbl++;
  for (int i = 0; i < count; ++i) {
    // A loop, because a symbol may be listed twice: in row 1 the length goes from 2 to 4 at symbol
    // 1.
    while (*tbl == i) {
      ++j;
      ++tbl;
    }
    pt_len[i] = static_cast<uint8_t>(j);
  }
  pt_single = false;
  lha::make_table(count, pt_len, 8, pt_table, pt_left, pt_right, 2 * MAX_PT);
}

bool LhaDecoder::start() {
  started = true;
  if (info->scheme == Scheme::NONE || info->scheme == Scheme::STORED) return true;
  uint32_t size = 1u << info->dicbit;
  // A match may reach back before the first output byte, where it finds these spaces.
  dict.assign(size, ' ');
  mask = size - 1;
  match_offset = 253;
  switch (info->scheme) {
    case Scheme::DYNAMIC:
      dynamic = std::make_unique<lha::DynamicHuffman>();
      if (info->dicbit == 12) {  // "-lh1-"
        // The 314 codes are 256 characters and the lengths 3 to 60: 313 - 253 = 60.
        dynamic->start_chars(314, 60);
        np = 64;
        ready_made(0, np);
      } else {
        dynamic->start_chars(286, 256);
        dynamic->start_positions(info->dicbit);
      }
      break;
    case Scheme::STATIC0:
      np = NP0;
      break;
    case Scheme::STATIC1:
      // One position code a bit length of the distance: 14 for "-lh4-" and
      // "-lh5-", 16 for "-lh6-", 17 for "-lh7-".
      np = (info->dicbit < 13 ? 13 : info->dicbit) + 1;
      // A count of up to 14 fits in 4 bits; 16 and 17 need 5.
      pbit = np <= 14 ? 4 : 5;
      break;
    case Scheme::LZS:
      match_offset = 254;
      break;
    case Scheme::LZ5:
      preset_lz5(dict.data());
      break;
    default:
      break;
  }
  return true;
}

// A result below 256 is a literal byte; a larger one is a match length before match_offset is
// taken off. The LArc schemes also leave the match position in match_pos for next_position.
int LhaDecoder::next_code() {
  switch (info->scheme) {
    case Scheme::DYNAMIC:
      return dynamic->decode_char(bits);
    case Scheme::STATIC0:
    case Scheme::STATIC1: {
      // The tables serve block_size codes, then new ones are read. For STATIC1 the order matters:
      // read_c_len decodes with the code-length code, and only then may the position code replace
      // it.
      if (block_size == 0) {
        block_size = bits.bits(16);
        if (block_size == 0) return -1;
        if (info->scheme == Scheme::STATIC1) {
          if (!read_pt_len(NT, T_BIT, 3) || !read_c_len() || !read_pt_len(np, pbit, -1))
            return -1;
        } else {
          if (!read_tree_c0()) return -1;
          if (bits.bits(1)) {
            if (!read_tree_p0()) return -1;
          } else {
            ready_made(1, np);
          }
        }
      }
      --block_size;
      int nchar = info->scheme == Scheme::STATIC1 ? NC : N1;
      int j = decode_c_table(nchar);
      if (j < 0) return -1;
      // The last code is an escape: 285 plus 8 bits gives 285 to 540.
      if (info->scheme == Scheme::STATIC0 && j == N1 - 1) j += static_cast<int>(bits.bits(8));
      return j;
    }
    case Scheme::LZS:
      if (bits.bits(1)) return static_cast<int>(bits.bits(8));
      match_pos = bits.bits(11);
      return static_cast<int>(bits.bits(4)) + 0x100;
    case Scheme::LZ5: {
      if (flag_count == 0) {
        flag_count = 8;
        flags = bits.bits(8);
      }
      --flag_count;
      int c = static_cast<int>(bits.bits(8));
      if ((flags & 1) == 0) {
        // The first byte is the low part of the position, the second holds its upper 4 bits and
        // the length. Bytes 0x34 and 0x52 give position 0x534 and code 0x102, a match of 5.
        match_pos = static_cast<uint32_t>(c);
        c = static_cast<int>(bits.bits(8));
        match_pos += static_cast<uint32_t>(c & 0xF0) << 4;
        c = (c & 0x0F) + 0x100;
      }
      flags >>= 1;
      return c;
    }
    default:
      return -1;
  }
}

// Distance 0 is the byte just written. Call it right after next_code returns a match, as it uses
// the bits that follow or the stored match_pos.
int LhaDecoder::next_position() {
  switch (info->scheme) {
    case Scheme::DYNAMIC:
      if (info->dicbit == 12) {
        int j = decode_pt_table(np);
        return j < 0 ? -1 : (j << 6) + static_cast<int>(bits.bits(6));
      }
      return dynamic->decode_position(bits, decoded);
    case Scheme::STATIC0: {
      int j = decode_pt_table(np);
      return j < 0 ? -1 : (j << 6) + static_cast<int>(bits.bits(6));
    }
    case Scheme::STATIC1: {
      int j = decode_pt_table(np);
      // Above 0, j is the bit length of the distance: 5 means 16 plus 4 bits, so 16 to 31.
      // Distance 0 and the error -1 pass unchanged.
      if (j <= 0) return j;
      return (1 << (j - 1)) + static_cast<int>(bits.bits(j - 1));
    }
    case Scheme::LZS:
      // Turns an absolute position into a distance, so that read copies from match_pos + 17, or +
      // 18 for LZ5.
      return static_cast<int>((loc - match_pos - 18) & 0x7FF);
    case Scheme::LZ5:
      return static_cast<int>((loc - match_pos - 19) & 0xFFF);
    default:
      return -1;
  }
}

// Makes one reader call straight into the caller's buffer, so it may deliver less than n.
long LhaDecoder::read_stored(uint8_t* out, long n) {
  long want = n;
  if (want > uncompressed_left) want = static_cast<long>(uncompressed_left);
  if (want > compressed_left) want = static_cast<long>(compressed_left);
  if (want <= 0) {
    failed = true;  // the stored bytes end before the member does
    return -1;
  }
  long got = reader(source, out, want);
  if (got <= 0 || got > want) {
    failed = true;
    return -1;
  }
  compressed_left -= got;
  uncompressed_left -= got;
  return got;
}

// Each turn copies one byte of the open match or decodes the next code, so it can stop at any byte
// and resume there. A match running past the member's size is cut off at that size.
long LhaDecoder::read(uint8_t* out, long n) {
  if (failed) return -1;
  if (uncompressed_left <= 0 || n <= 0) return 0;
  if (!started && !start()) return -1;
  if (info->scheme == Scheme::NONE) return 0;
  if (info->scheme == Scheme::STORED) return read_stored(out, n);
  long done = 0;
  while (done < n && uncompressed_left > 0) {
    if (pending_len > 0) {
      // Going byte by byte through the dictionary lets a match overlap its own output: distance 0
      // with length 5 repeats the last byte five times.
      uint8_t b = dict[pending_src];
      pending_src = (pending_src + 1) & mask;
      dict[loc] = b;
      loc = (loc + 1) & mask;
      out[done++] = b;
      --pending_len;
      --uncompressed_left;
      ++decoded;
      continue;
    }
    int c = next_code();
    if (c < 0 || bits.failed()) {
      failed = true;
      break;
    }
    if (c < 256) {
      dict[loc] = static_cast<uint8_t>(c);
      loc = (loc + 1) & mask;
      out[done++] = static_cast<uint8_t>(c);
      --uncompressed_left;
      ++decoded;
      continue;
    }
    int length = c - match_offset;
    int distance = next_position();
    if (distance < 0 || bits.failed()) {
      failed = true;
      break;
    }
    pending_src = (loc - static_cast<uint32_t>(distance) - 1) & mask;
    pending_len = length;
  }
  // Bytes decoded before a fault are still delivered; failed makes the next read return -1.
  if (failed && done == 0) return -1;
  return done;
}

int lha_method_dicbit(const char* method) {
  const MethodInfo* m = find_method(method);
  return m ? m->dicbit : -1;
}

LhaDecoder* lha_decoder_open(CompressedReader reader, const char* method, long compressed_size,
                             long uncompressed_size, void* source) {
  const MethodInfo* m = find_method(method);
  if (!m || !reader) return nullptr;
  // With a size of 0, read returns 0 before setting anything up.
  if (m->scheme == Scheme::NONE) uncompressed_size = 0;
  return std::make_unique<LhaDecoder>(m, reader, source, compressed_size, uncompressed_size)
      .release();
}

long lha_decoder_read(LhaDecoder* decoder, void* buffer, long n) {
  if (!decoder || !buffer) return -1;
  return decoder->read(static_cast<uint8_t*>(buffer), n);
}

// The local owner deletes the decoder on return; null is accepted.
void lha_decoder_close(LhaDecoder* decoder) { std::unique_ptr<LhaDecoder> owner(decoder); }
