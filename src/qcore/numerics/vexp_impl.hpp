// The lane-wise exponential behind exp_array, for kernels that fuse it with
// their own arithmetic (include only in .cpp files; the helpers are always
// inlined, so no vector crosses a call and every target path gets its own).
#pragma once
#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::num::vexp_detail {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
typedef long long v8i __attribute__((vector_size(64)));

template <class V, class S>
inline __attribute__((always_inline)) V splat(S v) {
  V r;
  for (unsigned j = 0; j < sizeof(V) / sizeof(S); ++j) r[j] = v;
  return r;
}

// exp(x) for -708 <= x <= 709, lane by lane: x = k ln2 + r with |r| <= ln2/2
// (k by rounding, ln2 split so that k ln2_hi is exact), exp(r) by its Taylor
// polynomial to degree 13 (truncation below 5e-18) in Estrin's scheme, times
// 2^k built from the exponent bits (k lies in [-1021, 1023], so 2^k is a
// normal number). Every operation is an IEEE operation on each lane on its
// own (no fused multiply-add), so four and eight lanes give the same values.
template <class VD, class VI>
inline __attribute__((always_inline)) VD exp_in_range(VD x) {
  const VD shifter = splat<VD>(0x1.8p52);
  VD t = x * splat<VD>(0x1.71547652b82fep0) + shifter;
  VD k = t - shifter;
  VD r = x - k * splat<VD>(0x1.62e42feep-1);
  r = r - k * splat<VD>(0x1.a39ef35793c76p-33);
  static constexpr double c[14] = {1.0,
                                   1.0,
                                   1.0 / 2,
                                   1.0 / 6,
                                   1.0 / 24,
                                   1.0 / 120,
                                   1.0 / 720,
                                   1.0 / 5040,
                                   1.0 / 40320,
                                   1.0 / 362880,
                                   1.0 / 3628800,
                                   1.0 / 39916800,
                                   1.0 / 479001600,
                                   1.0 / 6227020800.0};
  const VD r2 = r * r;
  const VD r4 = r2 * r2;
  const VD r8 = r4 * r4;
  const VD p01 = r * c[1] + c[0];
  const VD p23 = r * c[3] + c[2];
  const VD p45 = r * c[5] + c[4];
  const VD p67 = r * c[7] + c[6];
  const VD p89 = r * c[9] + c[8];
  const VD p1011 = r * c[11] + c[10];
  const VD p1213 = r * c[13] + c[12];
  const VD q0 = p23 * r2 + p01;
  const VD q1 = p67 * r2 + p45;
  const VD q2 = p1011 * r2 + p89;
  const VD s0 = q1 * r4 + q0;
  const VD s1 = p1213 * r4 + q2;
  const VD p = s1 * r8 + s0;
  VI scale = (((VI)t - (VI)shifter) + splat<VI>(1023LL)) << 52;
  return p * (VD)scale;
}


// exp of every lane for the fast path: the polynomial at x clamped to
// [-708, 709]. `bad` gains (clamped - x)^2 per lane, which stays exactly 0
// while every lane is in range and is positive, +inf or NaN otherwise; a
// caller that finds it non-zero redoes its work with exp_lanes_exact.
// (Selects rather than compare masks: AVX-512F keeps their conditions in mask
// registers, where a vector of comparison results would be built lane by lane.)
template <class VD, class VI>
inline __attribute__((always_inline)) VD exp_lanes(VD x, VD& bad) {
  const VD lo = splat<VD>(-708.0), hi = splat<VD>(709.0);
  VD c = x < lo ? lo : x;
  c = c > hi ? hi : c;
  const VD d = c - x;
  bad += d * d;
  return exp_in_range<VD, VI>(c);
}

// The same with the C library's exp in every lane outside [-708, 709] (NaN
// included), so that each lane's value is the same whatever its neighbours.
template <class VD, class VI>
inline __attribute__((always_inline)) VD exp_lanes_exact(VD x) {
  VD bad = splat<VD>(0.0);
  VD r = exp_lanes<VD, VI>(x, bad);
  constexpr unsigned W = sizeof(VD) / sizeof(double);
  for (unsigned j = 0; j < W; ++j)
    if (!(x[j] >= -708.0 && x[j] <= 709.0)) r[j] = __builtin_exp(x[j]);
  return r;
}

