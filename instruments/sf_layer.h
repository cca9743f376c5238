// SoundFont generators and the conversion of one merged layer into the
// parameters of a Sample: positions, gain, envelope times, key and velocity
// ranges, pan, filter, tuning and LFOs.
#pragma once

#include <cstdint>

#include "instruments/gus_patch.h"
#include "instruments/instrument.h"
#include "instruments/sf_reader.h"
#include "instruments/sf_zone.h"

// Generator numbers of the SoundFont 2 format that the builder reads.
// Numbers from SF_GENERATOR_COUNT up are ignored wherever a layer is applied.
enum SoundFontGeneratorNumber : int {
  SF_GEN_START_OFFSET = 0,
  SF_GEN_END_OFFSET = 1,
  SF_GEN_LOOP_START_OFFSET = 2,
  SF_GEN_LOOP_END_OFFSET = 3,
  SF_GEN_START_COARSE = 4,
  SF_GEN_MOD_LFO_TO_PITCH = 5,
  SF_GEN_VIB_LFO_TO_PITCH = 6,
  SF_GEN_MOD_ENV_TO_PITCH = 7,
  SF_GEN_FILTER_FC = 8,
  SF_GEN_FILTER_Q = 9,
  SF_GEN_MOD_LFO_TO_FILTER_FC = 10,
  SF_GEN_MOD_ENV_TO_FILTER_FC = 11,
  SF_GEN_END_COARSE = 12,
  SF_GEN_MOD_LFO_TO_VOLUME = 13,
  SF_GEN_CHORUS_SEND = 15,
  SF_GEN_REVERB_SEND = 16,
  SF_GEN_PAN = 17,
  SF_GEN_DELAY_MOD_LFO = 21,
  SF_GEN_FREQ_MOD_LFO = 22,
  SF_GEN_DELAY_VIB_LFO = 23,
  SF_GEN_FREQ_VIB_LFO = 24,
  SF_GEN_DELAY_MOD_ENV = 25,
  SF_GEN_ATTACK_MOD_ENV = 26,
  SF_GEN_HOLD_MOD_ENV = 27,
  SF_GEN_DECAY_MOD_ENV = 28,
  SF_GEN_SUSTAIN_MOD_ENV = 29,
  SF_GEN_RELEASE_MOD_ENV = 30,
  SF_GEN_KEY_TO_MOD_ENV_HOLD = 31,
  SF_GEN_KEY_TO_MOD_ENV_DECAY = 32,
  SF_GEN_DELAY_VOL_ENV = 33,
  SF_GEN_ATTACK_VOL_ENV = 34,
  SF_GEN_HOLD_VOL_ENV = 35,
  SF_GEN_DECAY_VOL_ENV = 36,
  SF_GEN_SUSTAIN_VOL_ENV = 37,
  SF_GEN_RELEASE_VOL_ENV = 38,
  SF_GEN_KEY_TO_VOL_ENV_HOLD = 39,
  SF_GEN_KEY_TO_VOL_ENV_DECAY = 40,
  SF_GEN_INSTRUMENT = 41,
  SF_GEN_KEY_RANGE = 43,
  SF_GEN_VEL_RANGE = 44,
  SF_GEN_LOOP_START_COARSE = 45,
  SF_GEN_KEYNUM = 46,
  SF_GEN_VELOCITY = 47,
  SF_GEN_ATTENUATION = 48,
  SF_GEN_LOOP_END_COARSE = 50,
  SF_GEN_COARSE_TUNE = 51,
  SF_GEN_FINE_TUNE = 52,
  SF_GEN_SAMPLE_ID = 53,
  SF_GEN_SAMPLE_MODES = 54,
  SF_GEN_V1_TUNING = 55,  // reserved in version 2; a tuning value in version 1
  SF_GEN_SCALE_TUNING = 56,
  SF_GEN_EXCLUSIVE_CLASS = 57,
  SF_GEN_ROOT_KEY = 58,
  SF_GENERATOR_COUNT = 59,
};

// Flags of a generator in a set.
enum GeneratorFlag : uint8_t {
  GEN_UNSET = 0,
  GEN_INHERITED = 1,  // from a global layer or by merging
  GEN_OWN = 2,        // from the layer itself
};

// The generator values of one layer.  Range generators (key and velocity)
// and the index generators (instrument, sampleID) hold the raw unsigned
// 16-bit amount; every other generator its signed value.  Values are kept
// in 32 bits so that adding a preset's offset never wraps.
struct GeneratorSet {
  int32_t value[SF_GENERATOR_COUNT] = {};
  uint8_t flag[SF_GENERATOR_COUNT] = {};
  // The layer's modulators (a local layer's over its global layer's); after
  // merging, the whole list a voice of the layer evaluates.
  std::vector<SoundFontModulator> modulators;

