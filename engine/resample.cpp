#include "engine/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/settings.h"
#include "engine/channel.h"
#include "engine/envelope.h"
#include "engine/mix_kernels.h"
#include "engine/resample_cache.h"
#include "engine/sf_voice.h"
#include "instruments/sf_layer.h"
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
  // Division in C++ truncates toward zero, so an inexact negative quotient needs one less: -7 / 2
  // gives -3 and becomes -4.
  int64_t q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// f is the fraction from 0 to 4095. Between 100 and 200 at f = 1024 the result is 125. The product
// of a full 16-bit difference and f still fits in 32 bits.
int16_t linear_at(int32_t q1, int32_t q2, int32_t f) {
  return static_cast<int16_t>(q1 + (((q2 - q1) * f) >> 12));
}

// `count` samples at p, p + step, ... by linear interpolation; the second
// point never reads past `last` (the guard sample): positions in the guard's
// own sample take it twice.
void linear_run(const int16_t* d, SamplePos p, int32_t step, int count, SamplePos last,
                int16_t* out) {
  if (count <= 0) return;
  // From here on the second point would lie past the guard. begin and end enclose the outputs
  // below it, which the fast kernel can take; the others go through the clamped loop. With the
  // guard at sample 100, a start at 99 and a step of half a sample, two of five outputs are fast.
  // The step must not be zero.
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
  // Only a forward unit step matches the memory order and can be copied; a backward one has to be
  // walked.
  if (step == static_cast<int32_t>(ONE)) {
    std::memcpy(out, d + (p >> FRACTION_BITS), sizeof(int16_t) * static_cast<size_t>(count));
    return;
  }
  for (int k = 0; k < count; ++k) {
    out[k] = d[p >> FRACTION_BITS];
    p += step;
  }
}

// A cached copy read at step 4096 from a position with a fraction: six
// points with the weights of that fraction.  False when the points of the
// run are not all in the data (up to `last`, the guard).
bool fixed_fraction_run(const int16_t* d, SamplePos p, int32_t step, int count, SamplePos last,
                        int16_t* out) {
  const SamplePos i = p >> FRACTION_BITS;
  if (step != static_cast<int32_t>(ONE) || i < 2 || i + count + 2 > last) return false;
  kernels().fixed6(d + i, lagrange6_table(static_cast<int32_t>(p) & FRACTION_MASK), count, out);
  return true;
}

// What stays the same for all runs of one resample_span call.
struct RunContext {
  const int16_t* data;
  SamplePos last;  // index of the guard sample
  bool four_point;
  bool whole;
};

