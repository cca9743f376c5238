/*
 * Gives the kernel table three x86-64 forms, for SSE2, AVX2 and AVX-512, and tells which of them
 * the processor can run. The loops work on whole vectors; what is left over is handled by a step
 * over the last full vector, by masked lanes, or by handing the rest to a narrower form.
 * Overlapping steps are used where outputs are overwritten; the mixing loops add to their buffers,
 * so there a sample must be taken exactly once. Builds for other processors get a list of nulls.
 */
#include "engine/mix_kernels_x86.h"

#include "engine/mix_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// The positions of a run are 32-bit (see KernelTable); sums of positions
// and products of levels wrap as unsigned values.  Each form computes the
// integer formulas of the portable one exactly:
// - linear: q1 x (4096 - f) + q2 x f is q1 x 4096 + (q2 - q1) x f, so its
//   arithmetic shift by 12 is q1 + (((q2 - q1) x f) >> 12); both products
//   are 16-bit by 16-bit (pmaddwd);
// - 4-point: the sums 5 q3 - 11 q2 + 7 q1 - q0 and its mirror are pmaddwd
//   pairs; y / 24576 truncated is (y / 8192 truncated) / 3 truncated;
// - mixing: a sample times a level below 2^15 is a pmaddwd of (s, sign) by
//   (level, 0).

namespace {

constexpr uint32_t FRACTION = 4095;

// Reads two neighbouring samples at once, the first in the low half. A sample address need not be
// a multiple of four, so the bytes are copied instead of read through a wider pointer.
inline uint32_t load32(const int16_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Four neighbouring samples, the first in the lowest 16 bits: what one 4-point output needs.
inline uint64_t load64(const int16_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Two 16-bit values in one 32-bit lane, `low` first in memory.
constexpr int32_t pair(int low, int high) {
  // Going through uint16_t stops a negative low value from filling the upper half with its sign:
  // pair(-1, 7) is 0x0007FFFF.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

// ---- SSE2 ---------------------------------------------------------------

void linear_sse2(const int16_t* base, uint32_t rel, int32_t step, int count, int16_t* out) {
  // Unsigned, so that a backward step wraps modulo 2^32 and still lands on the right position.
  const uint32_t inc = static_cast<uint32_t>(step);
  // Positions of the four lanes; the fraction and its complement become the
  // two 16-bit weights of each lane.
  __m128i pos = _mm_setr_epi32(static_cast<int32_t>(rel), static_cast<int32_t>(rel + inc),
                               static_cast<int32_t>(rel + 2 * inc),
                               static_cast<int32_t>(rel + 3 * inc));
  const __m128i step4 = _mm_set1_epi32(static_cast<int32_t>(4 * inc));
  const __m128i mask = _mm_set1_epi32(static_cast<int32_t>(FRACTION));
  const __m128i one = _mm_set1_epi32(4096);
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    // The positions are kept twice: as plain integers for the four addresses, since SSE2 has no
    // gathered load, and as a vector for the fractions. Both must advance by the same four steps.
    const uint32_t r0 = rel, r1 = rel + inc, r2 = rel + 2 * inc, r3 = rel + 3 * inc;
    rel += 4 * inc;
    const __m128i pairs = _mm_setr_epi32(static_cast<int32_t>(load32(base + (r0 >> 12))),
                                         static_cast<int32_t>(load32(base + (r1 >> 12))),
                                         static_cast<int32_t>(load32(base + (r2 >> 12))),
                                         static_cast<int32_t>(load32(base + (r3 >> 12))));
    const __m128i f = _mm_and_si128(pos, mask);
    pos = _mm_add_epi32(pos, step4);
    // The low half is 4096 - f and the high half f, both within the positive 16-bit range. For
    // samples 100 and 200 with f = 1024 the pair is (3072, 1024), and 307200 + 204800 = 512000,
    // shifted by 12, is 125.
    const __m128i weights = _mm_or_si128(_mm_sub_epi32(one, f), _mm_slli_epi32(f, 16));
    // The value lies between the two samples, so the saturating pack below does not change it.
    const __m128i v = _mm_srai_epi32(_mm_madd_epi16(pairs, weights), 12);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(v, v));
  }
  // Up to three outputs remain; they use the portable formula and read no samples beyond their own
  // two.
  for (; k < count; ++k, rel += inc) {
    const int16_t* s = base + (rel >> 12);
    const int32_t f = static_cast<int32_t>(rel & FRACTION);
    out[k] = static_cast<int16_t>(s[0] + (((s[1] - s[0]) * f) >> 12));
  }
}

void fixed6_sse2(const int16_t* base, const int16_t* weights, int count, int16_t* out) {
  // The six weights are taken as three pairs, because one pmaddwd multiplies two neighbouring
  // 16-bit values and adds the products.
  const __m128i w01 = _mm_set1_epi32(pair(weights[0], weights[1]));
  const __m128i w23 = _mm_set1_epi32(pair(weights[2], weights[3]));
  const __m128i w45 = _mm_set1_epi32(pair(weights[4], weights[5]));
  const __m128i round = _mm_set1_epi32(8192);
  int k = 0;
  // With 20 outputs, steps start at 0 and 8; then k is set to 4, the loop adds 8, and the last
  // step covers 12..19. With 9 outputs k is briefly -7 before the loop adds 8 and it becomes 1.
  for (; k + 8 <= count; k += 8) {
    const int16_t* s = base + k;
    __m128i x[6];
    // Lane j of x[m] is s[j + m - 2], the sample that weight m applies to for output j. The
    // furthest sample read is base[k + 10], which stays within the readable base[count + 2]
    // because k + 8 <= count.
    for (int m = 0; m < 6; ++m) x[m] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + m - 2));
    // (s[j - 2], s[j - 1]), (s[j], s[j + 1]), (s[j + 2], s[j + 3]) for each
    // output j: outputs 0..3 from the low halves, 4..7 from the high ones.
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x[0], x[1]), w01), round);
    // The rounding constant goes in once for each half, with the first pair of weights; adding it
    // again with a later pair would shift the result.
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x[0], x[1]), w01), round);
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(x[2], x[3]), w23));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(x[2], x[3]), w23));
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(x[4], x[5]), w45));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(x[4], x[5]), w45));
    // The pack saturates to 16 bits, which is the portable form's clipping.
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(lo, 14), _mm_srai_epi32(hi, 14));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
    // A run that is not a multiple of eight ends with the last eight,
    // which makes some outputs again, alike.
    if (k + 8 < count && k + 16 > count) k = count - 16;
  }
  // Reached with outputs to make only when count is below eight; longer runs have ended exactly at
  // count.
  if (k < count) portable_kernels.fixed6(base + k, weights, count - k, out + k);
}

