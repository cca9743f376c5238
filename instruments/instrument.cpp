/*
 * Moves sample data between files, memory and the engine. Data either arrive ready through the
 * set_wave methods or are fetched by a SampleDataLoader when ensure_sample_data is first asked for
 * them. forget_sample_data undoes that fetch, and the next ensure_sample_data call starts it
 * again. validate_sample checks or repairs the geometry that the file gave.
 */
#include "instruments/instrument.h"

#include <algorithm>

#include "common/messages.h"

void Sample::set_wave(std::vector<int16_t> data) {
  int16_t guard = 0;
  data.push_back(guard);
  wave_storage = std::make_shared<std::vector<int16_t>>(std::move(data));
  wave = wave_storage->data();
  owns_wave = 1;
}

void Sample::set_wave_with_guard(std::vector<int16_t> data) {
  // An empty vector may have a null data(), and a null wave means "not loaded", so one zero sample
  // stands in.
  if (data.empty()) data.push_back(0);
  wave_storage = std::make_shared<std::vector<int16_t>>(std::move(data));
  wave = wave_storage->data();
  owns_wave = 1;
}

bool ensure_sample_data(const Sample& s) {
  if (s.wave) return true;
  if (!s.pending_data) return false;
  std::shared_ptr<std::vector<int16_t>> data = s.pending_data->load();
  if (!data || data->empty()) return false;
  s.wave_storage = std::move(data);
  s.wave = s.wave_storage->data();
  return true;
}

size_t forget_sample_data(std::span<Instrument* const> instruments, size_t budget) {
  std::vector<SampleDataLoader*> loaders;
  size_t held = 0;
  for (const Instrument* instrument : instruments) {
    for (const Sample& s : instrument->samples) {
      SampleDataLoader* l = s.pending_data.get();
      if (!l || !l->kept_bytes() || std::find(loaders.begin(), loaders.end(), l) != loaders.end())
        continue;
      loaders.push_back(l);
      held += l->kept_bytes();
    }
  }
  // The total covers each loader once, and letting go is all or nothing: within the budget no
  // sample is touched.
  if (held <= budget) return 0;
  for (Instrument* instrument : instruments) {
    for (Sample& s : instrument->samples) {
      // Without a loader the data could not be read again, so such samples keep theirs.
      if (!s.pending_data) continue;
      s.wave = nullptr;
      s.wave_storage.reset();
    }
  }
  // Samples and loaders share ownership of the data, so memory is freed only after both have let
  // go.
  for (SampleDataLoader* l : loaders) l->forget();
  return held;
}

SampleLoadHooks sample_load_hooks;

bool validate_sample(Sample& s, const char* what) {
  if (s.wave_length < FRACTION_ONE) {
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "%s: empty sample skipped", what);
    return false;
  }
  if (s.recorded_rate <= 0 || s.pitch_freq <= 0) {
    ctl_message(MSG_WARNING, LEVEL_VERBOSE, "%s: sample with rate %d, root %d skipped", what,
                s.recorded_rate, s.pitch_freq);
    return false;
  }
  if (s.loop_begin < 0 || s.loop_begin >= s.loop_finish || s.loop_finish > s.wave_length) {
    if (s.wave_flags & WAVE_LOOP) {
      ctl_message(MSG_WARNING, LEVEL_VERBOSE, "%s: bad loop (%lld..%lld of %lld) dropped", what,
                  static_cast<long long>(s.loop_begin >> FRACTION_BITS),
                  static_cast<long long>(s.loop_finish >> FRACTION_BITS),
                  static_cast<long long>(s.wave_length >> FRACTION_BITS));
      s.wave_flags &= static_cast<uint8_t>(~(WAVE_LOOP | WAVE_PINGPONG | WAVE_SUSTAIN));
    }
    s.loop_begin = 0;
    s.loop_finish = s.wave_length;
  }
  return true;
}
