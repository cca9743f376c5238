// The terminal tracer (-Wt) drives an ANSI terminal with escape sequences;
// the console tracer (-Ww) is its variant with its own colour numbers and
// an escape filter over the script's texts.
//
// Script texts never reach the terminal with their own control characters:
// the terminal tracer shows them as '.', the console tracer consumes the
// escape sequences it knows and shows any other ESC as '.'.
#include <algorithm>
#include <cctype>
#include <string>

#include "common/messages.h"
#include "common/terminal_text.h"
#include "wrd/wrd_commands.h"
#include "wrd/wrd_tracers.h"

namespace {

constexpr int SCREEN_COLUMNS = 80;
constexpr int MAX_FILL = 1024;   // fill characters in one row of @TCLS
constexpr int MAX_ROWS = 256;    // rows cleared by one @TCLS (more than any screen)
constexpr char ESC = '\x1b';

struct TerminalTracerState {
  bool key_wait = false;
  int colour = 0;   // the current colour, restored after @TCLS
  int column = 0;   // console tracer: where its filter thinks the cursor is
};

struct Variant {
  bool console;
  int level;  // of its messages
};

TerminalTracerState tty_state;
TerminalTracerState console_state;

FILE* out() { return wrd_screen.stream ? wrd_screen.stream : stdout; }

void write(const std::string& s) { std::fwrite(s.data(), 1, s.size(), out()); }

void write_csi(const std::string& rest) { write(std::string(1, ESC) + "[" + rest); }

int text_colour(const Variant& v, int c) {
  if (v.console) return (c >= 17 && c <= 29) ? c + 14 : c;
  static const int ORDER[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  return (c >= 16 && c <= 23) ? 30 + ORDER[c - 16] : c;
}

int fill_colour(const Variant& v, int c) {
  if (v.console && c >= 17 && c <= 29) return c + 14;
  return c > 7 ? c + 32 : c + 30;
}

void advance_column(TerminalTracerState& s, int n) { s.column = (s.column + n) % SCREEN_COLUMNS; }

// The console tracer's text filter: printable bytes pass; ESC D and ESC E
// start a new line; ESC '[' with numeric parameters (or the private modes
// ">1h" ...) and a final letter is consumed, an erase-line final 'K'
// writing spaces up to the end of the line.
void write_filtered(TerminalTracerState& s, const std::string& text) {
  std::string pass;
  auto flush_pass = [&] {
    write(terminal_safe(pass));
    advance_column(s, static_cast<int>(pass.size() % SCREEN_COLUMNS));
    pass.clear();
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != 0x1B) {
      if (c >= 0x20 && c != 0x7F && c != 0x9B) pass += static_cast<char>(c);
      ++i;
      continue;
    }
    flush_pass();
    const char next = i + 1 < n ? text[i + 1] : '\0';
    if (next == 'D' || next == 'E') {
      write("\n");
      s.column = 0;
      i += 2;
      continue;
    }
    if (next == '[') {
      size_t j = i + 2;
      if (j < n && text[j] == '>') ++j;
      while (j < n && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < n && std::isalpha(static_cast<unsigned char>(text[j]))) {
        if (text[j] == 'K') {
          write(std::string(static_cast<size_t>(SCREEN_COLUMNS - s.column), ' '));
          s.column = 0;
        }
        i = j + 1;
        continue;
      }
    }
    // Any other ESC is shown, not obeyed.
    write(".");
    advance_column(s, 1);
    ++i;
  }
  flush_pass();
}

void clear_rows(const Variant& v, const TerminalTracerState& s, const int32_t* a, int count) {
  auto value = [&](int i) { return i < count ? a[i] : 0; };
  const int x1 = value(0), y1 = value(1), x2 = value(2), y2 = value(3);
  const int copies = std::clamp(x2 - x1, 0, MAX_FILL);
  const std::string fill = terminal_safe(std::string(1, static_cast<char>(value(5) & 0xFF)));
  std::string row;
  for (int i = 0; i < copies; ++i) row += fill;
  write(std::string(1, ESC) + "7");
  write_csi(std::to_string(fill_colour(v, value(4))) + "m");
  const int last = std::min(y2, y1 + MAX_ROWS - 1);
  for (int y = y1; y <= last; ++y) {
    write_csi(std::to_string(y) + ";" + std::to_string(x1) + "H");
    write(row);
  }
  write(std::string(1, ESC) + "8");
  write_csi(std::to_string(s.colour) + "m");
}

void message(const Variant& v, int command, int count, const int32_t* arguments) {
  const std::string text = wrd_command_text(command, count, arguments);
  if (!text.empty()) ctl_message(MSG_INFO, v.level, "%s", text.c_str());
}

void apply(const Variant& v, TerminalTracerState& s, int command, int count,
           const int32_t* a) {
  auto value = [&](int i) { return i < count ? a[i] : 0; };
  switch (command) {
    case WRD_TEXT: {
      const std::string text = wrd_converted_text(value(0), "SJIS");
      if (v.console) {
        write_filtered(s, text);
      } else {
        write(terminal_safe(text));
      }
      break;
    }
    case WRD_COLOR:
      s.colour = text_colour(v, value(0));
      write_csi(std::to_string(s.colour) + "m");
      break;
    case WRD_ESC:
      write_csi(terminal_safe(wrd_event_text(value(0))));
      break;
    case WRD_LOCATE:
      write_csi(std::to_string(value(1)) + ";" + std::to_string(value(0)) + "H");
      s.column = std::clamp(value(0) - 1, 0, SCREEN_COLUMNS - 1);
      break;
    case WRD_STARTUP:
      s.key_wait = false;
      message(v, command, count, a);
      write_csi("0m");
      write_csi("H");
      write_csi("J");
      s.column = 0;
      break;
    case WRD_TCLS:
      clear_rows(v, s, a, count);
      break;
    case WRD_NEWLINE:
      write("\n");
      s.column = 0;
      break;
    case WRD_INKEY:
      message(v, command, count, a);
      s.key_wait = true;
      break;
    case WRD_INKEY_END:
      message(v, command, count, a);
      s.key_wait = false;
      break;
    case WRD_EXEC:
    case WRD_FADE:
    case WRD_GCIRCLE:
    case WRD_GCLS:
    case WRD_GINIT:
    case WRD_GLINE:
    case WRD_GMODE:
    case WRD_GMOVE:
    case WRD_GON:
    case WRD_GSCREEN:
    case WRD_MAG:
    case WRD_PAL:
    case WRD_PALCHG:
    case WRD_PALREV:
    case WRD_PATH:
    case WRD_PLOAD:
    case WRD_REM:
    case WRD_REMARK:
    case WRD_SCROLL:
    case WRD_TON:
    case WRD_FADESTEP:
      message(v, command, count, a);
      break;
    default:
      return;
  }
  std::fflush(out());
}

int open_with(WrdTracer& record, TerminalTracerState& s) {
  record.opened = 1;
  s = TerminalTracerState{};
  wrd_screen_open();
  return 0;
}

void end_with(TerminalTracerState& s) {
  write_csi("0m");
  write("\n");
  std::fflush(out());
  s.key_wait = false;
  s.column = 0;
}

void close_with(WrdTracer& record, TerminalTracerState& s) {
  if (!record.opened) return;
  write_csi("0m");
  std::fflush(out());
  record.opened = 0;
  s.key_wait = false;
  wrd_screen_close();
}

const Variant TTY_VARIANT{false, LEVEL_DEBUG};
const Variant CONSOLE_VARIANT{true, LEVEL_VERBOSE};

int tty_open(const char*) { return open_with(tty_wrd_tracer, tty_state); }
void tty_apply(int command, int count, const int32_t* a) {
  apply(TTY_VARIANT, tty_state, command, count, a);
}
void tty_end_song() { end_with(tty_state); }
void tty_close() { close_with(tty_wrd_tracer, tty_state); }

int console_open(const char*) { return open_with(console_wrd_tracer, console_state); }
void console_apply(int command, int count, const int32_t* a) {
  apply(CONSOLE_VARIANT, console_state, command, count, a);
}
void console_end_song() { end_with(console_state); }
void console_close() { close_with(console_wrd_tracer, console_state); }

void no_update() {}

}  // namespace

WrdTracer tty_wrd_tracer = {
    "TTY WRD tracer", 't', 0, tty_open, tty_apply, nullptr, no_update, nullptr,
    tty_end_song,     tty_close,
};

WrdTracer console_wrd_tracer = {
    "Console WRD tracer", 'w', 0, console_open, console_apply, nullptr, no_update, nullptr,
    console_end_song,     console_close,
};
