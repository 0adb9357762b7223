#include "qcore/quillet/renewal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/isa.hpp"

namespace qcore::quillet {

double resolving_cell(double beta, double mttf, RepairLaw law, double mean, double sigma_log, double frac) {
  const auto cell = [frac](double bulk, double sd, double m) {
    return std::max(std::min(bulk, 2.0 * sd), frac * m);
  };
  // Weibull: sd / mean = sqrt(Gamma(1 + 2/beta) / Gamma(1 + 1/beta)^2 - 1)
  const double up_sd =
      mttf * std::sqrt(std::max(std::expm1(std::lgamma(1.0 + 2.0 / beta) - 2.0 * std::lgamma(1.0 + 1.0 / beta)), 0.0));
  double repair_sd = 0.0, repair_bulk = mean;  // the fixed law
  if (law == RepairLaw::exponential) {
    // The density is greatest at 0 and falls by e over the mean: what is
    // left of 1 - A after the extrapolation grows as 0.16 (h / mean)^2 with
    // h the fine cell, so cells of a third of the mean read it 2 % off while
    // the correction passed; a coarse cell of half the mean keeps it below 1 %.
    repair_sd = mean;
    repair_bulk = 0.5 * mean;
  }
  if (law == RepairLaw::lognormal) {
    repair_sd = mean * std::sqrt(std::expm1(sigma_log * sigma_log));
    // the median exp(mu_log), below the mean by exp(sigma_log^2 / 2)
    repair_bulk = mean * std::exp(-0.5 * sigma_log * sigma_log);
  }
  return std::min(cell(mttf, up_sd, mttf), cell(repair_bulk, repair_sd, mean));
}

void up_masses(double beta, double eta, double h, std::size_t n, std::vector<double>& p, double& tail) {
  p.assign(n, 0.0);
  double prev = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double F = -std::expm1(-std::pow(static_cast<double>(i + 1) * h / eta, beta));
    p[i] = F - prev;
    prev = F;
  }
  tail = r_up1(beta, eta, static_cast<double>(n) * h);
}

namespace {
// Python's int() of a float that is not finite.
void check_finite_index(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
}
}  // namespace

namespace {
// mean / h rounded half to even, as Python's round; a quotient beyond the
// floats (a cell of 1e-300 h or below) stays inf, a repair beyond the
// lattice.
double fixed_cells(double mean, double h) {
  const double x = mean / h;
  if (std::isnan(x)) check_finite_index(x);
  return std::nearbyint(x);
}
}  // namespace

