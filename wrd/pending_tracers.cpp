// The console, terminal and plain-message tracers are listed so that -W
// knows their letters, but they are not built yet: opening one fails, and
// the driver then reports that it cannot be opened.  Each record is replaced
// by the real tracer when it is written.
#include "wrd/wrd_tracer.h"

namespace {

int not_built_open(const char*) { return -1; }
void no_apply(int, int, const int32_t*) {}
void nothing() {}

WrdTracer console_wrd_tracer = {
    "Console WRD tracer", 'w', 0, not_built_open, no_apply, nullptr, nothing, nullptr,
    nothing,              nothing,
};
WrdTracer tty_wrd_tracer = {
    "TTY WRD tracer", 't', 0, not_built_open, no_apply, nullptr, nothing, nullptr,
    nothing,          nothing,
};
WrdTracer dumb_wrd_tracer = {
    "dumb WRD tracer", 'd', 0, not_built_open, no_apply, nullptr, nothing, nullptr,
    nothing,           nothing,
};

}  // namespace

WrdTracer* const wrd_tracer_list[] = {
    &console_wrd_tracer, &tty_wrd_tracer, &dumb_wrd_tracer, &null_wrd_tracer, nullptr,
};
