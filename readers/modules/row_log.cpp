/*
 * Keeps two views of the played rows in step, a table of one-based places by position and row and
 * a log in playing order, so that a pattern loop can unmark everything from one row on by cutting
 * the log's tail.
 */
#include "readers/modules/row_log.h"

#include <algorithm>

bool RowLog::visit(int positions, int position, int row) {
  if (visited_.empty()) visited_.resize(static_cast<size_t>(std::max(positions, 0)));
  if (position < 0 || static_cast<size_t>(position) >= visited_.size()) return true;
  const size_t r = static_cast<size_t>(std::max(row, 0));
  std::vector<uint32_t>& rows = visited_[static_cast<size_t>(position)];
  if (rows.size() <= r) rows.resize(r + 1, 0);
  if (rows[r]) return false;
  log_.push_back({position, static_cast<int>(r)});
  rows[r] = static_cast<uint32_t>(log_.size());
  return true;
}

void RowLog::forget_since(int position, int row) {
  if (position < 0 || static_cast<size_t>(position) >= visited_.size()) return;
  const std::vector<uint32_t>& rows = visited_[static_cast<size_t>(position)];
  const size_t r = static_cast<size_t>(std::max(row, 0));
  // Every row played since that one, in this pattern or the ones a break
  // or jump inside the loop led to.
  if (r < rows.size() && rows[r]) forget_from(rows[r] - 1);
}

void RowLog::forget_from(size_t place) {
  // The table entries are cleared while the log still names them. With five rows logged and place
  // 2, the rows at places 3 to 5 are unmarked and two stay.
  for (size_t k = place; k < log_.size(); ++k) {
    const auto [p, q] = log_[k];
    visited_[static_cast<size_t>(p)][static_cast<size_t>(q)] = 0;
  }
  if (place < log_.size()) log_.resize(place);
}
