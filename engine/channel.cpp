/*
 * Holds the state of the 32 channels and applies song events to it. apply_channel_event is the way
 * in: it updates the Channel, and when the song is playing it also carries the change to the
 * sounding voices and then to the display; while seeking, the state changes but no notes are
 * started. RPN and NRPN numbers first select a parameter, data entry then stores its value, and
 * apply_parameter acts on it. Drum status is shared through midi_system, so anything that changes
 * it applies the program again to choose a matching bank and map. reset_channels must run after
 * the system mode is chosen.
 */
#include "engine/channel.h"

#include <cmath>
#include <new>

#include "common/memory.h"
#include "common/messages.h"
#include "common/system.h"
#include "common/trace_queue.h"
#include "engine/engine_record.h"
#include "engine/instrument_access.h"
#include "engine/mixer.h"
#include "engine/playback.h"
#include "engine/resample.h"
#include "engine/sf_voice.h"
#include "engine/voice.h"
#include "instruments/tonebank.h"
#include "readers/midi_event.h"
#include "readers/song_info.h"

namespace {

// One pool backs the drum parameters of all channels. Single entries are not given back;
// release_drum_params frees them together.
MemoryPool drum_param_pool;

// Time factors for the portamento and vibrato parameters, rounded to five decimals. coarse doubles
// every 16 steps: 0 gives 0.0625, 64 gives 1 and 80 gives 2. fine divides one coarse step into 128
// parts, from 1 up to about 1.0439 at 127.
struct TimeTables {
  double coarse[128];
  double fine[128];
  TimeTables() {
    for (int i = 0; i < 128; ++i) {
      coarse[i] = std::round(std::pow(2.0, (i - 64) / 16.0) * 1e5) / 1e5;
      fine[i] = std::round(std::pow(2.0, i / 2048.0) * 1e5) / 1e5;
    }
  }
};

const TimeTables& time_tables() {
  // Built on the first call and kept for the rest of the run.
  static const TimeTables tables;
  return tables;
}

// One row of the RPN or NRPN table: the first row with (n & mask) == value
// names the parameter slot.
struct ParameterRow {
  int value;
  int mask;
  int slot;
};

// The full mask makes these exact matches; slots 19 to 23 continue the numbering of the NRPN rows.
constexpr ParameterRow rpn_rows[] = {
    {0x0000, 0xFFFF, 19}, {0x0001, 0xFFFF, 20}, {0x0002, 0xFFFF, 21},
    {0x7F7F, 0xFFFF, 22}, {0xFFFF, 0xFFFF, 23},
};

// From 0x1400 on the mask drops the low byte, because there it carries a drum note rather than a
// part of the parameter's number.
constexpr ParameterRow nrpn_rows[] = {
    {0x0108, 0xFFFF, 0},  {0x0109, 0xFFFF, 1},  {0x010A, 0xFFFF, 2},  {0x0120, 0xFFFF, 3},
    {0x0121, 0xFFFF, 4},  {0x0163, 0xFFFF, 5},  {0x0164, 0xFFFF, 6},  {0x0166, 0xFFFF, 7},
    {0x1400, 0xFF00, 8},  {0x1500, 0xFF00, 9},  {0x1600, 0xFF00, 10}, {0x1700, 0xFF00, 11},
    {0x1800, 0xFF00, 12}, {0x1900, 0xFF00, 13}, {0x1A00, 0xFF00, 14}, {0x1C00, 0xFF00, 15},
    {0x1D00, 0xFF00, 16}, {0x1E00, 0xFF00, 17}, {0x1F00, 0xFF00, 18},
};

// Joins the two selector bytes into one number and looks it up. NRPN MSB 0x18 with LSB 0x24 gives
// 0x1824, which masked is 0x1800, slot 12. The result is -1 when no kind is selected or no row
// matches, and callers must check for it before indexing param_values.
int parameter_slot(const Channel& c) {
  int n = c.param_msb * 256 + c.param_lsb;
  if (c.param_kind == PARAM_KIND_RPN) {
    for (const ParameterRow& r : rpn_rows)
      if ((n & r.mask) == r.value) return r.slot;
  } else if (c.param_kind == PARAM_KIND_NRPN) {
    for (const ParameterRow& r : nrpn_rows)
      if ((n & r.mask) == r.value) return r.slot;
  }
  return -1;
}

// A fixed channel keeps its drum status whatever the song's events say.
bool is_fixed(int channel) { return channel_in(midi_system.drum_fixed_set, channel); }

// Events change the drum status of a channel through here, so that the fixed set is respected; a
// request for a fixed channel is dropped without notice.
void set_drum_bit(int channel, bool on) {
  if (is_fixed(channel)) return;
  ChannelSet bit = ChannelSet{1} << channel;
  if (on)
    midi_system.drum_channel_set |= bit;
  else
    midi_system.drum_channel_set &= ~bit;
}

// Setting 1 leaves the chorus to the song, which starts at 0; a setting of -40 holds it at 40.
int chorus_reset_level() { return settings.chorus_control == 1 ? 0 : -settings.chorus_control; }

// The voices of a channel below the upper bound whose status is in `mask`.
template <typename F>
void for_channel_voices(Engine& engine, int channel, int mask, F&& f) {
  for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
    Voice& voice = engine.voice_table.voices[v];
    if (voice.channel == channel && (voice.status & mask)) f(v, voice);
  }
}

// Pitch changes go to this set, so that notes in their release still follow a bend. Volume and
// expression go to HELD_STATUS below, which leaves released voices as they are.
constexpr int USED_STATUS = VOICE_ON | VOICE_SUSTAINED | VOICE_OFF | VOICE_DIE;
constexpr int HELD_STATUS = VOICE_ON | VOICE_SUSTAINED;

// While the cache is being built, voices are handled without being shown.
void show_note(Engine& engine, int v) {
  if (!engine.building_cache) send_note_display(engine, v);
}

