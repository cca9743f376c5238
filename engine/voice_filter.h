// A resonant two-pole low-pass for one voice, run on its resampled samples
// at the output rate.  The owner sets cutoff and resonance as often as it
// likes (once per control step); coefficients are made again only when
// they change.  The state is plain data: a voice copied or moved keeps it.
#pragma once

#include <cstdint>
#include <vector>

struct VoiceLowPass {
  bool on = false;  // off: process() passes the samples through
  double cutoff_hz = -1.0, peak_db = -1.0, rate = 0.0;  // what the coefficients were made for
  double q = 0.7071067811865476;                          // the biquad's Q for peak_db
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  // Cutoff in Hz (held within 20 Hz .. 0.45 x rate) and the height of the
  // resonance peak above the pass band in dB (0: no peak, a Butterworth
  // response).  Turns the filter on.
  void set(double cutoff_hz, double peak_db, double rate);
  // n samples from `in` into `out`, the filter on.  The output keeps the
  // samples' scale but not their 16-bit range: a resonance peak lifts a
  // full-scale sample above it (the voice's level comes after).
  void process(const int16_t* in, float* out, int n);
  // Forgets the past samples (a new note).
  void clear() { x1 = x2 = y1 = y2 = 0; }
  // Past outputs below 1e-20 become 0: a silent voice's state settles to 0
  // rather than to denormals (process() does it when it returns).
  void settle();
};

// A tracker module voice's low-pass from Impulse Tracker's cutoff and
// resonance (0..127 each; 127 with resonance 0 is no filter at all, which
// turns `filter` off).  The cutoff's -3 dB point and the resonance peak follow
// openmpt's renders of held white noise: about 237 Hz at 16, 904 Hz at 64,
// 3090 Hz at 112, and a peak of 0.158 dB a resonance step.
void set_module_filter(VoiceLowPass& filter, int cutoff, int resonance, double rate);

// The filters of several voices run side by side, eight in the lanes of one
// vector where the processor has AVX-512.  A voice's stream is the samples
// it would pass to process() one call after another, each call's
// coefficients with it; run() gives each stream's output as those calls
// would and leaves the filter's state where they would, except that the
// settling of past outputs below 1e-20 to 0 is done once, at the stream's
// end (outputs can differ only where a value lies within about 1e-20 of a
// whole number).
class LowPassBatch {
 public:
  static constexpr int LANES = 8;
  static constexpr int MOST_SAMPLES = 4096;  // in one stream

  // Starts a stream for `filter` (its state as it is now); false when LANES
  // streams are open (run() and clear() first).  A filter has one stream.
  bool begin(VoiceLowPass* filter);
  // Adds n samples to the last stream begun, with the filter's coefficients
  // as they are now (the filter is on: an off filter's samples are not
  // added); where they start in the stream's output, or -1 when they do not
  // fit.
  int32_t add(const int16_t* in, int n);
  // Filters the streams: side by side where the processor can, else (or
  // with side_by_side false) one after another.
  void run(bool side_by_side = true);
  int streams() const { return count_; }
  const float* output(int stream) const { return out_[stream]; }
  void clear() { count_ = 0; }

 private:
  void run_serial();
  void run_parallel();
  struct Piece {
    int32_t start, count;
    double b0, b1, b2, a1, a2;
  };
  VoiceLowPass* filter_[LANES] = {};
  std::vector<Piece> pieces_[LANES];
  int32_t length_[LANES] = {};
  int count_ = 0;
  alignas(64) int16_t in_[LANES][MOST_SAMPLES];
  alignas(64) float out_[LANES][MOST_SAMPLES];
};

// Whether LowPassBatch can run its lanes side by side here.
bool low_pass_batch_is_parallel();