// `count` samples from p by `step` (either sign) of a sample without loop:
// 4-point interpolation where lo <= position - 1 and position + 2 <= hi (in
// samples), linear elsewhere.
void fill_run(const RunContext& c, SamplePos p, int32_t step, int count, SamplePos lo,
              SamplePos hi, int16_t* out) {
  if (count <= 0) return;
  if (c.whole && (p & FRACTION_MASK) == 0) {
    whole_run(c.data, p, step, count, out);
    return;
  }
  if (c.whole && fixed_fraction_run(c.data, p, step, count, c.last, out)) return;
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

// ---- Looping samples: the wave as the loop continues it ----------------
//
// A looping sample sounds as one endless wave: the data up to the loop,
// then the loop over and over (forward), or the loop back and forth
// (ping-pong).  The interpolation's neighbours come from that wave, so that
// the samples on either side of a loop point are those the listener hears
// there: after the loop end the loop's start (forward), or the loop's end
// again mirrored (ping-pong).  Data past the loop is never read.

int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

struct LoopWave {
  const int16_t* data;
  // Indices read as they are: [raw_lo, raw_hi).  Below raw_lo a stretch
  // before the loop repeats the first sample (clamp_below); others fold.
  int64_t raw_lo, raw_hi;
  bool clamp_below;
  bool mirror;
  // Forward: the loop's samples [base, base + period).  Ping-pong: the
  // mirror points at index a2 / 2 and b2 / 2 (they may lie half-way
  // between samples), the wave's period b2 - a2.
  int64_t base, period;
  int64_t a2, b2;

  int64_t index(int64_t j) const {
    if (j >= raw_lo && j < raw_hi) return j;
    if (j < raw_lo && clamp_below) return raw_lo;
    if (!mirror) return base + floor_mod(j - base, period);
    const int64_t t = b2 - a2;
    if (t <= 0) return (a2 + 1) >> 1;
    const int64_t k = floor_mod(2 * j - a2, 2 * t);
    return k <= t ? (k + a2) / 2 : (2 * b2 - k - a2) / 2;
  }
};

// The wave of a forward loop: before_loop for a stretch that starts before
// the loop (the data itself up to the loop's end), else the loop alone.
LoopWave forward_wave(const int16_t* d, SamplePos begin, SamplePos finish, bool before_loop) {
  const int64_t b = begin >> FRACTION_BITS;
  const int64_t length = std::max<int64_t>(1, (finish - begin + ONE / 2) >> FRACTION_BITS);
  LoopWave w{d, before_loop ? 0 : b, b + length, before_loop, false, b, length, 0, 0};
  return w;
}

LoopWave pingpong_wave(const int16_t* d, SamplePos begin, SamplePos finish, bool before_loop) {
  // Twice the mirror points, to the nearest half sample.
  const int64_t a2 = (2 * begin + ONE / 2) >> FRACTION_BITS;
  const int64_t b2 = std::max(a2, (2 * finish + ONE / 2) >> FRACTION_BITS);
  LoopWave w{d, before_loop ? 0 : (a2 + 1) >> 1, (b2 >> 1) + 1, before_loop, true, 0, 0, a2, b2};
  return w;
}

// `count` samples of the wave from p by step, into out, with the kernels
// over a copy of the few samples the run spans.
void windowed_run(const LoopWave& w, bool cubic, SamplePos p, int32_t step, int count,
                  int16_t* out) {
  constexpr int WINDOW = 256;
  int16_t window[WINDOW];
  const int64_t magnitude = std::abs(int64_t{step});
  const int64_t most = std::max<int64_t>(1, (int64_t{WINDOW - 5} << FRACTION_BITS) / magnitude);
  while (count > 0) {
    const int n = static_cast<int>(std::min<int64_t>(count, most));
    const SamplePos last = p + SamplePos{n - 1} * step;
    const int64_t lo = (std::min(p, last) >> FRACTION_BITS) - 1;
    const int64_t hi = (std::max(p, last) >> FRACTION_BITS) + 2;
    for (int64_t j = lo; j <= hi; ++j) window[j - lo] = w.data[w.index(j)];
    const SamplePos rel = p - (lo << FRACTION_BITS);
    if (cubic) {
      cubic_span(window, rel, step, n, out);
    } else {
      linear_span(window, rel, step, n, out);
    }
    p += SamplePos{n} * step;
    out += n;
    count -= n;
  }
}

// `count` samples from p by step (either sign) on a stretch of a looping
// sample between two loop points: the kernels on the data itself where
// every point is a sample of the data, and over the wave near the points.
void fill_loop_run(const RunContext& c, const LoopWave& w, SamplePos p, int32_t step, int count,
                   int16_t* out) {
  if (count <= 0) return;
  if (c.whole && (p & FRACTION_MASK) == 0) {
    whole_run(c.data, p, step, count, out);
    return;
  }
  if (c.whole && fixed_fraction_run(c.data, p, step, count, c.last, out)) return;
  const bool cubic = c.four_point;
  // Positions whose points all lie in [raw_lo, raw_hi).
  const SamplePos low = (w.raw_lo + (cubic ? 1 : 0)) << FRACTION_BITS;
  const SamplePos high = ((w.raw_hi - (cubic ? 2 : 1)) << FRACTION_BITS) - 1;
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
    windowed_run(w, cubic, p, step, count, out);
    return;
  }
  const int head = static_cast<int>(first);
  const int middle = static_cast<int>(final - first + 1);
  windowed_run(w, cubic, p, step, head, out);
  const SamplePos mid = p + head * SamplePos{step};
  if (cubic) {
    cubic_run(c.data, mid, step, middle, out + head);
  } else {
    linear_span(c.data, mid, step, middle, out + head);
  }
  const int done = head + middle;
  windowed_run(w, cubic, p + done * SamplePos{step}, step, count - done, out + done);
}

