// Display actions held until the audio device has played up to their time.
//
// The engine renders ahead of what is heard.  Actions pushed while the
// interface traces (ctl->tracing) are stamped with the rendering position and
// performed by trace_pump once the heard position reaches them; with tracing
// off, with an unknown stamp (-1) or while a flush runs they are performed at
// once.  Held actions (the clock, lyrics and the voice limit, which every
// screen shows) wait for their moment whether the interface traces or not.
// Actions of a closed interface (ctl->is_open == 0) are dropped.
#pragma once

#include <cstdint>

#include "common/commands.h"

enum TraceKind : int32_t {
  TRACE_CALL = 0,     // handler()
  TRACE_INT = 1,      // handler(value1)
  TRACE_INT2 = 2,     // handler(value1, value2)
  TRACE_AT = 3,       // handler(value1), explicit start
  TRACE_DISPLAY = 4,  // handler(display event)
};

// At start-up: clears the offset, the hook, the queue and its records.
void trace_reset();
// Each stamps the action with the rendering position (-1 without a real-time
// output).  A null handler does nothing.
void trace_push(void (*handler)());
void trace_push(void (*handler)(int32_t), int32_t value);
void trace_push(void (*handler)(int32_t, int32_t), int32_t value1, int32_t value2);
void trace_push(void (*handler)(const DisplayEvent&), const DisplayEvent& event);
// As above; `held` makes the event wait for its moment without tracing too.
void trace_push_held(void (*handler)(const DisplayEvent&), const DisplayEvent& event, bool held);
void trace_push_at(int64_t start, void (*handler)(int32_t), int32_t value);
// Performs what is due; 1 when actions remain queued, else 0.
int trace_pump();
// Performs every queued action now, then sends DISP_REFRESH.
void trace_flush();
// As trace_flush, for audio that is thrown away unheard: its lyrics and clock
// readings are dropped instead of shown.
void trace_discard();
// Whether any action waits in the queue.
bool trace_pending();
// Song samples heard before the device's played-sample count began.
void trace_set_offset(int64_t samples);
// Called at the start of every trace_pump (null: none).
void trace_set_hook(void (*hook)());
// The heard position in song samples, -1 when the device position is unknown.
int64_t trace_now();
// -1 when nothing is queued, 0 when the position is unknown, else the samples
// until the first queued action is due (at least 0).
int64_t trace_wait_samples();
// Set while trace_flush performs the queue.
extern bool trace_flushing;

// Sends a display event: through the trace queue when its type is traced and
// the interface traces, or when its type is one every screen shows in time
// (display_event_is_timed); straight to the interface otherwise.
void display_event(const DisplayEvent& event);

// Where the queue learns positions and reaches the WRD tracer; installed by
// the engine and the audio queue.  A missing position source counts as an
// unknown position, a missing realtime test as a file output.
struct TraceSources {
  int64_t (*current_sample)() = nullptr;   // the engine's rendering position
  int64_t (*played_samples)() = nullptr;   // -1 when unknown
  bool (*realtime)() = nullptr;            // MODE_REALTIME output
  void (*wrd_command)(int command, int argument) = nullptr;
};
extern TraceSources trace_sources;
