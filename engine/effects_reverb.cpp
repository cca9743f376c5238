#include "engine/effects_reverb.h"

#include <algorithm>
#include <cstring>

#include "engine/effects_math.h"
#include "engine/engine_state.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define SONAVYRE_REVERB_SSE2 1
#if defined(__x86_64__) && defined(__GNUC__)
// Forms for wider vector instructions, picked when the processor has them.
#include <immintrin.h>
#define SONAVYRE_REVERB_X86 1
#endif
#endif

ReverbVector reverb_vector;

namespace {

ReverbState& r = engine.effects.reverb;

constexpr double INT32_TOP = 2147483647.0;
constexpr double INT32_BOTTOM = -2147483648.0;

static_assert(REVERB_DRY_GAIN <= 1.0);

// A line value: the int32 a network stores, held as a double.
inline double stored(double x) { return truncate_to_int32(x); }

// The network frame by frame over `count` values (whole frames; an odd
// count ends on a left value), from the accumulators' value `at` on.
void process_plain(int32_t* block, int32_t count, int32_t at) {
  const ReverbLengths len = r.length;
  int32_t pa = r.pos_a, pb = r.pos_b, pc = r.pos_c, pd = r.pos_d;
  int32_t fbL = r.fb_left, lpL = r.lp_left, fbR = r.fb_right, lpR = r.lp_right;
  double hpL = r.hp_left, hpR = r.hp_right;
  int32_t xD = r.cross_d, xB = r.cross_b;
  int32_t* input = r.reverb_input + at;
  int32_t* dry = r.reverb_dry + at;

  for (int32_t j = 0; 2 * j < count; ++j) {
    const int32_t inL = input[2 * j];
    const int32_t inR = input[2 * j + 1];
    const int32_t dryL = dry[2 * j];
    const int32_t dryR = dry[2 * j + 1];
    input[2 * j] = input[2 * j + 1] = 0;
    dry[2 * j] = dry[2 * j + 1] = 0;
    double* A = r.a + 2 * pa;
    double* B = r.b + 2 * pb;
    double* C = r.c + 2 * pc;
    double* D = r.d + 2 * pd;

    fbL = truncate_to_int32(0.45 * fbL + 0.55 * (static_cast<double>(xB) + C[0]) + 0.125 * xD);
    const double t4 = D[0];
    const double t1 = A[0];
    D[0] = t1;
    A[0] = stored(-static_cast<double>(fbL));
    const int32_t a = truncate_to_int32(0.5 * (hpL + inL));
    hpL = static_cast<double>(a) - inL;
    C[0] = stored(0.9 * (t1 - 0.12 * inL));
    const double t2 = B[0];
    B[0] = a;
    lpL = truncate_to_int32(0.48 * t4 + 0.4 * lpL);
    const int32_t outL = truncate_to_int32(REVERB_DRY_GAIN * dryL + (t4 + lpL));

    fbR = truncate_to_int32(0.45 * fbR + 0.55 * (t2 + C[1]) + 0.125 * t4);
    xD = static_cast<int32_t>(D[1]);
    const double u1 = A[1];
    D[1] = u1;
    A[1] = fbR;
    const int32_t b = truncate_to_int32(0.5 * (hpR + inR));
    hpR = static_cast<double>(b) - inR;
    C[1] = stored(0.9 * (u1 - 0.12 * inR));
    xB = static_cast<int32_t>(B[1]);
    B[1] = b;
    lpR = truncate_to_int32(0.48 * xD + 0.4 * lpR);
    block[2 * j] = outL;
    if (2 * j + 1 < count)
      block[2 * j + 1] = truncate_to_int32(REVERB_DRY_GAIN * dryR + (static_cast<double>(xD) + lpR));

    if (++pa == len.a) pa = 0;
    if (++pb == len.b) pb = 0;
    if (++pc == len.c) pc = 0;
    if (++pd == len.d) pd = 0;
  }

  r.pos_a = pa, r.pos_b = pb, r.pos_c = pc, r.pos_d = pd;
  r.fb_left = fbL, r.hp_left = hpL, r.lp_left = lpL;
  r.fb_right = fbR, r.hp_right = hpR, r.lp_right = lpR;
  r.cross_d = xD, r.cross_b = xB;
}

#if SONAVYRE_REVERB_SSE2
// `at`: where in the accumulators buffer[0] goes.
void send_sse2(const int32_t* buffer, int32_t count, double f, int32_t at = 0) {
  const __m128d scale = _mm_set1_pd(f);
  const __m128d top = _mm_set1_pd(INT32_TOP);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i));
    __m128i* dry = reinterpret_cast<__m128i*>(r.reverb_dry + at + i);
    _mm_storeu_si128(dry, _mm_add_epi32(_mm_loadu_si128(dry), x));
    __m128i* in = reinterpret_cast<__m128i*>(r.reverb_input + at + i);
    const __m128i v = _mm_loadu_si128(in);
    const __m128d lo = _mm_add_pd(_mm_cvtepi32_pd(v), _mm_mul_pd(_mm_cvtepi32_pd(x), scale));
    const __m128d hi = _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)),
                                  _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xEE)), scale));
    const __m128i lo_i = _mm_cvttpd_epi32(_mm_min_pd(lo, top));
    const __m128i hi_i = _mm_cvttpd_epi32(_mm_min_pd(hi, top));
    _mm_storeu_si128(in, _mm_unpacklo_epi64(lo_i, hi_i));
  }
  for (; i < count; ++i) {
    r.reverb_dry[at + i] = wrap_add(r.reverb_dry[at + i], buffer[i]);
    r.reverb_input[at + i] = truncate_to_int32(r.reverb_input[at + i] + buffer[i] * f);
  }
}