void mix_stereo_sse2(int32_t* out, const int16_t* in, int n, int32_t left, int32_t right) {
  // A level must stay within 0..32767: each 32-bit lane then has a zero upper half, and its lower
  // half reads as a positive 16-bit factor.
  const __m128i levels = _mm_setr_epi32(left, right, left, right);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i lo = _mm_unpacklo_epi16(s, s);  // (s0, s0), (s1, s1), ...
    const __m128i hi = _mm_unpackhi_epi16(s, s);
    __m128i* o = reinterpret_cast<__m128i*>(out + 2 * i);
    // Each sample now fills two whole lanes, one for left and one for right. The copy in a lane's
    // upper half meets the level's zero upper half, so a lane yields exactly sample x level.
    const __m128i p0 = _mm_madd_epi16(_mm_unpacklo_epi32(lo, lo), levels);
    const __m128i p1 = _mm_madd_epi16(_mm_unpackhi_epi32(lo, lo), levels);
    const __m128i p2 = _mm_madd_epi16(_mm_unpacklo_epi32(hi, hi), levels);
    const __m128i p3 = _mm_madd_epi16(_mm_unpackhi_epi32(hi, hi), levels);
    // Lane additions wrap on overflow, as wrap_add does in the portable form.
    _mm_storeu_si128(o, _mm_add_epi32(_mm_loadu_si128(o), p0));
    _mm_storeu_si128(o + 1, _mm_add_epi32(_mm_loadu_si128(o + 1), p1));
    _mm_storeu_si128(o + 2, _mm_add_epi32(_mm_loadu_si128(o + 2), p2));
    _mm_storeu_si128(o + 3, _mm_add_epi32(_mm_loadu_si128(o + 3), p3));
  }
  // The last one to seven samples. An overlapping step as in the resampling loops would add some
  // samples twice.
  if (i < n) portable_kernels.mix_stereo(out + 2 * i, in + i, n - i, left, right);
}

void mix_mono_sse2(int32_t* out, const int16_t* in, int n, int32_t level) {
  const __m128i levels = _mm_set1_epi32(level);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // All ones for a negative sample and zero otherwise; interleaved with the samples it makes
    // sign-extended 32-bit lanes.
    const __m128i sign = _mm_srai_epi16(s, 15);
    __m128i* o = reinterpret_cast<__m128i*>(out + i);
    // The sign half is multiplied by the level's zero upper half, which leaves sample x level.
    const __m128i p0 = _mm_madd_epi16(_mm_unpacklo_epi16(s, sign), levels);
    const __m128i p1 = _mm_madd_epi16(_mm_unpackhi_epi16(s, sign), levels);
    _mm_storeu_si128(o, _mm_add_epi32(_mm_loadu_si128(o), p0));
    _mm_storeu_si128(o + 1, _mm_add_epi32(_mm_loadu_si128(o + 1), p1));
  }
  if (i < n) portable_kernels.mix_mono(out + i, in + i, n - i, level);
}

// (The portable float mixing vectorises as it stands.)
const KernelTable sse2_kernels = {"sse2",      portable_kernels.cubic, linear_sse2, fixed6_sse2,
                                  mix_stereo_sse2, mix_mono_sse2, portable_kernels.mix_stereo_float,
                                  portable_kernels.mix_mono_float, portable_kernels.mix_stereo_float_two};

// ---- AVX2 ---------------------------------------------------------------

#define AVX2 __attribute__((target("avx2")))

// Lane k holds rel + k x inc modulo 2^32. The low 32 bits of the product are all that counts, so
// backward steps come out right as well.
AVX2 inline __m256i lane_positions(uint32_t rel, uint32_t inc) {
  return _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(rel)),
                          _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int32_t>(inc)),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

// Four points of two positions in one 128-bit value.
AVX2 inline __m128i two_quads(const int16_t* b, uint32_t r0, uint32_t r1) {
  // The intrinsic takes its upper half first, so the points at r0 end up in the lower half and
  // those at r1 in the upper.
  return _mm_set_epi64x(static_cast<int64_t>(load64(b + (r1 >> 12))),
                        static_cast<int64_t>(load64(b + (r0 >> 12))));
}

// The even (odd = 0) or odd 32-bit elements of m0 and m1 within each half:
// m0's two, then m1's two.
AVX2 inline __m256i pick_pairs(__m256i m0, __m256i m1, int odd) {
  // The float view serves only to reach a shuffle that takes elements from two sources; no
  // arithmetic touches the bits. 0x88 picks elements 0 and 2 of each source, 0xDD elements 1 and
  // 3.
  const __m256 a = _mm256_castsi256_ps(m0), b = _mm256_castsi256_ps(m1);
  return _mm256_castps_si256(odd ? _mm256_shuffle_ps(a, b, 0xDD) : _mm256_shuffle_ps(a, b, 0x88));
}

