// The engine record: everything the engine keeps while it plays, in one
// object (the play state of the loop, the 32 channels, the voice table and
// its polyphony statistics, the song being played, the effect states).  The
// control path (engine/channel.cpp, voice.cpp, polyphony.cpp) includes this
// header only and works on the engine it is given; the one engine the
// program plays with is declared in engine/engine_state.h.
#pragma once

#include <cstdint>

#include "common/output_format.h"
#include "engine/channel.h"
#include "engine/effects_delay.h"
#include "engine/effects_noise_shaping.h"
#include "engine/effects_reverb.h"
#include "engine/render_context.h"
#include "engine/voice.h"

struct MidiEvent;

constexpr int MIX_BUFFER_FRAMES = 4096;

// The loop's play state.
struct EngineState {
  // The output the engine renders for; set_engine_output changes it.
  OutputFormat output;
  // Frames rendered since the song's start (at the current speed).
  int64_t current_sample = 0;
  MidiEvent* event_list = nullptr;
  MidiEvent* current_event = nullptr;
  int64_t song_length = 0;
  int32_t mix_buffer[MIX_BUFFER_FRAMES * 2] = {};
  int32_t buffered_count = 0;
  int32_t* write_pos = mix_buffer;
  double time_ratio = 1.0;
  int32_t tempo = 500000;
  int32_t key_shift = 0;
  bool paused = false;
  bool skipping = false;
  bool end_scan_armed = false;
  // Counts the restarts of rendering at a position (song start, seeks, resume
  // after a pause), so that the song's end can tell it was sought away from.
  uint32_t sequence_starts = 0;
  int32_t amplification = 70;
  int32_t master_volume = 65535;
  double master_gain = 0.7;
  // Master tuning of every channel (universal and GS messages): the fine
  // part in 1/8192 semitone about 8192, the coarse part in semitones about 64.
  int32_t master_fine_tuning = 8192;
  int32_t master_coarse_tuning = 64;
  // Counts the channel events played: SoundFont voices evaluate their
  // modulators again when it has moved.
  uint32_t controller_serial = 1;
  // controller_serial as it was at each channel's last event: a SoundFont
  // voice's parameters come from its own channel, and stand while that
  // channel has had no event.
  uint32_t channel_serial[32] = {};
  int32_t voice_limit = 256;
  int32_t voice_limit_restore = -1;
  int32_t notes_cut = 0;
  int32_t notes_lost = 0;
  int64_t start_position = 0;
  int32_t shown_seconds = -1;
  int32_t shown_voices = -1;
  int32_t last_result = 0;
  bool reading_stdin = false;
  bool load_while_playing = false;
  bool reduce_quality = false;
  int32_t pcm_mode = 0;
  bool building_cache = false;  // the silent pass that measures sample use
  int32_t system_mode = 0;      // 0 default, 1 GM, 2 GS, 3 XG
  // Whether the channels' reverb groups match their reverb levels; cleared
  // when a level changes, so that the mixer regroups them.
  bool reverb_groups_valid = false;
  // Frames mixed per voice, summed over the voices: the benchmarks' measure
  // of work.  Reported at each song's end when SONAVYRE_VOICE_STATS is set.
  int64_t voice_samples = 0;
  // The song now playing has reached the position limit (reported once).
  bool position_limit_reported = false;
  // play_song calls since the memory statistics were last reported (every
  // fifth call).
  int32_t statistics_calls = 0;
};

// The song being played: its event array and the loop's place in it.
struct PlaySong {
  MidiEvent* events = nullptr;
  int32_t count = 0;
  // Index of the next event the loop plays; a seek moves it.
  int32_t next = 0;
  const char* name = nullptr;
  // -1 when e is not an element of the array.
  int32_t index_of(const MidiEvent* e) const;
};

// The state of the output effects that run after the mix.
struct EffectStates {
  ReverbState reverb;
  DelayState delay;
  NoiseShapingState noise_shaping;
};

// The play state and the rest of the engine.  Which channels play drums now,
// and which of them no event may change, is the working drum set of
// readers/system_mode.h (midi_system): the song readers simulate the same
// rules while they read, and playing a song starts again from the song's
// own sets.
struct Engine : EngineState {
  Channel channels[32];
  VoiceTable voice_table;
  PolyphonyState polyphony;
  PlaySong song;
  EffectStates effects;
};

// The render path's view of `engine` (engine/render_context.h).
inline RenderContext render_context(Engine& engine) {
  return RenderContext{engine.output,          engine.channels,
                       engine.master_gain,     engine.master_fine_tuning,
                       engine.master_coarse_tuning, engine.reduce_quality,
                       engine.controller_serial, engine.channel_serial,
                       engine.voice_samples};
}
