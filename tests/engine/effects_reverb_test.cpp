#include "engine/effects_reverb.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "effects_test_support.h"

namespace {

TEST(ReverbLines, LengthsFollowTheRateWithinItsRange) {
  struct Case {
    int32_t rate;
    ReverbLengths expected;
  } cases[] = {
      {44100, {233, 463, 1945, 926}},  {8000, {42, 84, 352, 168}},
      {4000, {21, 42, 176, 84}},       {3000, {21, 42, 176, 84}},  // sized as 4000
      {0, {21, 42, 176, 84}},          {65000, {344, 682, 2867, 1365}},
      {96000, {344, 682, 2867, 1365}},  // sized as 65000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(reverb_line_lengths(c.rate), c.expected);
    const ReverbLengths l = reverb_line_lengths(c.rate);
    EXPECT_LE(l.a, REVERB_CAPACITY_A);
    EXPECT_LE(l.b, REVERB_CAPACITY_B);
    EXPECT_LE(l.c, REVERB_CAPACITY_C);
    EXPECT_LE(l.d, REVERB_CAPACITY_D);
  }
}

// An impulse of 2^20 on the left at 44100 Hz, sent at full level.  The
// direct sound returns at 0.55; the first echo is heard on the right once
// the impulse has run through line B (463), A (233) and D (926) frames:
// at frame 1622, as D + its low-pass: 158596 + trunc(0.48 x 158596).
TEST(Reverb, ImpulseAtFullSendGivesDirectPartThenFirstEcho) {
  EffectsGuard guard(44100);
  reverb_reset(44100);
  const int32_t impulse = 1 << 20;
  std::vector<int32_t> out;
  for (int block = 0; block < 2; ++block) {
    std::vector<int32_t> b(8192, 0);
    if (block == 0) b[0] = impulse;
    reverb_send(b.data(), 8192, 127);
    reverb_process(b.data(), 8192);
    out.insert(out.end(), b.begin(), b.end());
  }
  EXPECT_EQ(out[0], 576716);  // trunc(0.55 x 2^20)
  EXPECT_EQ(out[1], 0);
  int first_right = -1, first_left = -1;
  for (int j = 1; j < 8192; ++j) {
    if (first_right < 0 && out[2 * j + 1] != 0) first_right = j;
    if (first_left < 0 && out[2 * j] != 0) first_left = j;
  }
  EXPECT_EQ(first_right, 1622);
  EXPECT_EQ(out[2 * 1622 + 1], 158596 + 76126);
  // The left side hears it back through the cross register: D of the
  // right (1622), then A (233) and D (926) of the left.
  EXPECT_EQ(first_left, 1622 + 1 + 233 + 926);
}

TEST(Reverb, ProcessConsumesTheAccumulatorsAndLeavesOnlyTheTail) {
  EffectsGuard guard(8000);
  reverb_reset(8000);
  std::vector<int32_t> b = stereo(
      256, [](int i) { return (i % 7) * 100000; }, [](int i) { return -(i % 5) * 100000; });
  const std::vector<int32_t> sent = b;
  reverb_send(b.data(), 512, 64);
  reverb_process(b.data(), 512);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(engine.effects.reverb.reverb_input[i], 0) << i;
    ASSERT_EQ(engine.effects.reverb.reverb_dry[i], 0) << i;
  }
  // Before any echo returns, only the dry part is heard.
  for (int i = 0; i < 2 * 42; ++i) ASSERT_EQ(b[i], static_cast<int32_t>(0.55 * sent[i])) << i;

  std::vector<int32_t> tail(512, 0);
  reverb_process(tail.data(), 512);
  bool any = false;
  for (int32_t v : tail) any = any || v != 0;
  EXPECT_TRUE(any) << "the network keeps ringing without a send";
}

