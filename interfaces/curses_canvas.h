// A character screen the interfaces draw on: the curses screen, a VT100
// terminal, or a grid in memory for the tests.  Writes are clipped to the
// screen: text that starts left of column 0 loses its leading characters,
// text past the right edge is cut, rows outside the screen are ignored.
#pragma once

#include <string_view>

enum CanvasAttribute : int {
  ATTR_PLAIN = 0,
  ATTR_BOLD = 1,
  ATTR_REVERSE = 2,
  ATTR_UNDERLINE = 4,
};

class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual int lines() const = 0;
  virtual int cols() const = 0;
  // Text at (row, col), at most `width` columns when width >= 0.
  virtual void put(int row, int col, std::string_view text, int attr = ATTR_PLAIN,
                   int width = -1) = 0;
  // Blanks the row from `col` to its end.
  virtual void clear_row(int row, int col = 0) = 0;
  // Where the terminal cursor rests after the next refresh; a negative row
  // hides it.
  virtual void place_cursor(int row, int col) = 0;
  virtual void refresh() = 0;
  // Repaints the whole terminal from what was drawn, after something else
  // disturbed it.  A terminal that keeps no copy of its screen has nothing
  // to repaint from.
  virtual void repaint() {}
  virtual void bell() = 0;

  void clear_rows(int from, int to) {
    for (int r = from; r <= to; ++r) clear_row(r);
  }
};
