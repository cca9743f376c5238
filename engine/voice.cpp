/*
 * Turns note events into sounding voices in the slots of engine.voice_table and ends them again. A
 * note on first chooses samples and claims a slot for each, which sets just the sample, its
 * frequency and the status; start_voice then fills in the rest from the channel and the sample,
 * and a chorus copy may follow. When no slot is free, the least valuable voice is stolen, judged
 * by status first and loudness second. A voice's status tells whether its slot is free, sounding,
 * held by the pedal, released or dying, and the other functions choose their voices by it. Chorus
 * pairs point at each other through chorus_partner, so a slot has to be freed through free_voice
 * to keep the links right.
 */
#include "engine/voice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/messages.h"
#include "common/settings.h"
#include "common/system.h"
#include "engine/channel.h"
#include "engine/engine_record.h"
#include "engine/envelope.h"
#include "engine/resample.h"
#include "engine/resample_cache.h"
#include "engine/voice_filter.h"
#include "engine/voice_links.h"
#include "readers/midi_event.h"

namespace {

constexpr uint8_t USED = VOICE_ON | VOICE_SUSTAINED | VOICE_OFF | VOICE_DIE;

bool cache_building(const Engine& engine) { return engine.building_cache; }

// Keeps the display quiet while the resample cache is being built.
void show(Engine& engine, int v) {
  if (!cache_building(engine)) show_voice(engine, v);
}

// Drums with a fixed note are spared by the released pass and by the first last-resort pass of
// steal_voice, and find_chorus_slot does not take them.
bool fixed_pitch_drum(const Voice& voice) {
  return voice.sample && voice.sample->fixed_note != 0 && channel_is_drum(voice.channel);
}

bool used(const Voice& voice) { return voice.status != VOICE_FREE; }

// The voice a slot takes for a chosen sample.
void take_slot(Engine& engine, int v, const Sample* sample, int32_t frequency) {
  // VOICE_ON keeps the next layer of the same note from finding this slot free. The channel and
  // note are still those of the slot's former voice until start_voice writes them. The cache entry
  // is cleared because choose_voices sets it only on a cache hit.
  Voice& voice = engine.voice_table.voices[v];
  voice.sample = sample;
  voice.orig_frequency = frequency;
  voice.status = VOICE_ON;
  voice.cache_entry = nullptr;
}

// Kills the voices the new note replaces: the same note (of any status
// without overlapping voices), every voice in mono mode, the notes of the
// key's exclusive group, and the SoundFont voices of the channel in the
// exclusive class of the sample to be played.  Slots already chosen for
// this note on stay.
void kill_replaced(Engine& engine, const MidiEvent& e, int key, const Sample* sample,
                   const int* chosen, int chosen_count) {
  // Only samples of a SoundFont zone take part; class 0 excludes nothing.
  const int32_t exclusive_class = sample && sample->zone ? sample->exclusive_class : 0;
  const Channel& c = engine.channels[e.channel & 31];
  // With overlapping voices a still sounding voice of the same key survives and only released or
  // sustained ones are killed; otherwise the mask 0xFF matches any status.
  const uint8_t kill_mask = settings.overlap_voices ? (VOICE_OFF | VOICE_SUSTAINED) : 0xFF;
  const bool group = exclusive_group_exists(c, key);
  for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
    Voice& voice = engine.voice_table.voices[v];
    if (!used(voice) || voice.status == VOICE_DIE || voice.channel != e.channel) continue;
    // Without this test a second layer could kill the first in mono mode or by a shared exclusive
    // class, since the slots chosen so far are already marked VOICE_ON.
    if (std::find(chosen, chosen + chosen_count, v) != chosen + chosen_count) continue;
    const bool same = (voice.status & kill_mask) && voice.note == key;
    const bool grouped = group && (voice.note == key || exclusive_group_holds(c, key, voice.note));
    const bool excluded = exclusive_class != 0 && voice.sf.active && voice.sample &&
                          voice.sample->exclusive_class == exclusive_class;
    // Killing only marks the voice as dying and does not free its slot, so find_slot cannot count
    // on a free slot from here.
    if (same || c.mono || grouped || excluded) {
      kill_voice(engine, v);
      show(engine, v);
    }
  }
}

// Finds a slot in three steps: the lowest free one, then a new one by raising upper_voice up to
// the voice limit, then a stolen one. The replaced voices are killed in every case, even when a
// free slot was found. Returns -1 only when stealing fails.
int find_slot(Engine& engine, const MidiEvent& e, const Sample* sample, const int* chosen,
              int chosen_count) {
  const int key = key_note(engine, e.channel, e.a);
  int candidate = -1;
  for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
    if (engine.voice_table.voices[v].status == VOICE_FREE) {
      candidate = v;
      break;
    }
  }
  kill_replaced(engine, e, key, sample, chosen, chosen_count);
  if (candidate >= 0) return candidate;
  if (engine.voice_table.upper_voice < engine.voice_limit) return engine.voice_table.upper_voice++;
  return steal_voice(engine);
}

