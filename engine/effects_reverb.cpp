/*
 * Runs a stereo reverb of four delay lines per side, with feedback crossing between the sides.
 * Sends add values to two accumulators, one unscaled for the direct sound and one scaled as
 * network input; processing reads both, zeroes them and overwrites the block. Lines, positions and
 * filter states carry over between blocks in one global state, which a reset must size first. The
 * SIMD paths do the scalar arithmetic on several values at once, so a change to one belongs in
 * all. Mono works straight on its block, without the accumulators.
 */
#include "engine/effects_reverb.h"

#include <algorithm>
#include <cstring>

#include "engine/effects_math.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define SONAVYRE_REVERB_SSE2 1
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SONAVYRE_REVERB_AVX2 1
#endif
#endif

ReverbState reverb_state;

namespace {

ReverbState& r = reverb_state;

constexpr double INT32_TOP = 2147483647.0;

// Frames until the first of the four positions wraps, at most `wanted`.
int32_t run_length(int32_t wanted, const int32_t (&pos)[4], const ReverbLengths& len) {
  // With line A 233 frames long and standing at 200, the run is at most 33 frames. Inside a run
  // the callers step plain pointers with no wrap test, so a longer result would carry them past a
  // line's end.
  int32_t n = wanted;
  n = std::min(n, len.a - pos[0]);
  n = std::min(n, len.b - pos[1]);
  n = std::min(n, len.c - pos[2]);
  n = std::min(n, len.d - pos[3]);
  return n;
}

void advance(int32_t (&pos)[4], int32_t n, const ReverbLengths& len) {
  const int32_t lengths[4] = {len.a, len.b, len.c, len.d};
  for (int k = 0; k < 4; ++k) {
    // A step never passes a line's end, so landing exactly on the length is the one case to wrap,
    // and no remainder is lost by going to 0.
    pos[k] += n;
    if (pos[k] >= lengths[k]) pos[k] = 0;
  }
}

#if SONAVYRE_REVERB_SSE2
// Truncation toward zero of both lanes, saturating: the conversion itself
// gives INT32_MIN for anything below the range, so only the top is clamped.
inline __m128i truncate2(__m128d x) {
  return _mm_cvttpd_epi32(_mm_min_pd(x, _mm_set1_pd(INT32_TOP)));
}
// Going back to double at once leaves whole numbers in the states, as in the int32 variables of
// the scalar version.
inline __m128d truncated2(__m128d x) { return _mm_cvtepi32_pd(truncate2(x)); }
inline __m128d load2(const int32_t* p) {
  return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline void store2(int32_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Both sides at once: lane 0 is the left side, lane 1 the right.  The left
// side's feedback takes the right's B and D taps of the previous frame, the
// right side's the left's taps of this frame; both are line reads, so the
// two sides of one frame do not wait on each other.
void process_sse2(int32_t* block, int32_t count) {
  const ReverbLengths len = r.length;
  int32_t pos[4] = {r.pos_a, r.pos_b, r.pos_c, r.pos_d};
  // _mm_set_pd takes the upper lane first, hence right before left.
  __m128d fb = _mm_set_pd(r.fb_right, r.fb_left);
  __m128d hp = _mm_set_pd(r.hp_right, r.hp_left);
  __m128d lp = _mm_set_pd(r.lp_right, r.lp_left);
  __m128d prev_b = _mm_set_pd(r.cross_b, 0.0);  // lane 1: the right B tap
  __m128d prev_d = _mm_set_pd(r.cross_d, 0.0);
  const __m128d k045 = _mm_set1_pd(0.45), k055 = _mm_set1_pd(0.55);
  const __m128d k0125 = _mm_set1_pd(0.125), k05 = _mm_set1_pd(0.5);
  const __m128d k09 = _mm_set1_pd(0.9), k012 = _mm_set1_pd(0.12);
  const __m128d k048 = _mm_set1_pd(0.48), k04 = _mm_set1_pd(0.4);
  const __m128d top = _mm_set1_pd(INT32_TOP);
  // Only lane 0 holds a set sign bit, so the XOR with it negates the left feedback and leaves the
  // right one as it is.
  const __m128d negate_left = _mm_set_pd(0.0, -0.0);
  const __m128i zero = _mm_setzero_si128();

  int32_t* input = r.reverb_input;
  int32_t* dry = r.reverb_dry;
  // An odd count rounds up: 7 values make 4 frames, the last with a left value only.
  int32_t frames = count / 2 + (count & 1);
  int32_t j = 0;
  while (frames > 0) {
    const int32_t n = run_length(frames, pos, len);
    int32_t* pa = r.a[pos[0]];
    int32_t* pb = r.b[pos[1]];
    int32_t* pc = r.c[pos[2]];
    int32_t* pd = r.d[pos[3]];
    for (int32_t k = 0; k < n; ++k, ++j, pa += 2, pb += 2, pc += 2, pd += 2) {
      const __m128d in = load2(input + 2 * j);
      const __m128d dr = load2(dry + 2 * j);
      store2(input + 2 * j, zero);
      store2(dry + 2 * j, zero);

      const __m128d c = load2(pc);
      const __m128d d = load2(pd);  // (t4, xD)
      const __m128d b = load2(pb);  // (t2, xB)
      const __m128i a_raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa));
      const __m128d a = _mm_cvtepi32_pd(a_raw);  // (t1, u1)

      // Selector 1 takes the upper lane of its first operand and the lower lane of its second. The
      // result is (xB, t2), the crossed B taps that the scalar loop adds to C; the D taps are
      // paired likewise below.
      const __m128d sum = _mm_add_pd(_mm_shuffle_pd(prev_b, b, 1), c);
      const __m128d cross = _mm_shuffle_pd(prev_d, d, 1);
      fb = truncated2(_mm_add_pd(_mm_add_pd(_mm_mul_pd(k045, fb), _mm_mul_pd(k055, sum)),
                                 _mm_mul_pd(k0125, cross)));
      // All four taps are loaded before this first line store, because each cell is read and
      // overwritten in the same frame; that makes a line's length its delay. A's old value moves
      // into D, so these two lines run in series.
      store2(pd, a_raw);
      store2(pa, _mm_cvttpd_epi32(_mm_min_pd(_mm_xor_pd(fb, negate_left), top)));

      // A high-pass: a steady input of 1000 from rest gives 500, 250, 125 and so on towards zero,
      // as hp settles at minus the input.
      const __m128i hv_raw = truncate2(_mm_mul_pd(k05, _mm_add_pd(hp, in)));
      const __m128d hv = _mm_cvtepi32_pd(hv_raw);
      hp = _mm_sub_pd(hv, in);
      store2(pc, truncate2(_mm_mul_pd(k09, _mm_sub_pd(a, _mm_mul_pd(k012, in)))));
      store2(pb, hv_raw);
      // A low-pass over the D tap: a steady tap of 1000 gives 480, 672, 748, levelling off near
      // 800. It is added to the tap itself in the output.
      lp = truncated2(_mm_add_pd(_mm_mul_pd(k048, d), _mm_mul_pd(k04, lp)));
      const __m128i out = truncate2(_mm_add_pd(_mm_mul_pd(k055, dr), _mm_add_pd(d, lp)));
      if (2 * j + 1 < count) {
        store2(block + 2 * j, out);
      } else {
        block[2 * j] = _mm_cvtsi128_si32(out);  // an odd count ends on a left value
      }
      prev_b = b;
      prev_d = d;
    }
    frames -= n;
    advance(pos, n, len);
  }

  // Everything carried between frames goes back to the global state, so the next block continues
  // the tail without a break.
  r.pos_a = pos[0], r.pos_b = pos[1], r.pos_c = pos[2], r.pos_d = pos[3];
  double lanes[2];
  _mm_storeu_pd(lanes, fb), r.fb_left = static_cast<int32_t>(lanes[0]),
                            r.fb_right = static_cast<int32_t>(lanes[1]);
  _mm_storeu_pd(lanes, hp), r.hp_left = lanes[0], r.hp_right = lanes[1];
  _mm_storeu_pd(lanes, lp), r.lp_left = static_cast<int32_t>(lanes[0]),
                            r.lp_right = static_cast<int32_t>(lanes[1]);
  // Only the right taps cross into the next frame. Lane 0 is dropped here and set to 0.0 on entry,
  // which the shuffles never read.
  _mm_storeu_pd(lanes, prev_b), r.cross_b = static_cast<int32_t>(lanes[1]);
  _mm_storeu_pd(lanes, prev_d), r.cross_d = static_cast<int32_t>(lanes[1]);
}

// `at`: where in the accumulators buffer[0] goes.
void send_sse2(const int32_t* buffer, int32_t count, double f, int32_t at = 0) {
  const __m128d scale = _mm_set1_pd(f);
  const __m128d top = _mm_set1_pd(INT32_TOP);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i));
    __m128i* dry = reinterpret_cast<__m128i*>(r.reverb_dry + at + i);
    // The dry sum wraps in 32 bits like wrap_add, while the input sum below is formed in doubles
    // and saturates.
    _mm_storeu_si128(dry, _mm_add_epi32(_mm_loadu_si128(dry), x));
    __m128i* in = reinterpret_cast<__m128i*>(r.reverb_input + at + i);
    const __m128i v = _mm_loadu_si128(in);
    const __m128d lo = _mm_add_pd(_mm_cvtepi32_pd(v), _mm_mul_pd(_mm_cvtepi32_pd(x), scale));
    // 0xEE copies the upper two integers into the lower half, the only half that the conversion to
    // double reads.
    const __m128d hi = _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)),
                                  _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xEE)), scale));
    const __m128i lo_i = _mm_cvttpd_epi32(_mm_min_pd(lo, top));
    const __m128i hi_i = _mm_cvttpd_epi32(_mm_min_pd(hi, top));
    _mm_storeu_si128(in, _mm_unpacklo_epi64(lo_i, hi_i));
  }
  // Up to three values remain and take the scalar form of the same two sums.
  for (; i < count; ++i) {
    r.reverb_dry[at + i] = wrap_add(r.reverb_dry[at + i], buffer[i]);
    r.reverb_input[at + i] = truncate_to_int32(r.reverb_input[at + i] + buffer[i] * f);
  }
}

