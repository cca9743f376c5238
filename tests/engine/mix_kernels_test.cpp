/*
 * Runs each kernel table that runnable_kernels() lists on the same kind of input and compares its
 * outputs with plain scalar arithmetic. The list ends with a null entry, so every loop walks it
 * until that entry. The interpolation tests share the two reference functions and wave(); the
 * mixing tests copy the buffers before the call and work out the expected sums from those copies.
 * Generators have fixed seeds, so a failure repeats with the same data, and several buffers are
 * longer than the count so that a write past the end shows.
 */
#include "engine/mix_kernels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/mixer.h"

// Every form of the kernels this machine runs gives, value for value, what
// the formulas give computed one output at a time in 64 bits.
namespace {

// f is a 12-bit fraction, 0 to 4095: between 100 and 200 with f 1024 the result is 100 + (100 *
// 1024 >> 12) = 125. The shift rounds down, so a difference of -1 with f 1 gives -1, not 0. The
// result stays between the two points, so the cast loses nothing.
int16_t linear_reference(const int16_t* s, int32_t f) {
  return static_cast<int16_t>(s[0] + (((s[1] - s[0]) * f) >> 12));
}

// Reads s[-1] to s[2], so a caller must keep one point before and two points after the position
// inside the data.
int16_t cubic_reference(const int16_t* s, int32_t f) {
  const int64_t q0 = s[-1], q1 = s[0], q2 = s[1], q3 = s[2];
  const int64_t a = (5 * q3 - 11 * q2 + 7 * q1 - q0) >> 2;
  const int64_t b = (5 * q0 - 11 * q1 + 7 * q2 - q3) >> 2;
  // At f 0 only w counts and equals 6 * q1, so the final division by 24576, which is 6 * 4096,
  // returns q1 itself. The shifts round down while that division rounds toward zero; a kernel has
  // to copy both to match to the last unit.
  const int64_t u = ((((a * (f + 4096)) >> 12) * (f - 4096)) >> 12) + 6 * q2;
  const int64_t w = ((((b * f) >> 12) * (f - 8192)) >> 12) + 6 * q1;
  // The curve can overshoot its points. With -32768, 32767, 32767, -32768 and f 2048 the quotient
  // is 40958, which has to become 32767 rather than wrap to a negative value.
  return static_cast<int16_t>(std::clamp<int64_t>((u * f + w * (4096 - f)) / 24576, -32768, 32767));
}

// Smooth data, noise, and full-scale square waves (whose 4-point values
// leave the 32-bit range of the fast forms).
std::vector<int16_t> wave(int kind, int n, std::mt19937& rng) {
  std::vector<int16_t> d(n);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int i = 0; i < n; ++i) {
    // A ramp that climbs 97 a sample from -10000 and drops back after about 206 samples: i 206
    // gives 9982 and i 207 gives -9921.
    if (kind == 0) d[i] = static_cast<int16_t>((i * 97) % 20000 - 10000);
    if (kind == 1) d[i] = static_cast<int16_t>(any(rng));
    // Two samples high, then two low, a period of four, so the points around a position take every
    // arrangement of such pairs, including the one that overshoots.
    if (kind == 2) d[i] = (i / 2) % 2 ? -32768 : 32767;
  }
  return d;
}

// One call's arguments: rel and step are in 1/4096 of a data point, with rel counted from the
// start of the data, and a negative step plays backwards.
struct KernelRun {
  uint32_t rel;
  int32_t step;
  int count;
};

}  // namespace

