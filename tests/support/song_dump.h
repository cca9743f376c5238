// Building Standard MIDI Files in a test, loading a song from bytes and
// dumping its events as text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readers/final_pass.h"

using Bytes = std::vector<uint8_t>;

// One track event: a delta time and the bytes that follow it (status and data).
struct TrackEvent {
  uint32_t delta;
  Bytes bytes;
};
using Track = std::vector<TrackEvent>;

Bytes variable_length(uint32_t value);
// The track's chunk ("MTrk", length, events); no end-of-track is added.
Bytes track_chunk(const Track& track);
// A whole file: header chunk and the tracks in order.
Bytes smf_file(int format, int division, const std::vector<Track>& tracks);
// Meta event bytes (0xFF, type, length, data) and a text meta event.
Bytes meta(int type, const Bytes& data);
Bytes meta_text(int type, const std::string& text);
Bytes end_of_track();
// A SysEx event (0xF0, length, the bytes after 0xF0).
Bytes sysex(const Bytes& after_f0);
Bytes read_file(const std::string& path);
// A format 1 song at 480 ticks: track 0 names it "Test Song" (tempo 500000,
// 4/4, ends at tick 3840); track 1 sets program 0 and plays the notes 60,
// 64, 67 and 72 from tick 1920, 480 ticks each.  63999 samples at 32 kHz.
Bytes example_song();

// Loads `bytes` as file `name` at `rate` (real time or not).  Every earlier
// SongInfo is forgotten and the system mode starts at the default, so each
// load stands alone; the SongInfo stays reachable as current_song_info().
std::unique_ptr<SongEvents> load_song_bytes(const Bytes& bytes, int32_t rate = 32000,
                                            const char* name = "test.mid", bool realtime = false);

// "time type channel a b", the type by name without the ME_ prefix.
std::string dump_event(const MidiEvent& event);
// One line per event.
std::string dump_events(const SongEvents& song);
// Only the events of these types (all when empty), one per line.
std::string dump_events(const SongEvents& song, std::initializer_list<int> types);
