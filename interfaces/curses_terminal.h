// The curses screen as a Canvas, and its keys.  The screen runs on the
// terminal of TerminalDevice; keys are read without waiting.
#pragma once

#include <cstdio>

#include "interfaces/curses_canvas.h"
#include "interfaces/curses_tty.h"

struct screen;

class CursesTerminal : public Canvas {
 public:
  CursesTerminal() = default;
  ~CursesTerminal() override { end(); }
  CursesTerminal(const CursesTerminal&) = delete;
  CursesTerminal& operator=(const CursesTerminal&) = delete;

  // Starts the screen; false when there is no terminal or the terminal type
  // is unknown.
  bool start(bool uses_stdin, bool uses_stdout);
  // Ends the screen and gives the terminal back as it was.
  void end();
  bool active() const { return screen_ != nullptr; }

  // A character (0..255) or a ScreenKey; -1 when no key is waiting.
  int read_key();

  int lines() const override;
  int cols() const override;
  void put(int row, int col, std::string_view text, int attr = ATTR_PLAIN,
           int width = -1) override;
  void clear_row(int row, int col = 0) override;
  void place_cursor(int row, int col) override;
  void refresh() override;
  void repaint() override;
  void bell() override;

 private:
  TerminalDevice device_;
  struct screen* screen_ = nullptr;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  bool dirty_ = false;
  int cursor_row_ = -1;
  int cursor_col_ = 0;
};
