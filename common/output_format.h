// What the song readers, the instrument loaders and the engine know of the
// output: one value, made by the output layer from the selected mode when it
// opens and again when its rate or mode changes, and handed down from there.
#pragma once

#include <algorithm>
#include <cstdint>

struct OutputFormat {
  int32_t rate = 32000;        // output frames per second
  int32_t channels = 2;        // 1 (mono) or 2 (interleaved stereo)
  int32_t control_ratio = 32;  // output samples per control step, 1..255
  int32_t encoding = 0;        // the output mode's ENC_* bits
  bool realtime = false;       // the output plays as it is fed (a device)

  bool mono() const { return channels == 1; }
};

// The control ratio for a rate when none is set: rate / 1000 within 1..255.
inline int32_t default_control_ratio(int32_t rate) { return std::clamp(rate / 1000, 1, 255); }