// Adds one slot for a chosen sample, unless no slot can be had.
void add_choice(Engine& engine, const MidiEvent& e, const Sample* sample, int32_t frequency,
                int* slots, int* count) {
  if (*count >= MAX_VOICES) return;
  // Data read on demand come in now; a layer that cannot be read is not
  // played (and makes no room).
  if (!sample_data_ready(*sample)) return;
  const int v = find_slot(engine, e, sample, slots, *count);
  // No slot could be had: this layer is counted as lost, and the layers chosen before it still
  // play.
  if (v < 0) {
    ++engine.notes_lost;
    return;
  }
  // A slot stolen back from an earlier layer of this note replaces it.
  int* end = std::remove(slots, slots + *count, v);
  *count = static_cast<int>(end - slots);
  take_slot(engine, v, sample, frequency);
  slots[(*count)++] = v;
}

// Step 4 of a note on: the samples of an instrument that serve the velocity
// and the frequency, or the nearest by root frequency.
void choose_samples(Engine& engine, const MidiEvent& e, const Sample* samples, int sample_count,
                    int pitch_note, int* slots, int* count) {
  const int32_t freq = note_frequency(pitch_note);
  // A lone sample plays whatever its velocity and frequency ranges say.
  if (sample_count == 1) {
    add_choice(engine, e, &samples[0], freq, slots, count);
    return;
  }
  bool matched = false;
  for (int i = 0; i < sample_count; ++i) {
    const Sample& s = samples[i];
    if (e.b >= s.vel_min && e.b <= s.vel_max && freq >= s.lowest_freq && freq <= s.highest_freq) {
      // There is no break after a match: each sample whose ranges fit becomes a layer of its own,
      // for example the two halves of a stereo pair.
      add_choice(engine, e, &s, freq, slots, count);
      matched = true;
    }
  }
  if (matched) return;
  int best = 0;
  int64_t best_distance = -1;
  for (int i = 0; i < sample_count; ++i) {
    // Widened to 64 bits before subtracting, so that two 32-bit frequencies far apart cannot
    // overflow.
    const int64_t d = std::llabs(int64_t{samples[i].pitch_freq} - freq);
    // The strict comparison keeps the first of equally near samples: distances of 500, 200 and 200
    // choose index 1.
    if (best_distance < 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  add_choice(engine, e, &samples[best], freq, slots, count);
}

int clamp_note(int n) { return std::clamp(n, 0, 127); }

// Sets the first envelope level by the voice's kind. A SoundFont voice was already evaluated at
// time 0 by sf_voice_start and only needs its level applied; an enveloped sample enters its first
// stage; other samples get no envelope movement. The amplitude must have been computed before,
// because the envelope is applied on top of it.
void start_envelope(Engine& engine, int v) {
  Voice& voice = engine.voice_table.voices[v];
  if (!voice.sf.active && (voice.sample->wave_flags & WAVE_ENVELOPE)) {
    voice.envelope_stage = 0;
    voice.envelope_volume = 0;
    voice.control_counter = 0;
    if (next_envelope_stage(render_context(engine), voice)) {
      // The envelope is over before it began, so the slot is given back and no level is applied to
      // it.
      end_voice(engine, v);
      return;
    }
  } else if (!voice.sf.active) {
    voice.envelope_increment = 0;
  }
  if (apply_envelope_to_amplitude(voice)) end_voice(engine, v);
}

void start_release(Engine& engine, int v) {
  Voice& voice = engine.voice_table.voices[v];
  // Jumps to stage 3 from whichever stage the envelope was in; its volume is left alone, so the
  // release starts from the current level. If entering the stage already ends the voice, the level
  // is not applied any more.
  voice.envelope_stage = 3;
  if (next_envelope_stage(render_context(engine), voice) || apply_envelope_to_amplitude(voice)) end_voice(engine, v);
}

// Fractions of a sample are cut off: 0.003 s at a rate of 44100 gives 132 samples, not 132.3.
int32_t delay_samples(const Engine& engine, double seconds) {
  return static_cast<int32_t>(engine.output.rate * seconds);
}

void detune_copy(Engine& engine, Voice& w, int k, int channel) {
  // 3072 is 12 times 256, so k counts 1/256 semitones: k = 16 detunes by 1/16 semitone, and the
  // largest k, 31, by about 12 cents.
  const double f = std::exp2(k / 3072.0);
  // The copy goes sharp while k and the channel's bend stay below 8192, and flat otherwise. With k
  // = 16 a bend of 8170 gives 8186 and raises it; a bend of 8180 gives 8196 and lowers it.
  if (k + engine.channels[channel & 31].pitch_bend < 8192) {
    // Raising the frequency could pass the 32-bit range, so it is capped before the cast; lowering
    // it cannot.
    w.orig_frequency = static_cast<int32_t>(std::min(w.orig_frequency * f, 2147483647.0));
  } else {
    w.orig_frequency = static_cast<int32_t>(w.orig_frequency / f);
  }
}

// A second voice for the note in v, detuned and spread (surround: spread
// to both sides of the original panning).
void make_chorus(Engine& engine, int v, int level, bool surround) {
  const int w = find_chorus_slot(engine);
  if (w < 0 || w == v) return;
  Voice* vs = engine.voice_table.voices;
  // Read before either voice is scaled, so that both shares come from the velocity of the note
  // itself.
  const uint8_t velocity = vs[v].velocity;
  // The whole voice is copied, its note, channel and vid included, so stop_note finds both halves
  // with one note off. The links must be set after the copy, which would overwrite them.
  vs[w] = vs[v];
  vs[v].chorus_partner = static_cast<uint16_t>(w);
  vs[w].chorus_partner = static_cast<uint16_t>(v);
  // The half in the lower slot is the primary one, whichever voice was there first; in surround
  // mode it takes the left side.
  const int primary = std::min(v, w);
  const int secondary = std::max(v, w);
  // Maps a level of 0..127 to 0..31: level 64 gives 16. Levels 1 to 3 give 0, a copy without
  // detuning.
  const int k = std::clamp(level / 4, 0, 31);
  Voice& copy = vs[w];
  leave_cache_copy(copy);  // detuned, or a voice of its own: played live

  if (!surround) {
    // The two shares add up to more than the note: velocity 100 becomes 70 for the original and 60
    // for the copy.
    vs[v].velocity = static_cast<uint8_t>(0.7 * velocity);
    copy.velocity = static_cast<uint8_t>(0.6 * velocity);
    detune_copy(engine, copy, k, copy.channel);
    if (!engine.output.mono()) {
      if (copy.pan_mode == PAN_CENTER) {
        copy.panning = random_int(40) + 44;
      } else {
        // Away from the centre the copy goes hard to one side. An original far out (below 32 or
        // from 96) gets its copy on the opposite side after 20 ms; one nearer the middle gets it
        // on its own side after 3 ms. Panning 20 gives 127 and 0.02 s, panning 50 gives 0 and
        // 0.003 s.
        const int p = copy.panning;
        double delay;
        if (p < 32) {
          copy.panning = 127;
          delay = 0.02;
        } else if (p < 64) {
          copy.panning = 0;
          delay = 0.003;
        } else if (p < 96) {
          copy.panning = 127;
          delay = 0.003;
        } else {
          copy.panning = 0;
          delay = 0.02;
        }
        copy.start_delay += delay_samples(engine, delay);
      }
    }
    // Velocity and panning changed, so the levels of both voices are made again; only the copy was
    // detuned, so only its frequency is.
    refresh_levels(engine, v);
    refresh_levels(engine, w);
    recompute_frequency(render_context(engine), vs[w]);
    return;
  }

  vs[v].velocity = static_cast<uint8_t>(0.6 * velocity);
  copy.velocity = static_cast<uint8_t>(0.6 * velocity);
  // Surround chorus also runs for notes with a chorus level of 0, where the pair is spread but not
  // detuned.
  if (k != 0) detune_copy(engine, copy, k, copy.channel);
  if (!engine.output.mono()) {
    const int p = vs[primary].panning;
    // Spreads the pair evenly about the panning until one side meets its edge. Panning 40 gives d
    // = 39 and the positions 1 and 79; panning 100 gives 163 on the right, so d shrinks to 27 and
    // the positions are 73 and 127.
    int d = p <= 63 ? p - 1 : 63;
    if (p + d > 127) d = 127 - p;
    const bool centred = vs[primary].pan_mode == PAN_CENTER;
    vs[primary].panning = p - d;
    vs[secondary].panning = p + d;
    int delayed;
    // The side farther from the original panning comes 3 ms late: the right one for a note left of
    // 64, the left one otherwise. A centred note has no nearer side, so chance decides.
    if (centred) {
      delayed = random_int(2) == 0 ? secondary : primary;
    } else {
      delayed = p < 64 ? secondary : primary;
    }
    vs[delayed].start_delay += delay_samples(engine, 0.003);
  }
  refresh_levels(engine, v);
  refresh_levels(engine, w);
  recompute_frequency(render_context(engine), vs[w]);
}

// Note off for one sounding voice: released, or held by the pedal (with the
// element's note timeout, if it has one).
void note_off_voice(Engine& engine, int v) {
  Voice& voice = engine.voice_table.voices[v];
  const int ch = voice.channel & 31;
  const Channel& c = engine.channels[ch];
  if (!c.sustain) {
    release_voice(engine, v);
  } else {
    voice.status = VOICE_SUSTAINED;
    const bool drum = channel_is_drum(ch);
    if (c.special_sample == 0 && (drum || c.program >= 0)) {
      // On a drum channel the key takes the place of the program in the timeout lookup.
      const int program = drum ? voice.note : c.program;
      const int seconds = note_timeout_seconds(drum ? 1 : 0, c.bank, program);
      if (seconds > 0) {
        // The end time is worked out and capped as a double, so a long timeout cannot overflow
        // when it becomes an integer. time_ratio scales the seconds along with the output rate.
        const double t = engine.current_sample +
                         static_cast<double>(seconds) * engine.output.rate * engine.time_ratio;
        voice.timeout = static_cast<int64_t>(std::min(t, static_cast<double>(MAX_EVENT_TIME)));
      }
    }
  }
  show_voice(engine, v);
}

// Pass of a steal: the quietest used voice below upper_voice that `accept`
// takes, the lowest slot among equals; -1 when none.
template <typename F>
int quietest(Engine& engine, int limit, F accept) {
  int best = -1;
  int32_t best_level = 0;
  for (int v = 0; v < limit; ++v) {
    const Voice& voice = engine.voice_table.voices[v];
    if (!used(voice) || !accept(v, voice)) continue;
    const int32_t level = voice_loudness(voice);
    if (best < 0 || level < best_level) {
      best = v;
      best_level = level;
    }
  }
  return best;
}

}  // namespace

// Outside PAN_STEREO the left level stands for the whole voice; only in stereo can the right one
// be louder and count instead.
int32_t voice_loudness(const Voice& voice) {
  return voice.pan_mode == PAN_STEREO ? std::max(voice.left_mix, voice.right_mix) : voice.left_mix;
}

// Dying and released voices count too, since they still hold their slots.
int voices_in_use(const Engine& engine) {
  int count = 0;
  for (int v = 0; v < engine.voice_table.upper_voice; ++v)
    count += used(engine.voice_table.voices[v]) ? 1 : 0;
  return count;
}

// Drum keys are not transposed, because the key picks the instrument. Elsewhere the mask wraps the
// result into 0..127: key 120 with a transposition of 12 gives 4. Note on and note off both come
// through here, so they agree on the key as long as the shift and the transposition have not
// changed between them.
int key_note(const Engine& engine, int channel, int a) {
  if (channel_is_drum(channel)) return a & 127;
  return (a + engine.key_shift + engine.channels[channel & 31].transpose) & 127;
}

// Only marks the voice; the slot stays in use until it is freed, and steal_voice takes such voices
// right after the released ones.
void kill_voice(Engine& engine, int v) { engine.voice_table.voices[v].status = VOICE_DIE; }

void free_voice(Engine& engine, int v) {
  Voice* vs = engine.voice_table.voices;
  // A voice without a chorus partner points at itself. The partner's link is reset only if it
  // still points back here, so that a newer pairing of that slot is not broken.
  const int partner = vs[v].chorus_partner;
  if (partner != v) {
    if (vs[partner].chorus_partner == v) vs[partner].chorus_partner = static_cast<uint16_t>(partner);
    vs[v].chorus_partner = static_cast<uint16_t>(v);
  }
  vs[v].status = VOICE_FREE;
}

// To be called after a change of velocity or panning. The base amplitude is made first and the
// envelope applied to it; the voice may end here, so the slot can be free on return.
void refresh_levels(Engine& engine, int v) {
  Voice& voice = engine.voice_table.voices[v];
  recompute_amplitude(render_context(engine), voice);
  if (apply_envelope_to_amplitude(voice)) end_voice(engine, v);
}

void end_voice(Engine& engine, int v) {
  // Has to be read first, because free_voice overwrites the status. A voice that was dying is
  // freed without another display update.
  const bool dying = engine.voice_table.voices[v].status == VOICE_DIE;
  free_voice(engine, v);
  if (!dying) show_voice(engine, v);
}

// Ends the held part of a note by the kind of its voice: SoundFont and enveloped voices enter
// their release, a voice without an envelope is freed at once when pcm_mode is set and otherwise
// plays on as VOICE_OFF, and a slot without a sample is just freed.
void release_voice(Engine& engine, int v) {
  Voice& voice = engine.voice_table.voices[v];
  if (!voice.sample) {
    free_voice(engine, v);
    return;
  }
  if (voice.sf.active) {
    // Set before the release runs: the release may free the slot, and setting the status
    // afterwards would mark a free slot as used again.
    voice.status = VOICE_OFF;
    sf_voice_release(voice);
    if (apply_envelope_to_amplitude(voice)) end_voice(engine, v);
  } else if (voice.sample->wave_flags & WAVE_ENVELOPE) {
    voice.status = VOICE_OFF;
    start_release(engine, v);
  } else if (engine.pcm_mode != 0) {
    free_voice(engine, v);
  } else {
    voice.status = VOICE_OFF;
  }
}

// Frees a slot at the least audible cost, in this order: released voices, dying ones, those held
// by the pedal, one half of a chorus pair, and at last any voice. Within each step the quietest
// goes. Up to the chorus step the theft counts as a cut note, after it as a lost one.
int steal_voice(Engine& engine) {
  const int upper = engine.voice_table.upper_voice;
  int victim = quietest(engine, upper, [](int, const Voice& voice) {
    return voice.status == VOICE_OFF && !fixed_pitch_drum(voice);
  });
  if (victim < 0) {
    victim =
        quietest(engine, upper, [](int, const Voice& voice) { return voice.status == VOICE_DIE; });
  }
  if (victim < 0) {
    victim = quietest(engine, upper,
                      [](int, const Voice& voice) { return voice.status == VOICE_SUSTAINED; });
  }
  if (victim >= 0) {
    ++engine.notes_cut;
  } else {
    // Only the half in the higher slot matches: of a pair in slots 5 and 9 that is slot 9. A voice
    // without a partner points at itself and never matches.
    victim =
        quietest(engine, upper, [](int v, const Voice& voice) { return voice.chorus_partner < v; });
    if (victim >= 0) {
      ++engine.notes_cut;
      const int p = engine.voice_table.voices[victim].chorus_partner;
      Voice& partner = engine.voice_table.voices[p];
      // The remaining half now carries the note alone, so its velocity is doubled and it leaves
      // its spread position for the channel's panning, a negative one counting as 64 as in
      // start_voice.
      partner.velocity = static_cast<uint8_t>(partner.velocity * 2);
      const int8_t panning = engine.channels[partner.channel & 31].panning;
      partner.panning = panning < 0 ? 64 : panning;
      refresh_levels(engine, p);
    }
  }
  if (victim < 0) {
    ++engine.notes_lost;
    victim =
        quietest(engine, upper, [](int, const Voice& voice) { return !fixed_pitch_drum(voice); });
    // Fixed-pitch drums go only when nothing else is left.
    if (victim < 0) victim = quietest(engine, upper, [](int, const Voice&) { return true; });
    if (victim < 0) {
      // With no slots in the table there is nothing to give; otherwise slot 0 serves when no used
      // voice was found.
      if (upper == 0) return -1;
      victim = 0;
    }
  }
  free_voice(engine, victim);
  show(engine, victim);
  return victim;
}

int find_voice_slot(Engine& engine, const MidiEvent& event, const Sample* sample) {
  return find_slot(engine, event, sample, nullptr, 0);
}

// Finds a slot for a chorus copy more gently than steal_voice: it never takes a sounding or dying
// voice and returns -1 instead, in which case the note simply stays without a copy.
int find_chorus_slot(Engine& engine) {
  const int limit = std::min(engine.voice_limit, MAX_VOICES);
  for (int v = 0; v < limit; ++v) {
    if (engine.voice_table.voices[v].status == VOICE_FREE) {
      // The search runs past upper_voice, so the bound must rise with the slot; otherwise loops up
      // to upper_voice would miss the copy.
      if (v >= engine.voice_table.upper_voice) engine.voice_table.upper_voice = v + 1;
      return v;
    }
  }
  engine.voice_table.upper_voice = limit;
  const int w = quietest(engine, limit, [](int, const Voice& voice) {
    return voice.status != VOICE_ON && voice.status != VOICE_DIE && !fixed_pitch_drum(voice);
  });
  if (w >= 0 && !cache_building(engine)) {
    free_voice(engine, w);
    show_voice(engine, w);
  }
  return w;
}

// Picks the samples for a note on and claims their slots, returning how many. A special sample on
// the channel comes before everything else, then the drum instruments, then the channel's program;
// 0 means the note stays silent. The slots hold only a sample and a frequency until start_voice
// runs on them.
int choose_voices(Engine& engine, const MidiEvent& e, int* slots) {
  const int ch = e.channel & 31;
  const Channel& c = engine.channels[ch];
  const int key = key_note(engine, ch, e.a);
  int count = 0;

  if (c.special_sample != 0) {
    int32_t offset = 0;
    const std::span<const Sample> patch = special_patch_samples(c.special_sample, &offset);
    if (patch.empty()) {
      ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Strange: Special patch %d is not installed",
                  c.special_sample);
      return 0;
    }
    choose_samples(engine, e, patch.data(), static_cast<int>(patch.size()),
                   clamp_note(e.a + engine.key_shift), slots, &count);
    return count;
  }

  if (channel_is_drum(ch)) {
    // Local copies, because the lookup takes them by address; the channel's own bank is not
    // touched, and the pitch below uses the program as the lookup left it.
    int bank = c.bank;
    int program = e.a;
    const Instrument* inst = note_instrument(1, c.map_id, &bank, &program);
    if (!inst) return 0;
    if (inst->kind == KIND_PATCH && inst->sample_count() != 1) {
      ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Strange: percussion instrument with %d samples!",
                  inst->sample_count());
    }
    if (inst->samples.empty()) return 0;
    const Sample& first = inst->samples[0];
    const int pitch = first.fixed_note != 0 ? clamp_note(first.fixed_note) : clamp_note(program);
    // A SoundFont drum key plays every layer its velocity selects (stereo
    // pairs, velocity splits), as a tone channel's note does.
    if (inst->kind == KIND_SOUNDFONT && inst->sample_count() > 1) {
      choose_samples(engine, e, inst->samples.data(), inst->sample_count(), pitch, slots, &count);
      return count;
    }
    // Other drum instruments play just their first sample, with no test of velocity or frequency
    // ranges.
    add_choice(engine, e, &first, note_frequency(pitch), slots, &count);
    return count;
  }

  const Instrument* inst;
  if (c.program < 0) {
    inst = default_instrument_for_notes();
  } else {
    int bank = c.bank;
    int program = c.program;
    inst = note_instrument(0, c.map_id, &bank, &program);
  }
  if (!inst || inst->samples.empty()) return 0;
  const Sample& first = inst->samples[0];
  // The channel transposition moves the pitch as well as the key note.
  const int base = first.fixed_note != 0 ? first.fixed_note : e.a + c.transpose;
  // The pitch is clamped where the key note wraps: key 120 with a transposition of 12 sounds at
  // 127 but is stored under key 4.
  const int pitch = clamp_note(base + engine.key_shift);
  choose_samples(engine, e, inst->samples.data(), inst->sample_count(), pitch, slots, &count);

  // Swaps in samples already resampled to the note's pitch. A portamento channel is left out
  // because its pitch has to glide.
  if (!cache_building(engine) && !engine.load_while_playing && settings.cache_size > 0 &&
      !c.portamento) {
    // With a fixed note the pitch is the same for all keys, so the lookup goes by the key played.
    const int note = first.fixed_note != 0 ? key : pitch;
    for (int i = 0; i < count; ++i) {
      Voice& voice = engine.voice_table.voices[slots[i]];
      CacheEntry* entry = find_cache_entry(voice.sample, note);
      if (entry && entry->resampled) {
        // start_voice later reads loop points, vibrato and panning through this pointer, so they
        // come from the resampled copy.
        voice.sample = entry->resampled;
        voice.cache_entry = entry;
      }
    }
  }
  return count;
}

