/*
 * Tabulates two analyses of a gamma fit whose shape and scale the caller supplies, each checking
 * its arguments before any work. The contour compares one log-likelihood at the estimates with one
 * per grid cell, so its cost grows with n squared times the sample size. The standby table walks
 * up in group size, carrying the previous reliability along to form the gain.
 */
#include "qcore/gamma/report.hpp"

#include <cfloat>
#include <cmath>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::gamma {

Contour contour_grid(const Sample& s, double k, double theta, double se_k, double se_theta, long long n) {
  if (n < 0 || n > kMaxContourPoints)
    throw Refusal("estimate.brastel.contour_points_range", {kMaxContourPoints, n});
  const double l_hat = loglik(k, theta, s);
  // The lower end is replaced only when 0.001 compares greater (a NaN end stays).
  auto lower = [](double x, double se) { return py::max(x - 3.5 * se, 0.001); };
  Contour out;
  out.k_axis = npy::linspace(lower(k, se_k), k + 4.0 * se_k, n);
  out.theta_axis = npy::linspace(lower(theta, se_theta), theta + 4.0 * se_theta, n);
  const auto m = static_cast<std::size_t>(n);
  out.stat.resize(m * m);
  InterruptCheck check(1);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      check.poll();
      out.stat[i * m + j] = 2.0 * (l_hat - loglik(out.k_axis[j], out.theta_axis[i], s));
    }
  return out;
}

Standby standby_design(double k, double theta, double mission, double target, long long n_max) {
  if (!(mission > 0.0 && mission <= DBL_MAX)) throw Refusal::unformatted("estimate.brastel.mission_time_must_be");
  if (!(0.0 < target && target < 1.0)) throw Refusal::unformatted("estimate.brastel.standby_target_reliability_must");
  if (n_max > kMaxStandbyUnits) throw Refusal("estimate.brastel.standby_n_max_too_large", {kMaxStandbyUnits, n_max});
  const double x = py::div(mission, theta);
  Standby out;
  double prev = 0.0;
  for (long long n = 1; n <= n_max; ++n) {
    // A sum of n independent gamma lives with one scale is gamma with shape n k: k = 2 and n = 3
    // give shape 6.
    const double r = sf::gammaincc(static_cast<double>(n) * k, x);
    out.rows.push_back({n, r, r - prev});
    prev = r;
    if (!out.n_star && r >= target) out.n_star = n;
    // A target of 0.99995 keeps the table running past R = 0.9999 until a row reaches it or n_max
    // ends it.
    if (r > 0.9999 && out.n_star) break;
  }
  return out;
}

}  // namespace qcore::gamma
