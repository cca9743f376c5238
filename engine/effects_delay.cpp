/*
 * Replaces a channel's values in place with earlier input, taken from a scratch copy of the
 * current piece or, for its first values, from the tail the piece before left in the engine's
 * shared state. Each call is cut into pieces that must run in playback order, as each reads the
 * old tail and then stores its own. The rotation's clock and gains live in the same state and
 * carry on from call to call.
 */
#include "engine/effects_delay.h"

#include <algorithm>
#include <cstring>

#include "common/settings.h"
#include "engine/effects_math.h"
#include "engine/engine_state.h"


namespace {

DelayState& s = engine.effects.delay;

// At most 4096 frames, so a padded stereo piece of 8192 values just fits delay_memory and scratch.
int32_t block_frames() { return 1 << std::clamp(settings.buffer_bits, 0, 12); }

// Moves the rotation to its next phase (table of phases in delay_piece).
void next_rotation_phase(int64_t rate) {
  // The order is 0, 2, 3, 1, 4, 5 and round again. ga weighs the delayed signal and gb the direct
  // one; each fade sets both afresh, so rounding from the per-frame steps does not build up.
  switch (s.phase) {
    case 0:
      s.phase = 2, s.phase_length = rate, s.ga = 1.0, s.gb = 0.0;
      s.dg = 1.0 / static_cast<double>(s.phase_length);
      break;
    case 2:
      s.phase = 3, s.ga = 0.0, s.gb = 1.0;
      s.dg = -1.0 / static_cast<double>(s.phase_length);
      break;
    case 3:
      s.phase = 1, s.phase_length = 10 * rate;
      break;
    case 1:
      s.phase = 4, s.phase_length = rate, s.ga = 0.0, s.gb = 1.0;
      s.dg = -1.0 / static_cast<double>(s.phase_length);
      break;
    case 4:
      s.phase = 5, s.phase_length = rate, s.ga = 1.0, s.gb = 0.0;
      s.dg = 1.0 / static_cast<double>(s.phase_length);
      break;
    default:
      s.phase = 0, s.phase_length = 10 * rate;
      break;
  }
}

inline int32_t blend(double direct_gain, int32_t direct, double delayed_gain, int32_t delayed) {
  return truncate_to_int32(direct_gain * direct + delayed_gain * delayed);
}

// One block of at most block_frames() frames.  The block is treated as a full
// one (zero-padded) for the stored tail and the rotation clock; only its
// real frames are written back.
void delay_piece(int32_t* block, int32_t frames, int32_t full_values, int64_t wanted) {
  const int32_t real = 2 * frames;
  // With 1024 frames, a wanted 2204 values is cut to 2048, so no read goes further back than the
  // stored tail.
  int32_t d = static_cast<int32_t>(std::min<int64_t>(wanted, real));
  const int32_t n = std::max(real, full_values);

  int32_t* S = s.scratch;
  // The loops overwrite block while later frames still need its undelayed values.
  std::memcpy(S, block, sizeof(int32_t) * real);
  std::fill(S + real, S + n, 0);
  const int32_t* memory = s.delay_memory + (n - d);
  auto delayed = [&](int32_t i, int c) { return i < d ? memory[i + c] : S[i - d + c]; };

  const int32_t mode = settings.delay_mode;
  if (mode == 0 || mode == 1) {
    const int c = mode;
    const int32_t head = std::min(d, real);
    for (int32_t i = 0; i < head; i += 2) block[i + c] = memory[i + c];
    for (int32_t i = head; i < real; i += 2) block[i + c] = S[i - d + c];
  } else {
    const int64_t rate = engine.output.rate;
    if (s.phase_length == 0) s.phase = 0, s.frame_counter = 0, s.phase_length = 10 * rate;
    for (int32_t i = 0; i < n; i += 2) {
      int32_t left = S[i], right = S[i + 1];
      switch (s.phase) {
        case 0: left = delayed(i, 0); break;
        case 1: right = delayed(i, 1); break;
        case 2: left = blend(s.gb, left, s.ga, delayed(i, 0)); break;
        case 3: right = blend(s.gb, right, s.ga, delayed(i, 1)); break;
        case 4:
          left = blend(s.gb, left, s.ga, delayed(i, 0));
          right = delayed(i, 1);
          break;
        default:
          right = blend(s.gb, right, s.ga, delayed(i, 1));
          left = delayed(i, 0);
          break;
      }
      if (s.phase >= 2) s.ga -= s.dg, s.gb += s.dg;
      if (i < real) block[i] = left, block[i + 1] = right;
      if (++s.frame_counter >= s.phase_length) {
        s.frame_counter = 0;
        next_rotation_phase(rate);
      }
    }
  }
  // Stored only after the loops have read the old tail, and from the undelayed copy, so delayed
  // sound is not delayed again.
  std::memcpy(s.delay_memory + (n - d), S + (n - d), sizeof(int32_t) * d);
}

}  // namespace

int64_t delay_values(int32_t rate, int32_t msec) {
  // 44100 Hz and 25 ms give 1102.5, cut to 1102 frames or 2204 values. Doubling after the cut
  // keeps the result even, so left never reads right.
  const int64_t product = static_cast<int64_t>(rate) * msec;
  return 2 * static_cast<int64_t>(static_cast<double>(product) * 0.001);
}

void delay_effect(int32_t* block, int32_t frames) {
  if (!block) {
    std::memset(s.delay_memory, 0, sizeof s.delay_memory);
    return;
  }
  if (engine.output.mono()) return;
  const int32_t mode = settings.delay_mode;
  if (mode != 0 && mode != 1 && mode != 2) return;
  const int64_t wanted = delay_values(engine.output.rate, settings.delay_time_ms);
  if (wanted <= 0 || frames <= 0) return;

  // Blocks longer than the block size go through in full-size pieces.
  const int32_t piece = block_frames();
  // With a block size of 1024, 2500 frames go through as 1024, 1024 and 452.
  for (int32_t done = 0; done < frames; done += piece)
    delay_piece(block + 2 * done, std::min(piece, frames - done), 2 * piece, wanted);
}
