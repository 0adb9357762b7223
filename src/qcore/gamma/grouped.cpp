#include "qcore/gamma/grouped.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::gamma {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kWall = life::kGroupedBarrier;
// ln of the largest double: exp of a coordinate above it overflows.
const double kLogMax = std::log(std::numeric_limits<double>::max());
}  // namespace

bool check_grouped_row(long long i, const life::InputRow& row) {
  const double a = row.v.start, b = row.v.end, d = row.v.failed, c = row.v.censored;
  // An end of +inf is a row open at its end: its failures outlived a.
  if (!std::isfinite(a) || std::isnan(b) || b <= a || a < 0.0)
    throw Refusal("estimate.brastel.interval_row_end_must", {i, row.start_shown, row.end_shown});
  if (!(std::isfinite(d) && std::isfinite(c)) || d < 0.0 || c < 0.0)
    throw Refusal("estimate.brastel.interval_row_counts_must", {i});
  if (std::isinf(b) && c != 0.0) throw Refusal("estimate.brastel.interval_row_open_end_removed", {i});
  return d != 0.0 || c != 0.0;
}

double grouped_negll(const std::vector<life::GroupedRow>& kept, double ln_k, double ln_theta) {
  const double k = py::exp(ln_k), theta = py::exp(ln_theta);
  num::count_pass();
  // A shape or scale that underflowed to 0 is outside the distribution's
  // parameter range: its distribution function is NaN there, and so is
  // every row's mass.
  if (!(k > 0.0 && theta > 0.0)) return kNaN;
  // The rows' terms summed exactly (TermSum): the value's rounding does not
  // grow with the number of rows.
  TermSum sum;
  for (const auto& r : kept) {
    if (std::isinf(r.end)) {
      // A row open at its end: its failures outlived a, Q(k, a/theta) each
      // (no removals there, by the row checks).
      if (r.failed != 0.0 && r.start > 0.0) {
        const double q = sf::gammaincc(k, r.start / theta);
        if (q <= 0.0) return kWall;
        sum.add(r.failed * std::log(q));
      }
      continue;
    }
    const double Fa = r.start > 0.0 ? sf::gammainc(k, r.start / theta) : 0.0;
    const double Fb = sf::gammainc(k, r.end / theta);
    if (r.failed != 0.0) {
      const double p = Fb - Fa;
      if (p <= 0.0) return kWall;
      sum.add(r.failed * std::log(p));
    }
    if (r.censored != 0.0) {
      // ln(1 - F(b)) keeps its digits where F(b) is small (a fleet of 1e9
      // units in the field turns the rounding of 1 - F into a likelihood
      // too rough for the search).
      const double q = 1.0 - Fb;
      if (q <= 0.0) return kWall;
      sum.add(r.censored * life::log_survival(Fb, q));
    }
  }
  return -sum.value();
}

std::vector<double> grouped_start(const std::vector<life::GroupedRow>& kept) {
  return {std::log(1.5), std::log(py::max(failed_mean_midpoint(kept) / 1.5, 1e-6))};
}

double failed_mean_midpoint(const std::vector<life::GroupedRow>& kept) {
  double md = 0.0, d = 0.0;
  for (const auto& r : kept)
    if (r.failed != 0.0) {
      // A row open at its end stands at its start (one open from 0 says
      // nothing of the time).
      const bool open = std::isinf(r.end);
      if (open && !(r.start > 0.0)) continue;
      md += (open ? r.start : (r.start + r.end) / 2.0) * r.failed;
      d += r.failed;
    }
  return md / d;
}

