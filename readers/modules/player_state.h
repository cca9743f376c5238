// The tracker player's working state, shared by its three parts: the tick
// loop (player.cpp), the effect opcodes (player_effects.cpp) and the voice
// envelopes with auto-vibrato (player_envelopes.cpp).  Only those files
// include it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "readers/modules/module.h"
#include "readers/modules/player_rules.h"
#include "readers/modules/row_log.h"

constexpr int PLAYER_VOICES = 32;
constexpr int32_t OFFSET_UNSET = -1;

// Kick states of a channel or voice.
enum PlayerKick : uint8_t {
  KICK_NONE = 0,
  KICK_NOTE = 1,         // a new note
  KICK_KEYOFF_NOTE = 2,  // a new note in key-off state
  KICK_ENVELOPE = 4,     // the envelopes restart, the note goes on
};

// Key state bits.
enum PlayerKey : uint8_t {
  KEY_OFF = 0x01,
  KEY_FADE = 0x02,
  KEY_KILL = 0x03,
};

// The envelopes of an instrument, in this order everywhere (the filter
// envelope is Impulse Tracker's).
enum PlayerEnvelopeKind { ENV_VOLUME = 0, ENV_PANNING = 1, ENV_PITCH = 2, ENV_FILTER = 3 };
constexpr int PLAYER_ENVELOPES = 4;

// One running envelope of a voice: the instrument's points and a position.
struct EnvelopeState {
  uint8_t flags = 0;
  uint8_t point_count = 0;
  uint8_t sustain_start = 0, sustain_end = 0;
  uint8_t loop_start = 0, loop_end = 0;
  const EnvelopePoint* points = nullptr;
  int32_t p = 0;  // position in ticks
  int a = 0;      // current point
  int b = 0;      // next point
};

// One module channel.
struct PlayerChannel {
  const ModuleInstrument* instrument = nullptr;
  const ModuleSample* sample = nullptr;
  int sample_number = 0;      // special patch number of the sample (0: no data)
  uint16_t instrument_number = 0;
  const int16_t* sample_identity = nullptr;
  uint8_t played_note = 0;    // as the row gave it; 0 after set volume 255
  bool note_memory = true;    // played_note is a note to play again (Impulse Tracker's
                              // memory starts at C-0; a note cut or off leaves none)
  uint8_t previous_note = 0;
  int note = 0;               // after the instrument's note map
  int32_t period = 0, base_period = 0, target_period = 0;
  bool period_set = false, volume_set = false;
  int32_t speed = 0;          // sample speed or finetune
  int volume = 0, base_volume = 0, channel_volume = 64, output_volume = 0;
  int panning = 0;            // 0..255, 512 surround
  uint8_t kick = KICK_NONE;
  uint8_t key_state = 0;
  int32_t fade_volume = 0;    // as the voice last had it
  int64_t start_offset = OFFSET_UNSET;
  uint32_t high_offset = 0, sample_offset = 0;
  uint8_t waveforms = 0;
  int8_t vibrato_position = 0;
  uint8_t vibrato_speed = 0, vibrato_depth = 0;
  int8_t tremolo_position = 0;
  uint8_t tremolo_speed = 0, tremolo_depth = 0;
  uint8_t panbrello_waveform = 0, panbrello_position = 0;
  uint8_t panbrello_speed = 0, panbrello_depth = 0;
  uint8_t arpeggio_memory = 0;
  uint16_t pitch_slide_memory = 0, porta_speed = 0;
  uint8_t volume_slide_memory = 0;
  uint8_t tremor_memory = 0, tremor_counter = 0;
  uint8_t retrigger_interval = 0, retrigger_volume = 0, retrigger_counter = 0;
  uint8_t panning_slide_memory = 0, channel_slide_memory = 0;
  uint8_t s_memory = 0;
  uint8_t volume_column_type = 0, volume_column_value = 0;
  uint8_t fine_memory[6] = {};  // XM E1, E2, EA, EB, X1, X2
  uint16_t offset_memory = 0;
  int64_t note_offset = 0;      // Scream Tracker: where a note without instrument starts
  uint8_t shared_memory = 0;    // Scream Tracker's one memory of most effects
  bool background_slide = false;
  int32_t new_sample = 0;       // the period sounding when the sample changed (0: none)
  uint8_t glissando = 0;
  int note_delay = 0;
  int loop_row = -1, loop_count = 0;
  uint8_t envelope_flags[PLAYER_ENVELOPES] = {};
  uint8_t new_note_action = 0, duplicate_check = 0, duplicate_action = 0;
  uint8_t filter_cutoff = 127, filter_resonance = 0;  // Impulse Tracker's, 0..127
  int voice = -1;
  int carry_voice = -1;         // the voice a new note's carried envelopes go on from               // the voice it plays on, -1 none
  bool has_row = false;         // the pattern gives this channel a row
  bool row_has_note = false;    // ... with a note in it
  bool row_has_instrument = false;  // ... with an instrument number
  std::optional<std::span<const uint8_t>> row;
};

// What ProTracker's sample swap follows of a voice: the sample that sounds,
// where it is, and the sample an instrument number asked for, which takes
// over at the end of the sounding sample's loop (player_pt.cpp).
struct SampleSwap {
  enum State : uint8_t { IDLE, PLAYING, STOPPED, EMPTY };
  State state = IDLE;
  const ModuleSample* sounding = nullptr;
  const ModuleSample* next = nullptr;  // valid while `pending`
  bool pending = false;
  double position = 0;                 // frames into `sounding`
};

