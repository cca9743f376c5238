// Pieces of the LHA decoder shared by its files (not for other folders).
#pragma once

#include <cstdint>
#include <cstring>

#include "streams/bit_input.h"
#include "streams/lha_decoder.h"

namespace lha {

// Compressed bits, most significant bit of each byte first.
using BitInput = CompressedBits<BitOrder::MSB_FIRST>;

// Builds a decoding table for the codes of the given lengths (canonical
// codes, shorter first, then by symbol).  Codes up to `table_bits` long are
// looked up directly; longer ones continue in a tree of left/right nodes
// numbered from `nchar`.  False when the lengths do not make exactly one
// complete code.
bool make_table(int nchar, const uint8_t* bitlen, int table_bits, uint16_t* table,
                uint16_t* left, uint16_t* right, int node_limit);

// The adaptive Huffman coder of "-lh1-" and "-lh2-": a code tree for the
// characters and match lengths, rebuilt when its root count reaches 0x8000,
// and for "-lh2-" an adaptive tree for the upper position bits that gains a
// leaf each time another 64 bytes of output come within reach.
class DynamicHuffman {
 public:
  // n_max: 314 ("-lh1-") or 286 ("-lh2-"); max_match 60 or 256.
  void start_chars(int n_max, int max_match);
  void start_positions(int dicbit);
  // The next character or length code; -1 on a broken tree.
  int decode_char(BitInput& in);
  // The next position ("-lh2-"), given the bytes decoded so far.
  int decode_position(BitInput& in, uint64_t decoded);

 private:
  static constexpr int CHAR_CODES = 256 + 60 - 3 + 1;    // 314
  static constexpr int CHAR_TREE = CHAR_CODES * 2;        // 628
  static constexpr int TREE_SIZE = CHAR_TREE + 128 * 2;   // 884
  static constexpr int ROOT_CHAR = 0;
  static constexpr int ROOT_POSITION = CHAR_TREE;

  bool reconstruct(int start, int end);
  int swap_increment(int p);
  bool update_char(int c);
  bool update_position(int p);
  bool make_new_node(int p);
  int new_block();

  int16_t child_[TREE_SIZE];
  int16_t parent_[TREE_SIZE];
  int16_t block_[TREE_SIZE + 1];
  int16_t edge_[TREE_SIZE + 1];
  int16_t stock_[TREE_SIZE + 1];
  int16_t s_node_[TREE_SIZE / 2 + 1];
  uint16_t freq_[TREE_SIZE + 1];
  uint16_t total_p_ = 0;
  int avail_ = 0;
  int n1_ = 0;
  int n_max_ = 0;
  int most_p_ = 0;
  uint64_t nn_ = 0;
  uint64_t next_count_ = 0;
  bool broken_ = false;
};

}  // namespace lha
