#include "readers/modules/player.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "common/messages.h"
#include "readers/event_list.h"
#include "readers/modules/module_loader.h"
#include "readers/modules/periods.h"
#include "readers/modules/player_bridge.h"
#include "readers/modules/player_ft2.h"
#include "readers/modules/player_state.h"
#include "readers/song_info.h"
#include "textconv/text_conversion.h"

namespace {

// Half-semitone steps of one octave at the lowest octave (old periods).
constexpr int32_t OLD_PERIODS[24] = {27392, 26624, 25856, 25120, 24384, 23680, 23008, 22336,
                                     21696, 21088, 20480, 19904, 19328, 18784, 18240, 17728,
                                     17216, 16736, 16256, 15808, 15360, 14912, 14496, 14080};


// Takes 64 bits so that callers can pass unclamped products and differences without overflow.
int32_t clamp_period(int64_t p) { return static_cast<int32_t>(std::clamp<int64_t>(p, 0, 65535)); }

// ---- The row step ---------------------------------------------------------

int pattern_rows(const Module& m, int pattern) {
  // current_pattern gives -1 when there is nothing to play; that becomes 0 rows, which advance
  // treats as a pattern to leave.
  if (pattern < 0 || static_cast<size_t>(pattern) >= m.pattern_rows.size()) return 0;
  return m.pattern_rows[static_cast<size_t>(pattern)];
}

// Needed after each change of song_position, because advance compares rows with this stored count.
void update_row_count(Player& pl) { pl.row_count = pattern_rows(*pl.module, pl.current_pattern()); }

// Reads the channel's new row: the note and instrument opcodes, and what a
// new note or instrument sets up.
void read_row(Player& pl, int c) {
  Module& m = *pl.module;
  PlayerChannel& ch = pl.channels[c];
  const ModuleTrack* track = m.track_of(pl.current_pattern(), c);
  ch.has_row = track != nullptr;
  ch.row = track ? track_seek_row(*track, static_cast<uint32_t>(pl.pattern_position))
                 : std::nullopt;
  ch.new_sample = 0;
  ch.note_delay = 0;
  ch.row_has_note = false;
  ch.row_has_instrument = false;
  // A note delayed past the end of its row never plays.
  if (ch.kick == KICK_NOTE || ch.kick == KICK_KEYOFF_NOTE) ch.kick = KICK_NONE;
  if (!ch.has_row) return;

  bool had_note = false, had_instrument = false, note_without_instrument = false;
  bool portamento = false;
  RowReader r;
  r.row_open(ch.row);
  while (!r.row_done()) {
    const int op = r.row_byte();
    if (op == OP_NOTE) {
      const uint8_t note = r.row_byte();
      ch.previous_note = ch.played_note;
      ch.played_note = note;
      ch.note_memory = true;
      ch.kick = KICK_NOTE;
      ch.start_offset = OFFSET_UNSET;
      note_without_instrument = true;
      ch.background_slide = false;
      if (!(ch.waveforms & 0x80)) ch.tremolo_position = 0;
      if (!(ch.waveforms & 0x08)) ch.vibrato_position = 0;
      if (ch.panbrello_waveform == 0) ch.panbrello_position = 0;
      had_note = true;
      ch.row_has_note = true;
    } else if (op == OP_INSTRUMENT) {
      const uint8_t value = r.row_byte();
      if (value < m.instrument_count) {
        ch.instrument_number = value;
        ch.instrument = pl.has(MODULE_INSTRUMENTS) && value < m.instruments.size()
                            ? &m.instruments[value]
                            : nullptr;
        ch.retrigger_counter = 0;
        ch.tremor_counter = 0;
        ch.offset_memory = 0;
        had_instrument = true;
        ch.row_has_instrument = true;
      }
    } else if (op == OP_KEY_OFF) {
      ch.note_memory = false;
    } else if (op == OP_VOLUME_COLUMN) {
      portamento = portamento || r.row_byte() == VOLFX_TONE_PORTA;
      r.row_byte();
    } else {
      portamento = portamento || op == OP_IT_TONE_PORTA || op == OP_PT_EFFECT + 0x3 ||
                   op == OP_PT_EFFECT + 0x5;
      r.row_skip(op);
    }
  }
  if (!had_note && !had_instrument) return;
  // Impulse Tracker plays the channel's last note again for an instrument
  // number alone on a channel that is silent.
  if (pl.rules.family == TrackerFamily::IMPULSE && had_instrument && !had_note &&
      ch.note_memory && (ch.voice < 0 || ch.fade_volume == 0) && !portamento) {
    ch.previous_note = ch.played_note;
    ch.kick = KICK_NOTE;
    ch.start_offset = OFFSET_UNSET;
    ch.background_slide = false;
    had_note = true;
    ch.row_has_note = true;
  }
  // An instrument number alone on a channel that sounds starts its envelopes
  // over (and holds a note that was let go again): with the old effects, and
  // next to a tone portamento with compatible Gxx.
  if (pl.rules.family == TrackerFamily::IMPULSE && had_instrument && !had_note &&
      ch.voice >= 0 && ch.fade_volume > 0 &&
      (portamento ? pl.rules.compatible_gxx : pl.rules.old_effects))
    ch.kick = KICK_ENVELOPE;
  // Scream Tracker starts a note without an instrument number at the offset
  // the channel was last given; an instrument number forgets it.
  if (pl.rules.family == TrackerFamily::SCREAMTRACKER) {
    if (had_instrument)
      ch.note_offset = 0;
    else if (note_without_instrument && ch.note_offset)
      ch.start_offset = ch.note_offset;
  }

  const ModuleInstrument* in = ch.instrument;
  const int played = std::min<int>(ch.played_note, MODULE_NOTES - 1);
  int sample_index;
  int note;
  if (!in) {
    sample_index = ch.instrument_number;
    note = ch.played_note;
  } else {
    sample_index = in->note_sample[static_cast<size_t>(played)];
    note = in->note_map[static_cast<size_t>(played)];
  }
  // An empty slot of the instrument's sample map: the note does nothing.
  if (sample_index >= m.sample_count || static_cast<size_t>(sample_index) >= m.samples.size()) {
    if (had_note) ch.kick = KICK_NONE;
    return;
  }
  const ModuleSample* s = &m.samples[static_cast<size_t>(sample_index)];
  ch.note = note;
  // Scream Tracker keeps the sample that sounds under a portamento to a note
  // of another one, and takes only the new one's volume.
  if (portamento && ch.sample && s != ch.sample && ch.voice >= 0 && ch.fade_volume > 0 &&
      pl.rules.family == TrackerFamily::SCREAMTRACKER) {
    // (An empty sample's number changes nothing.)
    if (had_instrument && s->length > 0) ch.base_volume = ch.volume = s->volume;
    if (had_note) ch.base_period = ch.target_period = note_period(pl, 2 * ch.note, ch.speed);
    ch.key_state = 0;
    return;
  }
  // ProTracker changes the sounding sample at the end of its loop.
  if (pl.rules.sample_swap && had_instrument && (!had_note || portamento))
    swap_on_instrument(pl, ch, s, had_note);
  if (s != ch.sample) {
    ch.sample = s;
    ch.new_sample = ch.period;
  }
  ch.sample_number = sample_index;

  // Impulse Tracker takes the default panning with a note only.
  if (had_note || pl.rules.family != TrackerFamily::IMPULSE) {
    ch.panning = m.channel_panning[static_cast<size_t>(c)];
    if (s->flags & SAMPLE_OWN_PANNING)
      ch.panning = s->panning;
    else if (in && (in->flags & INSTRUMENT_PANNING))
      ch.panning = in->panning;
  }
  ch.speed = s->speed;
  ch.sample_identity = s->data.empty() ? nullptr : s->data.data();

  if (!in) {
    std::fill(std::begin(ch.envelope_flags), std::end(ch.envelope_flags), 0);
    ch.new_note_action = ch.duplicate_check = ch.duplicate_action = 0;
  } else {
    if ((in->flags & INSTRUMENT_PITCH_PAN) && ch.panning != MODULE_PANNING_SURROUND)
      ch.panning = std::clamp(
          ch.panning + (played - in->pitch_pan_center) * in->pitch_pan_separation / 8, 0, 255);
    ch.envelope_flags[ENV_VOLUME] = in->volume_envelope.flags;
    ch.envelope_flags[ENV_PANNING] = in->panning_envelope.flags;
    ch.envelope_flags[ENV_PITCH] = in->pitch_envelope.flags;
    ch.envelope_flags[ENV_FILTER] = in->filter_envelope.flags;
    // A new note takes the instrument's filter where it sets one.
    if (had_note) {
      if (in->filter_cutoff & 0x80) ch.filter_cutoff = in->filter_cutoff & 0x7F;
      if (in->filter_resonance & 0x80) ch.filter_resonance = in->filter_resonance & 0x7F;
    }
    ch.new_note_action = in->new_note_action;
    ch.duplicate_action = in->duplicate_action;
    ch.duplicate_check = in->duplicate_check;
  }

  // ProTracker takes no settings from an empty sample's number; other MOD
  // trackers go silent.
  const bool empty = s->length == 0;
  if (had_instrument && empty && pl.rules.empty_sample_cuts) ch.base_volume = ch.volume = 0;
  if (had_instrument && !(empty && (pl.rules.sample_swap || pl.rules.empty_sample_cuts))) {
    ch.base_volume = ch.volume = s->volume;
    if (in) {
      if (in->random_volume) {
        const int r1 = (std::rand() & 0x7FFF) * 512 / 32768;
        const int v = ch.volume + ch.volume * in->random_volume * r1 / 25600;
        ch.base_volume = ch.volume = std::clamp(v, 0, 64);
      }
      if (ch.panning != MODULE_PANNING_SURROUND) {
        const int r2 = (std::rand() & 0x7FFF) * 512 / 32768;
        ch.panning = std::clamp(ch.panning + ch.panning * in->random_panning * r2 / 25600, 0, 255);
      }
    }
  }
  // An instrument number alone leaves the pitch and the portamento target;
  // in ProTracker a note without a portamento leaves the target too.
  if (had_note) {
    const int32_t period = note_period(pl, 2 * ch.note, ch.speed);
    ch.base_period = period;
    if (portamento || pl.rules.family != TrackerFamily::PROTRACKER) ch.target_period = period;
  }
  // Impulse Tracker leaves a note let go under a tone portamento let go
  // (with compatible Gxx an instrument number holds it again).
  if (!(pl.rules.family == TrackerFamily::IMPULSE && portamento &&
        !(pl.rules.compatible_gxx && had_instrument)))
    ch.key_state = 0;
}

// Marks the current row as played; false when it was played before.
bool visit_row(Player& pl) {
  return pl.rows_played.visit(pl.module->position_count, pl.song_position, pl.pattern_position);
}

// Advances the tick, and on a new row the row, the position and the rows of
// every channel.  False when the song has ended: past its last position, or
// on a row it has played before (a jump back is where the song ends).
bool advance(Player& pl) {
  Module& m = *pl.module;
  if (pl.song_position >= m.position_count || pl.endless) return false;
  if (++pl.tick < pl.speed + pl.extra_ticks) return true;
  pl.tick = 0;
  pl.extra_ticks = 0;
  if (pl.pattern_delay) {
    pl.pattern_delay2 = pl.pattern_delay;
    pl.pattern_delay = 0;
  }
  // A delayed row plays again, its jumps waiting until the delay is over.
  bool delayed = false;
  if (pl.pattern_delay2) {
    if (--pl.pattern_delay2) return true;
    delayed = true;
  }

  // A loop jump that wins over a jump or break on its row.
  if (pl.loop_jump) {
    pl.loop_jump = false;
    pl.position_jump = 0;
    pl.pattern_break = 0;
    pl.break_given = false;
  }
  if (pl.global_loop_jump) {
    pl.global_loop_jump = false;
    forget_rows_since(pl, pl.loop_row);
    pl.pattern_position = pl.loop_row - 1;
    if (pl.pattern_position < 0) {
      pl.loop_back = true;
      pl.pattern_position = 0;
    }
  }
  if (pl.loop_back)
    pl.loop_back = false;
  else
    ++pl.pattern_position;
  // An empty pattern ends at once: it has no rows to play or to jump from.
  if (pl.pattern_position >= pl.row_count && !pl.position_jump) pl.position_jump = 3;
  if (pl.position_jump) {
    const int next = pl.position_jump == 2 ? pl.jump_position : pl.song_position + 1;
    int row = pl.pattern_break;
    // ProTracker steps over the target row of a break on a delayed row.
    if (delayed && pl.break_given && pl.rules.family == TrackerFamily::PROTRACKER) ++row;
    pl.break_given = false;
    // Scream Tracker starts every pattern with the loop start at its first
    // row; the others keep each channel's loop start over jumps and breaks.
    if (pl.rules.family == TrackerFamily::SCREAMTRACKER)
      for (int c = 0; c < pl.channel_count(); ++c) pl.channels[static_cast<size_t>(c)].loop_row = -1;
    if (pl.rules.loop_row_moves_on) pl.loop_row = 0;
    pl.position_jump = 0;
    pl.pattern_break = 0;
    pl.loop_back = false;
    if (next < 0 || next >= m.position_count ||
        m.positions[static_cast<size_t>(next)] == MODULE_END_POSITION) {
      pl.song_position = m.position_count;
      return false;
    }
    pl.song_position = next;
    update_row_count(pl);
    // A break to a row the new pattern does not have starts it at its first
    // row (patterns of other lengths), instead of passing over it.
    if (row >= pl.row_count) row = 0;
    pl.pattern_position = row;
  }
  if (!visit_row(pl)) return false;
  for (int c = 0; c < pl.channel_count(); ++c) read_row(pl, c);
  return true;
}

// ---- Voices ---------------------------------------------------------------

void new_note_actions(Player& pl) {
  for (int c = 0; c < pl.channel_count(); ++c) {
    PlayerChannel& ch = pl.channels[static_cast<size_t>(c)];
    if (ch.kick != KICK_NOTE) continue;
    ch.carry_voice = ch.voice;
    if (ch.voice >= 0) {
      PlayerVoice& v = pl.voices[static_cast<size_t>(ch.voice)];
      if (v.new_note_action != 0 && v.sample && v.fade_volume > 0) {
        ch.voice = -1;  // it goes on sounding on its own
        if (v.new_note_action == 2) voice_key_off(v);
        if (v.new_note_action == 3) v.key_state |= KEY_FADE;
      }
    }
    if (ch.duplicate_check == 0) continue;
    for (PlayerVoice& v : pl.voices) {
      if (v.master != c || !v.sample || v.fade_volume <= 0 || v.instrument != ch.instrument)
        continue;
      const bool same = ch.duplicate_check == 3 ||
                        (ch.duplicate_check == 1 && v.note == ch.note) ||
                        (ch.duplicate_check == 2 && v.sample == ch.sample);
      if (!same) continue;
      if (ch.duplicate_action == 0) v.fade_volume = 0;
      else if (ch.duplicate_action == 1) voice_key_off(v);
      else v.key_state |= KEY_FADE;
    }
  }
}

// A voice for a new note of a channel that plays with new note actions.
int free_voice(Player& pl, ModuleBridge& bridge, int c) {
  for (int v = 0; v < PLAYER_VOICES; ++v)
    if (!pl.voices[static_cast<size_t>(v)].kick && bridge.bridge_is_free(v)) return v;
  int best = -1;
  int64_t best_volume = 0;
  for (int v = 0; v < PLAYER_VOICES; ++v) {
    const PlayerVoice& voice = pl.voices[static_cast<size_t>(v)];
    // A voice another channel took on this tick is not to be had.
    if (voice.kick) continue;
    int64_t t = voice.total_volume;
    if (voice.sample && (voice.sample->flags & SAMPLE_16BIT)) t *= 2;
    if (voice.master >= 0 && pl.channels[static_cast<size_t>(voice.master)].voice == v) t *= 4;
    if (best < 0 || t < best_volume) {
      best = v;
      best_volume = t;
    }
  }
  (void)c;
  return best_volume > 56000 ? -1 : best;
}

void set_up_voices(Player& pl, ModuleBridge& bridge) {
  const bool nna = pl.has(MODULE_NNA);
  for (int c = 0; c < pl.channel_count(); ++c) {
    PlayerChannel& ch = pl.channels[static_cast<size_t>(c)];
    if (ch.note_delay) continue;
    if (ch.kick == KICK_NOTE || ch.kick == KICK_KEYOFF_NOTE) {
      int v = ch.voice;
      if (!nna) v = c < PLAYER_VOICES ? c : -1;
      else if (v < 0) v = free_voice(pl, bridge, c);
      if (v >= 0) {
        for (int d = 0; d < pl.channel_count(); ++d)
          if (d != c && pl.channels[static_cast<size_t>(d)].voice == v)
            pl.channels[static_cast<size_t>(d)].voice = -1;
        pl.voices[static_cast<size_t>(v)].master = c;
      }
      ch.voice = v;
    }
    if (ch.voice >= 0 && ch.sample) {
      PlayerVoice& v = pl.voices[static_cast<size_t>(ch.voice)];
      v.instrument = ch.instrument;
      v.sample = ch.sample;
      v.sample_number = ch.sample_number;
      v.period = ch.period;
      v.speed = ch.speed;
      v.volume = ch.output_volume;
      v.channel_volume = ch.channel_volume;
      v.panning = ch.panning;
      std::copy(std::begin(ch.envelope_flags), std::end(ch.envelope_flags),
                std::begin(v.envelope_flags));
      v.start_offset = ch.start_offset;
      v.key_state = ch.key_state;
      v.note = ch.note;
      v.new_note_action = ch.new_note_action;
      v.filter_cutoff = ch.filter_cutoff;
      v.filter_resonance = ch.filter_resonance;
      if (ch.kick == KICK_NOTE) {
        // (A note that cut its channel's last one carries nothing.)
        v.carry_instrument = nullptr;
        if (ch.carry_voice >= 0 && ch.carry_voice != ch.voice) {
          const PlayerVoice& from = pl.voices[static_cast<size_t>(ch.carry_voice)];
          if (from.fade_volume > 0) {
            v.carry_instrument = from.instrument;
            std::copy(std::begin(from.envelopes), std::end(from.envelopes), std::begin(v.carried));
          }
        }
        ch.carry_voice = -1;
      }
      v.kick = ch.kick;
    }
    ch.kick = KICK_NONE;
  }
}

void update_voice(Player& pl, ModuleBridge& bridge, int vi, std::span<const int> numbers) {
  PlayerVoice& v = pl.voices[static_cast<size_t>(vi)];
  const uint8_t kick = v.kick;
  v.kick = KICK_NONE;
  // Within the tracker's own limits; a period slid to 0 stops the voice.
  if (pl.rules.lowest_period && v.period > 0)
    v.period = std::clamp(v.period, pl.rules.lowest_period, pl.rules.highest_period);
  if (v.period < 14 || v.period > 50000) {
    bridge.bridge_note_off(vi);
    return;
  }
  const bool new_note = kick == KICK_NOTE || kick == KICK_KEYOFF_NOTE;
  if (new_note) {
    v.fade_volume = 32768;
    v.vibrato_sweep = 0;
  }
  if (new_note) bridge.bridge_note_off(vi);
  // A voice silenced (cut, faded out) is brought to volume 0 before its note
  // ends: the engine's note release keeps the level it had.
  const bool silenced = v.fade_volume == 0 && !new_note;
  if ((kick == KICK_NOTE || kick == KICK_ENVELOPE) && v.instrument) {
    start_envelopes(pl, v);
    // An envelope with carry goes on where the channel's last note of the
    // instrument had it at the start of this tick.
    const bool carry = kick == KICK_NOTE && v.carry_instrument == v.instrument;
    for (int k = 0; k < PLAYER_ENVELOPES && carry; ++k) {
      EnvelopeState& e = v.envelopes[k];
      const EnvelopeState& old = v.carried[k];
      if ((e.flags & ENVELOPE_CARRY) && old.points == e.points && (old.flags & ENVELOPE_ON)) {
        e.p = old.p;
        e.a = old.a;
        e.b = old.b;
      }
    }
    v.carry_instrument = nullptr;
  }

  const int env_volume = step_envelope(v.envelopes[ENV_VOLUME], 256, v);
  const int env_panning = step_envelope(v.envelopes[ENV_PANNING], 128, v);
  const int env_pitch = step_envelope(v.envelopes[ENV_PITCH], 32, v);
  const int env_filter = step_envelope(v.envelopes[ENV_FILTER], 64, v);

  // Killed without an envelope or fade-out to end it: silent at once.
  if ((v.key_state & KEY_KILL) == KEY_KILL && !(v.envelopes[ENV_VOLUME].flags & ENVELOPE_ON) &&
      (!v.instrument || v.instrument->fadeout == 0))
    v.fade_volume = 0;

  const int64_t t = int64_t{v.fade_volume} * v.channel_volume * v.volume;
  // The loudness a voice to steal is chosen by: the volume envelope counts.
  v.total_volume = static_cast<int32_t>((t >> 16) * std::clamp(env_volume, 0, 256) >> 8);
  const int64_t volume =
      ((t >> 14) * std::clamp(env_volume, 0, 256) * pl.global_volume) >> 22;
  bridge.bridge_set_volume(vi, static_cast<int>(std::clamp<int64_t>(volume, 0, 256)));
  if (silenced) bridge.bridge_note_off(vi);

  int panning = v.panning;
  if (panning != MODULE_PANNING_SURROUND && (v.envelopes[ENV_PANNING].flags & ENVELOPE_ON))
    panning = std::clamp(
        panning + (env_panning - 128) * (128 - std::abs(panning - 128)) / 128, 0, 255);
  bridge.bridge_set_panning(vi, panning);

  const bool owned = v.master >= 0 && pl.channels[static_cast<size_t>(v.master)].voice == vi;
  int32_t period = auto_vibrato(pl, v, v.period, owned);
  if (v.envelopes[ENV_PITCH].flags & ENVELOPE_ON)
    period = apply_pitch_envelope(pl, v, period, env_pitch);

  if (v.fade_volume == 0) return;
  // The filter envelope scales the cutoff (0..64: none to all of it).
  int cutoff = v.filter_cutoff;
  if (v.envelopes[ENV_FILTER].flags & ENVELOPE_ON) cutoff = cutoff * std::clamp(env_filter, 0, 64) / 64;
  bridge.bridge_set_filter(vi, cutoff, v.filter_resonance);
  const double sent_period = amiga_period(pl, period);
  bridge.bridge_set_period(vi, sent_period);
  if (new_note) {
    int64_t offset = v.start_offset;
    if (offset == OFFSET_UNSET)
      offset = (v.sample->flags & SAMPLE_FROM_LOOP_START) ? v.sample->loop_start : 0;
    const size_t index = static_cast<size_t>(v.sample - pl.module->samples.data());
    bridge.bridge_note_on(vi, index < numbers.size() ? numbers[index] : 0, offset);
    v.sample_position = static_cast<double>(offset);
    if (pl.rules.sample_swap) swap_note_started(v, offset);
  } else if (pl.rules.sample_swap) {
    swap_follow(pl, bridge, v, vi, sent_period, numbers);
  }
  const bool sustain_loop = (v.sample->flags & SAMPLE_SUSTAIN_LOOP) != 0;
  const bool let_go = (v.key_state & KEY_OFF) != 0;
  if (sustain_loop && let_go) bridge.bridge_release_loop(vi);
  // A sample without a loop that plays to its end on this tick leaves the
  // voice silent from the next (its note ends there): the channel has nothing
  // sounding, and the voice is free for the next note that needs one (voices
  // of new note actions pile up).
  if (pl.has(MODULE_NNA) && !v.sample->looping() && sent_period > 0) {
    v.sample_position += pl.rules.middle_rate * 1712.0 / sent_period *
                         tracker_tick_seconds(pl.bpm, pl.rules.tick_rate);
    // Held in its sustain loop, it does not end (followed as a forward loop).
    const double start = v.sample->sustain_start, end = v.sample->sustain_end;
    if (sustain_loop && !let_go && end > start && v.sample_position >= end)
      v.sample_position = start + std::fmod(v.sample_position - start, end - start);
    if (v.sample_position >= v.sample->length) {
      v.fade_volume = 0;
      v.total_volume = 0;
      return;
    }
  }
  if ((v.key_state & KEY_FADE) && v.instrument)
    v.fade_volume = std::max<int32_t>(0, v.fade_volume - v.instrument->fadeout);
}

// One player tick; false when the song has ended.
bool player_tick(Player& pl, ModuleBridge& bridge, std::span<const int> numbers) {
  if (pl.next_bpm) {
    pl.bpm = pl.next_bpm;
    pl.next_bpm = 0;
  }
  if (!pl.module || !advance(pl)) return false;
  const Module& m = *pl.module;

  for (int c = 0; c < pl.channel_count(); ++c) {
    PlayerChannel& ch = pl.channels[static_cast<size_t>(c)];
    if (ch.voice >= 0) {
      const PlayerVoice& v = pl.voices[static_cast<size_t>(ch.voice)];
      ch.fade_volume = v.fade_volume;
      ch.period = v.period;
      if (ch.kick == KICK_KEYOFF_NOTE) ch.key_state = v.key_state;
    }
    if (ch.has_row) run_row_effects(pl, c);
    int out = 0;
    if (ch.sample) {
      if (ch.instrument)
        out = (ch.volume * ch.sample->global_volume * ch.instrument->global_volume) >> 10;
      else
        out = (ch.volume * ch.sample->global_volume) >> 4;
    }
    ch.output_volume = std::clamp(out, 0, 256);
  }
  if (pl.has(MODULE_NNA)) new_note_actions(pl);
  set_up_voices(pl, bridge);
  for (int c = 0; c < pl.channel_count(); ++c)
    if (pl.channels[static_cast<size_t>(c)].has_row) run_row_nna_commands(pl, c);
  for (int v = 0; v < PLAYER_VOICES; ++v)
    if (pl.voices[static_cast<size_t>(v)].sample) update_voice(pl, bridge, v, numbers);

  if (pl.speed != pl.sent_speed || pl.bpm != pl.sent_bpm) {
    pl.sent_speed = pl.speed;
    pl.sent_bpm = pl.bpm;
    bridge.bridge_set_tempo(pl.bpm);
  }
  (void)m;
  return true;
}

void start_player(Player& pl, Module& m, int kind, const PlaybackRules& rules) {
  pl.module = &m;
  pl.kind = kind;
  pl.rules = rules;
  pl.song_position = 0;
  pl.speed = m.initial_speed == 0 ? 6 : std::min<int>(m.initial_speed, rules.highest_initial_speed);
  pl.bpm = std::max<int>(m.initial_tempo, 32);
  pl.sent_speed = pl.speed;
  pl.sent_bpm = pl.bpm;
  pl.global_volume = std::min<int>(m.initial_volume, 128);
  // The first tick steps onto row 0.
  pl.tick = pl.speed - 1;
  pl.pattern_position = -1;
  update_row_count(pl);
  for (int c = 0; c < MODULE_MAX_CHANNELS; ++c) {
    uint16_t& pan = m.channel_panning[static_cast<size_t>(c)];
    if (pan != MODULE_PANNING_SURROUND)
      pan = static_cast<uint16_t>(128 + (pan - 128) * rules.default_separation / 256);
  }
  for (int c = 0; c < MODULE_MAX_CHANNELS; ++c) {
    PlayerChannel& ch = pl.channels[static_cast<size_t>(c)];
    ch = PlayerChannel{};
    ch.channel_volume = m.channel_volume[static_cast<size_t>(c)];
    ch.panning = m.channel_panning[static_cast<size_t>(c)];
  }
  for (PlayerVoice& v : pl.voices) v = PlayerVoice{};
}

}  // namespace