// Kills every voice of the channel that is neither free nor dying and forgets
// its per-note counters.
void cut_channel_sounds(Engine& engine, int channel) {
  for_channel_voices(engine, channel, VOICE_ON | VOICE_SUSTAINED | VOICE_OFF,
                     [&engine](int v, Voice&) {
                       kill_voice(engine, v);
                       show_note(engine, v);
                     });
  // The counters start again from zero because the notes they counted are gone.
  for (int n = 0; n < 128; ++n) {
    engine.voice_table.note_on_count[channel][n] = 0;
    engine.voice_table.note_off_count[channel][n] = 0;
  }
}

// A ratio of 0 marks a voice that is not gliding. The offset has to be cleared with it and the
// frequency worked out again, or the voice would stay at the pitch the glide had reached.
void stop_gliding(Engine& engine, int channel) {
  for_channel_voices(engine, channel, USED_STATUS, [&](int, Voice& voice) {
    if (voice.porta_control_ratio != 0) {
      voice.porta_control_ratio = 0;
      voice.porta_offset = 0;
      recompute_frequency(render_context(engine), voice);
    }
  });
}

// The constant is 0.01 / 65535, so full volume with an amplification of 70 gives 0.7.
// reset_channels sets the same full-volume gain directly; change the two together.
void set_master_volume(Engine& engine, int volume) {
  engine.master_volume = volume;
  engine.master_gain = volume * engine.amplification * 1.5259021896696422e-7;
}

// A drum parameter turns its channel into a drum channel. The program is applied again so that
// bank and alternates are those of a drum set: a channel on program 8 moves to drum set 8.
void drum_marker(Engine& engine, int channel, int now) {
  if (is_fixed(channel)) return;
  set_drum_bit(channel, true);
  Channel& c = engine.channels[channel];
  program_change_keeping_drum_status(engine, channel, c.program);
  if (now) send_program_display(engine, channel);
}

// Stores the value for the selected parameter and applies it. Nothing happens while the channel is
// locked by the null RPN, when no parameter is selected, or when the number is in neither table.
void data_entry(Engine& engine, int channel, int value, int now) {
  Channel& c = engine.channels[channel];
  if (c.rpn_locked || c.param_kind == PARAM_KIND_NONE) return;
  int slot = parameter_slot(c);
  if (slot < 0) return;
  // The whole byte: the bend sensitivity may be 128 (modules bend 64 steps per
  // semitone); parameters that index tables mask it themselves.
  c.param_values[slot] = static_cast<uint8_t>(value);
  apply_parameter(engine, channel, slot, now);
}

void step_parameter(Engine& engine, int channel, int direction, int now) {
  Channel& c = engine.channels[channel];
  if (c.rpn_locked || c.param_kind == PARAM_KIND_NONE) return;
  int slot = parameter_slot(c);
  if (slot < 0) return;
  // Steps stay within 0 to 127, except that a stored 128 is kept by an increment and goes to 127
  // on a decrement. At a limit the unchanged value is still applied.
  uint8_t& value = c.param_values[slot];
  if (direction > 0 && value < 127) ++value;
  if (direction < 0 && value > 0) --value;
  apply_parameter(engine, channel, slot, now);
}

// Switches the channel to or from drums by event, then applies its current program again so that
// bank, map and alternates follow the new status.
void set_drum_part(Engine& engine, int channel, int on) {
  if (is_fixed(channel)) return;
  set_drum_bit(channel, on != 0);
  program_change_keeping_drum_status(engine, channel, engine.channels[channel].program);
}

// Choosing a sample also sets its offset back to 0, so an offset event has to come after the patch
// event it belongs to.
void set_special_patch(Engine& engine, int channel, int number) {
  engine.channels[channel].special_sample = static_cast<uint8_t>(number);
  set_special_patch_offset(number, 0);
}

// The offset goes to the sample the channel last selected, and is stored by sample number rather
// than by channel.
void set_patch_offset(Engine& engine, int channel, int offset) {
  set_special_patch_offset(engine.channels[channel].special_sample, offset);
}

// With the setting at 1 the channel's own level is shown, otherwise the fixed level that the
// negated setting stands for.
int displayed_chorus(const Channel& c) {
  return settings.chorus_control == 1 ? c.chorus_level : -settings.chorus_control;
}

// Has the signature trace_push needs, so that the command can be queued or called directly.
// Without a hook it does nothing.
void wrd_call(int32_t command, int32_t argument) {
  if (engine_hooks.wrd_command) engine_hooks.wrd_command(command, argument);
}

void sherry_call(int32_t argument) {
  if (engine_hooks.sherry_command) engine_hooks.sherry_command(argument);
}

int clamp_pan(int p) { return p < 0 ? 0 : (p > 127 ? 127 : p); }

// The controller number behind a controller event, or -1.
int event_controller(int type) {
  switch (type) {
    case ME_TONE_BANK_MSB: return 0;
    case ME_MODULATION_WHEEL: return 1;
    case ME_BREATH: return 2;
    case ME_FOOT: return 4;
    case ME_PORTAMENTO_TIME_MSB: return 5;
    case ME_DATA_ENTRY_MSB: return 6;
    case ME_MAINVOLUME: return 7;
    case ME_BALANCE: return 8;
    case ME_PAN: return 10;
    case ME_EXPRESSION: return 11;
    case ME_TONE_BANK_LSB: return 32;
    case ME_PORTAMENTO_TIME_LSB: return 37;
    case ME_DATA_ENTRY_LSB: return 38;
    case ME_SUSTAIN: return 64;
    case ME_PORTAMENTO: return 65;
    case ME_SOSTENUTO: return 66;
    case ME_SOFT_PEDAL: return 67;
    case ME_HARMONIC_CONTENT: return 71;
    case ME_RELEASE_TIME: return 72;
    case ME_ATTACK_TIME: return 73;
    case ME_BRIGHTNESS: return 74;
    case ME_PORTAMENTO_CONTROL: return 84;
    case ME_REVERB_EFFECT: return 91;
    case ME_TREMOLO_EFFECT: return 92;
    case ME_CHORUS_EFFECT: return 93;
    case ME_CELESTE_EFFECT: return 94;
    case ME_PHASER_EFFECT: return 95;
    default: return -1;
  }
}

