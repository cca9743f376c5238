// State the playback loop shares between its files: the song being played
// and the PCM-file reader.
#pragma once

#include <cstdint>

struct MidiEvent;

struct PlaySong {
  MidiEvent* events = nullptr;
  int32_t count = 0;
  // Index of the next event the loop plays; a seek moves it.
  int32_t next = 0;
  const char* name = nullptr;
  // -1 when e is not an element of the array.
  int32_t index_of(const MidiEvent* e) const;
};
extern PlaySong current_song;

// The system mode a song starts in, as the song readers chose it.
void select_default_system_mode();
// render_block for a PCM file: n frames from the file at the write position.
void read_pcm_block(int32_t n);