// One of the 32 voices; voice v sounds on MIDI channel v.
struct PlayerVoice {
  const ModuleInstrument* instrument = nullptr;
  const ModuleSample* sample = nullptr;
  int sample_number = 0;
  int32_t period = 0;
  int32_t speed = 0;
  int panning = 0;
  int volume = 0;               // the channel's output volume, 0..256
  int channel_volume = 64;
  int32_t fade_volume = 32768;
  EnvelopeState envelopes[PLAYER_ENVELOPES];
  uint8_t envelope_flags[PLAYER_ENVELOPES] = {};
  int32_t pitch_base_period = 0;
  uint8_t vibrato_position = 0;
  int32_t vibrato_sweep = 0;
  uint8_t kick = KICK_NONE;
  int64_t start_offset = OFFSET_UNSET;
  uint8_t key_state = 0;
  int note = 0;
  uint8_t new_note_action = 0;
  int32_t total_volume = 0;
  int master = -1;              // the channel it belongs to
  double sample_position = 0;   // frames into the sample (kept for samples without a loop)
  SampleSwap swap;
  uint8_t filter_cutoff = 127, filter_resonance = 0;
  // On a new note: the envelopes of the channel's last note of its
  // instrument, for those with carry to go on from (instrument null: none).
  const ModuleInstrument* carry_instrument = nullptr;
  EnvelopeState carried[PLAYER_ENVELOPES];
};

struct Player {
  Module* module = nullptr;
  int kind = 0;                 // 701 MOD, 705 other
  PlaybackRules rules;
  int song_position = 0;
  int pattern_position = 0;
  int row_count = 0;
  int tick = 0;
  int speed = 6;
  int bpm = 125;
  int sent_speed = 0, sent_bpm = 0;
  int next_bpm = 0;             // a tempo that takes over on the next tick (0 none)
  int extra_ticks = 0;          // ticks the current row lasts past the speed
  int global_volume = 128;
  int pattern_delay = 0, pattern_delay2 = 0;
  int position_jump = 0;
  int pattern_break = 0;
  int jump_position = 0;        // where a jump of code 2 goes
  bool break_given = false;     // the row of the pending jump came from a break
  // The rows played so far and the pattern-loop jumps made.
  RowLog rows_played;
  bool endless = false;
  bool loop_back = false;
  uint8_t global_slide_memory = 0;
  int loop_row = 0, loop_count = 0;  // the one pattern loop of all channels
  bool global_loop_jump = false;     // ... jumps back at the end of this row
  bool loop_jump = false;            // a loop jumps back on this row
  bool explicit_slide = false;
  bool ended = false;
  std::array<PlayerChannel, MODULE_MAX_CHANNELS> channels{};
  std::array<PlayerVoice, PLAYER_VOICES> voices{};

  bool has(uint16_t flag) const { return (module->flags & flag) != 0; }
  int channel_count() const { return module->channel_count; }
  // The pattern of the current position, or -1 past the end.
  int current_pattern() const;
};

// ---- Periods (player.cpp) ------------------------------------------------

// The period of half-semitone step n (2 x note) for a sample of `speed`, by
// the period function of the module's kind; 0..65535.
int32_t note_period(const Player& player, int n, int32_t speed);
// A linear period as an Amiga-scale period; other periods unchanged.
// Exact (with a fraction) for linear periods.
double amiga_period(const Player& player, int32_t period);

// Forgets that `row` of the current position and every row after it were
// played (a pattern loop plays them again).
void forget_rows_since(Player& player, int row);

// ---- Effects (player_effects.cpp) ---------------------------------------

// Runs the effect opcodes of the channel's row for the current tick.
void run_row_effects(Player& player, int channel);
// The new-note-action commands (S7x) of the channel's row, read again.
void run_row_nna_commands(Player& player, int channel);
// Key off for a voice: key state bit 0, and 3 unless its volume envelope is
// on and does not loop.
void voice_key_off(PlayerVoice& voice);

// ---- ProTracker's sample swap (player_pt.cpp) ----------------------------

class ModuleBridge;

// An instrument number without a note (or with a `note` under a tone
// portamento) that selects `sample` on channel `ch`: the swap waits for the
// end of the sounding loop, and a channel left on an empty sample starts it
// at once.
void swap_on_instrument(Player& player, PlayerChannel& ch, const ModuleSample* sample, bool note);
// A note started on the voice at `offset`.
void swap_note_started(PlayerVoice& voice, int64_t offset);
// Moves the voice's sample on by one tick at `period` and makes a waiting
// swap at the end of the sounding loop.
void swap_follow(Player& player, ModuleBridge& bridge, PlayerVoice& voice, int index,
                 double period, std::span<const int> numbers);

// ---- Envelopes and auto-vibrato (player_envelopes.cpp) --------------------

// Starts the three envelopes of the voice's instrument (kick 1 or 4).
void start_envelopes(Player& player, PlayerVoice& voice);
// The value of one envelope this tick (its default when it is off), and
// moves it on.
int step_envelope(EnvelopeState& envelope, int default_value, PlayerVoice& voice);
// The period after the sample's auto-vibrato; `owned` tells whether the
// voice still is its channel's current voice.
int32_t auto_vibrato(const Player& player, PlayerVoice& voice, int32_t period, bool owned);
// The period after the pitch envelope value `value`.
int32_t apply_pitch_envelope(const Player& player, PlayerVoice& voice, int32_t period, int value);
// Sets the volume and panning envelope positions of the voice to `tick`.
void set_envelope_position(PlayerVoice& voice, int tick);