// Runs needed to travel `distance` (> 0) by `step` (> 0).
int64_t steps_to(SamplePos distance, int64_t step) { return ceil_div(distance, step); }

// Turns a ping-pong position that has reached or crossed a loop end: the
// mirror image at that end with the direction reversed, folded again when
// the crossing was longer than the loop.
void reflect(SamplePos* offset, int32_t* step, SamplePos begin, SamplePos finish) {
  // Only valid when must_turn holds. With a loop from 0 to 100, a forward position of 130 becomes
  // 70 going backward.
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
      // One full cycle is twice the loop length, forward in the first half and backward in the
      // second. In the same loop, 250 leaves 50 and goes forward, while 350 leaves 150 and becomes
      // 50 going backward.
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
      // Here the distance is counted from the loop start, so the first half of the cycle runs
      // forward from begin and the second half comes back from finish.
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
  // Standing on an end is fine when heading into the loop. When this is false, the distance to the
  // end ahead is above zero, so the next run makes at least one sample.
  return o > finish || (s > 0 && o >= finish) || (s < 0 && o <= begin);
}

// 3072 is 256 times 12, so this table divides one semitone into 256 steps; the coarse table holds
// whole semitones.
const std::array<double, 256> fine_table =
    make_table<256>([](int k) { return std::exp2(k / 3072.0); });
const std::array<double, 128> coarse_table =
    make_table<128>([](int k) { return std::exp2(k / 12.0); });

// The work buffer: one block, appended to in pieces by the portamento path.
struct WorkBuffer {
  int16_t data[RESAMPLE_MAX];
  int fill = 0;
};
// Shared by all voices: the next resample_voice call may overwrite what the last one returned.
WorkBuffer work;

int32_t clamp_to_int32(double x) {
  // The negated test also catches NaN, which becomes 0. Casting a double outside the int32_t range
  // would be undefined.
  if (!(x > -2147483648.0)) return x != x ? 0 : INT32_MIN;
  if (x >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(x);
}

}  // namespace

// These copies rely on being defined after their sources, since objects in one file are
// initialised in order of definition.
const std::array<double, 256> bend_fine = fine_table;
const std::array<double, 128> bend_coarse = coarse_table;

// An offset of 8192 is one semitone: bits 5 to 12 pick the fine step and the seven bits above pick
// the semitone. So 8192 gives about 1.0595 and -8192 its reciprocal. The negation is done in 64
// bits so that INT32_MIN does not overflow.
double pitch_factor(int32_t offset) {
  if (offset < 0) {
    const int64_t i = -int64_t{offset};
    return 1.0 / (fine_table[(i >> 5) & 255] * coarse_table[(i >> 13) & 127]);
  }
  return fine_table[(offset >> 5) & 255] * coarse_table[(offset >> 13) & 127];
}

// Source samples per output sample, times 4096. A note an octave above the sample's pitch,
// recorded at 22050 Hz and played at 44100 Hz, gives 2 x 0.5 x 4096 = 4096. The rate and
// pitch_freq must not be zero.
double increment_for(int32_t frequency, const Sample& s, int32_t rate) {
  return static_cast<double>(frequency) * s.recorded_rate /
         (static_cast<double>(rate) * s.pitch_freq) * 4096.0;
}

int16_t interpolate_linear(const int16_t* d, SamplePos p) {
  const SamplePos i = p >> FRACTION_BITS;
  return linear_at(d[i], d[i + 1], static_cast<int32_t>(p) & FRACTION_MASK);
}

// Reads from one sample before p to two after it, so the caller must keep p at least one sample
// from the start.
int16_t interpolate_4point(const int16_t* d, SamplePos p) {
  const SamplePos i = p >> FRACTION_BITS;
  return cubic_point(d[i - 1], d[i], d[i + 1], d[i + 2], static_cast<int32_t>(p) & FRACTION_MASK);
}

