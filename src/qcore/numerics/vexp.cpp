#include "qcore/numerics/vexp.hpp"

#include <cmath>
#include <cstring>

// The vector helpers below are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::num {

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

// exp(x) for -708 <= x <= 709.78, lane by lane: x = k ln2 + r with
// |r| <= ln2/2 (k by rounding, ln2 split so that k ln2_hi is exact), exp(r)
// by its Taylor polynomial to degree 13 (Estrin's scheme), times 2^k built
// from the exponent bits in two halves (2^k itself may not be a double).
template <class VD, class VI>
inline __attribute__((always_inline)) VD exp_core(VD x) {
  const VD shifter = splat<VD>(0x1.8p52);
  VD t = x * splat<VD>(0x1.71547652b82fep0) + shifter;
  VD k = t - shifter;
  VD r = x - k * splat<VD>(0x1.62e42feep-1);
  r = r - k * splat<VD>(0x1.a39ef35793c76p-33);
  static constexpr double c[14] = {1.0,          1.0,           1.0 / 2,        1.0 / 6,       1.0 / 24,
                                   1.0 / 120,    1.0 / 720,     1.0 / 5040,     1.0 / 40320,   1.0 / 362880,
                                   1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800.0};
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
  // k in [-1022, 1024]: 2^k = 2^(k/2 rounded down) * 2^(the rest), both normal.
  const VI ki = (VI)t - (VI)shifter;
  const VI k1 = ki >> 1;
  const VI k2 = ki - k1;
  const VD s_1 = (VD)((k1 + splat<VI>(1023LL)) << 52);
  const VD s_2 = (VD)((k2 + splat<VI>(1023LL)) << 52);
  return (p * s_1) * s_2;
}

constexpr double kLow = -708.0;
constexpr double kHigh = 709.782712893384;

inline double exp_scalar(double x) {
  if (x != x) return x;
  if (x > kHigh) return HUGE_VAL;
  return std::exp(x);
}

template <class VD, class VI, unsigned L>
inline __attribute__((always_inline)) void run(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + L <= n; i += L) {
    VD v;
    std::memcpy(&v, x + i, sizeof v);
    bool inside = true;
    for (unsigned j = 0; j < L; ++j) inside &= v[j] >= kLow && v[j] <= kHigh;
    if (inside) {
      const VD e = exp_core<VD, VI>(v);
      std::memcpy(out + i, &e, sizeof e);
    } else {
      for (unsigned j = 0; j < L; ++j) out[i + j] = exp_scalar(x[i + j]);
    }
  }
  if (i < n) {
    double buf[L];
    const std::size_t m = n - i;
    for (unsigned j = 0; j < L; ++j) buf[j] = j < m ? x[i + j] : 0.0;
    bool inside = true;
    for (std::size_t j = 0; j < m; ++j) inside &= buf[j] >= kLow && buf[j] <= kHigh;
    if (inside) {
      VD v;
      std::memcpy(&v, buf, sizeof v);
      const VD e = exp_core<VD, VI>(v);
      std::memcpy(buf, &e, sizeof e);
      for (std::size_t j = 0; j < m; ++j) out[i + j] = buf[j];
    } else {
      for (std::size_t j = 0; j < m; ++j) out[i + j] = exp_scalar(x[i + j]);
    }
  }
}

void exp_sse2(const double* x, double* out, std::size_t n) { run<v4d, v4i, 4>(x, out, n); }

__attribute__((target("avx2"))) void exp_avx2(const double* x, double* out, std::size_t n) {
  run<v4d, v4i, 4>(x, out, n);
}

__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* out, std::size_t n) {
  run<v8d, v8i, 8>(x, out, n);
}

using ExpFn = void (*)(const double*, double*, std::size_t);

ExpFn widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &exp_avx512;
  if (__builtin_cpu_supports("avx2")) return &exp_avx2;
  return &exp_sse2;
}

const ExpFn kExp = widest();

}  // namespace

void exp_array(const double* x, double* out, std::size_t n) { kExp(x, out, n); }

bool exp_array_variant(const char* name, const double* x, double* out, std::size_t n) {
  __builtin_cpu_init();
  if (std::strcmp(name, "sse2") == 0) {
    exp_sse2(x, out, n);
    return true;
  }
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2")) {
    exp_avx2(x, out, n);
    return true;
  }
  if (std::strcmp(name, "avx512f") == 0 && __builtin_cpu_supports("avx512f")) {
    exp_avx512(x, out, n);
    return true;
  }
  return false;
}

}  // namespace qcore::num
