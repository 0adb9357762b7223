#include "qcore/interrupt.hpp"
#include "qcore/weibull/grouped.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/weibull/censored.hpp"

namespace qcore::weibull {

namespace {

const char* const kConfidence = "estimate.hestrel.confidence_must_be_strictly";
const char* const kEndMust = "estimate.hestrel.interval_row_end_must";
const char* const kCountsMust = "estimate.hestrel.interval_row_counts_must";
const char* const kWhole = "estimate.hestrel.interval_row_failed_censored";
const char* const kNeedsRows = "estimate.hestrel.grouped_fit_needs_at";
const char* const kNeedsFailures = "estimate.hestrel.grouped_fit_needs_at.2";
const char* const kNotDetermined = "estimate.hestrel.grouped_fit_not_determined";

// Signals an evaluation that overflowed or met an interval without
// probability; the likelihood turns it into the wall value.
struct Wall {};

double exp_or_overflow(double x) {
  double r = std::exp(x);
  if (std::isinf(r) && std::isfinite(x)) throw Wall{};
  return r;
}

// base**power for a non-negative base; a finite base whose power lies beyond
// the double range is an overflow.
double pow_or_overflow(double base, double power) {
  double r = std::pow(base, power);
  if (std::isinf(r) && std::isfinite(base)) throw Wall{};
  return r;
}

// 2**k with k the binary exponent of x, so that x / scale lies in [0.5, 1)
// and dividing any double by it is exact (barring subnormal results).
double power_of_two_at(double x) {
  int k = 0;
  std::frexp(x, &k);
  return std::ldexp(1.0, k);
}

// Start values (ln beta, ln eta): the right-censored fit on pseudo times, the
// midpoint of each failure's interval (its time for an exact row) and the end
// of each removal, given to the fit as one time per row with the row's counts.
// The rows are those of the likelihood's canonical unit (the largest finite
// bound about 1), where the floor of 1e-9 on a midpoint acts alike in every
// unit. Failures in a row open at its end are known only to have outlived its
// start: they enter as suspensions there. Data whose pseudo times have no
// maximum (every failure in one row, or none in a closed row, and no unit
// known to outlive them) have none either: their grouped likelihood rises
// toward a step at a finite time, or toward an infinite scale.
std::vector<double> start_point(const std::vector<GroupedRow>& rows, double ci) {
  std::vector<double> mid, failed, end, removed;
  for (const auto& row : rows) {
    if (std::isinf(row.b)) {
      if (row.a > 0.0) {
        end.push_back(row.a);
        removed.push_back(row.d);
      }
      continue;
    }
    double m = (row.a + row.b) / 2.0;
    if (std::isinf(m)) m = row.a / 2.0 + row.b / 2.0;
    mid.push_back(py::max(m, 1e-9));
    failed.push_back(row.d);
    end.push_back(row.b);
    removed.push_back(row.c);
  }
  try {
    const auto [beta, eta] = fit_2p_counted(mid, failed, end, removed, ci, kMaxStartUnits);
    return {py::log(beta), py::log(eta)};
  } catch (const Refusal& r) {
    if (r.key == "estimate.hestrel.times_are_all_identical" || r.key == "estimate.hestrel.needs_a_failure" ||
        r.key == "estimate.hestrel.one_failure_needs_later_suspension")
      throw Refusal(kNotDetermined);
    throw;
  }
}

}  // namespace

void check_grouped_confidence(double ci) {
  if (!(0.0 < ci && ci < 1.0)) throw Refusal(kConfidence);
}

bool check_grouped_row(long long i, const GroupedRow& row, const Field& a_shown, const Field& b_shown) {
  const double a = row.a, b = row.b, d = row.d, c = row.c;
  // The end tests, written so that NaN fails them. An end of +inf is a row
  // open at its end, (a, inf), which needs a finite start below it.
  if (!(std::isfinite(a) && a <= b && a >= 0.0 && b > 0.0 && (std::isfinite(b) || a < b)))
    throw Refusal(kEndMust, {i, a_shown, b_shown});
  // Counts: negative, NaN or infinite counts are refused before the
  // whole-number tests, which could not compare them with an integer part.
  if (!(d >= 0.0 && std::isfinite(d))) throw Refusal(kCountsMust, {i});
  if (!(c >= 0.0 && std::isfinite(c))) throw Refusal(kCountsMust, {i});
  if (d != std::trunc(d)) throw Refusal(kWhole, {i});
  if (c != std::trunc(c)) throw Refusal(kWhole, {i});
  // No unit is removed unfailed at an infinite time.
  if (std::isinf(b) && c != 0.0) throw Refusal("estimate.hestrel.interval_row_open_end_removed", {i});
  return d != 0.0 || c != 0.0;
}

// ---------------------------------------------------------------------------

GroupedLikelihood::GroupedLikelihood(std::vector<GroupedRow> rows) : rows_(std::move(rows)) {
  // The largest finite bound (the start of a row open at its end counts).
  double largest = 0.0;
  for (const auto& r : rows_) largest = std::max(largest, std::isinf(r.b) ? r.a : r.b);
  if (largest > 0.0 && std::isfinite(largest)) scale_ = power_of_two_at(largest);
  exact_.reserve(rows_.size());
  scaled_ = rows_;
  for (auto& r : scaled_) {
    exact_.push_back(r.a == r.b);
    r.a /= scale_;
    r.b /= scale_;
  }
}

double GroupedLikelihood::negll_or_throw(const std::vector<GroupedRow>& rows, double beta, double eta) const {
  num::count_pass();
  double ll = 0.0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const GroupedRow& r = rows[k];
    double d = r.d;
    if (d != 0.0 && exact_[k]) {
      // Exact failures at b: the log-density there.
      const double z = py::div(r.b, eta);
      const double lnf = py::log(py::div(beta, eta)) + (beta - 1.0) * py::log(z) - pow_or_overflow(z, beta);
      ll += d * lnf;
      d = 0.0;
    }
    if (std::isinf(r.b)) {
      // A row open at its end: its failures outlived a, ln R(a) = -(a/eta)^beta
      // each (no removals there, by the row checks).
      if (d != 0.0 && r.a > 0.0) ll -= d * pow_or_overflow(py::div(r.a, eta), beta);
      continue;
    }
    const double fa = r.a > 0.0 ? -std::expm1(-pow_or_overflow(py::div(r.a, eta), beta)) : 0.0;
    const double hb = pow_or_overflow(py::div(r.b, eta), beta);
    const double fb = -std::expm1(-hb);
    if (d != 0.0) {
      const double p = fb - fa;
      if (p <= 0.0) throw Wall{};
      ll += d * std::log(p);
    }
    if (r.c != 0.0) ll += r.c * (-hb);
  }
  return -ll;
}

