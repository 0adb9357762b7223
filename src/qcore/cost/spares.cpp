#include "qcore/cost/spares.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::cost {

double poisson_cdf(double k, double mu) { return sf::pdtr(std::floor(k), mu); }
double poisson_sf(double k, double mu) { return sf::pdtrc(std::floor(k), mu); }

double poisson_e_short(double mu, double s) {
  const double below = s - 1.0 < 0.0 ? 1.0 : poisson_sf(s - 1.0, mu);
  const double at = s < 0.0 ? 1.0 : poisson_sf(s, mu);
  return mu * below - s * at;
}

SparesRun spares_table(double mu, SparesMode mode, double target, double c_hold, double c_short) {
  SparesRun run;
  run.mu = mu;
  const bool cost_mode = mode == SparesMode::Cost;
  if (cost_mode) {
    run.implied_raw = 1.0 - c_hold / c_short;
    run.implied = py::max(0.0, *run.implied_raw);
  }
  const double tgt_cap = cost_mode ? *run.implied : target;
  const double level = py::max(tgt_cap, kServiceFloor);

  // The upper limit: two levels past the first stock whose service reaches
  // the level, the cdf asked one level at a time. The values are kept: the
  // table's cdf at those levels is the same call.
  std::vector<double> cdf;
  long long base = 0;
  while (true) {
    cdf.push_back(poisson_cdf(static_cast<double>(base), mu));
    if (!(cdf.back() < level && base < kHardCap - 2)) break;
    ++base;
  }
  run.s_upper = std::min(base + 2, kHardCap);
  const long long n = run.s_upper + 1;
  for (long long s = static_cast<long long>(cdf.size()); s < n; ++s) cdf.push_back(poisson_cdf(static_cast<double>(s), mu));

  run.sf.resize(static_cast<std::size_t>(n));
  for (long long s = 0; s < n; ++s) run.sf[s] = poisson_sf(static_cast<double>(s), mu);

  run.rows.resize(static_cast<std::size_t>(n));
  const double nan = py::nan;
  for (long long s = 0; s < n; ++s) {
    const double sf_prev = s == 0 ? 1.0 : run.sf[s - 1];
    const double sd = static_cast<double>(s);
    StockRow& row = run.rows[s];
    row.s = s;
    row.service = cdf[s];
    row.e_short = mu * sf_prev - sd * run.sf[s];
    row.cost = cost_mode ? c_hold * sd + c_short * row.e_short : nan;
  }

  // Service never falls from one stock to the next; a positive expected
  // shortage always falls.
  for (long long i = 0; i + 1 < n; ++i) {
    const StockRow& a = run.rows[i];
    const StockRow& b = run.rows[i + 1];
    if (!(b.service >= a.service)) throw CheckFailed("core.crendal.k_service_monotonicity");
    if (a.e_short > 0.0 && !(b.e_short < a.e_short)) throw CheckFailed("core.crendal.k_shortage_decrease");
  }
  // The loss-function telescope Eshort(s) - Eshort(s + 1) = sf(s), exact in
  // algebra. In doubles its two sides differ by
  // - the rounding of the four products and three differences that form
  //   them: at most an ulp of the sum of their magnitudes,
  //     T(s) = mu sf(s-1) + s sf(s) + mu sf(s) + (s+1) sf(s+1) + sf(s);
  // - the errors of the five tail values, which enter with the weights mu,
  //   s, mu, s + 1 and 1. scipy forms the smaller of sf(k) and cdf(k)
  //   through the factor mu^a e^-mu / Gamma(a), a = k + 1, whose exponent
  //   a ln mu - mu - ln Gamma(a) is rounded: a relative error of about
  //   L(k) = a |ln mu| + mu + ln Gamma(a) ulps of that smaller value, which
  //   far in the tail reaches thousands of ulps of sf(k) (a bound of ulps of
  //   max(mu, s + 1) would be far too loose there and too tight in the
  //   middle, where T(s) is twice mu).
  // The tolerance is K5_KAPPA ulps of their sum, plus the rounding of the
  // terms below the normal range.
  std::vector<double> tail_err(static_cast<std::size_t>(n));
  const double log_mu = mu > 0.0 ? std::fabs(std::log(mu)) : 0.0;
  for (long long k = 0; k < n; ++k) {
    const double a = static_cast<double>(k) + 1.0;
    tail_err[k] = (a * log_mu + mu + sf::gammaln(a)) * py::min(run.sf[k], cdf[k]);
  }
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  for (long long s = 0; s + 1 < n; ++s) {
    const double lhs = run.rows[s].e_short - run.rows[s + 1].e_short;
    const double sd = static_cast<double>(s);
    const double sf_prev = s == 0 ? 1.0 : run.sf[s - 1];
    const double terms = mu * sf_prev + sd * run.sf[s] + mu * run.sf[s] + (sd + 1.0) * run.sf[s + 1] + run.sf[s];
    const double tails =
        (s == 0 ? 0.0 : mu * tail_err[s - 1]) + (mu + sd + 1.0) * tail_err[s] + (sd + 1.0) * tail_err[s + 1];
    const double bound = kK5Kappa * (kEps * (terms + tails) + kTiny * (2.0 * mu + 2.0 * sd + 3.0));
    if (!(std::fabs(lhs - run.sf[s]) <= bound)) throw CheckFailed("core.crendal.k_at_s", {s});
  }

  if (!cost_mode) {
    for (long long s = 0; s < n; ++s)
      if (run.rows[s].service >= target) {
        run.s_star = s;
        break;
      }
    if (!run.s_star) {
      run.capped = true;
      run.achieved = run.rows.back().service;
      return run;
    }
    const long long s = *run.s_star;
    run.achieved = run.rows[s].service;
    if (s > 0 && !(run.rows[s - 1].service < target && target <= run.rows[s].service))
      throw CheckFailed("core.crendal.k_minimality");
    return run;
  }

  // Cost mode. The cost slope c_hold - c_short * sf(s) rises with s; the
  // first stock where it is no longer negative is the minimum.
  if (!(c_hold - c_short * run.sf[n - 1] > 0)) throw Refusal("core.crendal.the_cost_optimum_lies", {kHardCap});
  for (long long s = 0; s < n; ++s)
    if (c_hold - c_short * run.sf[s] >= 0.0) {
      run.s_star = s;
      break;
    }
  const long long s = *run.s_star;
  run.tie_fired = (c_hold - c_short * run.sf[s] == 0.0);
  run.achieved = run.rows[s].service;
  // Newsvendor consistency: the same stock is the first whose service reaches
  // the implied target. Both rules ask whether sf(k) <= c_hold / c_short, the
  // cost rule through the tail and this one through cdf(k) against the
  // rounded 1 - c_hold / c_short. They can therefore pick different stocks
  // only where, at every stock from the lower of the two to the one before
  // the higher, sf(k) lies within the two sides' errors of c_hold / c_short:
  // an ulp of 1 for the rounded complements, and the errors of sf(k) and
  // cdf(k) as bounded for the telescope. An exact tie c_hold = c_short * sf(s)
  // is the common case; a ratio below an ulp of 1, whose implied target
  // rounds to 1, spreads it over the stocks whose cdf rounds to 1.
  const double implied = *run.implied;
  std::optional<long long> k7;
  for (long long k = 0; k < n; ++k)
    if (run.rows[k].service >= implied) {
      k7 = k;
      break;
    }
  bool consistent = k7 && *k7 == s;
  if (!consistent) {
    const long long other = k7 ? *k7 : n;
    const double ratio = c_hold / c_short;
    consistent = true;
    for (long long k = std::min(other, s); k < std::max(other, s); ++k) {
      const double tol = kK5Kappa * kEps * (1.0 + tail_err[k] + run.sf[k]);
      if (!(std::fabs(run.sf[k] - ratio) <= tol)) {
        consistent = false;
        break;
      }
    }
  }
  if (!consistent) throw CheckFailed("core.crendal.k_newsvendor_consistency");
  return run;
}

}  // namespace qcore::cost
