/*
 * Answers the out-of-domain and limiting arguments directly and leaves the remaining values to the
 * special functions in qcore::sf.
 */
#include "qcore/numerics/dist.hpp"

#include <cmath>
#include <limits>

#include "qcore/numerics/special.hpp"

namespace qcore::dist {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

double chi2_ppf(double q, double df) {
  // The negated test also catches a NaN df.
  if (!(df > 0.0)) return kNaN;
  if (q == 0.0) return 0.0;
  if (q == 1.0) return kInf;
  if (!(0.0 < q && q < 1.0)) return kNaN;
  return 2.0 * sf::gammaincinv(df / 2.0, q);
}

double chi2_cdf(double x, double df) {
  if (!(df > 0.0) || std::isnan(x)) return kNaN;
  if (x == kInf) return 1.0;
  // NaN and +inf have already returned, so this takes zero, negatives and -inf.
  if (!(x > 0.0)) return 0.0;
  return sf::chdtr(df, x);
}

double norm_cdf(double x) {
  if (std::isnan(x)) return kNaN;
  if (x == kInf) return 1.0;
  if (x == -kInf) return 0.0;
  return sf::ndtr(x);
}

}  // namespace qcore::dist