#if SONAVYRE_REVERB_X86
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
  send_sse2(buffer + i, count - i, f, i);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif
#endif


#if SONAVYRE_REVERB_X86
#define SSE41 __attribute__((target("sse4.1")))

// The network frame by frame with both sides in the two lanes of a vector:
// lane 0 the left side, lane 1 the right.  The left side's feedback takes
// the right's B and D taps of the frame before, the right side's the
// left's taps of this frame; both are line reads, so the two sides of one
// frame do not wait on each other.  The feedback, high-pass and low-pass
// states stay doubles that hold integers.
SSE41 inline __m128d truncated2(__m128d x) {
  const __m128d t = _mm_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return _mm_min_pd(_mm_max_pd(t, _mm_set1_pd(INT32_BOTTOM)), _mm_set1_pd(INT32_TOP));
}

SSE41 void process_sse41(int32_t* block, int32_t count) {
  const ReverbLengths len = r.length;
  int32_t pa = r.pos_a, pb = r.pos_b, pc = r.pos_c, pd = r.pos_d;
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
  const __m128d negate_left = _mm_set_pd(0.0, -0.0);
  int32_t* input = r.reverb_input;
  int32_t* dry = r.reverb_dry;
  for (int32_t j = 0; 2 * j < count; ++j) {
    const __m128d in = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + 2 * j)));
    const __m128d dr = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dry + 2 * j)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(input + 2 * j), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dry + 2 * j), _mm_setzero_si128());
    const __m128d a = _mm_load_pd(r.a + 2 * pa);
    const __m128d b = _mm_load_pd(r.b + 2 * pb);  // (t2, xB)
    const __m128d c = _mm_load_pd(r.c + 2 * pc);
    const __m128d d = _mm_load_pd(r.d + 2 * pd);  // (t4, xD)
    const __m128d sum = _mm_add_pd(_mm_shuffle_pd(prev_b, b, 1), c);
    const __m128d cross = _mm_shuffle_pd(prev_d, d, 1);
    fb = truncated2(_mm_add_pd(_mm_add_pd(_mm_mul_pd(k045, fb), _mm_mul_pd(k055, sum)), _mm_mul_pd(k0125, cross)));
    _mm_store_pd(r.d + 2 * pd, a);
    _mm_store_pd(r.a + 2 * pa, _mm_min_pd(_mm_xor_pd(fb, negate_left), top));
    const __m128d hv = truncated2(_mm_mul_pd(k05, _mm_add_pd(hp, in)));
    hp = _mm_sub_pd(hv, in);
    _mm_store_pd(r.c + 2 * pc, truncated2(_mm_mul_pd(k09, _mm_sub_pd(a, _mm_mul_pd(k012, in)))));
    _mm_store_pd(r.b + 2 * pb, hv);
    lp = truncated2(_mm_add_pd(_mm_mul_pd(k048, d), _mm_mul_pd(k04, lp)));
    const __m128i out = _mm_cvttpd_epi32(_mm_min_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(REVERB_DRY_GAIN), dr), _mm_add_pd(d, lp)), top));
    if (2 * j + 1 < count) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(block + 2 * j), out);
    } else {
      block[2 * j] = _mm_cvtsi128_si32(out);  // an odd count ends on a left value
    }
    prev_b = b;
    prev_d = d;
    if (++pa == len.a) pa = 0;
    if (++pb == len.b) pb = 0;
    if (++pc == len.c) pc = 0;
    if (++pd == len.d) pd = 0;
  }
  r.pos_a = pa, r.pos_b = pb, r.pos_c = pc, r.pos_d = pd;
  double lanes[2];
  _mm_storeu_pd(lanes, fb), r.fb_left = static_cast<int32_t>(lanes[0]), r.fb_right = static_cast<int32_t>(lanes[1]);
  // (+ 0.0: a truncation toward zero can leave -0, the plain network 0.)
  _mm_storeu_pd(lanes, _mm_add_pd(hp, _mm_setzero_pd())), r.hp_left = lanes[0], r.hp_right = lanes[1];
  _mm_storeu_pd(lanes, lp), r.lp_left = static_cast<int32_t>(lanes[0]), r.lp_right = static_cast<int32_t>(lanes[1]);
  _mm_storeu_pd(lanes, prev_b), r.cross_b = static_cast<int32_t>(lanes[1]);
  _mm_storeu_pd(lanes, prev_d), r.cross_d = static_cast<int32_t>(lanes[1]);
}

