// FastTracker 2's replayer, for XM modules.  FastTracker reads a row on the
// first tick of each row and runs the row's effects on the other ticks; each
// channel keeps a "real" volume and period that the effects slide and an
// "out" volume and period that this tick sounds, and its envelopes, fade-out
// and auto-vibrato turn them into the final volume, panning and period of
// the tick.  Its rules differ from the other trackers' in many details (a
// note without an instrument keeps the volume, a key off without a volume
// envelope silences the note and an instrument number next to it brings the
// volume back, K00 drops the note beside it, a note delay defers the whole
// row, a finished pattern loop leaves its row for the next pattern to start
// at...), and XM files are written for them.
//
// Every channel sounds on the MIDI channel of its number through the bridge.
#include "readers/modules/player_ft2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "readers/event_list.h"
#include "readers/modules/periods.h"
#include "readers/modules/player_bridge.h"
#include "readers/modules/track.h"

namespace {

// Periods of 121 notes in 16 steps a semitone: step i is note i / 16 - 1
// (C-0 at 16) with the finetune's high four bits.
constexpr int PERIOD_STEPS = 1936;
constexpr int MAX_PERIOD = 32000 - 1;
constexpr int kNoteOff = 97;


// The vibrato and tremolo sine, half a wave.
constexpr uint8_t VIBRATO_SINE[32] = {0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212,
                                      224, 235, 244, 250, 253, 255, 253, 250, 244, 235, 224,
                                      212, 197, 180, 161, 141, 120, 97,  74,  49,  24};

// The arpeggio's note by the ticks left in the row (FastTracker counts them
// down).  Its table has 16 entries; past them it reads the vibrato sine,
// whose entries but the first play the third note.
constexpr uint8_t ARPEGGIO_TICKS[32] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0,
                                        0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

// FastTracker's effect numbers, as the file has them.
enum Effect : uint8_t {
  FX_ARPEGGIO = 0x0,
  FX_PORTA_UP = 0x1,
  FX_PORTA_DOWN = 0x2,
  FX_TONE_PORTA = 0x3,
  FX_VIBRATO = 0x4,
  FX_TONE_PORTA_SLIDE = 0x5,
  FX_VIBRATO_SLIDE = 0x6,
  FX_TREMOLO = 0x7,
  FX_PANNING = 0x8,
  FX_OFFSET = 0x9,
  FX_VOLUME_SLIDE = 0xA,
  FX_JUMP = 0xB,
  FX_VOLUME = 0xC,
  FX_BREAK = 0xD,
  FX_EXTENDED = 0xE,
  FX_SPEED = 0xF,
  FX_GLOBAL_VOLUME = 16,   // G
  FX_GLOBAL_SLIDE = 17,    // H
  FX_KEY_OFF = 20,         // K
  FX_ENVELOPE_POSITION = 21,  // L
  FX_PANNING_SLIDE = 25,   // P
  FX_RETRIGGER = 27,       // R
  FX_TREMOR = 29,          // T
  FX_EXTRA_FINE = 33,      // X
};

// FastTracker's periods are 16-bit.  A slide up stops at 1, also from a
// period past 32767 (negative as FastTracker compares it); a slide down stops
// at 31999, but a step past 32767 goes on and wraps around at 65536.
int slide_up(int period, int amount) {
  const int p = (period - amount) & 0xFFFF;
  return static_cast<int16_t>(p) < 1 ? 1 : p;
}
int slide_down(int period, int amount) {
  const int p = (period + amount) & 0xFFFF;
  return static_cast<int16_t>(p) > MAX_PERIOD ? MAX_PERIOD : p;
}

struct Cell {
  uint8_t note = 0;        // 1..96, 97 key off
  uint8_t instrument = 0;  // 1..
  uint8_t volume = 0;      // the volume-column byte
  uint8_t effect = 0;
  uint8_t param = 0;
};

// The sample of an empty instrument slot: silent, at full volume, centred.
const ModuleSample& empty_sample() {
  static const ModuleSample sample = [] {
    ModuleSample s;
    s.volume = 64;
    s.panning = 128;
    s.speed = 128;
    return s;
  }();
  return sample;
}

struct Envelope {
  int tick = 0;       // counts up from 65535 (0 on the first tick)
  int point = 0;      // the point it heads for
  int value = 0;      // 8.8 fixed point
  int delta = 0;
};

struct Channel {
  Cell cell;                  // the current row's cell
  uint8_t effect = 0, param = 0;
  uint8_t volume_column = 0;
  // What FastTracker's first-tick handler leaves of the volume-column byte
  // (a set volume its volume, a set panning its nibble shifted out of the
  // byte); a retrigger counts on the first tick when this is 0.
  uint8_t volume_column_left = 0;
  int instrument_number = 0;  // 1.. (0 none yet)
  const ModuleInstrument* instrument = nullptr;  // null: the empty instrument
  const ModuleSample* sample = &empty_sample();
  int sample_index = -1;      // in the module's samples (-1: an empty slot)
  int note = 0;               // 1..96, the last note started
  int relative_note = 0;
  int old_volume = 0, old_panning = 128;  // the sample's, when it started
  int real_volume = 0, out_volume = 0;
  int out_panning = 128;
  int finetune = 0;           // -128..127
  int real_period = 0, out_period = 0, want_period = 0;
  int porta_direction = 0;    // 0 none, 1 up in period, 2 down
  int porta_speed = 0;
  uint8_t porta_up_speed = 0, porta_down_speed = 0;
  uint8_t fine_porta_up = 0, fine_porta_down = 0;
  uint8_t extra_fine_up = 0, extra_fine_down = 0;
  uint8_t volume_slide_speed = 0, fine_volume_up = 0, fine_volume_down = 0;
  uint8_t global_slide_speed = 0, panning_slide_speed = 0;
  uint8_t vibrato_position = 0, vibrato_speed = 0, vibrato_depth = 0;
  uint8_t tremolo_position = 0, tremolo_speed = 0, tremolo_depth = 0;
  uint8_t wave_control = 0;   // vibrato waveform (low nibble), tremolo's (high)
  uint8_t glissando = 0;
  uint8_t retrigger_count = 0, retrigger_speed = 0, retrigger_volume = 0;
  uint8_t tremor_position = 0, tremor_param = 0;
  uint8_t sample_offset = 0;
  int64_t start_position = 0;
  int loop_row = 0, loop_count = 0;
  bool sustain = false;       // the key is held (until key off)
  Envelope volume_envelope, panning_envelope;
  int fade_amplitude = 0, fade_speed = 0;
  uint8_t auto_vibrato_position = 0;
  int auto_vibrato_amplitude = 0, auto_vibrato_sweep = 0;
  bool trigger = false;       // a new note starts this tick
  // What this tick sounds.
  int final_volume = 0;       // 0..256
  int final_panning = 128;
  int final_period = 0;
};

class Ft2Player {
 public:
  Ft2Player(Module& m, std::span<const int> numbers, ModuleBridge& bridge);
  // One tick; false when the song has ended (nothing of the tick is played).
  bool tick();
  int bpm() const { return bpm_; }

