// Noise shaping for 8-bit linear output: requantises the mix onto the 8-bit
// grid with error feedback, moving the quantisation noise towards high
// frequencies.
#pragma once

#include <cstdint>

struct NoiseShapingState {
  // Past errors e1..e4 of the left (or mono) and the right channel.
  int32_t left[4];
  int32_t right[4];
};

// Error-feedback coefficients c1..c4 of a degree 1..4: the noise transfer is
// (1 - z^-1)^degree.
struct NoiseShapingCoefficients {
  int32_t c[4];
};
NoiseShapingCoefficients noise_shaping_coefficients(int32_t degree);

void reset_noise_shaping();

// Requantises `frames` frames of the block (interleaved unless ENC_MONO) with
// settings.noise_shaping as the degree; degree 0 leaves the block alone.
void noise_shape(int32_t* block, int32_t frames);
