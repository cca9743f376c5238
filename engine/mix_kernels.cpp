/*
 * Holds the portable resampling and mixing loops, the choice of kernel table, and the entry points
 * that cut long runs into pieces a table can take. cubic_span and linear_span fetch the table from
 * kernels() and go through split_span, which turns 64-bit positions into a base sample and a
 * 32-bit offset. When a cubic kernel reports values too wide for 32 bits, cubic_span makes that
 * piece again with cubic_point. The machine's tables are listed once, from the portable one to the
 * most capable.
 */
#include "engine/mix_kernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/mix_kernels_x86.h"

namespace {

constexpr uint32_t FRACTION = 4095;

// Signed overflow is undefined in C++, so the sum is taken unsigned; the vector additions wrap in
// the same way.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The points are gathered first so that the arithmetic runs over arrays the
// compiler can vectorise.  Within -2^19..2^19-1 both, u x f + w x (4096 - f)
// fits 32 bits; a stretch that leaves that range is reported.
bool cubic_portable(const int16_t* base, uint32_t rel, int32_t step, int count, int16_t* out) {
  constexpr int STRETCH = 256;
  alignas(16) int32_t q0[STRETCH], q1[STRETCH], q2[STRETCH], q3[STRETCH], fr[STRETCH];
  uint32_t wide = 0;
  // A backward step becomes a large unsigned number, and adding it modulo 2^32 moves the position
  // back: adding 0xFFFFF000 is the same as subtracting 4096.
  const uint32_t inc = static_cast<uint32_t>(step);
  while (count > 0) {
    const int n = std::min(count, STRETCH);
    for (int k = 0; k < n; ++k) {
      const int16_t* s = base + (rel >> 12);
      fr[k] = static_cast<int32_t>(rel & FRACTION);
      q0[k] = s[-1];
      q1[k] = s[0];
      q2[k] = s[1];
      q3[k] = s[2];
      rel += inc;
    }
    for (int k = 0; k < n; ++k) {
      const int32_t f = fr[k];
      const int32_t a = (5 * q3[k] - 11 * q2[k] + 7 * q1[k] - q0[k]) >> 2;
      const int32_t b = (5 * q0[k] - 11 * q1[k] + 7 * q2[k] - q3[k]) >> 2;
      const int32_t u = ((((a * (f + 4096)) >> 12) * (f - 4096)) >> 12) + 6 * q2[k];
      const int32_t w = ((((b * f) >> 12) * (f - 8192)) >> 12) + 6 * q1[k];
      // The offset moves the permitted range to 0..2^20-1, so a value outside it sets a bit from
      // 20 up. For example, u = 600000 gives 1124288, which is above 1048575. The OR remembers
      // this for the whole run.
      wide |= (static_cast<uint32_t>(u) + 524288u) | (static_cast<uint32_t>(w) + 524288u);
      const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(u) * static_cast<uint32_t>(f) +
                                             static_cast<uint32_t>(w) * static_cast<uint32_t>(4096 - f));
      // 24576 is 6 x 4096: the points carry a factor 6 and the two weights sum to 4096. At f = 0,
      // w is 6 x q1 and y is 24576 x q1, which returns the sample itself.
      const int32_t o = y / 24576;
      out[k] = static_cast<int16_t>(o < -32768 ? -32768 : (o > 32767 ? 32767 : o));
    }
    out += n;
    count -= n;
  }
  return (wide >> 20) == 0;
}

void linear_portable(const int16_t* base, uint32_t rel, int32_t step, int count, int16_t* out) {
  const uint32_t inc = static_cast<uint32_t>(step);
  for (int k = 0; k < count; ++k) {
    const int16_t* s = base + (rel >> 12);
    const int32_t f = static_cast<int32_t>(rel & FRACTION);
    // With s[0] = 100, s[1] = 200 and f = 1024 this gives 100 + (102400 >> 12) = 125.
    out[k] = static_cast<int16_t>(s[0] + (((s[1] - s[0]) * f) >> 12));
    rel += inc;
  }
}

