// A VT100 terminal of 24 lines of 80 columns as a Canvas.  Every write is
// turned into the terminal's escape sequences at once and collected; the
// collected bytes go to the sink at refresh (or when they grow large).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "interfaces/curses_canvas.h"

constexpr int VT100_LINES = 24;
constexpr int VT100_COLS = 80;

class Vt100Canvas : public Canvas {
 public:
  using Sink = std::function<void(const std::string&)>;
  explicit Vt100Canvas(Sink sink) : sink_(std::move(sink)) {}

  int lines() const override { return VT100_LINES; }
  int cols() const override { return VT100_COLS; }
  void put(int row, int col, std::string_view text, int attr = ATTR_PLAIN,
           int width = -1) override;
  void clear_row(int row, int col = 0) override;
  void place_cursor(int row, int col) override;
  void refresh() override;
  void bell() override;

  // Attributes off, cursor home, screen cleared.
  void clear_screen();

 private:
  void move(int row, int col);
  void flush_if_large();

  Sink sink_;
  std::string out_;
  int cursor_row_ = -1;
  int cursor_col_ = 0;
};
