/*
 * Low-pass filters a 16-bit waveform in place when its recorded rate exceeds the output rate. The
 * rate ratio becomes the cutoff, from which antialias_design builds a symmetric Kaiser-windowed
 * sinc using bessel_i0, and the taps are convolved with a copy of the input. Length and sample
 * rate stay unchanged.
 */
#include "engine/antialias.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "common/messages.h"

double bessel_i0(double z) {
  double sum = 1.0;
  double u = 1.0;  // (z/2)^k / k!
  const double half = z / 2.0;
  for (int k = 1; k <= 26; ++k) {
    u *= half / k;
    const double term = u * u;
    sum += term;
    // Stops once a term no longer matters; for z = 2 the terms run 1, 0.25, 0.028.
    if (term < 1e-8 * sum) break;
  }
  return sum;
}

void antialias_design(double cutoff, double (&taps)[ANTIALIAS_TAPS]) {
  constexpr int half = ANTIALIAS_TAPS / 2;
  const double beta = std::pow(11.1225968, 0.4) + 1.5014944;
  const double i0_beta = bessel_i0(beta);
  const double pi = std::numbers::pi;
  for (int i = 0; i < half; ++i) {
    // The half-sample offset keeps x above zero, so the sinc division is defined.
    const double x = i + 0.5;
    const double ideal = std::sin(pi * x * cutoff) / (pi * x);
    const double r = 2.0 * x / (ANTIALIAS_TAPS - 1);
    const double window = bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta;
    taps[half - 1 - i] = taps[half + i] = ideal * window;
  }
}

void antialias_sample(int16_t* wave, int32_t count, int32_t recorded_rate, int32_t output_rate) {
  ctl_message(MSG_INFO, LEVEL_NOISY, "Antialiasing: Fsample=%iKHz",
              static_cast<int>((static_cast<int64_t>(recorded_rate) + 500) / 1000));
  if (output_rate >= recorded_rate || !wave || count <= 0) return;

  const double cutoff = static_cast<double>(output_rate) / recorded_rate;
  ctl_message(MSG_INFO, LEVEL_NOISY, "Antialiasing: cutoff=%f%%", cutoff * 100);

  double taps[ANTIALIAS_TAPS];
  antialias_design(cutoff, taps);
  // Later outputs still need original samples that wave[k] has already overwritten.
  const std::vector<int16_t> x(wave, wave + count);
  constexpr int32_t half = ANTIALIAS_TAPS / 2;
  int64_t clipped = 0;
  for (int32_t k = 0; k < count; ++k) {
    // Only the taps whose input lies inside the waveform.
    const int32_t first = std::max<int32_t>(0, half - k);
    // Widened to 64 bits because count + half could overflow; samples beyond either end count as
    // silence.
    const int32_t last =
        static_cast<int32_t>(std::min<int64_t>(ANTIALIAS_TAPS, int64_t{count} - k + half));
    double y = 0.0;
    for (int32_t m = first; m < last; ++m) y += taps[m] * x[k - half + m];
    // Clamped first, since converting an out-of-range double to int16_t is undefined.
    if (y > 32767.0) {
      y = 32767.0;
      ++clipped;
    } else if (y < -32768.0) {
      y = -32768.0;
      ++clipped;
    }
    wave[k] = static_cast<int16_t>(y);
  }
  if (clipped > 0)
    ctl_message(MSG_INFO, LEVEL_NOISY, "Saturation %2.3f %%.",
                static_cast<double>(clipped) * 100.0 / count);
}
