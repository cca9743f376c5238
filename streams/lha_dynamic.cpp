// The adaptive Huffman trees of "-lh1-" and "-lh2-".  Nodes are kept in
// order of falling count (the root at the lowest index); nodes of equal
// count form a block whose leader is its lowest index.  A node's children
// are child[x] and child[x] - 1; a leaf holds the complement of its symbol.
#include <cstring>

#include "streams/lha_internal.h"

namespace lha {

// stock_ is a stack of free block numbers: avail_ points at the next to hand out, and freed
// numbers go back below it. Running out sets broken_, which ends decoding for good.
int DynamicHuffman::new_block() {
  if (avail_ < 0 || avail_ > TREE_SIZE) {
    broken_ = true;
    return 0;
  }
  return stock_[avail_++];
}

void DynamicHuffman::start_chars(int n_max, int max_match) {
  std::memset(child_, 0, sizeof child_);
  std::memset(parent_, 0, sizeof parent_);
  std::memset(block_, 0, sizeof block_);
  std::memset(edge_, 0, sizeof edge_);
  std::memset(s_node_, 0, sizeof s_node_);
  std::memset(freq_, 0, sizeof freq_);
  broken_ = false;
  n_max_ = n_max;
  // The escape code, or 512, which no code equals, when each length has its own code: 314 codes
  // with a longest match of 60 need no escape, while 286 with 256 make it 285.
  n1_ = (n_max >= 256 + max_match - 3 + 1) ? 512 : n_max - 1;
  for (int i = 0; i <= TREE_SIZE; ++i) stock_[i] = static_cast<int16_t>(i);
  int j = n_max * 2 - 2;
  // Leaves take the upper half of the node range with symbol 0 last: for 314 codes they are nodes
  // 313 to 626, and inner nodes fill 0 to 312.
  for (int i = 0; i < n_max; ++i, --j) {
    freq_[j] = 1;
    child_[j] = static_cast<int16_t>(~i);
    s_node_[i] = static_cast<int16_t>(j);
    block_[j] = 1;
  }
  // Blocks 0 and 1 are taken: 0 means "none", 1 holds the leaves.
  avail_ = 2;
  edge_[1] = static_cast<int16_t>(n_max - 1);
  int i = n_max * 2 - 2;
  while (j >= 0) {
    int f = freq_[j] = static_cast<uint16_t>(freq_[i] + freq_[i - 1]);
    child_[j] = static_cast<int16_t>(i);
    parent_[i] = parent_[i - 1] = static_cast<int16_t>(j);
    if (f == freq_[j + 1]) {
      block_[j] = block_[j + 1];
    } else {
      block_[j] = static_cast<int16_t>(new_block());
    }
    edge_[block_[j]] = static_cast<int16_t>(j);
    i -= 2;
    --j;
  }
}

// Puts the position tree into the same arrays, starting with one leaf for position code 0. It must
// follow start_chars, which clears the arrays and refills the stock of blocks.
void DynamicHuffman::start_positions(int dicbit) {
  freq_[ROOT_POSITION] = 1;
  child_[ROOT_POSITION] = static_cast<int16_t>(~CHAR_CODES);
  s_node_[CHAR_CODES] = ROOT_POSITION;
  int b = new_block();
  block_[ROOT_POSITION] = static_cast<int16_t>(b);
  edge_[b] = ROOT_POSITION;
  most_p_ = ROOT_POSITION;
  total_p_ = 0;
  nn_ = uint64_t{1} << dicbit;
  next_count_ = 64;
}

// Halves the leaf counts of the nodes start..end-1 and builds the tree anew.
bool DynamicHuffman::reconstruct(int start, int end) {
  if (end - start < 2) {
    if (end - start == 1) freq_[start] = static_cast<uint16_t>((freq_[start] + 1) / 2);
    return true;
  }
  int j = start;
  int b = 0;
  // Gathers the leaves at the front, rounding halves up so that 5 becomes 3 and 1 stays 1, and
  // frees each block once, at its leader.
  for (int i = start; i < end; ++i) {
    int k = child_[i];
    if (k < 0) {
      freq_[j] = static_cast<uint16_t>((freq_[i] + 1) / 2);
      child_[j] = static_cast<int16_t>(k);
      ++j;
    }
    b = block_[i];
    if (edge_[b] == i) {
      if (avail_ <= 0) return false;
      stock_[--avail_] = static_cast<int16_t>(b);
    }
  }
  --j;
  int i = end - 1;
  int l = end - 2;
  // Fills the range from its end, placing leaves and joining the pair l and l + 1 once both are in
  // place. The new inner node goes in front of leaves whose counts do not exceed its own.
  while (i >= start) {
    while (i >= l) {
      freq_[i] = freq_[j];
      child_[i] = child_[j];
      --i;
      --j;
    }
    unsigned f = freq_[l] + freq_[l + 1];
    int k = start;
    while (k <= end - 1 && f < freq_[k]) ++k;
    while (j >= k) {
      freq_[i] = freq_[j];
      child_[i] = child_[j];
      --i;
      --j;
    }
    if (i < start) return false;
    freq_[i] = static_cast<uint16_t>(f);
    child_[i] = static_cast<int16_t>(l + 1);
    --i;
    l -= 2;
  }
  unsigned f = 0;
  for (i = start; i < end; ++i) {
    j = child_[i];
    if (j < 0) {
      s_node_[~j] = static_cast<int16_t>(i);
    } else {
      parent_[j] = parent_[j - 1] = static_cast<int16_t>(i);
    }
    unsigned g = freq_[i];
    if (g == f) {
      block_[i] = static_cast<int16_t>(b);
    } else {
      b = new_block();
      block_[i] = static_cast<int16_t>(b);
      edge_[b] = static_cast<int16_t>(i);
      f = g;
    }
  }
  return !broken_;
}

// Adds one to node p's count, first trading places with the leader of its
// block so that the order by count holds; returns p's parent.
int DynamicHuffman::swap_increment(int p) {
  int b = block_[p];
  int q = edge_[b];
  bool adjust = false;
  // With equal counts the nodes can stay in place and trade only their subtrees or symbols, so
  // just the links back need mending.
  if (q != p) {
    int r = child_[p];
    int s = child_[q];
    child_[p] = static_cast<int16_t>(s);
    child_[q] = static_cast<int16_t>(r);
    if (r >= 0) {
      parent_[r] = parent_[r - 1] = static_cast<int16_t>(q);
    } else {
      s_node_[~r] = static_cast<int16_t>(q);
    }
    if (s >= 0) {
      parent_[s] = parent_[s - 1] = static_cast<int16_t>(p);
    } else {
      s_node_[~s] = static_cast<int16_t>(p);
    }
    p = q;
    adjust = true;
  } else if (b == block_[p + 1]) {
    adjust = true;
  }
  if (adjust) {
    // The node leaves its block from the front, so the next one becomes leader.
    ++edge_[b];
    if (++freq_[p] == freq_[p - 1]) {
      block_[p] = block_[p - 1];
    } else {
      int nb = new_block();
      block_[p] = static_cast<int16_t>(nb);
      edge_[nb] = static_cast<int16_t>(p);
    }
  } else if (++freq_[p] == freq_[p - 1]) {
    // The node was alone in its block and now equals the one before it, so its block number
    // becomes free.
    if (avail_ <= 0) {
      broken_ = true;
      return 0;
    }
    stock_[--avail_] = static_cast<int16_t>(b);
    block_[p] = block_[p - 1];
  }
  return parent_[p];
}

bool DynamicHuffman::update_char(int c) {
  if (freq_[ROOT_CHAR] == 0x8000 && !reconstruct(0, n_max_ * 2 - 1)) return false;
  // The root goes up first; otherwise a child whose sibling counts 1 would equal the root after
  // its own increase and join the root's block.
  ++freq_[ROOT_CHAR];
  int q = s_node_[c];
  for (int guard = 0; guard < TREE_SIZE; ++guard) {
    q = swap_increment(q);
    if (broken_ || q <= ROOT_CHAR || q >= CHAR_TREE) break;
  }
  return !broken_ && q == ROOT_CHAR;
}

bool DynamicHuffman::update_position(int p) {
  if (total_p_ == 0x8000) {
    if (!reconstruct(ROOT_POSITION, most_p_ + 1)) return false;
    // total_p_ keeps the root's true count, while its freq_ holds 0xFFFF, which no child reaches,
    // so swap_increment cannot merge a child into the root's block.
    total_p_ = freq_[ROOT_POSITION];
    freq_[ROOT_POSITION] = 0xFFFF;
  }
  int q = s_node_[p + CHAR_CODES];
  for (int guard = 0; guard < TREE_SIZE && q != ROOT_POSITION; ++guard) {
    q = swap_increment(q);
    if (broken_ || q < ROOT_POSITION || q >= TREE_SIZE) return false;
  }
  ++total_p_;
  return q == ROOT_POSITION;
}

// Splits the last (rarest) node: it keeps its old leaf as one child and gets
// the new position code p, with count 0, as the other.
bool DynamicHuffman::make_new_node(int p) {
  int r = most_p_ + 1;
  int q = r + 1;
  if (q >= TREE_SIZE) return false;
  child_[r] = child_[most_p_];
  if (child_[r] >= 0) return false;
  s_node_[~child_[r]] = static_cast<int16_t>(r);
  child_[q] = static_cast<int16_t>(~(p + CHAR_CODES));
  child_[most_p_] = static_cast<int16_t>(q);
  freq_[r] = freq_[most_p_];
  freq_[q] = 0;
  // The sibling starts at 0, so the old leaf still has its parent's count and stays in that block.
  block_[r] = block_[most_p_];
  if (most_p_ == ROOT_POSITION) {
    freq_[ROOT_POSITION] = 0xFFFF;
    ++edge_[block_[ROOT_POSITION]];
  }
  parent_[r] = parent_[q] = static_cast<int16_t>(most_p_);
  int b = new_block();
  block_[q] = static_cast<int16_t>(b);
  edge_[b] = static_cast<int16_t>(q);
  s_node_[p + CHAR_CODES] = static_cast<int16_t>(q);
  most_p_ = q;
  // Counts the new code once, lifting it from 0 to its place in the order.
  return !broken_ && update_position(p);
}

int DynamicHuffman::decode_char(BitInput& in) {
  if (broken_) return -1;
  int c = child_[ROOT_CHAR];
  for (int guard = 0; c > 0; ++guard) {
    // A 0 bit picks child c, a 1 bit child c - 1.
    int node = c - static_cast<int>(in.bits(1));
    if (guard >= CHAR_TREE || node <= ROOT_CHAR || node >= CHAR_TREE) return -1;
    c = child_[node];
  }
  c = ~c;
  if (c < 0 || c >= n_max_ || !update_char(c)) return -1;
  if (c == n1_) c += static_cast<int>(in.bits(8));
  return c;
}

int DynamicHuffman::decode_position(BitInput& in, uint64_t decoded) {
  if (broken_) return -1;
  // Code p covers distances from 64 * p and is added once more bytes than that are out: code 1 at
  // 65 bytes. With 8192 as nn_ the last is 127, after which next_count_ is put out of reach.
  while (decoded > next_count_) {
    if (!make_new_node(static_cast<int>(next_count_ / 64))) return -1;
    next_count_ += 64;
    if (next_count_ >= nn_) next_count_ = UINT64_MAX;
  }
  int c = child_[ROOT_POSITION];
  for (int guard = 0; c > 0; ++guard) {
    int node = c - static_cast<int>(in.bits(1));
    if (guard >= TREE_SIZE || node <= ROOT_POSITION || node >= TREE_SIZE) return -1;
    c = child_[node];
  }
  c = ~c - CHAR_CODES;
  if (c < 0 || c >= 128 || !update_position(c)) return -1;
  return (c << 6) + static_cast<int>(in.bits(6));
}

}  // namespace lha
