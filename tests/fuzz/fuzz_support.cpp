#include "fuzz_support.h"

#include <cstdio>

#include "common/messages.h"

namespace {

__attribute__((format(printf, 3, 0)))
int quiet_message(int, int, const char* format, va_list args) {
  char buffer[2048];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return 0;
}
int quiet_open(int, int) { return 0; }
void quiet_close() {}
int quiet_run(int, char**) { return 0; }
int32_t quiet_poll(int32_t* value) {
  if (value) *value = 0;
  return CMD_NONE;
}
void quiet_notify(const DisplayEvent&) {}

ControlInterface quiet = {"quiet", 'q', 4, 0, 1, 0, quiet_open, quiet_close,
                          quiet_run, quiet_poll, quiet_message, quiet_notify};

}  // namespace

void fuzz_quiet_interface() { ctl = &quiet; }
