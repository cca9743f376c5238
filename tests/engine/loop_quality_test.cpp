// How cleanly looped samples sound: a sine held in a loop of whole periods
// must come out as pure as the same sine read straight from a long sample,
// with every form of the kernels, both interpolations, every kind of loop,
// at pitches that put the loop points at every fraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "engine/mix_kernels.h"
#include "engine/resample.h"
#include "engine/resample_cache.h"
#include "instruments/tonebank.h"
#include "output/play_mode.h"
#include "voice_fixture.h"

namespace {

constexpr int PERIOD = 16;
constexpr double AMP = 16000;

// The best fit of offset + cosine + sine at `cycles` per sample, against
// the rest: 10 log10(power of the tone / power of the rest).
double sinad(const std::vector<int16_t>& x, double cycles) {
  const double w = 2 * M_PI * cycles;
  double m[3][4] = {};
  double total = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double basis[3] = {1.0, std::cos(w * i), std::sin(w * i)};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
      m[r][3] += basis[r] * x[i];
    }
    total += static_cast<double>(x[i]) * x[i];
  }
  const double projections[3] = {m[0][3], m[1][3], m[2][3]};
  for (int r = 0; r < 3; ++r) {
    const double p = m[r][r];
    for (int c = r; c < 4; ++c) m[r][c] /= p;
    for (int k = 0; k < 3; ++k) {
      if (k == r) continue;
      const double f = m[k][r];
      for (int c = r; c < 4; ++c) m[k][c] -= f * m[r][c];
    }
  }
  const double offset = m[0][3] * projections[0];
  const double fitted = offset + m[1][3] * projections[1] + m[2][3] * projections[2];
  return 10 * std::log10((fitted - offset) / std::max(total - fitted, 1e-9));
}

// The same at the best frequency within a millionth of `cycles`: a copy's
// loop turns at its length rounded to 1/4096 sample, which moves its pitch
// by about 10^-7 (no ear hears it, a fit at the exact pitch does).
double sinad_near(const std::vector<int16_t>& x, double cycles) {
  double a = cycles * (1 - 1e-6), b = cycles * (1 + 1e-6);
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c1 = b - g * (b - a), c2 = a + g * (b - a);
  double s1 = sinad(x, c1), s2 = sinad(x, c2);
  for (int i = 0; i < 20; ++i) {
    if (s1 > s2) {
      b = c2, c2 = c1, s2 = s1;
      c1 = b - g * (b - a);
      s1 = sinad(x, c1);
    } else {
      a = c1, c1 = c2, s1 = s2;
      c2 = a + g * (b - a);
      s2 = sinad(x, c2);
    }
  }
  return std::max(s1, s2);
}

// `frames` frames of the wave (a sine, or a cosine, which is symmetric
// about every whole period) and a guard frame repeating the last, as the
// loaders leave it.
std::vector<int16_t> wave_data(int frames, bool cosine) {
  std::vector<int16_t> d(frames + 1);
  for (int i = 0; i < frames; ++i) {
    const double phase = 2 * M_PI * i / PERIOD;
    d[i] = static_cast<int16_t>(std::lround(AMP * (cosine ? std::cos(phase) : std::sin(phase))));
  }
  d[frames] = d[frames - 1];
  return d;
}

struct LoopKind {
  const char* name;
  LoopMode mode;
  bool cosine;
  int frames, begin, end;  // in frames
  int junk;                // frames from here on are zero (0: none)
};

// A ping-pong loop turns on its end frame; a forward loop's end frame is
// the first after it.
const LoopKind LOOPS[] = {
    {"forward loop to the data's end", LOOP_FORWARD, false, 4000, 800, 4000, 0},
    {"forward loop of one period", LOOP_FORWARD, false, 816, 800, 816, 0},
    {"forward loop before other data", LOOP_FORWARD, false, 4100, 800, 4000, 4000},
    {"ping-pong loop before other data", LOOP_PINGPONG, true, 4100, 800, 4000, 4001},
    {"ping-pong loop of one period", LOOP_PINGPONG, true, 900, 800, 816, 817},
};

// Notes 95, 100 and 105 for a root of 44100 / 16 Hz, at 44100 Hz.
const int32_t STEPS[] = {2936, 3919, 5231};