// Keeps the 7-bit value as sent, beside the fields derived from it: a modulation wheel of 100 is
// stored as 100 here, while c.modulation becomes 25. The array needs room up to controller 95.
void note_controller(Channel& c, const MidiEvent& e) {
  const int n = event_controller(e.type);
  if (n >= 0) c.controllers[n] = e.a & 127;
}

// Voices of the channel whose SoundFont modulators read a controller that
// changed: levels and pitch anew.
void refresh_soundfont_voices(Engine& engine, int channel) {
  // Dying and released voices are included, since a modulator can act on them as well; voices
  // without SoundFont data are skipped.
  for_channel_voices(engine, channel, USED_STATUS, [&engine](int v, Voice& voice) {
    if (!voice.sf.active) return;
    refresh_levels(engine, v);
    recompute_frequency(render_context(engine), voice);
  });
}

// One offset for each note of the octave, with 64 as the centre: 74 gives +10, and the range is
// -64 to 63. The remainder by 12 keeps any note number inside the table.
void set_scale_tuning(Engine& engine, int channel, const MidiEvent& e, bool now) {
  engine.channels[channel].scale_tuning[e.a % 12] = static_cast<int8_t>((e.b & 127) - 64);
  if (now)
    for_channel_voices(engine, channel, USED_STATUS,
                       [&](int, Voice& voice) { recompute_frequency(render_context(engine), voice); });
}

// Channel 0 carries the fine tuning as 14 bits, low part first, so that bytes 0 and 64 give 8192,
// the centre. Any other channel number means the coarse tuning, centred on 64.
void set_master_tuning(Engine& engine, const MidiEvent& e, bool now) {
  if (e.channel == 0)
    engine.master_fine_tuning = (e.a & 127) | ((e.b & 127) << 7);
  else
    engine.master_coarse_tuning = e.a & 127;
  // The tuning is shared by all channels, so each one's bend factor is cleared, even while
  // seeking; otherwise a factor from the old tuning would remain.
  for (Channel& c : engine.channels) c.bend_factor = 0.0;
  if (!now) return;
  for (int v = 0; v < engine.voice_table.upper_voice; ++v)
    if (engine.voice_table.voices[v].status & USED_STATUS) recompute_frequency(render_context(engine), engine.voice_table.voices[v]);
}

}  // namespace

// The mask wraps the index into the table, so a full byte taken from an event cannot read outside
// it.
double time_coarse(int index) { return time_tables().coarse[index & 127]; }
double time_fine(int index) { return time_tables().fine[index & 127]; }

// Drum notes name instruments and are not transposed. Other notes wrap at 128 instead of being
// clamped: note 120 with a shift of 12 becomes 4.
int shifted_note(const Engine& engine, int channel, int a) {
  if (is_drum_channel(channel)) return a & 127;
  return (a + engine.key_shift + engine.channels[channel].transpose) & 127;
}

// A setting of 0 or below is a fixed level, shown negated. A channel level of -1, which a
// controller reset leaves, is shown as 54.
int displayed_reverb(const Engine& engine, int channel) {
  if (settings.reverb_control <= 0) return -settings.reverb_control;
  int level = engine.channels[channel].reverb_level;
  return level == -1 ? 54 : level;
}

int displayed_chorus(const Engine& engine, int channel) {
  return displayed_chorus(engine.channels[channel]);
}

// Creates the entry on first use, so a null pointer in drum_params means that the note has no
// settings of its own. The pointer is good until release_drum_params.
DrumParam* drum_param(Engine& engine, int channel, int note) {
  Channel& c = engine.channels[channel & 31];
  DrumParam*& slot = c.drum_params[note & 127];
  if (!slot) {
    void* memory = pool_alloc(&drum_param_pool, sizeof(DrumParam));
    slot = new (memory) DrumParam();
  }
  return slot;
}

// Clears every pointer before the pool goes, so that none refers to freed memory. No destructors
// run, so DrumParam must not own anything.
void release_drum_params(Engine& engine) {
  for (Channel& c : engine.channels)
    for (DrumParam*& p : c.drum_params) p = nullptr;
  pool_release(&drum_param_pool);
}

// With a fixed level the argument is ignored: a setting of -40 stores 40 as both level and group.
// A level from the song instead marks the reverb groups as out of date.
void set_reverb_level(Engine& engine, int channel, int level) {
  Channel& c = engine.channels[channel];
  if (settings.reverb_control <= 0) {
    c.reverb_level = static_cast<int8_t>(-settings.reverb_control);
    c.reverb_group = -settings.reverb_control;
    engine.reverb_groups_valid = true;
  } else {
    c.reverb_level = static_cast<int8_t>(level);
    engine.reverb_groups_valid = false;
  }
}

// Turns the two time bytes into a pitch step and the number of samples between steps. MSB 64 and
// LSB 0 give d = 0.0002, so the step is 19 + 1 = 20 and, at 44100 Hz, the ratio is 176. A time of
// zero returns false and leaves both outputs as they were.
bool portamento_rate(const Engine& engine, int msb, int lsb, int32_t* step,
                     int32_t* control_ratio) {
  if (msb == 0 && lsb == 0) return false;
  const double d = time_coarse(msb) * time_fine(lsb) * 0.0002;
  *step = static_cast<int32_t>(1.0 / (256.0 * d)) + 1;
  *control_ratio = static_cast<int32_t>(*step * engine.output.rate * d + 0.5);
  return true;
}

// Works out the channel's glide again from its time bytes. With portamento off or a time of zero,
// gliding ends at once and the last note is forgotten, so the next note has nothing to glide from.
void update_portamento_time(Engine& engine, int channel) {
  Channel& c = engine.channels[channel];
  if (c.portamento == 1 && portamento_rate(engine, c.porta_time_msb, c.porta_time_lsb,
                                           &c.porta_step, &c.porta_control_ratio))
    return;
  c.porta_control_ratio = 0;
  stop_gliding(engine, channel);
  c.last_porta_note = -1;
}

