#include "qcore/weibull/power_sums.hpp"

#include <cstring>

// The vector helpers below are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::weibull {

namespace {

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

// exp(x) for x <= 0, lane by lane: x = k ln2 + r with |r| <= ln2/2 (k by
// rounding, ln2 split so that k ln2_hi is exact), exp(r) by its Taylor
// polynomial to degree 13 (truncation below 5e-18), times 2^k built from the
// exponent bits. Lanes with x <= -708 give 0.
//
// The polynomial is evaluated by Estrin's scheme: pairs c_j + c_{j+1} r, then
// pairs of those with r^2, r^4 and r^8. Its longest chain of dependent
// operations is five multiply-adds instead of Horner's thirteen, so the
// processor overlaps the work of neighbouring lanes and iterations.
//
// Every operation is an IEEE operation on each lane on its own (no fused
// multiply-add), so four lanes and eight lanes give the same values.
template <class VD, class VI>
inline __attribute__((always_inline)) VD exp_nonpositive(VD x) {
  const VD shifter = splat<VD>(0x1.8p52);
  VI keep = x > splat<VD>(-708.0);
  x = (VD)((VI)x & keep);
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
  VD e = p * (VD)scale;
  return (VD)((VI)e & keep);
}

inline double hsum(v4d v) { return (v[0] + v[1]) + (v[2] + v[3]); }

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

SumsFn widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &sums_avx512;
  if (__builtin_cpu_supports("avx2")) return &sums_avx2;
  return &sums_sse2;
}

// Chosen once when the library loads (no Python is involved).
const SumsFn chosen = widest();

}  // namespace

void power_sums(const double* l, std::size_t n, double b, int moments, double* m) { chosen(l, n, b, moments, m); }

bool power_sums_variant(const char* name, const double* l, std::size_t n, double b, int moments, double* m) {
  __builtin_cpu_init();
  if (std::strcmp(name, "sse2") == 0) {
    sums_sse2(l, n, b, moments, m);
    return true;
  }
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2")) {
    sums_avx2(l, n, b, moments, m);
    return true;
  }
  if (std::strcmp(name, "avx512f") == 0 && __builtin_cpu_supports("avx512f")) {
    sums_avx512(l, n, b, moments, m);
    return true;
  }
  return false;
}

}  // namespace qcore::weibull