TEST(Reverb, SendAddsDryAndScaledWetWithoutChangingTheBuffer) {
  EffectsGuard guard;
  const std::vector<int32_t> b = {1000, -1000, 127000, 5};
  std::vector<int32_t> copy = b;
  reverb_send(copy.data(), 4, 127);
  reverb_send(copy.data(), 4, 0);
  EXPECT_EQ(copy, b);
  EXPECT_EQ(engine.effects.reverb.reverb_dry[0], 2000);
  EXPECT_EQ(engine.effects.reverb.reverb_dry[2], 254000);
  EXPECT_EQ(engine.effects.reverb.reverb_input[0], 550);
  EXPECT_EQ(engine.effects.reverb.reverb_input[1], -550);
  EXPECT_EQ(engine.effects.reverb.reverb_input[3], 2);  // trunc(5 x 0.55)
}

TEST(Reverb, MonoNetworkRunsOnTheBlockItself) {
  EffectsGuard guard(44100, ENC_16BIT | ENC_SIGNED | ENC_MONO);
  std::vector<int32_t> b(2000, 0);
  b[0] = 1000000;
  reverb_process_mono(b.data(), 2000);
  EXPECT_EQ(b[0], 700000);  // 0.7 of the input, no echo yet
  for (int j = 1; j < 463 + 233 + 926; ++j) ASSERT_EQ(b[j], 0) << j;
}

// Full-scale input must saturate, not overflow, anywhere in the network.
TEST(Reverb, FullScaleInputStaysDefined) {
  EffectsGuard guard(44100);
  for (int block = 0; block < 8; ++block) {
    std::vector<int32_t> b = stereo(
        4096, [](int i) { return (i / 50) % 2 ? INT32_MAX : INT32_MIN; },
        [](int i) { return (i / 30) % 2 ? INT32_MIN : INT32_MAX; });
    for (int k = 0; k < 4; ++k) reverb_send(b.data(), 8192, 127);
    // Four sends of 0.55 x full scale saturate the wet accumulator.
    ASSERT_EQ(engine.effects.reverb.reverb_input[0], INT32_MIN);
    ASSERT_EQ(engine.effects.reverb.reverb_input[1], INT32_MAX);
    reverb_process(b.data(), 8192);
    std::vector<int32_t> m(b.begin(), b.begin() + 4096);
    reverb_process_mono(m.data(), 4096);
  }
  // The network is still usable: after a reset an impulse is exact again.
  reverb_reset(44100);
  std::vector<int32_t> b(8, 0);
  b[0] = 1000;
  reverb_send(b.data(), 8, 127);
  reverb_process(b.data(), 8);
  EXPECT_EQ(b[0], 550);
}

// Without wet input a network at rest only returns the dry share; an echo
// stirs it, and once it has died away it is at rest again.
TEST(Reverb, NetworkAtRestReturnsTheDryShareUntilStirred) {
  EffectsGuard guard(8000);
  reverb_reset(8000);
  const std::vector<int32_t> dry = stereo(
      300, [](int i) { return (i % 9) * 300001; }, [](int i) { return -(i % 4) * 700001; });
  std::vector<int32_t> b = dry;
  reverb_send(b.data(), 600, 0);
  reverb_process(b.data(), 600);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(b[i], static_cast<int32_t>(0.55 * dry[i])) << i;
  EXPECT_FALSE(engine.effects.reverb.stirred);

  b.assign(600, 0);
  b[0] = 1 << 24;
  reverb_send(b.data(), 600, 127);
  reverb_process(b.data(), 600);
  EXPECT_TRUE(engine.effects.reverb.stirred);
  int blocks = 0;
  for (; engine.effects.reverb.stirred && blocks < 2000; ++blocks) {
    b.assign(600, 0);
    reverb_process(b.data(), 600);
  }
  EXPECT_FALSE(engine.effects.reverb.stirred) << "still ringing after " << blocks << " blocks";
  EXPECT_GT(blocks, 1) << "at rest before the echo died away";
  for (int32_t v : b) ASSERT_EQ(v, 0);
}

}  // namespace

