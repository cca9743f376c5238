// The effect opcodes of a row, run on every tick of the row in the order in
// which they stand, with their memories, oscillators and slides.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "readers/modules/periods.h"
#include "readers/modules/player_state.h"
#include "readers/modules/track.h"

namespace {

constexpr uint8_t VIBRATO_SINE[32] = {0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212,
                                      224, 235, 244, 250, 253, 255, 253, 250, 244, 235, 224,
                                      212, 197, 180, 161, 141, 120, 97,  74,  49,  24};

// A full signed sine cycle of amplitude 64, indexed by an unsigned position, unlike the half wave
// above.
struct PanbrelloSine {
  int8_t table[256];
  PanbrelloSine() {
    for (int i = 0; i < 256; ++i)
      table[i] = static_cast<int8_t>(std::lround(64.0 * std::sin(2.0 * M_PI * i / 256.0)));
  }
};
const PanbrelloSine& panbrello_sine() {
  static const PanbrelloSine table;
  return table;
}

// Keeps 15 bits of the generator and scales them to 0..255, so the result does not depend on a
// larger RAND_MAX.
int random_byte() { return (std::rand() & 0x7FFF) * 256 / 32768; }

enum Waveform { WAVE_SINE = 0, WAVE_RAMP = 1, WAVE_SQUARE = 2, WAVE_RANDOM = 3 };

// The oscillator value 0..255 at `position` (the sign comes from the
// position).  Impulse Tracker numbers its waveforms sine, square, ramp.
int wave_value(int waveform, int8_t position, bool impulse_order) {
  waveform &= 3;
  if (impulse_order && (waveform == 1 || waveform == 2)) waveform = 3 - waveform;
  const int p = position;
  const int q = p >> 2;
  switch (waveform) {
    case WAVE_SINE:
      return VIBRATO_SINE[q & 31];
    case WAVE_RAMP: {
      int v = q * 8;
      if (p < 0) v = ~v;
      return v & 0xFFFF;
    }
    case WAVE_SQUARE:
      return 255;
    default:
      return random_byte();
  }
}

// The Scream Tracker commands that take the channel's last parameter for a
// parameter of 0: D, K, L, E, F, I, J, Q, R and S.
bool shares_memory(int op) {
  switch (op) {
    case OP_S3M_VOLUME_SLIDE: case OP_S3M_PORTA_DOWN: case OP_S3M_PORTA_UP:
    case OP_S3M_TREMOR: case OP_PT_EFFECT + 0x0: case OP_S3M_RETRIGGER:
    case OP_S3M_TREMOLO: case OP_IT_SPECIAL:
      return true;
    default:
      return false;
  }
}

struct ImpulseSine {
  int8_t table[256];
  ImpulseSine() {
    for (int i = 0; i < 256; ++i)
      table[i] = static_cast<int8_t>(std::lround(64.0 * std::sin(2.0 * M_PI * i / 256.0)));
  }
};

// Impulse Tracker's oscillator, -64..64 at `position` (0..255 as a byte),
// in its order of waveforms: sine, ramp down, square, random.
int it_wave_value(int waveform, int8_t position) {
  static const ImpulseSine sine;
  const int u = static_cast<uint8_t>(position);
  switch (waveform & 3) {
    case 0: return sine.table[u];
    case 1: return 64 - (u + 1) / 2;
    case 2: return u < 128 ? 64 : 0;
    default: return random_byte() / 2 - 64;
  }
}

// Wraps modulo 256, and the wrap is what changes the sign of the wave: 120 + 16 becomes -120, the
// start of the negative half.
int8_t step_position(int8_t position, int speed) {
  return static_cast<int8_t>(static_cast<uint8_t>(position + speed));
}

class RowEffects {
 public:
  RowEffects(Player& pl, int c) : pl_(pl), m_(*pl.module), c_(c), ch_(pl.channels[c]) {}

  void run();
  void nna_command(int x);

 private:
  bool opcode(int op, RowReader& r);
  void extended(int x);
  void special(int x);
  void volume_column(int type, int value);

  bool tick0() const { return pl_.tick == 0; }
  static int hi(int x) { return (x >> 4) & 15; }
  static int lo(int x) { return x & 15; }
  void set_base_volume(int v) { ch_.base_volume = std::clamp(v, 0, 64); }
  bool protracker() const { return pl_.rules.family == TrackerFamily::PROTRACKER; }
  // A slide of the base period by `delta`, within the Amiga's periods
  // 113..856 (four times that here) where the rules ask for it.
  void slide_period(int delta) {
    ch_.base_period += delta;
    if (pl_.rules.amiga_slide_limits) ch_.base_period = std::clamp(ch_.base_period, 452, 3424);
  }

  void vibrato_pt();
  void vibrato_fine_s3m();
  void vibrato_it(int factor);
  void tremolo(int shift);
  void panbrello();
  void volume_slide(int x);
  void s3m_volume_slide(int x);
  void s3m_pitch_slide(int x, int sign);
  void tone_porta_kick();
  void tone_porta_step(int s);
  void tone_porta_it_step(int s);
  void offset_limit();
  // A new note on a channel whose last note has stopped (cut, faded out or
  // never played): Impulse Tracker plays it at once, without portamento.
  bool new_note_from_silence() const {
    return ch_.kick == KICK_NOTE && (ch_.voice < 0 || ch_.fade_volume == 0 || !ch_.previous_note);
  }
  void tremor(int x, int extra);
  // A tone portamento onto a note that was let go leaves its envelopes
  // where they are in Impulse Tracker (with compatible Gxx an instrument
  // number starts them over).
  bool released_note_slides() const {
    return pl_.rules.family == TrackerFamily::IMPULSE &&
           !(pl_.rules.compatible_gxx && ch_.row_has_instrument) && ch_.voice >= 0 &&
           (pl_.voices[static_cast<size_t>(ch_.voice)].key_state & KEY_OFF);
  }
  void retrigger_s3m(int x);
  void position_jump(int x);
  void pattern_break(int x);
  void pattern_loop(int x);
  void global_pattern_loop(int x);
  void set_channel_panning(int p);

