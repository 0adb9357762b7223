#include "qcore/interrupt.hpp"
#include "qcore/life/maintenance.hpp"
#include "qcore/life/renewal_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/quad.hpp"
#include "qcore/pymath.hpp"

namespace qcore::life {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// numpy.argmin on a non-empty range: the first NaN if any, else the first
// smallest value.
std::size_t argmin(const double* a, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (std::isnan(a[j])) return j;
    if (a[j] < a[best]) best = j;
  }
  return best;
}

// Refusal of a plan whose model shows no wear-out: the memoryless text at a
// shape of exactly 1, the early-failure text (carrying the shape) otherwise,
// NaN included.
Refusal no_wear_out(double shape, const char* memoryless_key, const char* early_key) {
  if (shape == 1.0) return Refusal::unformatted(memoryless_key);
  return Refusal(early_key, {shape});
}

}  // namespace

// ---------------------------------------------------------------------------
// Renewal function

void check_renewal_horizon(double tau) {
  if (!(std::isfinite(tau) && tau >= 0.0)) throw Refusal::unformatted("estimate.durnop.renewal_horizon_must_be");
}

void check_renewal_grid(long long n_grid) {
  if (n_grid < 2) throw Refusal::unformatted("estimate.durnop.renewal_grid_count_must");
  if (n_grid > kRenewalGridMax)
    throw Refusal("estimate.durnop.renewal_grid_count_must.2", {kRenewalGridMax});
}

namespace {

// The grid values of one pass, F_0 = 0 and F_k = cdf(k·tau/n) for k = 1 .. n
// in increasing k, checked: finite, within [0, 1], never decreasing.
std::vector<double> pass_grid(const Curve& cdf, double tau, long long n) {
  const double h = py::div(tau, static_cast<double>(n));
  const std::size_t cells = static_cast<std::size_t>(n);
  std::vector<double> F(cells + 1, 0.0);
  for (std::size_t k = 1; k <= cells; ++k) F[k] = cdf(static_cast<double>(k) * h);

  double lo = kInf, hi = -kInf;
  bool finite = true;
  for (std::size_t k = 1; k <= cells; ++k) {
    if (!std::isfinite(F[k])) finite = false;
    lo = std::min(lo, F[k]);
    hi = std::max(hi, F[k]);
  }
  if (!finite || lo < 0.0 || hi > 1.0) throw Refusal::unformatted("estimate.durnop.the_life_model_returned");
  double dmin = kInf;
  for (std::size_t k = 1; k <= cells; ++k) dmin = std::min(dmin, F[k] - F[k - 1]);
  if (dmin < 0.0) throw Refusal::unformatted("estimate.durnop.the_life_model_cdf");
  return F;
}

// The recursion of one pass over checked grid values; returns M_n (and
// M_{n-1} in before, when given).
double pass_recursion(const std::vector<double>& F, double* before = nullptr) {
  const std::size_t cells = F.size() - 1;
  std::vector<double> dF(cells + 1, 0.0);
  for (std::size_t k = 1; k <= cells; ++k) dF[k] = F[k] - F[k - 1];

  // M_i = (F_i + ½·M_{i-1}·ΔF_1 + ½·Σ_{k=2..i} (M_{i-k+1} + M_{i-k})·ΔF_k) / (1 - ½·ΔF_1):
  // each mass cell ΔF_k meets the mean of M at its two shifted grid points;
  // the cell k = 1 holds M_i itself, hence the division. P_j = M_j + M_{j-1}.
  const double d = 1.0 - 0.5 * dF[1];
  std::vector<double> M(cells + 1, 0.0), P(cells + 1, 0.0);
  InterruptCheck check(16);
  for (std::size_t i = 1; i <= cells; ++i) {
    check.poll();
    double s = 0.5 * M[i - 1] * dF[1];
    if (i >= 2) {
      double dot = 0.0;
      for (std::size_t k = 2; k <= i; ++k) dot += P[i - k + 1] * dF[k];
      s += 0.5 * dot;
    }
    M[i] = (F[i] + s) / d;
    P[i] = M[i] + M[i - 1];
  }
  if (before) *before = cells >= 1 ? M[cells - 1] : 0.0;
  return M[cells];
}

}  // namespace