AVX2 bool cubic_avx2(const int16_t* base, uint32_t rel, int32_t step, int count, int16_t* out) {
  // Moved back by one sample, so that a 64-bit load at a position's index brings in q0, which lies
  // before it, through q3.
  const int16_t* b = base - 1;
  const uint32_t inc = static_cast<uint32_t>(step);
  // 16-bit pairs (low, high): (-1, 7) and (-11, 5) for a, (5, -11) and
  // (7, -1) for b, (0, 6) and (6, 0) for 6 q1 and 6 q2.
  const __m256i ca01 = _mm256_set1_epi32(pair(-1, 7)), ca23 = _mm256_set1_epi32(pair(-11, 5));
  const __m256i cb01 = _mm256_set1_epi32(pair(5, -11)), cb23 = _mm256_set1_epi32(pair(7, -1));
  const __m256i c1 = _mm256_set1_epi32(pair(0, 6)), c2 = _mm256_set1_epi32(pair(6, 0));
  const __m256i mask = _mm256_set1_epi32(static_cast<int32_t>(FRACTION));
  const __m256i k4096 = _mm256_set1_epi32(4096), k8192 = _mm256_set1_epi32(8192);
  const __m256i k8191 = _mm256_set1_epi32(8191), half = _mm256_set1_epi32(524288);
  const __m256 third = _mm256_set1_ps(1.0f / 3.0f), halves = _mm256_set1_ps(0.5f);
  const __m256 signs = _mm256_set1_ps(-0.0f);
  const __m256i step8 = _mm256_set1_epi32(static_cast<int32_t>(8 * inc));
  // Kept unchanged so that the last, overlapping step can work out its positions afresh.
  const uint32_t first = rel;
  __m256i pos = lane_positions(rel, inc);
  __m256i wide = _mm256_setzero_si256();
  // Eight outputs a step; a run that is not a multiple of eight ends with a
  // step over its last eight, which makes some outputs again, alike.
  for (int k = 0; count >= 8;) {
    // Eight separate positions for the loads; pos holds the same values for the fractions, and the
    // two must not drift apart.
    const uint32_t r0 = rel, r1 = r0 + inc, r2 = r1 + inc, r3 = r2 + inc, r4 = r3 + inc,
                   r5 = r4 + inc, r6 = r5 + inc, r7 = r6 + inc;
    rel = r7 + inc;
    // Points of outputs 0, 1, 4, 5 and of 2, 3, 6, 7, so that the pairs
    // picked below come out in order within each half.
    const __m256i y0 = _mm256_inserti128_si256(_mm256_castsi128_si256(two_quads(b, r0, r1)),
                                               two_quads(b, r4, r5), 1);
    const __m256i y1 = _mm256_inserti128_si256(_mm256_castsi128_si256(two_quads(b, r2, r3)),
                                               two_quads(b, r6, r7), 1);
    const __m256i q01 = pick_pairs(y0, y1, 0);  // (q0, q1) of each output
    const __m256i q23 = pick_pairs(y0, y1, 1);  // (q2, q3)
    // The coefficients -1, 7, -11, 5 sum to zero, so equal points give a = 0, and likewise b. With
    // all points at 100 the output is then 6 x 100 x 4096 / 24576 = 100.
    const __m256i a = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(q01, ca01), _mm256_madd_epi16(q23, ca23)), 2);
    const __m256i bb = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(q01, cb01), _mm256_madd_epi16(q23, cb23)), 2);
    // The weight pair (0, 6) takes the second sample of (q0, q1), and (6, 0) the first of (q2,
    // q3).
    const __m256i q1x6 = _mm256_madd_epi16(q01, c1);
    const __m256i q2x6 = _mm256_madd_epi16(q23, c2);
    const __m256i f = _mm256_and_si256(pos, mask);
    pos = _mm256_add_epi32(pos, step8);

    // Keeping the low 32 bits loses nothing here: |a| is at most 24 x 32768 / 4 = 196608, and
    // times 8191 that is about 1.61 x 10^9, below 2^31. The second product, with at most 393168 x
    // 4096, has the same bound.
    __m256i u = _mm256_srai_epi32(_mm256_mullo_epi32(a, _mm256_add_epi32(f, k4096)), 12);
    u = _mm256_srai_epi32(_mm256_mullo_epi32(u, _mm256_sub_epi32(f, k4096)), 12);
    u = _mm256_add_epi32(u, q2x6);
    __m256i w = _mm256_srai_epi32(_mm256_mullo_epi32(bb, f), 12);
    w = _mm256_srai_epi32(_mm256_mullo_epi32(w, _mm256_sub_epi32(f, k8192)), 12);
    w = _mm256_add_epi32(w, q1x6);
    // Gathers the range check of all outputs, as the portable form does, and is tested once after
    // the loops.
    wide = _mm256_or_si256(wide, _mm256_or_si256(_mm256_add_epi32(u, half), _mm256_add_epi32(w, half)));
    // This can pass 32 bits when u or w is out of range. The outputs are then wrong, but wide has
    // recorded it and the caller learns of it from the result.
    const __m256i y = _mm256_add_epi32(_mm256_mullo_epi32(u, f),
                                       _mm256_mullo_epi32(w, _mm256_sub_epi32(k4096, f)));
    // An arithmetic shift rounds down, while the portable division truncates. Adding 8191 to
    // negative values corrects this: for y = -1, 8190 >> 13 is 0, where -1 >> 13 would be -1.
    const __m256i t = _mm256_srai_epi32(
        _mm256_add_epi32(y, _mm256_and_si256(_mm256_srai_epi32(y, 31), k8191)), 13);
    // t / 3 truncated as (t +- 1/2) x 1/3 in single precision: the exact
    // quotient of t +- 1/2 lies at least 1/6 from an integer, the error of
    // the product below 0.01 for |t| <= 2^18.
    const __m256 ft = _mm256_cvtepi32_ps(t);
    // One half with the sign of t. For t = -7 the quotient is -7.5 / 3 = -2.5, which truncates to
    // -2, and for t = 6 it is 6.5 / 3, which truncates to 2.
    const __m256 h = _mm256_or_ps(_mm256_and_ps(ft, signs), halves);
    const __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(ft, h), third));
    // The pack clips to 16 bits but works within each 128-bit half, leaving outputs 0..3 in the
    // first 64-bit block and 4..7 in the third; the permutation puts these two side by side.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(q, q), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm256_castsi256_si128(packed));
    if (k + 8 == count) break;
    k += 8;
    // With 20 outputs the steps start at 0, 8 and 12. Scalar and vector positions are both set
    // back, since both had moved on by a full step.
    if (k + 8 > count) {
      k = count - 8;
      rel = first + static_cast<uint32_t>(k) * inc;
      pos = lane_positions(rel, inc);
    }
  }
  // Runs shorter than eight. cubic_point works in 64 bits, so these outputs are right whatever
  // their range, and wide stays zero.
  for (int k = 0; count < 8 && k < count; ++k, rel += inc) {
    const int16_t* s = base + (rel >> 12);
    out[k] = cubic_point(s[-1], s[0], s[1], s[2], static_cast<int32_t>(rel & FRACTION));
  }
  // True when no output set a bit from 20 up, the same test as wide >> 20 being zero in the
  // portable form.
  return _mm256_testz_si256(wide, _mm256_set1_epi32(static_cast<int32_t>(0xFFF00000u))) != 0;
}

