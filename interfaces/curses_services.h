// What the screen interfaces (full-screen and VT100) ask of the engine, the
// song readers, the audio queue and the driver.  Each slot holds a working
// default; the owners' functions are installed here, and tests put fakes in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScreenServices {
  // Plays one file; a PlayCommand result code (CMD_ERROR when it cannot).
  int32_t (*play_file)(const char* name);
  // The engine's default play-list runner (the VT100 interface's run_play_list).
  int (*play_list_default)(int count, char** names);
  // Plays out (false) or discards (true) the audio still queued.
  int32_t (*audio_flush)(bool discard);

  // The output rate in Hz (the engine's; 32000 until the driver installs it).
  int32_t (*output_rate)();
  // Frames waiting in the soft buffer, held by the device, and the device's
  // capacity (0 when there is no device queue).
  int32_t (*audio_soft_samples)();
  int32_t (*audio_queued_samples)();
  int32_t (*audio_capacity_samples)();

  // The engine's amplification (percent), voice limit and system mode
  // (0 default, 1 GM, 2 GS, 3 XG).
  int32_t (*amplification)();
  int32_t (*voice_limit)();
  int32_t (*system_mode)();
  // The channels that play drums now (bit c: channel c).
  uint32_t (*drum_channels)();

  // The song title for the list (null: none); the song's manufacturer ID (0:
  // unknown); the highest channel the current song uses (-1: unknown).
  const char* (*song_title)(const char* name);
  int (*song_manufacturer)(const char* name);
  int32_t (*song_max_channel)();
  // The current song's text of that index, with its leading kind byte; null
  // when there is none.
  const char* (*song_text)(int index);
  // Whether the file can be played (a song or a module).
  bool (*is_song_file)(const char* name);

  // Applies a -E option text; 0 on success (the driver's option parser; -1
  // until it is installed).
  int (*apply_extension_option)(const char* text);
  // Expands a name typed at the "MIDI File:" prompt into the files it stands
  // for (play lists, directories, archives: the driver's play-list
  // expansion; until it is installed, expand_plain_name).
  std::vector<std::string> (*expand_name)(const char* name);
  // Whether `text` matches the wildcard `pattern` ('*' and '?').
  bool (*wildcard_match)(const char* pattern, const char* text);
};

extern ScreenServices screen_services;
// Puts every slot back to its default.
void reset_screen_services();

// The defaults, usable on their own.
bool simple_wildcard_match(const char* pattern, const char* text);
bool song_file_signature(const char* name);
std::vector<std::string> expand_plain_name(const char* name);
