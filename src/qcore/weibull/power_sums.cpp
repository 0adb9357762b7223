#include "qcore/weibull/power_sums.hpp"

#include <cstring>

// The vector helpers below are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::weibull {

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));

inline v4d splat(double v) { return v4d{v, v, v, v}; }

// exp(x) for x <= 0, lane by lane: x = k ln2 + r with |r| <= ln2/2 (k by
// rounding, ln2 split so that k ln2_hi is exact), exp(r) by its Taylor
// polynomial to degree 13 (truncation below 5e-18), times 2^k built from the
// exponent bits. Lanes with x <= -708 give 0.
//
// The polynomial is evaluated by Estrin's scheme: pairs c_j + c_{j+1} r, then
// pairs of those with r^2, r^4 and r^8. Its longest chain of dependent
// operations is five multiply-adds instead of Horner's thirteen, so the
// processor overlaps the work of neighbouring lanes and iterations.
inline __attribute__((always_inline)) v4d exp_nonpositive(v4d x) {
  const v4d shifter = splat(0x1.8p52);
  const v4d floor = splat(-708.0);
  v4i keep = x > floor;
  x = (v4d)((v4i)x & keep);
  v4d t = x * splat(0x1.71547652b82fep0) + shifter;
  v4d k = t - shifter;
  v4d r = x - k * splat(0x1.62e42feep-1);
  r = r - k * splat(0x1.a39ef35793c76p-33);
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
  const v4d r2 = r * r;
  const v4d r4 = r2 * r2;
  const v4d r8 = r4 * r4;
  const v4d p01 = r * c[1] + c[0];
  const v4d p23 = r * c[3] + c[2];
  const v4d p45 = r * c[5] + c[4];
  const v4d p67 = r * c[7] + c[6];
  const v4d p89 = r * c[9] + c[8];
  const v4d p1011 = r * c[11] + c[10];
  const v4d p1213 = r * c[13] + c[12];
  const v4d q0 = p23 * r2 + p01;
  const v4d q1 = p67 * r2 + p45;
  const v4d q2 = p1011 * r2 + p89;
  const v4d s0 = q1 * r4 + q0;
  const v4d s1 = p1213 * r4 + q2;
  const v4d p = s1 * r8 + s0;
  const v4i bias = {1023, 1023, 1023, 1023};
  v4i scale = (((v4i)t - (v4i)shifter) + bias) << 52;
  v4d e = p * (v4d)scale;
  return (v4d)((v4i)e & keep);
}

inline double hsum(v4d v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Adds e l^k to acc[k] for k < K.
template <int K>
inline __attribute__((always_inline)) void accumulate(v4d* acc, v4d e, v4d x) {
  acc[0] += e;
  if constexpr (K > 1) {
    v4d t = e * x;
    acc[1] += t;
    if constexpr (K > 2) {
      t = t * x;
      acc[2] += t;
      if constexpr (K > 3) acc[3] += t * x;
    }
  }
}

// Two interleaved sets of four-lane accumulators, added at the end.
template <int K>
inline __attribute__((always_inline)) void sums(const double* l, std::size_t n, double b, double* m) {
  const v4d bv = splat(b);
  v4d acc0[K], acc1[K];
  for (int k = 0; k < K; ++k) acc0[k] = acc1[k] = splat(0.0);
  std::size_t i = 0;
  v4d x0, x1;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&x0, l + i, sizeof x0);
    std::memcpy(&x1, l + i + 4, sizeof x1);
    accumulate<K>(acc0, exp_nonpositive(bv * x0), x0);
    accumulate<K>(acc1, exp_nonpositive(bv * x1), x1);
  }
  // The last n mod 8 values, four at a time with the unused lanes zeroed.
  for (; i < n; i += 4) {
    std::size_t used_n = n - i < 4 ? n - i : 4;
    double buf[4] = {0, 0, 0, 0};
    std::memcpy(buf, l + i, used_n * sizeof(double));
    std::memcpy(&x0, buf, sizeof x0);
    v4i used = {0, 0, 0, 0};
    for (std::size_t j = 0; j < used_n; ++j) used[j] = -1;
    accumulate<K>(acc0, (v4d)((v4i)exp_nonpositive(bv * x0) & used), x0);
  }
  for (int k = 0; k < K; ++k) m[k] = hsum(acc0[k] + acc1[k]);
}

}  // namespace

__attribute__((target_clones("avx2", "default")))
void power_sums(const double* l, std::size_t n, double b, int moments, double* m) {
  switch (moments) {
    case 1: sums<1>(l, n, b, m); break;
    case 2: sums<2>(l, n, b, m); break;
    case 3: sums<3>(l, n, b, m); break;
    default: sums<4>(l, n, b, m); break;
  }
}

}  // namespace qcore::weibull
