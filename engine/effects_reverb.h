// Reverb: a network of four circular delay lines per side with feedback,
// high-pass and low-pass stages.  Stereo input arrives through two
// accumulators (wet send and dry sum) that any number of reverb_send calls
// fill; the mono network works on the block itself.
#pragma once

#include <cstdint>

// What the networks' output stages give the direct sound: the stereo
// network 0.55 of the dry sum, the mono one 0.7 of the block.  Output
// without reverb keeps the same level (apply_output_effects).
constexpr double REVERB_DRY_GAIN = 0.55;
constexpr double REVERB_MONO_DRY_GAIN = 0.7;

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
  alignas(64) int32_t reverb_input[REVERB_BUFFER_VALUES];
  alignas(64) int32_t reverb_dry[REVERB_BUFFER_VALUES];
  // The lines: at 2 x position the left line's value, after it the right
  // line's (both sides share the position).  They hold int32 values, kept
  // as doubles (exactly) because the networks compute in doubles.
  alignas(64) double a[2 * REVERB_CAPACITY_A];
  alignas(64) double b[2 * REVERB_CAPACITY_B];
  alignas(64) double c[2 * REVERB_CAPACITY_C];
  alignas(64) double d[2 * REVERB_CAPACITY_D];
  ReverbLengths length;
  // One position per line letter, shared by its left and right line.
  int32_t pos_a, pos_b, pos_c, pos_d;
  int32_t fb_left, lp_left, fb_right, lp_right;
  // The high-pass states are differences of two int32 values: exact, and
  // beyond the int32 range at the extremes.
  double hp_left, hp_right;
  // The right side's last D and B taps, fed into the next frame's left side.
  int32_t cross_d, cross_b;
  // False while every line value and register is 0 (after a reset, or once
  // the network has died away), so that blocks without wet input need not
  // run it; frames since the last wet input.
  bool stirred;
  int32_t quiet_frames;
};

// Knobs and a count of the stereo network's vector forms, for tests and
// measurements: the widest form reverb_process may use (where the processor
// has it), how many frames a segment of a stretch starts before its own in
// the widest form (fewer make restarts likely), and how many segments it
// ran again.
enum ReverbForm { REVERB_PLAIN, REVERB_SSE41, REVERB_AVX512 };
struct ReverbVector {
  int32_t widest = REVERB_AVX512;
  int32_t early_frames = 8;
  int64_t restarts = 0;
};
extern ReverbVector reverb_vector;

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
// without them; results are the same value for value (a line value may be
// held as -0 by one and as 0 by the other).
void reverb_send_scalar(const int32_t* buffer, int32_t count, int32_t level);
void reverb_process_scalar(int32_t* block, int32_t count);
