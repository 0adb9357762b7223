#include "qcore/lognormal/grouped.hpp"

#include <cmath>
#include <algorithm>
#include <limits>

#include "qcore/numerics/linalg.hpp"
#include "qcore/warranty/lognormal_grouped.hpp"

namespace qcore::lognormal {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A count total as the Durnop's integer: whole by the row checks; one beyond
// 64 bits cannot be stored.
long long whole_count(double v) {
  if (!(v < 9223372036854775808.0)) throw OverflowError("the unit count is too large to store");
  return static_cast<long long>(v);
}
}  // namespace

bool check_grouped_row(long long i, const life::InputRow& row) {
  const double a = row.v.start, b = row.v.end, d = row.v.failed, c = row.v.censored;
  if (!(std::isfinite(a) && std::isfinite(b)) || b <= a || a < 0.0)
    throw Refusal("estimate.selvane.interval_row_end_must", {i, row.start_shown, row.end_shown});
  if (d < 0.0 || c < 0.0) throw Refusal("estimate.selvane.interval_row_counts_must", {i});
  // NaN and +inf are not whole numbers (-inf was refused as negative).
  if (!(std::isfinite(d) && std::isfinite(c)) || d != std::trunc(d) || c != std::trunc(c))
    throw Refusal("estimate.selvane.interval_row_counts_must.2", {i});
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

  const warranty::LognormalGroupedNegll negll(kept);
  const warranty::LognormalGroupedFit opt = warranty::lognormal_grouped(negll);
  Fit fit;
  fit.mu = opt.x[0];
  fit.sigma = std::exp(opt.x[1]);

  // The Hessian of the objective on (mu, ln sigma); a point of it on the wall
  // (or NaN) makes the curvature meaningless.
  bool on_wall = false;
  const num::Matrix h = warranty::num_hessian(
      [&](const std::vector<double>& th) {
        const double v = negll(th[0], th[1]);
        if (!(v < warranty::kWall)) on_wall = true;
        return v;
      },
      opt.x);
  double s_ln = kNaN;
  fit.warnings.push_back({"estimate.selvane.interval_data_exact_time", {}});
  if (on_wall) {
    fit.se_mu = fit.se_sigma = fit.cov_mu_sigma = kNaN;
    fit.warnings.push_back({"estimate.selvane.grouped_optimum_on_wall", {}});
  } else {
    const npy::Matrix cov = npy::inv(h);
    fit.se_mu = std::sqrt(std::max(cov[0][0], 0.0));
    s_ln = std::sqrt(std::max(cov[1][1], 0.0));
    fit.se_sigma = fit.sigma * s_ln;
    fit.cov_mu_sigma = fit.sigma * cov[0][1];
  }
  if (auto c = sigma_sanity(fit.sigma)) fit.warnings.push_back(*c);

  const double z = z_of(ci);
  life::Durnop& m = fit.model;
  m.kind = "lognormal";
  m.params.set("mu", fit.mu);
  m.params.set("sigma", fit.sigma);
  m.shape = fit.sigma;
  m.ci = {{"mu", {fit.mu - z * fit.se_mu, fit.mu + z * fit.se_mu}},
          {"sigma", {fit.sigma * std::exp(-z * s_ln), fit.sigma * std::exp(z * s_ln)}}};
  m.loglik = opt.loglik;
  m.n_units = whole_count(units);
  m.r_failures = whole_count(failures);
  fit.s_unbiased = fit.sigma;
  fit.method_key = "estimate.selvane.numerical_mle_grouped_interval";
  fit.ci_level = ci;
  fit.grouped = true;
  return fit;
}

}  // namespace qcore::lognormal
