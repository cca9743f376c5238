#include "engine/resample.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/mix_kernels.h"
#include "voice_fixture.h"

namespace {

using voice_test::EngineFixture;
using voice_test::make_sample;

constexpr SamplePos F = FRACTION_ONE;

// A ramp of `count` frames with one guard frame: value i x step.
std::vector<int16_t> ramp(int count, int step = 100) {
  // The guard frame lets a position between the last frame and the end interpolate towards a real
  // value: ramp(10) holds 11 values, 0 to 1000.
  std::vector<int16_t> d(count + 1);
  for (int i = 0; i <= count; ++i) d[i] = static_cast<int16_t>(i * step);
  return d;
}

// Loop points are given in frames and may be fractional: 10.25 becomes 41984, since one frame is
// 4096 units. frames leaves out the guard frame.
ResampleSource source_of(const std::vector<int16_t>& d, double begin, double end, int frames) {
  ResampleSource s;
  s.data = d.data();
  s.loop_begin = static_cast<SamplePos>(begin * F);
  s.loop_finish = static_cast<SamplePos>(end * F);
  s.wave_length = SamplePos{frames} * F;
  return s;
}

std::vector<int> run(const ResampleSource& src, LoopMode mode, SamplePos* offset, int32_t* inc,
                     int n, int* made = nullptr, bool four_point = false) {
  std::vector<int16_t> out(n, -1);
  ResampleOptions o;
  o.mode = mode;
  o.four_point = four_point;
  const int m = resample_span(src, o, offset, inc, out.data(), n);
  if (made) *made = m;
  // Only the part that was produced is returned, so the size of the result also tells how early
  // the resampler stopped.
  return std::vector<int>(out.begin(), out.begin() + m);
}

TEST(Interpolation, LinearAndFourPointAgreeOnARampAndStayInRange) {
  const std::vector<int16_t> d = ramp(16);
  for (SamplePos p : {4 * F, 4 * F + 1024, 7 * F + 2048, 9 * F + 4095}) {
    // The ramp rises by 100 a frame, so 4 * F + 1024 must give 425; the tolerance of 1 leaves room
    // for rounding.
    const int expect = static_cast<int>(p * 100 / F);
    EXPECT_NEAR(interpolate_linear(d.data(), p), expect, 1) << p;
    EXPECT_NEAR(interpolate_4point(d.data(), p), expect, 1) << p;
  }
  // A full-scale hump overshoots: the result is clipped, not wrapped.
  const std::vector<int16_t> wild = {0, -32768, 32767, 32767, -32768, 0};
  // Walks between frames 2 and 3, both 32767 with -32768 on either side, which drives the curve
  // above the 16-bit range.
  for (int f = 0; f < 4096; f += 97) {
    const int y = interpolate_4point(wild.data(), 2 * F + f);
    EXPECT_GE(y, -32768);
    EXPECT_LE(y, 32767);
  }
  EXPECT_EQ(interpolate_4point(wild.data(), 2 * F + 2048), 32767);
}

// Around a loop point the interpolation takes its neighbours from the wave
// the listener hears there: before the loop's start the data itself, inside
// a forward loop the loop's other end across either loop point, and at the
// turns of a ping-pong loop the loop mirrored; never the data past the loop.
TEST(Interpolation, NeighboursAcrossLoopPointsComeFromTheLoop) {
  // A curved wave, where the two interpolations differ.
  std::vector<int16_t> d(33);
  for (int i = 0; i <= 32; ++i) d[i] = static_cast<int16_t>(i * i * 20);
  const ResampleSource src = source_of(d, 8, 24, 32);
  auto cubic = [&](int a, int b, int c, int e) { return int{cubic_point(d[a], d[b], d[c], d[e], 2048)}; };
  auto linear = [&](int a, int b) { return d[a] + ((d[b] - d[a]) * 2048 >> 12); };
  struct Case {
    const char* what;
    LoopMode mode;
    double start;
    int32_t inc;
    std::vector<int> cubic, linear;
  } cases[] = {
      {"first entry", LOOP_FORWARD, 6.5, 4096,
       {cubic(5, 6, 7, 8), cubic(6, 7, 8, 9), cubic(23, 8, 9, 10)},
       {linear(6, 7), linear(7, 8), linear(8, 9)}},
      {"forward wrap", LOOP_FORWARD, 21.5, 4096,
       {cubic(20, 21, 22, 23), cubic(21, 22, 23, 8), cubic(22, 23, 8, 9), cubic(23, 8, 9, 10)},
       {linear(21, 22), linear(22, 23), linear(23, 8), linear(8, 9)}},
      {"ping-pong turn at the end", LOOP_PINGPONG, 22.5, 4096,
       {cubic(21, 22, 23, 24), cubic(22, 23, 24, 23), cubic(22, 23, 24, 23), cubic(21, 22, 23, 24)},
       {linear(22, 23), linear(23, 24), linear(23, 24), linear(22, 23)}},
      {"ping-pong turn at the start", LOOP_PINGPONG, 9.5, -4096,
       {cubic(8, 9, 10, 11), cubic(9, 8, 9, 10), cubic(9, 8, 9, 10), cubic(8, 9, 10, 11)},
       {linear(9, 10), linear(8, 9), linear(8, 9), linear(9, 10)}},
  };
  for (const Case& c : cases) {
    for (bool four_point : {true, false}) {
      SamplePos o = static_cast<SamplePos>(c.start * F);
      int32_t inc = c.inc;
      const std::vector<int>& expect = four_point ? c.cubic : c.linear;
      EXPECT_EQ(run(src, c.mode, &o, &inc, static_cast<int>(expect.size()), nullptr, four_point),
                expect)
          << c.what << (four_point ? ", 4-point" : ", linear");
    }
  }
}

TEST(SpanResampler, RunsMatchPointByPointInterpolation) {
  // Random data with many full-scale values, random starts and steps in
  // both loop directions: every output equals the single-point formula of
  // its position over the loop mirrored at its ends.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::vector<int16_t> d(4097);
  for (int16_t& x : d) {
    const uint32_t r = next() >> 8;
    x = (r & 3) == 0 ? ((r & 4) ? 32767 : -32768) : static_cast<int16_t>(r >> 3);
  }
  const ResampleSource src = source_of(d, 100, 3900, 4096);
  auto wave = [&](SamplePos j) { return d[j > 3900 ? 7800 - j : (j < 100 ? 200 - j : j)]; };
  for (int t = 0; t < 300; ++t) {
    SamplePos o = (SamplePos{next() % 3700 + 150} << FRACTION_BITS) | (next() & 4095);
    int32_t inc = static_cast<int32_t>(next() % 20000 + 1);
    if (t & 1) inc = -inc;
    std::vector<SamplePos> positions;
    SamplePos p = o;
    int32_t s = inc;
    int n = 0;
    for (; n < 500; ++n) {
      if (p < src.loop_begin || p >= src.loop_finish) break;
      positions.push_back(p);
      p += s;
    }
    const std::vector<int> got = run(src, LOOP_PINGPONG, &o, &inc, n, nullptr, true);
    ASSERT_EQ(got.size(), positions.size());
    for (int k = 0; k < n; ++k) {
      const SamplePos q = positions[k];
      const SamplePos i = q >> FRACTION_BITS;
      ASSERT_EQ(got[k], cubic_point(wave(i - 1), wave(i), wave(i + 1), wave(i + 2),
                                    static_cast<int32_t>(q & 4095)))
          << "run " << t << " sample " << k;
    }
  }
}

TEST(SpanResampler, OneShotStopsExactlyAtTheEnd) {
  const std::vector<int16_t> d = ramp(10);
  const ResampleSource src = source_of(d, 0, 0, 10);
  SamplePos o = 3 * F;
  int32_t inc = 4096;
  int made = 0;
  // Frames 3 to 9 make seven values although 64 were asked for. The guard value 1000 is not
  // played.
  EXPECT_EQ(run(src, LOOP_NONE, &o, &inc, 64, &made),
            (std::vector<int>{300, 400, 500, 600, 700, 800, 900}));
  EXPECT_EQ(o, 10 * F);
  // Past the end nothing more comes, and nothing runs backwards.
  EXPECT_TRUE(run(src, LOOP_NONE, &o, &inc, 64, &made).empty());
  // A start beyond the wave is left where it is, not pulled back to the end.
  o = 50 * F;
  EXPECT_TRUE(run(src, LOOP_NONE, &o, &inc, 64, &made).empty());
  EXPECT_EQ(o, 50 * F);
}

TEST(SpanResampler, ForwardLoopWrapsAndPingPongMirrors) {
  const std::vector<int16_t> d = ramp(8);
  SamplePos o = 0;
  int32_t inc = 4096;
  EXPECT_EQ(run(source_of(d, 4, 8, 8), LOOP_FORWARD, &o, &inc, 12),
            (std::vector<int>{0, 100, 200, 300, 400, 500, 600, 700, 400, 500, 600, 700}));
  EXPECT_EQ(o, 8 * F);

  o = 0;
  inc = 4096;
  std::vector<int> expect;
  for (int i = 0; i < 8; ++i) expect.push_back(i * 100);
  for (int i = 8; i > 0; --i) expect.push_back(i * 100);
  for (int i = 0; i < 8; ++i) expect.push_back(i * 100);
  EXPECT_EQ(run(source_of(d, 0, 8, 8), LOOP_PINGPONG, &o, &inc, 24), expect);
  EXPECT_EQ(o, 8 * F);  // turned at the end, as the last run reached it
  EXPECT_EQ(inc, -4096);

  // Half-speed through a ping-pong loop turns on the same values.
  o = 2 * F;
  inc = 2048;
  const std::vector<int> slow = run(source_of(d, 2, 6, 8), LOOP_PINGPONG, &o, &inc, 16);
  EXPECT_EQ(slow, (std::vector<int>{200, 250, 300, 350, 400, 450, 500, 550, 600, 550, 500, 450,
                                    400, 350, 300, 250}));
  EXPECT_EQ(o, 2 * F);

  // A step of 1.5 overshoots both turns by half a sample: each turn mirrors
  // the overshoot, so the positions keep their fractions (2.5 after 1.5,
  // 5.5 after 6.5).
  o = 0;
  inc = 6144;
  EXPECT_EQ(run(source_of(d, 2, 6, 8), LOOP_PINGPONG, &o, &inc, 19),
            (std::vector<int>{0, 150, 300, 450, 600, 450, 300, 250, 400, 550, 500, 350, 200, 350,
                              500, 550, 400, 250, 300}));
  EXPECT_EQ(o, 4 * F + 2048);
  EXPECT_EQ(inc, 6144);
}

TEST(SpanResampler, AlwaysAdvancesOnDegenerateGeometry) {
  const std::vector<int16_t> d = ramp(64);
  struct Case {
    const char* what;
    double begin, end;
    LoopMode mode;
    int32_t inc;
    int made;  // samples produced of 4096 asked for
  } cases[] = {
      {"loop shorter than a step", 10, 10.25, LOOP_FORWARD, 3 * 4096, 4096},
      {"ping-pong shorter than a step", 10, 10.25, LOOP_PINGPONG, 3 * 4096 + 77, 4096},
      {"ping-pong far shorter than a step", 10, 10.001, LOOP_PINGPONG, 40 * 4096, 4096},
      {"loop end before its start", 20, 10, LOOP_FORWARD, 4096, 64},
      {"empty ping-pong loop", 10, 10, LOOP_PINGPONG, 4096, 64},
      {"zero step", 0, 0, LOOP_NONE, 0, 4096},
      {"zero step in a loop", 4, 8, LOOP_FORWARD, 0, 4096},
  };
  // The two loops without a positive length must play as a one-shot and give the wave's 64 frames.
  // The other cases must fill the whole request, and a step of zero must still move the position
  // above 0.
  for (const Case& c : cases) {
    const ResampleSource src = source_of(d, c.begin, c.end, 64);
    SamplePos o = 0;
    int32_t inc = c.inc;
    int made = 0;
    run(src, c.mode, &o, &inc, 4096, &made);
    EXPECT_EQ(made, c.made) << c.what;
    EXPECT_GT(o, 0) << c.what;
    // Zero steps are left out because they need not reach the loop. The upper bound allows one
    // step of overshoot: 41984 + 12288 for the first case.
    if (c.inc != 0 && c.end > c.begin) {
      // A looping position stays at the loop once it got there.
      EXPECT_GE(o, src.loop_begin) << c.what;
      EXPECT_LE(o, src.loop_finish + std::abs(c.inc)) << c.what;
    }
  }
}

TEST(SpanResampler, PositionsBeyondTwoToTheNineteenFrames) {
  // At 4096 units a frame, 2^20 frames are 2^32 units, so positions here do not fit in 32 bits.
  const int frames = (1 << 20) + 64;
  std::vector<int16_t> d(frames + 1);
  for (int i = 0; i <= frames; ++i) d[i] = static_cast<int16_t>(i % 1000);
  const ResampleSource src = source_of(d, (1 << 20) + 10, (1 << 20) + 20, frames);
  SamplePos o = SamplePos{(1 << 20) + 15} * F;
  int32_t inc = 4096;
  const std::vector<int> got = run(src, LOOP_FORWARD, &o, &inc, 12);
  std::vector<int> expect;
  // Five frames run from 15 to 19, then the loop goes back to 10 and seven more reach 16, which
  // leaves the position at 17.
  for (int i : {15, 16, 17, 18, 19, 10, 11, 12, 13, 14, 15, 16}) expect.push_back(((1 << 20) + i) % 1000);
  EXPECT_EQ(got, expect);
  EXPECT_EQ(o >> FRACTION_BITS, (1 << 20) + 17);
}

}  // namespace