// Acts on a value already stored in param_values. Cases that end in break go on to the pitch
// update at the bottom, so a new case must return unless it changes the vibrato.
void apply_parameter(Engine& engine, int channel, int slot, int now) {
  Channel& c = engine.channels[channel];
  // The store may hold a full byte, while the tables used here take 7 bits.
  int v = c.param_values[slot] & 127;
  switch (slot) {
    case PARAM_VIBRATO_RATE:
      // Larger values give a smaller number: at 44100 Hz, 64 gives 7350 / 64 = 114 and 80 gives
      // 7350 / 128 = 57.
      c.nrpn_vibrato_rate =
          static_cast<int32_t>((engine.output.rate / 6) / (2.0 * time_coarse(v) * 32.0));
      break;
    case PARAM_VIBRATO_DEPTH:
      c.nrpn_vibrato_depth = static_cast<int32_t>(v * 0.25);
      break;
    case PARAM_VIBRATO_DELAY:
      // The fraction is dropped, so values below 64 give no delay at all, and 127 gives 15.
      c.nrpn_vibrato_delay = static_cast<int32_t>(time_coarse(v));
      break;
    case 8: case 9: case 10: case 11: case 13:
      // In GS mode these parameters leave the channel's drum status alone; the cases below turn it
      // to drums in every mode.
      if (midi_system.system_mode != SYSTEM_MODE_GS) drum_marker(engine, channel, now);
      return;
    case 12: case 14: case 16: case 17: case 18:
      drum_marker(engine, channel, now);
      return;
    case PARAM_DRUM_PAN: {
      // The low selector byte names the drum note, and the data byte its pan.
      int note = c.param_lsb & 127;
      DrumParam* d = drum_param(engine, channel, note);
      // Zero stands for a random position, drawn here and flagged, rather than for the far left.
      if (v == 0) {
        d->pan = random_int(128);
        d->random_pan = 1;
      } else {
        d->pan = v;
        d->random_pan = 0;
      }
      // Held voices of the note move at once, shifted by the channel's own pan: a drum pan of 90
      // on a channel at 54 gives 80. This runs before drum_marker, so a channel that only now
      // becomes a drum channel keeps its sounding notes where they are.
      if (now && settings.fast_panning && c.random_pan == 0 && is_drum_channel(channel)) {
        int p = clamp_pan(d->pan + (c.panning != -1 ? c.panning - 64 : 0));
        for_channel_voices(engine, channel, HELD_STATUS, [&engine, note, p](int vi, Voice& voice) {
          if (voice.note != note) return;
          voice.panning = p;
          refresh_levels(engine, vi);
        });
      }
      drum_marker(engine, channel, now);
      return;
    }
    case PARAM_BEND_SENSITIVITY: case PARAM_FINE_TUNING: case PARAM_COARSE_TUNING:
      // The value itself stays in param_values; sounding notes are not recomputed here.
      c.bend_factor = 0.0;
      return;
    case PARAM_RPN_NULL:
      // From here on data entry and steps are refused until PARAM_RESET is applied, as
      // reset_channels does.
      c.rpn_locked = 1;
      return;
    case PARAM_RESET:
      c.rpn_locked = 0;
      // All slots are zeroed first, then the three whose neutral value is not zero are filled in:
      // a bend range of 2 and the two tuning centres. The selector is left on RPN 0, so a data
      // entry without a parameter number sets the bend sensitivity.
      for (uint8_t& p : c.param_values) p = 0;
      c.param_lsb = c.param_msb = 0;
      c.param_kind = PARAM_KIND_RPN;
      c.param_values[PARAM_BEND_SENSITIVITY] = 2;
      c.param_values[PARAM_FINE_TUNING] = 64;
      c.param_values[PARAM_COARSE_TUNING] = 64;
      c.bend_factor = 0.0;
      return;
    default:
      return;
  }
  // Slots 0..2 change the vibrato of the sounding notes.
  if (now)
    for_channel_voices(engine, channel, USED_STATUS,
                       [&](int, Voice& voice) { recompute_frequency(render_context(engine), voice); });
}

// Works out map, bank and program for a program change, by the rules of the system mode. It is not
// a pure query: in XG mode it may also change the channel's drum status. A map that no rule
// replaces stays as it was.
ProgramSelection select_program(int channel, int program, int bank_msb, int bank_lsb,
                                int current_map_id, bool keep_drum_status) {
  ProgramSelection s;
  s.map_id = current_map_id;
  bool drum = is_drum_channel(channel);
  int new_bank = bank_msb;
  switch (midi_system.system_mode) {
    case SYSTEM_MODE_GS:
      // Values 1 to 3 pick a module generation's map, for drums or tones according to the channel;
      // other values keep the current map.
      switch (bank_lsb) {
        case 1: s.map_id = drum ? SC_55_DRUM_MAP : SC_55_TONE_MAP; break;
        case 2: s.map_id = drum ? SC_88_DRUM_MAP : SC_88_TONE_MAP; break;
        case 3: s.map_id = drum ? SC_88PRO_DRUM_MAP : SC_88PRO_TONE_MAP; break;
        default: break;
      }
      break;
    case SYSTEM_MODE_XG:
      // In XG mode the LSB numbers the bank and the MSB chooses the kind of channel, so the two
      // must not be swapped.
      new_bank = bank_lsb;
      // The caller has just set the drum status, so the MSB is not allowed to change it or the
      // map.
      if (keep_drum_status) break;
      switch (bank_msb) {
        case 64:
          set_drum_bit(channel, false);
          s.map_id = XG_SFX64_MAP;
          break;
        case 0:
          // Channel 9 that is already on the XG drum map, with bank LSB 127, stays a drum channel
          // even though its MSB is 0.
          if (!(channel == 9 && bank_lsb == 127 && current_map_id == XG_DRUM_MAP)) {
            set_drum_bit(channel, false);
            s.map_id = XG_NORMAL_MAP;
          }
          break;
        case 126:
          set_drum_bit(channel, true);
          s.map_id = XG_SFX126_MAP;
          break;
        case 127:
          set_drum_bit(channel, true);
          s.map_id = XG_DRUM_MAP;
          break;
        default:
          break;
      }
      // Read again, because the cases above may have changed the status, or been refused on a
      // fixed channel.
      drum = is_drum_channel(channel);
      break;
    default:
      break;
  }
  s.drum = drum;
  if (!drum) {
    // A forced bank overrides the song's bank on melodic channels; drum channels do not use it.
    s.bank = settings.forced_tone_bank >= 0 ? settings.forced_tone_bank : new_bank;
  } else {
    // A drum channel plays the drum set numbered by the program; a channel
    // without a program (the default instrument's -1) stays on set 0.
    s.bank = (program >= 0 && program <= 127) ? program : 0;
  }
  // A default of -1 gives a melodic channel the default instrument, and the song's program changes
  // do not move it off. Drum channels take the program as given.
  int default_program = settings.default_program[channel & 31];
  s.program = (!drum && default_program == -1) ? -1 : program;
  return s;
}

