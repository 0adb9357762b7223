#include "qcore/lognormal/plot.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/errors.hpp"
#include "qcore/life/data.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/scaled_line.hpp"
#include "qcore/numerics/special.hpp"

namespace qcore::lognormal {

std::vector<PlotXY> plot_points(std::vector<double> failures, std::vector<double> censored) {
  const std::vector<life::PlotPoint> ranks = life::median_ranks(std::move(failures), std::move(censored));
  std::vector<PlotXY> out;
  out.reserve(ranks.size());
  for (const auto& [t, F] : ranks) out.emplace_back(std::log(t), sf::ndtri(F));
  return out;
}

RankLine rank_regression(const std::vector<PlotXY>& points) {
  if (points.size() < 3) throw Refusal::unformatted("estimate.selvane.rank_regression_needs_at");
  std::vector<double> z, x;
  z.reserve(points.size());
  x.reserve(points.size());
  for (const auto& [xi, zi] : points) {
    x.push_back(xi);
    z.push_back(zi);
  }
  // A coordinate that is not a number would make every figure NaN (or the
  // least-squares solver fail): refused.
  auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(x.begin(), x.end(), finite) || !std::all_of(z.begin(), z.end(), finite))
    throw Refusal::unformatted("estimate.selvane.plot_points_must_be_finite");
  // Points all at one time leave the line undetermined (a slope of zero
  // from rounding, a correlation of 0/0): refused, as the fits refuse such
  // data; so do points all at one plotting position (a vertical line).
  if (std::all_of(x.begin(), x.end(), [&x](double v) { return v == x.front(); }))
    throw Refusal::unformatted("estimate.selvane.identical_plot_times");
  if (std::all_of(z.begin(), z.end(), [&z](double v) { return v == z.front(); }))
    throw Refusal::unformatted("estimate.selvane.identical_plot_positions");
  // Log time is the dependent variable: x = intercept + slope z.
  const num::ScaledLine line = num::scaled_line(std::move(z), std::move(x));
  return {line.intercept, line.slope, line.r};
}

void ppcc_check(long long n, double alpha, long long sims) { life::ppcc_check(n, alpha, sims, "estimate.selvane."); }

double ppcc_critical(long long n, double alpha, long long sims, Rng rng) {
  ppcc_check(n, alpha, sims);
  // The normal quantiles of the Benard positions, once per call.
  std::vector<double> q(static_cast<std::size_t>(n));
  const double dn = static_cast<double>(n) + 0.4;
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = sf::ndtri((static_cast<double>(i + 1) - 0.3) / dn);
  return life::ppcc_quantile(q, sims, alpha, [&rng](std::vector<double>& x) {
    for (auto& v : x) v = rng.standard_normal();
  });
}

}  // namespace qcore::lognormal
