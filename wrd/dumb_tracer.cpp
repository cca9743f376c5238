// The plain-message tracer (-Wd): every command becomes one message.
#include <string>

#include "common/messages.h"
#include "wrd/wrd_commands.h"
#include "wrd/wrd_tracers.h"

namespace {

struct DumbTracerState {
  bool key_wait = false;  // between "@INKEY - begin" and its end
};
DumbTracerState dumb;

int dumb_open(const char*) {
  dumb_wrd_tracer.opened = 1;
  dumb.key_wait = false;
  wrd_screen_open();
  return 0;
}

// The star is written to the screen stream and flushed first, so that it stands before the message
// when both reach the same terminal. A command without text is dropped, but an empty WRD_TEXT
// still gives an empty message.
void dumb_apply(int command, int count, const int32_t* arguments) {
  if (command == WRD_STARTUP) dumb.key_wait = false;
  const std::string text = wrd_command_text(command, count, arguments);
  if (text.empty() && command != WRD_TEXT) return;
  if (dumb.key_wait && wrd_screen.stream) {
    std::fputs("* ", wrd_screen.stream);
    std::fflush(wrd_screen.stream);
  }
  ctl_message(MSG_INFO, LEVEL_VERBOSE, "%s", text.c_str());
  // The flag changes after the message, so the line that begins the wait has no star and the line
  // that ends it can have one.
  if (command == WRD_INKEY) dumb.key_wait = true;
  if (command == WRD_INKEY_END) dumb.key_wait = false;
}

void dumb_update() {}

void dumb_end_song() { dumb.key_wait = false; }

void dumb_close() {
  dumb.key_wait = false;
  dumb_wrd_tracer.opened = 0;
  wrd_screen_close();
}

}  // namespace

WrdTracer dumb_wrd_tracer = {
    "dumb WRD tracer", 'd',     0, dumb_open, dumb_apply, nullptr, dumb_update, nullptr,
    dumb_end_song,     dumb_close,
};
