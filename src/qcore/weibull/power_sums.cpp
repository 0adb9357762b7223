#include "qcore/weibull/power_sums.hpp"

#include <cstring>

#include "qcore/numerics/isa.hpp"

// The vector helpers below are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::weibull {

namespace {

#include "qcore/numerics/lanes.inc"
#include "qcore/numerics/exp_taylor.inc"

// exp(x) for x <= 0, lane by lane: exp(r) of x = k ln2 + r (exp_taylor.inc)
// times 2^k built from the exponent bits. Lanes with x <= -708 give 0. No
// fused multiply-add: four lanes and eight lanes give the same values.
template <class VD, class VI>
inline __attribute__((always_inline)) VD exp_nonpositive(VD x) {
  const VD shifter = splat<VD>(0x1.8p52);
  VI keep = x > splat<VD>(-708.0);
  x = (VD)((VI)x & keep);
  VD t;
  const VD p = exp_taylor13(x, t);
  VI scale = (((VI)t - (VI)shifter) + splat<VI>(1023LL)) << 52;
  VD e = p * (VD)scale;
  return (VD)((VI)e & keep);
}

// Adds e l^k to acc[k] for k < K.
template <int K, class VD>
inline __attribute__((always_inline)) void accumulate(VD* acc, VD e, VD x) {
  acc[0] += e;
  if constexpr (K > 1) {
    VD t = e * x;
    acc[1] += t;
    if constexpr (K > 2) {
      t = t * x;
      acc[2] += t;
      if constexpr (K > 3) acc[3] += t * x;
    }
  }
}

// The last n mod 8 values, four at a time with the unused lanes zeroed, into
// acc0; then m[k] = hsum(acc0[k] + acc1[k]).
template <int K>
inline __attribute__((always_inline)) void finish(const double* l, std::size_t i, std::size_t n, double b,
                                                  v4d* acc0, const v4d* acc1, double* m) {
  const v4d bv = splat<v4d>(b);
  for (; i < n; i += 4) {
    std::size_t used_n = n - i < 4 ? n - i : 4;
    double buf[4] = {0, 0, 0, 0};
    std::memcpy(buf, l + i, used_n * sizeof(double));
    v4d x0;
    std::memcpy(&x0, buf, sizeof x0);
    v4i used = {0, 0, 0, 0};
    for (std::size_t j = 0; j < used_n; ++j) used[j] = -1;
    accumulate<K>(acc0, (v4d)((v4i)exp_nonpositive<v4d, v4i>(bv * x0) & used), x0);
  }
  for (int k = 0; k < K; ++k) m[k] = hsum(acc0[k] + acc1[k]);
}

// Four lanes: two sets of accumulators, acc0 for values 8j..8j+3 and acc1
// for 8j+4..8j+7, added at the end.
template <int K>
inline __attribute__((always_inline)) void sums4(const double* l, std::size_t n, double b, double* m) {
  const v4d bv = splat<v4d>(b);
  v4d acc0[K], acc1[K];
  for (int k = 0; k < K; ++k) acc0[k] = acc1[k] = splat<v4d>(0.0);
  std::size_t i = 0;
  v4d x0, x1;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&x0, l + i, sizeof x0);
    std::memcpy(&x1, l + i + 4, sizeof x1);
    accumulate<K>(acc0, exp_nonpositive<v4d, v4i>(bv * x0), x0);
    accumulate<K>(acc1, exp_nonpositive<v4d, v4i>(bv * x1), x1);
  }
  finish<K>(l, i, n, b, acc0, acc1, m);
}

// Eight lanes: lanes 0-3 are acc0 of the four-lane form and lanes 4-7 acc1,
// so every sum adds the same terms in the same order as there.
template <int K>
inline __attribute__((always_inline)) void sums8(const double* l, std::size_t n, double b, double* m) {
  const v8d bv = splat<v8d>(b);
  v8d acc[K];
  for (int k = 0; k < K; ++k) acc[k] = splat<v8d>(0.0);
  std::size_t i = 0;
  v8d x;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&x, l + i, sizeof x);
    accumulate<K>(acc, exp_nonpositive<v8d, v8i>(bv * x), x);
  }
  v4d acc0[K], acc1[K];
  for (int k = 0; k < K; ++k) {
    std::memcpy(&acc0[k], &acc[k], sizeof(v4d));
    std::memcpy(&acc1[k], reinterpret_cast<const char*>(&acc[k]) + sizeof(v4d), sizeof(v4d));
  }
  finish<K>(l, i, n, b, acc0, acc1, m);
}

template <template <int> class Body>
inline __attribute__((always_inline)) void by_moments(const double* l, std::size_t n, double b, int moments,
                                                      double* m) {
  switch (moments) {
    case 1: Body<1>::run(l, n, b, m); break;
    case 2: Body<2>::run(l, n, b, m); break;
    case 3: Body<3>::run(l, n, b, m); break;
    default: Body<4>::run(l, n, b, m); break;
  }
}

template <int K>
struct Four {
  static inline __attribute__((always_inline)) void run(const double* l, std::size_t n, double b, double* m) {
    sums4<K>(l, n, b, m);
  }
};
template <int K>
struct Eight {
  static inline __attribute__((always_inline)) void run(const double* l, std::size_t n, double b, double* m) {
    sums8<K>(l, n, b, m);
  }
};

void sums_sse2(const double* l, std::size_t n, double b, int moments, double* m) {
  by_moments<Four>(l, n, b, moments, m);
}

__attribute__((target("avx2"))) void sums_avx2(const double* l, std::size_t n, double b, int moments,
                                               double* m) {
  by_moments<Four>(l, n, b, moments, m);
}

__attribute__((target("avx512f"))) void sums_avx512(const double* l, std::size_t n, double b, int moments,
                                                    double* m) {
  by_moments<Eight>(l, n, b, moments, m);
}

using SumsFn = void (*)(const double*, std::size_t, double, int, double*);

// Chosen once when the library loads (no Python is involved).
const SumsFn chosen = num::widest_of<SumsFn>(&sums_sse2, &sums_avx2, &sums_avx512);

}  // namespace

void power_sums(const double* l, std::size_t n, double b, int moments, double* m) { chosen(l, n, b, moments, m); }

bool power_sums_variant(const char* name, const double* l, std::size_t n, double b, int moments, double* m) {
  const SumsFn fn = num::named_build<SumsFn>(name, &sums_sse2, &sums_avx2, &sums_avx512);
  if (!fn) return false;
  fn(l, n, b, moments, m);
  return true;
}

}  // namespace qcore::weibull
