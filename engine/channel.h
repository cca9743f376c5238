// The 32 MIDI channels (two ports of 16) and per-note drum parameters, and
// what each event of a song does to them when it is played.
#pragma once

#include <cstdint>

#include "common/settings.h"
#include "readers/system_mode.h"

struct AlternateAssignGroup;
struct Engine;
struct MidiEvent;

// Generators a SoundFont NRPN can reach (the SoundFont 2 generator list).
constexpr int SF_NRPN_GENERATORS = 59;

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
  // Controller 84: the key the next note glides from (-1: none).
  int32_t porta_control_note = -1;
  // Scale tuning in cents for each note class, C first (GS).
  int8_t scale_tuning[12] = {};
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
  int64_t last_sound_time = 0;
  int32_t random_pan = 0;
  // The last value of every controller the song readers pass on, and the
  // channel pressure: the sources of SoundFont modulators.
  uint8_t controllers[128] = {};
  uint8_t pressure = 0;
  // SoundFont NRPNs (NRPN MSB 120): offsets added to the generators of the
  // channel's SoundFont voices, in generator units; the generator the NRPN
  // LSBs select (-1: none) and the hundreds LSBs 100..102 gathered for it.
  int32_t sf_generator_offset[SF_NRPN_GENERATORS] = {};
  int32_t sf_nrpn_generator = -1;
  int32_t sf_nrpn_gathered = 0;
};

// Parameter slots of the RPN and NRPN tables that other code names.
enum ParameterSlot : int {
  PARAM_VIBRATO_RATE = 0,
  PARAM_VIBRATO_DEPTH = 1,
  PARAM_VIBRATO_DELAY = 2,
  PARAM_DRUM_PAN = 15,
  PARAM_BEND_SENSITIVITY = 19,
  PARAM_FINE_TUNING = 20,
  PARAM_COARSE_TUNING = 21,
  PARAM_RPN_NULL = 22,
  PARAM_RESET = 23,
};

constexpr uint8_t PARAM_KIND_RPN = 0;
constexpr uint8_t PARAM_KIND_NRPN = 1;
constexpr uint8_t PARAM_KIND_NONE = 0xFF;

// How an event is applied: played (its voices sound and change, the display
// follows it) or sought past (the channels' lasting state only, and a WRD
// command at once).
enum class EventMode { PLAY, SEEK };
// One event's effect on the channels, the same in both modes, and in PLAY
// mode on the voices and then the display.  The result of the end of the
// song for ME_EOT played, else 0.
int apply_channel_event(Engine& engine, const MidiEvent& event, EventMode mode);
inline int dispatch_event(Engine& engine, const MidiEvent& event) {
  return apply_channel_event(engine, event, EventMode::PLAY);
}
inline void apply_event_silently(Engine& engine, const MidiEvent& event) {
  apply_channel_event(engine, event, EventMode::SEEK);
}
void reset_controllers(Engine& engine, int channel);
void reset_channels(Engine& engine, bool with_display);
void program_change(Engine& engine, int channel, int program);
// The same after a drum marker or drum part set the drum status: the XG bank
// select does not change it back.
void program_change_keeping_drum_status(Engine& engine, int channel, int program);
void update_portamento_time(Engine& engine, int channel);
// The glide of a portamento time (controllers 5 and 37): the step in 1/256
// semitone and the samples between steps.  False for time 0 (no glide).
bool portamento_rate(const Engine& engine, int msb, int lsb, int32_t* step, int32_t* control_ratio);
void apply_parameter(Engine& engine, int channel, int slot, int now);
void set_reverb_level(Engine& engine, int channel, int level);
void adjust_panning(Engine& engine, int channel);
// Text shown with a channel's program (never null; stays valid while the
// instruments stay configured).
const char* channel_instrument_name(const Engine& engine, int channel);

// The chorus and reverb levels as the display shows them.
int displayed_chorus(const Engine& engine, int channel);
int displayed_reverb(const Engine& engine, int channel);

// The note an event on this channel plays: shifted on tone channels, as given
// on drum channels.
int shifted_note(const Engine& engine, int channel, int a);

// DrumParam records come from a per-song pool.  Releasing it clears every
// channel's pointers.
DrumParam* drum_param(Engine& engine, int channel, int note);  // the record, made on first use
void release_drum_params(Engine& engine);

// The program-change rule without a channel record: what bank, program and
// map a program change selects from the given bank-select values, with the
// drum status it leaves (the working drum set is updated as playing does,
// unless keep_drum_status).
struct ProgramSelection {
  int bank = 0;
  int program = 0;
  int map_id = 0;
  bool drum = false;
};
ProgramSelection select_program(int channel, int program, int bank_msb, int bank_lsb,
                                int current_map_id, bool keep_drum_status = false);

// Lookup tables of the portamento and vibrato times.
double time_coarse(int index);  // index masked to 0..127
double time_fine(int index);