AVX2 void linear_avx2(const int16_t* base, uint32_t rel, int32_t step, int count, int16_t* out) {
  // The loop below writes eight outputs at a time and steps back from the end, so it needs at
  // least eight.
  if (count < 8) {
    linear_sse2(base, rel, step, count, out);
    return;
  }
  const uint32_t inc = static_cast<uint32_t>(step);
  const __m256i mask = _mm256_set1_epi32(static_cast<int32_t>(FRACTION));
  const __m256i one = _mm256_set1_epi32(4096);
  const __m256i step8 = _mm256_set1_epi32(static_cast<int32_t>(8 * inc));
  __m256i pos = lane_positions(rel, inc);
  // As in the 4-point form, a last step over the last eight outputs.
  for (int k = 0;;) {
    const __m256i index = _mm256_srli_epi32(pos, 12);
    // The scale of 2 makes the index count 16-bit samples. A lane reads four bytes, base[i] and
    // base[i + 1], which is just what the kernel may read.
    const __m256i pairs =
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), index, 2);
    const __m256i f = _mm256_and_si256(pos, mask);
    pos = _mm256_add_epi32(pos, step8);
    const __m256i weights = _mm256_or_si256(_mm256_sub_epi32(one, f), _mm256_slli_epi32(f, 16));
    const __m256i v = _mm256_srai_epi32(_mm256_madd_epi16(pairs, weights), 12);
    // Brings the two useful 64-bit blocks together after the pack, which works within each half.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm256_castsi256_si128(packed));
    if (k + 8 == count) break;
    k += 8;
    if (k + 8 > count) {
      k = count - 8;
      // rel is not advanced in this function, so it still names output 0 and the positions for k
      // follow from it directly.
      pos = lane_positions(rel + static_cast<uint32_t>(k) * inc, inc);
    }
  }
}

AVX2 void fixed6_avx2(const int16_t* base, const int16_t* weights, int count, int16_t* out) {
  const __m256i w01 = _mm256_set1_epi32(pair(weights[0], weights[1]));
  const __m256i w23 = _mm256_set1_epi32(pair(weights[2], weights[3]));
  const __m256i w45 = _mm256_set1_epi32(pair(weights[4], weights[5]));
  const __m256i round = _mm256_set1_epi32(8192);
  int k = 0;
  // With 40 outputs the steps start at 0 and 16; then k is set to 8, the loop adds 16, and the
  // last step covers 24..39.
  for (; k + 16 <= count; k += 16) {
    const int16_t* s = base + k;
    __m256i x[6];
    for (int m = 0; m < 6; ++m) {
      x[m] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + m - 2));
    }
    // As in the SSE2 form, within each 128-bit half: the halves' low
    // pairs are outputs 0..3 and 8..11, their high pairs 4..7 and 12..15,
    // which the pack puts back in order.
    __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(x[0], x[1]), w01), round);
    __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(x[0], x[1]), w01), round);
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x[2], x[3]), w23));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x[2], x[3]), w23));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x[4], x[5]), w45));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x[4], x[5]), w45));
    // Saturates like the portable clip. Both inputs were built per 128-bit half, so the pack
    // returns the outputs to their order without a permutation.
    const __m256i v = _mm256_packs_epi32(_mm256_srai_epi32(lo, 14), _mm256_srai_epi32(hi, 14));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), v);
    if (k + 16 < count && k + 32 > count) k = count - 32;  // the last sixteen, as above
  }
  // Has work only for fewer than sixteen outputs. The SSE2 form then overlaps its own steps from
  // eight upward and goes to the portable form below that.
  if (k < count) fixed6_sse2(base + k, weights, count - k, out + k);
}

AVX2 void mix_stereo_avx2(int32_t* out, const int16_t* in, int n, int32_t left, int32_t right) {
  const __m256i levels = _mm256_setr_epi32(left, right, left, right, left, right, left, right);
  // Lane numbers that give each sample twice, for its left and its right product; the first list
  // serves samples 0..3, the second 4..7.
  const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    // Widening gives each lane the sample in its lower half and its sign above. As the levels have
    // a zero upper half, pmaddwd yields the plain product, and more cheaply than a full 32-bit
    // multiplication.
    const __m256i s = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    __m256i* o = reinterpret_cast<__m256i*>(out + 2 * i);
    const __m256i p0 = _mm256_madd_epi16(_mm256_permutevar8x32_epi32(s, first), levels);
    const __m256i p1 = _mm256_madd_epi16(_mm256_permutevar8x32_epi32(s, second), levels);
    _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), p0));
    _mm256_storeu_si256(o + 1, _mm256_add_epi32(_mm256_loadu_si256(o + 1), p1));
  }
  // Four to seven samples left: one half-length load and the first lane list are enough, and at
  // most three go on to the portable form.
  if (i + 4 <= n) {
    const __m256i s = _mm256_castsi128_si256(
        _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i))));
    __m256i* o = reinterpret_cast<__m256i*>(out + 2 * i);
    const __m256i p = _mm256_madd_epi16(_mm256_permutevar8x32_epi32(s, first), levels);
    _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), p));
    i += 4;
  }
  if (i < n) portable_kernels.mix_stereo(out + 2 * i, in + i, n - i, left, right);
}

AVX2 void mix_mono_avx2(int32_t* out, const int16_t* in, int n, int32_t level) {
  const __m256i levels = _mm256_set1_epi32(level);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    // The same widening as in the stereo form, but with one lane for each sample, since there is
    // one level.
    const __m256i s = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    __m256i* o = reinterpret_cast<__m256i*>(out + i);
    _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), _mm256_madd_epi16(s, levels)));
  }
  if (i + 4 <= n) {
    // Takes four of the remaining samples in a 128-bit step, reusing the lower half of the levels,
    // so that no sample past in + n is read.
    const __m128i s = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    __m128i* o = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(o, _mm_add_epi32(_mm_loadu_si128(o), _mm_madd_epi16(s, _mm256_castsi256_si128(levels))));
    i += 4;
  }
  if (i < n) portable_kernels.mix_mono(out + i, in + i, n - i, level);
}

