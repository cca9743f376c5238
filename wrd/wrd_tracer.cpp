/*
 * Gathers WRD events into whole commands and passes them to the selected tracer. Arguments build
 * up in one shared buffer until a command other than WRD_ARG arrives, which applies and empties
 * it. Nothing is gathered while the tracer is not open.
 */
#include "wrd/wrd_tracer.h"

#include "common/process_state.h"
#include "wrd/wrd_tracers.h"

namespace {

int null_open(const char*) { return 0; }
void null_apply(int, int, const int32_t*) {}
void null_nothing() {}

// Arguments collected for the next command (shared by all commands).
struct WrdArguments {
  int32_t values[WRD_MAX_ARGS] = {};
  int count = 0;
};
WrdArguments wrd_arguments;

}  // namespace

WrdTracer null_wrd_tracer = {
    "No WRD trace", '-', 0, null_open, null_apply, nullptr, null_nothing, nullptr,
    null_nothing,   null_nothing,
};

WrdTracer* wrd_tracer = &null_wrd_tracer;

WrdTracer* const wrd_tracer_list[] = {
    &console_wrd_tracer, &tty_wrd_tracer, &dumb_wrd_tracer, &null_wrd_tracer, nullptr,
};

WrdTracer* find_wrd_tracer(int letter) {
  for (WrdTracer* const* t = wrd_tracer_list; *t; ++t)
    if ((*t)->id == letter) return *t;
  return nullptr;
}

// The tracer must not be null, so check a find_wrd_tracer result first.
void select_wrd_tracer(WrdTracer* tracer) {
  wrd_tracer = tracer;
  process_state.wrd_tracer_letter = static_cast<char>(tracer->id);
}

void wrd_hook(int command, int argument) {
  if (!wrd_tracer || !wrd_tracer->opened) return;
  if (command == -1) {
    wrd_arguments.count = 0;
    return;
  }
  // The closing event's argument comes last: WRD_ARG 3, then WRD_LOCATE 7, applies {3, 7}.
  // Arguments beyond WRD_MAX_ARGS are dropped, but the command still runs.
  if (wrd_arguments.count < WRD_MAX_ARGS) wrd_arguments.values[wrd_arguments.count++] = argument;
  if (command == WRD_ARG) return;
  if (wrd_tracer->apply) wrd_tracer->apply(command, wrd_arguments.count, wrd_arguments.values);
  wrd_arguments.count = 0;
}
