#include "engine/sf_voice.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/engine_record.h"
#include "engine/envelope.h"
#include "engine/resample.h"
#include "engine/voice.h"
#include "engine/voice_links.h"
#include "instruments/sf_layer.h"
#include "instruments/sf_zone.h"

namespace {

// The full excursion of a volume envelope segment: a decay or release time
// is the time for 100 dB.
constexpr double FULL_RANGE_CB = 1000.0;
// Filter cutoff at which (without resonance) the low-pass is not needed.
constexpr double OPEN_CUTOFF_CENTS = 13500.0;
// Levels below this (on both sides) make a released voice inaudible: about
// 57 dB under a full centred voice (the release itself runs 100 dB).
constexpr int32_t AUDIBLE_LEVEL = 4;
constexpr int32_t MIX_LEVEL_MAX = 8191;

const SoundFontZone& zone_of(const Voice& voice) { return *voice.sample->zone; }

// Seconds of a time in absolute timecents, within the standard's range
// (delays and holds reach 5000 timecents, about 18 s; the others 8000).
double seconds(double timecents, double most = 8000.0) {
  return std::exp2(std::clamp(timecents, -12000.0, most) / 1200.0);
}
constexpr double MOST_DELAY = 5000.0;

double lfo_hz(double cents) { return 8.176 * std::exp2(std::clamp(cents, -16000.0, 4500.0) / 1200.0); }

// Triangle from 0 up to 1, down to -1 and back, one period per cycle.
double triangle(double phase) {
  const double p = phase - std::floor(phase);
  if (p < 0.25) return 4.0 * p;
  if (p < 0.75) return 2.0 - 4.0 * p;
  return 4.0 * p - 4.0;
}

int32_t mix_level(double amplitude) {
  const double scaled = amplitude * 4096.0;
  if (!(scaled > 0.0)) return 0;
  if (scaled >= MIX_LEVEL_MAX) return MIX_LEVEL_MAX;
  return static_cast<int32_t>(scaled);
}

// The value of controller n as the modulators see it.  Volume, expression
// and the send levels live in the channel record; pan is the voice's
// panning (channel pan, drum pan, random pan, chorus spread).
int controller_value(const Voice& voice, const Channel& c, int n) {
  switch (n) {
    case 7: return c.volume;
    case 11: return c.expression;
    case 10: return std::clamp(voice.panning, 0, 127);
    case 64: return c.sustain ? 127 : 0;
    case 91: return c.reverb_level < 0 ? 40 : c.reverb_level;
    case 93: return std::max<int>(c.chorus_level, 0);
    default: return c.controllers[n & 127];
  }
}

// Concave and convex curves of a value 0..1 rising to 1; switch 0 below
// the middle, 1 from it.
double curve(int type, double x) {
  switch (type) {
    case 1:  // concave
      return x >= 1.0 ? 1.0 : std::clamp(-(40.0 / 96.0) * std::log10(1.0 - x), 0.0, 1.0);
    case 2:  // convex
      return x <= 0.0 ? 0.0 : std::clamp(1.0 + (40.0 / 96.0) * std::log10(x), 0.0, 1.0);
    case 3:  // switch
      return x >= 0.5 ? 1.0 : 0.0;
    default:
      return x;
  }
}

// A modulator source: its raw value through curve, polarity and direction.
// false for a source this engine does not have, or a curve type the
// standard does not define (the modulator is left out).  A link source
// reads `link`, the sum of what is linked into it over its full scale
// (-1..1; a unipolar source takes its positive part).
bool source_value(const Voice& voice, const Channel& c, uint16_t source, double link,
                  double* out) {
  const int index = source & SF_SOURCE_INDEX;
  const int type = source >> SF_SOURCE_TYPE_SHIFT;
  if (type > 3) return false;
  const bool bipolar = (source & SF_SOURCE_BIPOLAR) != 0;
  // u: -1 .. 1 - 1/64 about the centre value (64, 8192) for a bipolar
  // source, x: 0 .. 1 over the range for a unipolar one.
  double u, x;
  if (!(source & SF_SOURCE_CC) && index == SF_SOURCE_LINK) {
    u = std::clamp(link, -1.0, 1.0);
    x = std::max(u, 0.0);
  } else {
    double raw;
    double range = 128.0;
    if (source & SF_SOURCE_CC) {
      raw = controller_value(voice, c, index);
    } else {
      switch (index) {
        case SF_SOURCE_NONE: *out = 1.0; return true;
        case SF_SOURCE_VELOCITY: raw = voice.sf.velocity; break;
        case SF_SOURCE_KEY: raw = voice.sf.key; break;
        case SF_SOURCE_POLY_PRESSURE: raw = voice.sf.pressure; break;
        case SF_SOURCE_CHANNEL_PRESSURE: raw = c.pressure; break;
        case SF_SOURCE_PITCH_WHEEL: raw = c.pitch_bend; range = 16384.0; break;
        case SF_SOURCE_BEND_RANGE:
          raw = std::min<int>(c.param_values[PARAM_BEND_SENSITIVITY], 127);
          break;
        default: return false;  // undefined sources
      }
    }
    u = 2.0 * raw / range - 1.0;
    x = raw / (range - 1.0);
  }
  const bool negative = (source & SF_SOURCE_NEGATIVE) != 0;
  double y;
  if (bipolar) {
    // Each half on the curve away from the centre; the negative direction
    // mirrors the whole.
    if (type == 3)
      y = u >= 0.0 ? 1.0 : -1.0;
    else
      y = u < 0.0 ? -curve(type, -u) : curve(type, u);
    if (negative) y = -y;
  } else {
    y = curve(type, negative ? 1.0 - x : x);
  }
  *out = y;
  return true;
}

void advance_volume(SfEnvelope& e, const SfEnvelopeTimes& t, double dt) {
  e.time += dt;
  for (;;) {
    switch (e.stage) {
      case SF_ENV_DELAY:
        if (e.time < t.delay) return;
        e.time -= t.delay;
        e.stage = SF_ENV_ATTACK;
        break;
      case SF_ENV_ATTACK:
        if (e.time < t.attack) return;
        e.time -= t.attack;
        e.stage = SF_ENV_HOLD;
        break;
      case SF_ENV_HOLD:
        if (e.time < t.hold) return;
        e.time -= t.hold;
        e.stage = SF_ENV_DECAY;
        e.level = 0.0;
        break;
      case SF_ENV_DECAY:
        e.level = e.time * FULL_RANGE_CB / t.decay;
        // A decay to the sustain level or to silence, whichever it meets
        // first: at 100 dB the voice has ended, held or not.
        if (e.level >= FULL_RANGE_CB) {
          e.level = FULL_RANGE_CB;
          e.stage = SF_ENV_DONE;
          return;
        }
        if (e.level < t.sustain) return;
        e.level = t.sustain;
        e.stage = SF_ENV_SUSTAIN;
        e.time = 0.0;
        return;
      case SF_ENV_SUSTAIN:
        e.level = t.sustain;
        return;
      case SF_ENV_FADE:
        e.level = e.release_from + e.time * FULL_RANGE_CB / t.fade;
        if (e.level >= FULL_RANGE_CB) e.stage = SF_ENV_DONE;
        return;
      case SF_ENV_RELEASE:
        e.level = e.release_from + e.time * FULL_RANGE_CB / t.release;
        if (e.level >= FULL_RANGE_CB) e.stage = SF_ENV_DONE;
        return;
      default:
        return;
    }
  }
}

// The minimum sustain time (-m) on a note the pedal holds at its sustain
// (its key up, its loop reached): 1 releases it at once, more fades it
// from where it is by 100 dB in that many milliseconds, or in its release
// time when that is slower.  With the key down, or -m 0, the sustain holds.
void hold_by_pedal(Voice& voice) {
  SoundFontVoice& sf = voice.sf;
  const int32_t ms = settings.min_sustain_time;
  if (ms <= 0 || voice.status != VOICE_SUSTAINED || sf.volume.stage != SF_ENV_SUSTAIN) return;
  const Sample& s = *voice.sample;
  if (!(zone_of(voice).gen[SF_GEN_SAMPLE_MODES] & 1) || voice.sample_offset < s.loop_begin) return;
  if (ms == 1) {
    sf_voice_release(voice);
    return;
  }
  sf.volume.release_from = sf.volume.level;
  sf.volume.stage = SF_ENV_FADE;
  sf.volume.time = 0.0;
}

// The volume envelope's amplitude factor: linear in the attack, in
// centibels after it.
double volume_amplitude(const SfEnvelope& e, const SfEnvelopeTimes& t) {
  switch (e.stage) {
    case SF_ENV_DELAY: return 0.0;
    case SF_ENV_ATTACK: return std::min(e.time / t.attack, 1.0);
    case SF_ENV_HOLD: return 1.0;
    case SF_ENV_DONE: return 0.0;
    default: return e.level <= 0.0 ? 1.0 : std::exp(-e.level * (M_LN10 / 200.0));
  }
}

// The modulation envelope's attack is convex: nominally, applied to 96 dB
// of attenuation it rises linearly in amplitude.
double convex_attack(double x) {
  if (x >= 1.0) return 1.0;
  if (x <= 0.0) return 0.0;
  return std::max(1.0 + std::log10(x) / 4.8, 0.0);
}

void advance_modulation(SfEnvelope& e, const SfEnvelopeTimes& t, double dt) {
  e.time += dt;
  for (;;) {
    switch (e.stage) {
      case SF_ENV_DELAY:
        e.level = 0.0;
        if (e.time < t.delay) return;
        e.time -= t.delay;
        e.stage = SF_ENV_ATTACK;
        break;
      case SF_ENV_ATTACK:
        e.level = convex_attack(e.time / t.attack);
        if (e.time < t.attack) return;
        e.time -= t.attack;
        e.stage = SF_ENV_HOLD;
        break;
      case SF_ENV_HOLD:
        e.level = 1.0;
        if (e.time < t.hold) return;
        e.time -= t.hold;
        e.stage = SF_ENV_DECAY;
        break;
      case SF_ENV_DECAY:
        e.level = 1.0 - e.time / t.decay;
        if (e.level > t.sustain) return;
        e.level = t.sustain;
        e.stage = SF_ENV_SUSTAIN;
        e.time = 0.0;
        return;
      case SF_ENV_SUSTAIN:
        e.level = t.sustain;
        return;
      case SF_ENV_RELEASE:
        e.level = std::max(e.release_from - e.time / t.release, 0.0);
        if (e.level <= 0.0) e.stage = SF_ENV_DONE;
        return;
      default:
        e.level = 0.0;
        return;
    }
  }
}

// One modulator's output for the given link input (its source when that
// is the link); false when it is left out.
bool modulator_output(const Voice& voice, const Channel& c, const SoundFontModulator& m,
                      double link, double* out) {
  double s1, s2;
  if (!source_value(voice, c, m.source, link, &s1) ||
      !source_value(voice, c, m.amount_source, 0.0, &s2))
    return false;
  *out = m.amount * s1 * s2;
  if (m.transform == SF_TRANSFORM_ABSOLUTE) *out = std::fabs(*out);
  return true;
}

bool is_link_source(uint16_t source) {
  return (source & (SF_SOURCE_CC | SF_SOURCE_INDEX)) == SF_SOURCE_LINK;
}

// Sums of the modulators by destination generator.  Linked modulators: a
// modulator whose source is the link takes the sum of the modulators
// linked into it over the most they can give (so that its curve and amount
// act on -1..1 like any source's).  The builder puts feeders before what
// they feed and keeps only chains that end at a generator, so one pass in
// list order evaluates them.
void modulator_sums(const RenderContext& ctx, const Voice& voice, double* mod) {
  std::fill(mod, mod + SF_ZONE_GENERATORS, 0.0);
  const Channel& c = ctx.channels[voice.channel & 31];
  const std::vector<SoundFontModulator>& list = zone_of(voice).modulators;
  std::vector<double> linked;  // per modulator: sum fed in, then the most it can be
  for (size_t i = 0; i < list.size(); ++i) {
    const SoundFontModulator& m = list[i];
    const bool to_link = (m.destination & SF_DESTINATION_LINK) != 0;
    if (!to_link && (m.destination >= SF_ZONE_GENERATORS || m.amount == 0)) continue;
    double link = 0.0;
    if (is_link_source(m.source)) {
      if (linked.empty()) continue;  // nothing fed it
      const double full = linked[2 * i + 1];
      link = full > 0.0 ? linked[2 * i] / full : 0.0;
    }
    double out;
    if (!modulator_output(voice, c, m, link, &out)) continue;
    if (!to_link) {
      mod[m.destination] += out;
      continue;
    }
    const size_t t = m.destination & SF_LINK_INDEX;
    if (t <= i || t >= list.size()) continue;  // only forward links are evaluated
    if (linked.empty()) linked.assign(2 * list.size(), 0.0);
    linked[2 * t] += out;
    linked[2 * t + 1] += std::fabs(static_cast<double>(m.amount));
  }
}

// The parameters from the zone and the modulators.
void make_parameters(const RenderContext& ctx, Voice& voice) {
  SoundFontVoice& sf = voice.sf;
  const SoundFontZone& z = zone_of(voice);
  double mod[SF_ZONE_GENERATORS];
  modulator_sums(ctx, voice, mod);
  // The channel's NRPN offsets count like the generators they move.
  const int32_t* nrpn = ctx.channels[voice.channel & 31].sf_generator_offset;
  for (int g = 0; g < SF_ZONE_GENERATORS; ++g)
    if (g != SF_GEN_ATTENUATION) mod[g] += nrpn[g];
  auto gen = [&](int g) { return z.gen[g] + mod[g]; };
  const int below = 60 - sf.key;  // keys below middle C lengthen hold and decay
  SfParameters& p = sf.p;
  p.volume.delay = seconds(gen(SF_GEN_DELAY_VOL_ENV), MOST_DELAY);
  p.volume.attack = seconds(gen(SF_GEN_ATTACK_VOL_ENV));
  p.volume.hold =
      seconds(gen(SF_GEN_HOLD_VOL_ENV) + gen(SF_GEN_KEY_TO_VOL_ENV_HOLD) * below, MOST_DELAY);
  p.volume.decay = seconds(gen(SF_GEN_DECAY_VOL_ENV) + gen(SF_GEN_KEY_TO_VOL_ENV_DECAY) * below);
  p.volume.release = seconds(gen(SF_GEN_RELEASE_VOL_ENV));
  // -R gives every release its time; -f halves the decay and the release.
  if (settings.modify_release_ms > 0) p.volume.release = settings.modify_release_ms / 1000.0;
  if (settings.fast_decay) {
    p.volume.decay /= 2.0;
    p.volume.release /= 2.0;
  }
  p.volume.sustain = std::clamp(gen(SF_GEN_SUSTAIN_VOL_ENV), 0.0, 1440.0);
  p.volume.fade = std::max(settings.min_sustain_time / 1000.0, p.volume.release);
  p.modulation.delay = seconds(gen(SF_GEN_DELAY_MOD_ENV), MOST_DELAY);
  p.modulation.attack = seconds(gen(SF_GEN_ATTACK_MOD_ENV));
  p.modulation.hold =
      seconds(gen(SF_GEN_HOLD_MOD_ENV) + gen(SF_GEN_KEY_TO_MOD_ENV_HOLD) * below, MOST_DELAY);
  p.modulation.decay =
      seconds(gen(SF_GEN_DECAY_MOD_ENV) + gen(SF_GEN_KEY_TO_MOD_ENV_DECAY) * below);
  p.modulation.release = seconds(gen(SF_GEN_RELEASE_MOD_ENV));
  p.modulation.sustain = 1.0 - std::clamp(gen(SF_GEN_SUSTAIN_MOD_ENV), 0.0, 1000.0) / 1000.0;
  p.mod_lfo_hz = lfo_hz(gen(SF_GEN_FREQ_MOD_LFO));
  p.vib_lfo_hz = lfo_hz(gen(SF_GEN_FREQ_VIB_LFO));
  p.mod_lfo_delay = seconds(gen(SF_GEN_DELAY_MOD_LFO), MOST_DELAY);
  p.vib_lfo_delay = seconds(gen(SF_GEN_DELAY_VIB_LFO), MOST_DELAY);

  // Pitch beyond the tuning the builder fixed: modulated tuning, and the
  // scale tuning spreading the keys about the root key by its cents a key.
  p.pitch_cents = mod[SF_GEN_FINE_TUNE] + 100.0 * mod[SF_GEN_COARSE_TUNE] +
                  (gen(SF_GEN_SCALE_TUNING) - 100.0) * (sf.key - z.root_key);
  p.mod_lfo_to_pitch = gen(SF_GEN_MOD_LFO_TO_PITCH);
  p.vib_lfo_to_pitch = gen(SF_GEN_VIB_LFO_TO_PITCH);
  p.mod_env_to_pitch = gen(SF_GEN_MOD_ENV_TO_PITCH);

  p.cutoff_cents = gen(SF_GEN_FILTER_FC);
  p.mod_lfo_to_cutoff = gen(SF_GEN_MOD_LFO_TO_FILTER_FC);
  p.mod_env_to_cutoff = gen(SF_GEN_MOD_ENV_TO_FILTER_FC);
  p.q_cb = z.resonance ? std::clamp(gen(SF_GEN_FILTER_Q), 0.0, 960.0) : 0.0;

  // The attenuation generator counts 0.4 cB a unit, as the hardware the
  // format was made for does and SoundFonts are voiced for; modulators and
  // the LFO count whole centibels.
  p.attenuation = 0.4 * (z.gen[SF_GEN_ATTENUATION] + nrpn[SF_GEN_ATTENUATION]) + mod[SF_GEN_ATTENUATION];
  p.mod_lfo_to_volume = gen(SF_GEN_MOD_LFO_TO_VOLUME);

  // Constant power: the centre gives each side 1, a side alone sqrt 2.
  const double angle = (std::clamp(gen(SF_GEN_PAN), -500.0, 500.0) + 500.0) / 1000.0 * (M_PI / 2.0);
  p.left = M_SQRT2 * std::cos(angle);
  p.right = M_SQRT2 * std::sin(angle);
  p.reverb_send = std::clamp(gen(SF_GEN_REVERB_SEND), 0.0, 1000.0) / 1000.0;
  p.chorus_send = std::clamp(gen(SF_GEN_CHORUS_SEND), 0.0, 1000.0) / 1000.0;
  sf.serial = ctx.controller_serial;
  sf.channel_serial = ctx.channel_serial[voice.channel & 31];
  sf.remade = true;
}

// The parameters made again when an event has come since they were made;
// true when one has.  They come from the voice, its zone and its own
// channel, so after other channels' events alone they stand as they are
// and the voice goes on as if they had been made again.
bool remake_parameters_if_changed(const RenderContext& ctx, Voice& voice) {
  SoundFontVoice& sf = voice.sf;
  if (sf.serial == ctx.controller_serial) return false;
  if (sf.channel_serial != ctx.channel_serial[voice.channel & 31]) {
    make_parameters(ctx, voice);
  } else {
    sf.serial = ctx.controller_serial;
    sf.remade = true;
  }
  return true;
}

// Pitch, cutoff, attenuation and envelope level at this moment.
void evaluate(Voice& voice) {
  SoundFontVoice& sf = voice.sf;
  const SfParameters& p = sf.p;
  const double mod_lfo = sf.elapsed < p.mod_lfo_delay ? 0.0 : triangle(sf.mod_lfo_phase);
  const double vib_lfo = sf.elapsed < p.vib_lfo_delay ? 0.0 : triangle(sf.vib_lfo_phase);
  const double mod_env = sf.modulation.level;
  const double cents = p.pitch_cents + mod_lfo * p.mod_lfo_to_pitch +
                       vib_lfo * p.vib_lfo_to_pitch + mod_env * p.mod_env_to_pitch;
  sf.pitch = static_cast<int32_t>(std::clamp(cents * 8192.0 / 100.0, -1.0e9, 1.0e9));
  sf.cutoff_cents = p.cutoff_cents + mod_lfo * p.mod_lfo_to_cutoff + mod_env * p.mod_env_to_cutoff;
  // Nothing boosts beyond 0 dB.
  sf.attenuation = std::max(p.attenuation - mod_lfo * p.mod_lfo_to_volume, 0.0);
  sf.envelope = volume_amplitude(sf.volume, p.volume);
}

// Whether nothing but the volume envelope moves the voice: no LFO depths,
// and a modulation envelope that reaches nothing or has come to rest.
bool still(const SfParameters& p, const SoundFontVoice& sf) {
  const bool lfos = p.mod_lfo_to_pitch != 0.0 || p.vib_lfo_to_pitch != 0.0 ||
                    p.mod_lfo_to_cutoff != 0.0 || p.mod_lfo_to_volume != 0.0;
  const bool envelope = (p.mod_env_to_pitch != 0.0 || p.mod_env_to_cutoff != 0.0) &&
                        sf.modulation.stage != SF_ENV_SUSTAIN;
  return !lfos && !envelope;
}

// The low-pass for the evaluated cutoff and Q, once the voice needs it.
void tune_filter(const RenderContext& ctx, Voice& voice) {
  SoundFontVoice& sf = voice.sf;
  if (!zone_of(voice).filter) return;
  if (!sf.lowpass.on && sf.cutoff_cents >= OPEN_CUTOFF_CENTS && sf.p.q_cb <= 0.0) return;
  // A cutoff that moved by less than a cent keeps its coefficients.
  if (sf.lowpass.on && std::fabs(sf.cutoff_cents - sf.filter_cents) < 1.0 &&
      sf.p.q_cb / 10.0 == sf.lowpass.peak_db)
    return;
  sf.filter_cents = sf.cutoff_cents;
  sf.lowpass.set(8.176 * std::exp2(sf.cutoff_cents / 1200.0), sf.p.q_cb / 10.0, ctx.output.rate);
}

// What one step of SoundFont NRPN data is worth on each generator; 0 for
// the generators it does not reach (sample addresses, which the sample's
// bounds have fixed, ranges, indexes, key, velocity, modes, class, root
// key and the unused numbers).
int nrpn_unit(int g) {
  switch (g) {
    case SF_GEN_MOD_LFO_TO_PITCH: case SF_GEN_VIB_LFO_TO_PITCH: case SF_GEN_MOD_ENV_TO_PITCH:
    case SF_GEN_FILTER_FC: case SF_GEN_MOD_LFO_TO_FILTER_FC: case SF_GEN_MOD_ENV_TO_FILTER_FC:
    case SF_GEN_DELAY_MOD_LFO: case SF_GEN_DELAY_VIB_LFO:
    case SF_GEN_DELAY_MOD_ENV: case SF_GEN_ATTACK_MOD_ENV: case SF_GEN_HOLD_MOD_ENV:
    case SF_GEN_DECAY_MOD_ENV: case SF_GEN_RELEASE_MOD_ENV:
    case SF_GEN_DELAY_VOL_ENV: case SF_GEN_ATTACK_VOL_ENV: case SF_GEN_HOLD_VOL_ENV:
    case SF_GEN_DECAY_VOL_ENV: case SF_GEN_RELEASE_VOL_ENV:
      return 2;
    case SF_GEN_FREQ_MOD_LFO: case SF_GEN_FREQ_VIB_LFO:
      return 4;
    case SF_GEN_FILTER_Q: case SF_GEN_MOD_LFO_TO_VOLUME: case SF_GEN_CHORUS_SEND:
    case SF_GEN_REVERB_SEND: case SF_GEN_PAN: case SF_GEN_SUSTAIN_MOD_ENV:
    case SF_GEN_KEY_TO_MOD_ENV_HOLD: case SF_GEN_KEY_TO_MOD_ENV_DECAY: case SF_GEN_SUSTAIN_VOL_ENV:
    case SF_GEN_KEY_TO_VOL_ENV_HOLD: case SF_GEN_KEY_TO_VOL_ENV_DECAY: case SF_GEN_ATTENUATION:
    case SF_GEN_COARSE_TUNE: case SF_GEN_FINE_TUNE: case SF_GEN_SCALE_TUNING:
      return 1;
    default:
      return 0;
  }
}

constexpr int SOUNDFONT_NRPN_MSB = 120;
constexpr int32_t SF_NRPN_GATHERED_LIMIT = 1 << 20;

}  // namespace