// x * level held within +-FILTERED_PRODUCT_LIMIT, rounded toward zero.
AVX2 __m256i held_products_avx2(__m256 x, __m256 levels) {
  const __m256 high = _mm256_set1_ps(FILTERED_PRODUCT_LIMIT), low = _mm256_set1_ps(-FILTERED_PRODUCT_LIMIT);
  // Limits before converting: an out-of-range float converts to the most negative integer, so a
  // loud positive peak would turn into a full negative one. For example, 40000 x 32768 is about
  // 1.31 x 10^9 and is held at 2^30.
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(x, levels), low), high));
}

AVX2 void mix_stereo_float_avx2(int32_t* out, const float* in, int n, float left, float right) {
  const __m256 levels = _mm256_setr_ps(left, right, left, right, left, right, left, right);
  // Doubles the samples as in the integer form, so that the products come out interleaved like the
  // output buffer.
  const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 s = _mm256_loadu_ps(in + i);
    __m256i* o = reinterpret_cast<__m256i*>(out + 2 * i);
    const __m256i p0 = held_products_avx2(_mm256_permutevar8x32_ps(s, first), levels);
    const __m256i p1 = held_products_avx2(_mm256_permutevar8x32_ps(s, second), levels);
    _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), p0));
    _mm256_storeu_si256(o + 1, _mm256_add_epi32(_mm256_loadu_si256(o + 1), p1));
  }
  // The up to seven remaining samples go through held_product, which applies the same limit and
  // the same rounding toward zero.
  if (i < n) portable_kernels.mix_stereo_float(out + 2 * i, in + i, n - i, left, right);
}

AVX2 void mix_stereo_float_two_avx2(int32_t* out, int32_t* wet, const float* in, int n, float left, float right,
                                    float wet_left, float wet_right) {
  const __m256 levels = _mm256_setr_ps(left, right, left, right, left, right, left, right);
  const __m256 wet_levels = _mm256_setr_ps(wet_left, wet_right, wet_left, wet_right, wet_left, wet_right,
                                           wet_left, wet_right);
  const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 s = _mm256_loadu_ps(in + i);
    // The sample is loaded and spread once and used for both buffers; only the levels differ.
    const __m256 s0 = _mm256_permutevar8x32_ps(s, first), s1 = _mm256_permutevar8x32_ps(s, second);
    __m256i* o = reinterpret_cast<__m256i*>(out + 2 * i);
    __m256i* w = reinterpret_cast<__m256i*>(wet + 2 * i);
    _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), held_products_avx2(s0, levels)));
    _mm256_storeu_si256(o + 1, _mm256_add_epi32(_mm256_loadu_si256(o + 1), held_products_avx2(s1, levels)));
    // The wet buffer advances in step with the dry one, two values for each sample, so both need
    // room for 2 x n values.
    _mm256_storeu_si256(w, _mm256_add_epi32(_mm256_loadu_si256(w), held_products_avx2(s0, wet_levels)));
    _mm256_storeu_si256(w + 1, _mm256_add_epi32(_mm256_loadu_si256(w + 1), held_products_avx2(s1, wet_levels)));
  }
  if (i < n) {
    // Both buffers must be moved on by 2 x i and the input by i; the rest is added to each buffer
    // once.
    portable_kernels.mix_stereo_float_two(out + 2 * i, wet + 2 * i, in + i, n - i, left, right, wet_left,
                                          wet_right);
  }
}

AVX2 void mix_mono_float_avx2(int32_t* out, const float* in, int n, float level) {
  const __m256 levels = _mm256_set1_ps(level);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i* o = reinterpret_cast<__m256i*>(out + i);
    const __m256i p = held_products_avx2(_mm256_loadu_ps(in + i), levels);
    _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), p));
  }
  if (i < n) portable_kernels.mix_mono_float(out + i, in + i, n - i, level);
}

// Holds only addresses, so it may exist on a processor without AVX2; its functions must not be
// called there.
const KernelTable avx2_kernels = {"avx2",          cubic_avx2,   linear_avx2, fixed6_avx2,
                                  mix_stereo_avx2, mix_mono_avx2, mix_stereo_float_avx2,
                                  mix_mono_float_avx2, mix_stereo_float_two_avx2};

// ---- AVX-512 ------------------------------------------------------------

// (GCC 12 warns about the undefined vectors inside its own AVX-512 headers.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Lets these functions use the instructions without building the whole program for them. The
// processor check in x86_kernel_tables has to cover the same four features; an addition here needs
// one there.
#define AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

// The sixteen-lane counterpart of lane_positions, with the same wrapping.
AVX512 inline __m512i lane_positions16(uint32_t rel, uint32_t inc) {
  return _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(rel)),
                          _mm512_mullo_epi32(_mm512_set1_epi32(static_cast<int32_t>(inc)),
                                             _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                               11, 12, 13, 14, 15)));
}