void forget_rows_since(Player& pl, int row) {
  pl.rows_played.forget_since(pl.song_position, row);
}

// Gives -1 for a position outside the list and for a pattern number at or above the pattern count.
int Player::current_pattern() const {
  if (song_position < 0 || song_position >= module->position_count ||
      static_cast<size_t>(song_position) >= module->positions.size())
    return -1;
  const int pattern = module->positions[static_cast<size_t>(song_position)];
  return pattern < module->pattern_count ? pattern : -1;
}

int32_t note_period(const Player& pl, int n, int32_t speed) {
  n = std::max(n, 0);
  if (!pl.has(MODULE_XM_PERIODS)) {
    if (speed == 0) return 4242;
    const int shift = std::min(n / 24, 31);
    return clamp_period((int64_t{OLD_PERIODS[n % 24]} * 8363 >> shift) / speed);
  }
  if (!pl.has(MODULE_LINEAR)) {
    // Eight table steps a semitone; the finetune's high bits pick the step
    // and its low four bits interpolate within it (finetune 0, speed 128,
    // falls on a step).
    const int i = std::clamp((speed >> 4) + (n % 24) * 4, 0, 102);
    const int f = speed & 15;
    int64_t p = MODULE_FINE_PERIODS[i];
    if (f != 0) p += f * (MODULE_FINE_PERIODS[i + 1] - p) / 16;
    return clamp_period(p >> std::min(n / 24, 31));
  }
  return clamp_period(int64_t{242 - n} * 32 - (speed >> 1));
}

