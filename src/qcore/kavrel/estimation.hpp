// Estimation test plans: the expected Fisher information of one unit of the
// three standardized location-scale laws (complete, or Type-I censored at a
// standardized point), the variance factor of an estimated quantile, and the
// sample size that estimates a percentile or a reliability to a target
// precision.
#pragma once
#include <optional>
#include <vector>

namespace qcore::kavrel {

inline constexpr double kEuler = 0.5772156649015329;
inline constexpr double kNCap = 10000000.0;

enum class LsKind { Sev, Normal, Logistic };
using Matrix2 = std::vector<std::vector<double>>;

// The information of one observation for sigma = 1, rows and columns
// (location, scale): each product of the failure scores integrated against
// the density over [-40, hi] with QUADPACK (limit 200, default tolerances),
// hi = 40 for a complete test or z_c, plus the censored unit's part. A point
// below -40 (or NaN) is refused ("estimate.kavrel.censoring_point_too_early"):
// no failure could be seen before it. A point beyond 40 where the survival is
// exactly 0 in double precision is the complete test: the censored part is 0
// and the integrals have converged long before.
Matrix2 ls_info(LsKind kind, std::optional<double> z_c);

// n Var(mu_hat + sigma_hat z_q) / sigma^2 from the inverse of ls_info
// (numpy's inverse: LinAlgError on a singular matrix); infinite where z_q^2
// leaves the double range.
double varfactor(LsKind kind, double z_q, std::optional<double> z_c);

// varfactor as an estimation plan uses it: the information of a Type-I
// censored test whose point lies so early that its matrix is not finite and
// positive definite in double precision (its entries underflow, or rounding
// leaves it indefinite), or whose variance factor is not a positive number,
// carries no usable information, and the plan is refused with the censoring
// point ("estimate.kavrel.censoring_point_too_early", (z_c)) where varfactor
// would give NaN or numpy's LinAlgError. The factor is infinite for a
// planned value whose standardized point is beyond about 1e154.
double plan_varfactor(LsKind kind, double z_q, std::optional<double> z_c);
// Its square root, finite also where the factor itself overflows (a
// standardized point beyond 1e154): |z_q| sqrt(v00 / z_q^2 + 2 v01 / z_q +
// v11) there.
double plan_root_varfactor(LsKind kind, double z_q, std::optional<double> z_c);

// The standardized quantile at p: "sev" ln(-ln(1 - p)) (-ln(1 - p) from
// log1p below p = 1e-4), "normal" the normal quantile, any other kind
// ln(p / (1 - p)); Python's errors at p = 0 or 1.
enum class ZKind { Sev, Normal, Other };
double z_of_p(ZKind kind, double p);

// The variance factor of ln t_p for a complete Weibull sample (units of
// sigma^2) from the closed-form smallest-extreme-value information matrix.
double sev_varfactor(double p);

// Standardized density of the kind at z; far in the right tail of "sev",
// where exp(z) leaves the double range, its limit 0.
double ls_density(LsKind kind, double z);

// The smallest n from 3 upward with prec(n) <= target, stopping at kNCap, for
// a precision that does not grow with n: prec(3) first (so that an error the
// first step of a linear search meets is met here too), then the formula's
// guess and its neighbours, bisection where they do not settle it. A NaN
// precision meets no target.
template <class Prec>
double smallest_n(const Prec& prec, double target, double guess);

}  // namespace qcore::kavrel

#include <cmath>

#include "qcore/kavrel/search.hpp"

namespace qcore::kavrel {

template <class Prec>
double smallest_n(const Prec& prec, double target, double guess) {
  // a precision that is not a number meets no target
  auto meets = [&](double n) { return prec(n) <= target; };
  if (meets(3.0)) return 3.0;
  if (!meets(kNCap)) return kNCap;
  // 3 fails and the cap meets: the answer lies in (3, cap]
  double lo = 3.0, hi = kNCap;
  if (std::isfinite(guess)) {
    const double g = std::fmin(std::fmax(std::ceil(guess), 4.0), kNCap);
    if (meets(g)) {
      hi = g;
      if (!meets(g - 1.0)) return g;
    } else {
      lo = g;
      if (g + 1.0 <= kNCap && meets(g + 1.0)) return g + 1.0;
    }
  }
  return bisect_whole(meets, lo, hi);
}

}  // namespace qcore::kavrel