// Sixteen outputs a step while their points lie within 32 samples (a step
// below 1.8 samples) or 64 (below 3.9), a run shorter than sixteen in one
// step that keeps its first outputs: the points come from one or two
// loads, each output's pairs (q0, q1) and (q2, q3) picked from them by their
// offsets.  The arithmetic is the AVX2 form's in sixteen lanes.  Faster and
// backward steps go to the AVX2 form.
template <bool WIDE>
AVX512 inline bool cubic_avx512_with(const int16_t* base, uint32_t rel, uint32_t inc, int count,
                                      int16_t* out) {
  const __m512i ca01 = _mm512_set1_epi32(pair(-1, 7)), ca23 = _mm512_set1_epi32(pair(-11, 5));
  const __m512i cb01 = _mm512_set1_epi32(pair(5, -11)), cb23 = _mm512_set1_epi32(pair(7, -1));
  const __m512i c1 = _mm512_set1_epi32(pair(0, 6)), c2 = _mm512_set1_epi32(pair(6, 0));
  const __m512i mask = _mm512_set1_epi32(static_cast<int32_t>(FRACTION));
  const __m512i k4096 = _mm512_set1_epi32(4096), k8192 = _mm512_set1_epi32(8192);
  const __m512i k8191 = _mm512_set1_epi32(8191), half = _mm512_set1_epi32(524288);
  // Added to lanes that hold two 16-bit indexes: 0x10000 raises the upper one by 1, and 0x20002
  // raises both by 2.
  const __m512i next_pair = _mm512_set1_epi32(0x10000), two_on = _mm512_set1_epi32(0x20002);
  const __m512 third = _mm512_set1_ps(1.0f / 3.0f), halves = _mm512_set1_ps(0.5f);
  const __m512i signs = _mm512_set1_epi32(static_cast<int32_t>(0x80000000u));
  // The last point the run may read: base[i + 2] of its last output.
  const int64_t last = static_cast<int64_t>((rel + static_cast<uint32_t>(count - 1) * inc) >> 12) + 2;
  // A run shorter than sixteen is one step whose first `count` lanes count.
  const __mmask16 lanes = count >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << count) - 1);
  __m512i wide = _mm512_setzero_si512();
  for (int k = 0;;) {
    // Worked out from the start on each pass, so the overlapping last step needs no correction of
    // a running position.
    const uint32_t r0 = rel + static_cast<uint32_t>(k) * inc;
    const __m512i pos = lane_positions16(r0, inc);
    // The index of q0 of this step's first output, the lowest sample the step needs, because the
    // positions here do not go backward.
    const int64_t first = static_cast<int64_t>(r0 >> 12) - 1;
    const int64_t readable = last - first + 1;
    // Leaves out samples past the run's last point, which need not be readable; masked lanes read
    // as zero and cannot fault. With rel = 0, a step of 4096 and 16 outputs, last is 17 and first
    // is -1, so 19 samples are loaded.
    const __mmask32 m = readable >= 32 ? 0xFFFFFFFFu : ((1u << readable) - 1);
    const __m512i points = _mm512_maskz_loadu_epi16(m, base + first);
    __m512i more = points;
    if (WIDE) {
      const int64_t rest = readable - 32;
      // The second load takes what is left beyond 32 samples. When nothing is left the mask is 0,
      // which also avoids a shift by a negative count.
      const __mmask32 m2 = rest >= 32 ? 0xFFFFFFFFu : rest <= 0 ? 0 : ((1u << rest) - 1);
      more = _mm512_maskz_loadu_epi16(m2, base + first + 32);
    }
    // Offsets of each output's q0 from the first point, as (q0, q1) pairs.
    const __m512i at = _mm512_sub_epi32(_mm512_srli_epi32(pos, 12),
                                        _mm512_set1_epi32(static_cast<int32_t>(first + 1)));
    // Puts the offset in both halves, then raises the upper one: an output whose q0 lies 5 samples
    // in gets the indexes (5, 6). Offsets are at most 60, so the halves do not disturb each other.
    const __m512i idx01 = _mm512_add_epi32(_mm512_or_si512(at, _mm512_slli_epi32(at, 16)), next_pair);
    // The same output's q2 and q3, two samples further on: (7, 8) in that example.
    const __m512i idx23 = _mm512_add_epi32(idx01, two_on);
    // With two loads the indexes run over 0..63, and values from 32 up choose from the second
    // register. WIDE is a template constant, so each instance has just one of the two
    // permutations.
    const __m512i q01 = WIDE ? _mm512_permutex2var_epi16(points, idx01, more)
                             : _mm512_permutexvar_epi16(idx01, points);
    const __m512i q23 = WIDE ? _mm512_permutex2var_epi16(points, idx23, more)
                             : _mm512_permutexvar_epi16(idx23, points);
    const __m512i a = _mm512_srai_epi32(
        _mm512_add_epi32(_mm512_madd_epi16(q01, ca01), _mm512_madd_epi16(q23, ca23)), 2);
    const __m512i bb = _mm512_srai_epi32(
        _mm512_add_epi32(_mm512_madd_epi16(q01, cb01), _mm512_madd_epi16(q23, cb23)), 2);
    const __m512i q1x6 = _mm512_madd_epi16(q01, c1);
    const __m512i q2x6 = _mm512_madd_epi16(q23, c2);
    const __m512i f = _mm512_and_si512(pos, mask);
    __m512i u = _mm512_srai_epi32(_mm512_mullo_epi32(a, _mm512_add_epi32(f, k4096)), 12);
    u = _mm512_srai_epi32(_mm512_mullo_epi32(u, _mm512_sub_epi32(f, k4096)), 12);
    u = _mm512_add_epi32(u, q2x6);
    __m512i w = _mm512_srai_epi32(_mm512_mullo_epi32(bb, f), 12);
    w = _mm512_srai_epi32(_mm512_mullo_epi32(w, _mm512_sub_epi32(f, k8192)), 12);
    w = _mm512_add_epi32(w, q1x6);
    // Lanes past a short run's count hold positions the run does not have; letting them in could
    // report a range overflow that no real output had.
    wide = _mm512_mask_or_epi32(wide, lanes, wide,
                                _mm512_or_si512(_mm512_add_epi32(u, half), _mm512_add_epi32(w, half)));
    const __m512i y = _mm512_add_epi32(_mm512_mullo_epi32(u, f),
                                       _mm512_mullo_epi32(w, _mm512_sub_epi32(k4096, f)));
    // Adds 8191 to negative values so that the shift truncates toward zero, as in the AVX2 form.
    const __m512i t = _mm512_srai_epi32(
        _mm512_add_epi32(y, _mm512_and_si512(_mm512_srai_epi32(y, 31), k8191)), 13);
    // t / 3 truncated as (t +- 1/2) x 1/3 in single precision (see the AVX2 form).
    const __m512 ft = _mm512_cvtepi32_ps(t);
    const __m512 h = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(ft), signs), _mm512_castps_si512(halves)));
    const __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_add_ps(ft, h), third));
    if (count < 16) {
      // A short run writes just its first count outputs; memory after them is left untouched. The
      // conversion saturates, which does the clipping.
      _mm256_mask_storeu_epi16(out, lanes, _mm512_cvtsepi32_epi16(q));
      break;
    }
    // This conversion narrows all sixteen lanes in order, so the permutation needed after the AVX2
    // pack falls away.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm512_cvtsepi32_epi16(q));
    if (k + 16 == count) break;
    // With 40 outputs the steps start at 0, 16 and 24; the last one makes outputs 24..31 again
    // with equal values.
    k = std::min(k + 16, count - 16);  // a last step over the last sixteen, alike
  }
  // The test gives a bit for each lane with something set from bit 20 up; zero means the whole run
  // stayed in range.
  return _mm512_test_epi32_mask(wide, _mm512_set1_epi32(static_cast<int32_t>(0xFFF00000u))) == 0;
}

