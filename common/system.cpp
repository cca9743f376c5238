/*
 * Wraps the C random generator, the platform clock and `vsnprintf` in small helpers with defined
 * results at their edge cases.
 */
#include "common/system.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/clock.h"

int random_int(int n) {
  if (n >= 0) {
    int64_t r = std::rand() & 0x7FFF;
    // Scales the 15-bit value without reaching n: for n = 100, 16384 gives 50 and 32767 gives 99.
    // The product needs 64 bits for a large n.
    return static_cast<int>(static_cast<int64_t>(n) * r / 32768);
  }
  if (n == -1) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
  } else {
    // Widened before negating, because the lowest int has no positive counterpart.
    std::srand(static_cast<unsigned>(-static_cast<int64_t>(n)));
  }
  return n;
}

void sleep_microseconds(long microseconds) { sleep_milliseconds(microseconds / 1000); }

double seconds_clock() {
  static std::atomic<int64_t> first{-1};
  int64_t now = monotonic_milliseconds();
  int64_t expected = -1;
  // The first caller stores its time. For later ones the exchange fails and loads that stored time
  // into `expected`.
  if (first.compare_exchange_strong(expected, now)) return 0.0;
  return static_cast<double>(now - expected) * 0.001;
}

void bounded_vformat(char* destination, size_t size, const char* format, va_list args) {
  if (!destination || size == 0) return;
  // vsnprintf never writes past size and always terminates.
  if (std::vsnprintf(destination, size, format, args) < 0) destination[0] = '\0';
}

void bounded_format(char* destination, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bounded_vformat(destination, size, format, args);
  va_end(args);
}
