/*
 * Turns the bytes of a GF1 patch into an Instrument whose samples are 16-bit, forward and measured
 * in 20.12 fixed point. load_patch() finds the file and hands its bytes, mapped or read whole, to
 * load_patch_from_bytes(), which checks the header and then calls load_sample() once per waveform.
 * One reader runs through the whole patch, so each sample has to be consumed completely before the
 * next header can be read. Envelope, tremolo and vibrato bytes become steps for one output rate
 * and control ratio, so the result fits only the PatchConversion it was loaded with.
 */
#include "instruments/gus_patch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "common/memory.h"
#include "common/messages.h"
#include "common/settings.h"
#include "streams/files.h"
#include "streams/url_stream.h"

namespace {

// A file whose first byte is 0 starts with a MacBinary header.
constexpr size_t MACBINARY_HEADER_SIZE = 128;
constexpr size_t PATCH_HEADER_SIZE = 239;
constexpr size_t WAVE_HEADER_SIZE = 96;
constexpr size_t MAGIC_SIZE = 22;
// Both magic texts with their terminating zero bytes: 12 + 10 bytes.
constexpr char MAGIC_110[] = "GF1PATCH110\0ID#000002";
constexpr char MAGIC_100[] = "GF1PATCH100\0ID#000002";
static_assert(sizeof MAGIC_110 == MAGIC_SIZE && sizeof MAGIC_100 == MAGIC_SIZE);

// These offsets count from the start of the patch header, after a MacBinary header if there is
// one.
constexpr size_t OFFSET_INSTRUMENTS = 82;
constexpr size_t OFFSET_LAYERS = 151;
constexpr size_t OFFSET_WAVE_COUNT = 198;
constexpr size_t MAX_NAME_LENGTH = 1023;

constexpr uint8_t LOOP_FLAGS = WAVE_LOOP | WAVE_PINGPONG | WAVE_REVERSE;

int32_t saturate_level(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, ENVELOPE_LEVEL_MAX));
}

int32_t saturate_int32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Casting a double that does not fit an int32_t is undefined, so NaN becomes 0 and the two limits
// are taken before the cast.
int32_t truncate_to_int32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The 96-byte header in front of each waveform.
struct WaveHeader {
  uint8_t fractions = 0;  // low nibble loop start, high nibble loop end, 1/16 sample
  int32_t size = 0;       // waveform bytes
  int32_t loop_start = 0; // bytes
  int32_t loop_end = 0;   // bytes
  uint16_t rate = 0;
  int32_t low_freq = 0, high_freq = 0, root_freq = 0;  // milli-Hz
  uint8_t panning = 0;    // 0..15
  uint8_t env_rate[6] = {};
  uint8_t env_offset[6] = {};
  uint8_t trem_sweep = 0, trem_rate = 0, trem_depth = 0;
  uint8_t vib_sweep = 0, vib_rate = 0, vib_depth = 0;
  uint8_t mode = 0;

  // The reads and skips follow the file's field order and add up to the 96 bytes of
  // WAVE_HEADER_SIZE; a field read out of turn shifts those after it.
  static WaveHeader read(ByteReader& r) {
    WaveHeader w;
    r.skip(7);  // wave name
    w.fractions = r.u8();
    w.size = r.s32le();
    w.loop_start = r.s32le();
    w.loop_end = r.s32le();
    w.rate = r.u16le();
    w.low_freq = r.s32le();
    w.high_freq = r.s32le();
    w.root_freq = r.s32le();
    r.skip(2);  // tune
    w.panning = r.u8();
    for (uint8_t& b : w.env_rate) b = r.u8();
    for (uint8_t& b : w.env_offset) b = r.u8();
    w.trem_sweep = r.u8();
    w.trem_rate = r.u8();
    w.trem_depth = r.u8();
    w.vib_sweep = r.u8();
    w.vib_rate = r.u8();
    w.vib_depth = r.u8();
    w.mode = r.u8();
    r.skip(40);  // scale frequency, scale factor, reserved
    return w;
  }
};

enum class SampleResult { kept, rejected, failed };

void clear_flags(Sample& s, uint8_t flags) {
  s.wave_flags = static_cast<uint8_t>(s.wave_flags & ~flags);
}