double grouped_limit_loglik(const std::vector<life::GroupedRow>& kept) {
  // sup over p in (0, 1) of a ln p + b ln(1 - p), at p = a / (a + b).
  auto split = [](double a, double b) {
    if (a == 0.0 || b == 0.0) return 0.0;
    return a * std::log(a / (a + b)) + b * std::log(b / (a + b));
  };
  // All the mass at one time t0: every failing row must hold t0 in [a, b],
  // every row with units removed unfailed must end at or before t0.
  double lo = 0.0, hi = std::numeric_limits<double>::infinity(), failed = 0.0, removed = 0.0;
  bool from_zero = true;
  for (const auto& r : kept) {
    if (r.failed != 0.0) {
      lo = std::max(lo, r.start);
      hi = std::min(hi, r.end);
      failed += r.failed;
      if (r.start > 0.0) from_zero = false;
    }
    if (r.censored != 0.0) {
      lo = std::max(lo, r.end);
      removed += r.censored;
    }
  }
  // A time strictly inside every such interval: every row gets its whole
  // probability.
  if (lo < hi) return 0.0;
  double best = -std::numeric_limits<double>::infinity();
  if (lo == hi) {
    // t0 on the boundary x itself: a law concentrating there may leave a
    // share p of its mass below x, 1 - p above; rows ending at x get p,
    // rows starting at x (and units removed at x) get 1 - p.
    const double x = lo;
    double below = 0.0, above = 0.0;
    for (const auto& r : kept) {
      if (r.failed != 0.0 && r.end == x) below += r.failed;
      if (r.failed != 0.0 && r.start == x) above += r.failed;
      if (r.censored != 0.0 && r.end == x) above += r.censored;
    }
    best = split(below, above);
  }
  // A law spread ever wider: its distribution function tends to one value p
  // at every time, which rows starting at 0 can take (p for the failures,
  // 1 - p for the units removed).
  if (from_zero) best = std::max(best, split(failed, removed));
  return best;
}

bool beaten_by_limit(double loglik, double limit) {
  if (!std::isfinite(limit)) return false;
  return !(loglik > limit + 1e-12 * std::max(1.0, std::fabs(limit)));
}

