#include "engine/resample_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/settings.h"
#include "engine/engine_state.h"
#include "engine/playback.h"
#include "engine/resample.h"
#include "instruments/tonebank.h"
#include "output/play_mode.h"
#include "support/capture_interface.h"

namespace {

// 44100 Hz output, equal temperament, an empty cache.
class CacheTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    saved_output_ = engine.output;
    set_rate(44100);
    reset_frequency_table();
    reset_resample_cache();
    capture_.record.verbosity = LEVEL_DEBUG_DETAIL;
  }
  void TearDown() override {
    settings = saved_settings_;
    set_engine_output(saved_output_);
    reset_resample_cache();
  }

  // A sample of `values` (the guard repeats the last) recorded at `rate`
  // with root `pitch` (milli-Hz); loop points in whole samples.
  static Sample make_sample(std::vector<int16_t> values, int32_t rate, int32_t pitch,
                            int loop_begin = -1, int loop_end = -1) {
    Sample s;
    s.recorded_rate = rate;
    s.pitch_freq = pitch;
    s.wave_length = static_cast<SamplePos>(values.size()) << FRACTION_BITS;
    s.loop_begin = 0;
    s.loop_finish = s.wave_length;
    if (loop_begin >= 0) {
      s.loop_begin = SamplePos{loop_begin} << FRACTION_BITS;
      s.loop_finish = SamplePos{loop_end} << FRACTION_BITS;
      s.wave_flags |= WAVE_LOOP;
    }
    values.push_back(values.back());
    s.set_wave_with_guard(std::move(values));
    return s;
  }

  static std::vector<int16_t> ramp(int n, int scale = 10) {
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i % 3000) * scale - 15000);
    return v;
  }

  // The engine's output at `rate`, stereo.
  static void set_rate(int32_t rate) {
    PlayMode mode = wav_play_mode;
    mode.rate = rate;
    set_engine_output(output_format_of(mode));
  }

  CaptureInterface capture_;
  CaptureScope scope_{capture_};

 private:
  Settings saved_settings_;
  OutputFormat saved_output_;
};

TEST_F(CacheTest, ShortLoopIsUnrolledToAtLeast1024Samples) {
  // Step 1 (output rate, root = note 60): a loop of 100 samples repeats
  // 11 more times, for a loop of 1200 samples in the copy.  The copy's loop
  // starts two samples into the source's, so that the two samples before it
  // are loop samples too; the copy ends three samples after its loop.
  const Sample s = make_sample(ramp(300), 44100, freq_table[60], 100, 200);
  const ResampledSize r = resampled_size(s, 60);
  EXPECT_EQ(r.step, 1.0);
  EXPECT_EQ(r.loop_begin, 102 * FRACTION_ONE);
  EXPECT_EQ(r.loop_end, 1302 * FRACTION_ONE);
  EXPECT_EQ(r.length, 1306 * FRACTION_ONE);

  // An octave up: half as many samples per loop turn.
  const ResampledSize up = resampled_size(s, 72);
  EXPECT_NEAR(up.step, 2.0, 1.0 / 4096);
  EXPECT_EQ(up.loop_begin, 52 * FRACTION_ONE);

  // A loop of 100.3 samples: 12 turns make 1203.6 samples, and the copy's
  // loop keeps the fraction so that it turns at the source's own length.
  Sample f = make_sample(ramp(300), 44100, freq_table[60], 100, 200);
  f.loop_finish += static_cast<SamplePos>(0.3 * 4096);
  const ResampledSize fr = resampled_size(f, 60);
  EXPECT_NEAR(static_cast<double>(fr.loop_end - fr.loop_begin),
              12.0 * static_cast<double>(f.loop_finish - f.loop_begin), 1.0);
  EXPECT_NE((fr.loop_end - fr.loop_begin) % FRACTION_ONE, 0);
}