// Whether the accumulated `bad` of exp_lanes shows a lane out of range.
template <class VD>
inline __attribute__((always_inline)) bool any_bad(VD bad) {
  constexpr unsigned W = sizeof(VD) / sizeof(double);
  double s = 0.0;
  for (unsigned j = 0; j < W; ++j) s += bad[j];
  return s != 0.0;
}

// ln x for positive normal x, lane by lane: x = 2^e m with m in
// [sqrt(1/2), sqrt(2)), f = m - 1, s = f / (2 + f), and
// ln m = f - (f^2/2 - s (f^2/2 + R(s^2))) with the minimax polynomial R of the
// classic public-domain libm (error below 1 ulp); ln 2 split so that e ln2_hi
// is exact. Lanes that are not positive normal numbers give garbage here: the
// callers route them through the C library (see log_lanes).
template <class VD, class VI>
inline __attribute__((always_inline)) VD log_in_range(VD x) {
  typedef unsigned long long VU __attribute__((vector_size(sizeof(VD))));
  const VI bits = (VI)x;
  // a logical shift (the sign bit is 0): AVX2 has no arithmetic one on 64 bits
  const VI e = (VI)((VU)bits >> 52) - splat<VI>(1023LL);
  VD m = (VD)((bits & splat<VI>(0x000fffffffffffffLL)) | splat<VI>(0x3ff0000000000000LL));  // [1, 2)
  const VD sqrt2 = splat<VD>(1.4142135623730951);
  const VD up = m > sqrt2 ? splat<VD>(1.0) : splat<VD>(0.0);
  m = m > sqrt2 ? m * splat<VD>(0.5) : m;
  // e as a double through the magic number 1.5 * 2^52 (|e| < 1100)
  const VD shifter = splat<VD>(0x1.8p52);
  const VD k = ((VD)(e + (VI)shifter) - shifter) + up;
  const VD f = m - splat<VD>(1.0);
  const VD hfsq = splat<VD>(0.5) * f * f;
  const VD s = f / (splat<VD>(2.0) + f);
  const VD z = s * s;
  const VD w = z * z;
  const VD t1 = w * (splat<VD>(3.999999999940941908e-01) +
                     w * (splat<VD>(2.222219843214978396e-01) + w * splat<VD>(1.531383769920937332e-01)));
  const VD t2 = z * (splat<VD>(6.666666666666735130e-01) +
                     w * (splat<VD>(2.857142874366239149e-01) +
                          w * (splat<VD>(1.818357216161805012e-01) + w * splat<VD>(1.479819860511658591e-01))));
  const VD R = t2 + t1;
  return k * splat<VD>(6.93147180369123816490e-01) -
         ((hfsq - (s * (hfsq + R) + k * splat<VD>(1.90821492927058770002e-10))) - f);
}

// ln of every lane for the fast path: lanes outside [2^-1022, 2^1023] (zero,
// negative, subnormal, huge, inf, NaN) are clamped into it and add a
// non-zero |clamped - x| to `bad`; a caller that finds it non-zero redoes its
// work with log_lanes_exact.
template <class VD, class VI>
inline __attribute__((always_inline)) VD log_lanes(VD x, VD& bad) {
  const VD lo = splat<VD>(0x1p-1022), hi = splat<VD>(0x1p1023);
  VD c = x < lo ? lo : x;
  c = c > hi ? hi : c;
  const VD d = c - x;
  bad += (VD)((VI)d & splat<VI>(0x7fffffffffffffffLL));
  return log_in_range<VD, VI>(c);
}

template <class VD, class VI>
inline __attribute__((always_inline)) VD log_lanes_exact(VD x) {
  VD bad = splat<VD>(0.0);
  VD r = log_lanes<VD, VI>(x, bad);
  constexpr unsigned W = sizeof(VD) / sizeof(double);
  for (unsigned j = 0; j < W; ++j)
    if (!(x[j] >= 0x1p-1022 && x[j] <= 0x1p1023)) r[j] = __builtin_log(x[j]);
  return r;
}

template <class VD>
inline __attribute__((always_inline)) VD load(const double* p) {
  VD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class VD>
inline __attribute__((always_inline)) void store(double* p, VD v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace qcore::num::vexp_detail
