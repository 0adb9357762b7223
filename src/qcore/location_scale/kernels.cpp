#include "qcore/location_scale/kernels.hpp"

#include <cmath>
#include <cstring>

#include "qcore/location_scale/location_scale.hpp"
#include "qcore/numerics/vec4_math.hpp"

// The vector helpers are always inlined: no vector crosses a call.

namespace qcore::ls {

namespace {

using v4d = num::v4::vd;
using v4i = num::v4::vi;
using num::v4::hsum;
using num::v4::load;
using num::v4::select;
using num::v4::splat;
using num::v4::store;

#define QCORE_INLINE inline __attribute__((always_inline))

QCORE_INLINE v4d vexp(v4d x) { return num::v4::exp(x); }
QCORE_INLINE v4d vabs(v4d x) { return num::v4::abs(x); }
QCORE_INLINE v4d log1p_unit(v4d u) { return num::v4::log1p_unit(u); }
QCORE_INLINE v4i first_lanes(std::size_t m) { return num::v4::first_lanes(m); }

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
