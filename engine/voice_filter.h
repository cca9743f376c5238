// A resonant two-pole low-pass for one voice, run on its resampled samples
// at the output rate.  The owner sets cutoff and resonance as often as it
// likes (once per control step); coefficients are made again only when
// they change.  The state is plain data: a voice copied or moved keeps it.
#pragma once

#include <cstdint>

struct VoiceLowPass {
  bool on = false;  // off: process() passes the samples through
  double cutoff_hz = -1.0, peak_db = -1.0, rate = 0.0;  // what the coefficients were made for
  double q = 0.7071067811865476;                          // the biquad's Q for peak_db
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  // Cutoff in Hz (held within 20 Hz .. 0.45 x rate) and the height of the
  // resonance peak above the pass band in dB (0: no peak, a Butterworth
  // response).  Turns the filter on.
  void set(double cutoff_hz, double peak_db, double rate);
  // n samples from `in` into `out` (they may be the same); returns `out`,
  // or `in` when the filter is off.
  const int16_t* process(const int16_t* in, int16_t* out, int n);
  // Forgets the past samples (a new note).
  void clear() { x1 = x2 = y1 = y2 = 0; }
};