AVX512 bool cubic_avx512(const int16_t* base, uint32_t rel, int32_t step, int count, int16_t* out) {
  // A backward step becomes a very large unsigned number, so it fails both limits below and
  // reaches the AVX2 form without a test of its own.
  const uint32_t inc = static_cast<uint32_t>(step);
  // The most a step may be for sixteen outputs' points to lie within 32 or
  // 64 samples.
  constexpr uint32_t ONE_LOAD = (28 * 4096 - 4095) / 15, TWO_LOADS = (60 * 4096 - 4095) / 15;
  // ONE_LOAD is 7372. In the worst case the first fraction is 4095, and 4095 + 15 x 7372 = 114675
  // is still in sample 27; its q3 is at offset 30, inside the 32 loaded.
  if (count > 0 && inc <= ONE_LOAD) return cubic_avx512_with<false>(base, rel, inc, count, out);
  // TWO_LOADS is 16111. Here 4095 + 15 x 16111 = 245760 is exactly sample 60, whose q3 is at
  // offset 63, the last of the 64.
  if (count > 0 && inc <= TWO_LOADS) return cubic_avx512_with<true>(base, rel, inc, count, out);
  // An empty run also ends here; the AVX2 form then writes nothing and returns true.
  return cubic_avx2(base, rel, step, count, out);
}

AVX512 void mix_stereo_avx512(int32_t* out, const int16_t* in, int n, int32_t left, int32_t right) {
  // One 64-bit unit holds left in its lower lane and right in its upper one, repeated eight times
  // to match the interleaved output.
  const __m512i levels = _mm512_set1_epi64(static_cast<int64_t>(static_cast<uint32_t>(left)) |
                                           (static_cast<int64_t>(right) << 32));
  const __m512i first = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i second = _mm512_setr_epi32(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i s = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    int32_t* o = out + 2 * i;
    const __m512i p0 = _mm512_madd_epi16(_mm512_permutexvar_epi32(first, s), levels);
    const __m512i p1 = _mm512_madd_epi16(_mm512_permutexvar_epi32(second, s), levels);
    _mm512_storeu_si512(o, _mm512_add_epi32(_mm512_loadu_si512(o), p0));
    // Sixteen samples make 32 output values, so the second half starts 16 values further on.
    _mm512_storeu_si512(o + 16, _mm512_add_epi32(_mm512_loadu_si512(o + 16), p1));
  }
  if (i < n) {
    // The last samples, the lanes past them left alone.
    const int left_over = n - i;
    // One bit for each remaining sample. With 11 left, ms has 11 bits, m0 all 16 and m1 the 6 for
    // the last three samples.
    const __mmask16 ms = static_cast<__mmask16>((1u << left_over) - 1);
    const __mmask16 m0 = left_over >= 8 ? 0xFFFF : static_cast<__mmask16>((1u << (2 * left_over)) - 1);
    const __mmask16 m1 = left_over <= 8 ? 0 : static_cast<__mmask16>((1u << (2 * (left_over - 8))) - 1);
    const __m512i s = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(ms, in + i));
    int32_t* o = out + 2 * i;
    const __m512i p0 = _mm512_madd_epi16(_mm512_permutexvar_epi32(first, s), levels);
    const __m512i p1 = _mm512_madd_epi16(_mm512_permutexvar_epi32(second, s), levels);
    // Loads and stores under the same mask, so values past the end of the buffer are neither read
    // nor written.
    _mm512_mask_storeu_epi32(o, m0, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m0, o), p0));
    _mm512_mask_storeu_epi32(o + 16, m1, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m1, o + 16), p1));
  }
}

AVX512 void mix_mono_avx512(int32_t* out, const int16_t* in, int n, int32_t level) {
  const __m512i levels = _mm512_set1_epi32(level);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i s = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    _mm512_storeu_si512(out + i, _mm512_add_epi32(_mm512_loadu_si512(out + i), _mm512_madd_epi16(s, levels)));
  }
  // Up to fifteen samples go on; the AVX2 form takes eight, then four, and leaves at most three to
  // the portable one.
  if (i < n) mix_mono_avx2(out + i, in + i, n - i, level);
}

AVX512 __m512i held_products_avx512(__m512 x, __m512 levels) {
  const __m512 high = _mm512_set1_ps(FILTERED_PRODUCT_LIMIT), low = _mm512_set1_ps(-FILTERED_PRODUCT_LIMIT);
  // Limited before the conversion for the same reason as in the eight-lane version.
  return _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(x, levels), low), high));
}

