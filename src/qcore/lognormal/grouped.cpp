#include "qcore/lognormal/grouped.hpp"

#include <cmath>
#include <algorithm>
#include <limits>

#include "qcore/gamma/grouped.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/lognormal/mixed.hpp"
#include "qcore/numerics/fsum.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/warranty/lognormal_grouped.hpp"

namespace qcore::lognormal {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kLogMax = std::log(std::numeric_limits<double>::max());
const char* const kNotDetermined = "estimate.selvane.grouped_fit_not_determined";

// A count total as the Durnop's integer: whole by the row checks; one beyond
// 64 bits cannot be stored.
long long whole_count(double v) {
  if (!(v < 9223372036854775808.0)) throw OverflowError("the unit count is too large to store");
  return static_cast<long long>(v);
}

// Minus the grouped log-likelihood on (mu, ln sigma), each row's mass taken
// as lm_interval of its bounds (no difference of nearly equal
// probabilities), the terms summed exactly; NaN where a row has no
// probability or sigma leaves the double range.
class IntervalNegll {
 public:
  explicit IntervalNegll(const std::vector<life::GroupedRow>& rows) {
    for (const auto& r : rows) {
      ln_a_.push_back(r.start > 0.0 ? std::log(r.start) : -kInf);
      ln_b_.push_back(std::log(r.end));
      d_.push_back(r.failed);
      c_.push_back(r.censored);
    }
  }
  double operator()(double mu, double log_sigma) const {
    if (!(log_sigma < kLogMax)) return kNaN;
    const double sigma = std::exp(log_sigma);
    if (!(sigma > 0.0)) return kNaN;
    num::ExactSum sum;
    for (std::size_t i = 0; i < ln_b_.size(); ++i) {
      const double zb = (ln_b_[i] - mu) / sigma;
      if (d_[i] != 0.0) {
        const double l = lm_interval(std::isinf(ln_a_[i]) ? -kInf : (ln_a_[i] - mu) / sigma, zb);
        if (!(l > -kInf) || std::isnan(l)) return kNaN;
        sum.add(d_[i] * l);
      }
      if (c_[i] != 0.0) {
        const double l = sf::log_ndtr(-zb);
        if (!(l > -kInf) || std::isnan(l)) return kNaN;
        sum.add(c_[i] * l);
      }
    }
    return -sum.value();
  }

 private:
  std::vector<double> ln_a_, ln_b_, d_, c_;
};

// exp of the mean of ln((a + b) / 2) over the rows with failures: the time
// about which the search starts. A row open at its end stands at its start
// (one open from 0 says nothing of the time).
double typical_time(const std::vector<life::GroupedRow>& rows) {
  std::vector<double> mids;
  for (const auto& r : rows)
    if (r.failed != 0.0) {
      if (!std::isinf(r.end)) mids.push_back((r.start + r.end) / 2.0);
      else if (r.start > 0.0) mids.push_back(r.start);
    }
  return std::exp(npy::mean(npy::native::log(mids)));
}

bool has_open_end(const std::vector<life::GroupedRow>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const life::GroupedRow& r) { return std::isinf(r.end); });
}
}  // namespace

bool check_grouped_row(long long i, const life::InputRow& row) {
  const double a = row.v.start, b = row.v.end, d = row.v.failed, c = row.v.censored;
  // An end of +inf is a row open at its end: its failures outlived a.
  if (!std::isfinite(a) || std::isnan(b) || b <= a || a < 0.0)
    throw Refusal("estimate.selvane.interval_row_end_must", {i, row.start_shown, row.end_shown});
  if (d < 0.0 || c < 0.0) throw Refusal("estimate.selvane.interval_row_counts_must", {i});
  // NaN and +inf are not whole numbers (-inf was refused as negative).
  if (!(std::isfinite(d) && std::isfinite(c)) || d != std::trunc(d) || c != std::trunc(c))
    throw Refusal("estimate.selvane.interval_row_counts_must.2", {i});
  if (std::isinf(b) && c != 0.0) throw Refusal("estimate.selvane.interval_row_open_end_removed", {i});
  return d != 0.0 || c != 0.0;
}

