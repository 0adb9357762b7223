/*
 * Turns a finished fit into report figures without refitting: one routine rescales its standard
 * error to larger sample sizes, the other evaluates the log-likelihood over a grid of mu and
 * sigma. Each runs its argument check before any arithmetic.
 */
#include "qcore/lognormal/projection.hpp"

#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::lognormal {

void projection_check(double n_now) {
  if (!(n_now >= 1.0 && std::isfinite(n_now))) throw Refusal::unformatted("estimate.selvane.projection_needs_units");
}

std::vector<ProjectionRow> sample_size_projection(const ProjectionInput& in, double q, const Vec& grid) {
  projection_check(in.n_now);
  const double zq = sf::ndtri(q);
  const double zc = z_of(in.ci_level);
  // ln B_q = mu + zq sigma has gradient (1, zq), hence the cross term 2 zq cov.
  const double se =
      py::sqrt(in.se_mu * in.se_mu + zq * zq * (in.se_sigma * in.se_sigma) + 2.0 * zq * in.cov_mu_sigma);
  // From 10 units to 40, sqrt(10 / 40) = 0.5 halves the exponent.
  auto row = [&](double n) { return ProjectionRow{n, in.b_q * std::exp(-zc * se * std::sqrt(in.n_now / n))}; };
  std::vector<ProjectionRow> out;
  out.push_back(row(std::trunc(in.n_now)));
  for (double m : grid) {
    // The negated test also skips a NaN, leaving only infinity to refuse.
    if (!(m > in.n_now)) continue;
    if (std::isinf(m)) throw Refusal("estimate.selvane.projected_units_must_be", {m});
    // m > n_now >= 1, so the whole number is at least 1.
    out.push_back(row(std::trunc(m)));
  }
  return out;
}

void contour_check(long long n) {
  if (n < 0 || n > kContourMaxN) throw Refusal("estimate.selvane.contour_n_range", {0LL, kContourMaxN});
}

ContourGrid contour_grid(double mu, double sigma, double se_mu, double se_sigma, const Vec& lf, const Vec& lc,
                         long long n) {
  contour_check(n);
  const double l_hat = loglik(mu, sigma, lf, lc);
  ContourGrid g;
  g.mu_axis = npy::linspace(mu - 3.5 * se_mu, mu + 3.5 * se_mu, n);
  double lo = sigma - 3.5 * se_sigma;
  // Sigma must stay positive: 0.5 with se_sigma 0.2 would start at -0.2, so the axis runs from
  // 1e-6 to 1.4.
  if (1e-6 > lo) lo = 1e-6;
  g.sigma_axis = npy::linspace(lo, sigma + 4.5 * se_sigma, n);
  const auto m = static_cast<std::size_t>(n);
  g.stat.resize(m * m);
  // Long data make each cell costly, so the interval between checks drops to one cell.
  InterruptCheck check(lf.size() + lc.size() > 1000 ? 1 : 64);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      check.poll();
      g.stat[i * m + j] = 2.0 * (l_hat - loglik(g.mu_axis[j], g.sigma_axis[i], lf, lc));
    }
  return g;
}

}  // namespace qcore::lognormal
