/*
 * Turns drawing calls into VT100 escape sequences, appended to one buffer in call order. The sink
 * gets the buffer at refresh, or earlier once it reaches 4096 bytes. Positions are absolute, so
 * each write stands alone and needs no knowledge of what is on the screen.
 */
#include "interfaces/vt100_canvas.h"

#include <cstdio>

#include "interfaces/curses_text.h"

namespace {

constexpr size_t FLUSH_AT = 4096;

}  // namespace

void Vt100Canvas::move(int row, int col) {
  char text[32];
  // Rows and columns count from 0 here but from 1 in the sequence: row 0, column 0 becomes 01;01.
  std::snprintf(text, sizeof text, "\33[%02d;%02dH", row + 1, col + 1);
  out_ += text;
}

void Vt100Canvas::put(int row, int col, std::string_view text, int attr, int width) {
  if (row < 0 || row >= VT100_LINES || col >= VT100_COLS) return;
  std::string shown(text);
  if (col < 0) {
    // Drop the characters left of the screen.
    std::string dropped = cut_to_width(shown, -col);
    shown.erase(0, dropped.size());
    col = 0;
  }
  int room = VT100_COLS - col;
  // A negative width means up to the right edge; at column 75 that leaves 5 columns.
  if (width >= 0 && width < room) room = width;
  shown = cut_to_width(shown, room);
  if (shown.empty()) return;
  move(row, col);
  if (attr & ATTR_BOLD) out_ += "\33[1m";
  if (attr & ATTR_REVERSE) out_ += "\33[7m";
  if (attr & ATTR_UNDERLINE) out_ += "\33[4m";
  out_ += shown;
  if (attr != ATTR_PLAIN) out_ += "\33[m";
  flush_if_large();
}

void Vt100Canvas::clear_row(int row, int col) {
  if (row < 0 || row >= VT100_LINES || col >= VT100_COLS) return;
  move(row, col < 0 ? 0 : col);
  out_ += "\033[K";
  flush_if_large();
}

void Vt100Canvas::place_cursor(int row, int col) {
  cursor_row_ = row;
  cursor_col_ = col;
}

void Vt100Canvas::clear_screen() { out_ += "\33[m\33[H\33[J"; }

void Vt100Canvas::refresh() {
  if (out_.empty()) return;
  // A negative row means no cursor is wanted, and it is parked at the top left.
  if (cursor_row_ >= 0) move(cursor_row_, cursor_col_);
  else out_ += "\033[H";
  sink_(out_);
  out_.clear();
}

void Vt100Canvas::bell() { out_ += '\a'; }

void Vt100Canvas::flush_if_large() {
  if (out_.size() >= FLUSH_AT) {
    sink_(out_);
    out_.clear();
  }
}
