#include "engine/voice_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SONAVYRE_FILTER_AVX512 1
#endif

void VoiceLowPass::set(double hz, double db, double output_rate) {
  on = true;
  hz = std::clamp(hz, 20.0, 0.45 * output_rate);
  db = std::max(db, 0.0);
  if (hz == cutoff_hz && db == peak_db && output_rate == rate) return;
  if (db != peak_db) {
    // The peak of a biquad low-pass is H = Q / sqrt(1 - 1 / (4 Q^2));
    // solved for Q, H = 1 (0 dB) gives Q = 1/sqrt 2.
    const double h = std::pow(10.0, db / 20.0);
    q = std::sqrt((h * h + h * std::sqrt(std::max(h * h - 1.0, 0.0))) / 2.0);
  }
  cutoff_hz = hz;
  peak_db = db;
  rate = output_rate;
  const double w = 2.0 * M_PI * hz / rate;
  const double alpha = std::sin(w) / (2.0 * q);
  const double cw = std::cos(w);
  const double a0 = 1.0 + alpha;
  b1 = (1.0 - cw) / a0;
  b0 = b1 / 2.0;
  b2 = b0;
  a1 = -2.0 * cw / a0;
  a2 = (1.0 - alpha) / a0;
}

void set_module_filter(VoiceLowPass& filter, int cutoff, int resonance, double rate) {
  cutoff = std::clamp(cutoff, 0, 127);
  resonance = std::clamp(resonance, 0, 127);
  if (cutoff == 127 && resonance == 0) {
    filter.on = false;
    return;
  }
  // -3 dB points measured at cutoffs 16, 32, ..., 112; between them (and
  // beyond, by the slope of the nearest two) on a log-frequency line.
  static constexpr double kMeasured[] = {237, 388, 614, 904, 1507, 2143, 3090};
  const double x = cutoff / 16.0 - 1.0;
  const int i = std::clamp(static_cast<int>(std::floor(x)), 0, 5);
  const double a = std::log2(kMeasured[i]), b = std::log2(kMeasured[i + 1]);
  const double hz = std::exp2(a + (b - a) * (x - i));
  if (!filter.on) filter.clear();
  filter.set(hz, resonance * 0.158, rate);
}

namespace {

// The biquad over n samples from the filter's state, which it leaves after
// them (unsettled).
void filter_span(VoiceLowPass& f, const int16_t* in, float* out, int n) {
  const double b0 = f.b0, b1 = f.b1, b2 = f.b2, a1 = f.a1, a2 = f.a2;
  double p1 = f.x1, p2 = f.x2, q1 = f.y1, q2 = f.y2;
  for (int i = 0; i < n; ++i) {
    const double x = in[i];
    // The output before waits only for the last product.
    const double y = (b0 * x + b1 * p1 + b2 * p2 - a2 * q2) - a1 * q1;
    p2 = p1;
    p1 = x;
    q2 = q1;
    q1 = y;
    out[i] = static_cast<float>(y);
  }
  f.x1 = p1, f.x2 = p2, f.y1 = q1, f.y2 = q2;
}

}  // namespace

void VoiceLowPass::settle() {
  if (std::fabs(y1) < 1e-20) y1 = 0.0;
  if (std::fabs(y2) < 1e-20) y2 = 0.0;
}

void VoiceLowPass::process(const int16_t* in, float* out, int n) {
  filter_span(*this, in, out, n);
  settle();
}

bool LowPassBatch::begin(VoiceLowPass* filter) {
  if (count_ == LANES) return false;
  filter_[count_] = filter;
  pieces_[count_].clear();
  length_[count_] = 0;
  ++count_;
  return true;
}

int32_t LowPassBatch::add(const int16_t* in, int n) {
  const int s = count_ - 1;
  if (s < 0 || n <= 0 || length_[s] + n > MOST_SAMPLES) return -1;
  const VoiceLowPass& f = *filter_[s];
  const int32_t start = length_[s];
  std::memcpy(in_[s] + start, in, sizeof(int16_t) * static_cast<size_t>(n));
  std::vector<Piece>& pieces = pieces_[s];
  if (!pieces.empty()) {
    Piece& last = pieces.back();
    // The same coefficients go on: one piece.
    if (last.b0 == f.b0 && last.b1 == f.b1 && last.b2 == f.b2 && last.a1 == f.a1 &&
        last.a2 == f.a2) {
      last.count += n;
      length_[s] += n;
      return start;
    }
  }
  pieces.push_back({start, n, f.b0, f.b1, f.b2, f.a1, f.a2});
  length_[s] += n;
  return start;
}