std::size_t fixed_cell(double mean, double h, std::size_t n) {
  // a repair beyond the lattice: its cell is the last, as for any mean past n h
  const double c = fixed_cells(mean, h) - 1.0;
  if (c <= 0.0 || n == 0) return 0;
  if (c >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(c);
}

void repair_masses(RepairLaw law, double mean, double sigma_log, double h, std::size_t n, std::vector<double>& q,
                   double& tail, PastLattice past) {
  q.assign(n, 0.0);
  if (law == RepairLaw::fixed) {
    tail = 0.0;
    if (!n) return;
    // A fixed repair longer than the lattice (mean / h rounds past n)
    // completes after it: in the tail, no cycle ends inside the lattice. In
    // its last cell it ends at the lattice's end, and every failure of the
    // first cells reads as repaired by then (a shape of 0.3 over an hour
    // with a week's repair read 1 - A 4 % below F, which is exact there).
    if (past == PastLattice::tail && !(fixed_cells(mean, h) <= static_cast<double>(n))) {
      tail = 1.0;
      return;
    }
    q[fixed_cell(mean, h, n)] = 1.0;
    return;
  }
  std::vector<double> edges(n + 1), G(n + 1);
  for (std::size_t k = 0; k <= n; ++k) edges[k] = static_cast<double>(k) * h;
  repair_cdf(law, mean, sigma_log, edges.data(), G.data(), n + 1);
  for (std::size_t i = 0; i < n; ++i) q[i] = G[i + 1] - G[i];
  tail = 1.0 - G[n];
}

// ---- the renewal recursion ----
//
// With gr the cycle masses reversed (gr[k] = g[n-1-k]), row j is
// M_j = g_j + dot(M[0..j), gr[n-j..n)). Rows are taken in groups of G: the
// part of their sums over the completions known before the group (i < J) is
// swept in chunks of C completions that stay in the first-level cache, and
// within a chunk four rows at a time share each load of M (the cycle masses
// of neighbouring rows lie in the same cache lines). The few terms inside the
// group follow row by row. Every accumulator has eight lanes (lane l sums the
// terms i = l mod 8 in increasing i), multiplied and added without fused
// multiply-add, and the lanes are added in one fixed order, so each code path
// gives the same digits.

namespace {

typedef double v8d __attribute__((vector_size(64)));

constexpr std::size_t kGroup = 64;   // rows per group (a multiple of 8)
constexpr std::size_t kChunk = 1024; // completions per chunk (a multiple of 8)

inline __attribute__((always_inline)) v8d load8(const double* p) {
  v8d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline __attribute__((always_inline)) double hsum8(v8d a) {
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// acc[r] += sum over i in [c0, c1) of M[i] * gr[base - r + i], for four rows
// (r < 4) and for one; the accumulators are named so that they stay in
// registers.
inline __attribute__((always_inline)) void sweep4(const double* M, const double* gr, std::size_t base,
                                                  std::size_t c0, std::size_t c1, v8d* acc) {
  v8d a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  const double* g0 = gr + base;
  for (std::size_t i = c0; i < c1; i += 8) {
    const v8d m = load8(M + i);
    a0 += m * load8(g0 + i);
    a1 += m * load8(g0 - 1 + i);
    a2 += m * load8(g0 - 2 + i);
    a3 += m * load8(g0 - 3 + i);
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}

inline __attribute__((always_inline)) void sweep1(const double* M, const double* gr, std::size_t base,
                                                  std::size_t c0, std::size_t c1, v8d* acc) {
  v8d a0 = acc[0];
  for (std::size_t i = c0; i < c1; i += 8) a0 += load8(M + i) * load8(gr + base + i);
  acc[0] = a0;
}

inline __attribute__((always_inline)) void solve_body(const double* g, std::size_t n, double* M) {
  std::vector<double> gr(n);
  for (std::size_t k = 0; k < n; ++k) gr[k] = g[n - 1 - k];
  v8d acc[kGroup];
  InterruptCheck check(1);
  for (std::size_t J = 0; J < n; J += kGroup) {
    const std::size_t rows = n - J < kGroup ? n - J : kGroup;
    for (std::size_t r = 0; r < rows; ++r) acc[r] = v8d{0, 0, 0, 0, 0, 0, 0, 0};
    // i < J: J is a multiple of 8, so the sweep is whole vectors.
    for (std::size_t c0 = 0; c0 < J; c0 += kChunk) {
      const std::size_t c1 = J - c0 < kChunk ? J : c0 + kChunk;
      std::size_t r = 0;
      for (; r + 4 <= rows; r += 4) sweep4(M, gr.data(), n - J - r, c0, c1, acc + r);
      for (; r < rows; ++r) sweep1(M, gr.data(), n - J - r, c0, c1, acc + r);
    }
    // J <= i < j, row by row.
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t j = J + r;
      double s = hsum8(acc[r]);
      for (std::size_t i = J; i < j; ++i) s += M[i] * g[j - 1 - i];
      M[j] = g[j] + s;
    }
    check.poll();
  }
}

void solve_sse2(const double* g, std::size_t n, double* M) { solve_body(g, n, M); }
__attribute__((target("avx2"))) void solve_avx2(const double* g, std::size_t n, double* M) { solve_body(g, n, M); }
__attribute__((target("avx512f"))) void solve_avx512(const double* g, std::size_t n, double* M) {
  solve_body(g, n, M);
}

using SolveFn = void (*)(const double*, std::size_t, double*);

const SolveFn chosen = num::widest_of<SolveFn>(&solve_sse2, &solve_avx2, &solve_avx512);

}  // namespace

void renewal_solve(const double* g, std::size_t n, double* M) { chosen(g, n, M); }

bool renewal_solve_variant(const char* name, const double* g, std::size_t n, double* M) {
  const SolveFn fn = num::named_build<SolveFn>(name, &solve_sse2, &solve_avx2, &solve_avx512);
  if (!fn) return false;
  fn(g, n, M);
  return true;
}

// ---- values at the report times ----

namespace {

struct Level {
  double beta, eta, h;
  const double* M;
  std::size_t n;
  // rc[d] = R_up((d - 1/2) h) for d = 1..n+1: the survival from a completion
  // at the centre of cell i to the edge k = i + d.
  std::vector<double> rc;

  Level(double b, double e, const double* M_, std::size_t n_, double h_) : beta(b), eta(e), h(h_), M(M_), n(n_) {
    rc.assign(n + 2, 1.0);
    for (std::size_t d = 1; d <= n + 1; ++d) rc[d] = r_up1(beta, eta, (static_cast<double>(d) - 0.5) * h);
  }

  // A at edge k (k a whole number held as a double, any size or sign).
  double a_at(double k) const {
    const double t = k * h;
    double a = r_up1(beta, eta, t);
    if (k <= 0.0) return a;
    double s = 0.0;
    if (k <= static_cast<double>(n + 1)) {
      const std::size_t kk = static_cast<std::size_t>(k);
      const std::size_t cells = kk < n ? kk : n;
      double s4[4] = {0.0, 0.0, 0.0, 0.0};
      std::size_t i = 0;
      for (; i + 4 <= cells; i += 4)
        for (int l = 0; l < 4; ++l) s4[l] += M[i + l] * rc[kk - i - l];
      for (; i < cells; ++i) s4[0] += M[i] * rc[kk - i];
      s = (s4[0] + s4[1]) + (s4[2] + s4[3]);
    } else {
      // beyond the lattice: every completion, no renewal after the last cell
      for (std::size_t i = 0; i < n; ++i) s += M[i] * r_up1(beta, eta, t - (static_cast<double>(i) + 0.5) * h);
    }
    return a + s;
  }

  double m_at(double k) const {
    if (n == 0) return std::nan("");
    const double c = k - 1.0;
    std::size_t idx = 0;
    if (c > 0.0) idx = c >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(c);
    return M[idx] / h;
  }
};

}  // namespace

void renewal_on_grid(double beta, double eta, const double* M, std::size_t n, double h, const double* t,
                     std::size_t nt, double* A, double* m) {
  const Level level(beta, eta, M, n, h);
  InterruptCheck check(1);
  for (std::size_t g = 0; g < nt; ++g) {
    const double x = t[g] / h;
    const double kx = std::floor(x + 1e-9);
    check_finite_index(kx);
    const double frac = x - kx;
    if (frac <= 1e-9) {
      A[g] = level.a_at(kx);
      m[g] = level.m_at(kx);
    } else {
      A[g] = (1.0 - frac) * level.a_at(kx) + frac * level.a_at(kx + 1.0);
      m[g] = (1.0 - frac) * level.m_at(kx) + frac * level.m_at(kx + 1.0);
    }
    check.poll();
  }
}

}  // namespace qcore::quillet
