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
    ASSERT_EQ(reverb_state.reverb_input[i], 0) << i;
    ASSERT_EQ(reverb_state.reverb_dry[i], 0) << i;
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
  EXPECT_EQ(reverb_state.reverb_dry[0], 2000);
  EXPECT_EQ(reverb_state.reverb_dry[2], 254000);
  EXPECT_EQ(reverb_state.reverb_input[0], 550);
  EXPECT_EQ(reverb_state.reverb_input[1], -550);
  EXPECT_EQ(reverb_state.reverb_input[3], 2);  // trunc(5 x 0.55)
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
    ASSERT_EQ(reverb_state.reverb_input[0], INT32_MIN);
    ASSERT_EQ(reverb_state.reverb_input[1], INT32_MAX);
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

}  // namespace

namespace {

// The vector and the plain form of the network agree value for value,
// across line wraps, block ends, odd counts and saturating input.
TEST(Reverb, VectorAndPlainFormsAgree) {
  EffectsGuard guard(44100);
  auto start = std::make_unique<ReverbState>();
  auto after_plain = std::make_unique<ReverbState>();
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int32_t>(seed);
  };
  reverb_reset(44100);
  const int32_t counts[] = {8192, 8192, 1001, 8192, 6, 8192};
  for (int round = 0; round < 6; ++round) {
    const int32_t count = counts[round];
    std::vector<int32_t> sent(count);
    for (int32_t& v : sent) v = round == 3 ? next() : next() >> 6;
    const int32_t level = round == 3 ? 127 : 40 + round;
    *start = reverb_state;

    std::vector<int32_t> plain(count, 0);
    reverb_send_scalar(sent.data(), count, level);
    reverb_send_scalar(sent.data(), count, 54);
    reverb_process_scalar(plain.data(), count);
    *after_plain = reverb_state;

    reverb_state = *start;
    std::vector<int32_t> vector(count, 0);
    reverb_send(sent.data(), count, level);
    reverb_send(sent.data(), count, 54);
    reverb_process(vector.data(), count);

    ASSERT_EQ(plain, vector) << "round " << round;
    ASSERT_EQ(std::memcmp(after_plain.get(), &reverb_state, sizeof(ReverbState)), 0)
        << "round " << round;
  }
}

}  // namespace