 private:
  // Periods.
  int period_of_step(int step) const;
  int note_period(int note, int finetune) const;
  int relocate(int period, int semitones, const Channel& ch) const;
  double bridge_period(int period) const;

  // Rows and song flow.
  Cell read_cell(int c) const;
  void next_position();
  bool read_row();

  // Row start.
  void new_note(Channel& ch, const Cell& cell);
  void start_tone(Channel& ch, int note, uint8_t effect, uint8_t param);
  void prepare_portamento(Channel& ch, const Cell& cell, int instrument);
  void tick_zero_effects(Channel& ch);
  void volume_column_tick_zero(Channel& ch);
  void extended_tick_zero(Channel& ch);
  void set_envelope_position(Channel& ch);
  void key_off(Channel& ch);
  void reset_volumes(Channel& ch);
  void trigger_instrument(Channel& ch);
  void multi_retrigger(Channel& ch);
  int sample_number(const Channel& ch) const;  // the special patch, 0 none

  // Other ticks.
  void effects(Channel& ch);
  void volume_column_effects(Channel& ch);
  void arpeggio(Channel& ch);
  void porta_up(Channel& ch);
  void porta_down(Channel& ch);
  void tone_portamento(Channel& ch);
  void vibrato(Channel& ch);
  void vibrato_step(Channel& ch);
  void tremolo(Channel& ch);
  void volume_slide(Channel& ch);
  void global_volume_slide(Channel& ch);
  void panning_slide(Channel& ch);
  void tremor(Channel& ch);

  // Every tick.
  void envelopes_and_vibrato(Channel& ch);
  void step_envelope(Channel& ch, Envelope& e, const ModuleEnvelope& source);
  void sound(int c);

  int ticks_into_row() const { return speed_ - timer_; }
  bool linear() const { return (m_.flags & MODULE_LINEAR) != 0; }
  const ModuleInstrument* instrument_at(int number) const;

  Module& m_;
  std::span<const int> numbers_;
  ModuleBridge& bridge_;
  std::vector<int> periods_;
  std::array<Channel, BRIDGE_CHANNELS> channels_{};
  int channel_count_ = 0;