#if SONAVYRE_REVERB_AVX2
// The same operations four values at a time, where the processor has them.
__attribute__((target("avx2"))) void send_avx2(const int32_t* buffer, int32_t count, double f) {
  const __m256d scale = _mm256_set1_pd(f);
  const __m256d top = _mm256_set1_pd(INT32_TOP);
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + i));
    __m256i* dry = reinterpret_cast<__m256i*>(r.reverb_dry + i);
    _mm256_storeu_si256(dry, _mm256_add_epi32(_mm256_loadu_si256(dry), x));
    __m256i* in = reinterpret_cast<__m256i*>(r.reverb_input + i);
    const __m256i v = _mm256_loadu_si256(in);
    const __m256d lo =
        _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)),
                      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(x)), scale));
    const __m256d hi =
        _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)),
                      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)), scale));
    const __m128i lo_i = _mm256_cvttpd_epi32(_mm256_min_pd(lo, top));
    const __m128i hi_i = _mm256_cvttpd_epi32(_mm256_min_pd(hi, top));
    _mm256_storeu_si256(in, _mm256_set_m128i(hi_i, lo_i));
  }
  // The rest keeps its place through the offset: of 20 values, 16 are done above and the last 4 go
  // to accumulator cells 16 to 19.
  send_sse2(buffer + i, count - i, f, i);
}