bool have_sse41() {
  static const bool yes = __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

#if SONAVYRE_REVERB_X86
// (GCC 12 warns about the undefined vectors inside its own AVX-512 headers.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define AVX512 __attribute__((target("avx512f,avx512dq,avx512vl")))
#define INLINE inline __attribute__((always_inline))

// The stereo network one stretch of frames at a time.  Within a stretch no
// longer than lines B, C and D, every read of those lines returns a value
// written before the stretch, so the reads can all be made first.  What is
// left to do frame after frame are six first-order recurrences, each of the
// form
//   f = trunc((alpha * f + u) + v)
// (the two feedback values with alpha 0.45, the two low-passes with 0.4,
// the two high-pass outputs with 0.5), independent of one another, with u
// and v known for every frame.  They are solved in the lanes of one vector
// per frame, in segments of the stretch that run side by side, each started
// a few frames early from an estimate.  Two runs of such a recurrence that
// differ at one frame soon agree (a step shrinks a difference to less than
// half of it, plus the truncation), and once they agree they stay equal:
// a segment whose early start has met the exact values of the segment
// before it is exact from there on, one that has not is run again from
// those values.  Line A, the outputs and the line writes are then made
// from the solved values frame after frame, so that line A, which may be
// shorter than the stretch, delays as it does in the plain network.
namespace chunked {

// A stretch of at most 224 frames keeps the working set in the first-level
// cache (longer ones are slower).
constexpr int32_t MAX_FRAMES = 224;
constexpr int MAX_SEGMENTS = 4;
constexpr int32_t LOOKBACK = 32;  // frames summed for a segment's estimate
constexpr int32_t PAD = MAX_SEGMENTS + 4;  // frames past the stretch that segments run into

// One record per frame.  Inputs u: the feedback values' first sums in lanes
// 0-1 (left, right), the low-passes' inputs in 2-3, the high-passes' input
// steps in 4-5 (6-7 unused); q: the feedback values' second sums.  Results
// f: the feedback values, low-passes and high-pass outputs in lanes 0-5.
struct alignas(64) Scratch {
  double u[MAX_FRAMES + PAD][8];
  double f[MAX_FRAMES + PAD][8];
  double q[MAX_FRAMES + PAD][2];
  double wet[MAX_FRAMES + 4][2];  // the wet inputs
};
Scratch scratch;


// A position moved on by at most one length, back into the line.
INLINE int32_t wrap(int32_t pos, int32_t len) { return pos >= len ? pos - len : pos; }

// Lanes of the values of frames k..k+3 that lie before frame n.
INLINE __mmask8 frames_before(int32_t k, int32_t n) {
  const int32_t left = 2 * (n - k);
  return left >= 8 ? 0xFF : static_cast<__mmask8>((1u << left) - 1);
}

__attribute__((noinline, cold)) void line_load_round(const double* line, int32_t len, int32_t at, double* v) {
  const int32_t size = 2 * len;
  for (int i = 0; i < 8; ++i) {
    int32_t x = at + i;
    x = x < 0 ? x + size : (x >= size ? x - size : x);
    v[i] = line[x];
  }
}

// Eight values of a line (four frames of pairs) from its value `at` on in
// interleaved order, going round the end; at -1 is the last value.
AVX512 INLINE __m512d line_load(const double* line, int32_t len, int32_t at) {
  if (at >= 0 && at + 8 <= 2 * len) return _mm512_loadu_pd(line + at);
  alignas(64) double v[8];
  line_load_round(line, len, at, v);
  return _mm512_load_pd(v);
}

__attribute__((noinline, cold)) void line_store_round(double* line, int32_t len, int32_t at, const double* v,
                                                      unsigned keep) {
  const int32_t size = 2 * len;
  for (int i = 0; i < 8; ++i) {
    if (keep & (1u << i)) line[at + i >= size ? at + i - size : at + i] = v[i];
  }
}

AVX512 INLINE void line_store(double* line, int32_t len, int32_t at, __m512d v, __mmask8 keep) {
  if (at + 8 <= 2 * len) {
    _mm512_mask_storeu_pd(line + at, keep, v);
    return;
  }
  alignas(64) double t[8];
  _mm512_store_pd(t, v);
  line_store_round(line, len, at, t, keep);
}

AVX512 INLINE __m512d trunc512(__m512d x) {
  return _mm512_roundscale_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// A value to store: truncated toward zero, saturating at the int32 range.
AVX512 INLINE __m512d stored512(__m512d x) {
  return _mm512_max_pd(_mm512_min_pd(trunc512(x), _mm512_set1_pd(INT32_TOP)), _mm512_set1_pd(INT32_BOTTOM));
}

// Line positions at the frame being worked on.
struct Positions {
  int32_t a, b, c, d;
};

// Whole groups of four frames from frame k on that read the lines from
// position p on without going round (and, with `before`, with the value
// before p).
INLINE int32_t groups_within(int32_t p, int32_t len, bool before) {
  return before && p == 0 ? 0 : (len - p) / 4;
}

// Inputs of frames k..k+3 into their records.  EDGE: the group may hold the
// first or the last frame of the stretch or go round the end of a line.
template <bool EDGE>
AVX512 INLINE void gather_group(int32_t k, int32_t n, const int32_t* in, const Positions& p, __m512d& wet_before) {
  Scratch& s = scratch;
  const ReverbLengths len = r.length;
  __m512d wet, b_before, d_before, c, d;
  // Left: the right side's B and D taps of the frame before; right: the
  // left side's of this frame.  Both are the value before in the lines'
  // interleaved order, or the carried ones at the first frame.
  if (EDGE) {
    wet = _mm512_cvtepi32_pd(_mm256_maskz_loadu_epi32(frames_before(k, n), in + 2 * k));
    b_before = line_load(r.b, len.b, 2 * p.b - 1);
    d_before = line_load(r.d, len.d, 2 * p.d - 1);
    if (k == 0) {
      b_before = _mm512_mask_mov_pd(b_before, 1, _mm512_set1_pd(r.cross_b));
      d_before = _mm512_mask_mov_pd(d_before, 1, _mm512_set1_pd(r.cross_d));
    }
    c = line_load(r.c, len.c, 2 * p.c);
    d = line_load(r.d, len.d, 2 * p.d);
  } else {
    wet = _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * k)));
    b_before = _mm512_loadu_pd(r.b + 2 * p.b - 1);
    d_before = _mm512_loadu_pd(r.d + 2 * p.d - 1);
    c = _mm512_loadu_pd(r.c + 2 * p.c);
    d = _mm512_loadu_pd(r.d + 2 * p.d);
  }
  _mm512_store_pd(s.wet[k], wet);
  // The high-pass steps: the first frame's starts from 0, its recurrence
  // from the stored state (the last output less its input).
  const __m512d step = _mm512_mul_pd(
      _mm512_set1_pd(0.5),
      _mm512_sub_pd(wet, _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(wet),
                                                                 _mm512_castpd_si512(wet_before), 6))));
  wet_before = wet;
  const __m512d sum = _mm512_mul_pd(_mm512_set1_pd(0.55), _mm512_add_pd(b_before, c));
  const __m512d low = _mm512_mul_pd(_mm512_set1_pd(0.48), d);
  _mm512_store_pd(s.q[k], _mm512_mul_pd(_mm512_set1_pd(0.125), d_before));
  // Four frames of pairs into four records of one frame each.
  const __m512d t0 = _mm512_shuffle_f64x2(sum, low, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512d t1 = _mm512_shuffle_f64x2(sum, low, _MM_SHUFFLE(3, 2, 3, 2));
  _mm512_store_pd(s.u[k], _mm512_shuffle_f64x2(t0, step, _MM_SHUFFLE(1, 0, 2, 0)));
  _mm512_store_pd(s.u[k + 1], _mm512_shuffle_f64x2(t0, step, _MM_SHUFFLE(1, 1, 3, 1)));
  _mm512_store_pd(s.u[k + 2], _mm512_shuffle_f64x2(t1, step, _MM_SHUFFLE(3, 2, 2, 0)));
  _mm512_store_pd(s.u[k + 3], _mm512_shuffle_f64x2(t1, step, _MM_SHUFFLE(3, 3, 3, 1)));
}