double amiga_period(const Player& pl, int32_t period) {
  if (!pl.has(MODULE_XM_PERIODS) || !pl.has(MODULE_LINEAR)) return period;
  if (period < 0) period = 0;
  // 535232 x 2^(-period / 768) Hz, taken exactly: the truncated table
  // entries shifted down by whole octaves lose up to a cent at high notes.
  const double frequency = 535232.0 * std::exp2(-period / 768.0);
  return std::min(14317456.0 / frequency, 65535.0);
}

ModulePlayResult play_ticks(ModuleBridge& bridge, const std::function<bool()>& tick,
                            const std::function<int()>& bpm) {
  ModulePlayResult result;
  const int64_t limit = MODULE_MAX_PLAY_SECONDS * 1000000;
  const EventList& list = song_reader.list;
  for (;;) {
    bridge.bridge_next_tick();
    if (!tick()) break;
    ++result.ticks;
    result.microseconds += 2500000 / std::max(bpm(), 1);
    if (list.overflow() || result.microseconds >= limit) {
      result.stopped = true;
      if (!list.overflow())
        ctl_message(MSG_WARNING, LEVEL_NORMAL,
                    "%s: the module plays on past %d minutes; it is stopped there",
                    song_reader.filename.c_str(), static_cast<int>(MODULE_MAX_PLAY_SECONDS / 60));
      break;
    }
  }
  bridge.bridge_end();
  return result;
}

