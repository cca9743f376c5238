// Random numbers, clocks, sleeping and bounded formatting.
#pragma once

#include <cstdarg>
#include <cstddef>

// n >= 0: 0..n-1 from a 15-bit random value (0 for n = 0); n = -1 seeds from
// the time; other negative n seed with -n.  Negative calls return n.
int random_int(int n);
// Sleeps microseconds / 1000 milliseconds (below a millisecond it only yields).
void sleep_microseconds(long microseconds);
// Seconds since the first call (which returns 0.0), from a monotonic clock.
double seconds_clock();
// Formats into `destination` with string-copy semantics within `size`; the
// result is always zero-terminated (unlike the classic form), cut to size - 1
// characters when longer.  Nothing is written when size is 0.
void bounded_format(char* destination, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void bounded_vformat(char* destination, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
