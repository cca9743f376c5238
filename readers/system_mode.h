// The MIDI system mode (default, GM, GS, XG) and the working drum-channel
// sets.  The song readers change them while they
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
// In XG mode the XG drum map for a drum channel and the XG normal map
// otherwise; no map in other modes (ids of instruments/tonebank.h).
int xg_default_map(int channel);
// Sets or clears the channel's drum bit unless the channel is fixed: 1 when
// changed (or set as asked), 0 when fixed.
int set_channel_drum(int channel, int on);