// Decides which loop, sustain and envelope bits the sample keeps.
void apply_strip_rules(Sample& s, const WaveHeader& w, const PatchOptions& o) {
  if (s.wave_flags & WAVE_LOOP) s.wave_flags |= WAVE_SUSTAIN;

  if (o.strip_loop == 1 && (s.wave_flags & (LOOP_FLAGS | WAVE_SUSTAIN))) {
    ctl_message(MSG_INFO, LEVEL_DEBUG, " - Removing loop and/or sustain");
    clear_flags(s, LOOP_FLAGS | WAVE_SUSTAIN);
  }

  if (o.strip_envelope == 1) {
    if (s.wave_flags & WAVE_ENVELOPE) ctl_message(MSG_INFO, LEVEL_DEBUG, " - Removing envelope");
    clear_flags(s, WAVE_ENVELOPE);
  } else if (o.strip_envelope != 0) {
    bool all_rates_3f = std::all_of(std::begin(w.env_rate), std::end(w.env_rate),
                                    [](uint8_t r) { return r == 0x3F; });
    if (!(s.wave_flags & LOOP_FLAGS)) {
      clear_flags(s, WAVE_SUSTAIN | WAVE_ENVELOPE);
      ctl_message(MSG_INFO, LEVEL_DEBUG, " - No loop, removing sustain and envelope");
    } else if (all_rates_3f || w.env_offset[5] > 99) {
      clear_flags(s, WAVE_ENVELOPE);
      ctl_message(MSG_INFO, LEVEL_DEBUG, " - Weirdness, removing envelope");
    } else if (!(s.wave_flags & WAVE_SUSTAIN)) {
      // Reached only by a ping-pong or reverse loop without WAVE_LOOP, since WAVE_LOOP has brought
      // WAVE_SUSTAIN with it above.
      clear_flags(s, WAVE_ENVELOPE);
      ctl_message(MSG_INFO, LEVEL_DEBUG, " - No sustain, removing envelope");
    }
  }
}

void convert_modulation(Sample& s, const WaveHeader& w, const PatchConversion& c) {
  // A zero rate or a zero depth alone switches the modulation off, and the steps are zeroed with
  // it.
  if (w.trem_rate == 0 || w.trem_depth == 0) {
    s.trem_sweep_step = s.trem_phase_step = 0;
    s.trem_depth = 0;
    ctl_message(MSG_INFO, LEVEL_DEBUG, " * no tremolo");
  } else {
    s.trem_sweep_step = patch_tremolo_sweep(w.trem_sweep, c);
    s.trem_phase_step = patch_tremolo_phase(w.trem_rate, c);
    s.trem_depth = w.trem_depth;
    ctl_message(MSG_INFO, LEVEL_DEBUG, " * tremolo: sweep %d, phase %d, depth %d",
                s.trem_sweep_step, s.trem_phase_step, s.trem_depth);
  }
  if (w.vib_rate == 0 || w.vib_depth == 0) {
    s.vib_sweep_step = s.vib_period = 0;
    s.vib_depth = 0;
    ctl_message(MSG_INFO, LEVEL_DEBUG, " * no vibrato");
  } else {
    // The period comes first because the sweep step is worked out from it.
    s.vib_period = patch_vibrato_period(w.vib_rate, c);
    s.vib_sweep_step = patch_vibrato_sweep(w.vib_sweep, s.vib_period, c);
    s.vib_depth = w.vib_depth;
    ctl_message(MSG_INFO, LEVEL_DEBUG, " * vibrato: sweep %d, ctl %d, depth %d",
                s.vib_sweep_step, s.vib_period, s.vib_depth);
  }
}

