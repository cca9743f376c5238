/*
 * Turns the generators and modulators of SoundFont layers into playable samples. Layers are
 * gathered into a GeneratorSet, preset-level amounts are folded onto the instrument level, version
 * 1 amounts are converted to version 2 units, and fill_layer_sample derives positions, gain,
 * envelope, tuning and LFO values from the result. Defaults must be in place before a version 2
 * merge, which adds to them, and before filling, which reads values whether set or not. Envelope
 * rates and LFO steps depend on the output rate, so separate functions compute them from a
 * PatchConversion.
 */
#include "instruments/sf_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/messages.h"
#include "instruments/tonebank.h"

namespace {

// How a preset-level amount meets the instrument's amount in a version 2 font; version 1 fonts
// follow a simpler rule in merge_preset_level.
enum class MergeRule { add, keep_instrument, intersect, replace };

MergeRule merge_rule(int g) {
  switch (g) {
    case SF_GEN_INSTRUMENT:
    case SF_GEN_SAMPLE_ID:
      return MergeRule::keep_instrument;
    case SF_GEN_KEY_RANGE:
    case SF_GEN_VEL_RANGE:
      return MergeRule::intersect;
    case SF_GEN_KEYNUM:
    case SF_GEN_VELOCITY:
    case SF_GEN_ROOT_KEY:
    case SF_GEN_SAMPLE_MODES:
    case SF_GEN_V1_TUNING:
    case SF_GEN_EXCLUSIVE_CLASS:
      return MergeRule::replace;
    default:
      return MergeRule::add;
  }
}

// Generators whose amount is an unsigned word: ranges and indexes.
bool unsigned_generator(int g) {
  return g == SF_GEN_KEY_RANGE || g == SF_GEN_VEL_RANGE || g == SF_GEN_INSTRUMENT ||
         g == SF_GEN_SAMPLE_ID;
}

// Generators holding a time in timecents. Sustain levels and the key-to-envelope scalings use
// other units and are left out, since both the version 1 conversion and the -12000 default rely on
// this list.
bool is_envelope_time(int g) {
  switch (g) {
    case SF_GEN_DELAY_MOD_LFO:
    case SF_GEN_DELAY_VIB_LFO:
    case SF_GEN_DELAY_MOD_ENV:
    case SF_GEN_ATTACK_MOD_ENV:
    case SF_GEN_HOLD_MOD_ENV:
    case SF_GEN_DECAY_MOD_ENV:
    case SF_GEN_RELEASE_MOD_ENV:
    case SF_GEN_DELAY_VOL_ENV:
    case SF_GEN_ATTACK_VOL_ENV:
    case SF_GEN_HOLD_VOL_ENV:
    case SF_GEN_DECAY_VOL_ENV:
    case SF_GEN_RELEASE_VOL_ENV:
      return true;
    default:
      return false;
  }
}

// Casting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled first: NaN gives 0, the rest saturate.
int32_t truncate_double(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t saturate_level(double v) {
  // Written as a negated test so that NaN also ends up as 0.
  if (!(v > 0)) return 0;
  if (v >= ENVELOPE_LEVEL_MAX) return ENVELOPE_LEVEL_MAX;
  return static_cast<int32_t>(v);
}

// Converts one version 1 amount to version 2 units, with integer divisions truncating toward zero.
// A negative amount under a logarithm gives NaN, which truncate_double turns into 0.
int32_t convert_v1_value(int g, int32_t v) {
  switch (g) {
    case SF_GEN_MOD_LFO_TO_PITCH:
    case SF_GEN_VIB_LFO_TO_PITCH:
    case SF_GEN_MOD_ENV_TO_PITCH:
      return (1200 * v / 64 + 1) / 2;
    case SF_GEN_FILTER_FC:
      // The top value 127 jumps to 14400 instead of following the line, which reaches only 11800
      // at 126.
      return v == 127 ? 14400 : 59 * v + 4366;
    case SF_GEN_FILTER_Q:
      return 3 * v / 2;
    case SF_GEN_MOD_LFO_TO_FILTER_FC:
      return 3600 * v / 64;
    case SF_GEN_MOD_ENV_TO_FILTER_FC:
      return 7200 * v / 64;
    case SF_GEN_MOD_LFO_TO_VOLUME:
      return 120 * v / 64;
    case SF_GEN_CHORUS_SEND:
    case SF_GEN_REVERB_SEND:
      return 1000 * v / 256;
    case SF_GEN_PAN:
      return 1000 * v / 127 - 500;
    case SF_GEN_FREQ_MOD_LFO:
      // Zero needs its own result because log2(0) is minus infinity. An amount of 100 gives 47
      // timecents.
      return v == 0 ? -725 : truncate_double(1200.0 * std::log2(static_cast<double>(v)) - 7925);
    case SF_GEN_FREQ_VIB_LFO:
      return v == 0 ? -15600 : truncate_double(1200.0 * std::log2(static_cast<double>(v)) - 7925);
    case SF_GEN_SUSTAIN_MOD_ENV:
      return v < 96 ? (96 - v) * 1000 / 96 : v;
    case SF_GEN_KEY_TO_MOD_ENV_HOLD:
    case SF_GEN_KEY_TO_MOD_ENV_DECAY:
    case SF_GEN_KEY_TO_VOL_ENV_HOLD:
    case SF_GEN_KEY_TO_VOL_ENV_DECAY:
      return truncate_double(5.55 * v);
    case SF_GEN_SUSTAIN_VOL_ENV:
      return v < 96 ? (2000 - 21 * v) / 2 : v;
    case SF_GEN_ATTENUATION:
      // Here the amount is a linear volume: 127 gives 0 centibels, 64 gives 595, and 0 gives 1000,
      // which attenuation_gain treats as silence.
      return v == 0 ? 1000 : truncate_double(-2000.0 * std::log10(v / 127.0));
    case SF_GEN_SCALE_TUNING:
      // The amount acts as a switch: nonzero means 50 cents per key, zero the usual 100.
      return v != 0 ? 50 : 100;
    default:
      if (is_envelope_time(g)) {
        // Times are in milliseconds; zero or less counts as 1 ms to keep the logarithm finite. 500
        // ms gives -1200 timecents.
        double t = v <= 0 ? 1.0 : static_cast<double>(v);
        return truncate_double(1200.0 * std::log2(t / 1000.0));
      }
      return v;
  }
}

// 2^(k / 3072): the fine pitch steps of 1/256 semitone.
double bend_fine(int k) { return std::exp2(k / 3072.0); }

}  // namespace

void apply_layer(GeneratorSet& set, const SoundFontLayer& layer, uint8_t how) {
  for (const SoundFontGenerator& g : layer.generators) {
    // Operator numbers outside the table are skipped, as they would index past the set's arrays.
    if (g.oper >= SF_GENERATOR_COUNT) continue;
    int32_t v = unsigned_generator(g.oper) ? int32_t{g.amount} : int32_t{g.signed_amount()};
    set.set(g.oper, v, how);
  }
  replace_modulators(set.modulators, layer.modulators);
}

// A layer is global when it links to no instrument or sample; one with no generators at all counts
// as global too.
bool is_global_layer(const SoundFontLayer& layer) {
  for (const SoundFontGenerator& g : layer.generators)
    if (g.oper == SF_GEN_INSTRUMENT || g.oper == SF_GEN_SAMPLE_ID) return false;
  return true;
}

// Defaults are in version 2 units even for version 1 fonts: -725 and -15600 are what
// convert_v1_value yields for an LFO amount of 0.
int32_t generator_default(int g, bool version1) {
  switch (g) {
    case SF_GEN_FILTER_FC:
      return 13500;
    case SF_GEN_SCALE_TUNING:
      return 100;
    case SF_GEN_KEY_RANGE:
    case SF_GEN_VEL_RANGE:
      // Ranges pack the high bound in the upper byte and the low bound in the lower, so this is
      // 0..127.
      return 127 << 8;
    case SF_GEN_KEYNUM:
    case SF_GEN_VELOCITY:
    case SF_GEN_ROOT_KEY:
      return -1;
    case SF_GEN_FREQ_MOD_LFO:
      return version1 ? -725 : 0;
    case SF_GEN_FREQ_VIB_LFO:
      return version1 ? -15600 : 0;
    case SF_GEN_SUSTAIN_MOD_ENV:
    case SF_GEN_SUSTAIN_VOL_ENV:
      return version1 ? 1000 : 0;
    default:
      // -12000 timecents is 2^-10 seconds, about 1 ms.
      return is_envelope_time(g) ? -12000 : 0;
  }
}

// Fills only the values and leaves the flags alone, so has() still tells a default from an amount
// the font gave.
void give_defaults(GeneratorSet& set, bool version1) {
  for (int g = 0; g < SF_GENERATOR_COUNT; ++g)
    if (!set.has(g)) set.value[g] = generator_default(g, version1);
  // The set's own modulators are laid over the defaults, not the other way round, so that the
  // font's choice wins.
  std::vector<SoundFontModulator> modulators = default_modulators();
  replace_modulators(modulators, set.modulators);
  set.modulators = std::move(modulators);
}

// Folds the preset's set generators onto the instrument's; those the preset leaves unset keep the
// instrument's value.
void merge_preset_level(GeneratorSet& inst, const GeneratorSet& preset, bool version1) {
  for (int g = 0; g < SF_GENERATOR_COUNT; ++g) {
    if (!preset.has(g)) continue;
    const int32_t p = preset.value[g];
    if (version1) {
      // In version 1 the preset only fills gaps, except that its key and velocity ranges override
      // the instrument's.
      if (!inst.has(g) || g == SF_GEN_KEY_RANGE || g == SF_GEN_VEL_RANGE) inst.value[g] = p;
    } else {
      switch (merge_rule(g)) {
        case MergeRule::add:
          // The sum needs a meaningful base even when the instrument set nothing: scale tuning 100
          // by default plus a preset's -50 gives 50.
          inst.value[g] += p;
          break;
        case MergeRule::keep_instrument:
          if (!inst.has(g)) inst.value[g] = p;
          break;
        case MergeRule::intersect:
          if (inst.has(g)) {
            // Ranges 0..60 and 40..127 give 40..60. Disjoint ranges leave low above high, which
            // ranges_valid rejects.
            int low = std::max(inst.range_low(g), preset.range_low(g));
            int high = std::min(inst.range_high(g), preset.range_high(g));
            inst.value[g] = (high << 8) | low;
          } else {
            inst.value[g] = p;
          }
          break;
        case MergeRule::replace:
          inst.value[g] = p;
          break;
      }
    }
    // Marks the value as given, so that later has() tests, such as those in convert_version1,
    // include it.
    inst.flag[g] = GEN_INHERITED;
  }
  add_modulators(inst.modulators, preset.modulators);
}

// Only set generators are converted, since defaults are already in version 2 units. It must run
// once per set: a second pass would convert converted values.
void convert_version1(GeneratorSet& set) {
  for (int g = 0; g < SF_GENERATOR_COUNT; ++g)
    if (set.has(g)) set.value[g] = convert_v1_value(g, set.value[g]);
}

// An unset range counts as 0..127. fill_layer_sample uses the key bounds as indexes into
// freq_table, so a set failing this test must not reach it.
bool ranges_valid(const GeneratorSet& set) {
  for (int g : {int{SF_GEN_KEY_RANGE}, int{SF_GEN_VEL_RANGE}}) {
    int low = set.has(g) ? set.range_low(g) : 0;
    int high = set.has(g) ? set.range_high(g) : 127;
    if (low > 127 || high > 127 || low > high) return false;
  }
  return true;
}

// Maps centibels to a linear gain through a 128-step volume curve. For 478, the index is 127 - 63
// = 64, and the default curve gives 2^(-6 * 63 / 127), about 0.13.
double attenuation_gain(int32_t a, bool is_set, bool gs_volume_curve) {
  if (!is_set || a <= 0) return 1.0;
  // Beyond 956 the index would turn negative; the gain is cut to silence instead.
  if (a >= 957) return 0.0;
  const int index = 127 - (127 * a / 956);
  // The envelope-level curves of the mixer: 1/64 (default) or 1/256 (GS)
  // at index 0, 1.0 at 127.
  const double span = gs_volume_curve ? 8.0 : 6.0;
  return std::exp2(-span * (127 - index) / 127.0);
}

// Maps -500..500 to 0..127, so the centre, 0, becomes 63.
int8_t pan_of_generator(int32_t p) {
  if (p < -500) return 0;
  if (p > 500) return 127;
  return static_cast<int8_t>((p + 500) * 127 / 1000);
}

// Maps a sustain decrease in tenths of a percent to an envelope level: 500 gives 127, and 1000 or
// more gives 1.
uint8_t sustain_level_of(int32_t s) {
  int level;
  if (s <= 0)
    level = 255;
  else if (s < 1000)
    level = static_cast<int>(255 - 0.255 * s);
  else
    level = 1;
  // The cap matches the level where set_font_envelope ends its hold stage, so the decay never has
  // to rise.
  return static_cast<uint8_t>(std::min(level, 250));
}

// A positive tune_cents lowers the result. Root 60 with tune 30 gives semis -1 and cents 70: note
// 59 raised by 70 cents.
int32_t font_pitch_freq(int root_key, int tune_cents) {
  const int d = -tune_cents;
  const int semis = d >= 0 ? d / 100 : -((-d + 99) / 100);  // floor(d / 100)
  const int cents = d - 100 * semis;                       // 0..99
  // Notes beyond the table extend it by equal-tempered semitones; past
  // 127 semitones either way the pitch is held there.
  const int i = std::clamp(root_key + semis, -127, 254);
  double base;
  if (i > 127)
    base = freq_table[127] * std::exp2((i - 127) / 12.0);
  else if (i < 0)
    base = freq_table[0] / std::exp2(-i / 12.0);
  else
    base = freq_table[i];
  const double f = base * bend_fine(256 * cents / 100);
  return std::max(truncate_double(f), 0);
}

// Timecents are relative to 8.176 Hz, so 0 gives 8176 mHz and -1200 gives 4088.
int32_t lfo_frequency_mhz(int32_t timecents) {
  return truncate_double(8176.0 * std::exp2(timecents / 1200.0));
}

// Expects a set with defaults given and valid ranges. Returns false when the frames lie outside
// the sample data or validate_sample refuses the result; L is then partly filled.
bool fill_layer_sample(LayerSample& L, const GeneratorSet& I, const SoundFontSample& S,
                       const LayerSetup& setup, const char* what) {
  Sample& s = L.sample;
  auto gen = [&I](int g) { return int64_t{I.value[g]}; };

  // 1. Positions in frames, in 64 bits: the coarse offsets alone reach 2^30.
  const int64_t start = gen(SF_GEN_START_OFFSET) + 32768 * gen(SF_GEN_START_COARSE) + S.start;
  // The length and both loop points are measured from the shifted start, not from the start of the
  // sample data.
  const int64_t length =
      gen(SF_GEN_END_OFFSET) + 32768 * gen(SF_GEN_END_COARSE) + int64_t{S.end} - start;
  int64_t loop_begin =
      gen(SF_GEN_LOOP_START_OFFSET) + 32768 * gen(SF_GEN_LOOP_START_COARSE) + S.loop_start - start;
  int64_t loop_finish =
      gen(SF_GEN_LOOP_END_OFFSET) + 32768 * gen(SF_GEN_LOOP_END_COARSE) + S.loop_end - start;
  if (loop_finish > length) loop_finish = length;
  s.recorded_rate = static_cast<int32_t>(std::min<uint32_t>(S.sample_rate, INT32_MAX));
  s.wave_flags = WAVE_16BIT;

  const int64_t frames = setup.sample_data.size / 2;
  // A length of zero or less passes this test and is carried on to validate_sample.
  if (length > 0 && (start < 0 || start > frames || length > frames - start)) {
    ctl_message(MSG_WARNING, LEVEL_VERBOSE,
                "%s: samples %lld..%lld lie outside the sample data (%lld frames)", what,
                static_cast<long long>(start), static_cast<long long>(start + length),
                static_cast<long long>(frames));
    return false;
  }

  // 2. Gain.
  s.gain = attenuation_gain(I.value[SF_GEN_ATTENUATION], I.has(SF_GEN_ATTENUATION),
                            setup.gs_volume_curve) *
           setup.font_amp;

  // 3, 4. Looping samples get the volume envelope.
  const int32_t modes = I.value[SF_GEN_SAMPLE_MODES];
  // Other modes get no loop or envelope flags, and the envelope fields of L keep what they held.
  if (modes == 1 || modes == 3) {
    s.wave_flags |= WAVE_LOOP | WAVE_SUSTAIN | WAVE_ENVELOPE;
    // Timecents to milliseconds: 0 gives 1000 ms, -1200 gives 500.
    L.attack = 1000.0 * std::exp2(I.value[SF_GEN_ATTACK_VOL_ENV] / 1200.0);
    L.hold = 1000.0 * std::exp2(I.value[SF_GEN_HOLD_VOL_ENV] / 1200.0);
    L.decay = 1000.0 * std::exp2(I.value[SF_GEN_DECAY_VOL_ENV] / 1200.0);
    L.sustain_level = sustain_level_of(I.value[SF_GEN_SUSTAIN_VOL_ENV]);
    L.release = setup.modify_release_ms > 0
                    ? static_cast<double>(setup.modify_release_ms)
                    : 1000.0 * std::exp2(I.value[SF_GEN_RELEASE_VOL_ENV] / 1200.0);
  }

  // 5. Fixed point; where the data lie.
  s.wave_length = length * FRACTION_ONE;
  s.loop_begin = loop_begin * FRACTION_ONE;
  s.loop_finish = loop_finish * FRACTION_ONE;
  L.first_frame = start;
  // Frames are 16 bits wide, hence two bytes each, counted from where the sample data begin in the
  // file.
  L.file_position = 2 * start + setup.sample_data.position;
  L.byte_length = 2 * length;

  // 6. Ranges.
  if (I.has(SF_GEN_KEY_RANGE)) {
    L.low_key = static_cast<int8_t>(I.range_low(SF_GEN_KEY_RANGE));
    L.high_key = static_cast<int8_t>(I.range_high(SF_GEN_KEY_RANGE));
  } else {
    L.low_key = 0;
    L.high_key = 127;
  }
  s.lowest_freq = freq_table[L.low_key];
  s.highest_freq = freq_table[L.high_key];
  if (I.has(SF_GEN_VEL_RANGE)) {
    s.vel_min = static_cast<uint8_t>(I.range_low(SF_GEN_VEL_RANGE));
    s.vel_max = static_cast<uint8_t>(I.range_high(SF_GEN_VEL_RANGE));
  }
  // A negative keynum is the format's "no key"; others are held to MIDI keys.
  if (I.has(SF_GEN_KEYNUM) && I.value[SF_GEN_KEYNUM] >= 0)
    s.fixed_note = static_cast<int8_t>(std::min(I.value[SF_GEN_KEYNUM] & 0xFF, 127));

  // 7. Pan.
  s.pan = pan_of_generator(I.value[SF_GEN_PAN]);

  // 8. Filter.
  bool fc_set = I.has(SF_GEN_FILTER_FC);
  int32_t fc = I.value[SF_GEN_FILTER_FC];
  // A negative cutoff is treated as unset, so the 13500 default (about 19.9 kHz) applies below.
  if (fc < 0) {
    fc = 0;
    fc_set = false;
  }
  // The voice filters as it plays (the zone below); the data are read as
  // they are.  The initial cutoff and Q are kept for the messages.
  L.cutoff = 0;
  L.resonance = 0.0;
  s.cutoff_freq = setup.use_cutoff ? truncate_double(8.176 * std::exp2((fc_set ? fc : 13500) / 1200.0)) : 0;
  s.resonance = setup.use_resonance ? I.value[SF_GEN_FILTER_Q] : 0;  // centibels

  // 9. Tuning.
  const int32_t scale = I.value[SF_GEN_SCALE_TUNING];
  L.scale_tuning = static_cast<int16_t>(scale);
  int root_key;
  int16_t tune_cents;
  if (setup.version1 && I.has(SF_GEN_V1_TUNING)) {
    // The amount is the whole pitch in cents. 6070 gives key 60 and tune -70, which is then
    // rounded to key 61 and tune 30, the same pitch.
    const int32_t v = I.value[SF_GEN_V1_TUNING];
    root_key = v / 100;
    tune_cents = static_cast<int16_t>(-(v % 100));
    if (tune_cents <= -50) {
      root_key += 1;
      tune_cents = static_cast<int16_t>(tune_cents + 100);
    }
    if (scale == 50) tune_cents = static_cast<int16_t>(tune_cents / 2);
  } else {
    root_key = S.recorded_key;
    tune_cents = S.pitch_correction;
  }
  // A negative overriding root key is the format's "none".
  if (I.has(SF_GEN_ROOT_KEY) && I.value[SF_GEN_ROOT_KEY] >= 0)
    root_key += I.value[SF_GEN_ROOT_KEY] - S.recorded_key;
  // Tuning sums wrap at 16 bits, as the field holds them.
  tune_cents = static_cast<int16_t>(tune_cents + gen(SF_GEN_COARSE_TUNE) * scale +
                                    gen(SF_GEN_FINE_TUNE) * scale / 100);
  // A root five octaves or more above the highest key is lowered by 60 semitones: with high key
  // 40, root 100 becomes 40.
  if (root_key >= L.high_key + 60) root_key -= 60;
  L.root_key = static_cast<int16_t>(std::clamp(root_key, -32768, 32767));
  L.tune_cents = tune_cents;

  // 10. Pitch of the recorded note.
  s.pitch_freq = font_pitch_freq(L.root_key, L.tune_cents);

  // 11, 12. LFO depths are magnitudes 0..127: the engine scales them as
  // unsigned depths, so a negative modulation amount gives the same swing.
  if (I.has(SF_GEN_MOD_LFO_TO_VOLUME)) {
    s.trem_depth = static_cast<uint8_t>(std::min(std::abs(128 * I.value[SF_GEN_MOD_LFO_TO_VOLUME] / 120), 127));
    s.trem_sweep_step = 0;
    // Without an explicit LFO frequency the rate is 0, for which font_tremolo_phase_step returns
    // 0; the vibrato below works alike.
    L.tremolo_mhz = I.has(SF_GEN_FREQ_MOD_LFO) ? lfo_frequency_mhz(I.value[SF_GEN_FREQ_MOD_LFO]) : 0;
  }
  if (I.has(SF_GEN_VIB_LFO_TO_PITCH)) {
    s.vib_depth = static_cast<uint8_t>(std::min(std::abs(256 * I.value[SF_GEN_VIB_LFO_TO_PITCH] / 400), 127));
    s.vib_sweep_step = 0;
    L.vibrato_mhz = I.has(SF_GEN_FREQ_VIB_LFO) ? lfo_frequency_mhz(I.value[SF_GEN_FREQ_VIB_LFO]) : 0;
  }
  s.exclusive_class = I.value[SF_GEN_EXCLUSIVE_CLASS];

  auto zone = std::make_shared<SoundFontZone>();
  std::copy(std::begin(I.value), std::end(I.value), std::begin(zone->gen));
  zone->modulators = I.modulators;
  zone->root_key = L.root_key;
  zone->amp = setup.font_amp;
  zone->filter = setup.use_cutoff;
  zone->resonance = setup.use_resonance;
  s.zone = std::move(zone);

  // Mode 3 loops while the key is held and plays on to the end after it:
  // the voice decides by its zone.
  return validate_sample(s, what);
}

// Levels are 0..255 shifted left by 22. A rate is the distance divided by the control ticks in the
// stage: 1000 ms at output rate 32000 and control ratio 32 is 1000 ticks. Times under 6 ms count
// as 6.
void set_font_envelope(Sample& s, const LayerSample& L, const PatchConversion& c) {
  const double speed = c.fast_decay ? 2.0 : 1.0;
  auto rate = [&](double delta, double ms) {
    return saturate_level(delta / c.output_rate * c.control_ratio * 1000.0 / std::max(ms, 6.0) *
                          speed);
  };
  const int32_t sustain = L.sustain_level;
  int32_t decay_delta = (250 - sustain) << 22;
  // With sustain at 250 there is no distance to cover and the rate would be 0, so the full span is
  // used instead.
  if (decay_delta == 0) decay_delta = 255 << 22;
  s.env_targets[0] = 255 << 22;
  s.env_rates[0] = rate(1069547520.0, L.attack);
  s.env_targets[1] = 250 << 22;
  // The hold is a slow slide from 255 to 250, lasting the hold time.
  s.env_rates[1] = rate(20971520.0, L.hold);
  s.env_targets[2] = sustain << 22;
  s.env_rates[2] = rate(static_cast<double>(decay_delta), L.decay);
  s.env_targets[3] = 5 << 22;
  // The rate assumes a fall from full level, so a release from a lower level takes proportionally
  // less time.
  s.env_rates[3] = rate(1069547520.0, L.release);
  for (int stage = 4; stage < 6; ++stage) {
    s.env_targets[stage] = 1 << 24;
    // The step is far larger than the distance left after stage 3, from level 5 to 4.
    s.env_rates[stage] = 0x32000000;
  }
}

// Output samples per 1/64 of a vibrato cycle: 5000 mHz at 44100 gives 137. Zero means no vibrato,
// so a real frequency yields at least 1.
int32_t font_vibrato_period(int32_t mhz, const PatchConversion& c) {
  if (mhz <= 0) return 0;
  const int64_t period = int64_t{c.output_rate} * 1000 / (int64_t{mhz} * 64);
  return static_cast<int32_t>(std::clamp<int64_t>(period, 1, INT32_MAX));
}

// Phase advance per control tick, adding up to 32768 over one LFO cycle. 5000 mHz at 44100 with
// control ratio 44 gives 163.
int32_t font_tremolo_phase_step(int32_t mhz, const PatchConversion& c) {
  if (mhz <= 0) return 0;
  const int64_t step =
      int64_t{mhz} * 32768 * c.control_ratio / (int64_t{1000} * c.output_rate);
  return static_cast<int32_t>(std::clamp<int64_t>(step, 1, INT32_MAX));
}

// Filters the samples in place with a recursion over the last two outputs; with q zero, b2 is 0
// and only the last one counts. A rejected rate or frequency leaves the data unchanged.
void apply_font_lowpass(int16_t* wave, int64_t count, int32_t rate, double f, double q) {
  const double R = rate;
  if (rate <= 0 || f > 2 * R) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "Lowpass: center must be < data rate*2");
    return;
  }
  const double a = 5 * M_PI * f / R;
  double b1 = 0.8 * std::exp(-a / R);
  double b0 = 0.8 * a;
  double b2 = 0;
  if (q != 0) {
    const double f5 = static_cast<double>(static_cast<int64_t>(f) / 5);
    const double E = std::exp(-2 * M_PI * f5 / R);
    const double k = -4 * E / (1 + E) * std::cos(2 * M_PI * f / R);
    b1 = 0.8 * std::exp(-a / R) - k;
    b2 = -E;
    // The max keeps the square root's argument from going negative, which would make b0 NaN.
    b0 = 0.8 * a + q * (1 - E) * std::sqrt(std::max(1 - k * k / (4 * E), 0.0));
  }
  double y1 = 0, y2 = 0;
  for (int64_t i = 0; i < count; ++i) {
    double y = b0 * wave[i] + b1 * y1 + b2 * y2;
    // A non-finite result becomes 0 so that it cannot spread through the feedback, and the clamp
    // keeps the later cast in range.
    y = std::isfinite(y) ? std::clamp(y, -32768.0, 32767.0) : 0.0;
    y2 = y1;
    // The feedback keeps the truncated value before the 0.6 output scaling; feeding back the
    // scaled sample would change the filter's response.
    y1 = std::trunc(y);
    wave[i] = static_cast<int16_t>(0.6 * y);
  }
}