ModulePlayResult play_module(Module& module, int kind, std::span<const int> numbers,
                             const PlaybackRules& rules) {
  if (rules.family == TrackerFamily::FASTTRACKER) return play_fasttracker(module, numbers, rules);
  auto player = std::make_unique<Player>();
  ModuleBridge bridge;
  bridge.tick_rate = rules.tick_rate;
  start_player(*player, module, kind, rules);
  bridge.bridge_start(player->bpm, rules.mix_level);
  return play_ticks(
      bridge, [&] { return player_tick(*player, bridge, numbers); },
      [&] { return player->bpm; });
}

int load_module(std::span<const uint8_t> file, int kind, const OutputFormat& output) {
  ByteReader in(file);
  SongInfo* info = song_reader.info;
  ModuleLoadReport report;
  ModulePtr module =
      module_load(in, PLAYER_VOICES, false, &report, info ? info->filename : std::string());
  const char* name = song_reader.filename.c_str();
  for (const std::string& warning : report.warnings)
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: %s", name, warning.c_str());
  if (!module) {
    const ModuleLoader* loader = report.loader;
    if (loader)
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: cannot read the %s module: %s", name,
                  loader->description, module_error_text(report.error));
    else
      ctl_message(MSG_WARNING, LEVEL_NORMAL, "%s: not a module", name);
    return 1;
  }
  if (info) {
    info->file_type = kind;
    info->divisions = 24;
    if (!info->sequence_name && !module->name.empty()) {
      std::string title = converted_text(module->name);
      if (!title.empty()) info->sequence_name = std::move(title);
    }
  }
  PlaybackRules rules = playback_rules(report.loader, *module, file);
  rules.tick_rate = output.rate;
  std::vector<int> numbers;
  install_module_samples(*module, &numbers, output, rules.middle_rate, rules.sample_gain);
  play_module(*module, kind, numbers, rules);
  return 0;
}
