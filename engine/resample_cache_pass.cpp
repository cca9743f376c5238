// The silent pass over a song that measures, for every (sample, note) pair,
// how long it sounds: voices are started only to learn their samples and
// pitches and are freed at once; nothing is rendered or displayed.
#include "engine/channel.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "engine/resample_cache.h"
#include "engine/voice.h"
#include "readers/midi_event.h"
#include "readers/system_mode.h"

namespace {

// The note an event stands for: shifted on tone channels, as given on drums.
int key_note_of(int channel, int a) {
  if (is_drum_channel(channel)) return a;
  return (a + engine.key_shift + channels()[channel].transpose) & 127;
}

// Times the voice's pair from t unless its pitch can move while it sounds
// (vibrato, glide, bend) or its sample needs no copy.
void cache_note_on(int v, int64_t t) {
  const Voice& voice = voices()[v];
  if (voice.vibrato_control_ratio != 0 || channels()[voice.channel].portamento ||
      voice.frequency != voice.orig_frequency)
    return;
  cache_note_on_sample(voice.channel, voice.note, voice.sample, t);
}

void measure_note_on(const MidiEvent& e) {
  const Channel& c = channels()[e.channel & 31];
  if ((c.porta_time_msb != 0 || c.porta_time_lsb != 0) && c.portamento) return;
  int slots[MAX_VOICES];
  const int n = choose_voices(engine, e, slots);
  for (int i = 0; i < n; ++i) {
    start_voice(engine, e, slots[i], 0, n - 1 - i);
    cache_note_on(slots[i], e.time);
    voices()[slots[i]].status = VOICE_FREE;
  }
}

}  // namespace

void build_resample_cache(MidiEvent* events) {
  engine.building_cache = true;
  select_system_mode(SYSTEM_MODE_DEFAULT);
  reset_channels(engine, false);
  reset_resample_cache();

  int64_t end_time = 0;
  // The array ends with ME_EOT.
  for (MidiEvent* e = events; e; ++e) {
    const int ch = e->channel & 31;
    Channel& c = channels()[ch];
    end_time = e->time;
    if (e->type == ME_EOT) break;
    switch (e->type) {
      case ME_NOTEON:
        measure_note_on(*e);
        break;
      case ME_NOTEOFF:
        cache_note_off(ch, key_note_of(ch, e->a), e->time);
        break;
      case ME_PROGRAM:
        program_change(engine, ch, e->a);
        break;
      case ME_TONE_BANK_MSB:
        c.bank_msb = static_cast<int8_t>(e->a);
        break;
      case ME_TONE_BANK_LSB:
        c.bank_lsb = static_cast<int8_t>(e->a);
        break;
      case ME_PORTAMENTO_TIME_MSB:
        c.porta_time_msb = e->a;
        break;
      case ME_PORTAMENTO_TIME_LSB:
        c.porta_time_lsb = e->a;
        break;
      case ME_PORTAMENTO:
        c.portamento = e->a >= 64;
        break;
      case ME_RESET_CONTROLLERS:
        reset_controllers(engine, ch);
        cache_channel_off(ch, e->time);
        break;
      case ME_PITCHWHEEL:
        // The bend is kept so that notes started under it are seen as bent
        // and not timed: a copy tuned to the note would not serve them.
        cache_channel_off(ch, e->time);
        c.pitch_bend = e->a + 128 * e->b;
        c.bend_factor = 0.0;
        break;
      case ME_ALL_SOUNDS_OFF:
      case ME_ALL_NOTES_OFF:
      case ME_MONO:
      case ME_POLY:
        cache_channel_off(ch, e->time);
        break;
      case ME_DRUMPART:
        if (set_channel_drum(ch, e->a != 0)) program_change(engine, ch, c.program);
        break;
      case ME_KEYSHIFT:
        cache_channel_off(ch, e->time);
        c.transpose = static_cast<int8_t>(e->a - 64);
        break;
      case ME_RESET:
        select_system_mode(e->a);
        reset_channels(engine, false);
        break;
      default:
        break;
    }
  }
  for (int ch = 0; ch < 32; ++ch) cache_channel_off(ch, end_time);

  fill_resample_cache();
  engine.building_cache = false;
}

void install_resample_cache() { engine_hooks.build_resample_cache = build_resample_cache; }
