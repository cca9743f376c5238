/*
 * Supplies the starting state of a module, the default note mapping of an instrument, and the
 * checked lookup from pattern and channel to track.
 */
#include "readers/modules/module.h"

Module::Module() {
  // Channels 0 to 3 get 0, 255, 255, 0, and the pattern repeats every four.
  for (int i = 0; i < MODULE_MAX_CHANNELS; ++i) {
    // Amiga channel order: left, right, right, left.
    channel_panning[i] = ((i + 1) & 2) == 0 ? 0 : 255;
    channel_volume[i] = 64;
  }
}

const ModuleTrack* Module::track_of(int pattern, int channel) const {
  if (pattern < 0 || channel < 0 || channel >= channel_count) return nullptr;
  const size_t entry = static_cast<size_t>(pattern) * channel_count + static_cast<size_t>(channel);
  if (entry >= pattern_tracks.size()) return nullptr;
  const uint16_t track = pattern_tracks[entry];
  // The stored number comes from a table, so it is checked before use.
  if (track >= tracks.size() || track >= track_total) return nullptr;
  return &tracks[track];
}

ModuleInstrument default_instrument(uint16_t index) {
  ModuleInstrument instrument;
  for (int note = 0; note < MODULE_NOTES; ++note) {
    instrument.note_sample[note] = index;
    instrument.note_map[note] = static_cast<uint8_t>(note);
  }
  return instrument;
}
