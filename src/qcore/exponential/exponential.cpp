#include "qcore/interrupt.hpp"
#include "qcore/exponential/exponential.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/numerics/checks.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::exponential {

namespace {
bool finite_positive(double x) { return x > 0 && std::isfinite(x); }
}  // namespace

BarlowProschan barlow_proschan(Vec t) {
  const std::size_t n = t.size();
  if (n < 3) throw Refusal::unformatted("estimate.exponential.barlow_proschan_needs_at");
  // Every time must be a positive finite number: a NaN would make the sort
  // meaningless and an infinite time makes the statistic NaN.
  if (!num::all_positive_finite(t.data(), t.size()))
    throw Refusal::unformatted("estimate.exponential.all_failure_times_must");
  npy::native::sort(t.data(), t.size());

  // Total time on test after each failure: the gaps weighted by the number of
  // units still on test, n, n - 1, ..., 1, summed cumulatively.
  Vec ttt(n);
  double acc = 0.0, prev = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double gap = t[i] - prev;
    prev = t[i];
    acc += static_cast<double>(n - i) * gap;
    ttt[i] = acc;
  }
  const double total = ttt[n - 1];

  BarlowProschan out;
  out.n = static_cast<long long>(n);
  out.s = npy::sum(ttt.data(), n - 1) / total;
  out.mean = static_cast<double>(n - 1) / 2.0;
  out.z = (out.s - out.mean) / std::sqrt(static_cast<double>(n - 1) / 12.0);
  // 2 (1 - Phi(|z|)) as the upper tail itself, erfc(|z| / sqrt 2), so that a
  // small p-value keeps its digits
  out.p_two = std::erfc(std::fabs(out.z) / std::sqrt(2.0));
  out.ttt_scaled.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.ttt_scaled[i] = ttt[i] / total;
  out.constant = std::fabs(out.z) <= kBpCritical;
  return out;
}

std::pair<Vec, Vec> survivor_table(Vec f, Vec c) {
  if (f.empty()) throw Refusal::unformatted("estimate.exponential.need_at_least_failure");
  // Non-finite times are refused with the positivity key: NaN defeats the
  // sort and an infinite time cannot be a survey time.
  if (!std::all_of(f.begin(), f.end(), finite_positive) || !std::all_of(c.begin(), c.end(), finite_positive))
    throw Refusal::unformatted("estimate.exponential.all_event_times_must");

  // Every event removes one unit, failure or censoring alike, so the table
  // depends only on the sorted event times.
  Vec events = std::move(f);
  events.insert(events.end(), c.begin(), c.end());
  std::sort(events.begin(), events.end());

  const double n = static_cast<double>(events.size());
  Vec times{0.0}, ns{n};
  double alive = n;
  for (double e : events) {
    alive -= 1.0;
    if (e == times.back()) {
      ns.back() = alive;
    } else {
      times.push_back(e);
      ns.push_back(alive);
    }
  }
  return {times, ns};
}

HazardPath hazard_path(const yelmund::Quadratic& q, double step, double t_max) {
  HazardPath p;
  p.grid = yelmund::survivor_grid(q, step, t_max);
  const std::size_t m = p.grid.size();
  p.lam.resize(m);
  p.h.resize(m);
  p.r.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double x = p.grid[i];
    // Nf'(x) = -Ns'(x), floored at 0 where the fitted curve rises.
    p.lam[i] = q.rate(x);
    p.h[i] = i == 0 ? 0.0 : p.h[i - 1] + (p.lam[i] + p.lam[i - 1]) / 2.0 * (x - p.grid[i - 1]);
    p.r[i] = std::exp(-p.h[i]);
  }
  p.mtbf = npy::trapezoid(p.r, p.grid);
  return p;
}

std::array<double, 3> downhill_bracket(const std::function<double(double)>& f, double xa, double xb, double xc) {
  constexpr int kMaxMoves = 60;
  constexpr double kGrow = 1.618034;
  double fa = f(xa), fb = f(xb), fc = f(xc);
  for (int k = 0; k < kMaxMoves && !(fb < fa && fb < fc); ++k) {
    if (fc < fa) {  // downhill to the right: shift the bracket up and widen it
      const double xn = xc + kGrow * (xc - xb);
      xa = xb, fa = fb;
      xb = xc, fb = fc;
      xc = xn, fc = f(xc);
    } else if (fa < fc) {  // downhill to the left
      const double xn = xa - kGrow * (xb - xa);
      xc = xb, fc = fb;
      xb = xa, fb = fa;
      xa = xn, fa = f(xa);
    } else {  // level ends: widen both sides around the middle
      xa = xb - kGrow * (xb - xa), fa = f(xa);
      xc = xb + kGrow * (xc - xb), fc = f(xc);
    }
  }
  return {xa, xb, xc};
}

GroupedFit fit_grouped(const std::vector<life::GroupedRow>& rows, double r_failures, double ci) {
  // theta = ln lambda. An extreme trial theta gives lambda 0 or inf, which the
  // likelihood meets as its barrier rather than as an overflow.
  InterruptCheck check(16);  // polled once per evaluation (a pass over the rows)
  auto objective = [&](double theta) {
    check.poll();
    num::count_pass();
    const double lam = std::exp(theta);
    return life::grouped_negll(rows, [lam](double t) { return -std::expm1(-lam * t); });
  };

  // Start: failures at the middle of their interval, removals at its end.
  // The terms are added as Python's sum adds floats (Neumaier's compensated
  // sum), so the start, and with it Brent's path, matches to the last bit.
  double exposure = 0.0, lost = 0.0;
  for (const life::GroupedRow& r : rows) {
    // A failure in an interval open at its end, (a, inf), counts from a.
    const double mid = std::isinf(r.end) ? r.start : (r.start + r.end) / 2;
    const double x = r.failed * mid + (r.censored != 0.0 ? r.censored * r.end : 0.0);
    const double t = exposure + x;
    lost += std::fabs(exposure) >= std::fabs(x) ? (exposure - t) + x : (x - t) + exposure;
    exposure = t;
  }
  if (lost != 0.0 && std::isfinite(lost)) exposure += lost;
  const double lam0 = py::max(r_failures / exposure, 1e-12);
  const double theta0 = py::log(lam0);

  const auto br = downhill_bracket(objective, theta0 - 2.0, theta0, theta0 + 2.0);
  // No bracket around a minimum: the likelihood keeps rising toward a rate
  // of 0 or infinity (every failure in intervals that start at 0, say), so
  // no finite rate fits.
  {
    const double fb = objective(br[1]);
    if (!(fb < objective(br[0]) && fb < objective(br[2])))
      throw Refusal::unformatted("estimate.exponential.grouped_fit_not_determined");
  }
  num::BrentOptions opts;
  opts.xtol = 1e-13;
  const num::ScalarMinResult res = num::minimize_scalar_brent(objective, br[0], br[1], br[2], opts);
  const double theta = res.x;

  GroupedFit out;
  out.lambda = py::exp(theta);
  const double h = 1e-5;
  const double f_plus = objective(theta + h);
  const double f_mid = objective(theta);
  const double f_minus = objective(theta - h);
  const double d2 = (f_plus - 2.0 * f_mid + f_minus) / (h * h);
  out.se = d2 > 0 ? std::sqrt(1 / d2) : 0.0;
  const double z = sf::ndtri(0.5 + ci / 2.0);
  out.lower = out.lambda * py::exp(-z * out.se);
  out.upper = out.lambda * py::exp(z * out.se);
  out.loglik = -res.fun;
  return out;
}

}  // namespace qcore::exponential