std::vector<life::GroupedRow> scaled_rows(std::vector<life::GroupedRow> rows, double scale) {
  for (auto& r : rows) {
    r.start /= scale;
    r.end /= scale;
  }
  return rows;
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
  // Unit totals the model cannot store are refused before any search.
  const long long n_units = life::unit_count(units), r_failures = life::unit_count(failures);
  // A law concentrated at one time (or spread without limit) that gives every
  // row its whole probability: no gamma law reaches that supremum.
  const double limit = grouped_limit_loglik(kept);
  if (limit == 0.0) throw Refusal::unformatted("estimate.brastel.grouped_fit_not_determined");

  // The search and the check run on the rows in a unit of the data's own,
  // the power of two at or above the failures' mean midpoint (a division that
  // changes no digit), so that the start's floor, the search's first simplex
  // and its tolerances act alike whatever the caller's unit; theta is
  // carried back by the same factor.
  const double scale = canonical_scale(failed_mean_midpoint(kept));
  const std::vector<life::GroupedRow> rows = scaled_rows(kept, scale);
  const std::vector<double> start = grouped_start(rows);
  // The objective of the fit: exp of a coordinate past the double range is
  // no law (NaN) rather than an overflow error, so that a search or a check
  // that reaches that far turns back.
  InterruptCheck check(rows.size() > 1000 ? 1 : 64);
  const auto negll = [&](const std::vector<double>& th) {
    check.poll();
    if (th[0] > kLogMax || th[1] > kLogMax) return kNaN;
    return grouped_negll(rows, th[0], th[1]);
  };
  num::NelderMeadOptions opt;
  opt.xatol = 1e-11;
  opt.fatol = 1e-11;
  opt.maxiter = 40000;
  // Vertex values within 1e-11 of each other, or within four units of the
  // objective's rounding where 1e-11 lies below it; coordinates within 1e-11,
  // or four units of their own rounding. Every row adds a term >= 0, so the
  // objective at the start bounds the size of its terms. The terms are
  // summed exactly, but each is rounded on its own (the logarithm of a
  // difference of two values of F, which loses digits as the row narrows),
  // and those roundings, different at every point the search asks, add up
  // over the rows as a random walk: near the maximum of 3 x 10^4 thin rows
  // the value (3.2e5) wanders by up to 4.7e-10, above four units of its own
  // rounding (2.8e-10). The floor is therefore that of a value added up from
  // one term per row (num::nelder_mead_floored with the count of rows);
  // below it, past some 10^4 rows, a search asked for it wandered among
  // values that differ only by rounding until its iteration limit.
  const double f0 = negll(start);
  const num::NelderMeadResult res = num::nelder_mead_floored(
      [&](const std::vector<double>& th) {
        const double v = negll(th);
        return std::isnan(v) ? kWall : v;
      },
      start, opt, f0 < kWall ? f0 : 0.0, rows.size());

  // The end point checked as a minimum on the shape and log mean
  // (ln k, ln k + ln theta), nearly uncorrelated where ln k and ln theta are
  // almost perfectly so, and polished where it is not one; where the search
  // ran out, the check polishes on from its start. A row without probability
  // (the wall) is outside the domain there, so the check's steps stay clear
  // of it. Where no minimum is reached the likelihood rises toward an edge
  // (a law without spread, or a shape or scale running off): the rows
  // determine no fit; where the search ran out and no limit law gives every
  // row probability, it did not converge.
  const std::vector<double>& x = res.success ? res.x : start;
  const num::PolishResult p = num::polish_minimum(
      [&](const std::vector<double>& u) {
        const double v = negll({u[0], u[1] - u[0]});
        return v >= kWall ? kNaN : v;
      },
      {x[0], x[0] + x[1]});
  if (!p.converged)
    throw Refusal::unformatted(res.success || std::isfinite(limit) ? "estimate.brastel.grouped_fit_not_determined"
                                                                   : "estimate.brastel.the_grouped_gamma_fit");
  const double loglik = res.success && !p.moved ? -res.fun : -p.f;
  // A maximum no higher than the limit laws: the supremum lies at an edge.
  if (beaten_by_limit(loglik, limit)) throw Refusal::unformatted("estimate.brastel.grouped_fit_not_determined");
  const LogCov lc = log_shape_scale_cov(p.check.covariance);
  const double se_lk = std::sqrt(lc.var_ln_k), se_lt = std::sqrt(lc.var_ln_theta);
  const double z = sf::ndtri(0.5 + ci / 2.0);
  // A bound factor past the double range: the likelihood is so flat along a
  // parameter that its bounds say nothing.
  if (!(z * se_lk < kLogMax && z * se_lt < kLogMax))
    throw Refusal::unformatted("estimate.brastel.grouped_fit_not_determined");

  Fit fit;
  const double k = std::exp(p.x[0]), theta = std::exp(p.x[1] - p.x[0]) * scale;
  fit.k = k;
  fit.theta = theta;
  fit.se_k = k * se_lk;
  fit.se_theta = theta * se_lt;
  fit.cov_kt = k * theta * lc.cov;
  fit.warnings.push_back({"estimate.brastel.interval_data_exact_time", {}});

  life::Durnop& m = fit.model;
  m.kind = "gamma";
  m.params.set("k", k);
  m.params.set("theta", theta);
  m.shape = k;
  m.ci = {{"k", {k * std::exp(-z * se_lk), k * std::exp(z * se_lk)}},
          {"theta", {theta * std::exp(-z * se_lt), theta * std::exp(z * se_lt)}}};
  // The rows' probabilities do not change with the unit: the log-likelihood
  // on the scaled rows is that of the caller's rows.
  m.loglik = loglik;
  m.n_units = n_units;
  m.r_failures = r_failures;
  life::require_finite_fit(m);
  fit.method_key = "estimate.brastel.numerical_mle_grouped_interval";
  return fit;
}

}  // namespace qcore::gamma
