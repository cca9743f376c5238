/*
 * Passes reports and display events on to whichever interface `ctl` points at, so callers need not
 * know which one is selected. `select_interface` finds a record by its letter, moves `ctl` to it,
 * then changes that record's own fields from the option letters.
 */
#include "common/messages.h"

#include <cstring>

#include "common/plain_interface.h"

// Points at a working record from the start, so messages sent before any selection, including a
// failed selection, have somewhere to go.
ControlInterface* ctl = &dumb_interface;

int ctl_vmessage(int type, int level, const char* format, va_list args) {
  return ctl->message(type, level, format, args);
}

int ctl_message(int type, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = ctl->message(type, level, format, args);
  va_end(args);
  return result;
}

void ctl_notify(const DisplayEvent& event) {
  // An interface may leave `notify` null, and the event is then dropped. `message` has no such
  // check and must be set.
  if (ctl->notify) ctl->notify(event);
}

void ctl_notify(int32_t type, intptr_t v1, intptr_t v2, intptr_t v3, intptr_t v4) {
  DisplayEvent event{type, v1, v2, v3, v4};
  ctl_notify(event);
}

namespace {

// Applies one interface option letter; false when it is not one.
bool apply_interface_flag(ControlInterface& c, char letter) {
  switch (letter) {
    // v and q add up while the letters below toggle: "vvq" raises verbosity by one, "tt" leaves
    // tracing as it was.
    case 'v': c.verbosity++; return true;
    case 'q': c.verbosity--; return true;
    case 't': c.tracing = !c.tracing; return true;
    case 'l': c.option_flags ^= 0x1; return true;
    case 'r': c.option_flags ^= 0x2; return true;
    case 's': c.option_flags ^= 0x4; return true;
    case 'a': c.option_flags ^= 0x8; return true;
    case 'x': c.option_flags ^= 0x10; return true;
    case 'd': c.option_flags ^= 0x20; return true;
    case 'u': c.option_flags ^= 0x40; return true;
    case 'R': c.option_flags ^= 0x80; return true;
    case 'C': c.option_flags ^= 0x100; return true;
    default: return false;
  }
}

}  // namespace

int select_interface(const char* text, ControlInterface* const* table) {
  if (!text || !*text) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Interface `%c' is not compiled in.", ' ');
    return 1;
  }
  ControlInterface* found = nullptr;
  for (ControlInterface* const* p = table; *p; ++p) {
    if ((*p)->letter == text[0]) {
      found = *p;
      break;
    }
  }
  if (!found) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Interface `%c' is not compiled in.", text[0]);
    return 1;
  }
  // The switch comes before the option letters are read, so a bad letter is reported through the
  // new interface, which stays selected although 1 is returned.
  ctl = found;
  for (const char* p = text + 1; *p; ++p) {
    if (!apply_interface_flag(*found, *p)) {
      ctl_message(MSG_ERROR, LEVEL_NORMAL, "Unknown interface option `%c'", *p);
      return 1;
    }
  }
  return 0;
}
