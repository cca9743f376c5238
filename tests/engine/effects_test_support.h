// Helpers for the effect tests: the settings and the output format that the
// effects read, put back when a test ends.
#pragma once

#include <cstdint>
#include <vector>

#include "common/settings.h"
#include "engine/effects.h"
#include "output/play_mode.h"

class EffectsGuard {
 public:
  // Selects a stereo 16-bit output at `rate` with every effect off.
  explicit EffectsGuard(int32_t rate = 44100, int32_t encoding = ENC_16BIT | ENC_SIGNED)
      : saved_settings_(settings), mode_(play_mode), rate_(play_mode->rate),
        encoding_(play_mode->encoding) {
    settings.reverb_control = 0;
    settings.delay_mode = -1;
    settings.noise_shaping = 0;
    settings.buffer_bits = 12;
    play_mode->rate = rate;
    play_mode->encoding = encoding;
    reset_output_effects();
  }
  ~EffectsGuard() {
    settings = saved_settings_;
    play_mode = mode_;
    play_mode->rate = rate_;
    play_mode->encoding = encoding_;
    reset_output_effects();
  }
  EffectsGuard(const EffectsGuard&) = delete;
  EffectsGuard& operator=(const EffectsGuard&) = delete;

 private:
  Settings saved_settings_;
  PlayMode* mode_;
  int32_t rate_, encoding_;
};

// Interleaved stereo frames from per-frame left and right functions.
template <typename L, typename R>
std::vector<int32_t> stereo(int32_t frames, L left, R right) {
  std::vector<int32_t> v(2 * static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i) v[2 * i] = left(i), v[2 * i + 1] = right(i);
  return v;
}
