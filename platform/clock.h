// Monotonic time and sleeping.
#pragma once

#include <cstdint>

// Milliseconds of a clock that never goes back (arbitrary origin).
int64_t monotonic_milliseconds();
// Sleeps at least the given time (resumes after signals); <= 0 only yields.
void sleep_milliseconds(long milliseconds);
