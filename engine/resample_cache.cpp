#include "engine/resample_cache.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/memory.h"
#include "common/messages.h"
#include "common/settings.h"
#include "engine/engine_state.h"
#include "engine/resample.h"
#include "engine/voice_links.h"

ResampleCache resample_cache;

namespace {

ResampleCache& cache = resample_cache;

// Positions of a copy must fit the 12-fraction-bit range of 32 bits.
constexpr double POSITION_LIMIT = 2147483647.0;

// Values the memory may hold now: the setting is read at every fill.
int64_t capacity_values() {
  return std::min<int64_t>(cache.allocated_values, std::max<int64_t>(settings.cache_size, 0) / 2);
}

unsigned chain_of(const Sample* sample, int note) {
  return static_cast<unsigned>(
      (reinterpret_cast<uintptr_t>(sample) + static_cast<uintptr_t>(note)) % CACHE_HASH_SIZE);
}

inline int16_t clip16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// Cubic Lagrange through the samples around j, in real arithmetic; the
// sample before the first repeats the first.
int16_t lagrange_at(const int16_t* d, SamplePos p) {
  const SamplePos j = p >> 12;
  const double xm1 = d[j > 0 ? j - 1 : 0], x0 = d[j], x1 = d[j + 1], x2 = d[j + 2];
  const double t = static_cast<double>(p & 4095) / 4096.0;
  const double y = x0 + t / 6.0 *
                            ((6 * x1 - 3 * x0 - 2 * xm1 - x2) +
                             t * ((3 * x1 + 3 * xm1 - 6 * x0) + t * (x2 + 3 * x0 - 3 * x1 - xm1)));
  return clip16(static_cast<int32_t>(std::clamp(y, -32768.0, 32767.0)));
}

const char* const NOTE_NAMES[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                    "F#", "G",  "G#", "A",  "A#", "B"};

}  // namespace

bool sample_is_native(const Sample& s) {
  return s.recorded_rate == output_rate() && s.pitch_freq == note_frequency(s.fixed_note);
}

void reset_resample_cache() {
  const int64_t bytes = settings.cache_size & ~int64_t{1};
  if (!cache.memory && bytes > 0) {
    cache.memory.reset(static_cast<int16_t*>(checked_large_alloc(static_cast<size_t>(bytes))));
    cache.allocated_values = bytes / 2;
  }
  cache.cache_used = 0;
  std::fill(std::begin(cache.hash), std::end(cache.hash), nullptr);
  for (auto& row : cache.note_entry) std::fill(std::begin(row), std::end(row), nullptr);
  for (auto& row : cache.note_start) std::fill(std::begin(row), std::end(row), 0);
  cache.entries.clear();
  cache.copies.clear();
}

CacheEntry* cache_entry_for(const Sample* sample, int note) {
  CacheEntry*& chain = cache.hash[chain_of(sample, note)];
  for (CacheEntry* e = chain; e; e = e->next)
    if (e->note == note && e->sample == sample) return e;
  CacheEntry& e = cache.entries.emplace_back();
  e.note = note;
  e.sample = sample;
  e.next = chain;
  chain = &e;
  return &e;
}

void cache_note_on_sample(int channel, int note, const Sample* sample, int64_t t) {
  if (!sample || (sample->wave_flags & WAVE_PINGPONG) || sample_is_native(*sample)) return;
  channel &= 31;
  note &= 127;
  if (cache.note_entry[channel][note]) cache_note_off(channel, note, t);
  cache.note_entry[channel][note] = cache_entry_for(sample, note);
  cache.note_start[channel][note] = t;
}

void cache_note_off(int channel, int note, int64_t t) {
  channel &= 31;
  note &= 127;
  CacheEntry* e = cache.note_entry[channel][note];
  if (!e) return;
  const Sample& s = *e->sample;
  if (sample_is_native(s)) return;
  int64_t d = t - cache.note_start[channel][note];
  if (d >= 0) {
    if (!(s.wave_flags & WAVE_LOOP)) {
      // A sample without a loop sounds no longer than its own length.
      const double whole = static_cast<double>(s.pitch_freq) * output_rate() /
                           (static_cast<double>(s.recorded_rate) * note_frequency(note)) *
                           static_cast<double>(s.wave_length >> 12);
      if (whole < static_cast<double>(d)) d = static_cast<int64_t>(whole);
    }
    e->play_time += d;
  }
  cache.note_entry[channel][note] = nullptr;
}

void cache_channel_off(int channel, int64_t t) {
  for (int k = 0; k < 128; ++k) cache_note_off(channel, k, t);
}

namespace {

// The source step of a copy: the step a voice takes through the source at
// the note, rounded as the voice rounds it, so that the copy plays at
// exactly the voice's pitch; 0 when there is none.
int64_t copy_step(const Sample& s, int note) {
  const double exact = increment_for(note_frequency(note), s, output_rate()) + 0.5;
  if (!(exact >= 1.0) || exact >= POSITION_LIMIT) return 0;
  return static_cast<int64_t>(exact);
}

bool forward_loop(const Sample& s) {
  return (s.wave_flags & WAVE_LOOP) && !(s.wave_flags & WAVE_PINGPONG) &&
         s.loop_finish > s.loop_begin && s.loop_begin >= 0;
}

}  // namespace

