/*
 * Checks the low-pass filter that prepares a recording for a lower output rate. The tests go from
 * the tap values, through filtering a waveform in place, to a patch file loaded with the filter
 * switched on and off. Messages are part of the checked behaviour, so the sample tests use Noisy
 * to capture them at debug level.
 */
#include "engine/antialias.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/messages.h"
#include "engine/effects.h"
#include "instruments/gus_patch.h"
#include "support/capture_interface.h"
#include "support/test_paths.h"

namespace {

struct Noisy {
  CaptureInterface capture;
  CaptureScope scope{capture};
  Noisy() { capture.record.verbosity = LEVEL_DEBUG_DETAIL; }
};

TEST(AntialiasDesign, HalfRateTapsAreTheWindowedSinc) {
  // The taps are symmetric about the gap between 9 and 10, with no centre tap. Tap 10 lies half a
  // sample out: sin(pi/4)/(pi/2) = 0.4502, which the window lowers to 0.4479.
  double taps[ANTIALIAS_TAPS];
  antialias_design(0.5, taps);
  const double expected[10] = {0.447931, 0.143473,  -0.079393, -0.050077, 0.032792,
                               0.021393, -0.013520, -0.008041, 0.004308,  0.001885};
  double sum = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_NEAR(taps[10 + i], expected[i], 2e-6) << i;
    EXPECT_DOUBLE_EQ(taps[9 - i], taps[10 + i]) << i;
  }
  for (double t : taps) sum += t;
  EXPECT_NEAR(sum, 1.0015, 1e-4);
  EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520082, 1e-9);
}

// Covers an equal and a higher output rate: the data stays as it was, and the single message means
// no cutoff is reported.
TEST(AntialiasSample, RateAtOrAboveTheRecordingOnlyNotes) {
  for (int32_t output : {44100, 48000}) {
    Noisy noisy;
    std::vector<int16_t> wave = {100, -100, 100, -100, 30000};
    const auto before = wave;
    antialias_sample(wave.data(), 5, 44100, output);
    EXPECT_EQ(wave, before);
    ASSERT_EQ(noisy.capture.messages.size(), 1u);
    EXPECT_EQ(noisy.capture.messages[0].text, "Antialiasing: Fsample=44KHz");
  }
}

TEST(AntialiasSample, RemovesWhatTheOutputCannotCarry) {
  Noisy noisy;
  // DC plus a tone at the recording's Nyquist frequency, played at half rate.
  std::vector<int16_t> wave(400);
  // Even samples are 16000 and odd ones 0: a mean of 8000 plus a tone that flips on each sample.
  for (size_t i = 0; i < wave.size(); ++i)
    wave[i] = static_cast<int16_t>(8000 + (i % 2 ? -8000 : 8000));
  antialias_sample(wave.data(), 400, 44100, 22050);
  EXPECT_TRUE(noisy.capture.has_message("Antialiasing: cutoff=50.000000%"));
  EXPECT_FALSE(noisy.capture.has_message_containing("Saturation"));
  // Away from the ends: the DC passes (taps sum to 1.0015), the tone is gone.
  for (int i = 20; i < 380; ++i) ASSERT_NEAR(wave[i], 8012, 40) << i;
  // At the ends only the taps inside the waveform count.
  EXPECT_LT(wave[0], 7000);
}

TEST(AntialiasSample, ClipsOvershootAndReportsIt) {
  Noisy noisy;
  std::vector<int16_t> wave(200);
  // A full-scale square wave that switches every 50 samples leaves no headroom for ripple.
  for (size_t i = 0; i < wave.size(); ++i) wave[i] = (i / 50) % 2 ? -32768 : 32767;
  antialias_sample(wave.data(), 200, 44100, 40000);
  // The ripple after each edge overshoots full scale.
  EXPECT_TRUE(noisy.capture.has_message_containing("Saturation "));
  EXPECT_FALSE(noisy.capture.has_message("Saturation 0.000 %."));
}

// A patch loaded with -a is filtered through the installed hook.
TEST(AntialiasSample, PatchLoaderFiltersWithAntialiasingOn) {
  // Must run before the load, since the loader reaches the filter through this hook.
  install_output_effects();
  const std::string path = temp_dir() + "/aa.pat";
  const std::string command = "python3 '" + source_dir() + "/tools/make_patch.py' '" + path +
                              "' --sample wave=square,rate=44100,frames=2000,freq=5000";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};

  PatchOptions none;
  const PatchOptions options = resolve_patch_options(&none, false, 0);
  PatchConversion conversion;
  conversion.output_rate = 22050;
  conversion.antialiasing = true;
  Noisy noisy;
  auto filtered = load_patch_from_bytes(bytes, "aa.pat", options, conversion);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(noisy.capture.has_message("Antialiasing: Fsample=44KHz"));
  EXPECT_TRUE(noisy.capture.has_message("Antialiasing: cutoff=50.000000%"));

  conversion.antialiasing = false;
  // Same bytes and options with only the flag changed, so a difference in the data comes from the
  // filter.
  auto plain = load_patch_from_bytes(bytes, "aa.pat", options, conversion);
  ASSERT_TRUE(plain);
  const Sample& f = filtered->samples[0];
  const Sample& p = plain->samples[0];
  ASSERT_EQ(f.wave_length, p.wave_length);
  int differing = 0;
  // wave_length is fixed point; the shift gives whole frames. The equal lengths asserted above
  // keep both reads in range.
  for (SamplePos i = 0; i < (p.wave_length >> FRACTION_BITS); ++i)
    differing += f.wave[i] != p.wave[i];
  EXPECT_GT(differing, 1000);
}

}  // namespace
