// System exclusive messages of the GS, XG and universal families turned into
// events.  `message` is the data after 0xF0, up to and including the closing
// 0xF7; the port is the reader's current port.
#pragma once

#include <cstdint>
#include <span>

#include "readers/midi_event.h"

// At most one event (time 0; the caller sets the time and inserts it).
// Returns 1 when `event` was filled.
int sysex_to_event(std::span<const uint8_t> message, MidiEvent* event);
// XG multi-part and GS tone-number messages: events inserted at `time`.
// Returns how many.
int sysex_to_part_events(std::span<const uint8_t> message, int32_t time);