AVX512 void mix_stereo_float_avx512(int32_t* out, const float* in, int n, float left, float right) {
  const __m512 levels = _mm512_setr_ps(left, right, left, right, left, right, left, right, left,
                                       right, left, right, left, right, left, right);
  const __m512i first = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i second = _mm512_setr_epi32(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 s = _mm512_loadu_ps(in + i);
    int32_t* o = out + 2 * i;
    // Each sample appears in two neighbouring lanes, which meet the left and the right level.
    const __m512i p0 = held_products_avx512(_mm512_permutexvar_ps(first, s), levels);
    const __m512i p1 = held_products_avx512(_mm512_permutexvar_ps(second, s), levels);
    _mm512_storeu_si512(o, _mm512_add_epi32(_mm512_loadu_si512(o), p0));
    _mm512_storeu_si512(o + 16, _mm512_add_epi32(_mm512_loadu_si512(o + 16), p1));
  }
  if (i < n) {
    // The last samples, the lanes past them left alone.
    const int left_over = n - i;
    const __mmask16 ms = static_cast<__mmask16>((1u << left_over) - 1);
    const __mmask16 m0 = left_over >= 8 ? 0xFFFF : static_cast<__mmask16>((1u << (2 * left_over)) - 1);
    // Empty for eight samples or fewer, which fit in the first sixteen output lanes; the test also
    // keeps the shift count from going negative.
    const __mmask16 m1 = left_over <= 8 ? 0 : static_cast<__mmask16>((1u << (2 * (left_over - 8))) - 1);
    const __m512 s = _mm512_maskz_loadu_ps(ms, in + i);
    int32_t* o = out + 2 * i;
    const __m512i p0 = held_products_avx512(_mm512_permutexvar_ps(first, s), levels);
    const __m512i p1 = held_products_avx512(_mm512_permutexvar_ps(second, s), levels);
    // Finishes the run here instead of in the portable form; the masks keep each remaining sample
    // to a single addition.
    _mm512_mask_storeu_epi32(o, m0, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m0, o), p0));
    _mm512_mask_storeu_epi32(o + 16, m1, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m1, o + 16), p1));
  }
}

AVX512 void mix_stereo_float_two_avx512(int32_t* out, int32_t* wet, const float* in, int n, float left,
                                        float right, float wet_left, float wet_right) {
  const __m512 levels = _mm512_setr_ps(left, right, left, right, left, right, left, right, left,
                                       right, left, right, left, right, left, right);
  const __m512 wet_levels = _mm512_setr_ps(wet_left, wet_right, wet_left, wet_right, wet_left, wet_right,
                                           wet_left, wet_right, wet_left, wet_right, wet_left, wet_right,
                                           wet_left, wet_right, wet_left, wet_right);
  const __m512i first = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i second = _mm512_setr_epi32(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 s = _mm512_loadu_ps(in + i);
    // Spread once for both buffers; the four additions below differ only in levels and
    // destination.
    const __m512 s0 = _mm512_permutexvar_ps(first, s), s1 = _mm512_permutexvar_ps(second, s);
    int32_t* o = out + 2 * i;
    int32_t* w = wet + 2 * i;
    _mm512_storeu_si512(o, _mm512_add_epi32(_mm512_loadu_si512(o), held_products_avx512(s0, levels)));
    _mm512_storeu_si512(o + 16, _mm512_add_epi32(_mm512_loadu_si512(o + 16), held_products_avx512(s1, levels)));
    _mm512_storeu_si512(w, _mm512_add_epi32(_mm512_loadu_si512(w), held_products_avx512(s0, wet_levels)));
    _mm512_storeu_si512(w + 16, _mm512_add_epi32(_mm512_loadu_si512(w + 16), held_products_avx512(s1, wet_levels)));
  }
  if (i < n) {
    // The last samples, the lanes past them left alone.
    const int left_over = n - i;
    const __mmask16 ms = static_cast<__mmask16>((1u << left_over) - 1);
    const __mmask16 m0 = left_over >= 8 ? 0xFFFF : static_cast<__mmask16>((1u << (2 * left_over)) - 1);
    const __mmask16 m1 = left_over <= 8 ? 0 : static_cast<__mmask16>((1u << (2 * (left_over - 8))) - 1);
    const __m512 s = _mm512_maskz_loadu_ps(ms, in + i);
    // Lanes beyond the remaining samples hold zero, and the masks below keep their results out of
    // both buffers.
    const __m512 s0 = _mm512_permutexvar_ps(first, s), s1 = _mm512_permutexvar_ps(second, s);
    int32_t* o = out + 2 * i;
    int32_t* w = wet + 2 * i;
    _mm512_mask_storeu_epi32(o, m0, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m0, o), held_products_avx512(s0, levels)));
    _mm512_mask_storeu_epi32(o + 16, m1,
                             _mm512_add_epi32(_mm512_maskz_loadu_epi32(m1, o + 16), held_products_avx512(s1, levels)));
    // The wet buffer has the same layout as the dry one, so the same two masks apply.
    _mm512_mask_storeu_epi32(w, m0, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m0, w), held_products_avx512(s0, wet_levels)));
    _mm512_mask_storeu_epi32(
        w + 16, m1, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m1, w + 16), held_products_avx512(s1, wet_levels)));
  }
}

AVX512 void mix_mono_float_avx512(int32_t* out, const float* in, int n, float level) {
  const __m512 levels = _mm512_set1_ps(level);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i p = held_products_avx512(_mm512_loadu_ps(in + i), levels);
    _mm512_storeu_si512(out + i, _mm512_add_epi32(_mm512_loadu_si512(out + i), p));
  }
  if (i < n) {
    // One output value for each sample in mono, so a single mask serves the input and the output;
    // n - i is 1..15 here.
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512i p = held_products_avx512(_mm512_maskz_loadu_ps(m, in + i), levels);
    _mm512_mask_storeu_epi32(out + i, m, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, out + i), p));
  }
}

// Linear and six-point runs use the AVX2 functions, so this table needs a processor with AVX2 as
// well.
const KernelTable avx512_kernels = {"avx512",          cubic_avx512,   linear_avx2, fixed6_avx2,
                                    mix_stereo_avx512, mix_mono_avx512, mix_stereo_float_avx512,
                                    mix_mono_float_avx512, mix_stereo_float_two_avx512};
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// The order matters: the caller takes the last usable entry as the best, so the forms go from
// narrow to wide. Unsupported ones are null and are skipped there. SSE2 needs no test because it
// is part of every x86-64 processor.
std::array<const KernelTable*, 3> x86_kernel_tables() {
  // Fills in the processor data that __builtin_cpu_supports reads, in case a caller gets here
  // before constructors have run.
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  // AVX2 is required too, because the AVX-512 table and several of its functions call AVX2 code.
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return {&sse2_kernels, avx2 ? &avx2_kernels : nullptr, avx512 ? &avx512_kernels : nullptr};
}

#else

// On other processors this leaves the portable table as the only one in the list.
std::array<const KernelTable*, 3> x86_kernel_tables() { return {nullptr, nullptr, nullptr}; }

#endif
