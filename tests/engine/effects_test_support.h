// Helpers for the effect tests: the settings and the engine's output format
// that the effects read, put back when a test ends.
#pragma once

#include <cstdint>
#include <vector>

#include "common/settings.h"
#include "engine/effects.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "output/play_mode.h"

class EffectsGuard {
 public:
  // Selects a stereo 16-bit output at `rate` with every effect off.
  explicit EffectsGuard(int32_t rate = 44100, int32_t encoding = ENC_16BIT | ENC_SIGNED)
      : saved_settings_(settings), saved_output_(engine.output) {
    settings.reverb_control = 0;
    settings.delay_mode = -1;
    settings.noise_shaping = 0;
    settings.buffer_bits = 12;
    PlayMode mode = wav_play_mode;
    mode.rate = rate;
    mode.encoding = encoding;
    set_engine_output(output_format_of(mode));
    reset_output_effects();
  }
  ~EffectsGuard() {
    settings = saved_settings_;
    set_engine_output(saved_output_);
    reset_output_effects();
  }
  EffectsGuard(const EffectsGuard&) = delete;
  EffectsGuard& operator=(const EffectsGuard&) = delete;

 private:
  Settings saved_settings_;
  OutputFormat saved_output_;
};

// Interleaved stereo frames from per-frame left and right functions.
template <typename L, typename R>
std::vector<int32_t> stereo(int32_t frames, L left, R right) {
  std::vector<int32_t> v(2 * static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i) v[2 * i] = left(i), v[2 * i + 1] = right(i);
  return v;
}
