#include "engine/effects_reverb.h"

#include <algorithm>
#include <cstring>

#include "engine/effects_math.h"

ReverbState reverb_state;

namespace {

ReverbState& r = reverb_state;

inline int32_t advance(int32_t pos, int32_t length) { return pos + 1 == length ? 0 : pos + 1; }

}  // namespace

ReverbLengths reverb_line_lengths(int32_t rate) {
  const double x = std::clamp(rate, 4000, 65000);
  return {static_cast<int32_t>(x * 0.0053), static_cast<int32_t>(x * 0.0105),
          static_cast<int32_t>(x * 0.04412), static_cast<int32_t>(x * 0.021)};
}

void reverb_reset(int32_t rate) {
  std::memset(&r, 0, sizeof r);
  r.length = reverb_line_lengths(rate);
}

void reverb_send(const int32_t* buffer, int32_t count, int32_t level) {
  count = std::min(count, REVERB_BUFFER_VALUES);
  const double f = level * 0.55 / 127;
  int32_t* input = r.reverb_input;
  int32_t* dry = r.reverb_dry;
  for (int32_t i = 0; i < count; ++i) {
    dry[i] = wrap_add(dry[i], buffer[i]);
    input[i] = truncate_to_int32(input[i] + buffer[i] * f);
  }
}

void reverb_process(int32_t* block, int32_t count) {
  count = std::min(count, REVERB_BUFFER_VALUES);
  const ReverbLengths len = r.length;
  // An unsized network (no reset yet) has nothing to delay with.
  if (len.a <= 0) return;
  int32_t pa = r.pos_a, pb = r.pos_b, pc = r.pos_c, pd = r.pos_d;
  int32_t fbL = r.fb_left, hpL = r.hp_left, lpL = r.lp_left;
  int32_t fbR = r.fb_right, hpR = r.hp_right, lpR = r.lp_right;
  int32_t xD = r.cross_d, xB = r.cross_b;
  int32_t* input = r.reverb_input;
  int32_t* dry = r.reverb_dry;

  for (int32_t j = 0; 2 * j < count; ++j) {
    const int32_t inL = input[2 * j];
    const int32_t inR = input[2 * j + 1];
    const int32_t dryL = dry[2 * j];
    const int32_t dryR = dry[2 * j + 1];
    input[2 * j] = input[2 * j + 1] = 0;
    dry[2 * j] = dry[2 * j + 1] = 0;

    // Left side.
    fbL = truncate_to_int32(0.45 * fbL + 0.55 * wrap_add(xB, r.c_left[pc]) + 0.125 * xD);
    const int32_t t4 = r.d_left[pd];
    const int32_t t1 = r.a_left[pa];
    r.d_left[pd] = t1;
    r.a_left[pa] = wrap_sub(0, fbL);
    const int32_t a = truncate_to_int32(0.5 * wrap_add(hpL, inL));
    hpL = wrap_sub(a, inL);
    r.c_left[pc] = truncate_to_int32(0.9 * (t1 - 0.12 * inL));
    const int32_t t2 = r.b_left[pb];
    r.b_left[pb] = a;
    lpL = truncate_to_int32(0.48 * t4 + 0.4 * lpL);
    block[2 * j] = truncate_to_int32(0.55 * dryL + wrap_add(t4, lpL));

    // Right side.
    fbR = truncate_to_int32(0.45 * fbR + 0.55 * wrap_add(t2, r.c_right[pc]) + 0.125 * t4);
    xD = r.d_right[pd];
    const int32_t u1 = r.a_right[pa];
    r.d_right[pd] = u1;
    r.a_right[pa] = fbR;
    const int32_t b = truncate_to_int32(0.5 * wrap_add(hpR, inR));
    hpR = wrap_sub(b, inR);
    r.c_right[pc] = truncate_to_int32(0.9 * (u1 - 0.12 * inR));
    xB = r.b_right[pb];
    r.b_right[pb] = b;
    lpR = truncate_to_int32(0.48 * xD + 0.4 * lpR);
    block[2 * j + 1] = truncate_to_int32(0.55 * dryR + wrap_add(xD, lpR));

    pa = advance(pa, len.a);
    pb = advance(pb, len.b);
    pc = advance(pc, len.c);
    pd = advance(pd, len.d);
  }

  r.pos_a = pa, r.pos_b = pb, r.pos_c = pc, r.pos_d = pd;
  r.fb_left = fbL, r.hp_left = hpL, r.lp_left = lpL;
  r.fb_right = fbR, r.hp_right = hpR, r.lp_right = lpR;
  r.cross_d = xD, r.cross_b = xB;
}

void reverb_process_mono(int32_t* block, int32_t count) {
  const ReverbLengths len = r.length;
  if (len.a <= 0) return;
  int32_t pa = r.pos_a, pb = r.pos_b, pc = r.pos_c, pd = r.pos_d;
  int32_t fbL = r.fb_left, hpL = r.hp_left;
  int32_t fbR = r.fb_right, hpR = r.hp_right, lpR = r.lp_right;
  int32_t xD = r.cross_d, xB = r.cross_b;

  for (int32_t j = 0; j < count; ++j) {
    const int32_t x = truncate_to_int32(0.7 * block[j]);

    fbL = truncate_to_int32(0.45 * fbL + 0.55 * wrap_add(xB, r.c_left[pc]) + 0.125 * xD);
    const int32_t t4 = r.d_left[pd];
    const int32_t t1 = r.a_left[pa];
    r.d_left[pd] = t1;
    r.a_left[pa] = wrap_sub(0, fbL);
    const int32_t a = truncate_to_int32(0.5 * wrap_add(hpL, x));
    hpL = wrap_sub(a, x);
    r.c_left[pc] = truncate_to_int32(0.7 * (t1 - 0.12 * x));
    const int32_t t2 = r.b_left[pb];
    r.b_left[pb] = a;

    fbR = truncate_to_int32(0.45 * fbR + 0.55 * wrap_add(t2, r.c_right[pc]) + 0.125 * t4);
    xD = r.d_right[pd];
    const int32_t u1 = r.a_right[pa];
    r.d_right[pd] = u1;
    r.a_right[pa] = fbR;
    const int32_t b = truncate_to_int32(0.5 * wrap_add(hpR, x));
    hpR = wrap_sub(b, x);
    r.c_right[pc] = truncate_to_int32(0.7 * (u1 - 0.12 * x));
    xB = r.b_right[pb];
    r.b_right[pb] = b;
    lpR = truncate_to_int32(0.48 * xD + 0.4 * lpR);
    block[j] = wrap_add(wrap_add(xD, lpR), x);

    pa = advance(pa, len.a);
    pb = advance(pb, len.b);
    pc = advance(pc, len.c);
    pd = advance(pd, len.d);
  }

  r.pos_a = pa, r.pos_b = pb, r.pos_c = pc, r.pos_d = pd;
  r.fb_left = fbL, r.hp_left = hpL;
  r.fb_right = fbR, r.hp_right = hpR, r.lp_right = lpR;
  r.cross_d = xD, r.cross_b = xB;
}
