// What the render path (the per-voice mixers, envelopes, resampling and
// SoundFont voices) reads of the engine it renders for, handed down by the
// caller instead of taken from the one engine: mix_block makes it from its
// engine for a block, a control-path caller from its own engine for a call.
// The members refer to the engine's own values, so a context made once sees
// them as they are when it is read.
#pragma once

#include <cstdint>

#include "common/output_format.h"

struct Channel;

struct RenderContext {
  const OutputFormat& output;   // rate, control ratio, mono
  Channel* channels;            // the engine's 32 channels
  const double& master_gain;
  const int32_t& master_fine_tuning;    // 1/8192 semitone about 8192
  const int32_t& master_coarse_tuning;  // semitones about 64
  const bool& reduce_quality;           // linear interpolation instead of 4-point
  // The SoundFont voices' change counters (EngineState::controller_serial,
  // channel_serial).
  const uint32_t& controller_serial;
  const uint32_t* channel_serial;
  // Frames mixed per voice, summed (EngineState::voice_samples).
  int64_t& voice_samples;
};