TEST(MixKernels, InterpolationMatchesTheFormulasInEveryForm) {
  std::mt19937 rng(7);
  // Each run keeps all four cubic points inside the 4096 points of data. The forward runs start at
  // point 2 or later, and the backward one from 900 with step -4096 ends at point 101. The run
  // starting at fraction 4095 with step 1 moves to the next point at its second output.
  const KernelRun runs[] = {{4096 * 2, 4096, 1000},  {4096 * 2 + 77, 3001, 999}, {5 * 4096 + 4095, 1, 17},
                      {4096 * 2 + 9, 6100, 1},   {4096 * 7 + 1, 2049, 13},   {4096 * 3 + 5, 15000, 11},
                      {4096 * 3, 8191, 64},    {4096 * 3 + 5, 40000, 9},   {4096 * 900, -4096, 800},
                      {4096 * 900 + 11, -2999, 1000}, {4096 * 4, 4097, 7}, {4096 * 2, 123457, 3}};
  for (const KernelTable* const* t = runnable_kernels(); *t; ++t) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::vector<int16_t> d = wave(kind, 4096, rng);
      for (const KernelRun& r : runs) {
        std::vector<int16_t> lin(r.count), cub(r.count);
        (*t)->linear(d.data(), r.rel, r.step, r.count, lin.data());
        // The cubic kernel may decline a run by returning false, and its outputs are then not
        // compared. The linear kernel has no such way out and must match for every kind of data.
        const bool exact = (*t)->cubic(d.data(), r.rel, r.step, r.count, cub.data());
        bool wide = false;
        uint32_t p = r.rel;
        // The position is unsigned, so a step of -4096 is added as 2^32 - 4096 and the wrap-around
        // moves it back by exactly one point.
        for (int k = 0; k < r.count; ++k, p += static_cast<uint32_t>(r.step)) {
          const int16_t* s = d.data() + (p >> 12);
          const int32_t f = static_cast<int32_t>(p & 4095);
          ASSERT_EQ(lin[k], linear_reference(s, f)) << (*t)->name << " kind " << kind << " k " << k;
          if (exact) {
            ASSERT_EQ(cub[k], cubic_reference(s, f)) << (*t)->name << " kind " << kind << " k " << k;
          }
          wide |= cub[k] != cubic_reference(s, f);
        }
        // A run may only be refused when its values could leave 32 bits.
        if (kind != 2) {
          EXPECT_TRUE(exact) << (*t)->name << " kind " << kind;
        }
        if (exact) {
          EXPECT_FALSE(wide);
        }
      }
    }
  }
}

// Runs that end at the last readable point of the data read nothing past it:
// the data end where an unreadable page begins.
TEST(MixKernels, RunsReadNoPointPastTheirLast) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Protection works on whole pages, so two are mapped and the second is closed. A read one point
  // too far then stops the test at once, where an ordinary vector would usually let it pass
  // unnoticed.
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  int16_t* end = reinterpret_cast<int16_t*>(static_cast<char*>(map) + page);
  const int points = 1000;
  // The points are placed against the closed page, not at the start of the mapping, so d[999] is
  // the last readable value.
  int16_t* d = end - points;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> any(-20000, 20000);
  for (int i = 0; i < points; ++i) d[i] = static_cast<int16_t>(any(rng));
  for (const KernelTable* const* t = runnable_kernels(); *t; ++t) {
    for (int32_t step : {1, 3001, 4096, 7373, 7374, 8191, 16111, 16112, 40000}) {
      for (int count : {1, 5, 15, 16, 17, 40}) {
        // The last output's points i-1..i+2 end at the last point.
        const uint32_t last = static_cast<uint32_t>(points - 3) * 4096 + 4095;
        // Counts back from the last position so that output count - 1 lands on it whatever the
        // step. That output sits at point 997, fraction 4095, and reads points 996 to 999. Even 40
        // outputs at step 40000 start at point 617, well inside the data.
        const uint32_t rel = last - static_cast<uint32_t>(count - 1) * static_cast<uint32_t>(step);
        std::vector<int16_t> cub(count);
        (*t)->cubic(d, rel, step, count, cub.data());
        for (int k = 0; k < count; ++k) {
          const uint32_t p = rel + static_cast<uint32_t>(k) * static_cast<uint32_t>(step);
          ASSERT_EQ(cub[k], cubic_reference(d + (p >> 12), static_cast<int32_t>(p & 4095)))
              << (*t)->name << " step " << step << " k " << k;
        }
      }
    }
  }
  munmap(map, 2 * page);
}

TEST(MixKernels, SpansAtAnyPositionAndDirectionMatchTheFormulas) {
  std::mt19937 rng(11);
  const std::vector<int16_t> d = wave(2, 1 << 16, rng);  // full scale: the 64-bit redo
  const SamplePos starts[] = {2 * FRACTION_ONE, 30000 * FRACTION_ONE + 123, 60000 * FRACTION_ONE};
  for (SamplePos p0 : starts) {
    for (int32_t step : {4096, 2500, -2500, -7000, 70000}) {
      const int count = 800;
      std::vector<int16_t> lin(count), cub(count);
      const SamplePos last = p0 + SamplePos{count - 1} * step;
      // Leaves out combinations whose points would fall outside the data, since the reference
      // reads s[-1] and s[2]. From point 60000 a step of 70000 would end near point 73654 of
      // 65536, and a backward step from point 2 would run below the start.
      if (last < 2 * FRACTION_ONE || last >= (SamplePos{1 << 16} - 3) * FRACTION_ONE) continue;
      linear_span(d.data(), p0, step, count, lin.data());
      cubic_span(d.data(), p0, step, count, cub.data());
      for (int k = 0; k < count; ++k) {
        // Each position is worked out afresh from p0, so it does not depend on how the span
        // function splits or rebases its work.
        const SamplePos p = p0 + SamplePos{k} * step;
        const int16_t* s = d.data() + (p >> 12);
        ASSERT_EQ(lin[k], linear_reference(s, static_cast<int32_t>(p & 4095))) << step << " " << k;
        ASSERT_EQ(cub[k], cubic_reference(s, static_cast<int32_t>(p & 4095))) << step << " " << k;
      }
    }
  }
}

