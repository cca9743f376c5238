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

// Sums of stored values inside the networks are exact (they do not wrap);
// every value stored or output is truncated toward zero and saturates at
// the int32 range.
struct ReverbState {
  alignas(16) int32_t reverb_input[REVERB_BUFFER_VALUES];
  alignas(16) int32_t reverb_dry[REVERB_BUFFER_VALUES];
  // The lines, each entry the left and the right line's value at one
  // position (both sides share the position).
  alignas(16) int32_t a[REVERB_CAPACITY_A][2];
  alignas(16) int32_t b[REVERB_CAPACITY_B][2];
  alignas(16) int32_t c[REVERB_CAPACITY_C][2];
  alignas(16) int32_t d[REVERB_CAPACITY_D][2];
  ReverbLengths length;
  // One position per line letter, shared by its left and right line.
  int32_t pos_a, pos_b, pos_c, pos_d;
  int32_t fb_left, lp_left, fb_right, lp_right;
  // The high-pass states are differences of two int32 values: exact, and
  // beyond the int32 range at the extremes.
  double hp_left, hp_right;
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

// reverb_send and reverb_process without vector instructions, for machines
// without them; results are the same value for value.
void reverb_send_scalar(const int32_t* buffer, int32_t count, int32_t level);
void reverb_process_scalar(int32_t* block, int32_t count);
