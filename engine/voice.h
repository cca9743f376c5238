// Voices: one sample of one note being rendered, in a fixed table of slots.
#pragma once

#include <cstdint>

#include "common/settings.h"
#include "engine/sf_voice.h"
#include "instruments/instrument.h"

struct CacheEntry;
struct Engine;
struct MidiEvent;

constexpr int MAX_VOICES = MAX_POLYPHONY;

enum VoiceStatus : uint8_t {
  VOICE_FREE = 1,
  VOICE_ON = 2,
  VOICE_SUSTAINED = 4,
  VOICE_OFF = 8,
  VOICE_DIE = 16,
};

enum PanMode : int32_t {
  PAN_STEREO = 0,  // panned between the two sides
  PAN_LEFT = 1,
  PAN_RIGHT = 2,
  PAN_CENTER = 3,  // centre, or mono output
};

struct Voice {
  uint8_t status = VOICE_FREE;
  uint8_t channel = 0;
  uint8_t note = 0;
  uint8_t velocity = 0;
  int32_t vid = 0;
  const Sample* sample = nullptr;
  int32_t orig_frequency = 0;  // milli-Hz
  int32_t frequency = 0;       // milli-Hz
  SamplePos sample_offset = 0;     // 12 fraction bits
  int32_t sample_increment = 0;    // 12 fraction bits; negative running backwards
  int32_t envelope_volume = 0;     // 0..1073741823
  int32_t envelope_target = 0;
  int32_t envelope_increment = 0;
  int32_t tremolo_sweep_increment = 0;
  int32_t tremolo_sweep_position = 0;
  int32_t tremolo_phase = 0;
  int32_t tremolo_phase_increment = 0;
  int32_t vibrato_sweep_increment = 0;
  int32_t vibrato_sweep_position = 0;
  int32_t left_mix = 0;            // 0..8191
  int32_t right_mix = 0;
  double left_amp = 0.0;
  double right_amp = 0.0;
  double tremolo_volume = 0.0;
  int32_t vibrato_increments[32] = {};
  int32_t vibrato_delay = 0;
  int32_t vibrato_phase = 0;
  int32_t sample_vibrato_ratio = 0;
  int32_t vibrato_control_ratio = 0;
  int32_t vibrato_depth = 0;
  int32_t vibrato_counter = 0;
  int32_t envelope_stage = 0;
  int32_t control_counter = 0;
  int32_t panning = 64;
  int32_t pan_mode = PAN_STEREO;
  int32_t modulation = 0;
  int32_t porta_control_ratio = 0;
  int32_t porta_counter = 0;
  int32_t porta_step = 0;
  int32_t porta_offset = 0;
  int32_t start_delay = 0;
  int64_t timeout = -1;
  CacheEntry* cache_entry = nullptr;
  uint16_t chorus_partner = 0;
  SoundFontVoice sf;  // active for a sample of a SoundFont zone
};

// The voice table and its engine-wide counters.
struct VoiceTable {
  Voice voices[MAX_VOICES];
  int32_t upper_voice = 0;  // slots at and above are free and not rendered
  uint8_t note_on_count[32][128] = {};
  uint8_t note_off_count[32][128] = {};
};

// The automatic polyphony control's statistics.  reset_polyphony_control
// returns everything but last_fill to these start values (at each file start).
struct PolyphonyState {
  int32_t poly_max = 1;
  int32_t poly_min = MAX_VOICES;
  int32_t poly_sum = 32;
  int32_t poly_count = 1;
  int64_t poly_halving_time = 0;
  int32_t poly_average = 32;
  int32_t last_fill_percent = -1;
  int32_t last_fill = 0;  // kept across files
};

// The note an event on the channel stands for: shifted by the key shift and
// the channel transposition on tone channels, as given on drum channels.
int key_note(const Engine& engine, int channel, int a);

// A module sample's voice takes the channel's Impulse Tracker filter: the
// cutoff in controller 74 (brightness), the resonance in 71 (harmonic
// content), 127 and 0 when there is none.
void module_voice_filter(const Channel& channel, Voice& voice);

// A used voice's loudness, as the victim choices compare it.
int32_t voice_loudness(const Voice& voice);

// Note lifecycle.
void start_notes(Engine& engine, const MidiEvent& event);
void stop_note(Engine& engine, const MidiEvent& event);
void all_notes_off(Engine& engine, int channel);
void release_sustain(Engine& engine, int channel);
// Marks the voice dying; the mixer fades it out within 20 samples.  The
// caller shows the change.
void kill_voice(Engine& engine, int v);
// Frees the slot and unlinks its chorus partner.
void free_voice(Engine& engine, int v);
// The voice's levels anew after its volume, expression or panning changed
// (a released voice that has become inaudible ends).
void refresh_levels(Engine& engine, int v);
// A voice whose sound has ended (the render functions said so): its slot is
// freed and shown, unless it was dying (a dying voice was shown when killed).
void end_voice(Engine& engine, int v);
void release_voice(Engine& engine, int v);
// Chooses the samples and slots of a note on; each chosen slot holds its
// sample, frequency and VOICE_ON.  Returns how many (slots has room for
// MAX_VOICES).
int choose_voices(Engine& engine, const MidiEvent& event, int* slots);
void start_voice(Engine& engine, const MidiEvent& event, int v, int vid, int r);
// A slot for a new voice of the event's note, after the same-note, mono and
// exclusive-group kills (and, for a SoundFont sample, the kills of its
// exclusive class); -1 when no slot can be had (a voice limit of 0).
int find_voice_slot(Engine& engine, const MidiEvent& event, const Sample* sample = nullptr);
int find_chorus_slot(Engine& engine);
// The slot of the least important voice, freed; -1 when no voice is in use.
int steal_voice(Engine& engine);
void lower_voice_limit(Engine& engine, int n);
void cut_voice_limit(Engine& engine, int n);
// Adds up to n free slots (never beyond MAX_VOICES); returns how many.
int add_voice_slots(Engine& engine, int n);
void control_polyphony(Engine& engine);
// Slots below upper_voice whose status is not free.
int voices_in_use(const Engine& engine);
// The automatic polyphony control's statistics back to their start values
// (at the start of every file).
void reset_polyphony_control(Engine& engine);
