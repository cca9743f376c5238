#include "readers/modules/player_bridge.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/settings.h"
#include "instruments/gus_patch.h"
#include "instruments/tonebank.h"
#include "readers/event_list.h"
#include "readers/midi_event.h"
#include "readers/modules/periods.h"
#include "textconv/text_conversion.h"

namespace {

// The share of full scale that the engine gives a voice at full velocity,
// expression and main volume, panned to one side, through its default output
// stage (the dry part of the mix with the effects on).
constexpr double ENGINE_FULL_LEVEL = 0.366;

// Step per control update that crosses the full envelope scale in `milliseconds`. With 32000
// frames a second and, say, 32 frames per update, 6 ms is 192 frames or 6 updates, so the step is
// a sixth of full scale. The lower clamp of 1 keeps a long stage moving after truncation to an
// integer.
int32_t envelope_rate(int32_t output_rate, int32_t control_ratio, int milliseconds) {
  double rate = static_cast<double>(ENVELOPE_FULL_SCALE) / output_rate * control_ratio * 1000.0 /
                milliseconds;
  if (settings.fast_decay) rate *= 2;
  return static_cast<int32_t>(std::clamp(rate, 1.0, static_cast<double>(ENVELOPE_LEVEL_MAX)));
}

std::string ascii_name(const std::string& name) {
  std::string text = name.substr(0, 22);
  if (text.empty()) return text;
  return converted_text(text, nullptr, "ASCII");
}

// The bend (64 steps a semitone, 8192 the centre) that plays `note` and
// `fraction` on a channel sounding `sounding`, rounded to the nearest step.
int bend_of(int note, int32_t fraction, int sounding) {
  const int32_t b = (note - sounding) * 8192 + fraction;
  const int32_t steps = b >= 0 ? (b + 64) / 128 : -((-b + 63) / 128);
  return std::clamp(steps + 8192, 0, 16383);
}

}  // namespace

bool period_note(double period, int* note, int32_t* fraction) {
  if (!(period >= BRIDGE_MIN_PERIOD && period <= BRIDGE_MAX_PERIOD)) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "BAD period %d\n", static_cast<int>(period));
    *note = -1;
    *fraction = 0;
    return false;
  }
  // The pitch is logarithmic in the period: twelve semitones an octave from
  // period 1712 at note 36.  Interpolating between the (rounded) periods of
  // the table instead would put every note between two table entries, and
  // the rounded entries themselves, a few cents off.
  // Below note 0 the note is 0 and the bend goes down from it.
  const double semitones = 36.0 + 12.0 * std::log2(1712.0 / period);
  int32_t pitch = static_cast<int32_t>(std::lround(semitones * 8192.0));
  pitch = std::clamp(pitch, -BRIDGE_LOW_SEMITONES * 8192, 120 * 8192);
  *note = std::max(pitch, 0) / 8192;
  *fraction = pitch - *note * 8192;
  return true;
}

void ModuleBridge::insert(int type, int channel, int a, int b) {
  MidiEvent e;
  e.time = time;
  e.type = static_cast<uint8_t>(type);
  e.channel = static_cast<uint8_t>(channel);
  e.a = static_cast<uint8_t>(a);
  e.b = static_cast<uint8_t>(b);
  event_list_insert(e);
}

void ModuleBridge::bridge_start(int bpm, double mix_level) {
  begin_track(0, true);
  time = 0;
  const int main_volume = static_cast<int>(
      std::clamp<long>(std::lround(127.0 * mix_level / ENGINE_FULL_LEVEL), 1, 127));
  for (int c = 0; c < BRIDGE_CHANNELS; ++c) {
    channels_[c] = MidiChannel{};
    // The pan sent below, kept on the scale of the player's panning.
    channels_[c].panning = (c & 1) ? 255 : 0;
    insert(ME_PAN, c, (c & 1) ? 127 : 0);
    insert(ME_SET_PATCH, c, 1);
    insert(ME_MAINVOLUME, c, main_volume);
    // Trackers mix dry: no reverb or chorus unless the user fixes a level.
    insert(ME_REVERB_EFFECT, c, 0);
    insert(ME_CHORUS_EFFECT, c, 0);
    insert(ME_EXPRESSION, c, 127);
    insert(ME_RPN_LSB, c, 0);
    insert(ME_RPN_MSB, c, 0);
    // A bend range of 128 semitones: 64 bend steps per semitone.
    insert(ME_DATA_ENTRY_MSB, c, 128);
    insert(ME_DRUMPART, c, 0);
    // No filter until the module sets one.
    insert(ME_BRIGHTNESS, c, 127);
    insert(ME_HARMONIC_CONTENT, c, 0);
  }
  std::fill(std::begin(patch_offset_), std::end(patch_offset_), 0);
  time = 1;
  bridge_set_tempo(bpm);
  // The song's clock starts at the first tick, leading empty rows and all.
  song_reader.start_time = time + 1;
}

void ModuleBridge::bridge_end() {
  // The tracker stops its voices where the song ends; the notes' release
  // is the only tail.
  time += 1;
  for (int c = 0; c < BRIDGE_CHANNELS; ++c) insert(ME_ALL_NOTES_OFF, c, 0);
}

