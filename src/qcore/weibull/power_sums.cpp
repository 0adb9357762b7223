#include "qcore/weibull/power_sums.hpp"

#include <cstring>

// The vector helpers below are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::weibull {

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));

// exp(x) for x <= 0, lane by lane: x = k ln2 + r with |r| <= ln2/2 (k by
// rounding, ln2 split so that k ln2_hi is exact), exp(r) by its Taylor
// polynomial to degree 13 (truncation below 5e-18), times 2^k built from the
// exponent bits. Lanes with x <= -708 give 0.
inline __attribute__((always_inline)) v4d exp_nonpositive(v4d x) {
  const v4d shifter = {0x1.8p52, 0x1.8p52, 0x1.8p52, 0x1.8p52};
  const v4d inv_ln2 = {0x1.71547652b82fep0, 0x1.71547652b82fep0, 0x1.71547652b82fep0, 0x1.71547652b82fep0};
  const v4d ln2_hi = {0x1.62e42feep-1, 0x1.62e42feep-1, 0x1.62e42feep-1, 0x1.62e42feep-1};
  const v4d ln2_lo = {0x1.a39ef35793c76p-33, 0x1.a39ef35793c76p-33, 0x1.a39ef35793c76p-33,
                      0x1.a39ef35793c76p-33};
  const v4d floor = {-708.0, -708.0, -708.0, -708.0};
  v4i keep = x > floor;
  x = (v4d)((v4i)x & keep);
  v4d t = x * inv_ln2 + shifter;
  v4d k = t - shifter;
  v4d r = x - k * ln2_hi;
  r = r - k * ln2_lo;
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
  v4d p = r * c[13] + c[12];
  for (int j = 11; j >= 0; --j) p = p * r + c[j];
  const v4i bias = {1023, 1023, 1023, 1023};
  v4i scale = (((v4i)t - (v4i)shifter) + bias) << 52;
  v4d e = p * (v4d)scale;
  return (v4d)((v4i)e & keep);
}

inline double hsum(v4d v) { return (v[0] + v[1]) + (v[2] + v[3]); }

}  // namespace

__attribute__((target_clones("avx2", "default")))
void power_sums(const double* l, std::size_t n, double b, double* w, double* a) {
  const v4d bv = {b, b, b, b};
  v4d w0 = {0, 0, 0, 0}, w1 = w0, a0 = w0, a1 = w0;
  std::size_t i = 0;
  v4d x0, x1;
  if (a) {
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&x0, l + i, sizeof x0);
      std::memcpy(&x1, l + i + 4, sizeof x1);
      v4d e0 = exp_nonpositive(bv * x0), e1 = exp_nonpositive(bv * x1);
      w0 += e0;
      w1 += e1;
      a0 += e0 * x0;
      a1 += e1 * x1;
    }
  } else {
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&x0, l + i, sizeof x0);
      std::memcpy(&x1, l + i + 4, sizeof x1);
      w0 += exp_nonpositive(bv * x0);
      w1 += exp_nonpositive(bv * x1);
    }
  }
  // The last n mod 8 values, four at a time with the unused lanes zeroed.
  for (; i < n; i += 4) {
    std::size_t m = n - i < 4 ? n - i : 4;
    double buf[4] = {0, 0, 0, 0};
    std::memcpy(buf, l + i, m * sizeof(double));
    std::memcpy(&x0, buf, sizeof x0);
    v4i used = {0, 0, 0, 0};
    for (std::size_t j = 0; j < m; ++j) used[j] = -1;
    v4d e0 = (v4d)((v4i)exp_nonpositive(bv * x0) & used);
    w0 += e0;
    a0 += e0 * x0;
  }
  *w = hsum(w0 + w1);
  if (a) *a = hsum(a0 + a1);
}

}  // namespace qcore::weibull
