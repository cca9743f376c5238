// Pitch: frequencies and sample increments; resampling with interpolation.
#pragma once

#include <cstdint>

void recompute_frequency(int v);
// The voice's next n samples (n shrinks when a sample without loop ends).
const int16_t* resample_voice(int v, int* n);
int32_t vibrato_step(int v, int backwards);