// The fixed-weight six-point form (a cached copy read at a fraction): every
// form gives the formula, full-scale data clipped rather than wrapped, and
// the Lagrange weights keep a constant constant.
TEST(MixKernels, FixedWeightsMatchTheFormulaInEveryForm) {
  std::mt19937 rng(5);
  std::vector<std::vector<int16_t>> weights;
  // The fractions next to both ends and the exact middle.
  for (int f : {1, 2048, 4095}) {
    weights.emplace_back(6);
    lagrange6_weights(f, weights.back().data());
  }
  // These add to 22500 where 16384 is unity. With the square wave's high pair on the two weights
  // of 11000 the sum comes to about 43000, so the clip at 32767 is really reached.
  weights.push_back({-1500, 4000, 11000, 11000, -3000, 1000});  // magnitudes summing near 2
  for (int f = 0; f < 4096; f += 455) {
    int16_t w[6];
    lagrange6_weights(f, w);
    int sum = 0;
    for (int16_t x : w) sum += x;
    // The formula shifts by 14 bits, so weights adding to exactly 16384 return a constant input
    // unchanged. Rounding each weight on its own could miss that sum by a unit.
    EXPECT_EQ(sum, 16384) << f;
  }
  for (const KernelTable* const* t = runnable_kernels(); *t; ++t) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::vector<int16_t> d = wave(kind, 1100, rng);
      for (const std::vector<int16_t>& w : weights) {
        // Lengths just below, at and above 8 and 16 reach the handling of leftover outputs, and 0
        // must write nothing.
        for (int count : {0, 1, 7, 8, 15, 16, 17, 33, 1000}) {
          std::vector<int16_t> out(count + 1, 77);
          (*t)->fixed6(d.data() + 2, w.data(), count, out.data());
          for (int k = 0; k < count; ++k) {
            // 8192 is half of 16384, so the shift rounds to the nearest value instead of down.
            int64_t y = 8192;
            // The kernel is given d + 2 and the formula starts at d[k], so output k weighs the
            // points from two before its own to three after it.
            for (int m = 0; m < 6; ++m) y += int64_t{w[m]} * d[k + m];
            ASSERT_EQ(out[k], std::clamp<int64_t>(y >> 14, -32768, 32767))
                << (*t)->name << " kind " << kind << " count " << count << " k " << k;
          }
          EXPECT_EQ(out[count], 77) << "past the end";
        }
      }
    }
  }
}

TEST(MixKernels, MixingAddsProductsWithWrapAroundInEveryForm) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (const KernelTable* const* t = runnable_kernels(); *t; ++t) {
    for (int n : {0, 1, 7, 8, 9, 31, 100}) {
      for (auto [left, right] : {std::pair{0, 8191}, std::pair{8191, 0}, std::pair{4096, 32767}}) {
        std::vector<int16_t> in(n);
        for (auto& s : in) s = static_cast<int16_t>(any(rng));
        // One extra stereo frame and one extra mono value lie past the n that are mixed; they must
        // keep their old contents.
        std::vector<int32_t> stereo(2 * n + 2), mono(n + 1);
        for (auto& v : stereo) v = any(rng) * 65536;
        // Near the top: sums of positive products wrap.
        for (auto& v : mono) v = INT32_MAX - (any(rng) & 0x7FFF);
        std::vector<int32_t> s0 = stereo, m0 = mono;
        (*t)->mix_stereo(stereo.data(), in.data(), n, left, right);
        (*t)->mix_mono(mono.data(), in.data(), n, left);
        for (int i = 0; i < n; ++i) {
          // The expected sum is made in unsigned arithmetic, where wrapping is defined; signed
          // overflow would be undefined in the test itself. The product needs no such care, as
          // 32768 * 32767 still fits 32 bits.
          ASSERT_EQ(stereo[2 * i], static_cast<int32_t>(static_cast<uint32_t>(s0[2 * i]) +
                                                        static_cast<uint32_t>(in[i] * left)));
          ASSERT_EQ(stereo[2 * i + 1], static_cast<int32_t>(static_cast<uint32_t>(s0[2 * i + 1]) +
                                                            static_cast<uint32_t>(in[i] * right)));
          ASSERT_EQ(mono[i], static_cast<int32_t>(static_cast<uint32_t>(m0[i]) +
                                                  static_cast<uint32_t>(in[i] * left)));
        }
        EXPECT_EQ(stereo[2 * n], s0[2 * n]) << "past the end";
        EXPECT_EQ(mono[n], m0[n]) << "past the end";
      }
    }
  }
}

