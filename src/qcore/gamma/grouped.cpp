#include "qcore/gamma/grouped.hpp"

#include <cmath>
#include <limits>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::gamma {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kWall = life::kGroupedBarrier;
}  // namespace

bool check_grouped_row(long long i, const life::InputRow& row) {
  const double a = row.v.start, b = row.v.end, d = row.v.failed, c = row.v.censored;
  if (!(std::isfinite(a) && std::isfinite(b)) || b <= a || a < 0.0)
    throw Refusal("estimate.brastel.interval_row_end_must", {i, row.start_shown, row.end_shown});
  if (!(std::isfinite(d) && std::isfinite(c)) || d < 0.0 || c < 0.0)
    throw Refusal("estimate.brastel.interval_row_counts_must", {i});
  return d != 0.0 || c != 0.0;
}

double grouped_negll(const std::vector<life::GroupedRow>& kept, double ln_k, double ln_theta) {
  const double k = py::exp(ln_k), theta = py::exp(ln_theta);
  num::count_pass();
  // A shape or scale that underflowed to 0 is outside the distribution's
  // parameter range: its distribution function is NaN there.
  const bool valid = k > 0.0 && theta > 0.0;
  return life::grouped_negll(kept, [&](double t) { return valid ? sf::gammainc(k, t / theta) : kNaN; });
}

std::vector<double> grouped_start(const std::vector<life::GroupedRow>& kept) {
  double md = 0.0, d = 0.0;
  for (const auto& r : kept)
    if (r.failed != 0.0) {
      md += (r.start + r.end) / 2.0 * r.failed;
      d += r.failed;
    }
  return {std::log(1.5), std::log(py::max(md / d / 1.5, 1e-6))};
}

Fit fit_grouped(const std::vector<life::GroupedRow>& kept, double ci) {
  if (!(0.0 < ci && ci < 1.0)) throw Refusal::unformatted("estimate.brastel.confidence_must_be_strictly");
  if (kept.size() < 2) throw Refusal::unformatted("estimate.brastel.grouped_fit_needs_at");
  double units = 0.0, failures = 0.0;
  for (const auto& r : kept) {
    units += r.failed + r.censored;
    failures += r.failed;
  }
  if (!(failures >= 2.0)) throw Refusal::unformatted("estimate.brastel.grouped_fit_needs_at.2");

  const std::vector<double> start = grouped_start(kept);
  num::NelderMeadOptions opt;
  opt.xatol = 1e-11;
  // Vertex values within 1e-11 of each other, or within four units of the
  // objective's own rounding where 1e-11 lies below it. Every row adds a
  // term >= 0, so the objective at the start bounds the size of its terms:
  // on a few thousand units in many rows 1e-11 is less than the spacing of
  // doubles there, and a search asked for it wanders among values that
  // differ only by rounding until the iteration limit.
  const double f0 = grouped_negll(kept, start[0], start[1]);
  opt.fatol = f0 < kWall ? py::max(1e-11, 4.0 * std::numeric_limits<double>::epsilon() * f0) : 1e-11;
  opt.maxiter = 40000;
  InterruptCheck check(kept.size() > 1000 ? 1 : 64);
  const num::NelderMeadResult res = num::minimize_nelder_mead(
      [&](const std::vector<double>& th) {
        check.poll();
        const double v = grouped_negll(kept, th[0], th[1]);
        return std::isnan(v) ? kWall : v;
      },
      start, opt);
  if (!res.success) throw Refusal::unformatted("estimate.brastel.the_grouped_gamma_fit");

  Fit fit;
  const double k = py::exp(res.x[0]), theta = py::exp(res.x[1]);
  fit.k = k;
  fit.theta = theta;

  // The Hessian of the objective on (ln k, ln theta), steps 1e-4 max(|x|, 1),
  // twelve evaluations; a point of it on the wall (or NaN) makes the
  // curvature meaningless.
  bool on_wall = false;
  const num::Matrix h = num::hessian_four_point(
      [&](const std::vector<double>& th) {
        check.poll();
        const double v = grouped_negll(kept, th[0], th[1]);
        if (!(v < kWall)) on_wall = true;
        return v;
      },
      res.x, num::floored_steps(res.x, 1e-4, 1.0));
  fit.warnings.push_back({"estimate.brastel.interval_data_exact_time", {}});
  double se_lk = kNaN, se_lt = kNaN;
  // A minimum on the wall itself means no point of the search gave every row
  // probability: the end point is no estimate, its Hessian is zero and its
  // inverse fails with the singular-matrix error, as for any flat likelihood.
  if (on_wall && res.fun < kWall) {
    fit.se_k = fit.se_theta = kNaN;
    fit.cov_kt = 0.0;
    fit.warnings.push_back({"estimate.brastel.grouped_optimum_on_wall", {}});
  } else {
    const npy::Matrix cov = npy::inv(h);
    se_lk = std::sqrt(py::max(cov[0][0], 0.0));
    se_lt = std::sqrt(py::max(cov[1][1], 0.0));
    fit.se_k = k * se_lk;
    fit.se_theta = theta * se_lt;
    fit.cov_kt = k * theta * cov[0][1];
  }

  const double z = sf::ndtri(0.5 + ci / 2.0);
  // Python's exp of a NaN is NaN; of a finite value past the range, an error.
  life::Durnop& m = fit.model;
  m.kind = "gamma";
  m.params.set("k", k);
  m.params.set("theta", theta);
  m.shape = k;
  m.ci = {{"k", {k * py::exp(-z * se_lk), k * py::exp(z * se_lk)}},
          {"theta", {theta * py::exp(-z * se_lt), theta * py::exp(z * se_lt)}}};
  m.loglik = -res.fun;
  m.n_units = life::unit_count(units);
  m.r_failures = life::unit_count(failures);
  fit.method_key = "estimate.brastel.numerical_mle_grouped_interval";
  return fit;
}

}  // namespace qcore::gamma