ResampleSource resample_source(const Sample& s) {
  ResampleSource r;
  r.data = s.wave;
  r.wave_length = std::max<SamplePos>(s.wave_length, 0);
  r.loop_begin = s.loop_begin;
  // A loop end past the data is pulled back to it. If this leaves an empty loop, resample_span
  // plays the sample unlooped.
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
      LoopWave entry = forward_wave(src.data, src.loop_begin, src.loop_finish, true);
      LoopWave loop = forward_wave(src.data, src.loop_begin, src.loop_finish, false);
      if (options.whole_samples) {
        // A copy holds the wave on both sides of its loop points.
        entry.raw_hi = loop.raw_hi = (src.wave_length >> FRACTION_BITS) + 1;
        loop.raw_lo = 0;
        loop.clamp_below = true;
      }
      while (made < n) {
        // The wrap keeps the overshoot past the loop end, fraction and all.
        if (o >= src.loop_finish) o = src.loop_begin + (o - src.loop_begin) % length;
        // Up to the loop's start, then up to its end.
        const bool before = o < src.loop_begin;
        const SamplePos end = before ? src.loop_begin : src.loop_finish;
        const int64_t run = std::min<int64_t>(n - made, steps_to(end - o, step));
        fill_loop_run(c, before ? entry : loop, o, step, static_cast<int>(run), out + made);
        o += run * step;
        made += static_cast<int>(run);
      }
      break;
    }
    case LOOP_PINGPONG: {
      const LoopWave loop = pingpong_wave(src.data, src.loop_begin, src.loop_finish, false);
      if (s > 0 && o < src.loop_begin) {
        const int64_t run = std::min<int64_t>(n, steps_to(src.loop_begin - o, s));
        fill_loop_run(c, pingpong_wave(src.data, src.loop_begin, src.loop_finish, true), o, s,
                      static_cast<int>(run), out);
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
        fill_loop_run(c, loop, o, s, static_cast<int>(run), out + made);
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

void leave_cache_copy(Voice& voice) {
  CacheEntry* e = voice.cache_entry;
  voice.cache_entry = nullptr;
  if (!e || !e->resampled || voice.sample != e->resampled) return;
  voice.sample_offset = copy_position_in_source(*e, voice.sample_offset);
  voice.sample = e->sample;
  voice.sample_increment = std::abs(voice.sample_increment);
}

void leave_sustain_loop(const RenderContext& ctx, Voice& voice) {
  if (!voice.sample) return;
  leave_cache_copy(voice);
  const Sample* next = voice.sample->after_release.get();
  if (!next) return;
  voice.sample = next;
  const bool loop = (next->wave_flags & WAVE_LOOP) && next->loop_finish > next->loop_begin;
  if (loop && voice.sample_offset >= next->loop_finish) {
    const SamplePos length = next->loop_finish - next->loop_begin;
    voice.sample_offset = next->loop_begin + (voice.sample_offset - next->loop_begin) % length;
  }
  if (!loop || !(next->wave_flags & WAVE_PINGPONG) || voice.sample_offset < next->loop_begin)
    voice.sample_increment = std::abs(voice.sample_increment);
  recompute_frequency(ctx, voice);
}

void recompute_frequency(const RenderContext& ctx, Voice& voice) {
  if (!voice.sample) return;
  if (voice.sample->recorded_rate == 0 || voice.sample->pitch_freq <= 0) return;
  const Channel& c = ctx.channels[voice.channel & 31];
  if (!settings.modulation_wheel_enabled) voice.modulation = 0;
  if (!settings.portamento_enabled) voice.porta_control_ratio = 0;

  // A SoundFont voice's vibrato and pitch wheel are its LFOs and modulators:
  // their pitch arrives in sf.pitch.
  const bool sf = voice.sf.active;
  if (sf) sf_voice_refresh_if_changed(ctx, voice);

  // The NRPN vibrato, when it applies to this voice, replaces the sample's
  // rate and depth (its delay is taken once, at note start).
  voice.vibrato_control_ratio = voice.sample_vibrato_ratio;
  if (!sf && settings.nrpn_vibrato_enabled && c.nrpn_vibrato_rate != 0 &&
      voice.sample->vib_depth >= 1) {
    voice.vibrato_control_ratio = c.nrpn_vibrato_rate;
    voice.vibrato_depth = c.nrpn_vibrato_depth;
  }
  if (!sf && (voice.vibrato_control_ratio != 0 || voice.modulation > 0)) {
    if (voice.modulation > 0) {
      voice.vibrato_control_ratio = ctx.output.rate / 384;
      voice.vibrato_delay = 0;
    }
    std::fill(std::begin(voice.vibrato_increments), std::end(voice.vibrato_increments), 0);
    leave_cache_copy(voice);
  }

  // The channel's RPN tunings and the master tuning, in 1/8192 semitone.
  const int32_t tuning =
      ((c.param_values[21] - 64) * 64 + (c.param_values[20] - 64)) * 128 +
      (ctx.master_coarse_tuning - 64) * 8192 + (ctx.master_fine_tuning - 8192);
  // The note's own scale tuning (cents), and a SoundFont voice's modulated
  // pitch, are a factor apart from the channel's.
  const int32_t scale = c.scale_tuning[voice.note % 12] * 8192 / 100 + (sf ? voice.sf.pitch : 0);
  const int32_t bend = sf ? 8192 : c.pitch_bend;
  const int32_t sensitivity = c.param_values[19];
  bool keep_cache = false;
  if (voice.porta_control_ratio == 0) {
    if (tuning == 0 && bend == 8192 && scale == 0) {
      voice.frequency = voice.orig_frequency;
      keep_cache = true;
    } else {
      Channel& mc = ctx.channels[voice.channel & 31];
      double factor;
      if (sf) {
        factor = pitch_factor(tuning);
      } else {
        if (mc.bend_factor == 0.0) mc.bend_factor = pitch_factor(tuning + (bend - 8192) * sensitivity);
        factor = mc.bend_factor;
      }
      if (scale != 0) factor *= pitch_factor(scale);
      voice.frequency = clamp_to_int32(voice.orig_frequency * factor);
      keep_cache = voice.frequency == voice.orig_frequency;
    }
  } else {
    const int32_t offset =
        tuning + scale + voice.porta_offset * 32 + (bend - 8192) * sensitivity;
    voice.frequency = clamp_to_int32(voice.orig_frequency * pitch_factor(offset));
  }
  if (!keep_cache) leave_cache_copy(voice);

  int32_t inc =
      clamp_to_int32(increment_for(voice.frequency, *voice.sample, ctx.output.rate) + 0.5);
  if (voice.sample_increment < 0) inc = -inc;
  voice.sample_increment = inc;
}

int32_t vibrato_step(const RenderContext& ctx, Voice& voice, int backwards) {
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
  const double base = increment_for(voice.frequency, s, ctx.output.rate);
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
  // A SoundFont loop runs through the release, but that of sample mode 3
  // only while the key is held: released, the sample plays on to its end.
  if (voice.sf.active) {
    const bool held = voice.status & (VOICE_ON | VOICE_SUSTAINED);
    return s.zone->gen[SF_GEN_SAMPLE_MODES] == 3 && !held ? LOOP_NONE : LOOP_FORWARD;
  }
  if (!(s.wave_flags & WAVE_ENVELOPE) && !(voice.status & (VOICE_ON | VOICE_SUSTAINED))) {
    return LOOP_NONE;  // leaves its loop at note off and plays to the end
  }
  if (s.wave_flags & WAVE_PINGPONG) return LOOP_PINGPONG;  // never cached
  return LOOP_FORWARD;
}

ResampleOptions options_for(const RenderContext& ctx, const Voice& voice, LoopMode mode, int32_t step) {
  ResampleOptions o;
  o.mode = mode;
  o.four_point = !ctx.reduce_quality;
  o.whole_samples = voice.cache_entry != nullptr && mode != LOOP_PINGPONG &&
                    (step == 4096 || step == -4096);
  return o;
}

// n samples at the voice's own step into out; fewer when the sample ends.
int plain_piece(const RenderContext& ctx, Voice& voice, LoopMode mode, int16_t* out, int n) {
  const ResampleSource src = resample_source(*voice.sample);
  const int made = resample_span(src, options_for(ctx, voice, mode, voice.sample_increment),
                                 &voice.sample_offset, &voice.sample_increment, out, n);
  if (mode == LOOP_NONE && voice.sample_offset >= src.wave_length) voice.timeout = 1;
  return made;
}

// The same, with the step renewed every vibrato_control_ratio + 1 samples.
int vibrato_piece(const RenderContext& ctx, Voice& voice, LoopMode mode, int16_t* out, int n) {
  if (voice.cache_entry) {
    leave_cache_copy(voice);
    recompute_frequency(ctx, voice);
  }
  const ResampleSource src = resample_source(*voice.sample);
  ResampleOptions options = options_for(ctx, voice, mode, 0);
  int32_t step = voice.sample_increment;
  int made = 0;
  while (made < n) {
    int stretch;
    if (voice.vibrato_counter <= 0) {
      voice.vibrato_counter = std::max(voice.vibrato_control_ratio, 0);
      step = vibrato_step(ctx, voice, step < 0);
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

int modulated_piece(const RenderContext& ctx, Voice& voice, LoopMode mode, int16_t* out, int n) {
  return voice.vibrato_control_ratio != 0 ? vibrato_piece(ctx, voice, mode, out, n)
                                                : plain_piece(ctx, voice, mode, out, n);
}

// Glides towards the note in steps of porta_step every porta_control_ratio
// samples, filling the work buffer in pieces.
int portamento_pieces(const RenderContext& ctx, Voice& voice, LoopMode mode, int n) {
  while (work.fill < n) {
    if (voice.porta_counter <= 0) {
      const int32_t step = std::max(voice.porta_step, 1);
      if (std::abs(voice.porta_offset) <= step) {
        voice.porta_offset = 0;
      } else {
        voice.porta_offset += voice.porta_offset > 0 ? -step : step;
      }
      if (voice.porta_offset == 0) voice.porta_control_ratio = 0;
      recompute_frequency(ctx, voice);
      if (voice.porta_control_ratio <= 0) {
        voice.porta_control_ratio = 0;
        voice.porta_offset = 0;
        work.fill += modulated_piece(ctx, voice, mode, work.data + work.fill, n - work.fill);
        return work.fill;
      }
      voice.porta_counter = voice.porta_control_ratio;
    }
    const int want = std::min(voice.porta_counter, n - work.fill);
    const int got = modulated_piece(ctx, voice, mode, work.data + work.fill, want);
    voice.porta_counter -= got;
    work.fill += got;
    if (mode == LOOP_NONE && (got < want || voice.status == VOICE_FREE)) break;
  }
  return work.fill;
}

}  // namespace

const int16_t* resample_voice(const RenderContext& ctx, Voice& voice, int* n) {
  int want = std::clamp(*n, 0, RESAMPLE_MAX);
  if (!voice.sample || !voice.sample->wave || want == 0) {
    *n = 0;
    return work.data;
  }
  LoopMode mode = loop_mode_of(voice);
  if (voice.cache_entry && mode == LOOP_NONE && (voice.sample->wave_flags & WAVE_LOOP)) {
    // Leaving the loop (a sample without envelope at note off): the rest
    // of the source after its loop is not in the copy.
    leave_cache_copy(voice);
    recompute_frequency(ctx, voice);
    mode = loop_mode_of(voice);
  }
  const Sample& s = *voice.sample;

  // A sample already at the output rate and pitch (a pre-resampled one)
  // playing unbent is used as it is.
  if (mode == LOOP_NONE && s.recorded_rate == ctx.output.rate &&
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
    *n = portamento_pieces(ctx, voice, mode, want);
  } else {
    *n = modulated_piece(ctx, voice, mode, work.data, want);
  }
  work.fill = 0;
  return work.data;
}
