/*
 * Resolves mode requests into the one shared MIDI system mode, which the drum map lookup then
 * reads together with the drum-channel set that the per-channel drum switch updates in the same
 * state.
 */
#include "readers/system_mode.h"

#include "instruments/tonebank.h"
#include "readers/song_info.h"

MidiSystemState midi_system;

void select_system_mode(int mode) {
  int id;
  if (settings.forced_manufacturer_id != 0) {
    // A forced ID turns the request into -1, so the first switch matches nothing and the ID alone
    // decides: with 0x41 forced, a request for XG still gives GS.
    id = settings.forced_manufacturer_id;
    mode = -1;
  } else {
    SongInfo* info = current_song_info();
    id = info ? info->manufacturer_id : 0;
  }
  switch (mode) {
    case SYSTEM_MODE_GS:
    case SYSTEM_MODE_XG:
      midi_system.system_mode = mode;
      return;
    case SYSTEM_MODE_GM:
      if (midi_system.system_mode == SYSTEM_MODE_DEFAULT) midi_system.system_mode = SYSTEM_MODE_GM;
      return;
    default:
      break;
  }
  switch (id) {
    case 0x41: midi_system.system_mode = SYSTEM_MODE_GS; break;
    case 0x43: midi_system.system_mode = SYSTEM_MODE_XG; break;
    case 0x7E: midi_system.system_mode = SYSTEM_MODE_GM; break;
    default: midi_system.system_mode = SYSTEM_MODE_DEFAULT; break;
  }
}

int xg_default_map(int channel) {
  if (midi_system.system_mode != SYSTEM_MODE_XG) return INST_NO_MAP;
  return is_drum_channel(channel) ? XG_DRUM_MAP : XG_NORMAL_MAP;
}

int set_channel_drum(int channel, int on) {
  if (channel < 0 || channel > 31) return 0;
  if (channel_in(midi_system.drum_fixed_set, channel)) return 0;
  ChannelSet bit = 1u << channel;
  if (on)
    midi_system.drum_channel_set |= bit;
  else
    midi_system.drum_channel_set &= ~bit;
  return 1;
}
