// What the WRD tracers share: their screen stream, the texts of the song's
// event text table, and the plain form of each command.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/terminal_text.h"
#include "readers/event_list.h"
#include "textconv/text_conversion.h"
#include "wrd/wrd_commands.h"
#include "wrd/wrd_tracers.h"

// Picks the stream that WRD tracers draw on and turns a command with its arguments into one
// printable string. The stream state lives in this single object, which opening fills in and
// closing clears, while a forced stream outlasts both. Text commands carry an index rather than
// characters: it is looked up in the event text table, converted if the command shows prose, then
// passed through terminal_safe before it joins the result.
WrdScreen wrd_screen;

// Only stores the choice, so a screen already open keeps its stream until the next
// wrd_screen_open.
void wrd_screen_force(FILE* stream) { wrd_screen.forced = stream; }

// Closing first keeps a second opening from leaking an earlier /dev/tty handle. A forced stream
// wins over the settings.
FILE* wrd_screen_open() {
  wrd_screen_close();
  if (wrd_screen.forced) {
    wrd_screen.stream = wrd_screen.forced;
  } else if (settings.have_output_name && settings.output_name == "-") {
    // Standard output carries the audio: the screen goes to the terminal.
    wrd_screen.own_tty = std::fopen("/dev/tty", "w");
    // The stderr fallback goes into stream only; own_tty stays null, so closing never touches
    // stderr.
    wrd_screen.stream = wrd_screen.own_tty ? wrd_screen.own_tty : stderr;
  } else {
    wrd_screen.stream = stdout;
  }
  return wrd_screen.stream;
}

// Closes nothing but the terminal opened here; stdout, stderr and a forced stream stay open for
// their owners. Nulling own_tty makes a repeated call harmless.
void wrd_screen_close() {
  if (wrd_screen.own_tty) std::fclose(wrd_screen.own_tty);
  wrd_screen.own_tty = nullptr;
  wrd_screen.stream = nullptr;
}

std::string wrd_event_text(int32_t index) {
  const char* text = event_text(index);
  // An empty string has no type byte to skip, and text + 1 would then point past its terminator.
  if (!text || !*text) return std::string();
  return std::string(text + 1);  // past the type byte
}

std::string wrd_converted_text(int32_t index, const char* input_code) {
  std::string source = wrd_event_text(index);
  if (source.empty()) return source;
  return converted_text(source, input_code);
}

namespace {

// Output beyond 511 characters is cut, so it serves numeric fields only; texts of unknown length
// are joined as strings outside it.
__attribute__((format(printf, 1, 2))) std::string format(const char* f, ...) {
  char buffer[512];
  va_list args;
  va_start(args, f);
  std::vsnprintf(buffer, sizeof buffer, f, args);
  va_end(args);
  return buffer;
}

struct Values {
  int count;
  const int32_t* arguments;
  // Lets the cases below read a fixed number of arguments however few were collected: with count
  // 1, @LOCATE of 5 gives "@LOCATE(5,0)".
  int32_t operator[](int i) const { return i < count ? arguments[i] : 0; }
};

std::string text_of(int32_t index) { return terminal_safe(wrd_event_text(index)); }
std::string converted(int32_t index) { return terminal_safe(wrd_converted_text(index, nullptr)); }

// A "not given" coordinate is shown as "*".
std::string coordinate(int32_t v) { return v == WRD_NO_ARG ? "*" : std::to_string(v); }

}  // namespace

std::string wrd_command_text(int command, int count, const int32_t* arguments) {
  // A negative count becomes 0, so the arguments pointer is then never read.
  const Values v{count < 0 ? 0 : count, arguments};
  switch (command) {
    case WRD_TEXT: return converted(v[0]);
    case WRD_COLOR: return format("@COLOR(%d)", v[0]);
    case WRD_ESC: return "@ESC(" + text_of(v[0]) + ")";
    case WRD_EXEC: return "@EXEC(" + text_of(v[0]) + ")";
    case WRD_FADE: return format("@FADE(%d,%d,%d)", v[0], v[1], v[2]);
    case WRD_GCIRCLE:
      return format("@GCIRCLE(%d,%d,%d,%d,%d,%d)", v[0], v[1], v[2], v[3], v[4], v[5]);
    case WRD_GCLS: return format("@GCLS(%d)", v[0]);
    case WRD_GINIT: return "@GINIT()";
    case WRD_GLINE:
      return format("@GLINE(%d,%d,%d,%d,%d,%d,%d)", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    case WRD_GMODE: return format("@GMODE(%d)", v[0]);
    case WRD_GMOVE:
      return format("@GMOVE(%d,%d,%d,%d,%d,%d,%d)", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    case WRD_GON: return format("@GON(%d)", v[0]);
    case WRD_GSCREEN: return format("@GSCREEN(%d,%d)", v[0], v[1]);
    case WRD_INKEY: return "@INKEY - begin";
    case WRD_LOCATE: return format("@LOCATE(%d,%d)", v[0], v[1]);
    case WRD_MAG:
      return "@MAG(" + text_of(v[0]) + "," + coordinate(v[1]) + "," + coordinate(v[2]) + "," +
             format("%d,%d", v[3], v[4]) + ")";
    case WRD_PAL: {
      std::string s = format("@PAL(%03x", v[0]);
      // Sixteen values follow the first, each padded to at least three hex digits: 10 is shown as
      // "00a".
      for (int i = 1; i <= 16; ++i) s += format(",%03x", v[i]);
      return s + ")";
    }
    case WRD_PALCHG: return "@PALCHG(" + text_of(v[0]) + ")";
    case WRD_PALREV: return format("@PALREV(%d)", v[0]);
    case WRD_PATH: return "@PATH(" + text_of(v[0]) + ")";
    case WRD_PLOAD: return "@PLOAD(" + text_of(v[0]) + ")";
    case WRD_REM: return "@REM " + converted(v[0]);
    case WRD_REMARK: return "@REMARK(" + text_of(v[0]) + ")";
    case WRD_SCROLL:
      return format("@SCROLL(%d,%d,%d,%d,%d,%d,%d)", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    case WRD_STARTUP: return format("@STARTUP(%d)", v[0]);
    case WRD_TCLS:
      return format("@TCLS(%d,%d,%d,%d,%d,%d,%d)", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    case WRD_TON: return format("@TON(%d)", v[0]);
    case WRD_FADESTEP: return format("@FADESTEP(%d/%d)", v[0], 12);
    case WRD_INKEY_END: return "@INKEY - end";
    default: break;
  }
  if (const char* name = wrd_caret_name(command)) {
    std::string s = std::string("^") + name + "(";
    // Runs to the real count instead of a fixed one, so absent arguments are left out, not shown
    // as 0: 5 and WRD_NO_ARG give "(5,*)".
    for (int i = 0; i < v.count; ++i) {
      if (i > 0) s += ",";
      s += v[i] == WRD_NO_ARG ? "*" : std::to_string(v[i]);
    }
    return s + ")";
  }
  return std::string();
}