  int song_position_ = 0;
  int pattern_ = 0;
  int row_count_ = 0;
  int row_ = 0;
  int speed_ = 6;     // ticks a row
  int bpm_ = 125;
  int timer_ = 1;     // ticks left in the row, counting down to 1
  int global_volume_ = 64;
  int pattern_delay_ = 0, pattern_delay2_ = 0;
  // X6x (ModPlug's fine pattern delay, which FastTracker ignores): ticks the
  // row's channels add to it, again on each repeat of a delayed row.
  int row_extra_ticks_ = 0;
  int break_row_ = 0;
  bool break_flag_ = false;   // a pattern loop jumps
  bool jump_flag_ = false;    // a jump or break
  bool ended_ = false;
  int sent_bpm_ = 0;
  // The rows played: position, row and every channel's pattern-loop count.
  std::set<std::vector<int>> rows_played_;
};

Ft2Player::Ft2Player(Module& m, std::span<const int> numbers, ModuleBridge& bridge)
    : m_(m), numbers_(numbers), bridge_(bridge) {
  channel_count_ = std::min<int>(m.channel_count, BRIDGE_CHANNELS);
  periods_.resize(PERIOD_STEPS);
  for (int i = 0; i < PERIOD_STEPS; ++i) {
    if (linear()) {
      periods_[static_cast<size_t>(i)] = 7744 - 4 * i;
    } else if ((i & 1) == 0) {
      const int k = i / 2;
      periods_[static_cast<size_t>(i)] = MODULE_FINE_PERIODS[k % 96] >> (k / 96);
    }
  }
  // FastTracker's Amiga table holds every other step; the ones between are
  // the means of their neighbours.
  if (!linear())
    for (int i = 1; i < PERIOD_STEPS; i += 2)
      periods_[static_cast<size_t>(i)] =
          i + 1 < PERIOD_STEPS ? (periods_[static_cast<size_t>(i - 1)] +
                                  periods_[static_cast<size_t>(i + 1)]) / 2
                               : periods_[static_cast<size_t>(i - 1)];
  speed_ = m.initial_speed == 0 ? 6 : std::min<int>(m.initial_speed, 31);
  bpm_ = std::clamp<int>(m.initial_tempo, 32, 255);
  global_volume_ = std::min<int>(m.initial_volume, 128) / 2;
  sent_bpm_ = bpm_;
  timer_ = 1;
  for (Channel& ch : channels_) ch = Channel{};
  if (m.position_count == 0) ended_ = true;
  else {
    pattern_ = m.positions[0];
    row_count_ = pattern_ < static_cast<int>(m.pattern_rows.size()) ? m.pattern_rows[pattern_] : 0;
  }
}

// ---- Periods ----------------------------------------------------------------

int Ft2Player::period_of_step(int step) const {
  return periods_[static_cast<size_t>(std::clamp(step, 0, PERIOD_STEPS - 1))];
}

// The period of note 1..120 (C-0 is 1) at the finetune.  FastTracker's
// tables hold 16 finetunes a semitone; linear periods take the finetune
// whole, as the players that follow FastTracker do (its steps put a
// finetune up to three cents off).
int Ft2Player::note_period(int note, int finetune) const {
  if (linear()) return 7680 - (note - 1) * 64 - finetune / 2;
  return period_of_step(((note - 1) << 4) + (((finetune >> 3) + 16) & 0xFF));
}

// The period `semitones` above the note whose period `period` falls on
// (FastTracker finds the note by halving the table eight times, and clamps
// high notes where its table once ended).
int Ft2Player::relocate(int period, int semitones, const Channel& ch) const {
  const int fine = ((ch.finetune >> 3) + 16) << 1;
  int high = (8 * 12 * 16) * 2;
  int low = 0;
  for (int i = 0; i < 8; ++i) {
    const int middle = (((low + high) >> 1) & ~31) + fine;
    const int index = std::max(middle - 16, 0);
    if (period >= period_of_step(index >> 1))
      high = middle - fine;
    else
      low = middle - fine;
  }
  int result = std::max(low + fine + (semitones << 5), 0);
  if (result >= ((8 * 12 * 16 + 15) * 2) - 1) result = (8 * 12 * 16 + 16) * 2;
  return period_of_step(result >> 1);
}

// The bridge's period (1712 plays a sample at its middle rate, C-4); 0 for
// a period that plays nothing.
double Ft2Player::bridge_period(int period) const {
  period &= 0xFFFF;
  if (period == 0) return 0;
  if (!linear()) return period;
  // 8363 x 2^((4608 - period) / 768) Hz, as FastTracker takes it: octaves
  // and a table of one octave, both counted from a 16-bit 9216 - period, and
  // the octave a shift of 14 - octave bits, taken modulo 32 (a period
  // past 9216 wraps around to high octaves).
  const int inverse = (9216 - period) & 0xFFFF;
  const int octave = inverse / 768;
  const int step = inverse % 768;
  const double frequency = 8363.0 * 256.0 * std::exp2(step / 768.0) * std::exp2(-((14 - octave) & 31));
  return frequency > 0 ? 14317456.0 / frequency : 0;
}

// ---- Rows and song flow ---------------------------------------------------------

const ModuleInstrument* Ft2Player::instrument_at(int number) const {
  if (number < 1 || static_cast<size_t>(number) > m_.instruments.size()) return nullptr;
  return &m_.instruments[static_cast<size_t>(number - 1)];
}

Cell Ft2Player::read_cell(int c) const {
  Cell cell;
  const ModuleTrack* track = m_.track_of(pattern_, c);
  if (!track) return cell;
  RowReader r;
  r.row_open(track_seek_row(*track, static_cast<uint32_t>(row_)));
  while (!r.row_done()) {
    const int op = r.row_byte();
    switch (op) {
      case OP_NOTE: cell.note = static_cast<uint8_t>(std::min(r.row_byte() + 1, 96)); break;
      case OP_KEY_OFF: cell.note = kNoteOff; break;
      case OP_INSTRUMENT: cell.instrument = static_cast<uint8_t>(r.row_byte() + 1); break;
      case OP_VOLUME_COLUMN: {
        const uint8_t type = r.row_byte();
        const uint8_t value = r.row_byte();
        if (type == VOLFX_XM) cell.volume = value;
        break;
      }
      case OP_XM_EFFECT:
        cell.effect = r.row_byte();
        cell.param = r.row_byte();
        break;
      default: r.row_skip(op); break;
    }
  }
  return cell;
}

// FastTracker moves on at the last tick of a row: to the next row, the row
// again for a pattern delay, the loop row of a pattern loop, or the next
// pattern at the break row (which a pattern loop also sets, and which stays
// set after the loop is over).
void Ft2Player::next_position() {
  if (timer_ != 1) return;
  ++row_;
  if (pattern_delay_) {
    pattern_delay2_ = pattern_delay_;
    pattern_delay_ = 0;
  }
  if (pattern_delay2_ && --pattern_delay2_) --row_;
  if (break_flag_) {
    break_flag_ = false;
    row_ = break_row_;
  }
  if (row_ >= row_count_ || jump_flag_) {
    row_ = break_row_;
    break_row_ = 0;
    jump_flag_ = false;
    // Past its last position FastTracker goes on at the restart position;
    // the song ends where it comes to a row it has played.
    if (++song_position_ >= m_.position_count)
      song_position_ = m_.restart_position < m_.position_count ? m_.restart_position : 0;
    pattern_ = m_.positions[static_cast<size_t>(song_position_)];
    row_count_ =
        pattern_ < static_cast<int>(m_.pattern_rows.size()) ? m_.pattern_rows[pattern_] : 0;
    if (row_ >= row_count_) row_ = 0;
  }
}

// ---- Row start ----------------------------------------------------------------

void Ft2Player::key_off(Channel& ch) {
  ch.sustain = false;
  const ModuleInstrument* in = ch.instrument;
  // FastTracker steps the panning envelope's counter back to its point only
  // when the panning envelope is off: a panning envelope held at its
  // sustain point stays there after the key off.
  if (in && (in->volume_envelope.flags & ENVELOPE_ON)) {
    const int t = in->volume_envelope.points[static_cast<size_t>(ch.volume_envelope.point)].tick;
    if (ch.volume_envelope.tick >= t) ch.volume_envelope.tick = t - 1;
  } else {
    ch.real_volume = ch.out_volume = 0;
  }
}

void Ft2Player::reset_volumes(Channel& ch) {
  ch.real_volume = ch.out_volume = ch.old_volume;
  ch.out_panning = ch.old_panning;
}

void Ft2Player::trigger_instrument(Channel& ch) {
  if (!(ch.wave_control & 0x04)) ch.vibrato_position = 0;
  if (!(ch.wave_control & 0x40)) ch.tremolo_position = 0;
  ch.retrigger_count = 0;
  ch.tremor_position = 0;
  ch.sustain = true;
  const ModuleInstrument* in = ch.instrument;
  if (in && (in->volume_envelope.flags & ENVELOPE_ON)) ch.volume_envelope = Envelope{65535, 0, 0, 0};
  if (in && (in->panning_envelope.flags & ENVELOPE_ON))
    ch.panning_envelope = Envelope{65535, 0, 0, 0};
  ch.fade_speed = in ? in->fadeout : 0;
  ch.fade_amplitude = 32768;
  const int depth = ch.sample->vibrato_depth / 4;
  if (depth > 0) {
    ch.auto_vibrato_position = 0;
    if (ch.sample->vibrato_sweep > 0) {
      ch.auto_vibrato_amplitude = 0;
      ch.auto_vibrato_sweep = (depth << 8) / ch.sample->vibrato_sweep;
    } else {
      ch.auto_vibrato_amplitude = depth << 8;
      ch.auto_vibrato_sweep = 0;
    }
  }
}

void Ft2Player::start_tone(Channel& ch, int note, uint8_t effect, uint8_t param) {
  if (note == kNoteOff) {
    key_off(ch);
    return;
  }
  // A retrigger (note 0) plays the last note again.
  if (note == 0) {
    note = ch.note;
    if (note == 0) return;
  }
  ch.note = note;
  ch.instrument = instrument_at(ch.instrument_number);
  note = std::min(note, 96);
  const ModuleInstrument* in = ch.instrument;
  const uint16_t index = in ? in->note_sample[static_cast<size_t>(note - 1)] : 0xFFFF;
  if (index < m_.samples.size()) {
    ch.sample = &m_.samples[index];
    ch.sample_index = index;
  } else {
    ch.sample = &empty_sample();
    ch.sample_index = -1;
  }
  ch.relative_note = ch.sample->relative_note;
  // FastTracker adds the relative note in a byte: below 0 it wraps past
  // the top and the note is out of range too.
  note += ch.relative_note;
  if (note < 0 || note >= 12 * 10) return;
  ch.old_volume = ch.sample->volume;
  ch.old_panning = std::clamp<int>(ch.sample->panning, 0, 255);
  if (effect == FX_EXTENDED && (param & 0xF0) == 0x50)
    ch.finetune = ((param & 0x0F) << 4) - 128;
  else
    ch.finetune = static_cast<int>(ch.sample->speed) - 128;
  if (note > 0) {
    const int step = ((note - 1) << 4) + (((ch.finetune >> 3) + 16) & 0xFF);
    if (step < PERIOD_STEPS) ch.real_period = ch.out_period = note_period(note, ch.finetune);
  }
  ch.trigger = true;
  if (effect == FX_OFFSET) {
    if (param) ch.sample_offset = param;
    ch.start_position = int64_t{ch.sample_offset} << 8;
  } else {
    ch.start_position = 0;
  }
}

void Ft2Player::prepare_portamento(Channel& ch, const Cell& cell, int instrument) {
  if (cell.note > 0) {
    if (cell.note == kNoteOff) {
      key_off(ch);
    } else {
      const int note = ((cell.note - 1) + ch.relative_note) & 0xFF;
      const int step = (note << 4) + (((ch.finetune >> 3) + 16) & 0xFF);
      if (step < PERIOD_STEPS) {
        ch.want_period = note_period(note + 1, ch.finetune);
        if (ch.want_period == ch.real_period) ch.porta_direction = 0;
        else if (ch.want_period > ch.real_period) ch.porta_direction = 1;
        else ch.porta_direction = 2;
      }
    }
  }
  if (instrument > 0) {
    reset_volumes(ch);
    if (cell.note != kNoteOff) trigger_instrument(ch);
  }
}

void Ft2Player::new_note(Channel& ch, const Cell& cell) {
  ch.volume_column = cell.volume;
  // An arpeggio or a vibrato that ends puts the period back.
  if (ch.effect == FX_ARPEGGIO) {
    if (ch.param > 0) ch.out_period = ch.real_period;
  } else if ((ch.effect == FX_VIBRATO || ch.effect == FX_VIBRATO_SLIDE) &&
             cell.effect != FX_VIBRATO && cell.effect != FX_VIBRATO_SLIDE) {
    ch.out_period = ch.real_period;
  }
  ch.effect = cell.effect;
  ch.param = cell.param;
  ch.cell = cell;

  int instrument = cell.instrument;
  if (instrument > 0) {
    if (instrument <= 128) ch.instrument_number = instrument;
    else instrument = 0;
  }
  bool check_effects = true;
  if (cell.effect == FX_EXTENDED) {
    // A note delay (ED1..EDF) leaves the whole row for its tick.
    if (cell.param >= 0xD1 && cell.param <= 0xDF) return;
    // E90 plays the note (or the last one) again at once.
    if (cell.param == 0x90) check_effects = false;
  }
  if (check_effects) {
    if ((ch.volume_column & 0xF0) == 0xF0) {
      if (ch.volume_column & 0x0F) ch.porta_speed = (ch.volume_column & 0x0F) << 6;
      prepare_portamento(ch, cell, instrument);
      tick_zero_effects(ch);
      return;
    }
    if (cell.effect == FX_TONE_PORTA || cell.effect == FX_TONE_PORTA_SLIDE) {
      if (cell.effect != FX_TONE_PORTA_SLIDE && cell.param != 0) ch.porta_speed = cell.param << 2;
      prepare_portamento(ch, cell, instrument);
      tick_zero_effects(ch);
      return;
    }
    // K00 is a key off on the first tick; the note beside it is dropped.
    if (cell.effect == FX_KEY_OFF && cell.param == 0) {
      key_off(ch);
      if (instrument) reset_volumes(ch);
      tick_zero_effects(ch);
      return;
    }
    if (cell.note == 0) {
      if (instrument > 0) {
        reset_volumes(ch);
        trigger_instrument(ch);
      }
      tick_zero_effects(ch);
      return;
    }
  }
  if (cell.note == kNoteOff)
    key_off(ch);
  else
    start_tone(ch, cell.note, cell.effect, cell.param);
  if (instrument > 0) {
    reset_volumes(ch);
    if (cell.note != kNoteOff) trigger_instrument(ch);
  }
  tick_zero_effects(ch);
}

void Ft2Player::volume_column_tick_zero(Channel& ch) {
  const int v = ch.volume_column;
  const int x = v & 0x0F;
  int left = v;
  switch (v >> 4) {
    case 0x1: case 0x2: case 0x3: case 0x4: case 0x5:
      ch.real_volume = ch.out_volume = left = std::min(v - 0x10, 64);
      break;
    case 0x8:  // fine slide down
      ch.real_volume = ch.out_volume = left = std::max(ch.real_volume - x, 0);
      break;
    case 0x9:  // fine slide up
      ch.real_volume = ch.out_volume = left = std::min(ch.real_volume + x, 64);
      break;
    case 0xA:  // vibrato speed
      left = x << 2;
      if (x) ch.vibrato_speed = static_cast<uint8_t>(left);
      break;
    case 0xC:  // panning
      ch.out_panning = left = (x << 4) & 0xFF;
      break;
    default: break;
  }
  ch.volume_column_left = static_cast<uint8_t>(left);
}

void Ft2Player::extended_tick_zero(Channel& ch) {
  int x = ch.param & 0x0F;
  switch (ch.param >> 4) {
    case 0x1:  // fine portamento up
      if (x == 0) x = ch.fine_porta_up;
      ch.fine_porta_up = static_cast<uint8_t>(x);
      ch.real_period = slide_up(ch.real_period, x << 2);
      ch.out_period = ch.real_period;
      break;
    case 0x2:  // fine portamento down
      if (x == 0) x = ch.fine_porta_down;
      ch.fine_porta_down = static_cast<uint8_t>(x);
      ch.real_period = slide_down(ch.real_period, x << 2);
      ch.out_period = ch.real_period;
      break;
    case 0x3: ch.glissando = static_cast<uint8_t>(x); break;
    case 0x4: ch.wave_control = static_cast<uint8_t>((ch.wave_control & 0xF0) | x); break;
    case 0x6:  // pattern loop
      if (x == 0) {
        ch.loop_row = row_;
      } else if (ch.loop_count == 0) {
        ch.loop_count = x;
        break_row_ = ch.loop_row;
        break_flag_ = true;
      } else if (--ch.loop_count > 0) {
        break_row_ = ch.loop_row;
        break_flag_ = true;
      }
      break;
    case 0x7: ch.wave_control = static_cast<uint8_t>((x << 4) | (ch.wave_control & 0x0F)); break;
    case 0xA:  // fine volume slide up
      if (x == 0) x = ch.fine_volume_up;
      ch.fine_volume_up = static_cast<uint8_t>(x);
      ch.real_volume = ch.out_volume = std::min(ch.real_volume + x, 64);
      break;
    case 0xB:  // fine volume slide down
      if (x == 0) x = ch.fine_volume_down;
      ch.fine_volume_down = static_cast<uint8_t>(x);
      ch.real_volume = ch.out_volume = std::max(ch.real_volume - x, 0);
      break;
    case 0xC:  // note cut at once
      if (x == 0) ch.real_volume = ch.out_volume = 0;
      break;
    case 0xE:  // pattern delay
      if (pattern_delay2_ == 0) pattern_delay_ = x + 1;
      break;
    default: break;
  }
}

void Ft2Player::set_envelope_position(Channel& ch) {
  const ModuleInstrument* in = ch.instrument;
  if (!in) return;
  const auto place = [&](Envelope& e, const ModuleEnvelope& source) {
    const int count = source.point_count;
    const auto x = [&](int i) { return int{source.points[static_cast<size_t>(i)].tick}; };
    const auto y = [&](int i) { return source.points[static_cast<size_t>(i)].value / 4; };
    e.tick = ch.param - 1;
    int position = 0;
    bool update = true;
    int target = ch.param;
    if (count > 1) {
      ++position;
      for (int i = 0; i < count - 1; ++i) {
        if (target < x(position)) {
          --position;
          target -= x(position);
          if (target == 0) {
            update = false;
            break;
          }
          if (x(position + 1) <= x(position)) {
            update = true;
            break;
          }
          e.delta = ((y(position + 1) - y(position)) << 8) / (x(position + 1) - x(position));
          e.value = e.delta * (target - 1) + (y(position) << 8);
          ++position;
          update = false;
          break;
        }
        ++position;
      }
      if (update) --position;
    }
    if (update) {
      e.delta = 0;
      e.value = y(std::clamp(position, 0, std::max(count - 1, 0))) << 8;
    }
    if (position >= count) position = std::max(count - 1, 0);
    e.point = position;
  };
  if (in->volume_envelope.flags & ENVELOPE_ON) place(ch.volume_envelope, in->volume_envelope);
  // FastTracker sets the panning envelope's position only when the volume
  // envelope has a sustain point.
  if ((in->volume_envelope.flags & ENVELOPE_SUSTAIN) && (in->panning_envelope.flags & ENVELOPE_ON))
    place(ch.panning_envelope, in->panning_envelope);
}

void Ft2Player::multi_retrigger(Channel& ch) {
  if (++ch.retrigger_count < ch.retrigger_speed) return;
  ch.retrigger_count = 0;
  int v = ch.real_volume;
  switch (ch.retrigger_volume) {
    case 0x1: v -= 1; break;
    case 0x2: v -= 2; break;
    case 0x3: v -= 4; break;
    case 0x4: v -= 8; break;
    case 0x5: v -= 16; break;
    case 0x6: v = (v >> 1) + (v >> 3) + (v >> 4); break;
    case 0x7: v >>= 1; break;
    case 0x9: v += 1; break;
    case 0xA: v += 2; break;
    case 0xB: v += 4; break;
    case 0xC: v += 8; break;
    case 0xD: v += 16; break;
    case 0xE: v = (v >> 1) + v; break;
    case 0xF: v += v; break;
    default: break;
  }
  ch.real_volume = ch.out_volume = std::clamp(v, 0, 64);
  if (ch.volume_column >= 0x10 && ch.volume_column <= 0x50)
    ch.real_volume = ch.out_volume = ch.volume_column - 0x10;
  else if (ch.volume_column >= 0xC0 && ch.volume_column <= 0xCF)
    ch.out_panning = (ch.volume_column & 0x0F) << 4;
  start_tone(ch, 0, 0, 0);
}

void Ft2Player::tick_zero_effects(Channel& ch) {
  volume_column_tick_zero(ch);
  const uint8_t p = ch.param;
  if (ch.effect == 0 && p == 0) return;
  switch (ch.effect) {
    case FX_PANNING: ch.out_panning = p; break;
    case FX_VOLUME: ch.real_volume = ch.out_volume = std::min<int>(p, 64); break;
    case FX_JUMP:
      song_position_ = p - 1;
      break_row_ = 0;
      jump_flag_ = true;
      break;
    case FX_BREAK: {
      jump_flag_ = true;
      const int row = (p >> 4) * 10 + (p & 0x0F);
      break_row_ = row <= 63 ? row : 0;
      break;
    }
    case FX_EXTENDED: extended_tick_zero(ch); break;
    case FX_SPEED:
      if (p >= 32) {
        bpm_ = p;
      } else if (p > 0) {
        speed_ = p;
        timer_ = p;
      }
      break;
    case FX_GLOBAL_VOLUME: global_volume_ = std::min<int>(p, 64); break;
    case FX_ENVELOPE_POSITION: set_envelope_position(ch); break;
    case FX_RETRIGGER: {
      int x = p & 0x0F;
      if (x == 0) x = ch.retrigger_speed;
      ch.retrigger_speed = static_cast<uint8_t>(x);
      int y = p >> 4;
      if (y == 0) y = ch.retrigger_volume;
      ch.retrigger_volume = static_cast<uint8_t>(y);
      if (ch.volume_column_left == 0) multi_retrigger(ch);
      break;
    }
    case FX_EXTRA_FINE: {
      int x = p & 0x0F;
      if ((p >> 4) == 1) {
        if (x == 0) x = ch.extra_fine_up;
        ch.extra_fine_up = static_cast<uint8_t>(x);
        ch.real_period = slide_up(ch.real_period, x);
        ch.out_period = ch.real_period;
      } else if ((p >> 4) == 2) {
        if (x == 0) x = ch.extra_fine_down;
        ch.extra_fine_down = static_cast<uint8_t>(x);
        ch.real_period = slide_down(ch.real_period, x);
        ch.out_period = ch.real_period;
      } else if ((p >> 4) == 6) {
        row_extra_ticks_ += x;
      }
      break;
    }
    default: break;
  }
}

// ---- Other ticks --------------------------------------------------------------

void Ft2Player::volume_column_effects(Channel& ch) {
  const int x = ch.volume_column & 0x0F;
  switch (ch.volume_column >> 4) {
    case 0x6: ch.real_volume = ch.out_volume = std::max(ch.real_volume - x, 0); break;
    case 0x7: ch.real_volume = ch.out_volume = std::min(ch.real_volume + x, 64); break;
    case 0xB:
      if (x) ch.vibrato_depth = static_cast<uint8_t>(x);
      vibrato_step(ch);
      break;
    case 0xD: {
      // A slide left by 0 sets the panning to 0.
      const int p = ch.out_panning - x;
      ch.out_panning = x == 0 ? 0 : std::max(p, 0);
      break;
    }
    case 0xE: ch.out_panning = std::min(ch.out_panning + x, 255); break;
    case 0xF: tone_portamento(ch); break;
    default: break;
  }
}

void Ft2Player::arpeggio(Channel& ch) {
  const int left = timer_ & 0xFF;
  const int which = left < 32 ? ARPEGGIO_TICKS[left] : 0;
  if (which == 0)
    ch.out_period = ch.real_period;
  else
    ch.out_period = relocate(ch.real_period, which == 1 ? ch.param >> 4 : ch.param & 0x0F, ch);
}

void Ft2Player::porta_up(Channel& ch) {
  uint8_t x = ch.param;
  if (x == 0) x = ch.porta_up_speed;
  ch.porta_up_speed = x;
  ch.real_period = slide_up(ch.real_period, x << 2);
  ch.out_period = ch.real_period;
}

void Ft2Player::porta_down(Channel& ch) {
  uint8_t x = ch.param;
  if (x == 0) x = ch.porta_down_speed;
  ch.porta_down_speed = x;
  ch.real_period = slide_down(ch.real_period, x << 2);
  ch.out_period = ch.real_period;
}

void Ft2Player::tone_portamento(Channel& ch) {
  if (ch.porta_direction == 0) return;
  if (ch.porta_direction > 1) {
    ch.real_period -= ch.porta_speed;
    if (ch.real_period <= ch.want_period) {
      ch.porta_direction = 1;
      ch.real_period = ch.want_period;
    }
  } else {
    ch.real_period += ch.porta_speed;
    if (ch.real_period >= ch.want_period) {
      ch.porta_direction = 1;
      ch.real_period = ch.want_period;
    }
  }
  ch.out_period = ch.glissando ? relocate(ch.real_period, 0, ch) : ch.real_period;
}

void Ft2Player::vibrato_step(Channel& ch) {
  int value = (ch.vibrato_position >> 2) & 0x1F;
  switch (ch.wave_control & 3) {
    case 0: value = VIBRATO_SINE[value]; break;
    case 1:
      value = (value * 8) & 0xFF;
      if (ch.vibrato_position >= 128) value = ~value & 0xFF;
      break;
    default: value = 255; break;
  }
  value = (value * ch.vibrato_depth) >> 5;
  ch.out_period = ch.vibrato_position < 128 ? ch.real_period + value : ch.real_period - value;
  ch.vibrato_position = static_cast<uint8_t>(ch.vibrato_position + ch.vibrato_speed);
}

void Ft2Player::vibrato(Channel& ch) {
  if (ch.param) {
    if (ch.param & 0x0F) ch.vibrato_depth = ch.param & 0x0F;
    if (ch.param & 0xF0) ch.vibrato_speed = static_cast<uint8_t>((ch.param >> 4) << 2);
  }
  vibrato_step(ch);
}

void Ft2Player::tremolo(Channel& ch) {
  if (ch.param & 0x0F) ch.tremolo_depth = ch.param & 0x0F;
  if (ch.param & 0xF0) ch.tremolo_speed = static_cast<uint8_t>((ch.param >> 4) << 2);
  int value = (ch.tremolo_position >> 2) & 0x1F;
  switch ((ch.wave_control >> 4) & 3) {
    case 0: value = VIBRATO_SINE[value]; break;
    case 1:
      value *= 8;
      // FastTracker reads the vibrato's position here.
      if (ch.vibrato_position >= 128) value = ~value & 0xFF;
      break;
    default: value = 255; break;
  }
  value = (value * ch.tremolo_depth) >> 6;
  ch.out_volume = ch.tremolo_position < 128 ? std::min(ch.real_volume + value, 64)
                                            : std::max(ch.real_volume - value, 0);
  ch.tremolo_position = static_cast<uint8_t>(ch.tremolo_position + ch.tremolo_speed);
}

void Ft2Player::volume_slide(Channel& ch) {
  uint8_t x = ch.param;
  if (x == 0) x = ch.volume_slide_speed;
  ch.volume_slide_speed = x;
  if ((x & 0xF0) == 0)
    ch.real_volume = std::max(ch.real_volume - x, 0);
  else
    ch.real_volume = std::min(ch.real_volume + (x >> 4), 64);
  ch.out_volume = ch.real_volume;
}

void Ft2Player::global_volume_slide(Channel& ch) {
  uint8_t x = ch.param;
  if (x == 0) x = ch.global_slide_speed;
  ch.global_slide_speed = x;
  if ((x & 0xF0) == 0)
    global_volume_ = std::max(global_volume_ - x, 0);
  else
    global_volume_ = std::min(global_volume_ + (x >> 4), 64);
}

void Ft2Player::panning_slide(Channel& ch) {
  uint8_t x = ch.param;
  if (x == 0) x = ch.panning_slide_speed;
  ch.panning_slide_speed = x;
  if ((x & 0xF0) == 0)
    ch.out_panning = std::max(ch.out_panning - x, 0);
  else
    ch.out_panning = std::min(ch.out_panning + (x >> 4), 255);
}

void Ft2Player::tremor(Channel& ch) {
  uint8_t x = ch.param;
  if (x == 0) x = ch.tremor_param;
  ch.tremor_param = x;
  int sign = ch.tremor_position & 0x80;
  int count = (ch.tremor_position & 0x7F) - 1;
  if (count < 0) {
    if (sign == 0x80) {
      sign = 0;
      count = x & 0x0F;
    } else {
      sign = 0x80;
      count = x >> 4;
    }
  }
  ch.tremor_position = static_cast<uint8_t>(sign | (count & 0x7F));
  ch.out_volume = sign == 0x80 ? ch.real_volume : 0;
}

void Ft2Player::effects(Channel& ch) {
  volume_column_effects(ch);
  if (ch.effect == 0 && ch.param == 0) return;
  const int tick = ticks_into_row();
  switch (ch.effect) {
    case FX_ARPEGGIO: arpeggio(ch); break;
    case FX_PORTA_UP: porta_up(ch); break;
    case FX_PORTA_DOWN: porta_down(ch); break;
    case FX_TONE_PORTA: tone_portamento(ch); break;
    case FX_VIBRATO: vibrato(ch); break;
    case FX_TONE_PORTA_SLIDE:
      tone_portamento(ch);
      volume_slide(ch);
      break;
    case FX_VIBRATO_SLIDE:
      vibrato_step(ch);
      volume_slide(ch);
      break;
    case FX_TREMOLO: tremolo(ch); break;
    case FX_VOLUME_SLIDE: volume_slide(ch); break;
    case FX_EXTENDED: {
      const int x = ch.param & 0x0F;
      switch (ch.param >> 4) {
        case 0x9:  // retrigger
          if (x && tick % x == 0) {
            start_tone(ch, 0, 0, 0);
            trigger_instrument(ch);
          }
          break;
        case 0xC:  // note cut
          if (tick == x) ch.real_volume = ch.out_volume = 0;
          break;
        case 0xD:  // note delay: the row's note and instrument come now
          if (tick == x) {
            start_tone(ch, ch.cell.note, 0, 0);
            if (ch.cell.instrument) reset_volumes(ch);
            trigger_instrument(ch);
            if (ch.volume_column >= 0x10 && ch.volume_column <= 0x50)
              ch.real_volume = ch.out_volume = ch.volume_column - 0x10;
            else if (ch.volume_column >= 0xC0 && ch.volume_column <= 0xCF)
              ch.out_panning = (ch.volume_column & 0x0F) << 4;
          }
          break;
        default: break;
      }
      break;
    }
    case FX_GLOBAL_SLIDE: global_volume_slide(ch); break;
    case FX_KEY_OFF:
      if (tick == (ch.param & 31)) key_off(ch);
      break;
    case FX_PANNING_SLIDE: panning_slide(ch); break;
    case FX_RETRIGGER: multi_retrigger(ch); break;
    case FX_TREMOR: tremor(ch); break;
    default: break;
  }
}

// ---- Every tick -------------------------------------------------------------------

void Ft2Player::step_envelope(Channel& ch, Envelope& e, const ModuleEnvelope& source) {
  const int count = source.point_count;
  if (count == 0) return;
  const auto x = [&](int i) { return int{source.points[static_cast<size_t>(std::clamp(i, 0, count - 1))].tick}; };
  const auto y = [&](int i) {
    return source.points[static_cast<size_t>(std::clamp(i, 0, count - 1))].value / 4;
  };
  const bool sustain_point = (source.flags & ENVELOPE_SUSTAIN) != 0;
  bool interpolated = false;
  int point = e.point;
  e.tick = (e.tick + 1) & 0xFFFF;
  if (e.tick == x(point)) {
    e.value = y(point) << 8;
    ++point;
    if (source.flags & ENVELOPE_LOOP) {
      --point;
      if (point == source.loop_end &&
          (!sustain_point || point != source.sustain_start || !ch.sustain)) {
        point = source.loop_start;
        e.tick = x(point);
        e.value = y(point) << 8;
      }
      ++point;
    }
    if (point < count) {
      bool interpolate = true;
      if (sustain_point && ch.sustain && point - 1 == source.sustain_start) {
        --point;
        e.delta = 0;
        interpolate = false;
      }
      if (interpolate) {
        e.point = point;
        e.delta = 0;
        if (x(point) > x(point - 1)) {
          e.delta = ((y(point) - y(point - 1)) << 8) / (x(point) - x(point - 1));
          interpolated = true;
        }
      }
    } else {
      e.delta = 0;
    }
  }
  if (!interpolated) {
    e.value += e.delta;
    if (e.value > 64 * 256 || e.value < 0) {
      e.value = std::clamp(e.value, 0, 64 * 256);
      e.delta = 0;
    }
  }
}

void Ft2Player::envelopes_and_vibrato(Channel& ch) {
  const ModuleInstrument* in = ch.instrument;
  if (!ch.sustain) {
    if (ch.fade_amplitude >= ch.fade_speed) {
      ch.fade_amplitude -= ch.fade_speed;
    } else {
      ch.fade_amplitude = 0;
      ch.fade_speed = 0;
    }
  }
  int64_t envelope = 64 * 256;
  if (in && (in->volume_envelope.flags & ENVELOPE_ON)) {
    step_envelope(ch, ch.volume_envelope, in->volume_envelope);
    envelope = ch.volume_envelope.value;
  }
  // 0..64 x 0..64 x 0..32768 x 0..16384: 41 bits, 256 at the top.
  const int64_t volume = int64_t{global_volume_} * ch.out_volume * ch.fade_amplitude * envelope;
  ch.final_volume = static_cast<int>(std::clamp<int64_t>(volume >> 33, 0, 256));

  ch.final_panning = ch.out_panning;
  if (in && (in->panning_envelope.flags & ENVELOPE_ON)) {
    step_envelope(ch, ch.panning_envelope, in->panning_envelope);
    int room = ch.out_panning - 128;
    if (room > 0) room = -room;
    room = (room + 128) << 3;
    const int e = ch.panning_envelope.value - 32 * 256;
    ch.final_panning = std::clamp(ch.out_panning + ((e * room) >> 16), 0, 255);
  }

  ch.final_period = ch.out_period;
  const int depth = ch.sample->vibrato_depth / 4;
  if (depth > 0) {
    int amplitude;
    if (ch.auto_vibrato_sweep > 0) {
      amplitude = ch.auto_vibrato_sweep;
      if (ch.sustain) {
        amplitude += ch.auto_vibrato_amplitude;
        if ((amplitude >> 8) > depth) {
          amplitude = depth << 8;
          ch.auto_vibrato_sweep = 0;
        }
        ch.auto_vibrato_amplitude = amplitude;
      }
    } else {
      amplitude = ch.auto_vibrato_amplitude;
    }
    ch.auto_vibrato_position = static_cast<uint8_t>(ch.auto_vibrato_position + ch.sample->vibrato_rate);
    const int q = ch.auto_vibrato_position;
    int wave;
    switch (ch.sample->vibrato_type) {
      case 1: wave = q > 127 ? 64 : -64; break;
      case 2: wave = (((q >> 1) + 64) & 127) - 64; break;
      case 3: wave = (((-(q >> 1)) + 64) & 127) - 64; break;
      default: wave = static_cast<int>(std::lround(64.0 * std::sin(2.0 * M_PI * q / 256.0))); break;
    }
    int period = ch.out_period + ((wave * amplitude) >> 14);
    if (period > MAX_PERIOD) period = 0;
    ch.final_period = period;
  }
}

int Ft2Player::sample_number(const Channel& ch) const {
  return ch.sample_index >= 0 && static_cast<size_t>(ch.sample_index) < numbers_.size()
             ? numbers_[static_cast<size_t>(ch.sample_index)]
             : 0;
}

void Ft2Player::sound(int c) {
  Channel& ch = channels_[static_cast<size_t>(c)];
  // FastTracker pans by square roots (left sqrt((256 - p) / 256), right
  // sqrt(p / 256)); the engine splits a voice linearly, the centre at half
  // of a side's level.  The pan sent splits in FastTracker's ratio, and the
  // volume gives back what the linear split adds away from the centre.
  const double left = std::sqrt((256 - ch.final_panning) / 256.0);
  const double right = std::sqrt(ch.final_panning / 256.0);
  const double level = std::min(1.0, (left + right) / std::sqrt(2.0));
  bridge_.bridge_set_volume(c, static_cast<int>(std::lround(ch.final_volume * level)));
  bridge_.bridge_set_panning(c, static_cast<int>(std::lround(255.0 * right / (left + right))));
  const double period = ch.final_period > 0 ? bridge_period(ch.final_period) : 0;
  const bool playable = period >= BRIDGE_MIN_PERIOD && period <= BRIDGE_MAX_PERIOD;
  if (ch.trigger) {
    ch.trigger = false;
    bridge_.bridge_note_off(c);
    const int number = sample_number(ch);
    // A note without a period (one below the lowest note on a channel that
    // has had none yet): FastTracker plays it at frequency 0, holding the
    // sample's first frame; the slowest pitch comes nearest.
    const bool still = ch.final_period == 0;
    // A start past the sample's end plays nothing.
    if (number > 0 && (playable || still) && ch.start_position < ch.sample->length) {
      bridge_.bridge_set_period(c, still ? BRIDGE_MAX_PERIOD : period);
      bridge_.bridge_note_on(c, number, ch.start_position);
    }
    return;
  }
  if (playable) bridge_.bridge_set_period(c, period);
}

bool Ft2Player::read_row() {
  // The song plays once: a row it comes to again with its pattern loops in
  // the same state (every channel's loop count) ends it.
  std::vector<int> state = {song_position_, row_};
  for (int c = 0; c < channel_count_; ++c)
    state.push_back(channels_[static_cast<size_t>(c)].loop_count);
  if (!rows_played_.insert(std::move(state)).second) return false;
  for (int c = 0; c < channel_count_; ++c) new_note(channels_[static_cast<size_t>(c)], read_cell(c));
  return true;
}

bool Ft2Player::tick() {
  if (ended_) return false;
  bool row_start = false;
  if (--timer_ <= 0) {
    timer_ = speed_;
    row_start = true;
  }
  if (row_start && pattern_delay2_ == 0) {
    row_extra_ticks_ = 0;
    if (!read_row()) return false;
    timer_ += row_extra_ticks_;
  } else {
    if (row_start) timer_ += row_extra_ticks_;
    for (int c = 0; c < channel_count_; ++c) effects(channels_[static_cast<size_t>(c)]);
  }
  next_position();
  for (int c = 0; c < channel_count_; ++c) {
    envelopes_and_vibrato(channels_[static_cast<size_t>(c)]);
    sound(c);
  }
  if (bpm_ != sent_bpm_) {
    sent_bpm_ = bpm_;
    bridge_.bridge_set_tempo(bpm_);
  }
  return true;
}

}  // namespace

ModulePlayResult play_fasttracker(Module& module, std::span<const int> numbers,
                                  const PlaybackRules& rules) {
  ModuleBridge bridge;
  bridge.tick_rate = rules.tick_rate;
  auto player = std::make_unique<Ft2Player>(module, numbers, bridge);
  bridge.bridge_start(player->bpm(), rules.mix_level);
  return play_ticks(bridge, [&] { return player->tick(); }, [&] { return player->bpm(); });
}
