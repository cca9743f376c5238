#include "engine/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/engine_state.h"
#include "engine/envelope.h"
#include "engine/mix_kernels.h"
#include "engine/voice.h"
#include "engine/voice_links.h"

namespace {

template <size_t N, typename F>
std::array<double, N> make_table(F f) {
  std::array<double, N> t{};
  for (size_t i = 0; i < N; ++i) t[i] = f(static_cast<int>(i));
  return t;
}

constexpr SamplePos ONE = FRACTION_ONE;
constexpr int32_t FRACTION_MASK = static_cast<int32_t>(FRACTION_ONE - 1);

// Quotients rounded toward minus and plus infinity, for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

int16_t linear_at(int32_t q1, int32_t q2, int32_t f) {
  return static_cast<int16_t>(q1 + (((q2 - q1) * f) >> 12));
}

// `count` samples at p, p + step, ... by linear interpolation; the second
// point never reads past `last` (the guard sample): positions in the guard's
// own sample take it twice.
void linear_run(const int16_t* d, SamplePos p, int32_t step, int count, SamplePos last,
                int16_t* out) {
  if (count <= 0) return;
  const SamplePos edge = last << FRACTION_BITS;
  int64_t begin = 0;
  int64_t end = count;
  if (step > 0) {
    end = p >= edge ? 0 : std::min<int64_t>(count, ceil_div(edge - p, step));
  } else {
    begin = p < edge ? 0 : std::min<int64_t>(count, floor_div(p - edge, -int64_t{step}) + 1);
  }
  auto clamped = [&](int64_t from, int64_t to) {
    for (int64_t k = from; k < to; ++k) {
      const SamplePos q = p + k * step;
      const SamplePos i = q >> FRACTION_BITS;
      out[k] = linear_at(d[i], d[std::min(i + 1, last)], static_cast<int32_t>(q) & FRACTION_MASK);
    }
  };
  clamped(0, begin);
  if (end > begin) {
    linear_span(d, p + begin * step, step, static_cast<int>(end - begin), out + begin);
  }
  clamped(std::max(begin, end), count);
}

// The same with four points; the caller keeps every point inside the data.
void cubic_run(const int16_t* d, SamplePos p, int32_t step, int count, int16_t* out) {
  cubic_span(d, p, step, count, out);
}

// Step 4096 forward: the source samples themselves.
void whole_run(const int16_t* d, SamplePos p, int32_t step, int count, int16_t* out) {
  if (step == static_cast<int32_t>(ONE)) {
    std::memcpy(out, d + (p >> FRACTION_BITS), sizeof(int16_t) * static_cast<size_t>(count));
    return;
  }
  for (int k = 0; k < count; ++k) {
    out[k] = d[p >> FRACTION_BITS];
    p += step;
  }
}

struct RunContext {
  const int16_t* data;
  SamplePos last;  // index of the guard sample
  bool four_point;
  bool whole;
};

// `count` samples from p by `step` (either sign); 4-point interpolation where
// lo <= position - 1 and position + 2 <= hi (in samples), linear elsewhere.
void fill_run(const RunContext& c, SamplePos p, int32_t step, int count, SamplePos lo,
              SamplePos hi, int16_t* out) {
  if (count <= 0) return;
  if (c.whole) {
    whole_run(c.data, p, step, count, out);
    return;
  }
  if (!c.four_point) {
    linear_run(c.data, p, step, count, c.last, out);
    return;
  }
  // The cubic part is one stretch of the run, since positions are monotone.
  const SamplePos low = lo + ONE;
  const SamplePos high = hi - 2 * ONE;
  int64_t first = count;
  int64_t final = -1;
  if (low <= high) {
    if (step > 0) {
      first = std::max<int64_t>(0, ceil_div(low - p, step));
      final = std::min<int64_t>(count - 1, floor_div(high - p, step));
    } else {
      const int64_t back = -int64_t{step};
      first = std::max<int64_t>(0, ceil_div(p - high, back));
      final = std::min<int64_t>(count - 1, floor_div(p - low, back));
    }
  }
  if (first > final) {
    linear_run(c.data, p, step, count, c.last, out);
    return;
  }
  const int head = static_cast<int>(first);
  const int middle = static_cast<int>(final - first + 1);
  linear_run(c.data, p, step, head, c.last, out);
  cubic_run(c.data, p + head * SamplePos{step}, step, middle, out + head);
  const int done = head + middle;
  linear_run(c.data, p + done * SamplePos{step}, step, count - done, c.last, out + done);
}

// Runs needed to travel `distance` (> 0) by `step` (> 0).
int64_t steps_to(SamplePos distance, int64_t step) { return ceil_div(distance, step); }

// Turns a ping-pong position that has reached or crossed a loop end: the
// mirror image at that end with the direction reversed, folded again when
// the crossing was longer than the loop.
void reflect(SamplePos* offset, int32_t* step, SamplePos begin, SamplePos finish) {
  const SamplePos length = finish - begin;
  SamplePos o = *offset;
  int32_t s = *step;
  if (s > 0 || o > finish) {
    s = std::abs(s);
    const SamplePos over = o - finish;
    if (over <= length) {
      o = finish - over;
      s = -s;
    } else {
      const SamplePos t = (o - begin) % (2 * length);
      if (t < length) {
        o = begin + t;
      } else {
        o = finish - (t - length);
        s = -s;
      }
    }
  } else {
    const SamplePos over = begin - o;
    if (over <= length) {
      o = begin + over;
      s = -s;
    } else {
      const SamplePos t = over % (2 * length);
      if (t < length) {
        o = begin + t;
        s = -s;
      } else {
        o = finish - (t - length);
      }
    }
  }
  *offset = o;
  *step = s;
}

// A ping-pong position needs turning before it can run.
bool must_turn(SamplePos o, int32_t s, SamplePos begin, SamplePos finish) {
  return o > finish || (s > 0 && o >= finish) || (s < 0 && o <= begin);
}

const std::array<double, 256> fine_table =
    make_table<256>([](int k) { return std::exp2(k / 3072.0); });
const std::array<double, 128> coarse_table =
    make_table<128>([](int k) { return std::exp2(k / 12.0); });

// The work buffer: one block, appended to in pieces by the portamento path.
struct WorkBuffer {
  int16_t data[RESAMPLE_MAX];
  int fill = 0;
};
WorkBuffer work;

int32_t clamp_to_int32(double x) {
  if (!(x > -2147483648.0)) return x != x ? 0 : INT32_MIN;
  if (x >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(x);
}

}  // namespace

const std::array<double, 256> bend_fine = fine_table;
const std::array<double, 128> bend_coarse = coarse_table;

double pitch_factor(int32_t offset) {
  if (offset < 0) {
    const int64_t i = -int64_t{offset};
    return 1.0 / (fine_table[(i >> 5) & 255] * coarse_table[(i >> 13) & 127]);
  }
  return fine_table[(offset >> 5) & 255] * coarse_table[(offset >> 13) & 127];
}

double increment_for(int32_t frequency, const Sample& s, int32_t rate) {
  return static_cast<double>(frequency) * s.recorded_rate /
         (static_cast<double>(rate) * s.pitch_freq) * 4096.0;
}

int16_t interpolate_linear(const int16_t* d, SamplePos p) {
  const SamplePos i = p >> FRACTION_BITS;
  return linear_at(d[i], d[i + 1], static_cast<int32_t>(p) & FRACTION_MASK);
}

int16_t interpolate_4point(const int16_t* d, SamplePos p) {
  const SamplePos i = p >> FRACTION_BITS;
  return cubic_point(d[i - 1], d[i], d[i + 1], d[i + 2], static_cast<int32_t>(p) & FRACTION_MASK);
}

ResampleSource resample_source(const Sample& s) {
  ResampleSource r;
  r.data = s.wave;
  r.wave_length = std::max<SamplePos>(s.wave_length, 0);
  r.loop_begin = s.loop_begin;
  r.loop_finish = std::min(s.loop_finish, r.wave_length);
  return r;
}

int resample_span(const ResampleSource& src, const ResampleOptions& options, SamplePos* offset,
                  int32_t* increment, int16_t* out, int n) {
  if (n <= 0 || src.data == nullptr) return 0;
  LoopMode mode = options.mode;
  if (mode != LOOP_NONE && (src.loop_begin < 0 || src.loop_finish <= src.loop_begin)) {
    mode = LOOP_NONE;
  }
  const RunContext c{src.data, src.wave_length >> FRACTION_BITS, options.four_point,
                     options.whole_samples};
  SamplePos o = *offset;
  int32_t s = *increment;
  if (s == 0) s = 1;
  if (s == INT32_MIN) s = INT32_MAX;  // keeps |s| representable
  int made = 0;

  switch (mode) {
    case LOOP_NONE: {
      const int32_t step = std::abs(s);
      if (o >= src.wave_length) break;
      const int64_t left = steps_to(src.wave_length - o, step);
      made = static_cast<int>(std::min<int64_t>(n, left));
      fill_run(c, o, step, made, 0, src.wave_length, out);
      o += made * SamplePos{step};
      break;
    }
    case LOOP_FORWARD: {
      const int32_t step = std::abs(s);
      const SamplePos length = src.loop_finish - src.loop_begin;
      while (made < n) {
        if (o >= src.loop_finish) o = src.loop_begin + (o - src.loop_begin) % length;
        const int64_t run =
            std::min<int64_t>(n - made, steps_to(src.loop_finish - o, step));
        fill_run(c, o, step, static_cast<int>(run), src.loop_begin, src.loop_finish, out + made);
        o += run * step;
        made += static_cast<int>(run);
      }
      break;
    }
    case LOOP_PINGPONG: {
      if (s > 0 && o < src.loop_begin) {
        const int64_t run = std::min<int64_t>(n, steps_to(src.loop_begin - o, s));
        fill_run(c, o, s, static_cast<int>(run), src.loop_begin, src.loop_finish, out);
        o += run * s;
        made = static_cast<int>(run);
      }
      while (made < n) {
        while (must_turn(o, s, src.loop_begin, src.loop_finish)) {
          reflect(&o, &s, src.loop_begin, src.loop_finish);
        }
        const int64_t to_end = s > 0 ? steps_to(src.loop_finish - o, s)
                                     : steps_to(o - src.loop_begin, -int64_t{s});
        const int64_t run = std::min<int64_t>(n - made, to_end);
        fill_run(c, o, s, static_cast<int>(run), src.loop_begin, src.loop_finish, out + made);
        o += run * s;
        made += static_cast<int>(run);
        if (must_turn(o, s, src.loop_begin, src.loop_finish)) {
          reflect(&o, &s, src.loop_begin, src.loop_finish);
        }
      }
      break;
    }
  }
  *offset = o;
  if (*increment != 0) *increment = s;
  return made;
}

// ---- Voices -----------------------------------------------------------

void recompute_frequency(int v) {
  Voice& voice = voices()[v];
  if (!voice.sample) return;
  const Sample& s = *voice.sample;
  if (s.recorded_rate == 0 || s.pitch_freq <= 0) return;
  const Channel& c = channels()[voice.channel & 31];
  if (!settings.modulation_wheel_enabled) voice.modulation = 0;
  if (!settings.portamento_enabled) voice.porta_control_ratio = 0;

  // The NRPN vibrato, when it applies to this voice, replaces the sample's
  // rate and depth (its delay is taken once, at note start).
  voice.vibrato_control_ratio = voice.sample_vibrato_ratio;
  if (settings.nrpn_vibrato_enabled && c.nrpn_vibrato_rate != 0 && s.vib_depth >= 1) {
    voice.vibrato_control_ratio = c.nrpn_vibrato_rate;
    voice.vibrato_depth = c.nrpn_vibrato_depth;
  }
  if (voice.vibrato_control_ratio != 0 || voice.modulation > 0) {
    if (voice.modulation > 0) {
      voice.vibrato_control_ratio = output_rate() / 384;
      voice.vibrato_delay = 0;
    }
    std::fill(std::begin(voice.vibrato_increments), std::end(voice.vibrato_increments), 0);
    voice.cache_entry = nullptr;
  }

  // The channel's RPN tunings and the master tuning, in 1/8192 semitone.
  const int32_t tuning =
      ((c.param_values[21] - 64) * 64 + (c.param_values[20] - 64)) * 128 +
      (engine.master_coarse_tuning - 64) * 8192 + (engine.master_fine_tuning - 8192);
  // The note's own scale tuning (cents) is a factor apart from the channel's.
  const int32_t scale = c.scale_tuning[voice.note % 12] * 8192 / 100;
  const int32_t bend = c.pitch_bend;
  const int32_t sensitivity = c.param_values[19];
  bool keep_cache = false;
  if (voice.porta_control_ratio == 0) {
    if (tuning == 0 && bend == 8192 && scale == 0) {
      voice.frequency = voice.orig_frequency;
      keep_cache = true;
    } else {
      Channel& mc = channels()[voice.channel & 31];
      if (mc.bend_factor == 0.0) mc.bend_factor = pitch_factor(tuning + (bend - 8192) * sensitivity);
      double factor = mc.bend_factor;
      if (scale != 0) factor *= pitch_factor(scale);
      voice.frequency = clamp_to_int32(voice.orig_frequency * factor);
      keep_cache = voice.frequency == voice.orig_frequency;
    }
  } else {
    const int32_t offset =
        tuning + scale + voice.porta_offset * 32 + (bend - 8192) * sensitivity;
    voice.frequency = clamp_to_int32(voice.orig_frequency * pitch_factor(offset));
  }
  if (!keep_cache) voice.cache_entry = nullptr;

  int32_t inc = clamp_to_int32(increment_for(voice.frequency, s, output_rate()) + 0.5);
  if (voice.sample_increment < 0) inc = -inc;
  voice.sample_increment = inc;
}

int32_t vibrato_step(int v, int backwards) {
  Voice& voice = voices()[v];
  const Sample& s = *voice.sample;
  if (voice.vibrato_delay >= 1) {
    voice.vibrato_delay -= voice.vibrato_control_ratio;
    if (voice.vibrato_delay >= 1) {
      const int32_t plain = std::abs(voice.sample_increment);
      return backwards ? -plain : plain;
    }
  }
  voice.vibrato_phase = (voice.vibrato_phase + 1) & 63;
  const int32_t p = voice.vibrato_phase;
  const int idx = p < 16 ? 15 - p : (p < 48 ? p - 16 : 79 - p);
  if (voice.vibrato_increments[idx] != 0) {
    return backwards ? -voice.vibrato_increments[idx] : voice.vibrato_increments[idx];
  }
  int32_t depth = std::max(voice.vibrato_depth, voice.modulation) * 128;
  if (voice.vibrato_sweep_increment != 0 && voice.modulation == 0) {
    voice.vibrato_sweep_position += voice.vibrato_sweep_increment;
    if (voice.vibrato_sweep_position < 65536) {
      depth = static_cast<int32_t>((int64_t{depth} * voice.vibrato_sweep_position) >> 16);
    } else {
      voice.vibrato_sweep_increment = 0;
    }
  }
  const int32_t a = static_cast<int32_t>(depth * lookup_sine(p * 16));
  const double base = increment_for(voice.frequency, s, output_rate());
  const int32_t step = clamp_to_int32(base * pitch_factor(a) + 0.5);
  if (voice.vibrato_sweep_increment == 0 || voice.modulation != 0) {
    voice.vibrato_increments[idx] = step;
  }
  return backwards ? -step : step;
}

namespace {

LoopMode loop_mode_of(Voice& voice) {
  const Sample& s = *voice.sample;
  if (!(s.wave_flags & WAVE_LOOP)) return LOOP_NONE;
  if (!(s.wave_flags & WAVE_ENVELOPE) && !(voice.status & (VOICE_ON | VOICE_SUSTAINED))) {
    return LOOP_NONE;  // leaves its loop at note off and plays to the end
  }
  if (s.wave_flags & WAVE_PINGPONG) {
    voice.cache_entry = nullptr;
    return LOOP_PINGPONG;
  }
  return LOOP_FORWARD;
}

ResampleOptions options_for(const Voice& voice, LoopMode mode, int32_t step) {
  ResampleOptions o;
  o.mode = mode;
  o.four_point = !engine.reduce_quality;
  o.whole_samples = voice.cache_entry != nullptr && mode != LOOP_PINGPONG &&
                    (step == 4096 || step == -4096);
  return o;
}

// n samples at the voice's own step into out; fewer when the sample ends.
int plain_piece(int v, LoopMode mode, int16_t* out, int n) {
  Voice& voice = voices()[v];
  const ResampleSource src = resample_source(*voice.sample);
  const int made = resample_span(src, options_for(voice, mode, voice.sample_increment),
                                 &voice.sample_offset, &voice.sample_increment, out, n);
  if (mode == LOOP_NONE && voice.sample_offset >= src.wave_length) voice.timeout = 1;
  return made;
}

// The same, with the step renewed every vibrato_control_ratio + 1 samples.
int vibrato_piece(int v, LoopMode mode, int16_t* out, int n) {
  Voice& voice = voices()[v];
  voice.cache_entry = nullptr;
  const ResampleSource src = resample_source(*voice.sample);
  ResampleOptions options = options_for(voice, mode, 0);
  int32_t step = voice.sample_increment;
  int made = 0;
  while (made < n) {
    int stretch;
    if (voice.vibrato_counter <= 0) {
      voice.vibrato_counter = std::max(voice.vibrato_control_ratio, 0);
      step = vibrato_step(v, step < 0);
      stretch = 1 + std::min(n - made - 1, voice.vibrato_counter);
      voice.vibrato_counter -= stretch - 1;
    } else {
      stretch = std::min(n - made, voice.vibrato_counter);
      voice.vibrato_counter -= stretch;
    }
    const int got = resample_span(src, options, &voice.sample_offset, &step, out + made, stretch);
    made += got;
    if (got < stretch) break;
  }
  voice.sample_increment = step;
  if (mode == LOOP_NONE && voice.sample_offset >= src.wave_length) voice.timeout = 1;
  return made;
}

int modulated_piece(int v, LoopMode mode, int16_t* out, int n) {
  return voices()[v].vibrato_control_ratio != 0 ? vibrato_piece(v, mode, out, n)
                                                : plain_piece(v, mode, out, n);
}

// Glides towards the note in steps of porta_step every porta_control_ratio
// samples, filling the work buffer in pieces.
int portamento_pieces(int v, LoopMode mode, int n) {
  Voice& voice = voices()[v];
  while (work.fill < n) {
    if (voice.porta_counter <= 0) {
      const int32_t step = std::max(voice.porta_step, 1);
      if (std::abs(voice.porta_offset) <= step) {
        voice.porta_offset = 0;
      } else {
        voice.porta_offset += voice.porta_offset > 0 ? -step : step;
      }
      if (voice.porta_offset == 0) voice.porta_control_ratio = 0;
      recompute_frequency(v);
      if (voice.porta_control_ratio <= 0) {
        voice.porta_control_ratio = 0;
        voice.porta_offset = 0;
        work.fill += modulated_piece(v, mode, work.data + work.fill, n - work.fill);
        return work.fill;
      }
      voice.porta_counter = voice.porta_control_ratio;
    }
    const int want = std::min(voice.porta_counter, n - work.fill);
    const int got = modulated_piece(v, mode, work.data + work.fill, want);
    voice.porta_counter -= got;
    work.fill += got;
    if (mode == LOOP_NONE && (got < want || voice.status == VOICE_FREE)) break;
  }
  return work.fill;
}

}  // namespace

const int16_t* resample_voice(int v, int* n) {
  Voice& voice = voices()[v];
  int want = std::clamp(*n, 0, RESAMPLE_MAX);
  if (!voice.sample || !voice.sample->wave || want == 0) {
    *n = 0;
    return work.data;
  }
  const Sample& s = *voice.sample;
  const LoopMode mode = loop_mode_of(voice);

  // A sample already at the output rate and pitch (a pre-resampled one)
  // playing unbent is used as it is.
  if (mode == LOOP_NONE && s.recorded_rate == output_rate() &&
      s.pitch_freq == note_frequency(s.fixed_note) && voice.frequency == voice.orig_frequency) {
    const SamplePos p = std::max<SamplePos>(voice.sample_offset >> FRACTION_BITS, 0);
    const SamplePos left = std::max<SamplePos>((s.wave_length >> FRACTION_BITS) - p, 0);
    if (want < left) {
      voice.sample_offset += SamplePos{want} * FRACTION_ONE;
    } else {
      want = static_cast<int>(left);
      voice.timeout = 1;
    }
    *n = want;
    return s.wave + p;
  }

  work.fill = 0;
  if (voice.porta_control_ratio != 0) {
    *n = portamento_pieces(v, mode, want);
  } else {
    *n = modulated_piece(v, mode, work.data, want);
  }
  work.fill = 0;
  return work.data;
}
