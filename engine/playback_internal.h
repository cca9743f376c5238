// What the playback loop's files (the song session, the play commands, the
// render loop, the display) share beyond the engine record.
#pragma once

#include <climits>
#include <cstdint>

#include "readers/midi_event.h"

struct SongInfo;

// Positions are frames from the song's start at the current speed.  They
// stay below what an event time can hold, however far the speed has been
// lowered; a song that reaches further (only a long song slowed down
// thousands of times over can) is cut there, with a message, and counts as
// not played.
constexpr int64_t MAX_POSITION = MAX_EVENT_TIME;

inline int64_t clamp_position(int64_t p) {
  if (p < 0) return 0;
  return p > MAX_POSITION ? MAX_POSITION : p;
}

inline int64_t clamp_position_of(double p) {
  if (!(p >= 0.0)) return 0;
  if (p >= static_cast<double>(MAX_POSITION)) return MAX_POSITION;
  return static_cast<int64_t>(p);
}

// The song session (playback.cpp).
bool is_module(const SongInfo* info);
bool mode_has(int32_t flag);
int control_output(int request, void* argument);
int clamp_amplification(int64_t value);

// The play commands (play_commands.cpp).
void change_volume(int32_t delta);
// The position now heard, or where the audio not yet handed over begins.
int64_t heard_or_current();
// The voice limit back to what the user last chose.
void restore_voice_limit();

// The render loop (render_loop.cpp).
void wrd_signal(int32_t command, int32_t argument);
// Steps shared by the start of a song, every seek and a speed change.
void start_sequence(int64_t position);

// The system mode a song starts in, as the song readers chose it.
void select_default_system_mode();
// render_block for a PCM file: n frames from the file at the write position.
void read_pcm_block(int32_t n);
