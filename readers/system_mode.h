// The MIDI system mode (default, GM, GS, XG), the working drum-channel sets
// and the instrument map ids.  The song readers change them while they
// simulate a song; the engine sets them again when it plays.
#pragma once

#include <cstdint>

#include "common/settings.h"

enum SystemMode : int32_t {
  SYSTEM_MODE_DEFAULT = 0,
  SYSTEM_MODE_GM = 1,
  SYSTEM_MODE_GS = 2,
  SYSTEM_MODE_XG = 3,
};

// Instrument maps that redirect (bank, program) pairs; 0 is no map.
enum InstrumentMapId : int32_t {
  MAP_NONE = 0,
  MAP_SC55 = 1,
  MAP_SC55_DRUM = 2,
  MAP_SC88 = 3,
  MAP_SC88_DRUM = 4,
  MAP_SC88PRO = 5,
  MAP_SC88PRO_DRUM = 6,
  MAP_XG_NORMAL = 7,
  MAP_XG_SFX64 = 8,
  MAP_XG_SFX126 = 9,
  MAP_XG_DRUM = 10,
};

struct MidiSystemState {
  int32_t system_mode = SYSTEM_MODE_DEFAULT;  // kept across songs until changed
  ChannelSet drum_channel_set = 0;  // channels that play drums now
  ChannelSet drum_fixed_set = 0;    // channels whose drum status nothing may change
};

extern MidiSystemState midi_system;

inline bool is_drum_channel(int channel) { return channel_in(midi_system.drum_channel_set, channel); }

// 2 GS, 3 XG; 1 GM only from the default mode; 0 or -1 by the manufacturer
// ID (-EM when set, which also makes the request count as -1).
void select_system_mode(int mode);
// In XG mode 10 for a drum channel and 7 otherwise; 0 in other modes.
int xg_default_map(int channel);
// Sets or clears the channel's drum bit unless the channel is fixed: 1 when
// changed (or set as asked), 0 when fixed.
int set_channel_drum(int channel, int on);