ResampledSize resampled_size(const Sample& s, int note) {
  ResampledSize r;
  const int64_t step = copy_step(s, note);
  if (step == 0 || s.wave_length <= 0) return r;
  // Copy positions are 12-bit fixed point in 64 bits; the copy must also
  // fit the memory's count of values.
  const double most = static_cast<double>(int64_t{1} << 40);
  if (static_cast<double>(s.wave_length) / static_cast<double>(step) >= most) return r;
  r.step = static_cast<double>(step) / 4096.0;
  if (!forward_loop(s)) {
    // Every output position i x step before the source's end.
    const int64_t count = (s.wave_length + step - 1) / step;
    r.loop_begin = 0;
    r.loop_end = r.length = count * FRACTION_ONE;
    return r;
  }
  // The copy's loop starts two samples after the first copy sample at or
  // past the source loop's start: the two samples before the copy's loop
  // are then samples of the loop as well, the neighbours an interpolation
  // after a wrap reads.
  const int64_t begin = (s.loop_begin + step - 1) / step + 2;
  const double turn = static_cast<double>(s.loop_finish - s.loop_begin) * 4096.0 /
                      static_cast<double>(step);  // one source turn, 12-bit copy units
  // Short loops are repeated until the copy's loop is at least 1024 samples.
  double turns = 1.0;
  if (turn < 1024.0 * 4096.0) turns = std::trunc(1024.0 * 4096.0 / turn + 0.0001) + 2.0;
  const double length = turns * turn;
  if (length >= most * 4096.0 || static_cast<double>(begin) >= most) return r;
  // The loop keeps its fraction: the copy turns at exactly `turns` turns of
  // the source, so its phase never drifts from the source's.
  r.loop_begin = begin * FRACTION_ONE;
  r.loop_end = r.loop_begin + std::llround(length);
  // The interpolation near the loop end reads three samples past it.
  r.length = ((r.loop_end >> FRACTION_BITS) + 4) * FRACTION_ONE;
  return r;
}

SamplePos copy_position_in_source(const CacheEntry& entry, SamplePos offset) {
  const Sample& s = *entry.sample;
  const int64_t step = copy_step(s, entry.note);
  SamplePos p = static_cast<SamplePos>(
      (static_cast<__int128>(std::max<SamplePos>(offset, 0)) * step) >> FRACTION_BITS);
  if (forward_loop(s) && p >= s.loop_finish) {
    p = s.loop_begin + (p - s.loop_begin) % (s.loop_finish - s.loop_begin);
  }
  return p;
}

int resample_entry(CacheEntry& entry) {
  const Sample& src = *entry.sample;
  const ResampledSize size = resampled_size(src, entry.note);
  if (size.length == 0) return 1;
  const int64_t n = size.length >> 12;
  if (capacity_values() < cache.cache_used + n + 1) return 1;

  Sample& copy = cache.copies.emplace_back(src);
  copy.wave_storage.reset();
  copy.owns_wave = 0;
  int16_t* out = cache.memory.get() + cache.cache_used;
  copy.wave = out;

  // The copy is what a voice playing the source at the note with 4-point
  // interpolation produces (the loop continuing the wave), for as long as
  // the copy reaches past its own loop end.
  ResampleOptions options;
  options.mode = forward_loop(src) ? LOOP_FORWARD : LOOP_NONE;
  options.four_point = true;
  SamplePos offset = 0;
  int32_t step = static_cast<int32_t>(copy_step(src, entry.note));
  int64_t made = 0;
  while (made < n) {
    const int piece = static_cast<int>(std::min<int64_t>(n - made, 1 << 20));
    const int got = resample_span(resample_source(src), options, &offset, &step, out + made, piece);
    made += got;
    if (got < piece) break;
  }
  std::fill(out + made, out + n + 1, made > 0 ? out[made - 1] : int16_t{0});  // and the guard

  copy.loop_begin = size.loop_begin;
  copy.loop_finish = size.loop_end;
  copy.wave_length = size.length;
  copy.pitch_freq = note_frequency(entry.note);
  copy.recorded_rate = output_rate();
  entry.resampled = &copy;
  cache.cache_used += n + 1;
  return 0;
}

ScaledAmount scale_amount(int64_t samples) {
  if (samples >= 1048576) return {static_cast<double>(samples) / 1048576.0, 'M'};
  return {static_cast<double>(samples) / 1024.0, 'K'};
}