INLINE void advance(Positions& p, const ReverbLengths& len) {
  p.a = wrap(p.a + 4, len.a), p.b = wrap(p.b + 4, len.b), p.c = wrap(p.c + 4, len.c), p.d = wrap(p.d + 4, len.d);
}

// Reads the lines for n frames and fills the input records.
AVX512 INLINE void gather(int32_t n, const int32_t* in) {
  Scratch& s = scratch;
  const ReverbLengths len = r.length;
  Positions p = {r.pos_a, r.pos_b, r.pos_c, r.pos_d};
  __m512d wet_before = _mm512_setzero_pd();
  gather_group<true>(0, n, in, p, wet_before);
  advance(p, len);
  for (int32_t k = 4; k < n;) {
    int32_t g = std::min({(n - k) / 4, groups_within(p.b, len.b, true), groups_within(p.c, len.c, false),
                          groups_within(p.d, len.d, true)});
    for (; g > 0; --g, k += 4, p.b += 4, p.c += 4, p.d += 4) gather_group<false>(k, n, in, p, wet_before);
    if (k < n) {
      gather_group<true>(k, n, in, p, wet_before);
      advance(p, len);
      k += 4;
    }
  }
  for (int32_t k = (n + 3) & ~3; k < n + PAD; ++k) {
    _mm512_store_pd(s.u[k], _mm512_setzero_pd());
    _mm_store_pd(s.q[k], _mm_setzero_pd());
  }
}

// Lanes of a recurrence vector: fb left and right, lp, hp, two unused.
AVX512 INLINE __m512d alpha512() { return _mm512_setr_pd(0.45, 0.45, 0.4, 0.4, 0.5, 0.5, 0.0, 0.0); }

// The second sums in the feedback lanes, 0 elsewhere.
AVX512 INLINE __m512d second512(int32_t k) { return _mm512_zextpd128_pd512(_mm_load_pd(scratch.q[k])); }

