// WRD tracers: they carry out the timed lyric and display commands of WRD
// scripts.  Exactly one is selected per run (-W); the driver opens it at
// start-up and closes it at the end.
#pragma once

#include <cstdint>

constexpr int WRD_ARG = 55;
constexpr int WRD_MAX_ARGS = 33;

struct WrdTracer {
  const char* name;
  int32_t id;       // selection letter
  int32_t opened;   // 1 while open
  int (*open_tracer)(const char* options);  // 0 on success
  void (*apply)(int command, int count, const int32_t* arguments);
  void (*extra_data)(int32_t a, int32_t b);  // may be null
  void (*update)();
  int (*begin_script)(int script_present);  // may be null; -1 drops the song's WRD events
  void (*end_song)();
  void (*close_tracer)();
};

// All tracers in listing order (w, t, d, -), null-ended.
extern WrdTracer* const wrd_tracer_list[];
// The selected tracer; initially "No WRD trace".
extern WrdTracer* wrd_tracer;
extern WrdTracer null_wrd_tracer;

// The tracer with this letter, or null.
WrdTracer* find_wrd_tracer(int letter);
// Makes it the selected tracer and records its letter for the interfaces.
void select_wrd_tracer(WrdTracer* tracer);

// The engine's entry for one WRD event (command -1 empties the arguments).
void wrd_hook(int command, int argument);
