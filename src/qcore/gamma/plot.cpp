#include "qcore/gamma/plot.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/errors.hpp"
#include "qcore/life/data.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/scaled_line.hpp"
#include "qcore/numerics/special.hpp"

namespace qcore::gamma {

std::vector<PlotXT> plot_points(double k, std::vector<double> failures, std::vector<double> censored) {
  return plot_points(k, life::median_ranks(std::move(failures), std::move(censored)));
}

std::vector<PlotXT> plot_points(double k, const std::vector<life::PlotPoint>& ranks) {
  std::vector<PlotXT> out;
  out.reserve(ranks.size());
  for (const auto& [t, F] : ranks) out.emplace_back(sf::gammaincinv(k, F), t);
  return out;
}

RankLine rank_regression(const std::vector<PlotXT>& points) {
  if (points.size() < 3) throw Refusal::unformatted("estimate.brastel.rank_regression_needs_at");
  std::vector<double> x, t;
  x.reserve(points.size());
  t.reserve(points.size());
  for (const auto& [xi, ti] : points) {
    x.push_back(xi);
    t.push_back(ti);
  }
  // A coordinate that is not a number would make every figure NaN (or the
  // least-squares solver fail): refused.
  auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(x.begin(), x.end(), finite) || !std::all_of(t.begin(), t.end(), finite))
    throw Refusal::unformatted("estimate.brastel.plot_points_must_be_finite");
  // Points all at one time leave the line undetermined (a slope of zero
  // from rounding, a correlation of 0/0): refused, as the fits refuse such
  // data; so do points all at one plotting position (a vertical line).
  if (std::all_of(t.begin(), t.end(), [&t](double v) { return v == t.front(); }))
    throw Refusal::unformatted("estimate.brastel.identical_plot_times");
  if (std::all_of(x.begin(), x.end(), [&x](double v) { return v == x.front(); }))
    throw Refusal::unformatted("estimate.brastel.identical_plot_positions");
  // Time is the dependent variable: t = intercept + slope x.
  const num::ScaledLine line = num::scaled_line(std::move(x), std::move(t));
  return {line.slope, line.intercept, line.r};
}

void ppcc_check(double k, long long n, double alpha, long long sims) {
  life::ppcc_check(n, alpha, sims, "estimate.brastel.");
  if (!(k > 0.0 && std::isfinite(k))) throw Refusal::unformatted("estimate.brastel.ppcc_shape_must_be");
}

double ppcc_critical(double k, long long n, double alpha, long long sims, Rng rng) {
  ppcc_check(k, n, alpha, sims);
  // The unit-scale gamma quantiles of the Benard positions, once per call.
  std::vector<double> q(static_cast<std::size_t>(n));
  const double dn = static_cast<double>(n) + 0.4;
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = sf::gammaincinv(k, (static_cast<double>(i + 1) - 0.3) / dn);
  return life::ppcc_quantile(
      q, sims, alpha,
      [&rng, k](std::vector<double>& x) {
        for (auto& v : x) v = rng.gamma(k, 1.0);
      },
      true);
}

}  // namespace qcore::gamma