void LowPassBatch::run_serial() {
  for (int l = 0; l < count_; ++l) {
    VoiceLowPass& f = *filter_[l];
    const VoiceLowPass now = f;
    for (const Piece& pc : pieces_[l]) {
      const int16_t* in = in_[l] + pc.start;
      float* out = out_[l] + pc.start;
      f.b0 = pc.b0, f.b1 = pc.b1, f.b2 = pc.b2, f.a1 = pc.a1, f.a2 = pc.a2;
      filter_span(f, in, out, pc.count);
    }
    // The coefficients as they are now; the state as the pieces left it.
    const double x1 = f.x1, x2 = f.x2, y1 = f.y1, y2 = f.y2;
    f = now;
    f.x1 = x1, f.x2 = x2, f.y1 = y1, f.y2 = y2;
    f.settle();
  }
}

#if SONAVYRE_FILTER_AVX512
// (GCC 12 warns about the undefined vectors inside its own AVX-512 headers.)
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

namespace {

// Eight rows of eight 16-bit values turned: out[j] holds value j of every
// row in.
__attribute__((target("sse2"))) void transpose8(const __m128i in[8], __m128i out[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(in[0], in[1]), a1 = _mm_unpackhi_epi16(in[0], in[1]);
  const __m128i a2 = _mm_unpacklo_epi16(in[2], in[3]), a3 = _mm_unpackhi_epi16(in[2], in[3]);
  const __m128i a4 = _mm_unpacklo_epi16(in[4], in[5]), a5 = _mm_unpackhi_epi16(in[4], in[5]);
  const __m128i a6 = _mm_unpacklo_epi16(in[6], in[7]), a7 = _mm_unpackhi_epi16(in[6], in[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  out[0] = _mm_unpacklo_epi64(b0, b4), out[1] = _mm_unpackhi_epi64(b0, b4);
  out[2] = _mm_unpacklo_epi64(b1, b5), out[3] = _mm_unpackhi_epi64(b1, b5);
  out[4] = _mm_unpacklo_epi64(b2, b6), out[5] = _mm_unpackhi_epi64(b2, b6);
  out[6] = _mm_unpacklo_epi64(b3, b7), out[7] = _mm_unpackhi_epi64(b3, b7);
}

// Eight rows of eight floats turned: out[j] holds value j of every row in.
AVX512 void transpose8(const __m256 in[8], __m256 out[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(in[0], in[1]), t1 = _mm256_unpackhi_ps(in[0], in[1]);
  const __m256 t2 = _mm256_unpacklo_ps(in[2], in[3]), t3 = _mm256_unpackhi_ps(in[2], in[3]);
  const __m256 t4 = _mm256_unpacklo_ps(in[4], in[5]), t5 = _mm256_unpackhi_ps(in[4], in[5]);
  const __m256 t6 = _mm256_unpacklo_ps(in[6], in[7]), t7 = _mm256_unpackhi_ps(in[6], in[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  out[0] = _mm256_permute2f128_ps(s0, s4, 0x20), out[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  out[2] = _mm256_permute2f128_ps(s2, s6, 0x20), out[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  out[4] = _mm256_permute2f128_ps(s0, s4, 0x31), out[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  out[6] = _mm256_permute2f128_ps(s2, s6, 0x31), out[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// A lane's x1, x2, y1, y2.
AVX512 void take_state(double state[4], int lane, __m512d p1, __m512d p2, __m512d q1, __m512d q2) {
  alignas(64) double v[4][LowPassBatch::LANES];
  _mm512_store_pd(v[0], p1);
  _mm512_store_pd(v[1], p2);
  _mm512_store_pd(v[2], q1);
  _mm512_store_pd(v[3], q2);
  for (int k = 0; k < 4; ++k) state[k] = v[k][lane];
}

}  // namespace

// Row r of every stream at once, eight rows turned into lanes at a time.  A
// lane takes a piece's coefficients in the row the piece begins; its state
// is taken where its stream ends (the lane runs on, unread, to the last row).
AVX512 void LowPassBatch::run_parallel() {
  const int lanes = count_;
  int32_t rows = 0;
  alignas(64) double st[4][LANES] = {};  // x1, x2, y1, y2
  // Each lane's next change: the row where its next piece begins, or where
  // its stream ends (no piece: next_piece[l] == pieces end), or none after.
  const Piece* next_piece[LANES] = {};
  int32_t next_row[LANES];
  for (int l = 0; l < LANES; ++l) next_row[l] = INT32_MAX;
  for (int l = 0; l < lanes; ++l) {
    rows = std::max(rows, length_[l]);
    st[0][l] = filter_[l]->x1, st[1][l] = filter_[l]->x2;
    st[2][l] = filter_[l]->y1, st[3][l] = filter_[l]->y2;
    next_piece[l] = pieces_[l].data();
    next_row[l] = pieces_[l].empty() ? length_[l] : pieces_[l].front().start;
  }
  const auto soonest = [&] { return *std::min_element(next_row, next_row + LANES); };
  int32_t change_row = soonest();
  double end_state[LANES][4] = {};

  __m512d p1 = _mm512_load_pd(st[0]), p2 = _mm512_load_pd(st[1]);
  __m512d q1 = _mm512_load_pd(st[2]), q2 = _mm512_load_pd(st[3]);
  __m512d b0 = _mm512_setzero_pd(), b1 = b0, b2 = b0, a1 = b0, a2 = b0;
  alignas(16) int16_t rows_in[8][8];
  alignas(32) float rows_out[8][8];
  int32_t r = 0;
  for (int32_t r0 = 0; r0 < rows; r0 += 8) {
    __m128i lane_in[8], row_in[8];
    for (int l = 0; l < 8; ++l)
      lane_in[l] = l < lanes ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_[l] + r0)) : _mm_setzero_si128();
    transpose8(lane_in, row_in);
    for (int j = 0; j < 8; ++j) _mm_store_si128(reinterpret_cast<__m128i*>(rows_in[j]), row_in[j]);
    for (r = r0; r < r0 + 8; ++r) {
      if (change_row == r) {
        // (A lane's pieces and its end lie in rows of their own; lanes do
        // not touch each other's values, so their order within a row is free.)
        for (int l = 0; l < lanes; ++l) {
          if (next_row[l] != r) continue;
          const Piece* pc = next_piece[l];
          if (pc == pieces_[l].data() + pieces_[l].size()) {
            take_state(end_state[l], l, p1, p2, q1, q2);
            next_row[l] = INT32_MAX;
            continue;
          }
          const __mmask8 lane = static_cast<__mmask8>(1u << l);
          b0 = _mm512_mask_mov_pd(b0, lane, _mm512_set1_pd(pc->b0));
          b1 = _mm512_mask_mov_pd(b1, lane, _mm512_set1_pd(pc->b1));
          b2 = _mm512_mask_mov_pd(b2, lane, _mm512_set1_pd(pc->b2));
          a1 = _mm512_mask_mov_pd(a1, lane, _mm512_set1_pd(pc->a1));
          a2 = _mm512_mask_mov_pd(a2, lane, _mm512_set1_pd(pc->a2));
          ++next_piece[l];
          next_row[l] = next_piece[l] == pieces_[l].data() + pieces_[l].size() ? length_[l] : next_piece[l]->start;
        }
        change_row = soonest();
      }
      const __m128i xi = _mm_load_si128(reinterpret_cast<const __m128i*>(rows_in[r - r0]));
      const __m512d x = _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(xi));
      // (b0 x + b1 x1 + b2 x2 - a2 y2) - a1 y1, as filter_span() sums it.
      const __m512d y = _mm512_sub_pd(
          _mm512_sub_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0, x), _mm512_mul_pd(b1, p1)),
                                      _mm512_mul_pd(b2, p2)),
                        _mm512_mul_pd(a2, q2)),
          _mm512_mul_pd(a1, q1));
      p2 = p1;
      p1 = x;
      q2 = q1;
      q1 = y;
      _mm256_store_ps(rows_out[r - r0], _mm512_cvtpd_ps(y));
    }
    __m256 row_out[8], lane_out[8];
    for (int j = 0; j < 8; ++j) row_out[j] = _mm256_load_ps(rows_out[j]);
    transpose8(row_out, lane_out);
    for (int l = 0; l < lanes; ++l) _mm256_storeu_ps(out_[l] + r0, lane_out[l]);
  }
  // Streams that end with the last row of eight.
  for (int l = 0; l < lanes; ++l) {
    if (next_row[l] == r) take_state(end_state[l], l, p1, p2, q1, q2);
  }
  for (int l = 0; l < lanes; ++l) {
    VoiceLowPass& f = *filter_[l];
    f.x1 = end_state[l][0], f.x2 = end_state[l][1], f.y1 = end_state[l][2], f.y2 = end_state[l][3];
    f.settle();
  }
}
#endif

bool low_pass_batch_is_parallel() {
#if SONAVYRE_FILTER_AVX512
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return yes;
#else
  return false;
#endif
}

void LowPassBatch::run(bool side_by_side) {
#if SONAVYRE_FILTER_AVX512
  if (side_by_side && low_pass_batch_is_parallel()) return run_parallel();
#endif
  run_serial();
}
