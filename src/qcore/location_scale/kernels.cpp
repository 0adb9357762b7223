#include "qcore/location_scale/kernels.hpp"

#include <cmath>
#include <cstring>

#include "qcore/location_scale/location_scale.hpp"

// The vector helpers below are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::ls {

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));

#define QCORE_INLINE inline __attribute__((always_inline))

QCORE_INLINE v4d splat(double v) { return v4d{v, v, v, v}; }
QCORE_INLINE v4d load(const double* p) {
  v4d x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
QCORE_INLINE void store(double* p, v4d x) { std::memcpy(p, &x, sizeof x); }
QCORE_INLINE v4d select(v4i mask, v4d a, v4d b) { return (v4d)(((v4i)a & mask) | ((v4i)b & ~mask)); }
QCORE_INLINE v4d vabs(v4d x) { return (v4d)((v4i)x & v4i{~(1LL << 63), ~(1LL << 63), ~(1LL << 63), ~(1LL << 63)}); }
QCORE_INLINE double hsum(v4d v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Whether every lane lies in [-708, 709] (NaN does not).
QCORE_INLINE bool exp_in_range(v4d x) {
  const v4i in = (x >= splat(-708.0)) & (x <= splat(709.0));
  return (in[0] & in[1] & in[2] & in[3]) != 0;
}

// exp(x) for lanes in [-708, 709]: x = k ln2 + r with |r| <= ln2/2 (k by
// rounding, ln2 split so that k ln2_hi is exact), exp(r) by its Taylor
// polynomial to degree 13 (truncation below 5e-18) in Estrin's scheme, times
// 2^k built from the exponent bits (-1021 <= k <= 1023, so 2^k is normal).
QCORE_INLINE v4d exp_core(v4d x) {
  const v4d shifter = splat(0x1.8p52);
  const v4d t = x * splat(0x1.71547652b82fep0) + shifter;
  const v4d k = t - shifter;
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
  const v4i scale = (((v4i)t - (v4i)shifter) + 1023LL) << 52;
  return p * (v4d)scale;
}

QCORE_INLINE v4d vexp(v4d x) {
  if (exp_in_range(x)) return exp_core(x);
  v4d out;
  for (int j = 0; j < 4; ++j) out[j] = std::exp(x[j]);
  return out;
}

// log1p(u) for u in [0, 1]: above sqrt(2) - 1, ln 2 + log1p((u - 1)/2), so
// that the argument w lies in (-0.293, 0.415); then log1p(w) = 2 atanh(t),
// t = w / (2 + w), |t| <= 0.1716, by its series to t^21 (truncation below
// 1e-18 relative).
QCORE_INLINE v4d log1p_unit(v4d u) {
  const v4i big = u > splat(0.41421356237309503);
  const v4d w = select(big, (u - splat(1.0)) * splat(0.5), u);
  const v4d t = w / (w + splat(2.0));
  const v4d t2 = t * t;
  v4d p = splat(1.0 / 21);
  p = p * t2 + splat(1.0 / 19);
  p = p * t2 + splat(1.0 / 17);
  p = p * t2 + splat(1.0 / 15);
  p = p * t2 + splat(1.0 / 13);
  p = p * t2 + splat(1.0 / 11);
  p = p * t2 + splat(1.0 / 9);
  p = p * t2 + splat(1.0 / 7);
  p = p * t2 + splat(1.0 / 5);
  p = p * t2 + splat(1.0 / 3);
  const v4d two_t = t + t;
  const v4d r = two_t + (two_t * t2) * p;
  const v4d reduced = splat(0x1.62e42fefa39efp-1) + (splat(0x1.abc9e3b39803fp-56) + r);
  return select(big, reduced, r);
}

// A lane mask of the first m lanes.
QCORE_INLINE v4i first_lanes(std::size_t m) {
  v4i used = {0, 0, 0, 0};
  for (std::size_t j = 0; j < m && j < 4; ++j) used[j] = -1;
  return used;
}

// The law's log term l(z) of a failure (ln f) or a censored value (ln S).
template <bool Sev, bool Failure>
QCORE_INLINE v4d log_term(v4d z) {
  if constexpr (Sev) {
    const v4d e = vexp(z);
    if constexpr (Failure) return z - e;
    else return -e;
  } else {
    const v4d e = vexp(-vabs(z));
    const v4i pos = z > splat(0.0);
    const v4d sp = select(pos, z, splat(0.0)) + log1p_unit(e);
    if constexpr (Failure) return z - splat(2.0) * sp;
    else return -sp;
  }
}

template <bool Sev, bool Failure>
QCORE_INLINE void terms_body(const double* y, std::size_t n, double mu, double s, double ln_s, double* out) {
  const v4d vm = splat(mu), vs = splat(s), vl = splat(ln_s);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const v4d z = (load(y + i) - vm) / vs;
    v4d t = log_term<Sev, Failure>(z);
    if constexpr (Failure) t = t - vl;
    store(out + i, t);
  }
  if (i < n) {
    double buf[4] = {0.0, 0.0, 0.0, 0.0};
    std::memcpy(buf, y + i, (n - i) * sizeof(double));
    const v4d z = (load(buf) - vm) / vs;
    v4d t = log_term<Sev, Failure>(z);
    if constexpr (Failure) t = t - vl;
    store(buf, t);
    std::memcpy(out + i, buf, (n - i) * sizeof(double));
  }
}

// Adds a lane's l, l', l'' (zeroed outside `used`) to the accumulators.
struct Acc {
  v4d v, a, b, c, d, e, size;
};

template <bool Sev, bool Failure>
QCORE_INLINE void deriv_lanes(v4d z, v4i used, Acc& acc) {
  v4d l, l1, l2;
  if constexpr (Sev) {
    const v4d e = vexp(z);
    l = Failure ? z - e : -e;
    l1 = Failure ? splat(1.0) - e : -e;
    l2 = -e;
  } else {
    const v4d e = vexp(-vabs(z));
    const v4i pos = z > splat(0.0);
    const v4d sp = select(pos, z, splat(0.0)) + log1p_unit(e);
    const v4d q = splat(1.0) / (splat(1.0) + e);
    const v4d sigma = select(pos, q, e * q);  // the logistic distribution function at z
    const v4d dens = e * q * q;               // sigma (1 - sigma)
    if constexpr (Failure) {
      l = z - splat(2.0) * sp;
      l1 = splat(1.0) - splat(2.0) * sigma;
      l2 = splat(-2.0) * dens;
    } else {
      l = -sp;
      l1 = -sigma;
      l2 = -dens;
    }
  }
  l = (v4d)((v4i)l & used);
  l1 = (v4d)((v4i)l1 & used);
  l2 = (v4d)((v4i)l2 & used);
  const v4d zl2 = z * l2;
  acc.v += l;
  acc.a += l1;
  acc.b += z * l1;
  acc.c += l2;
  acc.d += zl2;
  acc.e += z * zl2;
  acc.size += vabs(l);
}

template <bool Sev, bool Failure>
QCORE_INLINE void deriv_body(const double* y, std::size_t n, double mu, double s, DerivSums& out) {
  const v4d vm = splat(mu), vs = splat(s);
  const v4i all = {-1, -1, -1, -1};
  Acc a0{}, a1{};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    deriv_lanes<Sev, Failure>((load(y + i) - vm) / vs, all, a0);
    deriv_lanes<Sev, Failure>((load(y + i + 4) - vm) / vs, all, a1);
  }
  for (; i < n; i += 4) {
    const std::size_t m = n - i < 4 ? n - i : 4;
    double buf[4] = {0.0, 0.0, 0.0, 0.0};
    std::memcpy(buf, y + i, m * sizeof(double));
    // Unused lanes hold mu, a score of 0: finite, and masked out.
    for (std::size_t j = m; j < 4; ++j) buf[j] = mu;
    deriv_lanes<Sev, Failure>((load(buf) - vm) / vs, first_lanes(m), a0);
  }
  out.v += hsum(a0.v + a1.v);
  out.a += hsum(a0.a + a1.a);
  out.b += hsum(a0.b + a1.b);
  out.c += hsum(a0.c + a1.c);
  out.d += hsum(a0.d + a1.d);
  out.e += hsum(a0.e + a1.e);
  out.size += hsum(a0.size + a1.size);
}

