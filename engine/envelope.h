// Voice levels: amplitude from volumes and panning, the six-stage envelope,
// tremolo, and the integer mix levels the mixer multiplies by.
#pragma once

#include "engine/render_context.h"
#include <array>
#include <cstdint>

struct Voice;

// 2^(-6 (127 - i) / 127) for the default and GM modes, 2^(-8 (127 - i) / 127)
// for GS and XG, indexed by envelope level >> 23.
extern const std::array<double, 128> volume_curve_default;
extern const std::array<double, 128> volume_curve_gs;
// sin(i pi / 512), i = 0..256.
extern const std::array<double, 257> sine_quarter;

// Sine of an integer phase with 1024 steps per period.
inline double lookup_sine(int32_t x) {
  const int32_t i = x & 255;
  switch ((x >> 8) & 3) {
    case 0: return sine_quarter[i];
    case 1: return sine_quarter[256 - i];
    case 2: return -sine_quarter[i];
    default: return -sine_quarter[256 - i];
  }
}

// One envelope step in 64 bits: the level after adding `increment`, clamped
// to the level range, and whether the stage has reached its target (passed
// above it going up, reached or passed below it going down).
struct EnvelopeStep {
  int32_t volume;
  bool stage_ended;
};
EnvelopeStep envelope_step(int32_t volume, int32_t increment, int32_t target);

// The tremolo factor 1 - 2^-17 x depth x (1 + sine(phase >> 5)).
double tremolo_factor(int32_t depth, int32_t phase);

// The voice's levels over time.  These work on the voice and what the render
// context gives of its engine; a result of 1 says the voice has ended, and the
// owner of its slot frees it (end_voice).

// Left/right levels before envelope and tremolo, and the pan mode.
void recompute_amplitude(const RenderContext& ctx, Voice& voice);
// The mix levels from the levels, the tremolo and the envelope.  1 when a
// released voice has become inaudible.
int apply_envelope_to_amplitude(Voice& voice);
// Starts the envelope stage `envelope_stage`; 1 when the envelope finished.
int next_envelope_stage(const RenderContext& ctx, Voice& voice);
// One control step: envelope, tremolo, levels.  1 when the voice has ended.
int control_step(const RenderContext& ctx, Voice& voice);
