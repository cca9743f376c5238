// The pre-resampling cache: copies of (sample, note) pairs recorded at the
// output rate and tuned exactly to the note, so that a voice playing such a
// pair unbent reads its copy one source sample per output sample.  A silent
// pass over each song measures how long every pair sounds; the copies that
// fit in a fixed memory area are then built, those with the least memory per
// unit of play time first.  Also the load-time conversion of fixed-note
// samples without a loop (drums) to the output rate.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "instruments/instrument.h"

constexpr int CACHE_HASH_SIZE = 251;

struct CacheEntry {
  int32_t note = 0;
  const Sample* sample = nullptr;  // the source sample as loaded
  int64_t play_time = 0;           // output samples during which the pair sounds
  double cost = 0.0;               // resampled length (12 fraction bits) / play_time
  Sample* resampled = nullptr;     // the pre-resampled copy, or null
  CacheEntry* next = nullptr;      // hash chain
};

// Geometry of a copy: source samples per output sample (the voice's own
// rounded step) and the copy's loop and length in 12-fraction-bit units;
// length 0 when it cannot be made.  The loop end keeps its fraction, and
// the copy holds the wave for three samples past it.
struct ResampledSize {
  double step = 0.0;
  SamplePos loop_begin = 0;
  SamplePos loop_end = 0;
  SamplePos length = 0;
};

struct ResampleCache {
  struct FreeDeleter {
    void operator()(int16_t* p) const { std::free(p); }
  };
  std::unique_ptr<int16_t[], FreeDeleter> memory;  // allocated at the first reset
  int64_t allocated_values = 0;
  int64_t cache_used = 0;  // values of the memory in use
  // Entries and copied sample records of the current song; the copies'
  // waveforms live in `memory`.
  std::deque<CacheEntry> entries;
  std::deque<Sample> copies;
  CacheEntry* hash[CACHE_HASH_SIZE] = {};
  // Per channel and note: the start time of the sounding note and the entry
  // it is timing.
  int64_t note_start[32][128] = {};
  CacheEntry* note_entry[32][128] = {};
};

extern ResampleCache resample_cache;

struct MidiEvent;

// Installs the pass where the playback loop runs it before a song and the
// lookup where the voices ask for copies.  Called once at start-up.
void install_resample_cache();

// The silent pass over one song's events (ending with ME_EOT), then the
// filling of the cache.
void build_resample_cache(MidiEvent* events);

// Allocates the memory on first use (settings.cache_size bytes, even), then
// empties the cache: no entries, no copies, nothing timed.
void reset_resample_cache();

// The entry whose copy plays `sample` at `note`, or null (also for samples
// with vibrato, ping-pong loops or already native to the output).
CacheEntry* find_cache_entry(const Sample* sample, int note);

// Load-time conversion of a non-looping fixed-note sample, in place, to the
// output rate at its fixed note's pitch.
void pre_resample_sample(Sample& sample);

// Whether the sample plays at the output rate and its fixed note's pitch
// as it is (such samples never enter the cache).
bool sample_is_native(const Sample& sample);

// The entry of (sample, note), made at the front of its chain when missing.
CacheEntry* cache_entry_for(const Sample* sample, int note);

// Timing during the pass.  note_on starts timing (channel, note) from t;
// note_off adds what sounded to its entry's play time.
void cache_note_on_sample(int channel, int note, const Sample* sample, int64_t t);
void cache_note_off(int channel, int note, int64_t t);
void cache_channel_off(int channel, int64_t t);

ResampledSize resampled_size(const Sample& sample, int note);
// The source position that a voice at `offset` in the entry's copy plays.
SamplePos copy_position_in_source(const CacheEntry& entry, SamplePos offset);
// Builds the copy of one entry: 0 built, 1 not built (no room or no size).
int resample_entry(CacheEntry& entry);
// Builds the copies that fit and reports the cache's use.
void fill_resample_cache();

// Amounts of samples as the report shows them: 1048576 and more as "M",
// less as "K", e.g. 2000000 as 1.9 with 'M'.
struct ScaledAmount {
  double value;
  char unit;
};
ScaledAmount scale_amount(int64_t samples);
