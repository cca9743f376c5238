// A Canvas in memory: one byte and one attribute per cell, for checking
// what the screens draw without a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "interfaces/curses_canvas.h"
#include "interfaces/curses_services.h"

// The cells live in two parallel grids of the same size, text_ for the bytes and attr_ for the
// attributes, so put and clear_row change both together. Those two clip rows and columns outside
// the canvas; the reading methods index the row as given, so a test must pass a row that exists.
class MemoryCanvas : public Canvas {
 public:
  MemoryCanvas(int lines, int cols)
      : lines_(lines), cols_(cols),
        text_(static_cast<size_t>(lines), std::string(static_cast<size_t>(cols), ' ')),
        attr_(static_cast<size_t>(lines), std::vector<int>(static_cast<size_t>(cols), ATTR_PLAIN)) {}

  int lines() const override { return lines_; }
  int cols() const override { return cols_; }
  void put(int row, int col, std::string_view text, int attr = ATTR_PLAIN,
           int width = -1) override {
    if (row < 0 || row >= lines_) return;
    int limit = cols_;
    // Width narrows the right edge and pads nothing: text shorter than it leaves the remaining
    // cells as they were.
    if (width >= 0 && col + width < limit) limit = col + width;
    for (size_t i = 0; i < text.size(); ++i) {
      int x = col + static_cast<int>(i);
      if (x >= limit) break;
      // Text that starts left of the canvas loses its head: "abc" at column -2 writes just the
      // 'c', in column 0.
      if (x < 0) continue;
      text_[row][x] = text[i];
      attr_[row][x] = attr;
      ++writes;
    }
  }
  void clear_row(int row, int col = 0) override {
    if (row < 0 || row >= lines_) return;
    for (int x = col < 0 ? 0 : col; x < cols_; ++x) {
      text_[row][x] = ' ';
      attr_[row][x] = ATTR_PLAIN;
    }
  }
  void place_cursor(int row, int col) override {
    cursor_row = row;
    cursor_col = col;
  }
  void refresh() override { ++refreshes; }
  void repaint() override { ++repaints; }
  void bell() override { ++bells; }

  // The row as drawn, trailing blanks removed.
  std::string row(int r) const {
    std::string s = text_[r];
    // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole string
    // is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }
  std::string at(int r, int c, int n) const { return text_[r].substr(c, n); }
  int attr(int r, int c) const { return attr_[r][c]; }
  // Whether any row holds the text.
  bool shows(const std::string& text) const {
    for (const std::string& r : text_)
      if (r.find(text) != std::string::npos) return true;
    return false;
  }
  bool has_control_bytes() const {
    // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
    // bytes.
    for (const std::string& r : text_)
      for (char c : r)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
  }

  int bells = 0;
  int refreshes = 0;
  int repaints = 0;
  // Counts cells written by put, not calls; clear_row leaves it alone.
  long writes = 0;
  int cursor_row = -1;
  int cursor_col = 0;

 private:
  int lines_;
  int cols_;
  std::vector<std::string> text_;
  std::vector<std::vector<int>> attr_;
};

// Puts the default services back at the end of a test.
struct ServicesScope {
  ServicesScope() { reset_screen_services(); }
  ~ServicesScope() { reset_screen_services(); }
};