namespace {

void change_program(Engine& engine, int channel, int program, bool keep_drum_status) {
  Channel& c = engine.channels[channel];
  // Selection comes first because it may change the drum status, which decides the alternates and
  // the display below.
  ProgramSelection s =
      select_program(channel, program, c.bank_msb, c.bank_lsb, c.map_id, keep_drum_status);
  c.map_id = s.map_id;
  c.bank = static_cast<int8_t>(s.bank);
  // Alternate groups belong to the drum set in use, so a melodic channel must drop them.
  c.alt_assign = s.drum ? drum_set_alternates(s.bank) : nullptr;
  send_display(engine, DISP_DRUM_PART, true, channel, s.drum ? 1 : 0);
  c.program = static_cast<int8_t>(s.program);
}

}  // namespace

void program_change(Engine& engine, int channel, int program) {
  change_program(engine, channel, program, false);
}

// A drum marker or drum-part event has just set the channel's drum status;
// the program it applies again must not take it back through the XG bank
// rule (an XG channel's bank MSB is usually 0, which means "not drums").
void program_change_keeping_drum_status(Engine& engine, int channel, int program) {
  change_program(engine, channel, program, true);
}

// Moves the held notes to the channel's new pan, added to each one's own position: a sample at 80
// on a channel at 30 lands at 80 - 64 + 30 = 46. The channel's pan must be set, since -1 would be
// used as a position.
void adjust_panning(Engine& engine, int channel) {
  Channel& c = engine.channels[channel];
  bool drum = is_drum_channel(channel);
  for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
    Voice& voice = engine.voice_table.voices[v];
    if (voice.channel != channel || !(voice.status & HELD_STATUS)) continue;
    // A SoundFont voice pans by its zone: its panning carries the channel's.
    int source = voice.sample && !voice.sample->zone ? voice.sample->pan : 64;
    if (drum) {
      // A pan set for this drum note replaces the sample's; -1 means none was set.
      DrumParam* d = c.drum_params[voice.note & 127];
      if (d && d->pan != -1) source = d->pan;
    }
    int p = clamp_pan(source - 64 + c.panning);
    // A voice that names itself as partner has no chorus partner; reset_channels puts every slot
    // in that state when it clears the voices.
    int partner = voice.chorus_partner;
    bool paired = partner != v;
    if ((c.chorus_level == 0 && !settings.surround_chorus) || !paired) {
      voice.panning = p;
    } else {
      if (partner < v) continue;  // the lower slot of the pair sets both
      Voice& other = engine.voice_table.voices[partner];
      // The pair is spread evenly about p as far as the range allows: 64 gives 1 and 127, 40 gives
      // 1 and 79, 100 gives 73 and 127.
      if (settings.surround_chorus) {
        int d = (p - 63 <= 0) ? p - 1 : 63;
        if (p + d > 127) d = 127 - p;
        voice.panning = p - d;
        other.panning = p + d;
      } else {
        voice.panning = p;
        // Without surround the first voice keeps p and the partner goes elsewhere: near the centre
        // to a random place from 44 to 83, up to 31 to the far right, 32 to 60 to the far left, 68
        // to 95 to the far right, and from 96 to the far left.
        if (p >= 61 && p <= 67)
          other.panning = random_int(40) + 44;
        else if (p <= 31)
          other.panning = 127;
        else if (p >= 96)
          other.panning = 0;
        else if (p >= 64 && p <= 95)
          other.panning = 127;
        else
          other.panning = 0;
      }
      // The partner's own turn in the loop is skipped, so its levels have to be refreshed here.
      refresh_levels(engine, partner);
    }
    refresh_levels(engine, v);
  }
}

// Puts the controllers back to their starting values, for the reset event and for reset_channels.
// Program, bank, pan and transposition are left alone here; reset_channels sets those itself.
void reset_controllers(Engine& engine, int channel) {
  Channel& c = engine.channels[channel];
  // The serial grows with each change, so a channel's number differs from any it held before.
  engine.channel_serial[channel & 31] = ++engine.controller_serial;
  c.volume = midi_system.system_mode == SYSTEM_MODE_XG ? 100 : 90;
  c.bend_factor = 0.0;
  c.expression = 127;
  c.sustain = 0;
  c.pitch_bend = 8192;
  c.modulation = 0;
  c.porta_time_lsb = c.porta_time_msb = 0;
  c.porta_control_ratio = 0;
  c.portamento = 0;
  c.last_porta_note = -1;
  c.porta_control_note = -1;
  // The entries stay allocated and are made neutral: a pan of -1 hands the position back to the
  // sample, and rates of 0 remove the overrides.
  for (DrumParam* d : c.drum_params) {
    if (!d) continue;
    d->pan = -1;
    for (int32_t& r : d->envelope_rate_override) r = 0;
  }
  c.nrpn_vibrato_rate = c.nrpn_vibrato_delay = c.nrpn_vibrato_depth = 0;
  for (int32_t& r : c.envelope_rate_override) r = 0;
  // Portamento is already off at this point, so this call ends any glide in progress and forgets
  // the last note.
  update_portamento_time(engine, channel);
  // Level -1 records that the song has set none; with a fixed reverb setting the fixed level is
  // stored instead.
  set_reverb_level(engine, channel, -1);
  c.chorus_level = static_cast<int8_t>(chorus_reset_level());
  c.mono = 0;
  for (uint8_t& value : c.controllers) value = 0;
  c.pressure = 0;
}