// `count` outputs from the start of the source, asked for in pieces of
// varying size as voices ask for them.
std::vector<int16_t> play(const ResampleSource& src, LoopMode mode, bool four_point, int32_t step,
                          int count) {
  std::vector<int16_t> out(count);
  ResampleOptions options;
  options.mode = mode;
  options.four_point = four_point;
  SamplePos offset = 0;
  int32_t inc = step;
  int done = 0;
  for (int piece = 1; done < count; piece = piece * 3 % 1021 + 1) {
    const int n = std::min(piece, count - done);
    EXPECT_EQ(resample_span(src, options, &offset, &inc, out.data() + done, n), n);
    done += n;
  }
  return out;
}

ResampleSource source_of(const std::vector<int16_t>& d, int frames, int begin, int end) {
  ResampleSource s;
  s.data = d.data();
  s.wave_length = SamplePos{frames} << FRACTION_BITS;
  s.loop_begin = SamplePos{begin} << FRACTION_BITS;
  s.loop_finish = SamplePos{end} << FRACTION_BITS;
  return s;
}

class KernelChoice : public testing::Test {
 protected:
  void TearDown() override { use_kernels(nullptr); }
};

TEST_F(KernelChoice, LoopedSineIsAsCleanAsTheUnloopedOne) {
  constexpr int COUNT = 30000;
  const int long_frames = COUNT * 2;
  for (const KernelTable* const* t = runnable_kernels(); *t; ++t) {
    use_kernels(*t);
    for (bool four_point : {true, false}) {
      for (const LoopKind& loop : LOOPS) {
        std::vector<int16_t> looped = wave_data(loop.frames, loop.cosine);
        if (loop.junk > 0) std::fill(looped.begin() + loop.junk, looped.end(), 0);
        const std::vector<int16_t> straight = wave_data(long_frames, loop.cosine);
        for (int32_t step : STEPS) {
          SCOPED_TRACE(std::string((*t)->name) + (four_point ? ", 4-point, " : ", linear, ") +
                       loop.name + ", step " + std::to_string(step));
          const double cycles = step / 4096.0 / PERIOD;
          const double reference =
              sinad(play(source_of(straight, long_frames, 0, 0), LOOP_NONE, four_point, step, COUNT),
                    cycles);
          const double got = sinad(play(source_of(looped, loop.frames, loop.begin, loop.end),
                                        loop.mode, four_point, step, COUNT),
                                   cycles);
          // The unlooped figure is the interpolation's own.
          EXPECT_GT(reference, four_point ? 65 : 40);
          EXPECT_NEAR(got, reference, 1.0);
        }
      }
    }
  }
}

// The pre-resampling cache against the voices: a copy of each looped sine
// at each note, read as cached voices read it (step 4096, whole samples,
// fractional wraps), is as clean as the source played live.
class CacheQuality : public KernelChoice {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    saved_output_ = engine.output;
    PlayMode mode = wav_play_mode;
    mode.rate = 44100;
    set_engine_output(output_format_of(mode));
    reset_frequency_table();
    reset_resample_cache();
  }
  void TearDown() override {
    settings = saved_settings_;
    set_engine_output(saved_output_);
    reset_resample_cache();
    KernelChoice::TearDown();
  }

 private:
  Settings saved_settings_;
  OutputFormat saved_output_;
};

