// Anti-aliasing low-pass filter for waveforms that will be played at an
// output rate below their recording rate: a 20-tap Kaiser-windowed sinc,
// run once per waveform at load time.
#pragma once

#include <cstdint>

constexpr int ANTIALIAS_TAPS = 20;

// The zeroth-order modified Bessel function of the first kind, by its
// power series (at most 26 terms, stopping below 1e-8 of the sum).
double bessel_i0(double z);

// The taps for a cutoff of `cutoff` (output rate / recording rate), symmetric
// about the point between taps 9 and 10.
void antialias_design(double cutoff, double (&taps)[ANTIALIAS_TAPS]);

// Filters `count` samples of `wave` in place for playing a waveform recorded
// at `recorded_rate` at `output_rate`; nothing is filtered when the output
// rate is not below the recording rate.
void antialias_sample(int16_t* wave, int32_t count, int32_t recorded_rate, int32_t output_rate);