double GroupedLikelihood::negll_scaled(double beta, double eta_s) const {
  try {
    return negll_or_throw(scaled_, beta, eta_s);
  } catch (const Wall&) {
    return kWall;
  }
}

double GroupedLikelihood::negll(double lnb, double lne) const {
  try {
    const double beta = exp_or_overflow(lnb);
    const double eta = exp_or_overflow(lne);
    return negll_or_throw(rows_, beta, eta);
  } catch (const Wall&) {
    return kWall;
  }
}

// ---------------------------------------------------------------------------

life::Durnop fit_weibull_grouped(const std::vector<GroupedRow>& rows, double ci) {
  check_grouped_confidence(ci);
  if (rows.size() < 2) throw Refusal(kNeedsRows);
  double r = 0.0, removed = 0.0;
  for (const auto& row : rows) {
    r += row.d;
    removed += row.c;
  }
  const double total = r + removed;
  if (r < 2.0) throw Refusal(kNeedsFailures);
  // Every pass of the fit runs over the rows: their number bounds its time.
  if (static_cast<double>(rows.size()) > kMaxGroupedRows)
    throw Refusal("estimate.hestrel.grouped_fit_too_many_rows",
                  {Field(static_cast<long long>(rows.size())), Field(static_cast<long long>(kMaxGroupedRows))});
  // Counts beyond 2^53 in all are no longer whole numbers held exactly.
  if (!(total <= kMaxGroupedCount))
    throw Refusal("estimate.hestrel.grouped_counts_too_large", {Field(static_cast<long long>(kMaxGroupedCount))});

  const GroupedLikelihood lik(rows);
  // The search runs on the times divided by the power of two at the largest
  // finite row bound, on (ln beta, ln eta'), eta' the scale in that unit,
  // from the start fit on the same rows: the same rows in another unit give
  // the same search, carried over.
  const std::vector<double> x0 = start_point(lik.scaled_rows(), ci);
  auto scaled = [&lik](const std::vector<double>& v) {
    const double b = std::exp(v[0]), e = std::exp(v[1]);
    if (!(b > 0.0 && std::isfinite(b) && e > 0.0 && std::isfinite(e))) return GroupedLikelihood::kWall;
    return lik.negll_scaled(b, e);
  };
  num::NelderMeadOptions opts;
  opts.xatol = 1e-10;
  opts.fatol = 1e-12;
  InterruptCheck check(16);  // polled once per evaluation (a pass over the rows)
  // Every row adds a term >= 0, added one by one: the tolerances are floored
  // at four units of the rounding of such a sum of one term per row and of
  // the coordinates (num::nelder_mead_floored). Below it, past some 10^3
  // rows, the vertex values never met fatol and the search ran to its limit
  // of 400 evaluations, where the polish below took over.
  const double f0 = scaled(x0);
  const auto res = num::nelder_mead_floored(
      [&scaled, &check](const std::vector<double>& v) {
        check.poll();
        return scaled(v);
      },
      x0, opts, f0 < GroupedLikelihood::kWall ? f0 : 0.0, lik.scaled_rows().size());
  // The point is checked on curvature-scaled derivatives and polished where
  // it is no maximum; a point that stays short of one lies on a ridge toward
  // an infinite parameter, where the likelihood keeps rising.
  auto objective = [&scaled](const std::vector<double>& v) {
    const double f = scaled(v);
    return f >= GroupedLikelihood::kWall ? std::numeric_limits<double>::infinity() : f;
  };
  num::CheckOptions copts;
  copts.curvature.size = std::max(std::fabs(res.fun), 1.0);
  num::PolishResult polished = num::polish_minimum(objective, res.x, copts);
  if (!polished.converged) throw Refusal(kNotDetermined);
  if (polished.check.gain > 1e-10) {
    num::CheckOptions fine = copts;
    fine.gain_tol = 1e-10;
    num::PolishResult q = num::polish_minimum(objective, polished.x, fine, 5);
    if (q.check.ok() && q.f <= polished.f) polished = std::move(q);
  }
  // A likelihood that levels off toward an infinite shape (all mass of a
  // bin on its edge) can pass the local check with a vast variance that
  // belongs to no maximum: it must also rise away from the point as its
  // curvature says.
  if (!num::rises_as_modelled(objective, polished.x, polished.check)) throw Refusal(kNotDetermined);
  // An estimate beyond the double range: the search ran off toward an
  // infinite parameter, where the likelihood keeps rising.
  const double beta = std::exp(polished.x[0]);
  const double eta_s = std::exp(polished.x[1]);
  const double eta = eta_s * lik.scale();
  if (std::isinf(beta) || std::isinf(eta)) throw Refusal(kNotDetermined);

  // Numeric Hessian of the negative log-likelihood on (beta, eta), with eta
  // in the likelihood's scaled units; relative steps make it the same
  // Hessian up to the factor of the scale on the eta axis.
  const std::vector<double> x = {beta, eta_s};
  const auto hess = num::hessian_four_point(
      [&lik](const std::vector<double>& p) { return lik.negll_scaled(p[0], p[1]); }, x,
      num::relative_steps(x, 1e-5), /*symmetric=*/false);
  npy::Matrix cov;
  try {
    cov = npy::inv(hess);
  } catch (const LinAlgError&) {
    cov.clear();
  }
  if (cov.empty() || !(cov[0][0] > 0.0) || !(cov[1][1] > 0.0)) {
    // Difference steps that give no positive variance at a checked
    // maximum: the check's covariance on (ln beta, ln eta') stands in,
    // carried to (beta, eta').
    const auto& v = polished.check.covariance;
    cov = {{beta * beta * v[0][0], beta * eta_s * v[0][1]}, {beta * eta_s * v[1][0], eta_s * eta_s * v[1][1]}};
  }
  const double se_beta = std::sqrt(py::max(cov[0][0], 0.0));
  const double se_eta_s = std::sqrt(py::max(cov[1][1], 0.0));

  // Log-scale bounds; se_eta / eta equals se_eta_s / eta_s.
  const double z = sf::ndtri(0.5 + ci * 0.5);
  // A variance so large that exp(z se / estimate) leaves the double range
  // means the likelihood is flat along a ridge toward an infinite parameter
  // (its supremum lies at infinity): the data determine no fit. Its size is
  // judged whatever its sign, since the inverse of so nearly singular a
  // Hessian has a sign that rounding decides.
  if (std::isfinite(z)) {
    const double kLogMax = std::log(std::numeric_limits<double>::max());
    if (z * std::sqrt(std::fabs(cov[0][0])) / beta > kLogMax || z * std::sqrt(std::fabs(cov[1][1])) / eta_s > kLogMax)
      throw Refusal(kNotDetermined);
  }
  const double wb = z * se_beta / beta;
  const double we = z * se_eta_s / eta_s;

  life::Durnop model;
  model.kind = "weibull";
  model.params.set("beta", beta);
  model.params.set("eta", eta);
  model.shape = beta;
  model.ci = {{"beta", {beta * py::exp(-wb), beta * py::exp(wb)}},
              {"eta", {eta * py::exp(-we), eta * py::exp(we)}}};
  model.ci_level = ci;
  model.loglik = -lik.negll(std::log(beta), std::log(eta));
  model.n_units = static_cast<long long>(total);
  model.r_failures = static_cast<long long>(r);
  life::require_finite_fit(model);
  return model;
}

}  // namespace qcore::weibull
