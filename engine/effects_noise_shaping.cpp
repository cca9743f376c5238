#include "engine/effects_noise_shaping.h"

#include <algorithm>

#include "common/settings.h"
#include "engine/engine_state.h"


namespace {

constexpr int STEP_SHIFT = 21;  // one 8-bit step of the 32-bit mix

// One channel's values at a stride, with that channel's error history.
void shape_channel(int32_t* values, int32_t count, int32_t stride, const int32_t (&c)[4],
                   int32_t (&e)[4]) {
  int32_t e1 = e[0], e2 = e[1], e3 = e[2], e4 = e[3];
  for (int32_t i = 0; i < count; i += stride) {
    // 64 bits: a full-scale value plus the feedback can pass int32.
    const int64_t x = int64_t{values[i]} + int64_t{c[0]} * e1 + int64_t{c[1]} * e2 +
                      int64_t{c[2]} * e3 + int64_t{c[3]} * e4;
    const int64_t level = x >> STEP_SHIFT;
    const int64_t q = std::clamp<int64_t>(level, -128, 127);
    values[i] = static_cast<int32_t>(q * (int64_t{1} << STEP_SHIFT));
    // The error is taken before the clip: a clipped passage must not feed
    // an ever-growing error back into the signal.
    e4 = e3, e3 = e2, e2 = e1;
    e1 = static_cast<int32_t>(x - level * (int64_t{1} << STEP_SHIFT));
  }
  e[0] = e1, e[1] = e2, e[2] = e3, e[3] = e4;
}

}  // namespace

NoiseShapingCoefficients noise_shaping_coefficients(int32_t degree) {
  switch (degree) {
    case 1: return {{1, 0, 0, 0}};
    case 2: return {{2, -1, 0, 0}};
    case 3: return {{3, -3, 1, 0}};
    case 4: return {{4, -6, 4, -1}};
    default: return {{0, 0, 0, 0}};
  }
}

void reset_noise_shaping() { engine.effects.noise_shaping = {}; }

void noise_shape(int32_t* block, int32_t frames) {
  const int32_t degree = settings.noise_shaping;
  if (degree < 1 || degree > 4 || frames <= 0) return;
  const auto k = noise_shaping_coefficients(degree);
  NoiseShapingState& st = engine.effects.noise_shaping;
  if (engine.output.mono()) {
    shape_channel(block, frames, 1, k.c, st.left);
  } else {
    shape_channel(block, 2 * frames, 2, k.c, st.left);
    shape_channel(block + 1, 2 * frames - 1, 2, k.c, st.right);
  }
}