static_assert(SF_NRPN_GENERATORS == SF_ZONE_GENERATORS);

void sf_nrpn_parameter(Channel& c, bool msb, bool nrpn_lsb, int value) {
  if (msb) {
    // A new parameter number: nothing selected until its LSB.
    c.sf_nrpn_generator = -1;
    c.sf_nrpn_gathered = 0;
    return;
  }
  if (!nrpn_lsb || c.param_msb != SOUNDFONT_NRPN_MSB) {
    c.sf_nrpn_generator = -1;
    c.sf_nrpn_gathered = 0;
    return;
  }
  // Past every generator the sum stays where it is (a file may send
  // these LSBs without end).
  const auto gather = [&c](int32_t step) {
    c.sf_nrpn_gathered = std::min(c.sf_nrpn_gathered + step, SF_NRPN_GATHERED_LIMIT);
  };
  switch (value) {
    case 100: gather(100); return;
    case 101: gather(1000); return;
    case 102: gather(10000); return;
    default:
      if (value < 100) c.sf_nrpn_generator = c.sf_nrpn_gathered + value;
      c.sf_nrpn_gathered = 0;
      return;
  }
}

bool sf_nrpn_selected(const Channel& c) {
  return c.param_kind == PARAM_KIND_NRPN && !c.rpn_locked && c.param_msb == SOUNDFONT_NRPN_MSB &&
         c.sf_nrpn_generator >= 0;
}