  bool has(int g) const { return flag[g] != GEN_UNSET; }
  int32_t get(int g) const { return value[g]; }
  int range_low(int g) const { return value[g] & 0xFF; }
  int range_high(int g) const { return (value[g] >> 8) & 0xFF; }
  void set(int g, int32_t v, uint8_t how) {
    value[g] = v;
    flag[g] = how;
  }
};

static_assert(SF_GENERATOR_COUNT == SF_ZONE_GENERATORS);

// Applies a layer's generators in list order with `how` as their flag, and
// its modulators over those already in the set.
void apply_layer(GeneratorSet& set, const SoundFontLayer& layer, uint8_t how);
// True when the layer names neither an instrument nor a sample: a global
// layer whose values every other layer of its preset or instrument starts
// from.
bool is_global_layer(const SoundFontLayer& layer);
// The value a generator has when no layer sets it.
int32_t generator_default(int g, bool version1);
// Gives every unset generator its default (the flags stay unset), and puts
// the default modulators under the layer's.
void give_defaults(GeneratorSet& set, bool version1);
// Merges the preset-level set into the instrument-level one; every
// generator the preset sets is then set (GEN_INHERITED) in `instrument`.
// The preset's modulators are added to the instrument's.
void merge_preset_level(GeneratorSet& instrument, const GeneratorSet& preset, bool version1);
// Converts the set values of a version-1 layer into version-2 units.
void convert_version1(GeneratorSet& set);
// Key and velocity ranges within 0..127 and not reversed.
bool ranges_valid(const GeneratorSet& set);

// One sample of a preset entry, made when a font is prepared: the Sample it
// becomes plus what building it needs later.
struct LayerSample {
  Sample sample;                 // geometry in 20.12, tuning, pan, gain, LFO depths
  int64_t file_position = 0;     // byte position of the data in the file
  int64_t byte_length = 0;       // bytes of 16-bit data to read
  int64_t first_frame = 0;       // the same position as a frame of the sample data
  int32_t cutoff = 0;            // low-pass cutoff in Hz, 0: none
  double resonance = 0.0;
  int16_t scale_tuning = 100;    // cents per key
  int16_t root_key = 60;
  int16_t tune_cents = 0;
  int8_t low_key = 0;
  int8_t high_key = 127;
  int32_t vibrato_mhz = 0;       // vibrato LFO frequency, milli-Hz
  int32_t tremolo_mhz = 0;       // tremolo LFO frequency, milli-Hz
  double attack = 0.0;           // volume envelope times in milliseconds
  double hold = 0.0;
  uint8_t sustain_level = 0;     // 1..250 (0 for a sample without envelope)
  double decay = 0.0;
  double release = 0.0;
};

// What filling a layer reads besides the layer and its sample header.
struct LayerSetup {
  bool version1 = false;
  bool use_cutoff = false;
  bool use_resonance = false;
  double font_amp = 1.0;
  bool gs_volume_curve = false;    // the system mode is GS or XG
  int32_t modify_release_ms = 0;   // -R, 0: off
  SoundFontSampleData sample_data; // where the 16-bit data lie in the file
};

// Fills `layer` (which starts as a zeroed LayerSample with vel_max 127 and,
// for drums, its fixed note) from the merged set and the sample header.
// False, after a message naming `what`, when the sample cannot be played:
// its range lies outside the sample data, or its length, rate or root is
// unusable.  A bad loop is dropped and the sample kept.
bool fill_layer_sample(LayerSample& layer, const GeneratorSet& set, const SoundFontSample& header,
                       const LayerSetup& setup, const char* what);

// The parts of filling that are formulas of their own.
// Gain of an attenuation generator (unset: -1) before the font's amp.
double attenuation_gain(int32_t attenuation, bool is_set, bool gs_volume_curve);
int8_t pan_of_generator(int32_t pan);
uint8_t sustain_level_of(int32_t sustain);
// Frequency in milli-Hz of a root key lowered by tune_cents cents.
int32_t font_pitch_freq(int root_key, int tune_cents);
int32_t lfo_frequency_mhz(int32_t timecents);

// Build-time settings of one sample: envelope rates for the output rate and
// control ratio, and the LFO steps the engine runs on.
void set_font_envelope(Sample& sample, const LayerSample& layer, const PatchConversion& c);
// Output samples per vibrato phase step (64 steps a period); 0 for none.
int32_t font_vibrato_period(int32_t vibrato_mhz, const PatchConversion& c);
// Tremolo phase advance per control step (32768 a period); 0 for none.
int32_t font_tremolo_phase_step(int32_t tremolo_mhz, const PatchConversion& c);

// The resonant low-pass over `count` samples recorded at `rate`, cutoff f
// in Hz and resonance q.  Leaves the data as they are (with a warning) when
// the cutoff is above twice the rate.
void apply_font_lowpass(int16_t* wave, int64_t count, int32_t rate, double f, double q);