void fixed6_portable(const int16_t* base, const int16_t* weights, int count, int16_t* out) {
  const int32_t w0 = weights[0], w1 = weights[1], w2 = weights[2], w3 = weights[3],
                w4 = weights[4], w5 = weights[5];
  for (int k = 0; k < count; ++k) {
    const int16_t* s = base + k;
    const int32_t y = w0 * s[-2] + w1 * s[-1] + w2 * s[0] + w3 * s[1] + w4 * s[2] + w5 * s[3];
    const int32_t o = (y + 8192) >> 14;
    out[k] = static_cast<int16_t>(o < -32768 ? -32768 : (o > 32767 ? 32767 : o));
  }
}

void mix_stereo_portable(int32_t* out, const int16_t* in, int n, int32_t left, int32_t right) {
  for (int i = 0; i < n; ++i) {
    out[2 * i] = wrap_add(out[2 * i], in[i] * left);
    out[2 * i + 1] = wrap_add(out[2 * i + 1], in[i] * right);
  }
}

void mix_mono_portable(int32_t* out, const int16_t* in, int n, int32_t level) {
  for (int i = 0; i < n; ++i) out[i] = wrap_add(out[i], in[i] * level);
}

// The product is limited before the cast, because converting a float beyond the int32_t range is
// undefined.
inline int32_t held_product(float x, float level) {
  const float p = x * level;
  return static_cast<int32_t>(p < -FILTERED_PRODUCT_LIMIT ? -FILTERED_PRODUCT_LIMIT
                                                          : (p > FILTERED_PRODUCT_LIMIT ? FILTERED_PRODUCT_LIMIT : p));
}

void mix_stereo_float_portable(int32_t* out, const float* in, int n, float left, float right) {
  for (int i = 0; i < n; ++i) {
    out[2 * i] = wrap_add(out[2 * i], held_product(in[i], left));
    out[2 * i + 1] = wrap_add(out[2 * i + 1], held_product(in[i], right));
  }
}

void mix_mono_float_portable(int32_t* out, const float* in, int n, float level) {
  for (int i = 0; i < n; ++i) out[i] = wrap_add(out[i], held_product(in[i], level));
}

void mix_stereo_float_two_portable(int32_t* out, int32_t* wet, const float* in, int n, float left, float right,
                                   float wet_left, float wet_right) {
  mix_stereo_float_portable(out, in, n, left, right);
  mix_stereo_float_portable(wet, in, n, wet_left, wet_right);
}

// Spans whose positions, counted from the span's lowest sample, stay below
// 2^30 (and so within the tables' 32-bit positions).
template <typename Run>
void split_span(SamplePos p, int32_t step, int count, Run run) {
  const int64_t magnitude = std::max<int64_t>(1, step < 0 ? -int64_t{step} : int64_t{step});
  // At a step of 4096, one sample per output, a piece holds up to 262144 outputs. The magnitude is
  // at least 1, so a step of 0 does not divide by zero.
  const int64_t most = std::max<int64_t>(1, (int64_t{1} << 30) / magnitude);
  int done = 0;
  while (done < count) {
    const int n = static_cast<int>(std::min<int64_t>(count - done, most));
    const SamplePos last = p + SamplePos{n - 1} * step;
    // Going backward the lowest position is the last one, so the base comes from whichever end is
    // lower and no offset is negative.
    const SamplePos low = std::min(p, last) >> FRACTION_BITS;
    run(low, static_cast<uint32_t>(p - (low << FRACTION_BITS)), done, n);
    p += SamplePos{n} * step;
    done += n;
  }
}

const KernelTable* const* make_runnable() {
  static const KernelTable* list[5] = {&portable_kernels, nullptr, nullptr, nullptr, nullptr};
  int n = 1;
  for (const KernelTable* t : x86_kernel_tables()) {
    // The limit keeps the fifth entry null, which ends the list for those who walk it.
    if (t && n < 4) list[n++] = t;
  }
  return list;
}

}  // namespace

const KernelTable portable_kernels = {"portable",          cubic_portable,    linear_portable,
                                      fixed6_portable,     mix_stereo_portable, mix_mono_portable,
                                      mix_stereo_float_portable, mix_mono_float_portable,
                                      mix_stereo_float_two_portable};

