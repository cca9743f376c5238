// Arithmetic shared by the output effects: the mix is signed 32-bit, the
// effect networks compute in doubles and truncate back.
#pragma once

#include <cstdint>

// Truncates toward zero; values beyond int32 saturate instead of being
// undefined (a loud mix can push a network past full scale).
inline int32_t truncate_to_int32(double x) {
  x = x < -2147483648.0 ? -2147483648.0 : x;
  x = x > 2147483647.0 ? 2147483647.0 : x;
  return static_cast<int32_t>(x);
}

// Integer sum with 32-bit wrap-around, as the mix itself behaves, without
// signed overflow.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
