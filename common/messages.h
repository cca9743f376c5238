// The user-interface record, message types and verbosity levels.  Every part of
// the program reports through the selected interface's message operation.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/commands.h"

enum MessageType : int {
  MSG_INFO = 0,
  MSG_WARNING = 1,
  MSG_ERROR = 2,
  MSG_FATAL = 3,
  MSG_TEXT = 8,
};

enum MessageLevel : int {
  LEVEL_NORMAL = 0,
  LEVEL_VERBOSE = 1,
  LEVEL_NOISY = 2,
  LEVEL_DEBUG = 3,
  LEVEL_DEBUG_DETAIL = 4,
};

enum InterfaceFlag : uint32_t {
  IFLAG_LOOP = 0x1,
  IFLAG_RANDOM = 0x2,
  IFLAG_SORT = 0x4,
};

struct ControlInterface {
  const char* title;
  char letter;
  int verbosity;
  int tracing;
  int is_open;
  uint32_t option_flags;

  int (*open_interface)(int uses_stdin, int uses_stdout);
  void (*close_interface)();
  int (*run_play_list)(int count, char** names);
  int32_t (*poll_command)(int32_t* value);
  int (*message)(int type, int level, const char* format, va_list args);
  void (*notify)(const DisplayEvent& event);
};

// The selected interface.  Starts as the plain interface.
extern ControlInterface* ctl;

// printf-style report through the selected interface.
int ctl_message(int type, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int ctl_vmessage(int type, int level, const char* format, va_list args);

// Straight to the interface's notify (no trace queue).
void ctl_notify(const DisplayEvent& event);
void ctl_notify(int32_t type, intptr_t v1 = 0, intptr_t v2 = 0, intptr_t v3 = 0,
                intptr_t v4 = 0);

// Whether a filtered message (info, warning, text) of this level is shown.
inline bool message_shown(const ControlInterface& c, int type, int level) {
  if (type == MSG_INFO || type == MSG_WARNING || type == MSG_TEXT) return c.verbosity >= level;
  return true;
}

// Applies one -i argument: interface letter, then option letters.  0 on
// success, 1 after an error message; letters before a failure stay applied.
// The table is null-terminated, in listing order.
int select_interface(const char* text, ControlInterface* const* table);
