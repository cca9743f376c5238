// Envelopes, tremolo, amplitude and the mixing of voices into the 32-bit buffer.
#pragma once

#include <cstdint>

void recompute_amplitude(int v);
int apply_envelope_to_amplitude(int v);
int next_envelope_stage(int v);
// Renders n frames at the engine's write position and advances current_sample.
void mix_block(int n);
void mix_voice(int32_t* buffer, int v, int n);
