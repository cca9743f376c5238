// Reverb: a network of four circular delay lines per side with feedback,
// high-pass and low-pass stages.  Stereo input arrives through two
// accumulators (wet send and dry sum) that any number of reverb_send calls
// fill; the mono network works on the block itself.
#pragma once

#include <cstdint>

// Values the accumulators hold: one full block of 4096 stereo frames.
constexpr int32_t REVERB_BUFFER_VALUES = 8192;

// Per-side capacities of the lines A, B, C and D (the lengths at 65000 Hz,
// rounded up).
constexpr int32_t REVERB_CAPACITY_A = 344;
constexpr int32_t REVERB_CAPACITY_B = 684;
constexpr int32_t REVERB_CAPACITY_C = 2868;
constexpr int32_t REVERB_CAPACITY_D = 1368;

struct ReverbLengths {
  int32_t a, b, c, d;
  bool operator==(const ReverbLengths&) const = default;
};

struct ReverbState {
  int32_t reverb_input[REVERB_BUFFER_VALUES];
  int32_t reverb_dry[REVERB_BUFFER_VALUES];
  int32_t a_left[REVERB_CAPACITY_A], a_right[REVERB_CAPACITY_A];
  int32_t b_left[REVERB_CAPACITY_B], b_right[REVERB_CAPACITY_B];
  int32_t c_left[REVERB_CAPACITY_C], c_right[REVERB_CAPACITY_C];
  int32_t d_left[REVERB_CAPACITY_D], d_right[REVERB_CAPACITY_D];
  ReverbLengths length;
  // One position per line letter, shared by its left and right line.
  int32_t pos_a, pos_b, pos_c, pos_d;
  int32_t fb_left, hp_left, lp_left;
  int32_t fb_right, hp_right, lp_right;
  // The right side's last D and B taps, fed into the next frame's left side.
  int32_t cross_d, cross_b;
};

extern ReverbState reverb_state;

// Line lengths for an output rate (clamped to 4000..65000 first).
ReverbLengths reverb_line_lengths(int32_t rate);

// Clears lines, registers, positions and accumulators; sizes the lines.
void reverb_reset(int32_t rate);

// Adds `count` values of `buffer` to the accumulators with send level
// 0..127; the buffer is not changed.  At most REVERB_BUFFER_VALUES values.
void reverb_send(const int32_t* buffer, int32_t count, int32_t level);

// The stereo network over `count` interleaved values (count / 2 frames):
// the block is replaced by the dry sum at 0.55 plus the wet signal, and
// the accumulators it covers are left zero.
void reverb_process(int32_t* block, int32_t count);

// The mono network over `count` values, in place.
void reverb_process_mono(int32_t* block, int32_t count);