// Uses the low-pass kept in the SoundFont state although the voice is no SoundFont voice;
// controller 74 sets the brightness and 71 the resonance.
void module_voice_filter(const Channel& c, Voice& voice) {
  set_module_filter(voice.sf.lowpass, c.controllers[74], c.controllers[71], output_rate());
}

// Expects a slot already claimed by choose_voices, with its sample and frequency set. r is the
// number of layers of the note still to start; the channel's portamento memory moves on only at r
// = 0, so all layers glide from the same place. The voice may already be freed on return.
void start_voice(Engine& engine, const MidiEvent& e, int v, int vid, int r) {
  Voice& voice = engine.voice_table.voices[v];
  const int ch = e.channel & 31;
  Channel& c = engine.channels[ch];
  const Sample& s = *voice.sample;
  const int key = key_note(engine, ch, e.a);

  voice.status = VOICE_ON;
  voice.channel = static_cast<uint8_t>(ch);
  voice.note = static_cast<uint8_t>(key);
  voice.velocity = e.b;
  // Pointing at itself means no chorus partner; make_chorus changes it later.
  voice.chorus_partner = static_cast<uint16_t>(v);

  SamplePos offset = 0;
  if (c.special_sample != 0) {
    int32_t frames = 0;
    if (!special_patch_samples(c.special_sample, &frames).empty() && frames != 0) {
      // Widened before the multiplication, since a frame count in fixed point can exceed 32 bits.
      offset = SamplePos{frames} * FRACTION_ONE;
      if (!(s.wave_flags & WAVE_LOOP)) {
        // An offset past the end leaves nothing to play, so the slot is freed and start_notes sees
        // it by the status. A looped sample starts at its loop instead.
        if (offset > s.wave_length) {
          free_voice(engine, v);
          return;
        }
      } else if (offset > s.loop_finish) {
        offset = s.loop_begin;
      }
    }
  }
  voice.sample_offset = offset;

  voice.sample_increment = 0;
  voice.modulation = c.modulation;
  voice.start_delay = 0;
  voice.vid = vid;
  voice.tremolo_phase = 0;
  voice.tremolo_phase_increment = s.trem_phase_step;
  voice.tremolo_sweep_increment = s.trem_sweep_step;
  voice.tremolo_sweep_position = 0;
  voice.tremolo_volume = 1.0;
  voice.vibrato_sweep_increment = s.vib_sweep_step;
  voice.vibrato_sweep_position = 0;

  // The channel's NRPN vibrato replaces the sample's only where the sample has a vibrato of its
  // own.
  if (settings.nrpn_vibrato_enabled && c.nrpn_vibrato_rate != 0 && s.vib_depth >= 1) {
    voice.vibrato_control_ratio = c.nrpn_vibrato_rate;
    voice.vibrato_depth = c.nrpn_vibrato_depth;
    voice.vibrato_delay = c.nrpn_vibrato_delay;
  } else {
    voice.vibrato_control_ratio = s.vib_period;
    voice.vibrato_depth = s.vib_depth;
    voice.vibrato_delay = 0;
  }
  voice.sample_vibrato_ratio = s.vib_period;
  voice.vibrato_phase = 0;
  voice.vibrato_counter = 0;
  std::fill(std::begin(voice.vibrato_increments), std::end(voice.vibrato_increments), 0);

  const int base = c.panning < 0 ? 64 : c.panning;
  // A SoundFont voice pans by its zone: its panning carries the channel's.
  int source = s.zone ? 64 : s.pan;
  if (channel_is_drum(ch)) {
    const DrumParam* d = c.drum_params[key];
    if (d && d->pan != -1) source = d->pan;
  }
  // Both pannings count from 64, so their offsets add up: a sample at 100 on a channel at 30 gives
  // 66. The clamp holds the sum within 0..127.
  voice.panning = std::clamp(source - 64 + base, 0, 127);
  voice.porta_counter = 0;

  if (c.portamento && c.porta_control_ratio == 0) update_portamento_time(engine, ch);
  voice.porta_control_ratio = 0;
  voice.porta_offset = 0;
  if (c.porta_control_ratio != 0) {
    // The first note has nothing to glide from; it only leaves its key as the start for the next
    // one.
    if (c.last_porta_note == -1) {
      c.porta_control_ratio = 0;
      c.last_porta_note = key * 256;
    } else {
      voice.porta_control_ratio = c.porta_control_ratio;
      voice.porta_step = c.porta_step;
      // In 1/256 semitones, from this key to where the glide starts: after key 60, key 64 gets
      // 15360 - 16384 = -1024, four semitones below. An offset of 0 needs no glide and switches it
      // off.
      voice.porta_offset = c.last_porta_note - key * 256;
      if (voice.porta_offset == 0) voice.porta_control_ratio = 0;
    }
    if (r == 0) c.last_porta_note = key * 256;
  }
  // Controller 84 names the key this note glides from, whatever the
  // portamento switch, at the portamento time's rate.
  if (c.porta_control_note >= 0) {
    int32_t step = 0, ratio = 0;
    // Shifted like the played key, so the transposition cancels out of the distance.
    const int from = key_note(engine, ch, c.porta_control_note);
    if (portamento_rate(engine, c.porta_time_msb, c.porta_time_lsb, &step, &ratio) && from != key) {
      voice.porta_control_ratio = ratio;
      voice.porta_step = step;
      voice.porta_offset = (from - key) * 256;
    }
    // The controller serves one note only; it is cleared at the last layer so that the earlier
    // ones can read it too.
    if (r == 0) c.porta_control_note = -1;
  }

  voice.envelope_increment = 0;
  voice.envelope_stage = 0;
  voice.envelope_volume = 0;
  voice.control_counter = 0;
  // The slot may still carry the state of an earlier voice, so both flags are cleared before
  // either kind of filter or SoundFont setup.
  voice.sf.active = false;
  voice.sf.lowpass.on = false;
  if (s.zone)
    sf_voice_start(render_context(engine), voice);
  else if (c.special_sample != 0)
    module_voice_filter(c, voice);
  // Comes after the portamento and SoundFont setup, which feed the pitch; the amplitude must then
  // be ready before start_envelope scales it.
  recompute_frequency(render_context(engine), voice);
  recompute_amplitude(render_context(engine), voice);
  start_envelope(engine, v);
  voice.timeout = -1;
  show(engine, v);
}