void sf_nrpn_data_entry(Engine& engine, Channel& c, int value7, bool msb) {
  const int g = c.sf_nrpn_generator;
  if (g < 0 || g >= SF_ZONE_GENERATORS) return;
  const int unit = nrpn_unit(g);
  if (unit == 0) return;
  // The generator's 14-bit value now, about 8192.
  const int now = c.sf_generator_offset[g] / unit + 8192;
  const int value = msb ? value7 << 7 : (now & ~127) | value7;
  c.sf_generator_offset[g] = (value - 8192) * unit;
  // (A channel record outside the engine's counts for every channel.)
  ++engine.controller_serial;
  bool found = false;
  for (int ch = 0; ch < 32; ++ch) {
    if (&engine.channels[ch] == &c) engine.channel_serial[ch] = engine.controller_serial, found = true;
  }
  if (!found) {
    for (uint32_t& s : engine.channel_serial) s = engine.controller_serial;
  }
}

void sf_nrpn_reset(Channel& c) {
  for (int32_t& o : c.sf_generator_offset) o = 0;
  c.sf_nrpn_generator = -1;
  c.sf_nrpn_gathered = 0;
}

void sf_voice_start(const RenderContext& ctx, Voice& voice) {
  const SoundFontZone& z = zone_of(voice);
  SoundFontVoice& sf = voice.sf;
  sf = SoundFontVoice{};
  sf.active = true;
  const int32_t keynum = z.gen[SF_GEN_KEYNUM];
  const int32_t velocity = z.gen[SF_GEN_VELOCITY];
  sf.key = static_cast<uint8_t>(keynum >= 0 && keynum <= 127 ? keynum : voice.note & 127);
  sf.velocity = static_cast<uint8_t>(velocity >= 1 && velocity <= 127 ? velocity : voice.velocity);
  sf.note_velocity = std::max<uint8_t>(voice.velocity, 1);
  // The patch envelope, tremolo and vibrato stay still.
  voice.envelope_increment = 0;
  voice.tremolo_phase_increment = 0;
  voice.tremolo_sweep_increment = 0;
  voice.vibrato_control_ratio = 0;
  voice.sample_vibrato_ratio = 0;
  voice.vibrato_depth = 0;
  make_parameters(ctx, voice);
  advance_volume(sf.volume, sf.p.volume, 0.0);
  advance_modulation(sf.modulation, sf.p.modulation, 0.0);
  evaluate(voice);
  tune_filter(ctx, voice);
  voice.control_counter = ctx.output.control_ratio;
}