// One step of the six recurrences at frame k; `seen` keeps the largest
// magnitude of the results.
AVX512 INLINE __m512d step512(__m512d f, int32_t k, __m512d alpha, __m512d& seen) {
  const __m512d u = _mm512_load_pd(scratch.u[k]);
  const __m512d t = trunc512(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(alpha, f), u), second512(k)));
  _mm512_store_pd(scratch.f[k], t);
  seen = _mm512_range_pd(seen, t, 0x0B);  // max(|seen|, |t|)
  return t;
}

// The state before the stretch as a recurrence value.
AVX512 INLINE __m512d start512() {
  return _mm512_setr_pd(r.fb_left, r.fb_right, r.lp_left, r.lp_right, r.hp_left, r.hp_right, 0, 0);
}

// Runs frames [from, to) serially from f.
AVX512 void run512(__m512d f, int32_t from, int32_t to, __m512d& seen) {
  const __m512d alpha = alpha512();
  for (int32_t k = from; k < to; ++k) f = step512(f, k, alpha, seen);
}

// Solves the recurrences for n frames in S segments of L frames.
template <int S>
AVX512 INLINE __m512d segments512(int32_t n, int32_t L, int32_t early_frames) {
  Scratch& s = scratch;
  const __m512d alpha = alpha512();
  __m512d seen[S];
  for (__m512d& x : seen) x = _mm512_setzero_pd();
  // Segment 0 runs frames [0, L + early) from the exact state; segment i
  // runs [i L, (i + 1) L + early), its first frames covering the end of
  // segment i - 1.  The estimates: the recurrences without truncation over
  // the frames before each segment.
  __m512d f[S];
  f[0] = start512();
  for (int i = 1; i < S; ++i) f[i] = _mm512_setzero_pd();
  for (int32_t k = -LOOKBACK; k < 0; ++k) {
    for (int i = 1; i < S; ++i) {
      const int32_t at = i * L + k;
      f[i] = _mm512_fmadd_pd(alpha, f[i], _mm512_add_pd(_mm512_load_pd(s.u[at]), second512(at)));
    }
  }
  for (int i = 1; i < S; ++i) f[i] = trunc512(f[i]);
  for (int32_t t = 0; t < early_frames; ++t)
    for (int i = 0; i < S; ++i) f[i] = step512(f[i], i * L + t, alpha, seen[i]);
  __m512d early[S];
  for (int i = 0; i < S; ++i) early[i] = f[i];
  for (int32_t t = early_frames; t < L + early_frames; ++t)
    for (int i = 0; i < S; ++i) f[i] = step512(f[i], i * L + t, alpha, seen[i]);
  // Segment i - 1 wrote its own, exact values over segment i's early
  // frames; the last of them must be what segment i had there.
  for (int i = 1; i < S; ++i) {
    const int32_t meet = i * L + early_frames - 1;
    const __m512d exact = _mm512_load_pd(s.f[meet]);
    if (_mm512_mask_cmp_pd_mask(0x3F, early[i], exact, _CMP_NEQ_UQ) != 0) {
      ++reverb_vector.restarts;
      run512(exact, meet + 1, std::min(meet + 1 + L, n), seen[i]);
    }
  }
  for (int i = 1; i < S; ++i) seen[0] = _mm512_max_pd(seen[0], seen[i]);
  return seen[0];
}

// Solves the recurrences for n frames; false when a value may have left
// the int32 range (the plain network then does the stretch, saturating).
AVX512 bool solve512(int32_t n) {
  const int32_t early = std::clamp(reverb_vector.early_frames, 0, 32);
  __m512d most = _mm512_setzero_pd();
  if (n - early >= MAX_SEGMENTS * LOOKBACK) {
    most = segments512<MAX_SEGMENTS>(n, (n - early + MAX_SEGMENTS - 1) / MAX_SEGMENTS, early);
  } else if (n - early >= 2 * LOOKBACK) {
    most = segments512<2>(n, (n - early + 1) / 2, early);
  } else {
    run512(start512(), 0, n, most);
  }
  // (-2^31 itself is refused too: the plain network does it.)
  return _mm512_mask_cmp_pd_mask(0x3F, most, _mm512_set1_pd(INT32_TOP), _CMP_GT_OQ) == 0;
}