using TermsFn = void (*)(const double*, std::size_t, double, double, double, double*);
using DerivFn = void (*)(const double*, std::size_t, double, double, DerivSums&);

struct Kernels {
  TermsFn terms[4];  // index 2 * sev + failures
  DerivFn deriv[4];
};

#define QCORE_LS_PATH(NAME, ATTR)                                                                              \
  template <bool Sev, bool Failure>                                                                             \
  ATTR void NAME##_terms(const double* y, std::size_t n, double mu, double s, double ln_s, double* out) {      \
    terms_body<Sev, Failure>(y, n, mu, s, ln_s, out);                                                           \
  }                                                                                                             \
  template <bool Sev, bool Failure>                                                                             \
  ATTR void NAME##_deriv(const double* y, std::size_t n, double mu, double s, DerivSums& out) {                 \
    deriv_body<Sev, Failure>(y, n, mu, s, out);                                                                 \
  }                                                                                                             \
  ATTR void NAME##_exp(const double* x, std::size_t n, double* out) {                                          \
    std::size_t i = 0;                                                                                          \
    for (; i + 4 <= n; i += 4) store(out + i, vexp(load(x + i)));                                               \
    for (; i < n; ++i) {                                                                                        \
      double buf[4] = {x[i], x[i], x[i], x[i]};                                                                 \
      out[i] = vexp(load(buf))[0];                                                                              \
    }                                                                                                           \
  }                                                                                                             \
  ATTR void NAME##_log1p(const double* x, std::size_t n, double* out) {                                        \
    std::size_t i = 0;                                                                                          \
    for (; i + 4 <= n; i += 4) store(out + i, log1p_unit(load(x + i)));                                         \
    for (; i < n; ++i) {                                                                                        \
      double buf[4] = {x[i], x[i], x[i], x[i]};                                                                 \
      out[i] = log1p_unit(load(buf))[0];                                                                        \
    }                                                                                                           \
  }                                                                                                             \
  const Kernels NAME##_kernels = {                                                                              \
      {&NAME##_terms<false, false>, &NAME##_terms<false, true>, &NAME##_terms<true, false>,                     \
       &NAME##_terms<true, true>},                                                                              \
      {&NAME##_deriv<false, false>, &NAME##_deriv<false, true>, &NAME##_deriv<true, false>,                     \
       &NAME##_deriv<true, true>}};

QCORE_LS_PATH(sse2, )
QCORE_LS_PATH(avx2, __attribute__((target("avx2"))))
#undef QCORE_LS_PATH

const Kernels& widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return avx2_kernels;
  return sse2_kernels;
}

// Chosen once when the library loads.
const Kernels& chosen = widest();

int index_of(Law law, bool failures) { return 2 * (law == Law::Sev ? 1 : 0) + (failures ? 1 : 0); }

}  // namespace