double rs_renewal(const Curve& cdf, double tau, long long n) { return pass_recursion(pass_grid(cdf, tau, n)); }

double renewal_passes(const Curve& cdf, double tau, long long n_grid) {
  return renewal_passes(cdf, tau, n_grid, RenewalLawInfo{});
}

double renewal_passes(const Curve& cdf, double tau, long long n_grid, const RenewalLawInfo& info,
                      RenewalPlan* shared) {
  const std::vector<double> F1 = pass_grid(cdf, tau, n_grid);
  const double m1 = pass_recursion(F1);
  double m2_before = 0.0;
  const double m2 = pass_recursion(pass_grid(cdf, tau, 2 * n_grid), &m2_before);
  const double m = m2 + (m2 - m1) / 3.0;
  if (!std::isfinite(m)) throw Refusal::unformatted("estimate.durnop.renewal_computation_produced_a");
  const double share = default_passes_share(cdf, tau, n_grid, F1, m1, m2, m2_before, m, info);
  if (share == 1.0) return m;
  const double v = renewal_refined(cdf, tau, n_grid, info, shared);
  if (!std::isfinite(v)) throw Refusal::unformatted("estimate.durnop.renewal_computation_produced_a");
  return share == 0.0 ? v : v + share * (m - v);
}

namespace {

// 1 for x at most full, 0 from zero on (and for NaN), linear in between.
double share_between(double x, double full, double zero) {
  if (x <= full) return 1.0;
  if (!(x < zero)) return 0.0;
  return (zero - x) / (zero - full);
}

}  // namespace

double passes_stand_share(const std::vector<double>& F1, double m2, double m2_before, const RenewalLawInfo& info) {
  double cell = 0.0;
  for (std::size_t k = 1; k < F1.size(); ++k) cell = std::max(cell, F1[k] - F1[k - 1]);
  double share = share_between(cell, 0.5 * kRenewalCellMassMax, kRenewalCellMassMax);
  const bool smooth_start = std::isinf(info.power) && !(info.align > 0.0 && std::isfinite(info.align));
  if (smooth_start && F1.size() > 1)
    share = std::min(share, share_between(F1[1], 0.5 * kRenewalStartMassMax, kRenewalStartMassMax));
  const double rise = m2 - m2_before, need = kRenewalPassRiseMin * m2;
  if (rise >= 2.0 * need) return share;
  if (!(rise > need)) return 0.0;
  return std::min(share, rise / need - 1.0);
}

double passes_error(double a, double b, double c, double m, double power) {
  const double d1 = b - a, d2 = c - b;
  const double x1 = b + d1 / 3.0, x2 = c + d2 / 3.0, agree = std::fabs(x2 - x1);
  // differences at the rounding of m: nothing left to estimate
  const double noise = 1e-12 * std::fabs(m);
  if (std::fabs(d1) <= noise && std::fabs(d2) <= noise) return std::fabs(d1) + std::fabs(d2);
  double q = 4.0;
  if (power == 0.0) {
    q = 1.0;
  } else if (power > 0.0 && std::isfinite(power) && std::fabs(power - std::round(power)) >= 1e-6) {
    q = std::min(1.0 + power, 4.0);
  } else if (std::isnan(power)) {
    // a start the law does not state: where the differences do not shrink
    // as the square of the step, the limit where they shrink by rho
    const double rho = d1 / d2;
    if (!(rho > 1.0)) return kInf;
    if (std::fabs(rho - 4.0) > 0.5) return std::fabs(c + d2 / (rho - 1.0) - m) + agree / 15.0;
  }
  // (the coarser combination's error is 2^q times the finer one's)
  const double coarse = (m == x1 && m != x2) ? std::exp2(q) : 1.0;
  return coarse * agree / (std::exp2(q) - 1.0);
}

namespace {

// Whether tau lies past the first age at which a law's point of non-smoothness
// (info.align) enters the renewal function through the convolution: twice
// the point, less a cell, where the mass begins there (before, M = F), the
// point itself where it holds a point mass.
bool past_aligned_point(double tau, long long n_grid, const RenewalLawInfo& info) {
  if (!(info.align > 0.0 && std::isfinite(info.align))) return false;
  if (info.align_power == 0.0) return tau >= info.align;
  return tau > 2.0 * info.align - tau / static_cast<double>(n_grid);
}

}  // namespace