// Lines, outputs and accumulators of frames k..k+3.  EDGE: the group may
// hold the last frame of the stretch or the last value of the block, or go
// round the end of a line.
template <bool EDGE>
AVX512 INLINE void scatter_group(int32_t k, int32_t n, int32_t* in, int32_t* dry, int32_t* block, int32_t values,
                                 const Positions& p) {
  Scratch& s = scratch;
  const ReverbLengths len = r.length;
  const __m512d top = _mm512_set1_pd(INT32_TOP);
  const __m512d r0 = _mm512_load_pd(s.f[k]), r1 = _mm512_load_pd(s.f[k + 1]);
  const __m512d r2 = _mm512_load_pd(s.f[k + 2]), r3 = _mm512_load_pd(s.f[k + 3]);
  const __m512d t0 = _mm512_shuffle_f64x2(r0, r1, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512d t1 = _mm512_shuffle_f64x2(r2, r3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512d t2 = _mm512_shuffle_f64x2(r0, r1, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512d t3 = _mm512_shuffle_f64x2(r2, r3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512d fb = _mm512_shuffle_f64x2(t0, t1, _MM_SHUFFLE(2, 0, 2, 0));
  const __m512d lp = _mm512_shuffle_f64x2(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
  const __m512d hp = _mm512_shuffle_f64x2(t2, t3, _MM_SHUFFLE(2, 0, 2, 0));
  // Line A: the left side's feedback value negated (-INT32_MIN saturates).
  const __m512d a_new = _mm512_min_pd(
      _mm512_xor_pd(fb, _mm512_castsi512_pd(_mm512_setr_epi64(INT64_MIN, 0, INT64_MIN, 0, INT64_MIN, 0, INT64_MIN, 0))),
      top);
  const __m512d wet = _mm512_load_pd(s.wet[k]);
  const __m512d dr = _mm512_cvtepi32_pd(EDGE ? _mm256_maskz_loadu_epi32(frames_before(k, n), dry + 2 * k)
                                             : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dry + 2 * k)));
  __m512d a, d;
  if (EDGE) {
    const __mmask8 m = frames_before(k, n);
    a = line_load(r.a, len.a, 2 * p.a);
    line_store(r.a, len.a, 2 * p.a, a_new, m);
    d = line_load(r.d, len.d, 2 * p.d);
    line_store(r.d, len.d, 2 * p.d, a, m);
  } else {
    a = _mm512_loadu_pd(r.a + 2 * p.a);
    _mm512_storeu_pd(r.a + 2 * p.a, a_new);
    d = _mm512_loadu_pd(r.d + 2 * p.d);
    _mm512_storeu_pd(r.d + 2 * p.d, a);
  }
  const __m512d c_new = stored512(_mm512_mul_pd(_mm512_set1_pd(0.9), _mm512_sub_pd(a, _mm512_mul_pd(_mm512_set1_pd(0.12), wet))));
  const __m512d out = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(REVERB_DRY_GAIN), dr), _mm512_add_pd(d, lp));
  const __m256i out_int = _mm512_cvttpd_epi32(_mm512_min_pd(out, top));
  if (EDGE) {
    const __mmask8 m = frames_before(k, n);
    line_store(r.c, len.c, 2 * p.c, c_new, m);
    line_store(r.b, len.b, 2 * p.b, hp, m);
    const int32_t left = values - 2 * k;  // an odd count ends on a left value
    _mm256_mask_storeu_epi32(block + 2 * k, left >= 8 ? m : static_cast<__mmask8>(m & ((1u << left) - 1)), out_int);
    _mm256_mask_storeu_epi32(in + 2 * k, m, _mm256_setzero_si256());
    _mm256_mask_storeu_epi32(dry + 2 * k, m, _mm256_setzero_si256());
  } else {
    _mm512_storeu_pd(r.c + 2 * p.c, c_new);
    _mm512_storeu_pd(r.b + 2 * p.b, hp);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 2 * k), out_int);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(in + 2 * k), _mm256_setzero_si256());
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dry + 2 * k), _mm256_setzero_si256());
  }
}

// Writes the lines, the outputs and the state from the solved recurrences,
// and clears the accumulators.
AVX512 INLINE void scatter(int32_t n, int32_t* in, int32_t* dry, int32_t* block, int32_t values) {
  Scratch& s = scratch;
  const ReverbLengths len = r.length;
  const int32_t cross_b = static_cast<int32_t>(r.b[2 * wrap(r.pos_b + n - 1, len.b) + 1]);
  const int32_t cross_d = static_cast<int32_t>(r.d[2 * wrap(r.pos_d + n - 1, len.d) + 1]);
  Positions p = {r.pos_a, r.pos_b, r.pos_c, r.pos_d};
  const int32_t shown = std::min(n, values / 2);  // frames whose both values are kept
  for (int32_t k = 0; k < n;) {
    int32_t g = std::min({(shown - k) / 4, groups_within(p.a, len.a, false), groups_within(p.b, len.b, false),
                          groups_within(p.c, len.c, false), groups_within(p.d, len.d, false)});
    for (; g > 0; --g, k += 4, p.a += 4, p.b += 4, p.c += 4, p.d += 4)
      scatter_group<false>(k, n, in, dry, block, values, p);
    if (k < n) {
      scatter_group<true>(k, n, in, dry, block, values, p);
      advance(p, len);
      k += 4;
    }
  }

  const double* last = s.f[n - 1];
  r.fb_left = static_cast<int32_t>(last[0]);
  r.fb_right = static_cast<int32_t>(last[1]);
  r.lp_left = static_cast<int32_t>(last[2]);
  r.lp_right = static_cast<int32_t>(last[3]);
  // The high-pass state is the output less its input (+ 0.0: a truncation
  // toward zero can leave -0, the plain network 0).
  r.hp_left = (last[4] + 0.0) - s.wet[n - 1][0];
  r.hp_right = (last[5] + 0.0) - s.wet[n - 1][1];
  r.cross_b = cross_b;
  r.cross_d = cross_d;
  r.pos_a = (r.pos_a + n) % len.a;
  r.pos_b = (r.pos_b + n) % len.b;
  r.pos_c = (r.pos_c + n) % len.c;
  r.pos_d = (r.pos_d + n) % len.d;
}