bool have_avx2() {
  // The processor is asked once and the answer kept, so testing it on each send costs little.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif
#endif

#if defined(__x86_64__)
#define SONAVYRE_REVERB_X86 1
// Lets the marked functions use SSE4.1 even when the build as a whole does not assume it. They may
// therefore run only after have_sse41() has said yes.
#define SSE41 __attribute__((target("sse4.1")))

// Truncation toward zero kept in double precision, saturating at the int32
// range: the same value as truncate2 without the two conversions, which
// shortens the feedback paths from one frame to the next.
SSE41 inline __m128d truncated2_round(__m128d x) {
  // 3.7 becomes 3 and -3.7 becomes -3. Both ends need an explicit clamp here, since no integer
  // conversion follows that would turn values below the range into INT32_MIN.
  const __m128d t = _mm_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return _mm_min_pd(_mm_max_pd(t, _mm_set1_pd(-2147483648.0)), _mm_set1_pd(INT32_TOP));
}
SSE41 inline __m128i truncate2_41(__m128d x) {
  return _mm_cvttpd_epi32(_mm_min_pd(x, _mm_set1_pd(INT32_TOP)));
}
SSE41 inline __m128d load2_41(const int32_t* p) {
  return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
SSE41 inline void store2_41(int32_t* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// process_sse2 with the feedback (fb), high-pass (hp) and low-pass (lp)
// states carried as doubles that hold integers.
SSE41 void process_sse41(int32_t* block, int32_t count) {
  const ReverbLengths len = r.length;
  int32_t pos[4] = {r.pos_a, r.pos_b, r.pos_c, r.pos_d};
  __m128d fb = _mm_set_pd(r.fb_right, r.fb_left);
  __m128d hp = _mm_set_pd(r.hp_right, r.hp_left);
  __m128d lp = _mm_set_pd(r.lp_right, r.lp_left);
  __m128d prev_b = _mm_set_pd(r.cross_b, 0.0);
  __m128d prev_d = _mm_set_pd(r.cross_d, 0.0);
  const __m128d k045 = _mm_set1_pd(0.45), k055 = _mm_set1_pd(0.55);
  const __m128d k0125 = _mm_set1_pd(0.125), k05 = _mm_set1_pd(0.5);
  const __m128d k09 = _mm_set1_pd(0.9), k012 = _mm_set1_pd(0.12);
  const __m128d k048 = _mm_set1_pd(0.48), k04 = _mm_set1_pd(0.4);
  const __m128d top = _mm_set1_pd(INT32_TOP);
  const __m128d negate_left = _mm_set_pd(0.0, -0.0);
  const __m128i zero = _mm_setzero_si128();

  int32_t* input = r.reverb_input;
  int32_t* dry = r.reverb_dry;
  int32_t frames = count / 2 + (count & 1);
  int32_t j = 0;
  while (frames > 0) {
    const int32_t n = run_length(frames, pos, len);
    int32_t* pa = r.a[pos[0]];
    int32_t* pb = r.b[pos[1]];
    int32_t* pc = r.c[pos[2]];
    int32_t* pd = r.d[pos[3]];
    // An odd count ends on a left value: the last frame is done apart.
    const int32_t whole = (2 * (j + n) <= count) ? n : n - 1;
    // For a count of 7 in a single run, n is 4 and whole is 3, so the fourth frame writes its left
    // value alone. Earlier runs end within the count and have whole equal to n.
    for (int32_t k = 0; k < n; ++k, ++j, pa += 2, pb += 2, pc += 2, pd += 2) {
      const __m128d in = load2_41(input + 2 * j);
      const __m128d dr = load2_41(dry + 2 * j);
      store2_41(input + 2 * j, zero);
      store2_41(dry + 2 * j, zero);

      const __m128d c = load2_41(pc);
      const __m128d d = load2_41(pd);
      const __m128d b = load2_41(pb);
      const __m128i a_raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa));
      const __m128d a = _mm_cvtepi32_pd(a_raw);

      const __m128d sum = _mm_add_pd(_mm_shuffle_pd(prev_b, b, 1), c);
      const __m128d cross = _mm_shuffle_pd(prev_d, d, 1);
      fb = truncated2_round(_mm_add_pd(_mm_add_pd(_mm_mul_pd(k045, fb), _mm_mul_pd(k055, sum)),
                                       _mm_mul_pd(k0125, cross)));
      store2_41(pd, a_raw);
      store2_41(pa, _mm_cvttpd_epi32(_mm_min_pd(_mm_xor_pd(fb, negate_left), top)));

      // hv stays a double, so hp follows without a conversion. It already lies within int32, which
      // is why the store to line B needs no further clamp.
      const __m128d hv = truncated2_round(_mm_mul_pd(k05, _mm_add_pd(hp, in)));
      hp = _mm_sub_pd(hv, in);
      store2_41(pc, truncate2_41(_mm_mul_pd(k09, _mm_sub_pd(a, _mm_mul_pd(k012, in)))));
      store2_41(pb, _mm_cvttpd_epi32(hv));
      lp = truncated2_round(_mm_add_pd(_mm_mul_pd(k048, d), _mm_mul_pd(k04, lp)));
      const __m128i out = truncate2_41(_mm_add_pd(_mm_mul_pd(k055, dr), _mm_add_pd(d, lp)));
      if (k < whole) {
        store2_41(block + 2 * j, out);
      } else {
        block[2 * j] = _mm_cvtsi128_si32(out);
      }
      prev_b = b;
      prev_d = d;
    }
    frames -= n;
    advance(pos, n, len);
  }

  r.pos_a = pos[0], r.pos_b = pos[1], r.pos_c = pos[2], r.pos_d = pos[3];
  double lanes[2];
  _mm_storeu_pd(lanes, fb), r.fb_left = static_cast<int32_t>(lanes[0]),
                            r.fb_right = static_cast<int32_t>(lanes[1]);
  _mm_storeu_pd(lanes, hp), r.hp_left = lanes[0], r.hp_right = lanes[1];
  _mm_storeu_pd(lanes, lp), r.lp_left = static_cast<int32_t>(lanes[0]),
                            r.lp_right = static_cast<int32_t>(lanes[1]);
  _mm_storeu_pd(lanes, prev_b), r.cross_b = static_cast<int32_t>(lanes[1]);
  _mm_storeu_pd(lanes, prev_d), r.cross_d = static_cast<int32_t>(lanes[1]);
}

bool have_sse41() {
  static const bool yes = __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

}  // namespace

ReverbLengths reverb_line_lengths(int32_t rate) {
  // The clamp bounds the line lengths: the shortest is 21 frames at 4000 Hz and the longest 2867
  // at 65000 Hz. At 44100 Hz the four are 233, 463, 1945 and 926, in the order of the struct's
  // fields.
  const double x = std::clamp(rate, 4000, 65000);
  return {static_cast<int32_t>(x * 0.0053), static_cast<int32_t>(x * 0.0105),
          static_cast<int32_t>(x * 0.04412), static_cast<int32_t>(x * 0.021)};
}

void reverb_reset(int32_t rate) {
  // The lengths are part of what is cleared, so they are set afterwards. Positions return to 0 as
  // well; an old one could lie beyond the end of a line that a lower rate makes shorter.
  std::memset(&r, 0, sizeof r);
  r.length = reverb_line_lengths(rate);
}

void reverb_send_scalar(const int32_t* buffer, int32_t count, int32_t level) {
  count = std::clamp(count, 0, REVERB_BUFFER_VALUES);
  // Level 127 scales by 0.55 and level 54 by about 0.234. Sends add up until the next processing,
  // so sources with different levels can share one pass.
  const double f = level * 0.55 / 127;
  for (int32_t i = 0; i < count; ++i) {
    r.reverb_dry[i] = wrap_add(r.reverb_dry[i], buffer[i]);
    r.reverb_input[i] = truncate_to_int32(r.reverb_input[i] + buffer[i] * f);
  }
}

void reverb_send(const int32_t* buffer, int32_t count, int32_t level) {
#if SONAVYRE_REVERB_SSE2
  count = std::clamp(count, 0, REVERB_BUFFER_VALUES);
  const double f = level * 0.55 / 127;
#if SONAVYRE_REVERB_AVX2
  // Chosen at run time, because the build may allow AVX2 code on a processor that lacks it.
  if (have_avx2()) return send_avx2(buffer, count, f);
#endif
  send_sse2(buffer, count, f);
#else
  reverb_send_scalar(buffer, count, level);
#endif
}

void reverb_process_scalar(int32_t* block, int32_t count) {
  count = std::clamp(count, 0, REVERB_BUFFER_VALUES);
  const ReverbLengths len = r.length;
  if (len.a <= 0) return;  // never sized: nothing to delay with
  int32_t pos[4] = {r.pos_a, r.pos_b, r.pos_c, r.pos_d};
  int32_t fbL = r.fb_left, lpL = r.lp_left, fbR = r.fb_right, lpR = r.lp_right;
  double hpL = r.hp_left, hpR = r.hp_right;
  int32_t xD = r.cross_d, xB = r.cross_b;
  int32_t* input = r.reverb_input;
  int32_t* dry = r.reverb_dry;

  // Each frame does the left side first, then the right. The left uses xB and xD as the previous
  // frame's right side left them; the right uses t2 and t4, read from the left lines in this
  // frame.
  for (int32_t j = 0; 2 * j < count; ++j) {
    const int32_t inL = input[2 * j];
    const int32_t inR = input[2 * j + 1];
    const int32_t dryL = dry[2 * j];
    const int32_t dryR = dry[2 * j + 1];
    input[2 * j] = input[2 * j + 1] = 0;
    dry[2 * j] = dry[2 * j + 1] = 0;
    int32_t* A = r.a[pos[0]];
    int32_t* B = r.b[pos[1]];
    int32_t* C = r.c[pos[2]];
    int32_t* D = r.d[pos[3]];

    fbL = truncate_to_int32(0.45 * fbL + 0.55 * (static_cast<double>(xB) + C[0]) + 0.125 * xD);
    const int32_t t4 = D[0];
    const int32_t t1 = A[0];
    D[0] = t1;
    // Negated as a double because -INT32_MIN does not fit in int32; the result then saturates at
    // 2147483647.
    A[0] = truncate_to_int32(-static_cast<double>(fbL));
    const int32_t a = truncate_to_int32(0.5 * (hpL + inL));
    hpL = static_cast<double>(a) - inL;
    C[0] = truncate_to_int32(0.9 * (t1 - 0.12 * inL));
    const int32_t t2 = B[0];
    B[0] = a;
    lpL = truncate_to_int32(0.48 * t4 + 0.4 * lpL);
    const int32_t outL = truncate_to_int32(0.55 * dryL + (static_cast<double>(t4) + lpL));

    fbR = truncate_to_int32(0.45 * fbR + 0.55 * (static_cast<double>(t2) + C[1]) + 0.125 * t4);
    // Taken before D[1] is overwritten; it serves the right output of this frame and the left
    // feedback of the next.
    xD = D[1];
    const int32_t u1 = A[1];
    D[1] = u1;
    A[1] = fbR;
    const int32_t b = truncate_to_int32(0.5 * (hpR + inR));
    hpR = static_cast<double>(b) - inR;
    C[1] = truncate_to_int32(0.9 * (u1 - 0.12 * inR));
    xB = B[1];
    B[1] = b;
    lpR = truncate_to_int32(0.48 * xD + 0.4 * lpR);
    block[2 * j] = outL;
    // With an odd count the last frame has no right value to write, but the right side still runs
    // so that its lines stay in step.
    if (2 * j + 1 < count)
      block[2 * j + 1] = truncate_to_int32(0.55 * dryR + (static_cast<double>(xD) + lpR));

    advance(pos, 1, len);
  }

  r.pos_a = pos[0], r.pos_b = pos[1], r.pos_c = pos[2], r.pos_d = pos[3];
  r.fb_left = fbL, r.hp_left = hpL, r.lp_left = lpL;
  r.fb_right = fbR, r.hp_right = hpR, r.lp_right = lpR;
  r.cross_d = xD, r.cross_b = xB;
}

void reverb_process(int32_t* block, int32_t count) {
#if SONAVYRE_REVERB_SSE2
  count = std::clamp(count, 0, REVERB_BUFFER_VALUES);
  if (r.length.a <= 0) return;
#if SONAVYRE_REVERB_X86
  // Both vector versions share the state layout and hold whole numbers between blocks, so either
  // can continue from what the other left.
  if (have_sse41()) {
    process_sse41(block, count);
    return;
  }
#endif
  process_sse2(block, count);
#else
  reverb_process_scalar(block, count);
#endif
}

// Feeds the same input to both sides, but only the right side is heard. The left still has to run,
// as its B and D taps drive the right feedback. Here count is in frames, one value each, and is
// not limited by the accumulator size because the accumulators are not used.
void reverb_process_mono(int32_t* block, int32_t count) {
  const ReverbLengths len = r.length;
  if (len.a <= 0) return;
  int32_t pos[4] = {r.pos_a, r.pos_b, r.pos_c, r.pos_d};
  int32_t fbL = r.fb_left, fbR = r.fb_right, lpR = r.lp_right;
  double hpL = r.hp_left, hpR = r.hp_right;
  int32_t xD = r.cross_d, xB = r.cross_b;

  for (int32_t j = 0; j < count; ++j) {
    int32_t* A = r.a[pos[0]];
    int32_t* B = r.b[pos[1]];
    int32_t* C = r.c[pos[2]];
    int32_t* D = r.d[pos[3]];
    // The scaled value is both the network input and the direct sound: a sample of 1000 enters as
    // 700 and is added to the output at 700.
    const int32_t x = truncate_to_int32(0.7 * block[j]);

    fbL = truncate_to_int32(0.45 * fbL + 0.55 * (static_cast<double>(xB) + C[0]) + 0.125 * xD);
    const int32_t t4 = D[0];
    const int32_t t1 = A[0];
    D[0] = t1;
    A[0] = truncate_to_int32(-static_cast<double>(fbL));
    const int32_t a = truncate_to_int32(0.5 * (hpL + x));
    hpL = static_cast<double>(a) - x;
    // Line C is fed with 0.7 here, against 0.9 in the stereo versions.
    C[0] = truncate_to_int32(0.7 * (t1 - 0.12 * x));
    const int32_t t2 = B[0];
    B[0] = a;

    fbR = truncate_to_int32(0.45 * fbR + 0.55 * (static_cast<double>(t2) + C[1]) + 0.125 * t4);
    xD = D[1];
    const int32_t u1 = A[1];
    D[1] = u1;
    A[1] = fbR;
    const int32_t b = truncate_to_int32(0.5 * (hpR + x));
    hpR = static_cast<double>(b) - x;
    C[1] = truncate_to_int32(0.7 * (u1 - 0.12 * x));
    xB = B[1];
    B[1] = b;
    lpR = truncate_to_int32(0.48 * xD + 0.4 * lpR);
    block[j] = truncate_to_int32(static_cast<double>(xD) + lpR + x);

    advance(pos, 1, len);
  }

  r.pos_a = pos[0], r.pos_b = pos[1], r.pos_c = pos[2], r.pos_d = pos[3];
  // The left low-pass only shapes a left output, which mono does not have, so lp_left keeps its
  // old value.
  r.fb_left = fbL, r.hp_left = hpL;
  r.fb_right = fbR, r.hp_right = hpR, r.lp_right = lpR;
  r.cross_d = xD, r.cross_b = xB;
}