double default_passes_share(const Curve& cdf, double tau, long long n_grid, const std::vector<double>& F1,
                            double m1, double m2, double m2_before, double m, const RenewalLawInfo& info,
                            std::optional<double> half) {
  double share = passes_stand_share(F1, m2, m2_before, info);
  if (share == 0.0) return 0.0;
  const double scale = std::fabs(m);
  const bool odd = n_grid % 2 != 0, aligned = past_aligned_point(tau, n_grid, info);
  // the agreement of the two extrapolations (the pass with n/2 cells on
  // every other point of the n-cell grid: the same times, no new cdf calls;
  // for an odd count, which has no half grid, the pass with 4n cells, whose
  // extrapolation with the 2n pass is the better one, hence the factor 2),
  // and the estimate of m's error
  double agree = 0.0, err = 0.0;
  if (!odd) {
    if (!half) {
      std::vector<double> Fh(static_cast<std::size_t>(n_grid / 2) + 1);
      for (std::size_t k = 0; k < Fh.size(); ++k) Fh[k] = F1[2 * k];
      half = pass_recursion(Fh);
    }
    agree = std::fabs(m1 + (m1 - *half) / 3.0 - m);
    err = passes_error(*half, m1, m2, m, info.power);
  }
  const auto judged = [&] {
    return std::min({share, share_between(agree, kRenewalResolvedTol * scale, 2.0 * kRenewalResolvedTol * scale),
                     share_between(err, kRenewalAcceptTol * scale, 2.0 * kRenewalAcceptTol * scale)});
  };
  if (!(odd || aligned) || judged() == 0.0) return judged();
  const double m4 = rs_renewal(cdf, tau, 4 * n_grid);
  const double better = m4 + (m4 - m2) / 3.0;
  if (odd) {
    agree = 2.0 * std::fabs(better - m);
    err = passes_error(m1, m2, m4, m, info.power);
  }
  if (aligned) err = std::max(err, std::fabs(better - m));
  return judged();
}

// ---------------------------------------------------------------------------
// Preventive-maintenance cost table

PMCostTable pm_cost_table(double shape, double period, double machines, double breakdown_cost,
                          double replace_cost, double step, const Curve& renewal, const Curve& reliability) {
  PMCostTable out;
  if (!(shape > 1.0)) {
    out.refusal = no_wear_out(shape, "estimate.durnop.exponential_memoryless_a_serviced",
                              "estimate.durnop.g_early_failure_regime");
    return out;
  }
  // NaN and infinite steps or periods fail here too: they would give no row
  // or no finite interval.
  if (!(step > 0.0 && std::isfinite(step) && std::isfinite(period) && period >= step)) {
    out.refusal = Refusal::unformatted("estimate.durnop.cost_plan_not_computed");
    return out;
  }
  double best_cost = kInf;
  double T = step;
  int n = 0;
  while (T <= period && n < kPMCostRowsMax) {
    PMCostRow row;
    row.interval = T;
    row.services = period / T;
    row.renewals = renewal(T);
    row.expected_failures = row.services * machines * row.renewals;
    row.replace_cost = row.services * machines * replace_cost;
    row.breakdown_cost = row.expected_failures * breakdown_cost;
    row.total_cost = row.replace_cost + row.breakdown_cost;
    row.reliability = reliability(T);
    out.rows.push_back(row);
    if (row.total_cost < best_cost) {
      out.best = n;
      best_cost = row.total_cost;
    }
    T = T + step;
    ++n;
  }
  // No total is a number (or all are infinite): there is no cheapest row to
  // point at, so the table is refused rather than returned without a best.
  if (out.best < 0) {
    out.rows.clear();
    out.refusal = Refusal::unformatted("estimate.durnop.cost_plan_not_computed.3");
  }
  return out;
}

// ---------------------------------------------------------------------------
// Age replacement

std::optional<Refusal> age_replacement_cost_refusal(double cp, double cf) {
  if (cp > 0.0 && cf > 0.0 && std::isfinite(cp) && std::isfinite(cf)) return std::nullopt;
  return Refusal::unformatted("estimate.durnop.cost_plan_not_computed.2");
}

