/*
 * Fits ln beta and ln eta at a fixed q by minimising the negated log-likelihood, first with a
 * simplex search and then with a gradient polish that can only improve the result. The polish is
 * shared with the multi-start fits, and the starting point comes from the fleet's exposure and
 * event counts.
 */
#include "qcore/tessar/profile.hpp"

#include <cmath>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/bfgs.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"

namespace qcore::tessar {

double profile_objective(const Points& p, const std::vector<double>& v) {
  if (std::fabs(v[0]) > kLnCap || std::fabs(v[1]) > kLnCap) return kPenalty;
  const double ll = loglik(p, std::exp(v[0]), std::exp(v[1]));
  return std::isfinite(ll) ? -ll : kPenalty;
}

ProfilePoint profile_fit(const Fleet& f, double q, bool kijima_one, const std::array<double, 2>& start) {
  Points p;
  // q stays fixed during the fit, so the points are prepared once and the objective varies only
  // beta and eta.
  prepare(f, &q, true, kijima_one, p);
  InterruptCheck interrupt(64);
  num::Objective obj = [&](const std::vector<double>& v) {
    interrupt.poll();
    return profile_objective(p, v);
  };
  num::NelderMeadOptions nm;
  nm.xatol = 1e-9;
  nm.fatol = 1e-10;
  nm.maxiter = 4000;
  // the tolerances floored at four units of the rounding of the likelihood
  // (whose terms may add up to far more than its value) and of the start
  const double size = term_size(p, std::exp(start[0]), std::exp(start[1]));
  const num::NelderMeadResult r = num::nelder_mead_floored(obj, {start[0], start[1]}, nm, size);
  std::vector<double> x = r.x;
  double fx = r.fun;
  // a likelihood outside its domain during the polish: the search's point stands
  bfgs_polish(obj, x, fx, [](const std::exception& e) { return dynamic_cast<const ValueError*>(&e) != nullptr; });
  if (!std::isfinite(fx) || fx >= kPenalty / 2) throw Refusal::unformatted("estimate.tessar.the_tessar_fit_did");
  return {std::exp(x[0]), std::exp(x[1]), -fx};
}

void bfgs_polish(const num::Objective& f, std::vector<double>& x, double& fx, const Ignorable& ignorable) {
  num::BfgsOptions bo;
  bo.gtol = 1e-8;
  try {
    const num::BfgsResult b = num::minimize_bfgs(f, x, bo);
    if (std::isfinite(b.fun) && b.fun < fx) {
      x = b.x;
      fx = b.fun;
    }
  } catch (const Interrupted&) {
    // This handler must stay ahead of the general one, so that ignorable is never asked about an
    // interrupt.
    throw;
  } catch (const std::exception& e) {
    if (!ignorable(e)) throw;
  }
}

std::array<double, 2> profile_start(const Fleet& f) {
  long long n = 0;
  for (long long k : f.n_events) n += k;
  // A fleet without events counts as one, which avoids dividing by zero.
  if (n == 0) n = 1;
  const double exposure = npy::sum(f.obs_end);
  double eta0 = exposure / static_cast<double>(n);
  if (eta0 < 1e-6) eta0 = 1e-6;
  // ln beta = 0 is the exponential case, where hours per event is the natural scale: 1000 h and 4
  // events start eta at 250.
  return {0.0, std::log(eta0)};
}

}  // namespace qcore::tessar
