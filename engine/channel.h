// The 32 MIDI channels (two ports of 16) and per-note drum parameters.
#pragma once

#include <cstdint>

#include "common/settings.h"

struct MidiEvent;
struct AlternateAssignGroup;

struct DrumParam {
  int32_t pan = -1;  // -1 not set, else 0..127
  int32_t envelope_rate_override[6] = {};
  int32_t random_pan = 0;
};

struct Channel {
  int8_t bank_msb = 0;
  int8_t bank_lsb = 0;
  int8_t bank = 0;
  int8_t program = 0;      // -1: no program (special sample or nothing)
  int8_t volume = 90;
  int8_t expression = 127;
  int8_t sustain = 0;
  int8_t panning = -1;     // -1: not set (centre)
  int8_t mono = 0;
  int8_t portamento = 0;
  int8_t modulation = 0;   // 0..31
  int8_t transpose = 0;
  int8_t chorus_level = 0;
  int8_t reverb_level = -1;
  int32_t reverb_group = -1;
  uint8_t special_sample = 0;
  int32_t pitch_bend = 8192;
  double bend_factor = 0.0;  // 0.0: recompute
  uint8_t porta_time_msb = 0;
  uint8_t porta_time_lsb = 0;
  int32_t porta_control_ratio = 0;
  int32_t porta_step = 0;
  int32_t last_porta_note = -1;
  DrumParam* drum_params[128] = {};  // from the per-song pool
  int32_t nrpn_vibrato_rate = 0;
  int32_t nrpn_vibrato_delay = 0;
  int32_t nrpn_vibrato_depth = 0;
  uint8_t param_values[24] = {};
  uint8_t param_lsb = 0;
  uint8_t param_msb = 0;
  uint8_t param_kind = 0;  // 0 RPN, 1 NRPN, 0xFF none
  int32_t rpn_locked = 0;
  int32_t envelope_rate_override[6] = {};
  int32_t map_id = 0;
  AlternateAssignGroup* alt_assign = nullptr;
  int32_t last_sound_time = 0;
  int32_t random_pan = 0;
};

// Channels and the engine-wide channel sets (bit n = channel n).
struct ChannelState {
  Channel channels[32];
  ChannelSet drum_channel_set = 0;
  ChannelSet drum_fixed_set = 0;
  ChannelSet default_drum_set = 0;
  ChannelSet default_fixed_set = 0;
};

extern ChannelState channel_state;
inline Channel* channels() { return channel_state.channels; }
inline bool is_drum_channel(int c) { return channel_in(channel_state.drum_channel_set, c); }

int dispatch_event(const MidiEvent& event);
void reset_controllers(int channel);
void reset_channels(bool with_display);
void program_change(int channel, int program);
void update_portamento_time(int channel);
void apply_parameter(int channel, int slot, int now);
void set_reverb_level(int channel, int level);
void adjust_panning(int channel);
int set_channel_drum(int channel, int on);
const char* channel_instrument_name(int channel);
