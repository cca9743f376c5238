// Process-wide counters shared by the driver, the interfaces and the engine.
#pragma once

#include <atomic>
#include <cstddef>

struct ProcessState {
  // Raised by the console break handler; the engine stops playing when set.
  std::atomic<int> break_count{0};
  // Signal number of a pending termination request (0: none).
  std::atomic<int> terminate_signal{0};
  // Warnings, errors and fatal messages shown by the plain interface.
  int problem_count = 0;
  // Letter of the selected WRD tracer ('-' when none).
  char wrd_tracer_letter = '-';
  // Writing the output failed (a full disk, a closed pipe, a header that
  // could not be finished): not everything played reached it.  The run then
  // ends with the output-failure status instead of success.
  bool output_failed = false;
  // Songs of the play list that could not be played (not found, unreadable,
  // damaged, refused by their reader, or failed while playing).  Any of
  // them makes the run end with status 1.
  int songs_failed = 0;
  // The process is ending through orderly_exit with a failing status (out
  // of memory, a signal, a fatal error): an output file that no audio
  // reached is then removed even when a song had started.
  bool exiting_on_failure = false;
  // The size of the last allocation the system refused (operator new).
  size_t failed_allocation = 0;
  // main has begun (the program's static initialisation is over).
  bool main_entered = false;
};

extern ProcessState process_state;