void ModuleBridge::bridge_set_period(int channel, double period) {
  if (channel < 0 || channel >= BRIDGE_CHANNELS) return;
  MidiChannel& m = channels_[channel];
  m.period = period;
  if (m.note < 0) return;
  int note;
  int32_t fraction;
  if (!period_note(period, &note, &fraction)) return;
  const int bend = bend_of(note, fraction, m.note);
  if (bend == m.bend) return;
  m.bend = bend;
  insert(ME_PITCHWHEEL, channel, bend & 0x7F, (bend >> 7) & 0x7F);
}

void ModuleBridge::bridge_note_on(int channel, int sample, int64_t offset) {
  if (channel < 0 || channel >= BRIDGE_CHANNELS) return;
  bridge_note_off(channel);
  // A sample without data has no special patch to play.
  if (sample <= 0 || sample >= SPECIAL_PATCH_COUNT) return;
  MidiChannel& m = channels_[channel];
  int note;
  int32_t fraction;
  period_note(m.period, &note, &fraction);
  if (note < 0) {
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "Strange period %d", static_cast<int>(m.period));
    return;
  }
  m.note = note;
  m.note_time = time;
  m.loop_released = false;
  m.notes.set(static_cast<size_t>(note));
  if (sample != m.patch) {
    m.patch = sample;
    insert(ME_SET_PATCH, channel, sample);
    patch_offset_[sample] = 0;
  }
  // ME_PATCH_OFFS carries 16 bits of frames.  The engine keeps one offset per
  // patch, so a note without an offset puts a stale one back to 0.
  const int32_t frames = static_cast<int32_t>(std::clamp<int64_t>(offset, 0, 0xFFFF));
  if (frames != patch_offset_[sample]) {
    patch_offset_[sample] = frames;
    insert(ME_PATCH_OFFS, channel, frames & 0xFF, frames >> 8);
  }
  const int bend = bend_of(note, fraction, note);
  if (bend != m.bend) {
    m.bend = bend;
    insert(ME_PITCHWHEEL, channel, bend & 0x7F, (bend >> 7) & 0x7F);
  }
  insert(ME_NOTEON, channel, note, 127);
}

void ModuleBridge::bridge_note_off(int channel) {
  if (channel < 0 || channel >= BRIDGE_CHANNELS) return;
  MidiChannel& m = channels_[channel];
  if (m.note < 0) return;
  for (int n = 0; n < 128; ++n)
    if (m.notes.test(static_cast<size_t>(n))) insert(ME_NOTEOFF, channel, n, 63);
  m.notes.reset();
  m.note = -1;
}

void ModuleBridge::bridge_set_volume(int channel, int volume) {
  if (channel < 0 || channel >= BRIDGE_CHANNELS) return;
  MidiChannel& m = channels_[channel];
  // A voice at volume 0 is silent in the tracker: expression 0 (1 would
  // leave it 42 dB down, audible over a quiet song).
  const int e = std::clamp(volume >> 1, 0, 127);
  if (e == m.expression) return;
  m.expression = e;
  insert(ME_EXPRESSION, channel, e);
}

void ModuleBridge::bridge_set_panning(int channel, int panning) {
  if (channel < 0 || channel >= BRIDGE_CHANNELS) return;
  MidiChannel& m = channels_[channel];
  // Surround shares the value 128 with the centre, so switching between those two sends nothing.
  const int p = panning == MODULE_PANNING_SURROUND ? 128 : std::clamp(panning, 0, 255);
  if (p == m.panning) return;
  m.panning = p;
  // Rounded, so that the centre (and surround) is pan 64.
  insert(ME_PAN, channel, (p * 127 * 2 + 255) / 510);
}

void ModuleBridge::bridge_set_filter(int channel, int cutoff, int resonance) {
  if (channel < 0 || channel >= BRIDGE_CHANNELS) return;
  MidiChannel& m = channels_[channel];
  cutoff = std::clamp(cutoff, 0, 127);
  resonance = std::clamp(resonance, 0, 127);
  if (cutoff != m.cutoff) insert(ME_BRIGHTNESS, channel, cutoff);
  if (resonance != m.resonance) insert(ME_HARMONIC_CONTENT, channel, resonance);
  m.cutoff = cutoff;
  m.resonance = resonance;
}

void ModuleBridge::bridge_release_loop(int channel) {
  if (channel < 0 || channel >= BRIDGE_CHANNELS) return;
  MidiChannel& m = channels_[channel];
  if (m.note < 0 || m.loop_released) return;
  m.loop_released = true;
  insert(ME_SOSTENUTO, channel, 127);
}

bool ModuleBridge::bridge_is_free(int channel) const {
  return channel < 0 || channel >= BRIDGE_CHANNELS || channels_[channel].note < 0;
}

double tracker_tick_seconds(int bpm, int32_t rate) {
  bpm = std::max(bpm, 1);
  if (rate <= 0) return 2.5 / bpm;
  return static_cast<double>(static_cast<int64_t>(rate) * 5 / (2 * bpm)) / rate;
}