void sf_voice_release(Voice& voice) {
  SoundFontVoice& sf = voice.sf;
  if (sf.volume.stage < SF_ENV_RELEASE) {
    const double amp = volume_amplitude(sf.volume, sf.p.volume);
    sf.volume.release_from = amp > 0.0 ? -200.0 * std::log10(amp) : FULL_RANGE_CB;
    sf.volume.level = sf.volume.release_from;
    sf.volume.stage = sf.volume.release_from >= FULL_RANGE_CB ? SF_ENV_DONE : SF_ENV_RELEASE;
    sf.volume.time = 0.0;
  }
  if (sf.modulation.stage < SF_ENV_RELEASE) {
    sf.modulation.release_from = sf.modulation.level;
    sf.modulation.stage = SF_ENV_RELEASE;
    sf.modulation.time = 0.0;
  }
}

void sf_voice_refresh(const RenderContext& ctx, Voice& voice) {
  make_parameters(ctx, voice);
  evaluate(voice);
  tune_filter(ctx, voice);
}

void sf_voice_refresh_if_changed(const RenderContext& ctx, Voice& voice) {
  if (!remake_parameters_if_changed(ctx, voice)) return;
  evaluate(voice);
  tune_filter(ctx, voice);
}

void sf_voice_amplitude(const RenderContext& ctx, Voice& voice) {
  const SoundFontVoice& sf = voice.sf;
  // Full controllers and velocity give the level a patch voice has at
  // velocity, volume and expression 127; attenuation in centibels below it.
  // A chorus copy plays at its share of the note's velocity.
  const double a = ctx.master_gain * 127.0 * 127.0 * 127.0 * zone_of(voice).amp *
                   std::exp(-sf.attenuation * (M_LN10 / 200.0)) *
                   (static_cast<double>(voice.velocity) / sf.note_velocity);
  const double centre = std::ldexp(a, -21);
  if (ctx.output.mono()) {
    voice.pan_mode = PAN_CENTER;
    voice.left_amp = centre;
    return;
  }
  voice.pan_mode = PAN_STEREO;
  voice.left_amp = centre * sf.p.left;
  voice.right_amp = centre * sf.p.right;
}