void convert_envelope(Sample& s, const WaveHeader& w, const PatchConversion& c) {
  for (int stage = 0; stage < 6; ++stage) {
    s.env_rates[stage] = patch_envelope_rate(w.env_rate[stage], c);
    // The offset byte lands in bits 22 to 29, so even 255 gives 1069547520 and stays positive in
    // an int32_t.
    s.env_targets[stage] = int32_t{w.env_offset[stage]} << 22;
  }
  // A release time in the settings replaces the last three stages whatever the patch holds. Stage
  // 3 heads for 5 << 22 at the timed rate; stages 4 and 5 then head for 1 << 24, which equals 4 <<
  // 22, just below it.
  if (c.modify_release_ms > 0) {
    s.env_targets[3] = 5 << 22;
    s.env_rates[3] = patch_release_rate(c);
    for (int stage = 4; stage < 6; ++stage) {
      s.env_rates[stage] = 0x32000000;
      s.env_targets[stage] = 1 << 24;
    }
  }
}

// Reads one sample header and its waveform.  `failed` means the rest of the
// file cannot be trusted (the caller drops the whole patch); `rejected` means
// this sample was read past but is not usable.
SampleResult load_sample(ByteReader& r, int index, const char* name, const PatchOptions& o,
                         const PatchConversion& c, Sample& s) {
  if (!r.can_read(WAVE_HEADER_SIZE)) return SampleResult::failed;
  ByteReader header = r.sub(WAVE_HEADER_SIZE);
  const WaveHeader w = WaveHeader::read(header);

  s.vel_min = 0;
  s.vel_max = 127;
  // Geometry stays in bytes until the waveform is 16-bit and forward.
  s.wave_length = w.size;
  s.loop_begin = w.loop_start;
  s.loop_finish = w.loop_end;
  s.recorded_rate = w.rate;
  s.lowest_freq = w.low_freq;
  s.highest_freq = w.high_freq;
  s.pitch_freq = w.root_freq;
  ctl_message(MSG_INFO, LEVEL_DEBUG, "Rate/Low/Hi/Root = %d/%d/%d/%d", s.recorded_rate,
              s.lowest_freq, s.highest_freq, s.pitch_freq);

  // The option wins over the file. The file's 0..15 is spread to the middle of steps of 8: 0 gives
  // 4, 7 gives 60 and 15 gives 124. The mask keeps a larger byte within 7 bits.
  s.pan = static_cast<int8_t>(o.pan >= 0 ? (o.pan & 0x7F) : ((w.panning * 8 + 4) & 0x7C));
  convert_modulation(s, w, c);

  s.wave_flags = w.mode;
  ctl_message(MSG_INFO, LEVEL_DEBUG, " * mode: 0x%02x", s.wave_flags);
  s.fixed_note = static_cast<int8_t>(o.note >= 0 ? (o.note & 0x7F) : 0);
  apply_strip_rules(s, w, o);
  // The envelope numbers are converted even if the flag has just been cleared; WAVE_ENVELOPE alone
  // records that choice.
  convert_envelope(s, w, c);

  // Tested while still signed, because the cast to size_t below would turn a negative size into a
  // huge one.
  if (w.size < 0) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: sample %d has a negative size (%d)", name, index,
                w.size);
    return SampleResult::failed;
  }
  if (static_cast<size_t>(w.size) > r.remaining()) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Too small this patch length: %d < %d",
                static_cast<int>(r.remaining()), w.size);
    return SampleResult::failed;
  }
  const std::span<const uint8_t> data = r.bytes(static_cast<size_t>(w.size));

  // Sized only now that the bytes are known to be there.
  std::vector<int16_t> wave;
  if (s.wave_flags & WAVE_16BIT) {
    // An odd last byte is dropped: 5 bytes make 2 samples, as the halving of wave_length further
    // down also gives.
    checked_resize(wave, data.size() / 2);
    for (size_t i = 0; i < wave.size(); ++i)
      wave[i] = static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  } else {
    // The byte becomes the high byte; lengths stay in bytes of 16-bit data.
    checked_resize(wave, data.size());
    for (size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<int16_t>(data[i] << 8);
    // Doubling makes the later halving come out right for both widths: 100 bytes of 8-bit data
    // count as 200 here and end as 100 samples.
    s.wave_length *= 2;
    s.loop_begin *= 2;
    s.loop_finish *= 2;
  }
  if (s.wave_flags & WAVE_UNSIGNED) {
    // Flipping the top bit moves the midpoint to zero: 0x8000 becomes 0 and 0x0000 becomes -32768.
    // It works on the widened values, so one line serves 8-bit and 16-bit data.
    for (int16_t& v : wave) v = static_cast<int16_t>(v ^ 0x8000);
  }
  if (s.wave_flags & WAVE_REVERSE) {
    ctl_message(MSG_WARNING, LEVEL_NORMAL, "Reverse loop in %s", name);
    std::reverse(wave.begin(), wave.end());
    // The loop is mirrored along with the data, and the old start is saved because the next line
    // overwrites it. With a length of 200, a loop of 20..160 becomes 40..180.
    const SamplePos begin = s.loop_begin;
    s.loop_begin = s.wave_length - s.loop_finish;
    s.loop_finish = s.wave_length - begin;
    clear_flags(s, WAVE_REVERSE);
    s.wave_flags |= WAVE_LOOP;
  }

  // Bytes to samples, then to 20.12 with the loop fractions (1/16 sample).
  s.wave_length = (s.wave_length / 2) << FRACTION_BITS;
  // A sixteenth of a sample is 4096 / 16 = 256 in 20.12, hence the shift by 8. With fractions
  // 0x83, a start of 200 bytes gives 100 * 4096 + 3 * 256 = 410368, and an end of 400 bytes gives
  // 200 * 4096 + 8 * 256 = 821248.
  s.loop_begin = ((s.loop_begin / 2) << FRACTION_BITS) + ((w.fractions & 0x0F) << 8);
  s.loop_finish = ((s.loop_finish / 2) << FRACTION_BITS) + ((w.fractions >> 4) << 8);

  const std::string what = std::string(name) + " sample " + std::to_string(index);
  // The waveform has already been read here, so after a rejection the reader stands at the next
  // sample's header.
  if (!validate_sample(s, what.c_str())) return SampleResult::rejected;

  const int32_t count = static_cast<int32_t>(wave.size());
  // Runs before the peak is measured, so that the gain fits the filtered waveform, and before the
  // guard is added, so that count covers real samples only.
  if (c.antialiasing && sample_load_hooks.antialias_sample)
    sample_load_hooks.antialias_sample(wave.data(), count, s.recorded_rate, c.output_rate);

  if (o.amp >= 0) {
    s.gain = o.amp * 0.01;
  } else {
    int32_t peak = 0;
    // Widening before abs() lets -32768 become 32768. A peak of 8192 gives a gain of 4.0, which
    // lifts it to full scale.
    for (int16_t v : wave) peak = std::max(peak, std::abs(int32_t{v}));
    // A silent waveform has no peak; it stays silent at any gain.
    s.gain = peak > 0 ? 32768.0 / peak : 1.0;
    ctl_message(MSG_INFO, LEVEL_DEBUG, " * volume comp: %f", s.gain);
  }

  // One extra copy of the last sample lets a reader that looks one sample ahead stay inside the
  // data at the end. It is not counted in wave_length.
  const int16_t guard = wave.empty() ? 0 : wave.back();
  checked_reserve(wave, wave.size() + 1);
  wave.push_back(guard);
  s.set_wave_with_guard(std::move(wave));

  // The hook gets only the Sample, so the waveform has to be handed over first. It is meant for
  // samples that play at one fixed note and do not loop.
  if (s.fixed_note != 0 && !(s.wave_flags & WAVE_LOOP) && sample_load_hooks.pre_resample_sample)
    sample_load_hooks.pre_resample_sample(s);

  // The loop end must leave at least one whole sample and lie within the waveform; otherwise the
  // length stays. Only the length shrinks, the data are kept.
  if (o.strip_tail == 1 && s.loop_finish >= FRACTION_ONE && s.loop_finish <= s.wave_length) {
    ctl_message(MSG_INFO, LEVEL_DEBUG, " - Stripping tail");
    s.wave_length = s.loop_finish;
  }
  return SampleResult::kept;
}

}  // namespace

