// Samples, instruments and tone-bank elements: the instrument data shared by
// the loaders, the module player and the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <vector>

// Sample positions and lengths are fixed point with 12 fraction bits.  They
// are 64-bit so that samples longer than 2^19 frames keep their geometry.
using SamplePos = int64_t;
constexpr int FRACTION_BITS = 12;
constexpr SamplePos FRACTION_ONE = SamplePos{1} << FRACTION_BITS;

enum WaveFlag : uint8_t {
  WAVE_16BIT = 0x01,
  WAVE_UNSIGNED = 0x02,
  WAVE_LOOP = 0x04,
  WAVE_PINGPONG = 0x08,
  WAVE_REVERSE = 0x10,
  WAVE_SUSTAIN = 0x20,
  WAVE_ENVELOPE = 0x40,
};

// Envelope levels: full scale is 255 << 22; levels and rates stay within
// 0..2^30-1 so that a level plus a rate never leaves int32.
constexpr int32_t ENVELOPE_FULL_SCALE = 255 << 22;
constexpr int32_t ENVELOPE_LEVEL_MAX = (1 << 30) - 1;

// Reads a sample's data when the sample first plays, so that a song takes
// from a large SoundFont only the layers it sounds.  Layers that share data
// share one loader and so one copy.
struct SoundFontZone;

struct SampleDataLoader {
  virtual ~SampleDataLoader() = default;
  // The data with its guard sample (kept for later calls), or null after a
  // message when it cannot be read.
  virtual std::shared_ptr<std::vector<int16_t>> load() = 0;
  // Bytes of the data kept, and letting them go (the next load reads them
  // again).
  virtual size_t kept_bytes() const { return 0; }
  virtual void forget() {}
};

struct Sample {
  SamplePos loop_begin = 0;
  SamplePos loop_finish = 0;
  SamplePos wave_length = 0;
  int32_t recorded_rate = 0;
  int32_t lowest_freq = 0;    // milli-Hz
  int32_t highest_freq = 0;   // milli-Hz
  int32_t pitch_freq = 0;     // milli-Hz of the recorded pitch
  int8_t pan = 64;            // 0..127
  int8_t fixed_note = 0;      // non-zero: always this note (drums)
  int32_t env_rates[6] = {};
  int32_t env_targets[6] = {};
  double gain = 1.0;
  // Signed 16-bit data with one guard sample after the end.  Owned data lives
  // in `wave_storage`; borrowed data (shared SoundFont layers, cache copies)
  // only sets `wave`.  Data still to be read (`pending_data`) are filled in
  // on a const sample by ensure_sample_data: `wave` and `wave_storage` are a
  // cache of the loader's result.
  mutable int16_t* wave = nullptr;
  int32_t trem_sweep_step = 0;
  int32_t trem_phase_step = 0;
  int32_t vib_sweep_step = 0;
  int32_t vib_period = 0;
  uint8_t trem_depth = 0;
  uint8_t vib_depth = 0;
  uint8_t wave_flags = 0;
  int8_t owns_wave = 0;
  uint8_t vel_min = 0;
  uint8_t vel_max = 127;
  // SoundFont extras: low-pass cutoff (Hz, 0 none) and resonance.
  int32_t cutoff_freq = 0;
  int32_t resonance = 0;
  // Exclusive class of a SoundFont layer (0: none).
  int32_t exclusive_class = 0;
  // A SoundFont layer's generators and modulators: the engine plays the
  // sample as a SoundFont voice (envelopes, LFOs, filter, modulators)
  // instead of by the envelope, LFO and pan fields above.
  std::shared_ptr<const SoundFontZone> zone;
  // The same data with the loop a voice plays once its note is let go (a
  // tracker sample's sustain loop ends there; null: the loop above stays).
  // Switched to by leave_sustain_loop (engine/resample.h).
  std::shared_ptr<const Sample> after_release;

  mutable std::shared_ptr<std::vector<int16_t>> wave_storage;
  std::shared_ptr<SampleDataLoader> pending_data;

  // Takes ownership of signed 16-bit data (without the guard sample, which is
  // appended here as 0).
  void set_wave(std::vector<int16_t> data);
  // Takes ownership of data whose last element already is the guard sample.
  void set_wave_with_guard(std::vector<int16_t> data);
};

enum InstrumentKind : int32_t {
  KIND_PATCH = 0,
  KIND_SOUNDFONT = 1,
  KIND_MODULE = 2,
};

struct Instrument {
  int32_t kind = KIND_PATCH;
  // A SoundFont instrument's preset in its font (bank 128: drums), shown by
  // the screens; -1 for others.
  int16_t font_bank = -1;
  int16_t font_preset = -1;
  std::vector<Sample> samples;
  int32_t sample_count() const { return static_cast<int32_t>(samples.size()); }
};

// Lets the data of the samples read on demand go when they hold more than
// `budget` bytes (data shared by several samples counted once); the next
// ensure_sample_data reads them again.  Returns the bytes let go.
size_t forget_sample_data(std::span<Instrument* const> instruments, size_t budget);

// Makes sure the sample's data are in memory, reading pending data; false
// when it has none.
bool ensure_sample_data(const Sample& sample);

// Checks sample geometry from a file before anything resamples it:
// length >= 1 frame, 0 <= loop start < loop end <= length, rate and root
// frequency above zero.  A bad loop of a looping sample is dropped (the loop
// flags cleared) with a message naming `what`; the loop points of any sample
// with bad ones become 0..length, so nothing later cuts or wraps at them.  A
// bad length, rate or root rejects the sample.  Returns false when the
// sample must not be used.
bool validate_sample(Sample& sample, const char* what);

// Load-time processing that belongs to the engine and that every loader
// calls; the driver installs them.  A null slot does nothing.
struct SampleLoadHooks {
  // Anti-alias low-pass filter over `count` samples of `wave`, in place, for
  // playing at `output_rate` a waveform recorded at `recorded_rate` (-a).
  void (*antialias_sample)(int16_t* wave, int32_t count, int32_t recorded_rate,
                           int32_t output_rate) = nullptr;
  // Converts a non-looping fixed-note sample in place to the output rate at
  // its fixed note's pitch.
  void (*pre_resample_sample)(Sample& sample) = nullptr;
};
extern SampleLoadHooks sample_load_hooks;