namespace {

// The unit of age in which the refinements' absolute tolerances (1e-6 h on
// the age, quad's 1.49e-8 on the integral of R, which is about the age
// itself) act, given the grid's optimum t: t where it lies below 1 h, 1 h
// elsewhere (the tolerances as stated). A law or a curve given in years or
// in millions of hours so finds the same optimum to the same relative
// precision (a tolerance of 1e-6 on an optimum of 2e-5 left it 3 % off).
double refinement_unit(double t) { return py::min(t, 1.0); }

bool costs_refused(double cp, double cf, AgeReplacementOutcome& out) {
  out.refusal = age_replacement_cost_refusal(cp, cf);
  return out.refusal.has_value();
}

}  // namespace

AgeReplacementOutcome age_replacement(double cp, double cf, const std::function<double()>& shape_of,
                                      const std::function<double()>& scale, const Curve& reliability,
                                      const Curve& unreliability, const std::function<double()>& mttf) {
  AgeReplacementOutcome out;
  if (costs_refused(cp, cf, out)) return out;
  const double shape = shape_of();
  if (!(shape > 1.0)) {
    out.refusal = no_wear_out(shape, "estimate.durnop.memoryless_c_t_has", "estimate.durnop.g_early_failure_regime.2");
    return out;
  }
  const double eta = scale();
  const int n = kAgeGridPoints;
  std::vector<double> T = npy::linspace(2.0 * eta / n, 2.0 * eta, n);
  const double dT = T[1] - T[0];
  std::vector<double> R(n);
  for (int j = 0; j < n; ++j) R[j] = reliability(T[j]);

  // Cumulative integral of R on the grid: the first cell [0, T_0] as a
  // rectangle of height R_0, then trapezoids. The failure share of the cost
  // reads F from the law's left tail: where cf / cp is large the optimum
  // lies where F is small, and 1 - R kept only 16 - |log10 F| of its digits,
  // which moved T* by 2e-5 of itself at cp / cf = 1e-8.
  std::vector<double> c(n);
  double run = 0.0;
  for (int j = 0; j < n; ++j) {
    if (j > 0) run += (R[j] + R[j - 1]) / 2.0;
    double I = run * dT + R[0] * dT;
    c[j] = (cp * R[j] + cf * unreliability(T[j])) / I;
  }
  const std::size_t i = argmin(c.data(), c.size());
  // A minimum at the grid's end means c(T) still falls at 2η: no optimum
  // was found inside the searched range.
  if (i == static_cast<std::size_t>(n - 1)) {
    out.refusal = Refusal("estimate.durnop.c_t_is_still.2", {T[n - 1]});
    return out;
  }
  double t0 = T[i];
  if (i > 0) {
    double y0 = c[i - 1], y1 = c[i], y2 = c[i + 1];
    double den = y0 - 2.0 * y1 + y2;
    double offset = den != 0.0 ? 0.5 * (y0 - y2) / den : 0.0;
    t0 = T[i] + offset * dT;
  }

  num::QuadOptions qopt;
  qopt.limit = 200;
  double unit = 1.0;
  auto set_unit = [&](double t) {
    unit = refinement_unit(t);
    qopt.epsabs = num::QuadOptions{}.epsabs * unit;
  };
  auto c_exact = [&](double x) {
    double r = reliability(x);
    double q = num::quad(reliability, 0.0, x, qopt).value;
    return py::div(cp * r + cf * unreliability(x), q);
  };
  double lo = py::max(t0 - 2.0 * dT, 0.5 * T[0]), hi = t0 + 2.0 * dT;
  set_unit(T[i]);
  if (i == 0) {
    // The cost rate still rises from the grid's first age: its minimum may
    // lie below the grid (a cheap preventive replacement, cf / cp of 1e5 on
    // a shape of 1.5), where the bracket's lower end would be answered. c(T)
    // grows like cp / T as T -> 0, so halving the age while c still falls
    // ends at an x with c(x / 2) >= c(x) < c(2 x): the minimum lies in
    // [x / 2, 2 x]. Where c(T_0 / 2) >= c(T_0) the bracket stays as it is.
    double x = T[0], cx = c_exact(x);
    for (int k = 0; k < 1100 && x / 2.0 > 0.0; ++k) {
      set_unit(x / 2.0);
      const double c_half = c_exact(x / 2.0);
      if (!(c_half < cx)) break;
      x /= 2.0;
      cx = c_half;
    }
    if (x < T[0]) {
      lo = x / 2.0;
      hi = 2.0 * x;
    }
    set_unit(x);
  }
  num::BoundedOptions bopt;
  bopt.xatol = 1e-6 * unit;
  num::ScalarMinResult res = num::minimize_scalar_bounded(c_exact, lo, hi, bopt);

  AgeReplacement a;
  a.t_star = res.x;
  a.c_star = res.fun;
  a.baseline = py::div(cf, mttf());
  a.saving_frac = 1.0 - py::div(a.c_star, a.baseline);
  a.f_at_t = unreliability(a.t_star);
  a.curve = {std::move(T), std::move(c)};
  a.cp = cp;
  a.cf = cf;
  out.result = std::move(a);
  return out;
}

