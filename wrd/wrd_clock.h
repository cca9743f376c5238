// The musical clock of the WRD script reader: ticks, bars and the song's
// time signatures, and the events that wait to be placed at a later tick.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "readers/event_list.h"

// Bars begin at tick 0 with the first time signature's length; a later
// signature takes effect at the first bar start at or after its tick (one
// signature per bar start).  All ticks stay within 0..WRD_MAX_TICK.
constexpr int64_t WRD_MAX_TICK = INT32_MAX;
constexpr int WRD_MAX_TIME_SIGNATURES = 255;

class WrdBarMap {
 public:
  // `divisions` below 1 counts as 1; a signature giving a bar of no ticks
  // keeps 4 quarter notes.
  void setup(const TimeSignature* signatures, int count, int32_t divisions);

  int64_t bar_of(int64_t tick) const;
  int64_t bar_start(int64_t bar) const;   // bars below 0 give 0
  int64_t bar_length_at(int64_t tick) const;
  int64_t first_bar_length() const { return segments_.front().length; }

 private:
  struct Segment {
    int64_t start_tick;
    int64_t start_bar;
    int64_t length;
  };
  const Segment& segment_at_tick(int64_t tick) const;
  std::vector<Segment> segments_;
};

struct WrdPlacement {
  int64_t tick;
  int command;
  int argument;
};

class WrdClock {
 public:
  void setup(const TimeSignature* signatures, int count, int32_t divisions);

  int64_t now() const { return now_; }
  int64_t bar() const { return bars_.bar_of(now_); }
  int64_t position() const { return now_ - bars_.bar_start(bar()); }
  int64_t bar_length() const { return bars_.bar_length_at(now_); }
  int64_t first_bar_length() const { return bars_.first_bar_length(); }
  int64_t bar_start(int64_t bar) const { return bars_.bar_start(bar); }
  int64_t bar_of(int64_t tick) const { return bars_.bar_of(tick); }

  // Moves by d ticks (may be negative; the clock stays within its range).
  // Pending events that fall due on the way forward are appended to `due`
  // in tick order.
  void advance(int64_t d, std::vector<WrdPlacement>* due);
  void move_to(int64_t tick, std::vector<WrdPlacement>* due) { advance(tick - now_, due); }

  // An event to be placed `delay` ticks from now; equal ticks keep the
  // order in which they were added.
  void add_pending(int64_t delay, int command, int argument);
  size_t pending_count() const { return pending_.size(); }
  // Every pending event, in tick order.
  void place_all_pending(std::vector<WrdPlacement>* due);

 private:
  struct Pending {
    int command;
    int argument;
  };
  WrdBarMap bars_;
  int64_t now_ = 0;
  std::multimap<int64_t, Pending> pending_;  // by absolute tick
};
