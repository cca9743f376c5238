// WRD command codes as they travel in ME_WRD events (the code in `channel`,
// a 16-bit argument in `a` and `b`), and the classification of command words.
#pragma once

#include <string_view>

#include "wrd/wrd_tracer.h"

enum WrdCommand : int {
  WRD_TEXT = 3,
  WRD_COLOR = 5,
  WRD_END = 6,
  WRD_ESC = 7,
  WRD_EXEC = 8,
  WRD_FADE = 9,
  WRD_GCIRCLE = 10,
  WRD_GCLS = 11,
  WRD_GINIT = 12,
  WRD_GLINE = 13,
  WRD_GMODE = 14,
  WRD_GMOVE = 15,
  WRD_GON = 16,
  WRD_GSCREEN = 17,
  WRD_INKEY = 18,
  WRD_LOCATE = 19,
  WRD_LOOP = 20,
  WRD_MAG = 21,
  WRD_MIDI = 22,
  WRD_OFFSET = 23,
  WRD_PAL = 24,
  WRD_PALCHG = 25,
  WRD_PALREV = 26,
  WRD_PATH = 27,
  WRD_PLOAD = 28,
  WRD_REM = 29,
  WRD_REMARK = 30,
  WRD_REST = 31,
  WRD_SCREEN = 32,
  WRD_SCROLL = 33,
  WRD_STARTUP = 34,
  WRD_STOP = 35,
  WRD_TCLS = 36,
  WRD_TON = 37,
  WRD_WAIT = 38,
  WRD_WMODE = 39,
  // Commands written after '^'.
  WRD_FONTM = 40,
  WRD_FONTP = 41,
  WRD_FONTR = 42,
  WRD_GSC = 43,
  WRD_LINE = 44,
  WRD_CARET_PAL = 45,
  WRD_REGSAVE = 46,
  WRD_CARET_SCROLL = 47,
  WRD_TEXTDOT = 48,
  WRD_TMODE = 49,
  WRD_TSCRL = 50,
  WRD_VCOPY = 51,
  WRD_VSGE = 52,
  WRD_VSRES = 53,
  WRD_XCOPY = 54,
  // WRD_ARG = 55 (wrd_tracer.h): one leading argument of the next command.
  WRD_FADESTEP = 56,
  WRD_INKEY_END = 57,
  WRD_NEWLINE = 58,
  // The final pass hands a MAG's and a PLOAD's arguments to the tracer early.
  WRD_PREPASS_MAG = 59,
  WRD_PREPASS_PLOAD = 60,
  // The engine's signals around a skip.
  WRD_SKIP_START = 61,
  WRD_SKIP_END = 62,
};

// The argument value that means "not given".
constexpr int WRD_NO_ARG = 0x7FFF;

// The code a command word selects (letters only, upper case), or -1.  The
// word is classified by a few deciding letters only; the '^' forms of codes
// 24 and 33 are 45 and 47 (`caret`).
int classify_wrd_word(std::string_view word, bool caret);

// The name of a '^' command (codes 40..54: "FONTM" ... "XCOPY"), else null.
const char* wrd_caret_name(int code);
