// ProTracker's sample swap.  An instrument number without a note sets the
// channel's volume at once, but the Amiga's sound hardware goes on with the
// sample it plays until that sample's loop (or, without a loop, the sample)
// has played to its end; then it takes the loop of the new sample.  A new
// sample without a loop, or an empty one, leaves the channel silent there.
// A channel left on an empty sample starts the next sample an instrument
// number gives at once, from its beginning; a channel whose sample has
// stopped takes none, but for a looped one with a note under a portamento.  The player follows the position of each voice's
// sample tick by tick to know where its loop ends.
#include <cmath>

#include "readers/modules/player_bridge.h"
#include "readers/modules/player_state.h"

namespace {

// (The data itself belongs to the special patches by now.)
bool has_data(const ModuleSample* s) { return s && s->length > 0; }

// Where the sound of `s` ends or turns round: its loop end, or its end.
double block_end(const ModuleSample& s) {
  return s.looping() ? static_cast<double>(s.loop_end) : static_cast<double>(s.length);
}

int patch_number(const Player& pl, const ModuleSample* s, std::span<const int> numbers) {
  const size_t index = static_cast<size_t>(s - pl.module->samples.data());
  return index < numbers.size() ? numbers[index] : 0;
}

}  // namespace

void swap_on_instrument(Player& pl, PlayerChannel& ch, const ModuleSample* sample, bool note) {
  if (ch.voice < 0) return;
  SampleSwap& swap = pl.voices[static_cast<size_t>(ch.voice)].swap;
  switch (swap.state) {
    case SampleSwap::STOPPED:
      // A note under a portamento takes a sample with a loop: its loop
      // starts on the next tick.
      if (note && has_data(sample) && sample->looping() && swap.sounding) {
        swap.state = SampleSwap::PLAYING;
        swap.pending = true;
        swap.next = sample;
        swap.position = block_end(*swap.sounding);
      }
      break;
    case SampleSwap::EMPTY:
      if (has_data(sample)) {
        ch.kick = KICK_NOTE;
        ch.start_offset = OFFSET_UNSET;
      }
      break;
    case SampleSwap::PLAYING:
      swap.pending = sample != swap.sounding;
      swap.next = sample;
      break;
    default:
      break;
  }
}

void swap_note_started(PlayerVoice& v, int64_t offset) {
  SampleSwap& swap = v.swap;
  swap.sounding = v.sample;
  swap.pending = false;
  swap.next = nullptr;
  swap.position = static_cast<double>(offset);
  swap.state = has_data(v.sample) ? SampleSwap::PLAYING : SampleSwap::EMPTY;
}

void swap_follow(Player& pl, ModuleBridge& bridge, PlayerVoice& v, int index, double period,
                 std::span<const int> numbers) {
  SampleSwap& swap = v.swap;
  if (swap.state != SampleSwap::PLAYING || period <= 0) return;
  const ModuleSample& s = *swap.sounding;
  const double rate = (pl.rules.middle_rate >> std::min<int>(s.divide_shift, 15)) * 1712.0 / period;
  swap.position += rate * tracker_tick_seconds(pl.bpm, pl.rules.tick_rate);
  const double end = block_end(s);
  if (swap.position < end) return;
  if (swap.pending) {
    const ModuleSample* next = swap.next;
    swap.pending = false;
    if (has_data(next) && next->looping()) {
      // The new sample's loop takes over where the old one turned round.
      bridge.bridge_note_on(index, patch_number(pl, next, numbers), next->loop_start);
      swap.sounding = next;
      swap.position = next->loop_start + (swap.position - end);
      return;
    }
    bridge.bridge_note_off(index);
    swap.state = has_data(next) ? SampleSwap::STOPPED : SampleSwap::EMPTY;
    return;
  }
  if (!s.looping()) {
    swap.state = SampleSwap::STOPPED;
    return;
  }
  const double length = static_cast<double>(s.loop_end) - s.loop_start;
  swap.position = length > 0 ? s.loop_start + std::fmod(swap.position - s.loop_start, length)
                             : static_cast<double>(s.loop_start);
}
