#include "engine/effects.h"

#include <algorithm>

#include "common/settings.h"
#include "engine/antialias.h"
#include "engine/effects_delay.h"
#include "engine/effects_noise_shaping.h"
#include "engine/effects_reverb.h"
#include "engine/engine_state.h"
#include "engine/resample_cache.h"
#include "instruments/instrument.h"
#include "output/audio_queue.h"
#include "output/encoding.h"

namespace {

// The direct sound at the level the reverb's output stage gives it, for a
// mix the reverb does not run on: a song is as loud with the reverb off as
// with it on (and does not clip for want of it).  In single precision (four
// values a step): its error stays below a hundredth of a 16-bit step.
// (The same products in eight or sixteen lanes where the processor has
// AVX2 or AVX-512: one rounding each, no fused steps.)
inline __attribute__((always_inline)) void keep_dry_level_with(int32_t* block, int32_t values, float g) {
  for (int32_t i = 0; i < values; ++i) {
    block[i] = static_cast<int32_t>(g * static_cast<float>(block[i]));
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx512f,prefer-vector-width=512"))) __attribute__((noinline))
void keep_dry_level_avx512(int32_t* block, int32_t values, float g) {
  keep_dry_level_with(block, values, g);
}
__attribute__((target("avx2"))) __attribute__((noinline)) void keep_dry_level_avx2(int32_t* block, int32_t values,
                                                                                   float g) {
  keep_dry_level_with(block, values, g);
}
#endif

void keep_dry_level(int32_t* block, int32_t values, double gain) {
  const float g = static_cast<float>(gain);
#if defined(__x86_64__) && defined(__GNUC__)
  static const int width = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 4;
  if (width == 16) return keep_dry_level_avx512(block, values, g);
  if (width == 8) return keep_dry_level_avx2(block, values, g);
#endif
  keep_dry_level_with(block, values, g);
}

}  // namespace

void apply_output_effects(int32_t* block, int32_t frames) {
  if (!block || frames <= 0) return;
  const int32_t encoding = engine.output.encoding;
  const int32_t control = settings.reverb_control;
  if (control == 0 && engine.pcm_mode == 0) {
    // (A PCM file played instead of the song keeps its own level.)
    const bool mono = encoding & ENC_MONO;
    keep_dry_level(block, mono ? frames : 2 * frames,
                   mono ? REVERB_MONO_DRY_GAIN : REVERB_DRY_GAIN);
  }
  if (control != 0) {
    if (encoding & ENC_MONO) {
      reverb_process_mono(block, frames);
    } else if (control < 0 || control == 2) {
      const int32_t level = control < 0 ? std::min(-control, 127) : GLOBAL_REVERB_LEVEL;
      constexpr int32_t most = REVERB_BUFFER_VALUES / 2;
      for (int32_t done = 0; done < frames; done += most) {
        const int32_t values = 2 * std::min(most, frames - done);
        reverb_send(block + 2 * done, values, level);
        reverb_process(block + 2 * done, values);
      }
    }
  }
  delay_effect(block, frames);
  if (!(encoding & (ENC_16BIT | ENC_ULAW | ENC_ALAW))) noise_shape(block, frames);
}

void reset_output_effects() {
  reverb_reset(engine.output.rate);
  delay_effect(nullptr, 0);
  reset_noise_shaping();
}

void install_output_effects() {
  audio_queue_hooks.apply_output_effects = apply_output_effects;
  audio_queue_hooks.reset_output_effects = reset_output_effects;
  sample_load_hooks.antialias_sample = antialias_sample;
  sample_load_hooks.pre_resample_sample = pre_resample_sample;
}
