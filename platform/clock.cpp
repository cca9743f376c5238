/*
 * Wraps the monotonic clock and nanosleep as calls that count in milliseconds.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

int64_t monotonic_milliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_milliseconds(long milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  struct timespec rest;
  rest.tv_sec = milliseconds / 1000;
  rest.tv_nsec = (milliseconds % 1000) * 1000000L;
  int saved = errno;
  // nanosleep writes the unslept time back into rest, so the loop sleeps only the remainder.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  errno = saved;
}