// A copy holds exactly what a voice playing the source at the same note
// would produce, through the source loop's turns.
TEST_F(CacheTest, CopyPlaysWhatTheVoiceWouldPlay) {
  std::vector<int16_t> v(3000);
  for (int i = 0; i < 3000; ++i)
    v[i] = static_cast<int16_t>(std::sin(i * 0.05) * 20000 + (i * 7919) % 900);
  for (bool looping : {false, true}) {
    SCOPED_TRACE(looping ? "looping" : "not looping");
    Sample s = looping ? make_sample(v, 22050, freq_table[57], 500, 2900)
                       : make_sample(v, 22050, freq_table[57]);
    CacheEntry* e = cache_entry_for(&s, 64);
    ASSERT_EQ(resample_entry(*e), 0);
    const Sample& c = *e->resampled;

    SamplePos offset = 0;
    int32_t inc = static_cast<int32_t>(increment_for(freq_table[64], s, 44100) + 0.5);
    ResampleOptions options;
    options.mode = looping ? LOOP_FORWARD : LOOP_NONE;
    const int n = static_cast<int>(c.wave_length >> FRACTION_BITS);
    std::vector<int16_t> voice(n);
    ASSERT_EQ(resample_span(resample_source(s), options, &offset, &inc, voice.data(), n), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(c.wave[i], voice[i]) << i;
  }
}

TEST_F(CacheTest, CopyRepeatsTheLoopAndHoldsTheWavePastItsEnd) {
  Sample s = make_sample(ramp(300), 44100, freq_table[60], 100, 200);
  CacheEntry* e = cache_entry_for(&s, 60);
  ASSERT_EQ(resample_entry(*e), 0);
  const Sample& c = *e->resampled;
  EXPECT_EQ(c.recorded_rate, 44100);
  EXPECT_EQ(c.pitch_freq, freq_table[60]);
  EXPECT_EQ(c.loop_begin, 102 * FRACTION_ONE);
  EXPECT_EQ(c.loop_finish, 1302 * FRACTION_ONE);
  EXPECT_EQ(c.wave_length, 1306 * FRACTION_ONE);
  EXPECT_EQ(resample_cache.cache_used, 1307);
  // The source, its loop turned over and over, on past the copy's loop end
  // (where a turn of the copy's loop joins without a seam), then the guard.
  const int16_t* d = s.wave;
  for (int i = 0; i < 1306; ++i) ASSERT_EQ(c.wave[i], d[i < 200 ? i : 100 + (i - 100) % 100]) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.wave[1302 + i], c.wave[102 + i]) << i;
  EXPECT_EQ(c.wave[1306], c.wave[1305]);
}

TEST_F(CacheTest, StepLongerThanTheLoopWrapsByWholeLoops) {
  // A two-sample loop read four samples at a time: every read after the
  // first wrap is inside the loop.
  std::vector<int16_t> v(64, 0);
  v[10] = v[11] = v[12] = 1000;
  Sample s = make_sample(v, 44100, freq_table[48], 10, 12);
  CacheEntry* e = cache_entry_for(&s, 72);  // two octaves up: step 4
  ASSERT_EQ(resample_entry(*e), 0);
  const Sample& c = *e->resampled;
  const int n = static_cast<int>(c.wave_length >> FRACTION_BITS);
  ASSERT_GT(n, 1024);
  for (int i = 3; i < n; ++i) ASSERT_EQ(c.wave[i], 1000) << i;
}

// Loop ends with every fraction: the copy holds the samples that the
// interpolation reads past its loop end, and writes nothing beyond what it
// reserved.
TEST_F(CacheTest, CopyNeverWritesPastItsReservedArea) {
  for (int frac = 0; frac < 4096; frac += 61) {
    std::vector<int16_t> v(700, 3000);
    Sample s = make_sample(v, 44100, freq_table[60]);
    s.wave_flags |= WAVE_LOOP;
    s.loop_begin = 400 * FRACTION_ONE;
    s.wave_length = s.loop_finish = 500 * FRACTION_ONE + frac;
    reset_resample_cache();
    CacheEntry* e = cache_entry_for(&s, 60);
    const int64_t n = resampled_size(s, 60).length >> FRACTION_BITS;
    int16_t* area = resample_cache.memory.get();
    std::fill(area, area + n + 64, int16_t{-7});
    ASSERT_EQ(resample_entry(*e), 0);
    const int64_t used = resample_cache.cache_used;
    ASSERT_GE(used, n + 1);
    EXPECT_EQ(used, n + 1);
    EXPECT_EQ((e->resampled->loop_finish >> FRACTION_BITS) + 4, n);
    EXPECT_EQ(e->resampled->wave_length, n * FRACTION_ONE);
    for (int64_t i = 0; i < used; ++i) ASSERT_EQ(area[i], 3000) << frac << " " << i;
    for (int64_t i = used; i < n + 64; ++i) ASSERT_EQ(area[i], -7) << frac << " " << i;
  }
}