// reverb_send sixteen values at a time.
AVX512 void send512(const int32_t* buffer, int32_t count, double f) {
  const __m512d scale = _mm512_set1_pd(f), top = _mm512_set1_pd(INT32_TOP);
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i x = _mm512_loadu_si512(buffer + i);
    int32_t* dry = r.reverb_dry + i;
    _mm512_storeu_si512(dry, _mm512_add_epi32(_mm512_loadu_si512(dry), x));
    int32_t* in = r.reverb_input + i;
    const __m512i v = _mm512_loadu_si512(in);
    const __m512d lo = _mm512_add_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(v)),
                                     _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(x)), scale));
    const __m512d hi = _mm512_add_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1)),
                                     _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(x, 1)), scale));
    const __m256i lo_i = _mm512_cvttpd_epi32(_mm512_min_pd(lo, top));
    const __m256i hi_i = _mm512_cvttpd_epi32(_mm512_min_pd(hi, top));
    _mm512_storeu_si512(in, _mm512_inserti64x4(_mm512_castsi256_si512(lo_i), hi_i, 1));
  }
  send_sse2(buffer + i, count - i, f, i);
}

AVX512 void process512(int32_t* block, int32_t count) {
  const int32_t frames = count / 2 + (count & 1);
  const ReverbLengths len = r.length;
  const int32_t most = std::min({len.b, len.c, len.d, MAX_FRAMES});
  for (int32_t j = 0; j < frames;) {
    const int32_t n = std::min(most, frames - j);
    int32_t* in = r.reverb_input + 2 * j;
    gather(n, in);
    if (solve512(n)) {
      scatter(n, in, r.reverb_dry + 2 * j, block + 2 * j, count - 2 * j);
    } else {
      process_plain(block + 2 * j, std::min(2 * n, count - 2 * j), 2 * j);
    }
    j += n;
  }
}

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512vl");
  return yes;
}

}  // namespace chunked
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// A network at rest (every line value and register 0) fed no wet input
// stays at rest and returns the dry share alone: the same values the
// network would give, without running it.  (A share below 1 of an int32
// value needs no saturation.)
template <int WIDTH>
inline __attribute__((always_inline)) bool wet_input_silent_with(int32_t values) {
  // A block with wet input mostly shows it at once.
  int32_t i = 0;
  for (; i + 64 <= values; i += 64) {
    int32_t any = 0;
    for (int32_t k = 0; k < 64; ++k) any |= r.reverb_input[i + k];
    if (any != 0) return false;
  }
  int32_t any = 0;
  for (; i < values; ++i) any |= r.reverb_input[i];
  return any == 0;
}

template <int WIDTH>
inline __attribute__((always_inline)) void dry_share_with(int32_t* block, int32_t count) {
  for (int32_t i = 0; i < count; ++i) block[i] = static_cast<int32_t>(REVERB_DRY_GAIN * r.reverb_dry[i]);
}

template <int WIDTH>
inline __attribute__((always_inline)) void add_dry_with(const int32_t* buffer, int32_t count) {
  for (int32_t i = 0; i < count; ++i) r.reverb_dry[i] = wrap_add(r.reverb_dry[i], buffer[i]);
}

#if SONAVYRE_REVERB_X86
__attribute__((target("avx2"))) bool wet_input_silent_avx2(int32_t values) {
  return wet_input_silent_with<2>(values);
}
__attribute__((target("avx2"))) void dry_share_avx2(int32_t* block, int32_t count) {
  dry_share_with<2>(block, count);
}
__attribute__((target("avx2"))) void add_dry_avx2(const int32_t* buffer, int32_t count) {
  add_dry_with<2>(buffer, count);
}
#endif

bool wet_input_silent(int32_t values) {
#if SONAVYRE_REVERB_X86
  if (have_avx2()) return wet_input_silent_avx2(values);
#endif
  return wet_input_silent_with<1>(values);
}

void add_dry(const int32_t* buffer, int32_t count) {
#if SONAVYRE_REVERB_X86
  if (have_avx2()) return add_dry_avx2(buffer, count);
#endif
  add_dry_with<1>(buffer, count);
}

void rest(int32_t* block, int32_t count, int32_t frames) {
#if SONAVYRE_REVERB_X86
  if (have_avx2()) {
    dry_share_avx2(block, count);
  } else {
    dry_share_with<1>(block, count);
  }
#else
  dry_share_with<1>(block, count);
#endif
  std::memset(r.reverb_dry, 0, sizeof(int32_t) * 2 * static_cast<size_t>(frames));
  r.pos_a = (r.pos_a + frames) % r.length.a;
  r.pos_b = (r.pos_b + frames) % r.length.b;
  r.pos_c = (r.pos_c + frames) % r.length.c;
  r.pos_d = (r.pos_d + frames) % r.length.d;
}

