// After a file is read: beat markers, channel remapping, and the pass that
// turns the tick-timed list into the finished sample-timed event array.
#pragma once

#include <cstdint>
#include <vector>

#include "readers/midi_event.h"

// A finished song: events in output samples, the last one ME_EOT.
struct SongEvents {
  std::vector<MidiEvent> events;
  int64_t total_samples = 0;
};

// ME_NOTE_STEP at every multiple of `divisions` below the last event's time.
void insert_beat_markers(int32_t divisions);

// Moves channels above 15 onto free channels (ports 0 and 1 keep theirs when
// free of conflicts; ports 2 and up fold onto 0..31).  `map` gets, for each
// channel number, the channel it went to (-1: unused).  Returns the highest
// channel after mapping (0 when there are no channel events).
int remap_channels(int16_t map[256]);

// 16.16 fixed-point output samples per tick.
int64_t samples_per_tick(int32_t rate, int64_t tempo, int32_t divisions);

// Runs the final pass over the list being built at output rate `rate`.
// false (after a message) when a time does not fit the event time.  The list
// is released either way.
bool final_pass(int32_t divisions, int32_t rate, SongEvents* song);