// Without an element nothing is stripped. With one, drums turn the unset values (-1) into their
// own defaults: the note is the drum key, and loop and envelope go. For other programs -1 passes
// through, which leaves the envelope to the rules in apply_strip_rules().
PatchOptions resolve_patch_options(const PatchOptions* element, bool is_drum, int program) {
  PatchOptions o;
  if (!element) {
    o.strip_loop = o.strip_envelope = o.strip_tail = 0;
    return o;
  }
  o = *element;
  if (is_drum) {
    if (o.note == -1) o.note = program;
    if (o.strip_loop == -1) o.strip_loop = 1;
    if (o.strip_envelope == -1) o.strip_envelope = 1;
  }
  return o;
}

PatchConversion patch_conversion(const OutputFormat& output) {
  PatchConversion c;
  c.output_rate = output.rate;
  c.control_ratio = output.control_ratio;
  c.fast_decay = settings.fast_decay;
  c.modify_release_ms = settings.modify_release_ms;
  c.antialiasing = settings.antialiasing;
  return c;
}

// The top two bits are an exponent and the low six a mantissa, and each exponent step makes the
// rate 8 times smaller. At 44100 Hz with a control ratio of 44, byte 0x41 gives 1 << 6 = 64, times
// 44 = 2816, and shifted by 9 = 1441792. The work is done in 64 bits so that the product can be
// saturated rather than overflow.
int32_t patch_envelope_rate(uint8_t rate_byte, const PatchConversion& c) {
  const int64_t mantissa = rate_byte & 0x3F;
  const int exponent = rate_byte >> 6;
  int64_t v = (mantissa << (3 * (3 - exponent))) * 44100 / c.output_rate;
  v *= c.control_ratio;
  return saturate_level(v << (c.fast_decay ? 10 : 9));
}

