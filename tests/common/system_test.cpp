/*
 * Checks three helpers by calling them directly: a random number source that a negative argument
 * reseeds, a formatter bound to a buffer size, and a clock measured against a sleep.
 */
#include "common/system.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RandomInt, StaysInRangeAndReseedsReproducibly) {
  EXPECT_EQ(random_int(0), 0);
  EXPECT_EQ(random_int(-5), -5);
  int first[8];
  for (int& v : first) v = random_int(1000000);
  // Repeats the seed given before the first eight draws, so the sequence starts over.
  random_int(-5);
  for (int v : first) EXPECT_EQ(random_int(1000000), v);  // the same seed, the same draws

  int seen[10] = {};
  for (int i = 0; i < 1000000; ++i) {
    int v = random_int(10);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 9);
    seen[v]++;
  }
  for (int count : seen) EXPECT_GT(count, 90000);
  // Large n: the product must not overflow 32 bits.
  for (int i = 0; i < 10000; ++i) {
    int v = random_int(2000000000);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 2000000000);
  }
  EXPECT_EQ(random_int(-1), -1);
}

TEST(BoundedFormat, AlwaysTerminatesWithinTheSize) {
  struct Case {
    size_t size;
    const char* expected;
  };
  const Case cases[] = {{1, ""}, {4, "abc"}, {7, "abc 12"}, {8, "abc 123"}, {32, "abc 123"}};
  for (const Case& c : cases) {
    char out[40];
    // The fill makes a stray write visible: with size 7, "abc 12" takes indexes 0 to 5 and the
    // terminator index 6, so index 7 must still hold '#'.
    std::memset(out, '#', sizeof out);
    bounded_format(out, c.size, "%s %d", "abc", 123);
    EXPECT_STREQ(out, c.expected) << "size " << c.size;
    EXPECT_EQ(out[c.size], '#') << "wrote past the size " << c.size;
  }
  char untouched = '#';
  bounded_format(&untouched, 0, "%s", "x");
  EXPECT_EQ(untouched, '#');
}

TEST(SecondsClock, StartsAtZeroAndFollowsSleeps) {
  double start = seconds_clock();
  sleep_microseconds(30000);
  double later = seconds_clock();
  EXPECT_GE(start, 0.0);
  EXPECT_GE(later - start, 0.029);
  EXPECT_LT(later - start, 2.0);
}

}  // namespace
