// Mixing voices into the engine's signed 32-bit buffer: one block at a time,
// with envelopes and tremolo advanced every control_ratio samples, dying
// voices faded out, and per-channel buffers for the reverb sends.
#pragma once

#include "engine/render_context.h"
#include <cstdint>

#include "engine/envelope.h"

struct Engine;

// Renders n frames at the engine's write position and advances current_sample.
// With per-channel reverb (reverb_control 1, stereo output) each channel's
// voices go through the reverb with the channel's send level, and the block
// becomes the reverb's output.
void mix_block(Engine& engine, int n);
// Adds n frames of one voice to buffer (interleaved stereo, or mono).  True
// when the voice has ended meanwhile (faded out, or its envelope finished or
// fell silent): the caller frees its slot (end_voice).
bool mix_voice(const RenderContext& ctx, int32_t* buffer, Voice& voice, int n);
// The same with a reverb send bus: a SoundFont voice puts its reverb send's
// share into `wet` and the rest into `buffer` (null: all into buffer).
bool mix_voice_to(const RenderContext& ctx, int32_t* buffer, int32_t* wet, Voice& voice, int n);
// The sustain timeout and sample-end test made after a voice is mixed.
void check_voice_timeout(Engine& engine, int v);

// ---- Span mixers: out += sample x level, wrapping like the hardware -----

// Mono output: one value per frame.
void mix_span_mono(int32_t* out, const int16_t* in, int n, int32_t level);
// Interleaved stereo with a level per side.
void mix_span_stereo(int32_t* out, const int16_t* in, int n, int32_t left, int32_t right);
// One side of interleaved stereo (side 0 left, 1 right).
void mix_span_side(int32_t* out, const int16_t* in, int n, int32_t level, int side);
// A fade: before each sample the level moves by step and stops at 0.
// Returns the level reached.
int32_t mix_span_fade(int32_t* out, int stride, const int16_t* in, int n, int32_t level,
                      int32_t step);