// Float samples (a filter's output, past the 16-bit range): each product
// held within the limit and rounded toward zero, the same in every form.
TEST(MixKernels, FloatMixingAddsHeldTruncatedProductsInEveryForm) {
  std::mt19937 rng(5);
  // Up to 60 times full scale: products at level 8191 pass the limit.
  std::uniform_real_distribution<float> sample(-2000000.0f, 2000000.0f);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (const KernelTable* const* t = runnable_kernels(); *t; ++t) {
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 44, 100}) {
      for (auto [left, right] : {std::pair{0.0f, 8191.0f}, std::pair{8191.0f, 0.0f}, std::pair{777.0f, 3.0f}}) {
        std::vector<float> in(n);
        for (auto& s : in) s = sample(rng);
        std::vector<int32_t> stereo(2 * n + 2), mono(n + 1);
        for (auto& v : stereo) v = any(rng) * 65536;
        for (auto& v : mono) v = INT32_MAX - (any(rng) & 0x7FFF);
        std::vector<int32_t> s0 = stereo, m0 = mono;
        (*t)->mix_stereo_float(stereo.data(), in.data(), n, left, right);
        (*t)->mix_mono_float(mono.data(), in.data(), n, left);
        auto sum = [](int32_t a, float x, float level) {
          // The clamp has to come before the cast: 2000000 * 8191 is about 1.6e10, and converting
          // a float outside the 32-bit range to an integer is undefined. The cast then drops the
          // fraction, so -2.7 adds -2.
          const float p = std::clamp(x * level, -FILTERED_PRODUCT_LIMIT, FILTERED_PRODUCT_LIMIT);
          return static_cast<int32_t>(static_cast<uint32_t>(a) +
                                      static_cast<uint32_t>(static_cast<int32_t>(p)));
        };
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(stereo[2 * i], sum(s0[2 * i], in[i], left)) << (*t)->name << " " << n;
          ASSERT_EQ(stereo[2 * i + 1], sum(s0[2 * i + 1], in[i], right)) << (*t)->name << " " << n;
          ASSERT_EQ(mono[i], sum(m0[i], in[i], left)) << (*t)->name << " " << n;
        }
        EXPECT_EQ(stereo[2 * n], s0[2 * n]) << "past the end";
        EXPECT_EQ(stereo[2 * n + 1], s0[2 * n + 1]) << "past the end";
        EXPECT_EQ(mono[n], m0[n]) << "past the end";
        // Two buffers at once: what two calls give, and nothing past the end.
        std::vector<int32_t> dry = s0, wet(2 * n + 2), apart_dry = s0, apart_wet(2 * n + 2);
        for (auto& v : wet) v = any(rng) * 3;
        // Copied only after the random fill, so the combined call and the two separate calls start
        // from equal buffers. The wet levels differ from the dry ones, which exposes a form that
        // mixes up the two pairs.
        apart_wet = wet;
        (*t)->mix_stereo_float_two(dry.data(), wet.data(), in.data(), n, left, right, right * 0.5f, left);
        (*t)->mix_stereo_float(apart_dry.data(), in.data(), n, left, right);
        (*t)->mix_stereo_float(apart_wet.data(), in.data(), n, right * 0.5f, left);
        EXPECT_EQ(dry, apart_dry) << (*t)->name << " " << n;
        EXPECT_EQ(wet, apart_wet) << (*t)->name << " " << n;
      }
    }
  }
}

TEST(MixKernels, SideMixingLeavesTheOtherSide) {
  std::vector<int16_t> in(20, -1234);
  std::vector<int32_t> out(40, 5);
  mix_span_side(out.data(), in.data(), 20, 8191, 1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(out[2 * i], 5);
    // The buffer starts at 5, not 0, to show that the product is added and does not replace the
    // old value: 5 - 1234 * 8191 is -10107689.
    EXPECT_EQ(out[2 * i + 1], 5 - 1234 * 8191);
  }
}
