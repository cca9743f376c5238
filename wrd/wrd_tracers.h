// The working WRD tracers: plain messages (d), an ANSI terminal (t) and the
// console variant of the terminal tracer (w), and what they share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "wrd/wrd_tracer.h"

extern WrdTracer console_wrd_tracer;
extern WrdTracer tty_wrd_tracer;
extern WrdTracer dumb_wrd_tracer;

// Where the tracers write their screen: standard output, or /dev/tty
// (standard error when that cannot be opened) while standard output
// carries audio.  Chosen when a tracer opens.
struct WrdScreen {
  FILE* stream = nullptr;
  FILE* own_tty = nullptr;   // /dev/tty opened here, closed with the tracer
  FILE* forced = nullptr;    // set by wrd_screen_force (tests)
};
extern WrdScreen wrd_screen;

// Makes every tracer write to `stream` from its next opening on; null goes
// back to the usual choice.
void wrd_screen_force(FILE* stream);
FILE* wrd_screen_open();
void wrd_screen_close();

// The text with this index from the song's event text table, without its
// leading type byte; empty when there is none.
std::string wrd_event_text(int32_t index);
// The same converted to the output text code (-t); input_code null detects
// the script's code.
std::string wrd_converted_text(int32_t index, const char* input_code);

// The plain tracer's form of one command with its collected arguments
// ("@COLOR(1)", "^VSRES(*)", a text line ...), free of control characters;
// empty for commands that are not shown.  Values past `count` read as 0.
std::string wrd_command_text(int command, int count, const int32_t* arguments);