// Resets all channels, the voices and the master settings. The system mode must already be chosen,
// since it decides the starting volume, the bank of the XG drum channels and the map.
void reset_channels(Engine& engine, bool with_display) {
  for (int ch = 0; ch < 32; ++ch) {
    Channel& c = engine.channels[ch];
    reset_controllers(engine, ch);
    c.program = static_cast<int8_t>(settings.default_program[ch]);
    // -1 means no pan has been sent, which is different from the centre, 64.
    c.panning = -1;
    c.random_pan = 0;
    if (!is_drum_channel(ch)) {
      c.bank = static_cast<int8_t>(settings.forced_tone_bank >= 0 ? settings.forced_tone_bank
                                                                    : settings.default_tone_bank);
      c.alt_assign = nullptr;
    } else {
      c.bank = 0;
      c.alt_assign = drum_set_alternates(0);
    }
    c.bank_msb = c.bank_lsb = 0;
    // Channels 9 and 25 start on the XG drum bank. With an MSB of 0, their first program change
    // would make them melodic.
    if (midi_system.system_mode == SYSTEM_MODE_XG && ch % 16 == 9) c.bank_msb = 127;
    // Also lifts the lock of a null RPN, so the new song can set parameters again.
    apply_parameter(engine, ch, PARAM_RESET, 0);
    sf_nrpn_reset(c);
    c.special_sample = 0;
    c.transpose = 0;
    for (int8_t& t : c.scale_tuning) t = 0;
    c.map_id = xg_default_map(ch);
    c.last_sound_time = 0;
  }

  // With no display to keep in step, the voices are freed outright, unpaired and their counters
  // cleared. Otherwise they are killed one by one, so that the display sees each note end.
  if (!with_display) {
    for (int v = 0; v < MAX_VOICES; ++v) {
      engine.voice_table.voices[v].status = VOICE_FREE;
      engine.voice_table.voices[v].chorus_partner = static_cast<uint16_t>(v);
    }
    engine.voice_table.upper_voice = 0;
    for (int ch = 0; ch < 32; ++ch)
      for (int n = 0; n < 128; ++n)
        engine.voice_table.note_on_count[ch][n] = engine.voice_table.note_off_count[ch][n] = 0;
  } else {
    for (int ch = 0; ch < 32; ++ch) cut_channel_sounds(engine, ch);
    send_all_channel_states(engine);
  }

  // Full volume and centred tuning; the gain is what set_master_volume gives for 65535.
  engine.master_volume = 65535;
  engine.master_gain = engine.amplification * 0.01;
  engine.master_fine_tuning = 8192;
  engine.master_coarse_tuning = 64;

  // The song's own drum channels replace the ones from the settings when a song is loaded.
  if (const SongInfo* info = current_song_info()) {
    midi_system.drum_channel_set = info->drum_channels;
    midi_system.drum_fixed_set = info->drum_channel_mask;
  } else {
    midi_system.drum_channel_set = settings.default_drum_channels;
    midi_system.drum_fixed_set = settings.drum_channel_lock;
  }

  send_display(engine, DISP_MASTER_VOLUME, false, engine.amplification, 0);
}

// The tests run from special to general: drum channels have no name here, then comes the default
// instrument, then songs of types 700 to 799, which are named by their sample or else "MOD", and
// last the tone bank's label.
const char* channel_instrument_name(const Engine& engine, int channel) {
  const Channel& c = engine.channels[channel & 31];
  if (is_drum_channel(channel)) return "";
  if (c.program == -1) return "Special Program";
  const SongInfo* info = current_song_info();
  if (info && info->file_type >= 700 && info->file_type <= 799) {
    const char* name = special_patch_name(c.special_sample);
    return name ? name : "MOD";
  }
  return program_label(c.map_id, c.bank, c.program);
}

namespace {

// The display that follows an event played with sound, once its effect on
// the channels and voices is done.
void show_channel_event(Engine& engine, const MidiEvent& e) {
  // Most values are read back from the channel, so they show what the event led to; volume, pan
  // and expression show the event's own byte.
  const int ch = e.channel & 31;
  const Channel& c = engine.channels[ch];
  switch (e.type) {
    case ME_PROGRAM:
    case ME_SET_PATCH:
      send_program_display(engine, ch);
      break;
    case ME_PITCHWHEEL:
      send_display(engine, DISP_PITCH_BEND, true, ch, c.pitch_bend);
      break;
    case ME_MODULATION_WHEEL:
      send_display(engine, DISP_MOD_WHEEL, true, ch, c.modulation);
      break;
    case ME_MAINVOLUME:
      send_display(engine, DISP_VOLUME, true, ch, e.a);
      break;
    case ME_PAN:
      send_display(engine, DISP_PANNING, true, ch, e.a);
      break;
    case ME_EXPRESSION:
      send_display(engine, DISP_EXPRESSION, true, ch, e.a);
      break;
    case ME_SUSTAIN:
      send_display(engine, DISP_SUSTAIN, true, ch, c.sustain);
      break;
    case ME_REVERB_EFFECT:
      // A setting of 0 turns the effect off, so its events are neither applied nor shown; the
      // chorus below works the same way.
      if (settings.reverb_control != 0)
        send_display(engine, DISP_REVERB_LEVEL, true, ch, displayed_reverb(engine, ch));
      break;
    case ME_CHORUS_EFFECT:
      if (settings.chorus_control != 0)
        send_display(engine, DISP_CHORUS_LEVEL, true, ch, c.chorus_level);
      break;
    case ME_RESET_CONTROLLERS:
      send_channel_state(engine, ch);
      break;
    case ME_DRUMPART:
      // The event had no effect on a fixed channel, so there is nothing to show.
      if (is_fixed(ch)) break;
      send_display(engine, DISP_DRUM_PART, true, ch, is_drum_channel(ch) ? 1 : 0);
      send_program_display(engine, ch);
      break;
    case ME_TEMPO:
      send_display(engine, DISP_TEMPO, true, engine.tempo, 0);
      break;
    case ME_CHORUS_TEXT: case ME_LYRIC: case ME_MARKER: case ME_INSERT_TEXT: case ME_TEXT:
    case ME_KARAOKE_LYRIC:
      send_display(engine, DISP_LYRIC, true, event_text_index(e), 0);
      break;
    case ME_GSLCD:
      send_display(engine, DISP_GSLCD, true, event_text_index(e), 0);
      break;
    case ME_NOTE_STEP:
      send_display(engine, DISP_NOTE_STEP, true, e.a + 256 * e.b, 0);
      // The WRD tracer steps after the display has.
      if (engine_hooks.wrd_update) engine_hooks.wrd_update();
      break;
    default:
      break;
  }
}

}  // namespace

