/*
 * Draws text on the terminal that device_ opens, through wide-character curses, and translates
 * curses key codes into the program's own. Drawing calls change only the curses window in memory
 * and set dirty_; refresh() sends the result and returns early while dirty_ is clear. While
 * screen_ is null, before a successful start() and after end(), nothing reaches curses.
 */
#include "interfaces/curses_terminal.h"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cwchar>

#include "interfaces/curses_keys.h"

// The library's function-like macros (refresh(), move(), ...) would clash
// with the names of the program's own operations.
#define NCURSES_NOMACROS
#include <curses.h>

namespace {

attr_t curses_attributes(int attr) {
  attr_t a = A_NORMAL;
  if (attr & ATTR_BOLD) a |= A_BOLD;
  if (attr & ATTR_REVERSE) a |= A_REVERSE;
  if (attr & ATTR_UNDERLINE) a |= A_UNDERLINE;
  return a;
}

FILE* stream_on(int fd, const char* mode) {
  // The stream gets its own descriptor, so fclose() in end() leaves the one held by device_ open.
  int copy = dup(fd);
  if (copy < 0) return nullptr;
  FILE* f = fdopen(copy, mode);
  // A failed fdopen() does not take the descriptor over, so it is closed here.
  if (!f) close(copy);
  return f;
}

}  // namespace

bool CursesTerminal::start(bool uses_stdin, bool uses_stdout) {
  end();
  if (!device_.open(uses_stdin, uses_stdout) || device_.in_fd() < 0) {
    device_.close();
    return false;
  }
  // Multibyte texts need the user's character set.
  std::setlocale(LC_CTYPE, "");
  out_ = stream_on(device_.out_fd(), "w");
  in_ = stream_on(device_.in_fd(), "r");
  if (out_ && in_) screen_ = newterm(nullptr, out_, in_);
  if (!screen_) {
    end();
    return false;
  }
  set_term(screen_);
  // Ctrl-C and similar keys now arrive as characters instead of raising signals.
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  // Makes wgetch() return ERR at once when no key waits, which read_key() reports as -1.
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  dirty_ = true;
  return true;
}

void CursesTerminal::end() {
  if (screen_) {
    // The screen ends before its streams are closed, because curses still writes through out_
    // here.
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
  }
  if (out_) std::fclose(out_);
  if (in_) std::fclose(in_);
  out_ = in_ = nullptr;
  device_.close();
}

int CursesTerminal::read_key() {
  if (!screen_) return -1;
  int k = wgetch(stdscr);
  switch (k) {
    case ERR: return -1;
    case KEY_UP: return SKEY_UP;
    case KEY_DOWN: return SKEY_DOWN;
    case KEY_LEFT: return SKEY_LEFT;
    case KEY_RIGHT: return SKEY_RIGHT;
    case KEY_HOME: return SKEY_HOME;
    case KEY_END: return SKEY_END;
    case KEY_PPAGE: return SKEY_PAGE_UP;
    case KEY_NPAGE: return SKEY_PAGE_DOWN;
    case KEY_ENTER: return SKEY_ENTER;
    case KEY_BACKSPACE: return SKEY_BACKSPACE;
    case KEY_DC: return SKEY_DELETE;
    case KEY_IC: return SKEY_INSERT;
    case KEY_F(1): return SKEY_F1;
    case KEY_RESIZE: return SKEY_RESIZE;
    default:
      // Other special keys have no command; they ring the bell like any
      // unknown key.
      return k >= 0 && k <= 255 ? k : SKEY_INSERT;
  }
}

int CursesTerminal::lines() const { return screen_ ? LINES : 0; }
int CursesTerminal::cols() const { return screen_ ? COLS : 0; }

void CursesTerminal::put(int row, int col, std::string_view text, int attr, int width) {
  if (!screen_ || row < 0 || row >= LINES) return;
  int limit = COLS;
  // A negative width means up to the right edge. With 80 columns, col 70 and width 20 keep the
  // limit at 80; width 5 lowers it to 75.
  if (width >= 0 && col + width < limit) limit = col + width;
  attr_t a = curses_attributes(attr);
  std::mbstate_t state{};
  size_t i = 0;
  int x = col;
  while (i < text.size() && x < limit) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    // An invalid or cut-off sequence costs one byte and shows as '?'; the state is reset so that
    // decoding can resume at the next byte.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      wc = L'?';
      n = 1;
      state = std::mbstate_t{};
    } else if (n == 0) {
      // mbrtowc() returns 0 for a null byte, so n is set to 1 or the loop would never advance.
      wc = L' ';
      n = 1;
    }
    int w = wcwidth(wc);
    if (w < 0) {
      wc = L'?';
      w = 1;
    }
    i += n;
    if (w == 0) continue;
    // A double-width character that would cross the limit is left out whole: at x 79 with limit
    // 80, 79 + 2 is too far.
    if (x + w > limit) break;
    // Characters left of the screen are not drawn but still advance x, so "abc" at col -2 shows
    // only "c" in column 0.
    if (x >= 0) {
      wchar_t s[2] = {wc, L'\0'};
      cchar_t cell;
      setcchar(&cell, s, a, 0, nullptr);
      mvwadd_wch(stdscr, row, x, &cell);
    }
    x += w;
  }
  dirty_ = true;
}

void CursesTerminal::clear_row(int row, int col) {
  if (!screen_ || row < 0 || row >= LINES) return;
  if (col < 0) col = 0;
  if (col >= COLS) return;
  wmove(stdscr, row, col);
  wclrtoeol(stdscr);
  dirty_ = true;
}

void CursesTerminal::place_cursor(int row, int col) {
  if (row != cursor_row_ || col != cursor_col_) dirty_ = true;
  cursor_row_ = row;
  cursor_col_ = col;
}

void CursesTerminal::refresh() {
  if (!screen_ || !dirty_) return;
  // A row outside the screen, such as the initial -1, hides the cursor.
  if (cursor_row_ >= 0 && cursor_row_ < LINES) {
    curs_set(1);
    wmove(stdscr, cursor_row_, std::clamp(cursor_col_, 0, std::max(0, COLS - 1)));
  } else {
    curs_set(0);
  }
  wrefresh(stdscr);
  dirty_ = false;
}

void CursesTerminal::repaint() {
  if (!screen_) return;
  // Makes the next wrefresh() redraw the whole screen; dirty_ is set so that refresh() does not
  // return early.
  clearok(curscr, TRUE);
  dirty_ = true;
  refresh();
}

void CursesTerminal::bell() {
  if (screen_) beep();
}