AgeReplacementOutcome age_replacement_curve(const std::vector<double>& t, const std::vector<double>& r,
                                            double cp, double cf) {
  AgeReplacementOutcome out;
  if (costs_refused(cp, cf, out)) return out;
  const std::size_t N = t.size();
  bool proper = N >= 2 && r.size() == N;
  for (std::size_t j = 0; proper && j < N; ++j) proper = std::isfinite(t[j]) && std::isfinite(r[j]);
  // A grid whose times are all equal spans no time: no cost rate exists on
  // it (every integral is 0), so it is refused rather than "solved".
  if (proper) proper = std::any_of(t.begin(), t.end(), [&](double x) { return x != t[0]; });
  if (!proper) {
    out.refusal = Refusal::unformatted("estimate.durnop.c_t_needs_a");
    return out;
  }

  // Cumulative hazard, floored so that it stays finite where r reaches 0.
  std::vector<double> H(N), C(N, 0.0), c(N, 0.0);
  for (std::size_t j = 0; j < N; ++j) H[j] = -std::log(std::max(r[j], 1e-300));
  for (std::size_t j = 1; j < N; ++j) {
    C[j] = C[j - 1] + (r[j] + r[j - 1]) / 2.0 * (t[j] - t[j - 1]);
    c[j] = (cp * r[j] + cf * (1.0 - r[j])) / C[j];
  }
  const std::size_t i = 1 + argmin(c.data() + 1, N - 1);
  if (i >= N - 1) {
    out.refusal = Refusal("estimate.durnop.c_t_is_still", {t[N - 1]});
    return out;
  }

  // R and F from the interpolated cumulative hazard: F as -expm1(-H), which
  // keeps the digits of a small F that 1 - R would lose.
  auto r_of = [&](double x) { return std::exp(-npy::interp(x, t, H)); };
  auto c_exact = [&](double x) {
    // Partial trapezoid from the grid point below x. A search index of 0
    // (x at or before the first time) takes the first cell, never the last.
    std::size_t k = std::max<std::size_t>(npy::searchsorted(t, x), 1);
    double R = r_of(x);
    double I = C[k - 1] + (R + r[k - 1]) / 2.0 * (x - t[k - 1]);
    return (cp * R + cf * (1.0 - R)) / I;
  };
  num::BoundedOptions bopt;
  bopt.xatol = 1e-6 * refinement_unit(t[i]);
  num::ScalarMinResult res = num::minimize_scalar_bounded(c_exact, t[i - 1], t[i + 1], bopt);

  AgeReplacement a;
  a.t_star = res.x;
  a.c_star = res.fun;
  double mean_life = npy::trapezoid(r, t);
  a.baseline = cf / mean_life;
  a.saving_frac = 1.0 - a.c_star / a.baseline;
  a.f_at_t = -std::expm1(-npy::interp(a.t_star, t, H));
  a.curve = {std::vector<double>(t.begin() + 1, t.end()), std::vector<double>(c.begin() + 1, c.end())};
  a.cp = cp;
  a.cf = cf;
  out.result = std::move(a);
  return out;
}

}  // namespace qcore::life