namespace {

// Two network states hold the same values (a line value may be held as -0
// by one form and as 0 by the other).
::testing::AssertionResult same_state(const ReverbState& x, const ReverbState& y) {
  auto lines = [](const double* p, const double* q, int32_t values) {
    for (int32_t i = 0; i < values; ++i)
      if (p[i] != q[i]) return false;
    return true;
  };
  if (!lines(x.a, y.a, 2 * REVERB_CAPACITY_A) || !lines(x.b, y.b, 2 * REVERB_CAPACITY_B) ||
      !lines(x.c, y.c, 2 * REVERB_CAPACITY_C) || !lines(x.d, y.d, 2 * REVERB_CAPACITY_D))
    return ::testing::AssertionFailure() << "line values differ";
  if (std::memcmp(x.reverb_input, y.reverb_input, sizeof x.reverb_input) != 0 ||
      std::memcmp(x.reverb_dry, y.reverb_dry, sizeof x.reverb_dry) != 0)
    return ::testing::AssertionFailure() << "accumulators differ";
  const bool registers = x.length == y.length && x.pos_a == y.pos_a && x.pos_b == y.pos_b &&
                         x.pos_c == y.pos_c && x.pos_d == y.pos_d && x.fb_left == y.fb_left &&
                         x.fb_right == y.fb_right && x.lp_left == y.lp_left && x.lp_right == y.lp_right &&
                         std::memcmp(&x.hp_left, &y.hp_left, sizeof x.hp_left) == 0 &&
                         std::memcmp(&x.hp_right, &y.hp_right, sizeof x.hp_right) == 0 &&
                         x.cross_b == y.cross_b && x.cross_d == y.cross_d && x.stirred == y.stirred &&
                         x.quiet_frames == y.quiet_frames;
  if (!registers) return ::testing::AssertionFailure() << "registers or positions differ";
  return ::testing::AssertionSuccess();
}

// Puts the vector forms' knobs back when a test ends.
struct VectorGuard {
  ReverbVector saved = reverb_vector;
  ~VectorGuard() { reverb_vector = saved; }
};

// Every vector form of the network agrees with the plain one value for
// value, across stretch ends and line wraps at every rate the stretches
// are cut differently, block ends, odd counts and short blocks, saturating
// input (which the widest form hands to the plain network) and segments
// that have to be run again.
TEST(Reverb, VectorFormsAgreeWithThePlainNetwork) {
  struct Case {
    const char* name;
    int32_t form, rate, early_frames;
    bool restarts;
  } cases[] = {
      {"two lanes", REVERB_SSE41, 44100, 8, false},
      {"stretches in four segments", REVERB_AVX512, 44100, 8, false},
      {"stretches in two segments", REVERB_AVX512, 8000, 8, false},
      {"stretches frame by frame", REVERB_AVX512, 4000, 8, false},
      {"the longest lines", REVERB_AVX512, 65000, 8, false},
      {"segments run again", REVERB_AVX512, 44100, 0, true},
  };
  auto start = std::make_unique<ReverbState>();
  auto after_plain = std::make_unique<ReverbState>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectsGuard guard(c.rate);
    VectorGuard knobs;
    reverb_vector.widest = c.form;
    reverb_vector.early_frames = c.early_frames;
    const int64_t restarts = reverb_vector.restarts;
    uint32_t seed = 12345;
    auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<int32_t>(seed);
    };
    reverb_reset(c.rate);
    const int32_t counts[] = {8192, 8192, 1001, 8192, 6, 8192, 457, 3, 8192};
    for (int round = 0; round < 9; ++round) {
      const int32_t count = counts[round];
      std::vector<int32_t> sent(count);
      for (int32_t& v : sent) v = round == 3 ? next() : next() >> 6;
      const int32_t level = round == 3 ? 127 : 40 + round;
      *start = engine.effects.reverb;

      std::vector<int32_t> plain(count, 0);
      reverb_send_scalar(sent.data(), count, level);
      reverb_send_scalar(sent.data(), count, 54);
      reverb_process_scalar(plain.data(), count);
      *after_plain = engine.effects.reverb;

      engine.effects.reverb = *start;
      std::vector<int32_t> vector(count, 0);
      reverb_send(sent.data(), count, level);
      reverb_send(sent.data(), count, 54);
      reverb_process(vector.data(), count);

      ASSERT_EQ(plain, vector) << "round " << round;
      ASSERT_TRUE(same_state(*after_plain, engine.effects.reverb)) << "round " << round;
    }
    if (c.restarts && __builtin_cpu_supports("avx512f")) {
      EXPECT_GT(reverb_vector.restarts, restarts) << "no segment was run again";
    }
  }
}

}  // namespace