void fill_resample_cache() {
  int64_t total = 0, kept_time = 0;
  std::vector<CacheEntry*> kept;
  for (CacheEntry*& chain : cache.hash) {
    CacheEntry* rebuilt = nullptr;
    for (CacheEntry* e = chain; e;) {
      CacheEntry* next = e->next;
      total += e->play_time;
      if (e->play_time > 0) {
        const SamplePos length = resampled_size(*e->sample, e->note).length;
        if (length > 0) {
          e->cost = static_cast<double>(length) / static_cast<double>(e->play_time);
          e->next = rebuilt;
          rebuilt = e;
          kept_time += e->play_time;
        }
      }
      e = next;
    }
    chain = rebuilt;
    for (CacheEntry* e = chain; e; e = e->next) kept.push_back(e);
  }
  const int64_t keys = static_cast<int64_t>(kept.size());
  if (keys == 0) {
    ctl_message(MSG_INFO, LEVEL_VERBOSE, "No pre-resampling cache hit");
    return;
  }
  if (kept_time > capacity_values())
    std::stable_sort(kept.begin(), kept.end(),
                     [](const CacheEntry* a, const CacheEntry* b) { return a->cost < b->cost; });

  int64_t failures = 0, covered = 0;
  for (CacheEntry* e : kept) {
    if (resample_entry(*e) == 1)
      ++failures;
    else
      covered += e->play_time;
  }
  const ScaledAmount c = scale_amount(covered), t = scale_amount(total);
  ctl_message(
      MSG_INFO, LEVEL_NOISY, "Resample cache: Key %d/%d(%.1f%%) Sample %.1f%c/%.1f%c(%.1f%%)",
      static_cast<int>(keys - failures), static_cast<int>(keys),
      static_cast<double>(keys - failures) * 100.0 / static_cast<double>(keys), c.value, c.unit,
      t.value, t.unit, static_cast<double>(covered) * 100.0 / static_cast<double>(total));

  if (failures > 0) {
    for (CacheEntry*& chain : cache.hash) {
      CacheEntry* rebuilt = nullptr;
      for (CacheEntry* e = chain; e;) {
        CacheEntry* next = e->next;
        if (e->resampled) {
          e->next = rebuilt;
          rebuilt = e;
        }
        e = next;
      }
      chain = rebuilt;
    }
  }
}

CacheEntry* find_cache_entry(const Sample* sample, int note) {
  if (!sample || sample->vib_period != 0 || (sample->wave_flags & WAVE_PINGPONG) ||
      sample_is_native(*sample))
    return nullptr;
  for (CacheEntry* e = cache.hash[chain_of(sample, note)]; e; e = e->next)
    if (e->note == note && e->sample == sample) return e->resampled ? e : nullptr;
  return nullptr;
}

void pre_resample_sample(Sample& s) {
  const int note = s.fixed_note;
  const double f = note_frequency(note);
  ctl_message(MSG_INFO, LEVEL_DEBUG, " * pre-resampling for note %d (%s%d)", note,
              NOTE_NAMES[((note % 12) + 12) % 12], (note & 127) / 12);
  const double r = static_cast<double>(s.pitch_freq) * output_rate() /
                   (static_cast<double>(s.recorded_rate) * f);
  const double scaled = static_cast<double>(s.wave_length) * r;
  const SamplePos A = scaled < POSITION_LIMIT && scaled >= 0 ? static_cast<SamplePos>(scaled) : 0;
  const int64_t n = A >> 12;
  // The step divides by n - 1: a copy shorter than two samples is not made.
  // The interpolation reads two samples past its position, which a source of
  // one sample (and its guard) does not have.
  if (!(scaled < POSITION_LIMIT) || n < 2 || !s.wave || (s.wave_length >> 12) < 2) {
    ctl_message(MSG_INFO, LEVEL_DEBUG, " *** Can't pre-resampling for note %d", note);
    return;
  }
  const SamplePos step = (s.wave_length - FRACTION_ONE) / (n - 1);
  if (A + step >= static_cast<SamplePos>(POSITION_LIMIT)) {
    ctl_message(MSG_INFO, LEVEL_DEBUG, " *** Can't pre-resampling for note %d", note);
    return;
  }

  const int16_t* src = s.wave;
  std::vector<int16_t> out(static_cast<size_t>(n) + 1);
  out[0] = src[0];
  SamplePos p = step;
  for (int64_t i = 1; i <= n - 3; ++i, p += step) out[i] = lagrange_at(src, p);
  p = (n - 2) * step;
  const int16_t v = (p & 4095) ? interpolate_linear(src, p) : src[p >> 12];
  out[n - 2] = v;
  out[n - 1] = static_cast<int16_t>(v / 2);
  out[n] = static_cast<int16_t>(v / 2 / 2);

  s.wave_length = A;
  s.loop_begin = static_cast<SamplePos>(static_cast<double>(s.loop_begin) * r);
  s.loop_finish = static_cast<SamplePos>(static_cast<double>(s.loop_finish) * r);
  s.set_wave_with_guard(std::move(out));
  s.pitch_freq = note_frequency(note);
  s.recorded_rate = output_rate();
  s.lowest_freq = note_frequency(0);
  s.highest_freq = note_frequency(127);
}