TEST_F(CacheTest, CopyThatDoesNotFitIsLeftOut) {
  Sample s = make_sample(ramp(3000), 22050, freq_table[60]);
  CacheEntry* e = cache_entry_for(&s, 60);
  settings.cache_size = 2 * 5000;  // the copy needs 6001 values
  EXPECT_EQ(resample_entry(*e), 1);
  EXPECT_EQ(e->resampled, nullptr);
  EXPECT_EQ(resample_cache.cache_used, 0);
}

TEST_F(CacheTest, NonLoopingPlayTimeIsLimitedToTheSampleLength) {
  // One second at its pitch, held for ten.
  Sample s = make_sample(std::vector<int16_t>(44100, 100), 44100, freq_table[60]);
  cache_note_on_sample(0, 60, &s, 1000);
  cache_note_off(0, 60, 1000 + 10 * 44100);
  CacheEntry* e = cache_entry_for(&s, 60);
  EXPECT_EQ(e->play_time, 44100);
  // Looping: all of it; a second note on the same key ends the first.
  s.wave_flags |= WAVE_LOOP;
  cache_note_on_sample(0, 60, &s, 0);
  cache_note_on_sample(0, 60, &s, 5000);
  cache_channel_off(0, 8000);
  EXPECT_EQ(e->play_time, 44100 + 8000);
  cache_note_off(0, 60, 9000);  // nothing is timed any more
  EXPECT_EQ(e->play_time, 44100 + 8000);
}

TEST_F(CacheTest, SamplesThatNeverEnterTheCache) {
  Sample native = make_sample(ramp(100), 44100, freq_table[0]);
  Sample pingpong = make_sample(ramp(100), 22050, freq_table[60], 10, 90);
  pingpong.wave_flags |= WAVE_PINGPONG;
  cache_note_on_sample(0, 60, &native, 0);
  cache_note_on_sample(1, 60, &pingpong, 0);
  cache_channel_off(0, 1000);
  cache_channel_off(1, 1000);
  EXPECT_TRUE(resample_cache.entries.empty());
  fill_resample_cache();
  EXPECT_TRUE(capture_.has_message("No pre-resampling cache hit"));
  EXPECT_FALSE(capture_.has_message_containing("Resample cache:"));
}

TEST_F(CacheTest, FillBuildsCopiesFindsThemAndReports) {
  Sample a = make_sample(ramp(2000), 22050, freq_table[60]);
  Sample b = make_sample(ramp(1000), 22050, freq_table[60], 100, 900);
  cache_note_on_sample(0, 60, &a, 0);
  cache_note_on_sample(1, 64, &b, 0);
  cache_channel_off(0, 2000000);
  cache_channel_off(1, 2000000);
  fill_resample_cache();
  const std::string report = capture_.all_text();
  // a: 2000 samples at half rate sound 4000; b loops for all 2000000.
  EXPECT_TRUE(capture_.has_message("Resample cache: Key 2/2(100.0%) Sample 1.9M/1.9M(100.0%)"))
      << report;
  CacheEntry* ea = find_cache_entry(&a, 60);
  ASSERT_NE(ea, nullptr);
  EXPECT_EQ(ea->resampled->wave_length, 4000 * FRACTION_ONE);
  EXPECT_NE(find_cache_entry(&b, 64), nullptr);
  EXPECT_EQ(find_cache_entry(&b, 65), nullptr);
  b.vib_period = 5;
  EXPECT_EQ(find_cache_entry(&b, 64), nullptr);
}

// Short of memory, the cheapest copies per unit of play time come first;
// one that does not fit is reported and dropped from the chains.
TEST_F(CacheTest, ShortMemoryBuildsTheCheapestAndDropsTheRest) {
  Sample big = make_sample(ramp(3000), 22050, freq_table[60]);    // 6000 values
  Sample small = make_sample(ramp(1500), 22050, freq_table[60]);  // 3000 values
  cache_note_on_sample(0, 60, &big, 0);
  cache_note_off(0, 60, 4000);  // cost 6000 / 4000 per sample of play
  cache_note_on_sample(1, 60, &small, 0);
  cache_note_off(1, 60, 3000);  // cost 3000 / 3000
  // Room for 6500 values: either copy alone would fit, not both.
  settings.cache_size = 2 * 6500;
  fill_resample_cache();
  EXPECT_TRUE(capture_.has_message("Resample cache: Key 1/2(50.0%) Sample 2.9K/6.8K(42.9%)"))
      << capture_.all_text();
  EXPECT_EQ(find_cache_entry(&big, 60), nullptr);
  EXPECT_NE(find_cache_entry(&small, 60), nullptr);
  int chained = 0;
  for (CacheEntry* head : resample_cache.hash)
    for (CacheEntry* e = head; e; e = e->next) ++chained;
  EXPECT_EQ(chained, 1);
}

