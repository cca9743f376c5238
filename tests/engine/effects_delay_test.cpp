#include "engine/effects_delay.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "effects_test_support.h"

namespace {

// Runs `blocks` consecutive blocks of `frames` frames of a stream whose
// frame t holds left(t), right(t) through the delay; returns the output.
template <typename L, typename R>
std::vector<int32_t> run(int blocks, int32_t frames, L left, R right) {
  std::vector<int32_t> out;
  for (int k = 0; k < blocks; ++k) {
    const int32_t base = k * frames;
    std::vector<int32_t> b = stereo(
        frames, [&](int i) { return left(base + i); }, [&](int i) { return right(base + i); });
    delay_effect(b.data(), frames);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

int32_t ramp_left(int32_t t) { return 1000 + t; }
int32_t ramp_right(int32_t t) { return -1000 - 3 * t; }

TEST(Delay, LeftChannelIsTheInputDelayedBy25Milliseconds) {
  EffectsGuard guard(44100);
  settings.delay_mode = 0;
  EXPECT_EQ(delay_values(44100, 25), 2 * 1102);
  const auto out = run(4, 4096, ramp_left, ramp_right);
  for (int32_t t = 0; t < 4 * 4096; ++t) {
    ASSERT_EQ(out[2 * t], t < 1102 ? 0 : ramp_left(t - 1102)) << t;
    ASSERT_EQ(out[2 * t + 1], ramp_right(t)) << t;
  }
}

TEST(Delay, RightModeDelaysOnlyTheRight) {
  EffectsGuard guard(22050);
  settings.delay_mode = 1;
  settings.delay_time_ms = 10;  // 220 frames
  settings.buffer_bits = 10;
  const auto out = run(3, 1024, ramp_left, ramp_right);
  for (int32_t t = 0; t < 3 * 1024; ++t) {
    ASSERT_EQ(out[2 * t], ramp_left(t)) << t;
    ASSERT_EQ(out[2 * t + 1], t < 220 ? 0 : ramp_right(t - 220)) << t;
  }
}

TEST(Delay, OffMonoOrZeroTimeLeaveTheBlockAlone) {
  struct Case {
    int32_t mode, msec, encoding;
  } cases[] = {
      {-1, 25, ENC_16BIT},
      {3, 25, ENC_16BIT},
      {0, 0, ENC_16BIT},
      {0, 25, ENC_16BIT | ENC_MONO},
  };
  for (const Case& c : cases) {
    EffectsGuard guard(44100, c.encoding);
    settings.delay_mode = c.mode;
    settings.delay_time_ms = c.msec;
    std::vector<int32_t> b = stereo(512, ramp_left, ramp_right);
    const auto before = b;
    delay_effect(b.data(), 512);
    EXPECT_EQ(b, before) << c.mode << " " << c.msec << " " << c.encoding;
  }
}

// A delay time whose product with the rate passes 2^31 is worked out in 64
// bits and limited to one block: each block then carries the previous one.
TEST(Delay, HugeDelayTimeIsOneFullBlock) {
  EffectsGuard guard(192000);
  settings.delay_mode = 0;
  settings.delay_time_ms = INT32_MAX;
  EXPECT_EQ(delay_values(192000, INT32_MAX),
            2 * static_cast<int64_t>(192000.0 * INT32_MAX * 0.001));
  settings.buffer_bits = 10;
  const auto out = run(3, 1024, ramp_left, ramp_right);
  for (int32_t t = 0; t < 3 * 1024; ++t)
    ASSERT_EQ(out[2 * t], t < 1024 ? 0 : ramp_left(t - 1024)) << t;
}

// A block shorter than the delay is delayed by its own length, and the tail
// it leaves is that of the zero-padded full block.
TEST(Delay, ShortBlockUsesThePreviousTailAndLeavesAPaddedOne) {
  EffectsGuard guard(44100);
  settings.delay_mode = 0;  // 1102 frames
  std::vector<int32_t> full = stereo(4096, ramp_left, ramp_right);
  delay_effect(full.data(), 4096);

  std::vector<int32_t> short_block = stereo(
      500, [](int i) { return ramp_left(4096 + i); }, [](int i) { return ramp_right(4096 + i); });
  delay_effect(short_block.data(), 500);
  for (int j = 0; j < 500; ++j) {
    ASSERT_EQ(short_block[2 * j], ramp_left(4096 - 500 + j)) << j;
    ASSERT_EQ(short_block[2 * j + 1], ramp_right(4096 + j)) << j;
  }

  std::vector<int32_t> next = stereo(
      4096, [](int) { return 7; }, [](int) { return 7; });
  delay_effect(next.data(), 4096);
  // 1102 frames back from the padded block's end: the first 602 are the
  // full block's frames 2994..3595, the other 500 are padding.
  for (int j = 0; j < 1102; ++j) ASSERT_EQ(next[2 * j], j < 602 ? ramp_left(2994 + j) : 0) << j;
  EXPECT_EQ(next[2 * 1102], 7);
}

TEST(Delay, ResetClearsTheMemoryButNotTheRotation) {
  EffectsGuard guard(44100);
  settings.delay_mode = 0;
  std::vector<int32_t> b = stereo(4096, ramp_left, ramp_right);
  delay_effect(b.data(), 4096);
  engine.effects.delay.phase = 3;
  reset_output_effects();
  EXPECT_EQ(engine.effects.delay.phase, 3);
  b = stereo(4096, ramp_left, ramp_right);
  delay_effect(b.data(), 4096);
  for (int j = 0; j < 1102; ++j) ASSERT_EQ(b[2 * j], 0) << j;
}

// Rotation at 1000 Hz (25 frames of delay, phases of 10000 and 1000
// frames): left delayed for 10 s, left glides to direct, right glides to
// delayed, right delayed for 10 s, left glides to delayed, right glides to
// direct, and the 24-second cycle starts again.
TEST(Delay, RotationCycle) {
  EffectsGuard guard(1000);
  settings.delay_mode = 2;
  settings.buffer_bits = 10;
  engine.effects.delay = {};
  const int32_t frames = 1024, blocks = 27;  // 27.6 s
  const auto out = run(
      blocks, frames, [](int t) { return t * 1000; }, [](int t) { return -t * 1000; });
  auto left = [&](int t) { return out[2 * t]; };
  auto right = [&](int t) { return out[2 * t + 1]; };
  auto delayed = [](int t) { return (t - 25) * 1000; };
  auto direct = [](int t) { return t * 1000; };

  struct Span {
    int32_t from, to;
    bool left_delayed, right_delayed;
  } steady[] = {
      {100, 10000, true, false},
      {12000, 22000, false, true},
      {24000, 27000, true, false},
  };
  for (const Span& s : steady) {
    for (int t = s.from; t < s.to; t += 97) {
      ASSERT_EQ(left(t), s.left_delayed ? delayed(t) : direct(t)) << t;
      ASSERT_EQ(-right(t), s.right_delayed ? delayed(t) : direct(t)) << t;
    }
  }
  // Half-way through each glide the channel is half delayed (within the
  // drift of the gain steps); the other channel is steady.
  struct Glide {
    int32_t mid;
    bool on_left;
    bool other_delayed;
  } glides[] = {
      {10500, true, false}, {11500, false, false}, {22500, true, true}, {23500, false, true}};
  for (const Glide& g : glides) {
    const int32_t half = (direct(g.mid) + delayed(g.mid)) / 2;
    EXPECT_NEAR(g.on_left ? left(g.mid) : -right(g.mid), half, 200) << g.mid;
    EXPECT_EQ(g.on_left ? -right(g.mid) : left(g.mid),
              g.other_delayed ? delayed(g.mid) : direct(g.mid))
        << g.mid;
  }
}

}  // namespace
