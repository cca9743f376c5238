// The playback loop: loads one song, walks its events in time, renders the
// audio between them in full buffers, polls play commands once per buffer,
// sends display events and decides when the song has ended.  Four files:
// playback.cpp (the song session: play list, one file, set-up),
// play_commands.cpp (the commands), render_loop.cpp (events, buffers,
// seeks, the end) and play_display.cpp (the display senders).
#pragma once

#include <cstdint>
#include <memory>

#include "common/commands.h"
#include "common/output_format.h"

struct Engine;
struct MidiEvent;
struct PlayMode;
struct SongEvents;

// Seams to parts that are optional or built apart from the loop.  A null slot
// does nothing; engine_setup installs the WRD tracer's.
struct EngineHooks {
  // The WRD command hook (command, argument): (-1, -1) at song start, 61/62
  // around a skip, and every ME_WRD event when its time is heard.
  void (*wrd_command)(int32_t command, int32_t argument) = nullptr;
  void (*sherry_command)(int32_t argument) = nullptr;
  // ME_NOTE_STEP while a WRD script is active; the tracer's end after a file.
  void (*wrd_update)() = nullptr;
  void (*wrd_end)() = nullptr;
  // Pre-resampling cache: the silent pass over a song before it plays.
  void (*build_resample_cache)(MidiEvent* events) = nullptr;
};
extern EngineHooks engine_hooks;

// An output mode an interface has chosen; CMD_OUTPUT_CHANGED switches to it.
extern PlayMode* pending_play_mode;

// Installs the loop into the program: the plain interfaces' play-list runner
// and the trace queue's rendering position.  Called once at start-up.
void engine_setup();
// The output the engine renders for and loads instruments for: set by the
// driver once the output is open, and again by the engine itself when a
// command changes the rate or the output mode.
void set_engine_output(const OutputFormat& output);

// The run_play_list of the plain interfaces.
int play_list_default(int count, char** names);
// Loads and plays one file, again while the result is CMD_RELOAD.
int play_file(const char* name);
// The loading half of play_file: 0 with the song, CMD_ERROR or an end code
// (the song may be loaded then too).
int load_song_file(const char* name, std::unique_ptr<SongEvents>* song);
int play_song(MidiEvent* events, int32_t event_count, int64_t length);
// Advances time to the event and dispatches it.
int play_event(MidiEvent* event);
// Renders count frames (0: hands over a partly filled buffer).
int render_samples(int64_t count);
void render_block(int32_t count);
int poll_commands();
int poll_commands_while_loading();
void seek_to(int64_t position, int32_t command);
void skip_to(int64_t position);
int finish_song();

// An event's time at the current speed (time x time_ratio, rounded), kept
// within the range of a position (MAX_POSITION).
int64_t scaled_event_time(const MidiEvent& event);
// Seconds of a position at the current rate and speed (truncated).
int32_t position_seconds(int64_t position);

void show_time();
void show_time_after_seek(int64_t position);
void show_pause(int paused, int64_t position);
// Traced events go through the trace queue when the interface traces;
// nothing is sent while skip_to applies events.
void send_display(const Engine& engine, int32_t type, bool traced, intptr_t value1,
                  intptr_t value2);
void send_note_display(const Engine& engine, int voice);
void send_program_display(const Engine& engine, int channel);
void send_channel_state(const Engine& engine, int channel);
// send_channel_state for every channel the song uses.
void send_all_channel_states(const Engine& engine);

// The -M alternative: a WAV or AIFF file played instead of the synthesis.
int open_pcm_wav();
int open_pcm_aiff();
void close_pcm_file();
