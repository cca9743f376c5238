// Display actions held until the audio device has played up to their time.
#pragma once

#include <cstdint>

#include "common/commands.h"

void trace_reset();
void trace_push(void (*handler)());
void trace_push(void (*handler)(int32_t), int32_t value);
void trace_push(void (*handler)(int32_t, int32_t), int32_t value1, int32_t value2);
void trace_push(void (*handler)(const DisplayEvent&), const DisplayEvent& event);
void trace_push_at(int32_t start, void (*handler)(int32_t), int32_t value);
int trace_pump();
void trace_flush();
void trace_set_offset(int32_t samples);
void trace_set_hook(void (*hook)());
int32_t trace_now();
int32_t trace_wait_samples();
extern bool trace_flushing;

// Sends a display event: through the trace queue when its type is traced and
// the interface traces, straight to the interface otherwise.
void display_event(const DisplayEvent& event);

// Where the queue learns positions and reaches the WRD tracer; installed by
// the engine and the audio queue.
struct TraceSources {
  int32_t (*current_sample)() = nullptr;   // the engine's rendering position
  int32_t (*played_samples)() = nullptr;   // -1 when unknown
  bool (*realtime)() = nullptr;            // MODE_REALTIME output
  void (*wrd_command)(int command, int argument) = nullptr;
};
extern TraceSources trace_sources;
