// The engine's play state, shared by the playback loop, channels, voices and mixer.
#pragma once

#include <cstdint>

#include "common/output_format.h"

struct MidiEvent;

constexpr int MIX_BUFFER_FRAMES = 4096;

struct EngineState {
  // The output the engine renders for; set_engine_output changes it.
  OutputFormat output;
  int32_t current_sample = 0;
  MidiEvent* event_list = nullptr;
  MidiEvent* current_event = nullptr;
  int32_t song_length = 0;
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
  int32_t voice_limit = 256;
  int32_t voice_limit_restore = -1;
  int32_t notes_cut = 0;
  int32_t notes_lost = 0;
  int32_t start_position = 0;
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
};

extern EngineState engine;
