// Delay: shifts one stereo channel by a few milliseconds, or rotates the
// delay between the channels with slow cross-fades.  The delay never
// exceeds one full block: only the tail of the previous block is kept.
#pragma once

#include <cstdint>

constexpr int32_t DELAY_MEMORY_VALUES = 8192;

struct DelayState {
  int32_t delay_memory[DELAY_MEMORY_VALUES];
  int32_t scratch[DELAY_MEMORY_VALUES];  // the zero-padded copy of a block
  // Rotation (mode 2).  Lives for the whole process: no reset touches it.
  int32_t phase;           // 0..5
  int64_t frame_counter;
  int64_t phase_length;    // frames; 0 before the first use
  double ga, gb, dg;
};

// Values (2 per frame) by which the block is delayed at this rate and time,
// before the limit of one block: 2 x truncate(rate x msec / 1000).
int64_t delay_values(int32_t rate, int32_t msec);

// With a null block: clears the delay memory.  Otherwise delays `frames`
// stereo frames in place by settings.delay_mode and settings.delay_time_ms
// at the engine's output rate; mono output is left alone.
void delay_effect(int32_t* block, int32_t frames);
