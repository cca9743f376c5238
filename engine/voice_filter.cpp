#include "engine/voice_filter.h"

#include <algorithm>
#include <cmath>

void VoiceLowPass::set(double hz, double db, double output_rate) {
  on = true;
  hz = std::clamp(hz, 20.0, 0.45 * output_rate);
  db = std::max(db, 0.0);
  if (hz == cutoff_hz && db == peak_db && output_rate == rate) return;
  if (db != peak_db) {
    // The peak of a biquad low-pass is H = Q / sqrt(1 - 1 / (4 Q^2));
    // solved for Q, H = 1 (0 dB) gives Q = 1/sqrt 2.
    const double h = std::pow(10.0, db / 20.0);
    q = std::sqrt((h * h + h * std::sqrt(std::max(h * h - 1.0, 0.0))) / 2.0);
  }
  cutoff_hz = hz;
  peak_db = db;
  rate = output_rate;
  const double w = 2.0 * M_PI * hz / rate;
  const double alpha = std::sin(w) / (2.0 * q);
  const double cw = std::cos(w);
  const double a0 = 1.0 + alpha;
  b1 = (1.0 - cw) / a0;
  b0 = b1 / 2.0;
  b2 = b0;
  a1 = -2.0 * cw / a0;
  a2 = (1.0 - alpha) / a0;
}

const int16_t* VoiceLowPass::process(const int16_t* in, int16_t* out, int n) {
  if (!on) return in;
  auto sample = [](double y) {
    return static_cast<int16_t>(y < -32768.0 ? -32768.0 : (y > 32767.0 ? 32767.0 : y));
  };
  double p1 = x1, p2 = x2, q1 = y1, q2 = y2;
  // Two outputs at a time, both from the two outputs before them, so that
  // they wait for the past together:
  //   y[n+1] = B[n+1] - a1 B[n] + (a1^2 - a2) y[n-1] + a1 a2 y[n-2].
  const double c1 = a1 * a1 - a2, c2 = a1 * a2;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    const double x0 = in[i], x1n = in[i + 1];
    const double f0 = b0 * x0 + b1 * p1 + b2 * p2;
    const double f1 = b0 * x1n + b1 * x0 + b2 * p1;
    const double y0 = (f0 - a2 * q2) - a1 * q1;
    const double y1n = (f1 - a1 * f0) + (c1 * q1 + c2 * q2);
    p2 = x0;
    p1 = x1n;
    q2 = y0;
    q1 = y1n;
    out[i] = sample(y0);
    out[i + 1] = sample(y1n);
  }
  for (; i < n; ++i) {
    const double x = in[i];
    const double y = (b0 * x + b1 * p1 + b2 * p2 - a2 * q2) - a1 * q1;
    p2 = p1;
    p1 = x;
    q2 = q1;
    q1 = y;
    out[i] = sample(y);
  }
  x1 = p1;
  x2 = p2;
  // A silent voice lets the state settle to 0 rather than to denormals.
  y1 = std::fabs(q1) < 1e-20 ? 0.0 : q1;
  y2 = std::fabs(q2) < 1e-20 ? 0.0 : q2;
  return out;
}
