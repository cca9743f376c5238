/*
 * Converts between ticks and bars through a list of segments, one for each time signature that
 * takes effect, and moves a clock over them while queued events fall due. setup must run first,
 * because the lookups read the front segment. Due events are appended to the caller's vector, and
 * the caller places them.
 */
#include "wrd/wrd_clock.h"

#include <algorithm>

namespace {

int64_t clamp_tick(int64_t tick) { return std::clamp<int64_t>(tick, 0, WRD_MAX_TICK); }

// With 480 divisions, 6/8 gives 6 * 480 * 4 / 8 = 1440 ticks. The result is at least 1, so other
// methods can divide by it.
int64_t bar_ticks(const TimeSignature& s, int64_t divisions) {
  if (s.denominator == 0) return 4 * divisions;
  int64_t length = int64_t{s.numerator} * divisions * 4 / s.denominator;
  return length > 0 ? length : 4 * divisions;
}

}  // namespace

void WrdBarMap::setup(const TimeSignature* signatures, int count, int32_t divisions) {
  const int64_t div = divisions < 1 ? 1 : divisions;
  segments_.clear();
  count = std::clamp(count, 0, WRD_MAX_TIME_SIGNATURES);
  segments_.push_back(Segment{0, 0, count > 0 ? bar_ticks(signatures[0], div) : 4 * div});
  for (int i = 1; i < count; ++i) {
    const Segment& previous = segments_.back();
    const int64_t since = signatures[i].time - previous.start_tick;
    // Rounds up to a bar start: with bars of 1920 ticks, a signature at tick 2000 gives 2 bars and
    // starts at 3840. At least one bar passes, so two segments never share a start.
    int64_t bars = (since + previous.length - 1) / previous.length;
    if (bars < 1) bars = 1;
    const int64_t start = previous.start_tick + bars * previous.length;
    if (start > WRD_MAX_TICK) break;
    segments_.push_back(Segment{start, previous.start_bar + bars, bar_ticks(signatures[i], div)});
  }
}

// Finds the first segment that starts after the tick and steps back one; a negative tick gets the
// front segment.
const WrdBarMap::Segment& WrdBarMap::segment_at_tick(int64_t tick) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                             [](int64_t t, const Segment& s) { return t < s.start_tick; });
  return it == segments_.begin() ? segments_.front() : *(it - 1);
}

int64_t WrdBarMap::bar_of(int64_t tick) const {
  const Segment& s = segment_at_tick(clamp_tick(tick));
  return s.start_bar + (clamp_tick(tick) - s.start_tick) / s.length;
}

int64_t WrdBarMap::bar_start(int64_t bar) const {
  if (bar <= 0) return 0;
  auto it = std::upper_bound(segments_.begin(), segments_.end(), bar,
                             [](int64_t b, const Segment& s) { return b < s.start_bar; });
  const Segment& s = it == segments_.begin() ? segments_.front() : *(it - 1);
  const int64_t bars = bar - s.start_bar;
  // Beyond the clock's range the start is the range's end.
  if (bars > (WRD_MAX_TICK - s.start_tick) / s.length) return WRD_MAX_TICK;
  return s.start_tick + bars * s.length;
}

int64_t WrdBarMap::bar_length_at(int64_t tick) const { return segment_at_tick(tick).length; }

void WrdClock::setup(const TimeSignature* signatures, int count, int32_t divisions) {
  bars_.setup(signatures, count, divisions);
  now_ = 0;
  pending_.clear();
}

// Clamping d first keeps the sum from overflowing. Events exactly at the target are due too. A
// move backwards delivers nothing, and waiting events keep their absolute ticks.
void WrdClock::advance(int64_t d, std::vector<WrdPlacement>* due) {
  const int64_t target = clamp_tick(now_ + std::clamp<int64_t>(d, -WRD_MAX_TICK, WRD_MAX_TICK));
  if (target >= now_) {
    auto end = pending_.upper_bound(target);
    for (auto it = pending_.begin(); it != end; ++it)
      due->push_back(WrdPlacement{it->first, it->second.command, it->second.argument});
    pending_.erase(pending_.begin(), end);
  }
  now_ = target;
}

void WrdClock::add_pending(int64_t delay, int command, int argument) {
  const int64_t tick = clamp_tick(now_ + std::clamp<int64_t>(delay, 0, WRD_MAX_TICK));
  pending_.emplace(tick, Pending{command, argument});  // after equal ticks
}

void WrdClock::place_all_pending(std::vector<WrdPlacement>* due) {
  for (const auto& [tick, p] : pending_) due->push_back(WrdPlacement{tick, p.command, p.argument});
  pending_.clear();
}