Fit fit_grouped(const std::vector<life::GroupedRow>& kept, double ci) {
  if (kept.size() < 2) throw Refusal::unformatted("estimate.selvane.grouped_fit_needs_at");
  double units = 0.0, failures = 0.0;
  for (const auto& r : kept) {
    units += r.failed + r.censored;
    failures += r.failed;
  }
  if (failures < 2.0) throw Refusal::unformatted("estimate.selvane.grouped_fit_needs_at.2");
  // Unit totals the model cannot store are refused before any search.
  const long long n_units = whole_count(units), r_failures = whole_count(failures);
  // A law concentrated at one time (or spread without limit) that gives every
  // row its whole probability: no lognormal law reaches that supremum.
  const double limit = gamma::grouped_limit_loglik(kept);
  if (limit == 0.0) throw Refusal::unformatted(kNotDetermined);

  // The shared grouped core runs on the rows in a unit of the data's own, the
  // power of two at or above their typical time (a division that changes no
  // digit), so that its start, its first simplex and its tolerances act
  // alike whatever the caller's unit; mu is carried back by ln of that unit.
  const double scale = gamma::canonical_scale(typical_time(kept));
  const double shift = std::log(scale);
  const std::vector<life::GroupedRow> rows = gamma::scaled_rows(kept, scale);
  const IntervalNegll accurate(rows);
  InterruptCheck check(rows.size() > 1000 ? 1 : 64);
  // The search's end point, or where the core's search starts when it runs
  // out: the check polishes on from there.
  std::vector<double> from;
  warranty::LognormalGroupedFit opt;
  bool searched = true;
  if (has_open_end(rows)) {
    // The core's start, a mean log midpoint, has none for a row open at its
    // end: the same search (its settings and its start, the open rows
    // standing at their start) runs here on the rows' masses.
    num::NelderMeadOptions o;
    o.xatol = 1e-10;
    o.fatol = 1e-10;
    o.maxiter = 20000;
    const std::vector<double> x0{std::log(typical_time(rows)) + 1.0, 0.0};
    auto objective = [&](const std::vector<double>& th) {
      check.poll();
      const double v = accurate(th[0], th[1]);
      return std::isnan(v) ? warranty::kWall : v;
    };
    const double f0 = objective(x0);
    const num::NelderMeadResult res = num::nelder_mead_floored(objective, x0, o, f0 < warranty::kWall ? f0 : 0.0);
    searched = res.success;
    from = res.success ? res.x : x0;
    opt = {res.x, -res.fun};
  } else {
    const warranty::LognormalGroupedNegll negll(rows);
    try {
      opt = warranty::lognormal_grouped(negll);
      from = opt.x;
    } catch (const Refusal& r) {
      if (r.key != "estimate.warranty.the_lognormal_triangle_fit") throw;
      searched = false;
    } catch (const OverflowError&) {
      // The search ran sigma past the double range.
      searched = false;
    }
    if (!searched) from = {std::log(typical_time(rows)) + 1.0, 0.0};
  }

  Fit fit;
  fit.warnings.push_back({"estimate.selvane.interval_data_exact_time", {}});
  // The point checked as a minimum on (mu - shift, ln sigma), polished where
  // it is not one. The check reads each row's mass without cancellation
  // (a thin row far in a tail is a difference of two nearly equal
  // probabilities in the core's likelihood, whose rounding a search cannot
  // see past); a row without probability or a sigma past the double range is
  // outside its domain. Where no minimum is reached the likelihood rises
  // toward an edge (a law without spread, or mu or sigma running off): the
  // rows determine no fit; where the core's search ran out and no limit law
  // gives every row probability, it did not converge.
  const Confirmed kept_point = confirm_maximum(
      [&](const std::vector<double>& th) {
        check.poll();
        return accurate(th[0], th[1]);
      },
      shift, from, num::CheckOptions{}, fit);
  if (!kept_point.converged)
    throw Refusal::unformatted(searched || std::isfinite(limit) ? kNotDetermined
                                                                : "estimate.selvane.grouped_search_did_not_converge");
  const double loglik = searched && !kept_point.moved ? opt.loglik : -kept_point.negll;
  // A maximum no higher than the limit laws: the supremum lies at an edge.
  if (gamma::beaten_by_limit(loglik, limit)) throw Refusal::unformatted(kNotDetermined);
  const double s_ln = fit.se_sigma / fit.sigma;
  const double z = z_of(ci);
  // A bound factor past the double range: the likelihood is so flat along a
  // parameter that its bounds say nothing.
  if (!(z * s_ln < kLogMax)) throw Refusal::unformatted(kNotDetermined);
  if (auto c = sigma_sanity(fit.sigma)) fit.warnings.push_back(*c);

  life::Durnop& m = fit.model;
  m.kind = "lognormal";
  m.params.set("mu", fit.mu);
  m.params.set("sigma", fit.sigma);
  m.shape = fit.sigma;
  m.ci = {{"mu", {fit.mu - z * fit.se_mu, fit.mu + z * fit.se_mu}},
          {"sigma", {fit.sigma * std::exp(-z * s_ln), fit.sigma * std::exp(z * s_ln)}}};
  // The rows' probabilities do not change with the unit: the log-likelihood
  // on the scaled rows is that of the caller's rows.
  m.loglik = loglik;
  m.n_units = n_units;
  m.r_failures = r_failures;
  life::require_finite_fit(m);
  fit.s_unbiased = fit.sigma;
  fit.method_key = "estimate.selvane.numerical_mle_grouped_interval";
  fit.ci_level = ci;
  fit.grouped = true;
  return fit;
}

}  // namespace qcore::lognormal