// The step that covers the full envelope scale in modify_release_ms, counted in control steps;
// times under 6 ms are taken as 6. The cap at 4.0e18 keeps the cast to int64_t in range before the
// level is saturated.
int32_t patch_release_rate(const PatchConversion& c) {
  double v = static_cast<double>(ENVELOPE_FULL_SCALE) / c.output_rate * c.control_ratio * 1000.0 /
             std::max(c.modify_release_ms, 6);
  if (c.fast_decay) v *= 2;
  return saturate_level(static_cast<int64_t>(std::min(v, 4.0e18)));
}

// A larger sweep byte gives a smaller step, and 0 returns early because it would be the divisor.
// At 44100 Hz and a control ratio of 44, sweep 10 gives 109576192 / 441000 = 248.
int32_t patch_tremolo_sweep(uint8_t sweep, const PatchConversion& c) {
  if (sweep == 0) return 0;
  return saturate_int32((int64_t{c.control_ratio} * 19 * (int64_t{1} << 17)) /
                        (int64_t{sweep} * c.output_rate));
}

// Grows with the rate byte: at 44100 Hz and a control ratio of 44, rate 20 gives 28835840 /
// 1675800 = 17.
int32_t patch_tremolo_phase(uint8_t rate, const PatchConversion& c) {
  return saturate_int32((int64_t{rate} * (1 << 10) * c.control_ratio * (1 << 5)) /
                        (int64_t{38} * c.output_rate));
}

// A period, so it shrinks as the rate byte grows: at 44100 Hz, rate 20 gives 1675800 / 1280 =
// 1309.
int32_t patch_vibrato_period(uint8_t rate, const PatchConversion& c) {
  if (rate == 0) return 0;
  return saturate_int32((int64_t{38} * c.output_rate) / (int64_t{rate} * 64));
}

int32_t patch_vibrato_sweep(uint8_t sweep, int32_t vib_period, const PatchConversion& c) {
  if (sweep == 0) return 0;
  // The constant is 19 * 2^17, the same factor as in the tremolo sweep. A period of 1309 with
  // sweep 10 at 44100 Hz gives 7392.
  return truncate_to_int32(vib_period * 2490368.0 / (static_cast<double>(sweep) * c.output_rate));
}

void show_patch_progress(const char* name, const char* description) {
  if (description)
    ctl_message(MSG_INFO, LEVEL_NOISY, "%s: %s", description, name);
  else
    ctl_message(MSG_INFO, LEVEL_NOISY, "Loading instrument %s", name);
}

