/*
 * Keeps the sounding notes of a track ordered by end time and turns their gates into note-offs as
 * the time moves. Each note is held twice, in a slot found by channel and key and in the ordered
 * set, and both must change together. Moving forward and flushing drain the set through one loop
 * into the shared event list.
 */
#include "readers/recomposer_notes.h"

#include <limits>

#include "common/messages.h"
#include "readers/event_list.h"

namespace {

int32_t event_time(int64_t t) {
  // The reader stops a track before its time leaves the 32-bit range; a note
  // of that track may still end a gate beyond it.
  if (t > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

void insert_note(int type, int64_t time, int channel, int key, int velocity) {
  MidiEvent e;
  e.time = event_time(time);
  e.type = static_cast<uint8_t>(type);
  e.channel = static_cast<uint8_t>(channel);
  e.a = static_cast<uint8_t>(key);
  e.b = static_cast<uint8_t>(velocity);
  event_list_insert(e);
}

bool tracing() { return ctl && ctl->verbosity > 3; }

}  // namespace

void RcpNotes::reset(int64_t time) {
  sounding_.clear();
  slots_.clear();
  time_ = time;
}

void RcpNotes::note_on(int channel, int key, int velocity, int64_t gate) {
  // The masks keep the slot index at or below 255 x 128 + 127 = 32767, so its 16-bit cast loses
  // nothing.
  channel &= 0xFF;
  key &= 0x7F;
  Slot& s = slot(channel, key);
  const int64_t end = time_ + gate;
  if (s.live) {
    // The same key again while it sounds: the note lasts to the new gate.
    if (s.end == end) return;
    // The set compares end and order only, so zeros for channel and key still find the entry. It
    // must go before s.end changes. A gate of 48 at time 0, repeated at time 24, moves the end
    // from 48 to 72.
    sounding_.erase(Sounding{s.end, s.order, 0, 0});
    s.end = end;
    sounding_.insert(Sounding{end, s.order, static_cast<uint8_t>(channel), static_cast<uint8_t>(key)});
    return;
  }
  insert_note(ME_NOTEON, time_, channel, key, velocity);
  s.live = true;
  s.end = end;
  s.order = next_order_++;
  sounding_.insert(Sounding{end, s.order, static_cast<uint8_t>(channel), static_cast<uint8_t>(key)});
}

void RcpNotes::end_until(int64_t limit) {
  while (!sounding_.empty() && sounding_.begin()->end <= limit) {
    const Sounding n = *sounding_.begin();
    sounding_.erase(sounding_.begin());
    slots_.erase(static_cast<uint16_t>(n.channel * 128 + n.key));
    insert_note(ME_NOTEOFF, n.end, n.channel, n.key, 0);
    if (tracing()) {
      if (limit == std::numeric_limits<int64_t>::max())
        ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "NoteOff %d", n.key);
      else
        ctl_message(MSG_INFO, LEVEL_DEBUG_DETAIL, "NoteOff %d at %d", n.key, event_time(n.end));
    }
  }
}

void RcpNotes::advance(int64_t step) {
  // The limit is inclusive: a note ending exactly at the new time gets its note-off here, ahead of
  // a note-on inserted after the move.
  if (step >= 0) end_until(time_ + step);
  time_ += step;
}

void RcpNotes::flush() { end_until(std::numeric_limits<int64_t>::max()); }
