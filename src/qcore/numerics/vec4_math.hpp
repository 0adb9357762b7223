// exp, log and log1p on vectors of four doubles, for the per-unit loops of
// the likelihoods. Plain IEEE operations only (no fused multiply-add), so
// that the SSE2 and AVX2 code paths that include this header give the same
// values to the bit. Each function is within about 2 ulp of the correctly
// rounded one over its range; lanes outside it go through the C library.
//
// Include only from files that dispatch between code paths themselves (the
// helpers are always inlined into the caller's target).
#pragma once
#include <cmath>
#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::num::v4 {

typedef double vd __attribute__((vector_size(32)));
typedef long long vi __attribute__((vector_size(32)));

#define QCORE_V4_INLINE inline __attribute__((always_inline))

QCORE_V4_INLINE vd splat(double v) { return vd{v, v, v, v}; }
QCORE_V4_INLINE vd load(const double* p) {
  vd x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
QCORE_V4_INLINE void store(double* p, vd x) { std::memcpy(p, &x, sizeof x); }
QCORE_V4_INLINE vd select(vi mask, vd a, vd b) { return (vd)(((vi)a & mask) | ((vi)b & ~mask)); }
QCORE_V4_INLINE vd abs(vd x) { return (vd)((vi)x & vi{~(1LL << 63), ~(1LL << 63), ~(1LL << 63), ~(1LL << 63)}); }
QCORE_V4_INLINE double hsum(vd v) { return (v[0] + v[1]) + (v[2] + v[3]); }
QCORE_V4_INLINE bool all(vi m) { return (m[0] & m[1] & m[2] & m[3]) != 0; }
// A mask of the first m lanes.
QCORE_V4_INLINE vi first_lanes(std::size_t m) {
  vi used = {0, 0, 0, 0};
  for (std::size_t j = 0; j < m && j < 4; ++j) used[j] = -1;
  return used;
}

// exp(x) for lanes in [-708, 709]: x = k ln2 + r with |r| <= ln2/2 (k by
// rounding, ln2 split so that k ln2_hi is exact), exp(r) by its Taylor
// polynomial to degree 13 (truncation below 5e-18) in Estrin's scheme, times
// 2^k from the exponent bits (-1021 <= k <= 1023, so 2^k is normal).
QCORE_V4_INLINE vd exp_core(vd x) {
  const vd shifter = splat(0x1.8p52);
  const vd t = x * splat(0x1.71547652b82fep0) + shifter;
  const vd k = t - shifter;
  vd r = x - k * splat(0x1.62e42feep-1);
  r = r - k * splat(0x1.a39ef35793c76p-33);
  const vd r2 = r * r;
  const vd r4 = r2 * r2;
  const vd r8 = r4 * r4;
  const vd p01 = r * 1.0 + 1.0;
  const vd p23 = r * (1.0 / 6) + 1.0 / 2;
  const vd p45 = r * (1.0 / 120) + 1.0 / 24;
  const vd p67 = r * (1.0 / 5040) + 1.0 / 720;
  const vd p89 = r * (1.0 / 362880) + 1.0 / 40320;
  const vd p1011 = r * (1.0 / 39916800) + 1.0 / 3628800;
  const vd p1213 = r * (1.0 / 6227020800.0) + 1.0 / 479001600;
  const vd q0 = p23 * r2 + p01;
  const vd q1 = p67 * r2 + p45;
  const vd q2 = p1011 * r2 + p89;
  const vd s0 = q1 * r4 + q0;
  const vd s1 = p1213 * r4 + q2;
  const vd p = s1 * r8 + s0;
  const vi scale = (((vi)t - (vi)shifter) + 1023LL) << 52;
  return p * (vd)scale;
}

QCORE_V4_INLINE vd exp(vd x) {
  if (all((x >= splat(-708.0)) & (x <= splat(709.0)))) return exp_core(x);
  vd out;
  for (int j = 0; j < 4; ++j) out[j] = std::exp(x[j]);
  return out;
}

// 2 atanh(t) = ln((1 + t)/(1 - t)) for |t| <= 0.1716, by its series to t^21
// (truncation below 1e-18 relative).
QCORE_V4_INLINE vd two_atanh(vd t) {
  const vd t2 = t * t;
  vd p = splat(1.0 / 21);
  p = p * t2 + splat(1.0 / 19);
  p = p * t2 + splat(1.0 / 17);
  p = p * t2 + splat(1.0 / 15);
  p = p * t2 + splat(1.0 / 13);
  p = p * t2 + splat(1.0 / 11);
  p = p * t2 + splat(1.0 / 9);
  p = p * t2 + splat(1.0 / 7);
  p = p * t2 + splat(1.0 / 5);
  p = p * t2 + splat(1.0 / 3);
  const vd two_t = t + t;
  return two_t + (two_t * t2) * p;
}

// ln 2 as the double nearest it and the rest.
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kLn2Rest = 0x1.abc9e3b39803fp-56;
// ln 2 in two parts whose first times any exponent of a double is exact.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;

// log1p(u) for u in [0, 1]: above sqrt(2) - 1, ln 2 + log1p((u - 1)/2), so
// that the argument w lies in (-0.293, 0.415); then log1p(w) = 2 atanh(t),
// t = w / (2 + w).
QCORE_V4_INLINE vd log1p_unit(vd u) {
  const vi big = u > splat(0.41421356237309503);
  const vd w = select(big, (u - splat(1.0)) * splat(0.5), u);
  const vd r = two_atanh(w / (w + splat(2.0)));
  return select(big, splat(kLn2) + (splat(kLn2Rest) + r), r);
}

// log(x) for lanes that are positive normal finite numbers: x = m 2^e with
// m in [sqrt(1/2), sqrt(2)), log x = e ln 2 + 2 atanh((m - 1)/(m + 1)) (m - 1
// exact); other lanes through the C library.
QCORE_V4_INLINE vd log(vd x) {
  if (!all((x >= splat(0x1p-1022)) & (x <= splat(0x1.fffffffffffffp+1023)))) {
    vd out;
    for (int j = 0; j < 4; ++j) out[j] = std::log(x[j]);
    return out;
  }
  const vi bits = (vi)x;
  vi e = ((bits >> 52) & 0x7ff) - 1023;
  vd m = (vd)((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
  const vi high = m > splat(1.4142135623730951);
  m = select(high, m * splat(0.5), m);
  e = e + (high & 1LL);
  vd ef;
  for (int j = 0; j < 4; ++j) ef[j] = static_cast<double>(e[j]);
  const vd w = m - splat(1.0);
  const vd r = two_atanh(w / (w + splat(2.0)));
  return ef * splat(kLn2Hi) + (ef * splat(kLn2Lo) + r);
}

#undef QCORE_V4_INLINE

}  // namespace qcore::num::v4
