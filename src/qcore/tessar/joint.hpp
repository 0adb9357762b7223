// The joint fit of (beta, eta, q): one profile likelihood over q evaluated by
// warm-started profile fits (a cache keyed by q to 12 decimals, one chain of
// starts in the order of first evaluation), the grid pass, the bounded Brent
// search around the grid maximum, the boundary rule, the shape gate; then the
// inference (observed information by central differences, log-scale bounds,
// the profile interval of q, likelihood-ratio tests), the virtual ages and the
// mean time between failures.
#pragma once
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "qcore/tessar/fleet.hpp"
#include "qcore/tessar/profile.hpp"

namespace qcore::tessar {

// The profile evaluator of one call.
class Profile {
 public:
  Profile(const Fleet& f, bool kijima_one);
  // The profile point at q (clamped into [0, 1]); a q new to the cache (to 12
  // decimals) is fitted from the warm start, which then moves to its optimum.
  const ProfilePoint& at(double q);

 private:
  const Fleet& f_;
  bool one_;
  std::array<double, 2> start_;
  std::map<double, ProfilePoint> cache_;
};

struct JointFit {
  double beta = 0, eta = 0, q = 0, loglik = 0;
  int boundary = -1;  // 0 or 1 when q was taken on that boundary
  double se_lnbeta = 0, se_lneta = 0, se_beta = 0, se_eta = 0;
  std::pair<double, double> ci_beta, ci_eta;
  double q_lo = 0, q_hi = 0, lo3 = 0, hi3 = 0, q_width = 0;
  bool caution = false;
  std::vector<std::pair<double, double>> profile;
  double cutoff = 0, lr_renewal = 0, p_renewal = 0, lr_minimal = 0, p_minimal = 0;
  std::vector<double> v_end;
  double v_bar = 0, mtbf = 0;
  long long pct = 0, n_units = 0, n_failures = 0, n_censored = 0;
  std::optional<double> obs_end_fleet;
};

// The whole call after its gates (Kijima type, level, data). Throws the
// non-convergence refusal for a failed profile fit or a shape outside
// (0.2, 20).
JointFit fit_joint(const Fleet& f, bool kijima_one, double ci);

// The central-difference Hessian of the joint fit (one step h for all coordinates,
// the evaluation order and the bracketing of every sum fixed).
using VecFn = std::function<double(const std::vector<double>&)>;
std::vector<std::vector<double>> hessian(const VecFn& f, const std::vector<double>& x, double h);

// floor(x + 0.5).
double round_half_up(double x);

// The mean time between failures from a virtual age with
// u = (v/eta)^beta: e^u (eta/beta) Gamma(1/beta) Q(1/beta, u); where that
// product is not finite (e^u overflows for u > 709.78 while the mean is
// finite), (eta/beta) u^a times the continued fraction of the upper
// incomplete gamma function, which is e^u Gamma(a, u) without forming e^u.
double mtbf_from(double u, double beta, double eta);

// scipy.stats.chi2.sf(x, df).
double chi2_sf(double x, double df);

}  // namespace qcore::tessar