TEST_F(CacheQuality, CopiesOfLoopsSoundAsCleanAsTheLiveVoice) {
  constexpr int COUNT = 30000;
  for (const KernelTable* const* t = runnable_kernels(); *t; ++t) {
    use_kernels(*t);
    for (const LoopKind& loop : LOOPS) {
      if (loop.mode != LOOP_FORWARD) continue;  // ping-pong loops are not cached
      std::vector<int16_t> data = wave_data(loop.frames, loop.cosine);
      if (loop.junk > 0) std::fill(data.begin() + loop.junk, data.end(), 0);
      Sample s;
      s.set_wave_with_guard(data);
      s.wave_length = SamplePos{loop.frames} << FRACTION_BITS;
      s.loop_begin = SamplePos{loop.begin} << FRACTION_BITS;
      s.loop_finish = SamplePos{loop.end} << FRACTION_BITS;
      s.wave_flags = WAVE_LOOP;
      s.recorded_rate = 44100;
      s.pitch_freq = 44100 * 1000 / PERIOD;
      for (int note : {95, 100, 105}) {
        reset_resample_cache();
        CacheEntry* e = cache_entry_for(&s, note);
        ASSERT_EQ(resample_entry(*e), 0);
        const Sample& copy = *e->resampled;
        const int32_t step =
            static_cast<int32_t>(increment_for(freq_table[note], s, 44100) + 0.5);
        const double cycles = step / 4096.0 / PERIOD;
        for (bool four_point : {true, false}) {
          SCOPED_TRACE(std::string((*t)->name) + (four_point ? ", 4-point, " : ", linear, ") +
                       loop.name + ", note " + std::to_string(note));
          const double live = sinad(play(resample_source(s), LOOP_FORWARD, four_point, step, COUNT),
                                    cycles);
          // Read as a cached voice reads it.
          std::vector<int16_t> cached(COUNT);
          ResampleOptions options;
          options.mode = LOOP_FORWARD;
          options.four_point = four_point;
          options.whole_samples = true;
          SamplePos offset = 0;
          int32_t inc = 4096;
          for (int done = 0; done < COUNT; done += 1000) {
            ASSERT_EQ(resample_span(resample_source(copy), options, &offset, &inc,
                                    cached.data() + done, 1000),
                      1000);
          }
          const double got = sinad_near(cached, cycles);
          if (four_point) {
            EXPECT_NEAR(got, live, 1.0);
          } else {
            EXPECT_GT(got, live - 1.0);  // copies are made with 4 points
          }
        }
      }
    }
  }
}

// A voice on a cached copy sounds as the live voice does, and when it can
// no longer use the copy (its pitch moves, or a sample without envelope
// leaves its loop at note off) it goes on in the source from the same place.
class CachedVoice : public voice_test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    settings.cache_size = 1 << 20;
    reset_frequency_table();
    reset_resample_cache();
  }
  void TearDown() override {
    reset_resample_cache();
    EngineFixture::TearDown();
  }
};

TEST_F(CachedVoice, GoesOnInTheSourceWhenItLeavesItsCopy) {
  const std::vector<int16_t> data = wave_data(4000, false);
  Sample source;
  source.set_wave_with_guard(data);
  source.wave_length = 4000 * FRACTION_ONE;
  source.loop_begin = 800 * FRACTION_ONE;
  source.loop_finish = 4000 * FRACTION_ONE;
  source.wave_flags = WAVE_LOOP;  // no envelope: leaves its loop at note off
  source.recorded_rate = 44100;
  source.pitch_freq = 44100 * 1000 / PERIOD;
  source.gain = 1.0;
  CacheEntry* entry = cache_entry_for(&source, 100);
  ASSERT_EQ(resample_entry(*entry), 0);

  struct Stage {
    const char* what;
    std::vector<int32_t> frames;
    const Sample* sample;
  };
  // Held past several turns of the copy's loop; then bent, or released.
  auto play = [&](bool cached, bool bend) {
    reset();
    settings.cache_size = 1 << 20;
    std::vector<Stage> stages;
    start(0, cached ? *entry->resampled : source, 100);
    if (cached) voices()[0].cache_entry = entry;
    stages.push_back({"held", render(20000), voices()[0].sample});
    if (bend) {
      channels()[0].pitch_bend = 8192 + 1000;
      channels()[0].bend_factor = 0.0;
      recompute_frequency(render_context(engine), voices()[0]);
      stages.push_back({"bent", render(5000), voices()[0].sample});
    } else {
      release_voice(engine, 0);
      stages.push_back({"released", render(3000), voices()[0].sample});
    }
    return stages;
  };
  for (bool bend : {true, false}) {
    const std::vector<Stage> live = play(false, bend);
    const std::vector<Stage> cached = play(true, bend);
    EXPECT_EQ(cached[0].sample, entry->resampled);
    EXPECT_EQ(cached[1].sample, &source);
    for (size_t k = 0; k < live.size(); ++k) {
      SCOPED_TRACE(live[k].what);
      ASSERT_EQ(live[k].frames.size(), cached[k].frames.size());
      double power = 0, difference = 0;
      for (size_t i = 0; i < live[k].frames.size(); ++i) {
        const double a = live[k].frames[i], b = cached[k].frames[i];
        power += a * a;
        difference += (a - b) * (a - b);
      }
      ASSERT_GT(power, 0);
      EXPECT_GT(10 * std::log10(power / std::max(difference, 1.0)), 60) << "apart";
    }
  }
}

}  // namespace