const int16_t* lagrange6_table(int32_t f) {
  // Built on the first call and kept; C++ makes the initialisation of a local static run once even
  // when threads arrive together.
  static const std::vector<int16_t> table = [] {
    std::vector<int16_t> t(4096 * 6);
    for (int32_t k = 0; k < 4096; ++k) lagrange6_weights(k, t.data() + 6 * k);
    return t;
  }();
  return table.data() + 6 * (f & 4095);
}

void lagrange6_weights(int32_t f, int16_t* weights) {
  const double t = static_cast<double>(f) / 4096.0;
  int sum = 0;
  int largest = 0;
  for (int a = 0; a < 6; ++a) {
    double w = 1.0;
    for (int b = 0; b < 6; ++b) {
      if (b != a) w *= (t - (b - 2)) / static_cast<double>(a - b);
    }
    weights[a] = static_cast<int16_t>(std::lround(w * 16384.0));
    sum += weights[a];
    // Rounding can leave the sum a little off 16384; the difference goes to the largest weight,
    // where it matters least. At f = 2048 the weights are 192, -1600, 9600, 9600, -1600, 192,
    // which already sum to 16384.
    if (weights[a] > weights[largest]) largest = a;
  }
  // A constant stays constant.
  weights[largest] = static_cast<int16_t>(weights[largest] + 16384 - sum);
}

const KernelTable* const* runnable_kernels() {
  static const KernelTable* const* list = make_runnable();
  return list;
}

namespace {

const KernelTable& best_kernels() {
  static const KernelTable& best = [] () -> const KernelTable& {
    const KernelTable* const* list = runnable_kernels();
    const KernelTable* t = list[0];
    // Takes the last entry, so the list must stay ordered from least to most capable.
    for (int i = 1; list[i]; ++i) t = list[i];
    return *t;
  }();
  return best;
}

const KernelTable* chosen_kernels = nullptr;

}  // namespace

const KernelTable& kernels() { return chosen_kernels ? *chosen_kernels : best_kernels(); }

// Keeps the pointer, not a copy, so the table must outlive its use.
void use_kernels(const KernelTable* table) { chosen_kernels = table; }

int16_t cubic_point(int32_t q0, int32_t q1, int32_t q2, int32_t q3, int32_t f) {
  const int32_t a = (5 * q3 - 11 * q2 + 7 * q1 - q0) >> 2;
  const int32_t b = (5 * q0 - 11 * q1 + 7 * q2 - q3) >> 2;
  int32_t u = (((a * (f + 4096)) >> 12) * (f - 4096)) >> 12;
  u += 6 * q2;
  int32_t w = (((b * f) >> 12) * (f - 8192)) >> 12;
  w += 6 * q1;
  const int64_t y = int64_t{u} * f + int64_t{w} * (4096 - f);
  return static_cast<int16_t>(std::clamp<int64_t>(y / 24576, -32768, 32767));
}

void cubic_span(const int16_t* data, SamplePos p, int32_t step, int count, int16_t* out) {
  const KernelTable& k = kernels();
  split_span(p, step, count, [&](SamplePos low, uint32_t rel, int done, int n) {
    const int16_t* base = data + low;
    // On false the outputs already written are not valid, and the loop below overwrites all n of
    // them.
    if (k.cubic(base, rel, step, n, out + done)) return;
    const uint32_t inc = static_cast<uint32_t>(step);
    for (int i = 0; i < n; ++i, rel += inc) {
      const int16_t* s = base + (rel >> 12);
      out[done + i] = cubic_point(s[-1], s[0], s[1], s[2], static_cast<int32_t>(rel & FRACTION));
    }
  });
}

void linear_span(const int16_t* data, SamplePos p, int32_t step, int count, int16_t* out) {
  const KernelTable& k = kernels();
  split_span(p, step, count, [&](SamplePos low, uint32_t rel, int done, int n) {
    k.linear(data + low, rel, step, n, out + done);
  });
}
