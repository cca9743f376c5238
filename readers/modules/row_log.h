// The rows a song has played so far.  A module plays once: a row it comes
// to again ends it (a jump back is where a tracker would loop), but for the
// rows a pattern loop plays again, which are forgotten when it jumps back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class RowLog {
 public:
  // Marks the row as played; false when it was played before.  Positions
  // outside 0..positions-1 of the first call are never marked.
  bool visit(int positions, int position, int row);
  // Forgets that `row` of `position` and every row played after it were
  // played (a pattern loop plays them again).  A row not played yet forgets
  // nothing.
  void forget_since(int position, int row);
  // Loops on several channels can feed each other for ever: true when a
  // loop jump is made again from a state (position, row, every channel's
  // loop) it was made from before.
  bool seen_loop_state(std::vector<int> state) { return !loop_states_.insert(std::move(state)).second; }

 private:
  void forget_from(size_t place);

  // Each played row holds its place in the log (1 up; 0 not played).
  std::vector<std::vector<uint32_t>> visited_;
  std::vector<std::pair<int, int>> log_;  // position, row
  std::set<std::vector<int>> loop_states_;
};