// After a long enough stretch without wet input the network may have died
// away to nothing: it is at rest again when every value is 0.
void settle() {
  const ReverbLengths len = r.length;
  if (r.quiet_frames < len.a + len.c) return;
  r.quiet_frames = 0;
  auto zero = [](const double* line, int32_t values) {
    for (int32_t i = 0; i < values; ++i)
      if (line[i] != 0.0) return false;
    return true;
  };
  r.stirred = !(r.fb_left == 0 && r.fb_right == 0 && r.lp_left == 0 && r.lp_right == 0 && r.hp_left == 0.0 &&
                r.hp_right == 0.0 && r.cross_b == 0 && r.cross_d == 0 && zero(r.a, 2 * len.a) &&
                zero(r.b, 2 * len.b) && zero(r.c, 2 * len.c) && zero(r.d, 2 * len.d));
}

void process_form(int32_t* block, int32_t count, int32_t widest) {
  count = std::clamp(count, 0, REVERB_BUFFER_VALUES);
  if (r.length.a <= 0) return;  // never sized: nothing to delay with
  const int32_t frames = count / 2 + (count & 1);
  const bool silent = wet_input_silent(2 * frames);
  if (!r.stirred && silent) return rest(block, count, frames);
  r.stirred = true;
#if SONAVYRE_REVERB_X86
  if (widest >= REVERB_AVX512 && chunked::have_avx512()) {
    chunked::process512(block, count);
  } else if (widest >= REVERB_SSE41 && have_sse41()) {
    process_sse41(block, count);
  } else {
    process_plain(block, count, 0);
  }
#else
  (void)widest;
  process_plain(block, count, 0);
#endif
  if (silent) {
    r.quiet_frames += frames;
    settle();
  } else {
    r.quiet_frames = 0;
  }
}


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
  if (level == 0) {
    // trunc(input + x * 0) is the input itself: only the dry sum changes.
    add_dry(buffer, std::clamp(count, 0, REVERB_BUFFER_VALUES));
    return;
  }
#if SONAVYRE_REVERB_SSE2
  count = std::clamp(count, 0, REVERB_BUFFER_VALUES);
  const double f = level * 0.55 / 127;
#if SONAVYRE_REVERB_X86
  if (chunked::have_avx512() && reverb_vector.widest >= REVERB_AVX512) return chunked::send512(buffer, count, f);
  if (have_avx2()) return send_avx2(buffer, count, f);
#endif
  send_sse2(buffer, count, f);
#else
  reverb_send_scalar(buffer, count, level);
#endif
}


void reverb_process_scalar(int32_t* block, int32_t count) { process_form(block, count, REVERB_PLAIN); }

void reverb_process(int32_t* block, int32_t count) { process_form(block, count, reverb_vector.widest); }

void reverb_process_mono(int32_t* block, int32_t count) {
  const ReverbLengths len = r.length;
  if (len.a <= 0) return;
  r.stirred = true;
  int32_t pa = r.pos_a, pb = r.pos_b, pc = r.pos_c, pd = r.pos_d;
  int32_t fbL = r.fb_left, fbR = r.fb_right, lpR = r.lp_right;
  double hpL = r.hp_left, hpR = r.hp_right;
  int32_t xD = r.cross_d, xB = r.cross_b;

  for (int32_t j = 0; j < count; ++j) {
    double* A = r.a + 2 * pa;
    double* B = r.b + 2 * pb;
    double* C = r.c + 2 * pc;
    double* D = r.d + 2 * pd;
    const int32_t x = truncate_to_int32(0.7 * block[j]);

    fbL = truncate_to_int32(0.45 * fbL + 0.55 * (static_cast<double>(xB) + C[0]) + 0.125 * xD);
    const double t4 = D[0];
    const double t1 = A[0];
    D[0] = t1;
    A[0] = stored(-static_cast<double>(fbL));
    const int32_t a = truncate_to_int32(0.5 * (hpL + x));
    hpL = static_cast<double>(a) - x;
    C[0] = stored(0.7 * (t1 - 0.12 * x));
    const double t2 = B[0];
    B[0] = a;

    fbR = truncate_to_int32(0.45 * fbR + 0.55 * (t2 + C[1]) + 0.125 * t4);
    xD = static_cast<int32_t>(D[1]);
    const double u1 = A[1];
    D[1] = u1;
    A[1] = fbR;
    const int32_t b = truncate_to_int32(0.5 * (hpR + x));
    hpR = static_cast<double>(b) - x;
    C[1] = stored(0.7 * (u1 - 0.12 * x));
    xB = static_cast<int32_t>(B[1]);
    B[1] = b;
    lpR = truncate_to_int32(0.48 * xD + 0.4 * lpR);
    block[j] = truncate_to_int32(static_cast<double>(xD) + lpR + x);

    if (++pa == len.a) pa = 0;
    if (++pb == len.b) pb = 0;
    if (++pc == len.c) pc = 0;
    if (++pd == len.d) pd = 0;
  }

  r.pos_a = pa, r.pos_b = pb, r.pos_c = pc, r.pos_d = pd;
  r.fb_left = fbL, r.hp_left = hpL;
  r.fb_right = fbR, r.hp_right = hpR, r.lp_right = lpR;
  r.cross_d = xD, r.cross_b = xB;
}