void ModuleBridge::bridge_set_tempo(int bpm) {
  bpm = std::max(bpm, 1);
  // 24 ticks a quarter note.
  const int32_t tempo =
      tick_rate > 0 ? static_cast<int32_t>(std::llround(24e6 * tracker_tick_seconds(bpm, tick_rate)))
                    : 60000000 / bpm;
  MidiEvent e;
  e.time = time;
  e.type = ME_TEMPO;
  e.channel = static_cast<uint8_t>(tempo & 0xFF);
  e.a = static_cast<uint8_t>((tempo >> 16) & 0xFF);
  e.b = static_cast<uint8_t>((tempo >> 8) & 0xFF);
  event_list_insert(e);
}

int install_module_samples(Module& module, std::vector<int>* numbers, const OutputFormat& output,
                           int32_t middle_rate, double gain) {
  numbers->assign(module.samples.size(), 0);
  const PatchConversion conversion = patch_conversion(output);
  const int32_t attack = envelope_rate(conversion.output_rate, conversion.control_ratio, 6);
  const int32_t release = envelope_rate(conversion.output_rate, conversion.control_ratio, 80);
  int installed = 0;
  for (size_t i = 0; i < module.samples.size(); ++i) {
    ModuleSample& ms = module.samples[i];
    const int number = static_cast<int>(i) + 1;
    if (ms.length == 0 || ms.data.size() < size_t{ms.length} + 1) continue;
    if (number >= SPECIAL_PATCH_COUNT) break;
    const std::string name = ascii_name(ms.name);
    ctl_message(MSG_INFO, LEVEL_DEBUG, "MOD Sample %d (%.22s)", number, name.c_str());

    Sample s;
    s.wave_length = SamplePos{ms.length} << FRACTION_BITS;
    s.loop_begin = SamplePos{ms.loop_start} << FRACTION_BITS;
    s.loop_finish = SamplePos{ms.loop_end} << FRACTION_BITS;
    // Note 36 (period 1712) plays the data at the middle rate.
    s.recorded_rate = middle_rate >> std::min<int>(ms.divide_shift, 15);
    s.lowest_freq = 0;
    s.highest_freq = 0x7FFFFFFF;
    s.pitch_freq = freq_table[36];
    // Centred: the player sends every voice's panning as the channel's pan,
    // and the engine places a voice at the sample's pan relative to that.
    s.pan = 64;
    s.gain = gain;
    s.wave_flags = WAVE_16BIT | WAVE_ENVELOPE;
    if (ms.flags & SAMPLE_LOOP) s.wave_flags |= WAVE_LOOP;
    if (ms.flags & SAMPLE_BIDI) s.wave_flags |= WAVE_PINGPONG;
    if (ms.flags & SAMPLE_REVERSE) s.wave_flags |= WAVE_REVERSE;
    for (int stage = 0; stage < 3; ++stage) {
      s.env_rates[stage] = attack;
      s.env_targets[stage] = ENVELOPE_FULL_SCALE;
      s.env_rates[stage + 3] = release;
      s.env_targets[stage + 3] = 0;
    }
    // A sustain loop plays while the note is held; the loop above (or none)
    // once it is let go.
    Sample released;
    const bool sustain = (ms.flags & SAMPLE_SUSTAIN_LOOP) && ms.sustain_start < ms.sustain_end &&
                         ms.sustain_end <= ms.length;
    if (sustain) {
      released = s;
      s.loop_begin = SamplePos{ms.sustain_start} << FRACTION_BITS;
      s.loop_finish = SamplePos{ms.sustain_end} << FRACTION_BITS;
      s.wave_flags = static_cast<uint8_t>((s.wave_flags & ~(WAVE_LOOP | WAVE_PINGPONG)) | WAVE_LOOP);
      if (ms.flags & SAMPLE_SUSTAIN_BIDI) s.wave_flags |= WAVE_PINGPONG;
    }
    const std::string what = "module sample " + std::to_string(number);
    if (!validate_sample(s, what.c_str())) continue;
    if (sustain && !validate_sample(released, what.c_str())) continue;
    // The padding behind the data continues the loop; its last frame is the
    // guard sample the resampler may read.
    std::vector<int16_t> data = std::move(ms.data);
    ms.data.clear();
    if (settings.antialiasing && sample_load_hooks.antialias_sample)
      sample_load_hooks.antialias_sample(data.data(), static_cast<int32_t>(ms.length),
                                         s.recorded_rate, conversion.output_rate);
    s.set_wave_with_guard(std::move(data));
    if (sustain) {
      released.wave = s.wave;
      released.wave_storage = s.wave_storage;
      released.owns_wave = 0;
      s.after_release = std::make_shared<const Sample>(std::move(released));
    }

    auto patch = std::make_unique<SpecialPatch>();
    patch->kind = KIND_MODULE;
    patch->samples.push_back(std::move(s));
    patch->name = name;
    patch->sample_offset = 0;
    release_special_patch(number);
    instrument_tables.special_patch[number] = std::move(patch);
    (*numbers)[i] = number;
    ++installed;
  }
  return installed;
}
