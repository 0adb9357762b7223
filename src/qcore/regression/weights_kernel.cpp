#include "qcore/regression/weights_kernel.hpp"

#include "qcore/numerics/vexp.hpp"
#include "qcore/numerics/vexp_impl.hpp"

namespace qcore::regression {

namespace {
using namespace qcore::num::vexp_detail;

struct Args {
  const double* X;
  std::size_t n;
  const double* beta;
  const std::size_t* cols;
  std::size_t ncols;
  double* w;
};

// The linear predictors of the W positions from p (all W in range).
template <class VD>
inline __attribute__((always_inline)) VD predictors(const Args& a, std::size_t p) {
  if (a.ncols == 0) return splat<VD>(0.0);
  VD eta = splat<VD>(a.beta[0]) * load<VD>(a.X + a.cols[0] * a.n + p);
  for (std::size_t c = 1; c < a.ncols; ++c) eta += splat<VD>(a.beta[c]) * load<VD>(a.X + a.cols[c] * a.n + p);
  return eta;
}

template <class VD, class VI>
inline __attribute__((always_inline)) void run(const Args& a) {
  constexpr std::size_t W = sizeof(VD) / sizeof(double);
  std::size_t p = 0;
  while (p + W <= a.n) {
    const std::size_t whole = (a.n - p) / W * W;
    const std::size_t end = p + (whole < 256 ? whole : 256);
    VD bad = splat<VD>(0.0);
    for (std::size_t q = p; q < end; q += W) store<VD>(a.w + q, exp_lanes<VD, VI>(predictors<VD>(a, q), bad));
    if (any_bad(bad))
      for (std::size_t q = p; q < end; q += W) store<VD>(a.w + q, exp_lanes_exact<VD, VI>(predictors<VD>(a, q)));
    p = end;
  }
  // the tail, lane by lane in a four-lane vector
  for (; p < a.n; p += 4) {
    const std::size_t m = a.n - p < 4 ? a.n - p : 4;
    v4d eta = splat<v4d>(0.0);
    for (std::size_t c = 0; c < a.ncols; ++c) {
      v4d x = splat<v4d>(0.0);
      for (std::size_t l = 0; l < m; ++l) x[l] = a.X[a.cols[c] * a.n + p + l];
      eta = c == 0 ? splat<v4d>(a.beta[0]) * x : eta + splat<v4d>(a.beta[c]) * x;
    }
    const v4d e = exp_lanes_exact<v4d, v4i>(eta);
    for (std::size_t l = 0; l < m; ++l) a.w[p + l] = e[l];
  }
}

// Lane products of a block of 128 values (16 per lane of an eight-lane
// pair of four-lane vectors, so both widths multiply the same values in the
// same order): false when some value lies outside [2^-60, 2^60] (or is NaN).
template <class VD>
inline __attribute__((always_inline)) bool block_products(const double* a, double* out8) {
  constexpr std::size_t W = sizeof(VD) / sizeof(double);
  const VD lo = splat<VD>(0x1p-60), hi = splat<VD>(0x1p60);
  VD p[8 / W], bad[8 / W];
  for (std::size_t h = 0; h < 8 / W; ++h) {
    p[h] = splat<VD>(1.0);
    bad[h] = splat<VD>(0.0);
  }
  for (std::size_t j = 0; j < 16; ++j)
    for (std::size_t h = 0; h < 8 / W; ++h) {
      const VD v = load<VD>(a + 8 * j + W * h);
      VD c = v < lo ? lo : v;
      c = c > hi ? hi : c;
      bad[h] += c - v == splat<VD>(0.0) ? splat<VD>(0.0) : splat<VD>(1.0);
      p[h] *= v;
    }
  for (std::size_t h = 0; h < 8 / W; ++h) {
    if (any_bad(bad[h])) return false;
    store<VD>(out8 + W * h, p[h]);
  }
  return true;
}

template <class VD>
inline __attribute__((always_inline)) std::size_t products(const double* a, std::size_t n, double* terms) {
  std::size_t nt = 0, i = 0;
  for (; i + 128 <= n; i += 128) {
    if (block_products<VD>(a + i, terms + nt)) {
      nt += 8;
    } else {
      for (std::size_t j = 0; j < 128; ++j) terms[nt++] = a[i + j];
    }
  }
  for (; i < n; ++i) terms[nt++] = a[i];
  return nt;
}

template <class VD>
inline __attribute__((always_inline)) void args(double risk, double tie, const double* q, std::size_t m,
                                                double* out) {
  constexpr std::size_t W = sizeof(VD) / sizeof(double);
  std::size_t r = 0;
  for (; r + W <= m; r += W) store<VD>(out + r, splat<VD>(risk) - load<VD>(q + r) * splat<VD>(tie));
  for (; r < m; ++r) out[r] = risk - q[r] * tie;
}

struct Kernels {
  void (*weights)(const Args&);
  std::size_t (*products)(const double*, std::size_t, double*);
  void (*args)(double, double, const double*, std::size_t, double*);
};

void run_sse2(const Args& a) { run<v4d, v4i>(a); }
std::size_t products_sse2(const double* a, std::size_t n, double* t) { return products<v4d>(a, n, t); }
void args_sse2(double r, double t, const double* q, std::size_t m, double* o) { args<v4d>(r, t, q, m, o); }
__attribute__((target("avx2"))) void run_avx2(const Args& a) { run<v4d, v4i>(a); }
__attribute__((target("avx2"))) std::size_t products_avx2(const double* a, std::size_t n, double* t) {
  return products<v4d>(a, n, t);
}
__attribute__((target("avx2"))) void args_avx2(double r, double t, const double* q, std::size_t m, double* o) {
  args<v4d>(r, t, q, m, o);
}
__attribute__((target("avx512f"))) void run_avx512(const Args& a) { run<v8d, v8i>(a); }
__attribute__((target("avx512f"))) std::size_t products_avx512(const double* a, std::size_t n, double* t) {
  return products<v8d>(a, n, t);
}
__attribute__((target("avx512f"))) void args_avx512(double r, double t, const double* q, std::size_t m,
                                                    double* o) {
  args<v8d>(r, t, q, m, o);
}

Kernels widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {&run_avx512, &products_avx512, &args_avx512};
  if (__builtin_cpu_supports("avx2")) return {&run_avx2, &products_avx2, &args_avx2};
  return {&run_sse2, &products_sse2, &args_sse2};
}
const Kernels chosen = widest();

}  // namespace

void risk_weights(const double* X, std::size_t n, const double* beta, const std::size_t* cols, std::size_t ncols,
                  double* w) {
  chosen.weights(Args{X, n, beta, cols, ncols, w});
}

double log_sum(const double* a, std::size_t n, std::vector<double>& terms, std::vector<double>& logs) {
  if (terms.size() < n) terms.resize(n);
  const std::size_t nt = chosen.products(a, n, terms.data());
  if (logs.size() < nt) logs.resize(nt);
  num::log_array(terms.data(), logs.data(), nt);
  return num::accurate_sum(logs.data(), nt);
}

void efron_args(double risk, double tie, const double* q, std::size_t m, double* out) {
  chosen.args(risk, tie, q, m, out);
}

}  // namespace qcore::regression
