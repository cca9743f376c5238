// Temporary stand-ins for the voice engine (voice.h, mixer.h, resample.h) so
// that the playback loop links and runs: no voice ever sounds, and mixing
// renders silence.  The voice engine replaces this file.
#include <cstring>

#include "engine/engine_state.h"
#include "engine/mixer.h"
#include "engine/resample.h"
#include "engine/voice.h"
#include "output/play_mode.h"

VoiceTable voice_table;

void start_notes(const MidiEvent&) {}
void stop_note(const MidiEvent&) {}
void all_notes_off(int) {}
void release_sustain(int) {}
void kill_voice(int) {}
void free_voice(int) {}
void release_voice(int) {}
int choose_voices(const MidiEvent&, int*) { return 0; }
void start_voice(const MidiEvent&, int, int, int) {}
int find_voice_slot(const MidiEvent&) { return -1; }
int find_chorus_slot() { return -1; }
int steal_voice() { return -1; }
void lower_voice_limit(int) {}
void cut_voice_limit(int) {}
void add_voice_slots(int) {}
void control_polyphony() {}
void reset_polyphony_control() {}

int voices_in_use() {
  int n = 0;
  for (int v = 0; v < voice_table.upper_voice; ++v)
    if (voice_table.voices[v].status != VOICE_FREE) ++n;
  return n;
}

void recompute_amplitude(int) {}
int apply_envelope_to_amplitude(int) { return 0; }
int next_envelope_stage(int) { return 0; }

void mix_block(int n) {
  int values = (play_mode && (play_mode->encoding & ENC_MONO)) ? 1 : 2;
  std::memset(engine.write_pos, 0, sizeof(int32_t) * static_cast<size_t>(n) * values);
  engine.current_sample += n;
}

void mix_voice(int32_t*, int, int) {}

void recompute_frequency(int) {}
const int16_t* resample_voice(int, int* n) {
  if (n) *n = 0;
  return nullptr;
}
int32_t vibrato_step(int, int) { return 0; }
