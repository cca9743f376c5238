// The output effect chain that the audio queue runs on every block before it
// is encoded: reverb (for the whole output), delay and 8-bit noise shaping.
// The per-channel reverb of stereo output is fed by the mixer instead
// (engine/effects_reverb.h).  Chorus is not an output effect: it is made by
// doubling voices.
#pragma once

#include <cstdint>

// The send level that the whole-output reverb of settings.reverb_control 2
// gives a stereo mix: the level of a channel that sets none.
constexpr int32_t GLOBAL_REVERB_LEVEL = 54;

// The whole chain over `frames` frames (interleaved stereo unless ENC_MONO),
// in place, by the settings and the engine's output encoding and rate.
void apply_output_effects(int32_t* block, int32_t frames);

// Reverb lines and registers, accumulators, delay memory and noise-shaping
// errors back to zero (the delay's rotation phase carries on).
void reset_output_effects();

// Installs the effects where the audio queue and the sample loaders call
// them: the chain and its reset, the anti-alias filter and the load-time
// pre-resampling of fixed-note samples.  Called once at start-up.
void install_output_effects();