  Player& pl_;
  Module& m_;
  int c_;
  PlayerChannel& ch_;
};

void RowEffects::vibrato_pt() {
  if (pl_.rules.family == TrackerFamily::IMPULSE) {
    // Impulse Tracker's old effects: twice the depth of its own vibrato.
    ch_.period = ch_.base_period +
                 ((it_wave_value(ch_.waveforms, ch_.vibrato_position) * ch_.vibrato_depth * 8) >> 6);
    if (!tick0()) ch_.vibrato_position = step_position(ch_.vibrato_position, ch_.vibrato_speed);
    return;
  }
  const int d = (wave_value(ch_.waveforms, ch_.vibrato_position, false) * ch_.vibrato_depth) >> 7;
  ch_.period = ch_.vibrato_position < 0 ? ch_.base_period - 4 * d : ch_.base_period + 4 * d;
  if (!tick0()) ch_.vibrato_position = step_position(ch_.vibrato_position, ch_.vibrato_speed);
}

// A quarter of the ordinary scale or less: depth 4 peaks at 1020 >> 8 = 3 units. The caller skips
// the first tick, so the position needs no check here.
void RowEffects::vibrato_fine_s3m() {
  const int d = (wave_value(ch_.waveforms, ch_.vibrato_position, false) * ch_.vibrato_depth) >> 8;
  ch_.period = ch_.vibrato_position < 0 ? ch_.base_period - d : ch_.base_period + d;
  ch_.vibrato_position = step_position(ch_.vibrato_position, ch_.vibrato_speed);
}

void RowEffects::vibrato_it(int factor) {
  // Impulse Tracker's wave runs -64..64 over 256 positions: H moves the
  // period by wave x depth / 16, U by a quarter of that.
  // The position moves first, and the wave raises the pitch first.
  ch_.vibrato_position = step_position(ch_.vibrato_position, ch_.vibrato_speed);
  ch_.period = ch_.base_period -
               ((it_wave_value(ch_.waveforms, ch_.vibrato_position) * ch_.vibrato_depth * factor) >> 6);
}

void RowEffects::tremolo(int shift) {
  if (pl_.rules.family == TrackerFamily::IMPULSE) {
    // Impulse Tracker's own waves, -64..64: wave x depth / 32.
    const int d =
        (it_wave_value(ch_.waveforms >> 4, ch_.tremolo_position) * ch_.tremolo_depth) >> (shift - 2);
    ch_.volume = std::clamp(ch_.base_volume + d, 0, 64);
  } else {
    const int d =
        (wave_value(ch_.waveforms >> 4, ch_.tremolo_position, false) * ch_.tremolo_depth) >> shift;
    ch_.volume = ch_.tremolo_position < 0 ? std::max(ch_.base_volume - d, 0)
                                          : std::min(ch_.base_volume + d, 64);
  }
  // Impulse Tracker's own effects move the tremolo on every tick.
  const bool every_tick = pl_.rules.family == TrackerFamily::IMPULSE && !pl_.rules.old_effects;
  if (!tick0() || every_tick)
    ch_.tremolo_position = step_position(ch_.tremolo_position, ch_.tremolo_speed);
  ch_.volume_set = true;
}

// Swings around the panning stored in the module for this channel, not around ch_.panning, so its
// own output does not feed back. The sine's peak of 64 at depth 4 moves the pan by 64 * 4 / 8 =
// 32.
void RowEffects::panbrello() {
  const int p = ch_.panbrello_position;
  int value = 0;
  switch (ch_.panbrello_waveform & 3) {
    case 0: value = panbrello_sine().table[p]; break;
    case 1: value = p < 128 ? 64 : 0; break;
    case 2: value = (p * 8) % 256; break;
    default:
      if (p >= ch_.panbrello_speed) {
        ch_.panbrello_position = 0;
        value = random_byte();
      }
      break;
  }
  const int base = m_.channel_panning[static_cast<size_t>(c_)];
  ch_.panning = std::clamp(base + value * ch_.panbrello_depth / 8, 0, 255);
  ch_.panbrello_position = static_cast<uint8_t>(ch_.panbrello_position + ch_.panbrello_speed);
}

// The down slide wins when both nibbles are set: 0x40 raises by 4, 0x04 and 0x24 both lower by 4.
void RowEffects::volume_slide(int x) {
  if (lo(x) == 0)
    set_base_volume(ch_.base_volume + hi(x));
  else
    set_base_volume(ch_.base_volume - lo(x));
}

void RowEffects::s3m_volume_slide(int x) {
  if (x)
    ch_.volume_slide_memory = static_cast<uint8_t>(x);
  else
    x = ch_.volume_slide_memory;
  // Scream Tracker's D0F and DF0 are no fine slides: they slide on every
  // tick, the first too.
  const bool every_tick = (x == 0x0F || x == 0xF0) && pl_.rules.family == TrackerFamily::SCREAMTRACKER;
  const bool slide_tick = !tick0() || pl_.has(MODULE_S3M_SLIDES) || every_tick;
  if (lo(x) == 0) {
    if (slide_tick) set_base_volume(ch_.base_volume + hi(x));
  } else if (hi(x) == 0) {
    if (slide_tick) set_base_volume(ch_.base_volume - lo(x));
  } else if (lo(x) == 15) {
    if (tick0()) set_base_volume(ch_.base_volume + hi(x));
  } else if (hi(x) == 15) {
    if (tick0()) set_base_volume(ch_.base_volume - lo(x));
  } else if (pl_.rules.family == TrackerFamily::SCREAMTRACKER) {
    // Scream Tracker slides down by the low digit when both are given.
    if (slide_tick) set_base_volume(ch_.base_volume - lo(x));
  }
}

// Portamento with fine (Fy) and extra fine (Ey) forms; sign +1 down, -1 up.
void RowEffects::s3m_pitch_slide(int x, int sign) {
  if (!ch_.period) return;
  if (x)
    ch_.pitch_slide_memory = static_cast<uint16_t>(x);
  else
    x = ch_.pitch_slide_memory & 0xFF;
  if (hi(x) == 15) {
    if (tick0()) slide_period(sign * 4 * lo(x));
  } else if (hi(x) == 14) {
    if (tick0()) slide_period(sign * lo(x));
  } else if (!tick0()) {
    slide_period(sign * 4 * x);
  }
}

// Decides what a portamento does to a pending start. If the old note has faded out there is
// nothing to slide from, so the note is started; otherwise a pending note start is reduced to the
// envelope and the sample plays on.
void RowEffects::tone_porta_kick() {
  if (ch_.fade_volume == 0)
    ch_.kick = ch_.kick == KICK_NOTE ? KICK_NOTE : KICK_KEYOFF_NOTE;
  else
    ch_.kick = ch_.kick == KICK_NOTE ? KICK_ENVELOPE : KICK_NONE;
}

void RowEffects::tone_porta_step(int s) {
  if (tick0()) {
    ch_.base_period = ch_.period;
    return;
  }
  const int dist = ch_.period - ch_.target_period;
  if (dist != 0 && std::abs(dist) >= s) {
    ch_.period += dist > 0 ? -s : s;
    ch_.base_period = ch_.period;
  } else {
    ch_.period = ch_.base_period = ch_.target_period;
    // ProTracker forgets a target once it is reached.
    if (protracker()) ch_.target_period = 0;
  }
}

// The caller's speed is unscaled, hence the factor 4. Without a previous note there is no pitch to
// slide from and the period is left alone.
void RowEffects::tone_porta_it_step(int s) {
  if (ch_.previous_note) tone_porta_step(4 * s);
}

void RowEffects::offset_limit() {
  const ModuleSample* s = ch_.sample;
  if (!s) return;
  // Scream Tracker stops a sample without a loop that an offset takes past
  // its end.
  if (pl_.rules.family == TrackerFamily::SCREAMTRACKER && !(s->flags & (SAMPLE_LOOP | SAMPLE_BIDI)) &&
      ch_.start_offset >= static_cast<int64_t>(s->length)) {
    ch_.kick = KICK_NONE;
    ch_.start_offset = OFFSET_UNSET;  // a retrigger starts it from the beginning
    ch_.fade_volume = 0;
    if (ch_.voice >= 0) pl_.voices[static_cast<size_t>(ch_.voice)].fade_volume = 0;
    return;
  }
  if (ch_.start_offset <= static_cast<int64_t>(s->length)) return;
  ch_.start_offset = (s->flags & (SAMPLE_LOOP | SAMPLE_BIDI)) ? s->loop_start : s->length;
}

// Gates the volume on and off by tick count. Operand 0x21 with extra 1 gives 3 ticks on and 2 off;
// with extra 0 it gives 2 and 1. The counter lives in the channel, so the pattern runs on across
// rows.
void RowEffects::tremor(int x, int extra) {
  if (x)
    ch_.tremor_memory = static_cast<uint8_t>(x);
  else
    x = ch_.tremor_memory;
  if (!x) return;
  if (!tick0()) {
    const int on = hi(x) + extra, off = lo(x) + extra;
    if (on + off > 0) {
      ch_.tremor_counter = static_cast<uint8_t>(ch_.tremor_counter % (on + off));
      ch_.volume = ch_.tremor_counter < on ? ch_.base_volume : 0;
      ++ch_.tremor_counter;
    }
  }
  // Set on the first tick as well, where the gate is not computed: the volume of the tick before
  // then stays, and a silent phase is not broken by run() restoring the base.
  ch_.volume_set = true;
}

void RowEffects::retrigger_s3m(int x) {
  if (!ch_.period) return;
  if (x) {
    ch_.retrigger_volume = static_cast<uint8_t>(hi(x));
    ch_.retrigger_interval = static_cast<uint8_t>(lo(x));
  }
  if (!ch_.retrigger_interval) return;
  if (ch_.retrigger_counter == 0) {
    if (ch_.kick != KICK_NOTE) {
      ch_.kick = KICK_KEYOFF_NOTE;
      // Scream Tracker plays the sample again from its start.
      if (pl_.rules.family == TrackerFamily::SCREAMTRACKER) ch_.start_offset = OFFSET_UNSET;
    }
    ch_.retrigger_counter = ch_.retrigger_interval;
    if (!tick0() || pl_.has(MODULE_S3M_SLIDES)) {
      int v = ch_.base_volume;
      const int change = ch_.retrigger_volume;
      if (change >= 1 && change <= 5) v -= 1 << (change - 1);
      else if (change == 6) v = v * 2 / 3;
      else if (change == 7) v /= 2;
      else if (change >= 9 && change <= 13) v += 1 << (change - 9);
      else if (change == 14) v = v * 3 / 2;
      else if (change == 15) v *= 2;
      set_base_volume(v);
    }
  }
  --ch_.retrigger_counter;
}

// A jump to position x; with a break on the same row (in either order) the
// break gives the row there.  Where the song has been before, it ends.
void RowEffects::position_jump(int x) {
  if (!tick0() || pl_.pattern_delay2) return;
  // ProTracker forgets a break to the left of the jump.
  if (pl_.rules.family == TrackerFamily::PROTRACKER) pl_.pattern_break = 0;
  pl_.jump_position = x;
  pl_.position_jump = 2;
}

void RowEffects::pattern_break(int x) {
  if (!tick0() || pl_.pattern_delay2) return;
  pl_.pattern_break = x;
  pl_.break_given = true;
  if (pl_.position_jump != 2) pl_.position_jump = 3;
}

void RowEffects::pattern_loop(int x) {
  if (!tick0()) return;
  if (pl_.rules.global_pattern_loop) {
    global_pattern_loop(x);
    return;
  }
  if (x == 0) {
    ch_.loop_row = pl_.pattern_position - 1;
    return;
  }
  if (ch_.loop_count == 0)
    ch_.loop_count = x;
  else
    --ch_.loop_count;
  if (ch_.loop_count == 0) {
    // Impulse Tracker starts the channel's next loop on the row after a
    // finished one (so that loops on two channels cannot feed each other
    // for ever).
    ch_.loop_row = pl_.rules.family == TrackerFamily::IMPULSE ? pl_.pattern_position : -2;
    return;
  }
  if (ch_.loop_row == -2) ch_.loop_row = pl_.pattern_position - 1;
  // Loops on several channels can feed each other for ever: a jump made
  // again with every channel's loop in the same state never ends.
  std::vector<int> state = {pl_.song_position, pl_.pattern_position, c_};
  for (int k = 0; k < pl_.channel_count(); ++k)
    state.insert(state.end(), {pl_.channels[static_cast<size_t>(k)].loop_row,
                               pl_.channels[static_cast<size_t>(k)].loop_count});
  if (pl_.rows_played.seen_loop_state(std::move(state))) {
    pl_.endless = true;
    return;
  }
  forget_rows_since(pl_, ch_.loop_row + 1);
  pl_.loop_jump = pl_.rules.loop_wins_over_jump;
  pl_.pattern_position = ch_.loop_row;
  if (pl_.pattern_position == -1) {
    pl_.loop_back = true;
    pl_.pattern_position = 0;
  }
}

// The one loop of all channels: SB0 (E60) sets the loop row; SBx starts a
// count of x when none runs, or counts down, and jumps back while the count
// is not 0; in Scream Tracker the loop that ends moves the loop row to the
// next row.  Several SBx on one row count down together.
void RowEffects::global_pattern_loop(int x) {
  const int row = pl_.pattern_position;
  if (x == 0) {
    pl_.loop_row = row;
    return;
  }
  if (pl_.loop_count == 0) {
    pl_.loop_count = x;
  } else if (--pl_.loop_count == 0) {
    if (pl_.rules.loop_row_moves_on) pl_.loop_row = row + 1;
    return;
  }
  std::vector<int> state = {pl_.song_position, row, c_, pl_.loop_row, pl_.loop_count};
  if (pl_.rows_played.seen_loop_state(std::move(state))) {
    pl_.endless = true;
    return;
  }
  // The jump is made at the end of the row, to the loop row then.
  pl_.global_loop_jump = true;
  pl_.loop_jump = pl_.rules.loop_wins_over_jump;
}

// Also updates the module's panning for the channel, the centre that panbrello swings around. The
// panning slides and the volume column set ch_.panning alone.
void RowEffects::set_channel_panning(int p) {
  ch_.panning = p;
  m_.channel_panning[static_cast<size_t>(c_)] = static_cast<uint16_t>(p);
}

void RowEffects::extended(int x) {
  const int v = lo(x);
  switch (hi(x)) {
    case 0x1:
      if (tick0() && ch_.period) slide_period(-4 * v);
      break;
    case 0x2:
      if (tick0() && ch_.period) slide_period(4 * v);
      break;
    case 0x3:
      ch_.glissando = static_cast<uint8_t>(v);
      break;
    case 0x4:
      ch_.waveforms = static_cast<uint8_t>((ch_.waveforms & 0xF0) | v);
      break;
    case 0x5:
      if (ch_.period) {
        ch_.speed = pl_.has(MODULE_XM_PERIODS) ? v + 128 : MODULE_FINETUNE_SPEEDS[v];
        ch_.base_period = note_period(pl_, 2 * ch_.note, ch_.speed);
      }
      break;
    case 0x6:
      pattern_loop(v);
      break;
    case 0x7:
      ch_.waveforms = static_cast<uint8_t>((ch_.waveforms & 0x0F) | (v << 4));
      break;
    case 0x8:
      set_channel_panning(v < 9 ? v * 16 : v * 17);
      break;
    case 0x9:
      // ProTracker retriggers on the ticks that are multiples of x, but not
      // on tick 0 of a row with a note.
      if (protracker()) {
        if (v && pl_.tick % v == 0 && !(tick0() && ch_.row_has_note) && ch_.period)
          ch_.kick = KICK_NOTE;
        break;
      }
      if (v) {
        if (ch_.retrigger_counter == 0) {
          if (ch_.period) ch_.kick = KICK_NOTE;
          ch_.retrigger_counter = static_cast<uint8_t>(v);
        }
        --ch_.retrigger_counter;
      }
      break;
    case 0xA:
      if (tick0()) set_base_volume(ch_.base_volume + v);
      break;
    case 0xB:
      if (tick0()) set_base_volume(ch_.base_volume - v);
      break;
    case 0xC:
      if (pl_.tick >= v) ch_.base_volume = 0;
      // Impulse Tracker cuts the note there: its voice stops.
      if (pl_.tick == v && pl_.rules.family == TrackerFamily::IMPULSE) {
        ch_.fade_volume = 0;
        if (ch_.voice >= 0) pl_.voices[static_cast<size_t>(ch_.voice)].fade_volume = 0;
      }
      break;
    case 0xD:
      // Impulse Tracker plays a delayed note again on each repeat of a
      // delayed row.
      if (tick0() && pl_.pattern_delay2 && ch_.row_has_note &&
          pl_.rules.family == TrackerFamily::IMPULSE)
        ch_.kick = KICK_NOTE;
      if (tick0())
        ch_.note_delay = v;
      else if (ch_.note_delay)
        --ch_.note_delay;
      break;
    case 0xE:
      // Scream and Impulse Tracker take the first row delay of a row, the
      // others the last.
      // Scream Tracker passes over SE0 in that search.
      if (v == 0 && pl_.rules.family == TrackerFamily::SCREAMTRACKER) break;
      if (tick0() && !pl_.pattern_delay2 && !(pl_.pattern_delay && pl_.rules.first_row_delay))
        pl_.pattern_delay = v + 1;
      break;
    default:
      break;
  }
}

// Past notes of the channel: the voices it owns that are not its current one.
void RowEffects::nna_command(int x) {
  auto past_voices = [&](auto action) {
    for (int v = 0; v < PLAYER_VOICES; ++v) {
      PlayerVoice& voice = pl_.voices[static_cast<size_t>(v)];
      if (voice.master == c_ && v != ch_.voice && voice.sample) action(voice);
    }
  };
  switch (x) {
    case 0: past_voices([](PlayerVoice& v) { v.fade_volume = 0; }); break;
    case 1: past_voices([](PlayerVoice& v) { voice_key_off(v); }); break;
    case 2: past_voices([](PlayerVoice& v) { v.key_state |= KEY_FADE; }); break;
    case 3: case 4: case 5: case 6:
      ch_.new_note_action = static_cast<uint8_t>(x - 3);
      break;
    case 7: case 8: case 9: case 10: case 11: case 12:
      if (ch_.voice >= 0) {
        // Commands 7..12 come in off and on pairs, one pair per envelope: 10 gives index (10 - 7)
        // / 2 = 1 and an odd remainder, so envelope 1 is turned on, provided it has points.
        EnvelopeState& e = pl_.voices[static_cast<size_t>(ch_.voice)].envelopes[(x - 7) / 2];
        if ((x - 7) % 2 == 0)
          e.flags &= static_cast<uint8_t>(~ENVELOPE_ON);
        else if (e.point_count > 0)
          e.flags |= ENVELOPE_ON;
      }
      break;
    default:
      break;
  }
}

void RowEffects::special(int x) {
  if (x)
    ch_.s_memory = static_cast<uint8_t>(x);
  else
    x = ch_.s_memory;
  const int v = lo(x);
  switch (hi(x)) {
    case 0x1: extended(0x30 | v); break;
    case 0x2: extended(0x50 | v); break;
    case 0x3: extended(0x40 | v); break;
    case 0x4: extended(0x70 | v); break;
    case 0x5: ch_.panbrello_waveform = static_cast<uint8_t>(v); break;
    case 0x6:
      // Impulse Tracker's tick delay: the row lasts x ticks more; the
      // delays of a row's channels add up.
      if (tick0()) pl_.extra_ticks += v;
      break;
    case 0xE: extended(0xE0 | v); break;
    case 0x7: nna_command(v); break;
    case 0x8: extended(0x80 | v); break;
    case 0x9:
      // S91 turns surround on, S90 off; the rest are other sound controls.
      if (v == 1)
        set_channel_panning(MODULE_PANNING_SURROUND);
      else if (v == 0 && ch_.panning == MODULE_PANNING_SURROUND)
        set_channel_panning(128);
      break;
    case 0xA:
      if (tick0()) {
        ch_.high_offset = static_cast<uint32_t>(v) << 16;
        ch_.start_offset = ch_.high_offset | ch_.sample_offset;
        offset_limit();
      }
      break;
    case 0xB: extended(0x60 | v); break;
    case 0xC: extended(0xC0 | v); break;
    case 0xD: extended(0xD0 | v); break;
    default: break;
  }
}

void RowEffects::volume_column(int type, int value) {
  if (type == 0 && value == 0) {
    type = ch_.volume_column_type;
    value = ch_.volume_column_value;
  } else {
    ch_.volume_column_type = static_cast<uint8_t>(type);
    ch_.volume_column_value = static_cast<uint8_t>(value);
  }
  switch (type) {
    case VOLFX_SET_VOLUME:
      if (tick0()) set_base_volume(std::min(value, 64));
      break;
    case VOLFX_SET_PANNING:
      ch_.panning = value;
      break;
    case VOLFX_VOLUME_SLIDE:
      // Impulse Tracker's fine slides in the volume column act once a row,
      // not again on the repeats of a row delay.
      if (pl_.rules.family == TrackerFamily::IMPULSE && pl_.pattern_delay2 && tick0() &&
          (lo(value) == 15 || hi(value) == 15))
        break;
      s3m_volume_slide(value);
      break;
    case VOLFX_PITCH_DOWN:
      s3m_pitch_slide(value, +1);
      break;
    case VOLFX_PITCH_UP:
      s3m_pitch_slide(value, -1);
      break;
    case VOLFX_TONE_PORTA:
      // The value is the speed too: without it a portamento here that no
      // effect-column one came before would never move.
      if (value) ch_.pitch_slide_memory = ch_.porta_speed = static_cast<uint16_t>(value);
      if (ch_.period && !new_note_from_silence()) {
        // As the effect-column form: a new sample on the first tick starts over.
        if (tick0() && ch_.new_sample) {
          ch_.kick = KICK_NOTE;
          ch_.start_offset = OFFSET_UNSET;
        } else {
          ch_.kick = (ch_.kick == KICK_NOTE || ch_.kick == KICK_ENVELOPE) && !released_note_slides()
                         ? KICK_ENVELOPE
                         : KICK_NONE;
        }
        tone_porta_it_step(ch_.porta_speed);
        ch_.period_set = true;
      }
      break;
    case VOLFX_VIBRATO:
      if (tick0()) {
        if (lo(value)) ch_.vibrato_depth = static_cast<uint8_t>(lo(value));
        if (hi(value)) ch_.vibrato_speed = static_cast<uint8_t>(hi(value) * 4);
      }
      if (ch_.period) {
        vibrato_it(4);
        ch_.period_set = true;
      }
      break;
    default:
      break;
  }
}

// False for the opcodes that are no effects (note, instrument, unknown).
bool RowEffects::opcode(int op, RowReader& r) {
  const int size = opcode_operand_size(op);
  if (op < OP_PT_EFFECT || op > OP_LAST) return false;
  int x = 0, y = 0;
  if (op == OP_VOLUME_COLUMN || op == OP_IT_FILTER) {
    x = r.row_byte();
    y = r.row_byte();
  } else if (size == 2) {
    x = r.row_word();
  } else if (size == 1) {
    x = r.row_byte();
  }
  // Scream Tracker keeps the last parameter other than 0 of any effect:
  // most of its effects take it for a parameter of 0.
  if (pl_.rules.shared_memory && op != OP_VOLUME_COLUMN) {
    if (x)
      ch_.shared_memory = static_cast<uint8_t>(x);
    else if (shares_memory(op))
      x = ch_.shared_memory;
  }

  switch (op) {
    case OP_PT_EFFECT + 0x0:  // arpeggio
      if (tick0() && (x || !pl_.has(MODULE_PT_MEMORY))) ch_.arpeggio_memory = static_cast<uint8_t>(x);
      if (ch_.period && ch_.arpeggio_memory) {
        int note = ch_.note;
        if (pl_.tick % 3 == 1) note += hi(ch_.arpeggio_memory);
        if (pl_.tick % 3 == 2) note += lo(ch_.arpeggio_memory);
        ch_.period = note_period(pl_, 2 * note, ch_.speed);
        ch_.period_set = true;
      }
      break;
    case OP_PT_EFFECT + 0x1:
    case OP_PT_EFFECT + 0x2: {
      const int sign = op == OP_PT_EFFECT + 0x1 ? -1 : 1;
      uint16_t& memory = ch_.pitch_slide_memory;
      if (tick0()) {
        if (x) memory = static_cast<uint16_t>(x * 4);
      } else if (ch_.period) {
        slide_period(sign * memory);
      }
      break;
    }
    case OP_PT_EFFECT + 0x3:
      if (tick0() && x) ch_.porta_speed = static_cast<uint16_t>(x * 4);
      // Without a target (reached before) ProTracker's portamento does nothing.
      if (ch_.period && !(protracker() && ch_.target_period == 0)) {
        tone_porta_kick();
        tone_porta_step(ch_.porta_speed);
        ch_.period_set = true;
      }
      break;
    case OP_PT_EFFECT + 0x4:
    case OP_XM_VIBRATO:
      if (tick0()) {
        if (lo(x)) ch_.vibrato_depth = static_cast<uint8_t>(lo(x));
        if (hi(x)) ch_.vibrato_speed = static_cast<uint8_t>(hi(x) * 4);
      } else if (ch_.period) {
        vibrato_pt();
        ch_.period_set = true;
      }
      break;
    case OP_PT_EFFECT + 0x5:
      if (ch_.period && !(protracker() && ch_.target_period == 0)) {
        tone_porta_kick();
        tone_porta_step(ch_.porta_speed);
        ch_.period_set = true;
      }
      if (!tick0()) volume_slide(x);
      break;
    case OP_PT_EFFECT + 0x6:
      if (!tick0()) {
        if (ch_.period) {
          vibrato_pt();
          ch_.period_set = true;
        }
        volume_slide(x);
      }
      break;
    case OP_PT_EFFECT + 0x7:
      if (tick0()) {
        if (lo(x)) ch_.tremolo_depth = static_cast<uint8_t>(lo(x));
        if (hi(x)) ch_.tremolo_speed = static_cast<uint8_t>(hi(x) * 4);
      }
      if (ch_.period) tremolo(6);
      break;
    case OP_PT_EFFECT + 0x8:
      set_channel_panning(x);
      break;
    case OP_PT_EFFECT + 0x9:
      if (tick0() && x) ch_.sample_offset = static_cast<uint32_t>(x) << 8;
      ch_.start_offset = ch_.high_offset | ch_.sample_offset;
      if (tick0()) ch_.note_offset = ch_.start_offset;
      offset_limit();
      break;
    case OP_PT_EFFECT + 0xA:
      if (!tick0()) volume_slide(x);
      break;
    case OP_PT_EFFECT + 0xB:
      position_jump(x);
      break;
    case OP_PT_EFFECT + 0xC:
      if (tick0()) {
        // 255: Impulse Tracker's note cut, which stops the voice; the
        // channel's note memory holds the cut, no note to play again.
        if (x == 255) {
          x = 0;
          ch_.played_note = 0;
          ch_.note_memory = false;
          ch_.fade_volume = 0;
          if (ch_.voice >= 0) pl_.voices[static_cast<size_t>(ch_.voice)].fade_volume = 0;
        }
        ch_.base_volume = std::min(x, 64);
      }
      break;
    case OP_PT_EFFECT + 0xD:
      pattern_break(x);
      break;
    case OP_PT_EFFECT + 0xE:
      extended(x);
      break;
    case OP_PT_EFFECT + 0xF:
      if (tick0() && !pl_.pattern_delay2) {
        if (x > 0 && x < 32) {
          pl_.speed = x;
          pl_.tick = 0;
        } else if (x >= 32) {
          // ProTracker changes the tempo after the row's first tick.
          if (pl_.rules.family == TrackerFamily::PROTRACKER)
            pl_.next_bpm = x;
          else
            pl_.bpm = x;
        }
      }
      break;
    case OP_S3M_SPEED:
      if (tick0() && !pl_.pattern_delay2) {
        if (x > 128 && pl_.rules.family != TrackerFamily::IMPULSE) x -= 128;
        // Speeds up to 32 (Ultra Tracker's up to 47, Impulse Tracker's 255).
        if (x) {
          pl_.speed = std::min(x, pl_.rules.highest_speed);
          pl_.tick = 0;
        }
      }
      break;
    case OP_S3M_VOLUME_SLIDE:
      s3m_volume_slide(x);
      break;
    case OP_S3M_PORTA_DOWN:
      s3m_pitch_slide(x, +1);
      break;
    case OP_S3M_PORTA_UP:
      s3m_pitch_slide(x, -1);
      break;
    case OP_S3M_TREMOR:
      tremor(x, 1);
      break;
    case OP_S3M_RETRIGGER:
      retrigger_s3m(x);
      break;
    case OP_S3M_TREMOLO:
      if (tick0()) {
        if (lo(x)) ch_.tremolo_depth = static_cast<uint8_t>(lo(x));
        if (hi(x)) ch_.tremolo_speed = static_cast<uint8_t>(hi(x) * 4);
      }
      tremolo(7);
      break;
    case OP_S3M_TEMPO:
      if (tick0() && !pl_.pattern_delay2) pl_.bpm = std::max(x, 32);
      break;
    case OP_S3M_FINE_VIBRATO:
      if (tick0()) {
        if (lo(x)) ch_.vibrato_depth = static_cast<uint8_t>(lo(x));
        if (hi(x)) ch_.vibrato_speed = static_cast<uint8_t>(hi(x) * 4);
      } else if (ch_.period) {
        vibrato_fine_s3m();
        ch_.period_set = true;
      }
      break;
    case OP_KEY_OFF:
      ch_.key_state |= KEY_OFF;
      // Impulse Tracker's sample mode: a note let go plays on (a sample
      // leaves its sustain loop), only a note fade ends it.
      if (pl_.rules.family == TrackerFamily::IMPULSE && !pl_.has(MODULE_NNA)) break;
      if (!((ch_.envelope_flags[ENV_VOLUME] & ENVELOPE_ON) &&
            !(ch_.envelope_flags[ENV_VOLUME] & ENVELOPE_LOOP)))
        ch_.key_state = KEY_KILL;
      break;
    case OP_KEY_FADE:
      if (x <= pl_.tick || pl_.tick == pl_.speed - 1) {
        ch_.key_state = KEY_KILL;
        if (!(ch_.envelope_flags[ENV_VOLUME] & ENVELOPE_ON)) {
          ch_.fade_volume = 0;
          if (ch_.voice >= 0) pl_.voices[static_cast<size_t>(ch_.voice)].fade_volume = 0;
        }
      }
      break;
    case OP_VOLUME_COLUMN:
      volume_column(x, y);
      break;
    case OP_XM_VOLUME_SLIDE:
      pl_.explicit_slide = true;
      if (x)
        ch_.volume_slide_memory = static_cast<uint8_t>(x);
      else
        x = ch_.volume_slide_memory;
      if (!tick0()) {
        if (hi(x) == 0)
          set_base_volume(ch_.base_volume - lo(x));
        else
          set_base_volume(ch_.base_volume + hi(x));
      }
      break;
    case OP_XM_FINE_PORTA_UP:
    case OP_XM_FINE_PORTA_DOWN: {
      const int k = op == OP_XM_FINE_PORTA_UP ? 0 : 1;
      if (tick0()) {
        if (x) ch_.fine_memory[k] = static_cast<uint8_t>(x);
        if (ch_.period) ch_.base_period += (k == 0 ? -4 : 4) * ch_.fine_memory[k];
      }
      break;
    }
    case OP_XM_FINE_VOLUME_UP:
    case OP_XM_FINE_VOLUME_DOWN: {
      const int k = op == OP_XM_FINE_VOLUME_UP ? 2 : 3;
      if (tick0()) {
        if (x) ch_.fine_memory[k] = static_cast<uint8_t>(x);
        set_base_volume(ch_.base_volume + (k == 2 ? 1 : -1) * ch_.fine_memory[k]);
      }
      break;
    }
    case OP_XM_GLOBAL_VOLUME:
      // Impulse Tracker's V takes 0..128 itself and ignores larger values;
      // FastTracker's G 0..64.
      if (pl_.rules.family != TrackerFamily::IMPULSE)
        pl_.global_volume = std::min(2 * x, 128);
      else if (x <= 128)
        pl_.global_volume = x;
      break;
    case OP_XM_GLOBAL_SLIDE:
      if (!tick0()) {
        if (x) pl_.global_slide_memory = static_cast<uint8_t>(x);
        int mem = pl_.global_slide_memory;
        if (hi(mem)) mem &= 0xF0;
        pl_.global_volume = std::clamp(pl_.global_volume + (hi(mem) - lo(mem)) * 2, 0, 128);
      }
      break;
    case OP_XM_ENVELOPE_POSITION:
      if (tick0() && ch_.instrument && ch_.voice >= 0)
        set_envelope_position(pl_.voices[static_cast<size_t>(ch_.voice)], x);
      break;
    case OP_XM_PANNING_SLIDE:
      if (x)
        ch_.panning_slide_memory = static_cast<uint8_t>(x);
      else
        x = ch_.panning_slide_memory;
      if (!tick0()) {
        int p = ch_.panning == MODULE_PANNING_SURROUND ? 128 : ch_.panning;
        p = hi(x) ? p + hi(x) : p - lo(x);
        ch_.panning = std::clamp(p, 0, 255);
      }
      break;
    case OP_XM_EXTRA_FINE_UP:
    case OP_XM_EXTRA_FINE_DOWN: {
      const int k = op == OP_XM_EXTRA_FINE_UP ? 4 : 5;
      if (tick0()) {
        if (x) ch_.fine_memory[k] = static_cast<uint8_t>(x);
        if (ch_.period) {
          ch_.period += (k == 4 ? -1 : 1) * ch_.fine_memory[k];
          ch_.base_period = ch_.period;
          ch_.period_set = true;
        }
      }
      break;
    }
    case OP_IT_TONE_PORTA:
      if (x) ch_.porta_speed = static_cast<uint16_t>(x);
      if (ch_.period && !new_note_from_silence()) {
        if (tick0() && ch_.new_sample) {
          ch_.kick = KICK_NOTE;
          ch_.start_offset = OFFSET_UNSET;
        } else {
          ch_.kick = (ch_.kick == KICK_NOTE || ch_.kick == KICK_ENVELOPE) && !released_note_slides()
                         ? KICK_ENVELOPE
                         : KICK_NONE;
        }
        tone_porta_it_step(ch_.porta_speed);
        ch_.period_set = true;
      }
      break;
    case OP_IT_VIBRATO:
    case OP_IT_FINE_VIBRATO:
      if (tick0()) {
        if (lo(x)) ch_.vibrato_depth = static_cast<uint8_t>(lo(x));
        if (hi(x)) ch_.vibrato_speed = static_cast<uint8_t>(hi(x) * 4);
      }
      if (ch_.period) {
        vibrato_it(op == OP_IT_VIBRATO ? 4 : 1);
        ch_.period_set = true;
      }
      break;
    case OP_IT_TREMOR:
      tremor(x, 0);
      break;
    case OP_IT_CHANNEL_VOLUME:
      ch_.channel_volume = x <= 64 ? x : (x < 128 ? 64 : 0);
      break;
    case OP_IT_CHANNEL_SLIDE: {
      if (x)
        ch_.channel_slide_memory = static_cast<uint8_t>(x);
      else
        x = ch_.channel_slide_memory;
      int v = ch_.channel_volume;
      if (hi(x) == 0) v -= lo(x);
      else if (lo(x) == 0) v += hi(x);
      else if (hi(x) == 15) { if (tick0()) v -= lo(x); }
      else if (lo(x) == 15) { if (tick0()) v += hi(x); }
      ch_.channel_volume = std::clamp(v, 0, 64);
      break;
    }
    case OP_IT_PANNING_SLIDE: {
      if (x)
        ch_.panning_slide_memory = static_cast<uint8_t>(x);
      else
        x = ch_.panning_slide_memory;
      int p = ch_.panning == MODULE_PANNING_SURROUND ? 128 : ch_.panning;
      if (hi(x) == 0) p += 4 * lo(x);
      else if (lo(x) == 0) p -= 4 * hi(x);
      else if (hi(x) == 15) { if (tick0()) p += 4 * lo(x); }
      else if (lo(x) == 15) { if (tick0()) p -= 4 * hi(x); }
      ch_.panning = std::clamp(p, 0, 255);
      break;
    }
    case OP_IT_TEMPO_SLIDE:
      if (!pl_.pattern_delay2)
        pl_.bpm = std::clamp((x & 0x10) ? pl_.bpm + lo(x) : pl_.bpm - x, 1, 255);
      break;
    case OP_IT_GLOBAL_SLIDE: {
      if (x)
        pl_.global_slide_memory = static_cast<uint8_t>(x);
      else
        x = pl_.global_slide_memory;
      int g = pl_.global_volume;
      if (lo(x) == 0) { if (!tick0()) g += hi(x); }
      else if (hi(x) == 0) { if (!tick0()) g -= lo(x); }
      else if (lo(x) == 15) { if (tick0()) g += hi(x); }
      else if (hi(x) == 15) { if (tick0()) g -= lo(x); }
      pl_.global_volume = std::clamp(g, 0, 128);
      break;
    }
    case OP_IT_PANBRELLO:
      if (tick0()) {
        if (lo(x)) ch_.panbrello_depth = static_cast<uint8_t>(lo(x));
        if (hi(x)) ch_.panbrello_speed = static_cast<uint8_t>(hi(x));
      }
      panbrello();
      break;
    case OP_IT_FILTER:
      // Zxx through the filter macros: 80h sets the cutoff, 81h the resonance.
      if (tick0()) {
        if (x == 0x80) ch_.filter_cutoff = static_cast<uint8_t>(std::min(y, 127));
        if (x == 0x81) ch_.filter_resonance = static_cast<uint8_t>(std::min(y, 127));
      }
      break;
    case OP_IT_SPECIAL:
      special(x);
      break;
    case OP_ULT_OFFSET:
      if (x) ch_.offset_memory = static_cast<uint16_t>(x);
      ch_.start_offset = int64_t{ch_.offset_memory} * 4;
      offset_limit();
      break;
    case OP_MED_TEMPO:
      pl_.bpm = std::clamp(x, 1, 255);
      break;
    case OP_MED_TWICE:
      extended(0x90 | std::min(pl_.speed >> 1, 15));
      break;
    case OP_MED_DELAY_HALF:
      extended(0xD0 | std::min(pl_.speed >> 1, 15));
      break;
    case OP_MED_THRICE:
      extended(0x90 | std::min(pl_.speed / 3, 15));
      break;
    default:
      break;
  }
  return true;
}

// Processes the row's opcodes in order, then lets the base values through wherever no opcode
// claimed the sounding period or volume for this tick.
void RowEffects::run() {
  ch_.period_set = ch_.volume_set = false;
  pl_.explicit_slide = false;
  RowReader r;
  r.row_open(ch_.row);
  while (!r.row_done()) {
    const int op = r.row_byte();
    const bool background = ch_.background_slide;
    // An effect ends a running background slide; for notes, instruments and unknown opcodes the
    // flag is put back below.
    ch_.background_slide = false;
    if (!opcode(op, r)) {
      ch_.background_slide = background;
      r.row_skip(op);
    }
  }
  // An explicit XM slide arms the background slide while the volume is above 0, and later rows
  // without effects repeat it from the memory. This stands before the volume is copied, so the
  // slide is heard on the same tick.
  if (pl_.has(MODULE_BG_SLIDES)) {
    if (!pl_.explicit_slide && ch_.background_slide)
      s3m_volume_slide(0);
    else if (ch_.base_volume)
      ch_.background_slide = pl_.explicit_slide;
  }
  if (!ch_.period_set) ch_.period = ch_.base_period;
  if (!ch_.volume_set) ch_.volume = ch_.base_volume;
}

}  // namespace

// Applies the rule of OP_KEY_OFF to a single voice, reading the voice's own envelope flags instead
// of the channel's.
void voice_key_off(PlayerVoice& voice) {
  voice.key_state |= KEY_OFF;
  const uint8_t flags = voice.envelopes[ENV_VOLUME].flags;
  if (!((flags & ENVELOPE_ON) && !(flags & ENVELOPE_LOOP))) voice.key_state = KEY_KILL;
}

void run_row_effects(Player& player, int channel) { RowEffects(player, channel).run(); }

// Walks the row for the 0x7y commands alone and skips the rest, so no other effect runs. A zero
// operand is looked up in the S memory, which is read here but not changed.
void run_row_nna_commands(Player& player, int channel) {
  PlayerChannel& ch = player.channels[static_cast<size_t>(channel)];
  RowEffects effects(player, channel);
  RowReader r;
  r.row_open(ch.row);
  while (!r.row_done()) {
    const int op = r.row_byte();
    if (op == OP_IT_SPECIAL) {
      int x = r.row_byte();
      if (x == 0) x = ch.s_memory;
      if ((x >> 4) == 7) effects.nna_command(x & 15);
    } else {
      r.row_skip(op);
    }
  }
}