std::unique_ptr<Instrument> load_patch_from_bytes(std::span<const uint8_t> bytes,
                                                  const char* name, const PatchOptions& o,
                                                  const PatchConversion& c) {
  if (!name) name = "(memory)";
  // The conversions divide by the output rate, so a format that is not set up yet is refused
  // before anything is read.
  if (c.output_rate <= 0 || c.control_ratio <= 0) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: no output rate to convert the patch for", name);
    return nullptr;
  }
  ByteReader r(bytes);
  if (r.peek_u8() == 0) r.skip(MACBINARY_HEADER_SIZE);
  if (!r.can_read(PATCH_HEADER_SIZE)) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: not an instrument", name);
    return nullptr;
  }
  ByteReader header = r.sub(PATCH_HEADER_SIZE);
  const std::span<const uint8_t> magic = header.rest().first(MAGIC_SIZE);
  // memcmp() is needed because the text has a zero byte in the middle, where a string compare
  // would stop.
  if (std::memcmp(magic.data(), MAGIC_110, MAGIC_SIZE) != 0 &&
      std::memcmp(magic.data(), MAGIC_100, MAGIC_SIZE) != 0) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: not an instrument", name);
    return nullptr;
  }
  const int instruments = header.peek_u8(OFFSET_INSTRUMENTS);
  // A count of 0 is accepted as well as 1, and the same holds for layers.
  if (instruments > 1) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't handle patches with %d instruments", instruments);
    return nullptr;
  }
  const int layers = header.peek_u8(OFFSET_LAYERS);
  if (layers > 1) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Can't handle instruments with %d layers", layers);
    return nullptr;
  }
  const int count = header.peek_u8(OFFSET_WAVE_COUNT);

  auto instrument = std::make_unique<Instrument>();
  instrument->kind = KIND_PATCH;
  instrument->samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Sample s;
    switch (load_sample(r, i, name, o, c, s)) {
      case SampleResult::kept:
        instrument->samples.push_back(std::move(s));
        break;
      case SampleResult::rejected:
        break;
      // One failure discards the samples already loaded too, since the position of the next header
      // is no longer known.
      case SampleResult::failed:
        ctl_message(MSG_ERROR, LEVEL_NORMAL, "Error reading sample %d", i);
        return nullptr;
    }
  }
  // The engine picks among an instrument's samples; it needs at least one.
  if (instrument->samples.empty()) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: no usable samples", name);
    return nullptr;
  }
  return instrument;
}

std::unique_ptr<Instrument> load_patch(const char* name, const PatchOptions& o,
                                       const char* description, const PatchConversion& c) {
  if (!name) return nullptr;
  show_patch_progress(name, description);

  std::unique_ptr<OpenedFile, OpenedFileCloser> file(open_stream_file(name, 1, 2));
  if (!file) {
    const size_t length = std::strlen(name);
    const bool has_pat = length >= 4 && std::strcmp(name + length - 4, ".pat") == 0;
    // The extension is tried only if the name lacks it and still fits: a name of up to 1019
    // characters leaves room for the 4 added.
    if (!has_pat && length + 4 <= MAX_NAME_LENGTH) {
      const std::string with_extension = std::string(name) + ".pat";
      file.reset(open_stream_file(with_extension.c_str(), 1, 1));
    }
  }
  if (!file || !file->stream) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "Instrument `%s' can't be found.", name);
    return nullptr;
  }

  size_t mapped_size = 0;
  // Mapped bytes are parsed in place. The file stays open until this returns, and the samples hold
  // their own copies, so the instrument outlives the mapping.
  if (const uint8_t* mapped = file->stream->mapped_data(&mapped_size))
    return load_patch_from_bytes({mapped, mapped_size}, name, o, c);

  struct FreeBytes {
    void operator()(void* p) const { std::free(p); }
  };
  long count = 0;
  std::unique_ptr<void, FreeBytes> bytes(
      stream_read_all(file->stream, STREAM_WHOLE_FILE_LIMIT + 1, &count));
  if (count > STREAM_WHOLE_FILE_LIMIT) {
    ctl_message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", name, std::strerror(EFBIG));
    return nullptr;
  }
  // A failed read goes on as an empty file, which the header check then reports as not an
  // instrument.
  if (!bytes || count < 0) count = 0;
  return load_patch_from_bytes({static_cast<const uint8_t*>(bytes.get()), static_cast<size_t>(count)},
                               name, o, c);
}