TEST(CacheAmounts, ScaledForTheReport) {
  struct Case {
    int64_t samples;
    const char* shown;
  } cases[] = {
      {2000000, "1.9M"}, {5000, "4.9K"}, {1048576, "1.0M"}, {1048575, "1024.0K"}, {0, "0.0K"}};
  for (const Case& c : cases) {
    const ScaledAmount a = scale_amount(c.samples);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%c", a.value, a.unit);
    EXPECT_STREQ(text, c.shown) << c.samples;
  }
}

TEST_F(CacheTest, FixedNoteDrumIsConvertedToTheOutputRate) {
  set_rate(22050);
  std::vector<int16_t> v(1000);
  for (int i = 0; i < 1000; ++i) v[i] = static_cast<int16_t>(i * 20);
  Sample s = make_sample(v, 44100, freq_table[60]);
  s.fixed_note = 60;
  pre_resample_sample(s);
  EXPECT_TRUE(capture_.has_message(" * pre-resampling for note 60 (C5)"));
  EXPECT_EQ(s.wave_length, 500 * FRACTION_ONE);
  EXPECT_EQ(s.recorded_rate, 22050);
  EXPECT_EQ(s.pitch_freq, freq_table[60]);
  EXPECT_EQ(s.lowest_freq, freq_table[0]);
  EXPECT_EQ(s.highest_freq, freq_table[127]);
  EXPECT_TRUE(sample_is_native(s));
  // Every other source sample (step (1000 - 1) / 499 = 2 + 1/499), then the
  // last value halved twice.
  EXPECT_EQ(s.wave[0], 0);
  const SamplePos step = (1000 * FRACTION_ONE - FRACTION_ONE) / 499;
  for (int i = 1; i < 498; ++i) ASSERT_NEAR(s.wave[i], 20.0 * (i * step) / 4096.0, 1.0) << i;
  const int16_t last = s.wave[498];
  EXPECT_NEAR(last, 20.0 * (498 * step) / 4096.0, 1.0);
  EXPECT_EQ(s.wave[499], last / 2);
  EXPECT_EQ(s.wave[500], last / 2 / 2);
}

TEST_F(CacheTest, UpsamplingReadsNothingBeforeTheFirstSample) {
  // Recorded at 11025 Hz for 44100 Hz output: four times as long; the first
  // interpolated positions lie inside the first source sample.
  std::vector<int16_t> v(50, 1234);
  Sample s = make_sample(v, 11025, freq_table[40]);
  s.fixed_note = 40;
  pre_resample_sample(s);
  ASSERT_EQ(s.wave_length, 200 * FRACTION_ONE);
  for (int i = 0; i < 198; ++i) ASSERT_EQ(s.wave[i], 1234) << i;
}

TEST_F(CacheTest, PreResamplingThatCannotBeMadeLeavesTheSample) {
  struct Case {
    int32_t recorded_rate;
    int frames;
  } cases[] = {
      {44100 * 4, 4},  // shorter than two samples at the output rate
      {1, 1000},       // longer than positions can hold
      {11025, 1},      // one source sample: nothing to interpolate between
  };
  for (const Case& c : cases) {
    capture_.clear();
    Sample s = make_sample(std::vector<int16_t>(c.frames, 5), c.recorded_rate, freq_table[36]);
    s.fixed_note = 36;
    const SamplePos before = s.wave_length;
    const int16_t* data = s.wave;
    pre_resample_sample(s);
    EXPECT_TRUE(capture_.has_message(" *** Can't pre-resampling for note 36")) << c.recorded_rate;
    EXPECT_EQ(s.wave_length, before);
    EXPECT_EQ(s.wave, data);
  }
}

}  // namespace
