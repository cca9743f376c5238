#include "engine/effects_noise_shaping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "effects_test_support.h"
#include "engine/effects_reverb.h"

namespace {

constexpr int32_t STEP = 1 << 21;  // one 8-bit step of the mix
constexpr int32_t UNSIGNED_8BIT = 0;

// -Ow8 -EFns=1: a constant 0.3 of a step comes out as a pattern of whole
// steps whose running average follows the input.
TEST(NoiseShaping, FirstDegreeDithersAConstantOntoTheStepGrid) {
  EffectsGuard guard(44100, UNSIGNED_8BIT);
  settings.noise_shaping = 1;
  // 0.3 of a step once the chain without reverb has given the mix its dry
  // level.
  const int32_t v = static_cast<int32_t>(0.3 * STEP / REVERB_DRY_GAIN);
  std::vector<int32_t> b = stereo(1000, [&](int) { return v; }, [](int) { return 0; });
  apply_output_effects(b.data(), 1000);
  const int32_t pattern[] = {0, 0, 0, 1, 0, 0, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(b[2 * i], pattern[i] * STEP) << i;
  int64_t sum = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(b[2 * i] % STEP, 0);
    ASSERT_EQ(b[2 * i + 1], 0) << "the right channel has its own history";
    sum += b[2 * i] / STEP;
  }
  EXPECT_NEAR(sum / 1000.0, 0.3, 0.002);

  // The encoder's shift keeps the grid exactly: bytes 0x80 and 0x81.
  const long n = encode_samples_as(UNSIGNED_8BIT, b.data(), 7);
  ASSERT_EQ(n, 14);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(b.data());
  const uint8_t expected[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80,
                              0x80, 0x81, 0x80};
  EXPECT_EQ(std::memcmp(bytes, expected, 14), 0);
}

// Every degree shapes the noise away from DC: the long-run average of the
// output equals the input's.  (Feedback that does not cancel at DC biases
// a constant by about a step.)
TEST(NoiseShaping, EveryDegreeKeepsTheAverage) {
  for (int degree = 1; degree <= 4; ++degree) {
    for (double level : {0.3, -0.45, 17.7}) {
      EffectsGuard guard(44100, ENC_SIGNED | ENC_MONO);
      settings.noise_shaping = degree;
      const int32_t v = static_cast<int32_t>(level * STEP);
      std::vector<int32_t> b(4000, v);
      noise_shape(b.data(), 4000);
      int64_t sum = 0;
      for (int32_t x : b) {
        ASSERT_EQ(x % STEP, 0);
        sum += x / STEP;
      }
      EXPECT_NEAR(sum / 4000.0, level, 0.01) << "degree " << degree << " level " << level;
    }
  }
}

TEST(NoiseShaping, CoefficientsAreTheBinomialHighPass) {
  const int32_t expected[5][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, -1, 0, 0}, {3, -3, 1, 0},
                                  {4, -6, 4, -1}};
  for (int degree = 0; degree <= 4; ++degree) {
    const auto k = noise_shaping_coefficients(degree);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(k.c[i], expected[degree][i]) << degree << " " << i;
  }
}

// A mix far beyond 8-bit full scale clips to the top step and stays there:
// the clip must not feed a growing error back (which would wrap around).
TEST(NoiseShaping, ClippedPassageStaysAtFullScale) {
  for (int degree = 1; degree <= 4; ++degree) {
    EffectsGuard guard(44100, ENC_SIGNED | ENC_MONO);
    settings.noise_shaping = degree;
    std::vector<int32_t> b(3000, 200 * STEP);
    for (int i = 2000; i < 3000; ++i) b[i] = INT32_MIN;
    noise_shape(b.data(), 3000);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(b[i], 127 * STEP) << degree << " " << i;
    for (int i = 2010; i < 3000; ++i) ASSERT_EQ(b[i], -128 * STEP) << degree << " " << i;
  }
}

TEST(NoiseShaping, OnlyEightBitLinearOutputIsShaped) {
  struct Case {
    int32_t encoding;
    bool shaped;
  } cases[] = {
      {ENC_16BIT | ENC_SIGNED, false},
      {ENC_16BIT | ENC_SIGNED | ENC_MONO, false},
      {ENC_ULAW, false},
      {ENC_ALAW | ENC_MONO, false},
      {ENC_SIGNED, true},
      {UNSIGNED_8BIT | ENC_MONO, true},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> plain, shaped;
    for (int degree : {0, 4}) {
      EffectsGuard guard(44100, c.encoding);
      settings.noise_shaping = degree;
      std::vector<int32_t> b = stereo(256, [](int i) { return i * 12345; },
                                      [](int i) { return -i * 54321; });
      apply_output_effects(b.data(), 256);
      (degree == 0 ? plain : shaped) = b;
    }
    EXPECT_EQ(shaped != plain, c.shaped) << c.encoding;
  }
}

}  // namespace
