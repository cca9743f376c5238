#include "engine/voice_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

// LowPassBatch, side by side and one stream after another, gives what each
// voice's own process() calls give: the same samples and the same state.
namespace {

struct Call {
  double hz, db;
  std::vector<int16_t> in;
};

// A voice's calls: lengths from 1 to 300 (odd ones too), the cutoff moving
// at some calls and standing at others, noise or a full-scale square (its
// resonant outputs pass the 16-bit range).
std::vector<Call> calls_for(int voice, std::mt19937& rng) {
  std::vector<Call> calls;
  std::uniform_int_distribution<int> length(1, 300), any(-32768, 32767), pick(0, 3);
  double hz = 200.0 + 700.0 * voice;
  int total = 0;
  for (;;) {
    const int n = length(rng);
    if (total + n > LowPassBatch::MOST_SAMPLES) break;
    total += n;
    if (pick(rng) != 0) hz *= 1.07;  // else the same coefficients go on
    Call c{hz, voice % 3 == 0 ? 12.0 : 0.0, std::vector<int16_t>(n)};
    for (int i = 0; i < n; ++i)
      c.in[i] = voice % 2 ? static_cast<int16_t>(any(rng)) : (((total + i) / 20) % 2 ? 32767 : -32768);
    calls.push_back(std::move(c));
    if (voice == 5 && calls.size() == 3) break;  // a short stream among long ones
  }
  return calls;
}

void expect_same_state(const VoiceLowPass& a, const VoiceLowPass& b, int voice) {
  EXPECT_EQ(a.x1, b.x1) << voice;
  EXPECT_EQ(a.x2, b.x2) << voice;
  EXPECT_EQ(a.y1, b.y1) << voice;
  EXPECT_EQ(a.y2, b.y2) << voice;
}

TEST(LowPassBatch, StreamsGiveWhatTheirOwnCallsGive) {
  constexpr int VOICES = 11;  // a full batch of eight and three more
  std::mt19937 rng(7);
  std::vector<std::vector<Call>> calls;
  for (int v = 0; v < VOICES; ++v) calls.push_back(calls_for(v, rng));

  // Each voice's filter as a sounding voice has it (a past), and what one
  // call after another gives from there: samples and end state.
  std::vector<VoiceLowPass> start(VOICES), ends(VOICES);
  std::vector<std::vector<float>> expected(VOICES);
  for (int v = 0; v < VOICES; ++v) {
    start[v].set(calls[v][0].hz, calls[v][0].db, 44100.0);
    start[v].x1 = -50.0 * v, start[v].y1 = 100.0 * v, start[v].y2 = 90.0 * v;
    VoiceLowPass f = start[v];
    for (const Call& c : calls[v]) {
      f.set(c.hz, c.db, 44100.0);
      std::vector<float> out(c.in.size());
      f.process(c.in.data(), out.data(), static_cast<int>(c.in.size()));
      expected[v].insert(expected[v].end(), out.begin(), out.end());
    }
    ends[v] = f;
  }
  // The resonant square goes past the 16-bit range, unclipped.
  EXPECT_GT(*std::max_element(expected[0].begin(), expected[0].end()), 32767.0f * 1.25f);

  const std::vector<int16_t> full(LowPassBatch::MOST_SAMPLES);
  for (const bool side_by_side : {true, false}) {
    auto batch = std::make_unique<LowPassBatch>();
    std::vector<VoiceLowPass> filters = start;
    for (int first = 0; first < VOICES; first += LowPassBatch::LANES) {
      const int last = std::min(VOICES, first + LowPassBatch::LANES);
      std::vector<std::vector<int32_t>> starts(last - first);
      for (int v = first; v < last; ++v) {
        ASSERT_TRUE(batch->begin(&filters[v]));
        for (const Call& c : calls[v]) {
          filters[v].set(c.hz, c.db, 44100.0);
          const int32_t at = batch->add(c.in.data(), static_cast<int>(c.in.size()));
          ASSERT_GE(at, 0);
          starts[v - first].push_back(at);
        }
      }
      if (last - first == LowPassBatch::LANES) {
        EXPECT_FALSE(batch->begin(&filters[0]));  // no ninth lane
      }
      EXPECT_EQ(batch->add(full.data(), LowPassBatch::MOST_SAMPLES), -1);  // past the stream's room
      batch->run(side_by_side);
      for (int v = first; v < last; ++v) {
        const float* out = batch->output(v - first);
        ASSERT_EQ(starts[v - first].front(), 0);
        std::vector<float> got(out, out + expected[v].size());
        EXPECT_EQ(got, expected[v]) << "voice " << v << (side_by_side ? " side by side" : " in turn");
        expect_same_state(filters[v], ends[v], v);
        // The filter keeps the coefficients it was last set to.
        EXPECT_EQ(filters[v].b0, ends[v].b0) << v;
      }
      batch->clear();
    }
  }
}

// A voice gone silent: its past outputs settle to 0, not to denormals.
TEST(LowPassBatch, SilenceSettlesTheStateToZero) {
  for (const bool side_by_side : {true, false}) {
    auto batch = std::make_unique<LowPassBatch>();
    VoiceLowPass f;
    f.set(1000.0, 0.0, 44100.0);
    f.y1 = 3000.0, f.y2 = 2900.0;
    const std::vector<int16_t> zeros(LowPassBatch::MOST_SAMPLES, 0);
    ASSERT_TRUE(batch->begin(&f));
    ASSERT_EQ(batch->add(zeros.data(), LowPassBatch::MOST_SAMPLES), 0);
    batch->run(side_by_side);
    EXPECT_EQ(f.y1, 0.0);
    EXPECT_EQ(f.y2, 0.0);
    EXPECT_EQ(batch->output(0)[LowPassBatch::MOST_SAMPLES - 1], 0);
  }
}

}  // namespace
