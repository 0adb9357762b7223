// The hazard increments of the virtual-age likelihood: the sum over runs of
// exp(b (hi - c)) - exp(b (lo - c)), one pass on the widest vectors the
// processor has. The lanes and the order of additions are the same on every
// code path (SSE2, AVX2, AVX-512), so the sum is the same to the bit on every
// x86-64 processor.
#include <cstring>

#include "qcore/numerics/isa.hpp"
#include "qcore/tessar/fleet.hpp"

// The vector helpers below are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::tessar {

namespace {

#include "qcore/numerics/lanes.inc"
#include "qcore/numerics/exp_taylor.inc"

// exp(x) lane by lane over the whole double range: x is held in [-800, 800]
// (beyond which the result is 0 or +inf anyway), split as k ln2 + r with
// |r| <= ln2/2, exp(r) by its Taylor polynomial to degree 13
// (exp_taylor.inc), times 2^k applied in two halves so that
// neither factor leaves the normal range (results overflow to +inf and
// underflow through the subnormals as exp does). NaN lanes stay NaN. No fused
// multiply-add: four and eight lanes give the same values.
template <class VD, class VI>
inline __attribute__((always_inline)) VD exp_any(VD x) {
  const VI nan = x != x;
  const VD hi = splat<VD>(800.0), lo = splat<VD>(-800.0);
  const VI big = x > hi;
  const VI small = x < lo;
  x = (VD)(((VI)x & ~big) | ((VI)hi & big));
  x = (VD)(((VI)x & ~small) | ((VI)lo & small));
  x = (VD)((VI)x & ~nan);
  VD t;
  const VD p = exp_taylor13(x, t);
  const VD shifter = splat<VD>(0x1.8p52);
  const VI ki = (VI)t - (VI)shifter;
  const VI k1 = ki >> 1;
  const VI k2 = ki - k1;
  const VD f1 = (VD)((k1 + splat<VI>(1023LL)) << 52);
  const VD f2 = (VD)((k2 + splat<VI>(1023LL)) << 52);
  VD e = (p * f1) * f2;
  return (VD)(((VI)e & ~nan) | ((VI)splat<VD>(__builtin_nan("")) & nan));
}

template <class VD, class VI>
inline __attribute__((always_inline)) VD pair(VD h, VD l, VD b, VD c) {
  return exp_any<VD, VI>(b * (h - c)) - exp_any<VD, VI>(b * (l - c));
}

// The last n mod 8 pairs, four at a time with unused lanes zeroed, into acc0;
// then the total.
inline __attribute__((always_inline)) double finish(const double* hi, const double* lo, std::size_t i,
                                                    std::size_t n, double b, double c, v4d acc0, v4d acc1) {
  const v4d bv = splat<v4d>(b), cv = splat<v4d>(c);
  for (; i < n; i += 4) {
    std::size_t used_n = n - i < 4 ? n - i : 4;
    double bh[4] = {0, 0, 0, 0}, bl[4] = {0, 0, 0, 0};
    std::memcpy(bh, hi + i, used_n * sizeof(double));
    std::memcpy(bl, lo + i, used_n * sizeof(double));
    v4d h, l;
    std::memcpy(&h, bh, sizeof h);
    std::memcpy(&l, bl, sizeof l);
    v4i used = {0, 0, 0, 0};
    for (std::size_t j = 0; j < used_n; ++j) used[j] = -1;
    acc0 += (v4d)((v4i)pair<v4d, v4i>(h, l, bv, cv) & used);
  }
  return hsum(acc0 + acc1);
}

inline __attribute__((always_inline)) double sums4(const double* hi, const double* lo, std::size_t n, double b,
                                                   double c) {
  const v4d bv = splat<v4d>(b), cv = splat<v4d>(c);
  v4d acc0 = splat<v4d>(0.0), acc1 = splat<v4d>(0.0);
  std::size_t i = 0;
  v4d h0, h1, l0, l1;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&h0, hi + i, sizeof h0);
    std::memcpy(&h1, hi + i + 4, sizeof h1);
    std::memcpy(&l0, lo + i, sizeof l0);
    std::memcpy(&l1, lo + i + 4, sizeof l1);
    acc0 += pair<v4d, v4i>(h0, l0, bv, cv);
    acc1 += pair<v4d, v4i>(h1, l1, bv, cv);
  }
  return finish(hi, lo, i, n, b, c, acc0, acc1);
}

// Eight lanes: lanes 0-3 are acc0 of the four-lane form and lanes 4-7 acc1.
inline __attribute__((always_inline)) double sums8(const double* hi, const double* lo, std::size_t n, double b,
                                                   double c) {
  const v8d bv = splat<v8d>(b), cv = splat<v8d>(c);
  v8d acc = splat<v8d>(0.0);
  std::size_t i = 0;
  v8d h, l;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&h, hi + i, sizeof h);
    std::memcpy(&l, lo + i, sizeof l);
    acc += pair<v8d, v8i>(h, l, bv, cv);
  }
  v4d acc0, acc1;
  std::memcpy(&acc0, &acc, sizeof(v4d));
  std::memcpy(&acc1, reinterpret_cast<const char*>(&acc) + sizeof(v4d), sizeof(v4d));
  return finish(hi, lo, i, n, b, c, acc0, acc1);
}

double sums_sse2(const double* hi, const double* lo, std::size_t n, double b, double c) {
  return sums4(hi, lo, n, b, c);
}
__attribute__((target("avx2"))) double sums_avx2(const double* hi, const double* lo, std::size_t n, double b,
                                                 double c) {
  return sums4(hi, lo, n, b, c);
}
__attribute__((target("avx512f"))) double sums_avx512(const double* hi, const double* lo, std::size_t n, double b,
                                                      double c) {
  return sums8(hi, lo, n, b, c);
}

using SumsFn = double (*)(const double*, const double*, std::size_t, double, double);

const SumsFn chosen = num::widest_of<SumsFn>(&sums_sse2, &sums_avx2, &sums_avx512);

}  // namespace

double exp_pair_sum(const double* hi, const double* lo, std::size_t n, double b, double c) {
  return chosen(hi, lo, n, b, c);
}

}  // namespace qcore::tessar