void start_notes(Engine& engine, const MidiEvent& e) {
  int slots[MAX_VOICES];
  const int n = choose_voices(engine, e, slots);
  if (n <= 0) return;
  const int ch = e.channel & 31;
  const int key = key_note(engine, ch, e.a);
  int vid = 0;
  // Numbers the repeated notes of one key so that stop_note can pair them; all layers and chorus
  // copies of a note share the number. Without overlapping voices it stays 0.
  if (settings.overlap_voices) vid = engine.voice_table.note_on_count[ch][key]++;

  for (int i = 0; i < n; ++i) {
    Channel& c = engine.channels[ch];
    DrumParam* d = channel_is_drum(ch) ? c.drum_params[key] : nullptr;
    // Drawn anew for each layer and stored before start_voice, which reads the panning from there.
    // A drum's own random panning goes before the channel's.
    if (d && d->random_pan) {
      d->pan = random_int(128);
    } else if (c.random_pan) {
      c.panning = static_cast<int8_t>(random_int(128));
      show_panning(engine, ch, c.panning);
    }
    const int v = slots[i];
    start_voice(engine, e, v, vid, n - 1 - i);
    // A voice freed at once (an offset past its end) gets no copy.
    if (engine.voice_table.voices[v].status != VOICE_ON) continue;
    // A SoundFont voice sends to the chorus by its own generator and
    // modulators (the channel's level among them).
    const int chorus = engine.voice_table.voices[v].sf.active
                           ? sf_voice_chorus_level(engine.voice_table.voices[v])
                           : c.chorus_level;
    if (chorus != 0 || settings.surround_chorus)
      make_chorus(engine, v, chorus, settings.surround_chorus);
  }
}

