// Settings that options (command line and the configuration's "opt") set,
// read by the engine, the readers, the loaders and the output.  One record,
// written by the driver during start-up.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A set of the 32 MIDI channels: channel c (0..31) is bit c.
using ChannelSet = uint32_t;

inline bool channel_in(ChannelSet set, int channel) {
  return channel >= 0 && channel < 32 && ((set >> channel) & 1u);
}

// The voice table's size: the most -p allows.
constexpr int32_t MAX_POLYPHONY = 1024;
// The voices sounding at once by default (-p).
constexpr int32_t DEFAULT_POLYPHONY = 256;
// The output sample rates the engine takes (-s).
constexpr int32_t MIN_OUTPUT_RATE = 4000;
constexpr int32_t MAX_OUTPUT_RATE = 65000;

struct Settings {
  // -4: no 4-point interpolation (copied to the engine at each file start).
  bool no_4point_interpolation = false;
  int32_t amplification = 70;             // -A, percent 0..800
  bool antialiasing = false;              // -a
  int32_t requested_fragments = -1;       // -B n (-1: not given)
  int32_t buffer_bits = 12;               // -B ,m
  int32_t control_ratio = 0;              // -C (0: derived from the rate)

  ChannelSet default_drum_channels = (1u << 9) | (1u << 25);  // -D
  ChannelSet drum_channel_lock = 0;                           // -D
  ChannelSet quiet_channels = 0;                              // -Q

  // -E sequencer extensions.
  bool modulation_wheel_enabled = true;
  bool portamento_enabled = true;
  bool nrpn_vibrato_enabled = true;
  bool channel_pressure_enabled = false;
  bool trace_text_meta_events = false;
  bool overlap_voices = true;
  uint8_t default_manufacturer_id = 0;    // -Em
  uint8_t forced_manufacturer_id = 0;     // -EM (0: none)
  int32_t default_tone_bank = 0;          // -Eb
  int32_t forced_tone_bank = -1;          // -EB (-1: off)

  // -EF effect settings.
  int32_t delay_mode = -1;                // -1 off, 0 left, 1 right, 2 rotate
  int32_t delay_time_ms = 25;
  int32_t reverb_control = 1;             // negative: fixed level
  int32_t chorus_control = 1;             // negative: fixed level
  bool surround_chorus = false;
  int32_t noise_shaping = 0;              // 0..4

  bool raise_priority = false;            // -e
  bool fast_panning = true;               // -F
  bool fast_decay = false;                // -f
  int32_t default_program[32] = {};       // -I
  bool load_while_playing = false;        // -j
  int32_t reduce_voice_threshold = -1;    // -k ms (-1: automatic)
  std::string pcm_file_name;              // -M (empty: none)
  int32_t min_sustain_time = 0;           // -m ms
  bool have_output_name = false;          // -o given
  std::string output_name;                // -o
  std::string default_instrument_name;    // -P
  // -p: 256 voices play real songs without cutting notes (dense MIDI files
  // hold 200 and more at once); the automatic polyphony control still cuts
  // voices when a slow machine cannot keep up.
  int32_t voice_limit = DEFAULT_POLYPHONY;
  bool auto_reduce_polyphony = true;      // -p a
  std::string audio_buffer_max = "5.0";   // -q
  std::string audio_buffer_fill = "100%"; // -q
  int32_t modify_release_ms = 0;          // -R (0: off)
  int32_t requested_rate = 0;             // -s (0: the mode's own)
  int64_t cache_size = 2097152;           // -S bytes
  // -t; empty when not given: the SJIS family, or UTF-8 when the locale's
  // character set is UTF-8 (decided by the driver after the options).
  std::string output_text_code;
  double time_ratio = 1.0;                // -T: 100 / percent
  bool unload_instruments = false;        // -U
  std::vector<std::string> wrd_options;   // -WR texts, in order

  // Subtracted from program and drum-set numbers written in configuration
  // files ("progbase"), added back when they are shown.
  int32_t progbase = 0;

  // Entries of the play list handed to the interface that came from
  // play-list files, directory listings or archives rather than from the
  // user (the array's own text pointers).  They are opened as NAME_DERIVED,
  // so that a line "command |" in a play list never runs a command.
  std::set<const char*> derived_names;
};

extern Settings settings;
