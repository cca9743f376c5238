// The inner loops of resampling and mixing, in a portable form and in forms
// for the vector units of the machine, chosen once at start-up.  Every form
// gives the same values as the portable one, bit for bit.
#pragma once

#include <cstdint>

#include "instruments/instrument.h"

// A run of one voice's resampling within a span of positions that start at
// `base` (a sample index): output k is taken at rel + k x step (12 fraction
// bits, counted from base), and every such position lies in 0..2^31-1.
struct KernelTable {
  const char* name;
  // 4-point interpolation; the points base[i-1..i+2] are readable.  Returns
  // false when the run's intermediate values may have passed 32 bits (only
  // extreme full-scale data): the run must then be made again in 64 bits.
  bool (*cubic)(const int16_t* base, uint32_t rel, int32_t step, int count, int16_t* out);
  // Linear interpolation; base[i] and base[i+1] are readable.
  void (*linear)(const int16_t* base, uint32_t rel, int32_t step, int count, int16_t* out);
  // Six points with fixed weights (14 fraction bits, the sum of their
  // magnitudes below 2): out[k] = (sum of weights[m] x base[k - 2 + m],
  // m = 0..5, + 8192) >> 14, clipped to 16 bits; base[-2..count + 2] are
  // readable.  Reading a pre-resampled copy at a fixed fraction.
  void (*fixed6)(const int16_t* base, const int16_t* weights, int count, int16_t* out);
  // out (interleaved left, right) += in x left, in x right; levels 0..32767.
  void (*mix_stereo)(int32_t* out, const int16_t* in, int n, int32_t left, int32_t right);
  // out += in x level; level 0..32767.
  void (*mix_mono)(int32_t* out, const int16_t* in, int n, int32_t level);
  // The same for float samples (a voice's filter output, which a resonance
  // can lift far past the 16-bit range): each product held within
  // +-FILTERED_PRODUCT_LIMIT, then rounded toward zero.
  void (*mix_stereo_float)(int32_t* out, const float* in, int n, float left, float right);
  void (*mix_mono_float)(int32_t* out, const float* in, int n, float level);
  // mix_stereo_float into two buffers at once, each with its own levels
  // (a voice's dry and reverb shares); the buffers do not overlap.
  void (*mix_stereo_float_two)(int32_t* out, int32_t* wet, const float* in, int n, float left, float right,
                               float wet_left, float wet_right);
};

// The most a filtered sample times its level may add: four times the mix's
// full scale (2^28), so a loud resonant voice clips instead of wrapping.
constexpr float FILTERED_PRODUCT_LIMIT = 1073741824.0f;

// The portable forms.
extern const KernelTable portable_kernels;
// The forms for this machine: the best that its processor supports.
const KernelTable& kernels();
// Every form this machine can run, the portable one first; null-terminated.
const KernelTable* const* runnable_kernels();
// Makes `table` (one of runnable_kernels()) the forms in use, so that a
// comparison can run the whole engine on each; null returns to the best.
void use_kernels(const KernelTable* table);

// 4-point and linear runs at any 64-bit position p (either direction of
// step), split into spans the tables can take.
void cubic_span(const int16_t* data, SamplePos p, int32_t step, int count, int16_t* out);
void linear_span(const int16_t* data, SamplePos p, int32_t step, int count, int16_t* out);

// Six-point Lagrange weights (14 fraction bits, summing to 16384) for the
// fraction f (0..4095) between the third and the fourth point.
void lagrange6_weights(int32_t f, int16_t* weights);
// The same, made once for every fraction.
const int16_t* lagrange6_table(int32_t f);

// The 4-point value at position f (0..4095) between q1 and q2, in 64 bits.
int16_t cubic_point(int32_t q0, int32_t q1, int32_t q2, int32_t q3, int32_t f);