// Releases the oldest note on of the key that has had no note off. With overlapping voices two
// note ons get the numbers 0 and 1, and the first note off ends 0, the second 1.
void stop_note(Engine& engine, const MidiEvent& e) {
  const int ch = e.channel & 31;
  const int key = key_note(engine, ch, e.a);
  int vid = 0;
  if (settings.overlap_voices) {
    // Equal counts mean that every note on has had its note off, so this one is ignored; counting
    // it would shift the pairing of all later ones.
    if (engine.voice_table.note_on_count[ch][key] == engine.voice_table.note_off_count[ch][key]) {
      ctl_message(MSG_WARNING, LEVEL_DEBUG_DETAIL, "channel=%d, note=%d: Voice is already OFF", ch,
                  key);
      return;
    }
    vid = engine.voice_table.note_off_count[ch][key]++;
  }
  for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
    const Voice& voice = engine.voice_table.voices[v];
    // Only sounding voices match; those held by the pedal or already released had their note off.
    if (voice.status == VOICE_ON && voice.channel == ch && voice.note == key && voice.vid == vid) {
      note_off_voice(engine, v);
    }
  }
}

void all_notes_off(Engine& engine, int channel) {
  const int ch = channel & 31;
  ctl_message(MSG_INFO, LEVEL_DEBUG, "All notes off on channel %d", channel);
  for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
    const Voice& voice = engine.voice_table.voices[v];
    if (voice.status == VOICE_ON && voice.channel == ch) note_off_voice(engine, v);
  }
  // Both counts restart together, so that the next note on and its note off pair up at 0 again.
  for (int n = 0; n < 128; ++n) {
    engine.voice_table.note_on_count[ch][n] = 0;
    engine.voice_table.note_off_count[ch][n] = 0;
  }
}

// Releases what the pedal was holding on the channel; keys still held down are VOICE_ON and sound
// on.
void release_sustain(Engine& engine, int channel) {
  const int ch = channel & 31;
  for (int v = 0; v < engine.voice_table.upper_voice; ++v) {
    Voice& voice = engine.voice_table.voices[v];
    if (voice.status != VOICE_SUSTAINED || voice.channel != ch) continue;
    release_voice(engine, v);
    show_voice(engine, v);
  }
}
