// Pitch: frequencies and sample increments; resampling with interpolation.
#pragma once

#include "engine/render_context.h"
#include <array>
#include <cstdint>

#include "instruments/instrument.h"

struct Voice;

// 2^(k / 3072), k = 0..255, and 2^(k / 12), k = 0..127.
extern const std::array<double, 256> bend_fine;
extern const std::array<double, 128> bend_coarse;

// The frequency factor of a pitch offset in 1/8192 semitone.
double pitch_factor(int32_t offset);

// The position step per output sample (12 fraction bits) that plays a
// sample recorded at `recorded_rate` with root `pitch_freq` at `frequency`
// (both milli-Hz) on an output at `rate`, before rounding.
double increment_for(int32_t frequency, const Sample& sample, int32_t rate);

void recompute_frequency(const RenderContext& ctx, Voice& voice);
// A voice that played a pre-resampled copy goes back to the copy's source
// at the same place (its step must then be recomputed); nothing for others.
void leave_cache_copy(Voice& voice);
// A voice whose sample has an `after_release` goes on in that one from where
// it is (off a cache copy first): a position past the new loop's end is
// brought into the loop, and the voice moves forwards unless the new loop is
// ping-pong and the position within it.  Its step is recomputed.
void leave_sustain_loop(const RenderContext& ctx, Voice& voice);
// The voice's next n samples (n shrinks when a sample without loop ends, and
// the voice's timeout becomes 1).  n is at most RESAMPLE_MAX; the result
// stays valid until the next call.
constexpr int RESAMPLE_MAX = 4096;
const int16_t* resample_voice(const RenderContext& ctx, Voice& voice, int* n);
int32_t vibrato_step(const RenderContext& ctx, Voice& voice, int backwards);

// ---- The span resampler, apart from voices ----------------------------

enum LoopMode : int {
  LOOP_NONE = 0,
  LOOP_FORWARD = 1,
  LOOP_PINGPONG = 2,
};

// One waveform's data and geometry (12 fraction bits).
struct ResampleSource {
  const int16_t* data = nullptr;
  SamplePos loop_begin = 0;
  SamplePos loop_finish = 0;
  SamplePos wave_length = 0;
};
ResampleSource resample_source(const Sample& sample);

struct ResampleOptions {
  LoopMode mode = LOOP_NONE;
  bool four_point = true;   // 4-point interpolation (else linear)
  // A pre-resampled copy read at step 4096: whole samples while the position
  // has no fraction; its data hold the wave on past the loop points, so the
  // interpolation after a fractional wrap reads the data as they are.
  bool whole_samples = false;
};

// Produces up to n samples from `offset` moving by `increment` into out and
// stores both back (the increment changes sign when a ping-pong loop turns).
// Returns the number produced: n, or fewer when a sample played without loop
// reaches its end (offset >= wave_length afterwards).  Always advances: a zero
// increment moves by 1/4096 sample, a loop whose end is not after its start
// plays as no loop.
int resample_span(const ResampleSource& source, const ResampleOptions& options,
                  SamplePos* offset, int32_t* increment, int16_t* out, int n);

// The two interpolations of one output sample at position p.
int16_t interpolate_linear(const int16_t* data, SamplePos p);
int16_t interpolate_4point(const int16_t* data, SamplePos p);