void log_terms(Law law, bool failures, const double* y, std::size_t n, double mu, double s, double ln_s,
               double* out) {
  chosen.terms[index_of(law, failures)](y, n, mu, s, ln_s, out);
}

void add_derivative_sums(Law law, bool failures, const double* y, std::size_t n, double mu, double s,
                         DerivSums& sums) {
  chosen.deriv[index_of(law, failures)](y, n, mu, s, sums);
}

bool log_terms_variant(const char* path, Law law, bool failures, const double* y, std::size_t n, double mu,
                       double s, double ln_s, double* out) {
  __builtin_cpu_init();
  const Kernels* k = nullptr;
  if (std::strcmp(path, "sse2") == 0) k = &sse2_kernels;
  if (std::strcmp(path, "avx2") == 0 && __builtin_cpu_supports("avx2")) k = &avx2_kernels;
  if (!k) return false;
  k->terms[index_of(law, failures)](y, n, mu, s, ln_s, out);
  return true;
}

void exp_values(const double* x, std::size_t n, double* out) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) avx2_exp(x, n, out);
  else sse2_exp(x, n, out);
}

void log1p_unit_values(const double* x, std::size_t n, double* out) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) avx2_log1p(x, n, out);
  else sse2_log1p(x, n, out);
}

}  // namespace qcore::ls
