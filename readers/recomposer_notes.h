// The notes a Recomposer track holds while it is read: each note-on carries
// its length (the gate), and the note-offs are made as the track time passes
// their ends, in time order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>

class RcpNotes {
 public:
  // Forgets every note (no note-offs) and sets the track time.
  void reset(int64_t time);
  int64_t time() const { return time_; }
  bool empty() const { return sounding_.empty(); }
  size_t count() const { return sounding_.size(); }

  // A note of `gate` ticks (> 0) from the current time.  A note of the same
  // channel and key that still sounds is only given the new length (no second
  // note-on); otherwise ME_NOTEON is inserted now.
  void note_on(int channel, int key, int velocity, int64_t gate);
  // Moves the track time by `step` ticks.  Forward, every note whose end is
  // reached gets its ME_NOTEOFF at its end; backward, the notes keep their
  // ends (their remaining gates grow).
  void advance(int64_t step);
  // Ends every note at its end, in time order.
  void flush();

 private:
  struct Sounding {
    int64_t end;
    uint64_t order;  // when two end together, the earlier started ends first
    uint8_t channel;
    uint8_t key;
    bool operator<(const Sounding& o) const {
      return end != o.end ? end < o.end : order < o.order;
    }
  };
  struct Slot {
    bool live = false;
    int64_t end = 0;
    uint64_t order = 0;
  };
  Slot& slot(int channel, int key) { return slots_[static_cast<uint16_t>(channel * 128 + key)]; }
  void end_until(int64_t limit);

  int64_t time_ = 0;
  uint64_t next_order_ = 0;
  std::set<Sounding> sounding_;
  std::unordered_map<uint16_t, Slot> slots_;  // by channel x 128 + key
};