int sf_voice_apply_envelope(Voice& voice) {
  const SoundFontVoice& sf = voice.sf;
  voice.left_mix = mix_level(voice.left_amp * sf.envelope);
  int32_t levels = voice.left_mix;
  if (voice.pan_mode == PAN_STEREO) {
    voice.right_mix = mix_level(voice.right_amp * sf.envelope);
    levels |= voice.right_mix;
  }
  return sf.volume.stage == SF_ENV_DONE ||
                 ((voice.status & (VOICE_OFF | VOICE_SUSTAINED)) && levels < AUDIBLE_LEVEL)
             ? 1
             : 0;
}

int sf_voice_control_step(const RenderContext& ctx, Voice& voice) {
  SoundFontVoice& sf = voice.sf;
  remake_parameters_if_changed(ctx, voice);
  const SfParameters& p = sf.p;
  const double dt = static_cast<double>(ctx.output.control_ratio) / ctx.output.rate;
  sf.elapsed += dt;
  // A held voice at its sustain whose LFOs and modulation envelope move
  // nothing, with no parameter made again since the last step, stands still.
  if (!sf.remade && sf.volume.stage == SF_ENV_SUSTAIN && voice.status == VOICE_ON && still(p, sf)) {
    voice.control_counter = ctx.output.control_ratio;
    return 0;
  }
  hold_by_pedal(voice);
  advance_volume(sf.volume, p.volume, dt);
  advance_modulation(sf.modulation, p.modulation, dt);
  if (sf.elapsed >= p.mod_lfo_delay) sf.mod_lfo_phase += p.mod_lfo_hz * dt;
  if (sf.elapsed >= p.vib_lfo_delay) sf.vib_lfo_phase += p.vib_lfo_hz * dt;
  if (sf.mod_lfo_phase >= 1.0) sf.mod_lfo_phase -= std::floor(sf.mod_lfo_phase);
  if (sf.vib_lfo_phase >= 1.0) sf.vib_lfo_phase -= std::floor(sf.vib_lfo_phase);
  const int32_t before = sf.pitch;
  const double attenuation = sf.attenuation;
  evaluate(voice);
  tune_filter(ctx, voice);
  if (sf.pitch != before) recompute_frequency(ctx, voice);
  // Parameters made again (here or by an event) may have moved the levels.
  if (sf.remade || sf.attenuation != attenuation) sf_voice_amplitude(ctx, voice);
  sf.remade = false;
  if (sf_voice_apply_envelope(voice)) return 1;
  voice.control_counter = ctx.output.control_ratio;
  return 0;
}

bool sf_voice_pitch_moves(Voice& voice) {
  const SfParameters& p = voice.sf.p;
  return p.mod_lfo_to_pitch != 0.0 || p.vib_lfo_to_pitch != 0.0 || p.mod_env_to_pitch != 0.0;
}

int sf_voice_chorus_level(Voice& voice) {
  return static_cast<int>(std::lround(voice.sf.p.chorus_send * 127.0));
}

double sf_voice_reverb_send(Voice& voice) { return voice.sf.p.reverb_send; }