// Applies one event. When seeking, the channel state is brought to what playing would have left,
// without starting notes. The result is 0, except that the end of a song being played returns what
// finish_song gives.
int apply_channel_event(Engine& engine, const MidiEvent& e, EventMode mode) {
  const bool sounding = mode == EventMode::PLAY;
  const int ch = e.channel & 31;
  Channel& c = engine.channels[ch];
  if (is_channel_event(e.type)) {
    // Done before the switch, so that voices refreshed by a case already find the new controller
    // value.
    note_controller(c, e);
    engine.channel_serial[ch] = ++engine.controller_serial;
  }
  switch (e.type) {
    case ME_NOTEOFF:
      if (sounding) stop_note(engine, e);
      break;
    case ME_NOTEON:
      if (sounding) start_notes(engine, e);
      break;
    case ME_KEYPRESSURE: {
      if (!sounding) break;
      // Voices hold the shifted note number, so the event's number needs the same shift before the
      // two are compared.
      int note = shifted_note(engine, ch, e.a);
      for_channel_voices(engine, ch, VOICE_ON, [&](int v, Voice& voice) {
        if (voice.note != note) return;
        // A SoundFont voice keeps its velocity: the pressure is a source
        // of its modulators.
        if (voice.sf.active) {
          voice.sf.pressure = e.b;
          recompute_frequency(render_context(engine), voice);
        } else {
          voice.velocity = e.b;
        }
        refresh_levels(engine, v);
      });
      break;
    }
    case ME_PROGRAM:
      program_change(engine, ch, e.a & 127);
      break;
    case ME_CHANNEL_PRESSURE:
      c.pressure = e.a & 127;
      if (!sounding) break;
      // SoundFont voices follow the pressure whatever the setting says. The setting governs the
      // other voices, whose velocity is overwritten below.
      refresh_soundfont_voices(engine, ch);
      if (!settings.channel_pressure_enabled) break;
      for_channel_voices(engine, ch, VOICE_ON, [&](int v, Voice& voice) {
        if (voice.sf.active) return;
        voice.velocity = e.a;
        refresh_levels(engine, v);
      });
      break;
    case ME_PITCHWHEEL:
      // Low part first: bytes 0 and 64 give 8192, the centre, which reset_controllers also sets.
      c.pitch_bend = (e.a & 127) + 128 * (e.b & 127);
      c.bend_factor = 0.0;
      if (sounding)
        for_channel_voices(engine, ch, USED_STATUS,
                           [&](int, Voice& voice) { recompute_frequency(render_context(engine), voice); });
      break;
    case ME_TONE_BANK_MSB:
      // Both bank bytes are just kept; they take effect at the next program change, where
      // select_program reads them.
      c.bank_msb = static_cast<int8_t>(e.a & 127);
      break;
    case ME_TONE_BANK_LSB:
      c.bank_lsb = static_cast<int8_t>(e.a & 127);
      break;
    case ME_MODULATION_WHEEL:
      // Scales 0 to 127 down to 0 to 31, dropping the fraction.
      c.modulation = static_cast<int8_t>((e.a & 127) * 0.25);
      if (!sounding) break;
      for_channel_voices(engine, ch, USED_STATUS, [&](int v, Voice& voice) {
        voice.modulation = c.modulation;
        voice.vibrato_delay = 0;
        recompute_frequency(render_context(engine), voice);
      });
      break;
    case ME_MAINVOLUME:
      c.volume = static_cast<int8_t>(e.a & 127);
      if (sounding)
        for_channel_voices(engine, ch, HELD_STATUS,
                           [&engine](int v, Voice&) { refresh_levels(engine, v); });
      break;
    case ME_PAN:
      c.panning = static_cast<int8_t>(e.a & 127);
      c.random_pan = 0;
      // Without fast panning the new position waits for the next notes, and those sounding stay
      // where they are.
      if (sounding && settings.fast_panning) adjust_panning(engine, ch);
      break;
    case ME_EXPRESSION:
      c.expression = static_cast<int8_t>(e.a & 127);
      if (sounding)
        for_channel_voices(engine, ch, HELD_STATUS,
                           [&engine](int v, Voice&) { refresh_levels(engine, v); });
      break;
    case ME_BRIGHTNESS:
    case ME_HARMONIC_CONTENT:
      // A module's channel filter moves with its sounding notes.
      if (sounding && c.special_sample != 0)
        for_channel_voices(engine, ch, USED_STATUS, [&c](int, Voice& voice) {
          if (!voice.sf.active) module_voice_filter(c, voice);
        });
      break;
    case ME_SOSTENUTO:
      // On a module's channel: its notes are let go, and their samples leave
      // their sustain loops.
      if (sounding && c.special_sample != 0 && e.a >= 64)
        for_channel_voices(engine, ch, USED_STATUS, [&](int, Voice& voice) {
          if (!voice.sf.active) leave_sustain_loop(render_context(engine), voice);
        });
      break;
    case ME_SUSTAIN:
      // Values from 64 up mean the pedal is down. Lifting it lets go of the notes that it alone
      // was holding.
      c.sustain = e.a >= 64 ? 1 : 0;
      if (sounding && c.sustain == 0) release_sustain(engine, ch);
      break;
    case ME_PORTAMENTO_TIME_MSB:
    case ME_PORTAMENTO_TIME_LSB:
      if (e.type == ME_PORTAMENTO_TIME_MSB)
        c.porta_time_msb = e.a;
      else
        c.porta_time_lsb = e.a;
      // The channel's rate has to be updated before it is copied to the voices. If the new time is
      // zero, this call has already stopped the glides and the loop below finds none to change.
      update_portamento_time(engine, ch);
      if (!sounding) break;
      for_channel_voices(engine, ch, USED_STATUS, [&](int v, Voice& voice) {
        if (voice.porta_control_ratio == 0) return;
        voice.porta_control_ratio = c.porta_control_ratio;
        voice.porta_step = c.porta_step;
        recompute_frequency(render_context(engine), voice);
      });
      break;
    case ME_PORTAMENTO:
      c.portamento = e.a >= 64 ? 1 : 0;
      if (c.portamento == 0) {
        // Switched off, the channel forgets its glide and the last note: a
        // seek past it leaves the channel as playing would.
        c.porta_control_ratio = 0;
        if (sounding) stop_gliding(engine, ch);
        c.last_porta_note = -1;
      }
      break;
    case ME_PORTAMENTO_CONTROL:
      c.porta_control_note = e.a & 127;
      break;
    case ME_SCALE_TUNING:
      set_scale_tuning(engine, ch, e, sounding);
      break;
    case ME_MASTER_TUNING:
      set_master_tuning(engine, e, sounding);
      break;
    case ME_DATA_ENTRY_MSB:
      // SoundFont parameters are handled on their own path; data_entry still runs, and ignores
      // numbers that are not in its tables.
      if (sf_nrpn_selected(c)) sf_nrpn_data_entry(engine, c, e.a & 127, true);
      data_entry(engine, ch, e.a, sounding ? 1 : 0);
      break;
    case ME_DATA_ENTRY_LSB:
      if (sf_nrpn_selected(c)) sf_nrpn_data_entry(engine, c, e.a & 127, false);
      // The low byte ends the entry: later data bytes do not reach param_values until a parameter
      // number is sent again.
      if (!c.rpn_locked) c.param_kind = PARAM_KIND_NONE;
      break;
    case ME_REVERB_EFFECT:
      if (settings.reverb_control != 0) set_reverb_level(engine, ch, e.a & 127);
      break;
    case ME_CHORUS_EFFECT:
      if (settings.chorus_control != 0)
        c.chorus_level = static_cast<int8_t>(settings.chorus_control == 1 ? (e.a & 127)
                                                                          : -settings.chorus_control);
      break;
    case ME_RPN_INC:
      step_parameter(engine, ch, 1, sounding ? 1 : 0);
      break;
    case ME_RPN_DEC:
      step_parameter(engine, ch, -1, sounding ? 1 : 0);
      break;
    case ME_NRPN_LSB:
    case ME_NRPN_MSB:
    case ME_RPN_LSB:
    case ME_RPN_MSB:
      (e.type == ME_NRPN_LSB || e.type == ME_RPN_LSB ? c.param_lsb : c.param_msb) = e.a;
      // The latest selector byte decides the kind, so an RPN byte after an NRPN one reads the
      // joined number as an RPN.
      c.param_kind = (e.type == ME_NRPN_LSB || e.type == ME_NRPN_MSB) ? PARAM_KIND_NRPN
                                                                      : PARAM_KIND_RPN;
      sf_nrpn_parameter(c, e.type == ME_NRPN_MSB || e.type == ME_RPN_MSB, e.type == ME_NRPN_LSB,
                        e.a & 127);
      break;
    case ME_ALL_SOUNDS_OFF:
      if (sounding) cut_channel_sounds(engine, ch);
      break;
    case ME_RESET_CONTROLLERS:
      reset_controllers(engine, ch);
      break;
    case ME_ALL_NOTES_OFF:
      if (sounding) all_notes_off(engine, ch);
      break;
    case ME_MONO:
    case ME_POLY:
      // Either mode change also releases the channel's notes, as an all-notes-off does.
      c.mono = e.type == ME_MONO ? 1 : 0;
      if (sounding) all_notes_off(engine, ch);
      break;
    case ME_RANDOM_PAN:
      // One position is drawn for the channel. The flag keeps a later drum pan parameter from
      // moving its sounding notes, and a pan event clears it.
      c.panning = static_cast<int8_t>(random_int(128));
      c.random_pan = 1;
      break;
    case ME_SET_PATCH:
      set_special_patch(engine, ch, e.a);
      break;
    case ME_DRUMPART:
      set_drum_part(engine, ch, e.a);
      break;
    case ME_KEYSHIFT: {
      // 64 means no shift, and 76 is an octave up.
      const int k = e.a - 64;
      if (k == c.transpose) break;
      // Sounding notes are cut before the shift changes, because later key events are translated
      // with the new shift and would no longer match them.
      if (sounding) cut_channel_sounds(engine, ch);
      c.transpose = static_cast<int8_t>(k);
      break;
    }
    case ME_PATCH_OFFS:
      set_patch_offset(engine, ch, e.a + 256 * e.b);
      break;
    case ME_TEMPO:
      engine.tempo = event_tempo(e);
      break;
    case ME_MASTER_VOLUME:
      // The gain follows the volume while seeking too, so that a seek past a
      // master volume event plays at that volume.
      set_master_volume(engine, e.a + 256 * e.b);
      if (!sounding) break;
      for (int v = 0; v < engine.voice_table.upper_voice; ++v)
        if (engine.voice_table.voices[v].status & HELD_STATUS) refresh_levels(engine, v);
      break;
    case ME_RESET:
      // The mode comes first, since reset_channels reads it. Voices are killed with display when
      // playing and simply cleared when seeking.
      select_system_mode(e.a);
      engine.system_mode = midi_system.system_mode;
      reset_channels(engine, sounding);
      break;
    case ME_WRD:
      // Played, the WRD command waits until its time is heard; sought past,
      // it is made at once.
      if (sounding)
        trace_push(wrd_call, e.channel, e.a + 256 * e.b);
      else
        wrd_call(e.channel, e.a + 256 * e.b);
      break;
    case ME_SHERRY:
      if (sounding)
        trace_push(sherry_call, e.channel + 256 * e.a + 65536 * e.b);
      else
        sherry_call(e.channel + 256 * e.a + 65536 * e.b);
      break;
    case ME_EOT:
      // Returns directly, so the display step below is skipped at the end of a song.
      return sounding ? finish_song() : 0;
    default:
      break;
  }
  // Comes after the switch because it reads the state that the event has just changed.
  if (sounding) show_channel_event(engine, e);
  return 0;
}
