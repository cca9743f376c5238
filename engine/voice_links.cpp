/*
 * Forwards the voice code's questions to the globals, tables and subsystems that hold the answers;
 * nothing is stored here, so the output format and system mode are read afresh at each call.
 */
#include "engine/voice_links.h"

#include <algorithm>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "instruments/tonebank.h"
#include "output/audio_queue.h"
#include "readers/system_mode.h"

int32_t output_rate() { return engine.output.rate; }

bool mono_output() { return engine.output.mono(); }

int32_t control_ratio() { return engine.output.control_ratio; }

// A note outside the table is held at its ends: -5 reads entry 0 and 200 reads entry 127.
int32_t note_frequency(int note) { return freq_table[std::clamp(note, 0, 127)]; }

// The map rewrites bank and program through the pointers, so it has to run before the fetch reads
// them.
const Instrument* note_instrument(int is_drum, int map_id, int* bank, int* program) {
  apply_map(map_id, bank, program);
  return fetch_instrument(is_drum, *bank, *program);
}

bool sample_data_ready(const Sample& sample) { return ensure_sample_data(sample); }

const Instrument* default_instrument_for_notes() { return default_instrument(); }

// On an empty result sample_offset is left unwritten, so the caller sets it beforehand or tests
// the span first. The span views the patch's own samples and copies none.
std::span<const Sample> special_patch_samples(int id, int32_t* sample_offset) {
  if (id < 0 || id >= SPECIAL_PATCH_COUNT) return {};
  const SpecialPatch* patch = instrument_tables.special_patch[id].get();
  if (!patch) return {};
  if (sample_offset) *sample_offset = patch->sample_offset;
  return std::span<const Sample>(patch->samples);
}

bool exclusive_group_exists(const Channel& channel, int key) {
  return find_alternate_group(channel.alt_assign, key) != nullptr;
}

bool exclusive_group_holds(const Channel& channel, int key, int other) {
  const AlternateAssignGroup* group = find_alternate_group(channel.alt_assign, key);
  return group && group->has_key(other);
}

int note_timeout_seconds(int is_drum, int bank, int program) {
  const ToneBankElement* e = find_element(is_drum, bank, program);
  // Bank 0 stands in only for a bank that is absent as a whole; an existing bank without this
  // element gives 0.
  if (!e && !find_bank(is_drum, bank)) e = find_element(is_drum, 0, program);
  return e ? e->note_timeout : 0;
}

int32_t queued_audio_samples() { return audio_queue_queued_samples(); }

int32_t audio_capacity_samples() { return audio_queue_capacity_samples(); }

int32_t current_system_mode() { return midi_system.system_mode; }

bool channel_is_drum(int channel) { return is_drum_channel(channel); }

void show_voice(const Engine& engine, int v) {
  if (!engine.building_cache) send_note_display(engine, v);
}

void show_max_voices(const Engine& engine, int32_t limit) {
  send_display(engine, DISP_MAX_VOICES, true, limit, 0);
}

void show_panning(const Engine& engine, int channel, int panning) {
  send_display(engine, DISP_PANNING, true, channel, panning);
}
