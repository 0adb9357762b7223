// The lognormal log-likelihood in the form the searches evaluate: the exact
// failures enter through their count, sum and centred sum of squares, so an
// evaluation costs one pass over the suspensions (and interval rows) only.
#pragma once
#include <cmath>
#include <vector>

#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/special.hpp"

namespace qcore::lognormal {

// 0.5 ln(2 pi), the normal density's constant.
inline const double kHalfLn2Pi = 0.5 * std::log(2.0 * 3.141592653589793);

// ll(mu, sigma) of failures yf and suspensions yc (natural logarithms):
//   -(ss + n (ybar - mu)^2) / (2 sigma^2) - n ln sigma - n ln(2 pi)/2 - sum yf
//   + sum_c log_ndtr(-(yc - mu)/sigma)
// which equals the term-by-term sum to rounding (with less cancellation).
class CensoredLoglik {
 public:
  CensoredLoglik(const std::vector<double>& yf, const std::vector<double>& yc) : yc_(yc) {
    n_ = static_cast<double>(yf.size());
    if (!yf.empty()) {
      sum_y_ = npy::sum(yf);
      ybar_ = sum_y_ / n_;
      std::vector<double> d2(yf.size());
      for (std::size_t i = 0; i < yf.size(); ++i) d2[i] = (yf[i] - ybar_) * (yf[i] - ybar_);
      ss_ = npy::sum(d2);
    }
  }

  double operator()(double mu, double sigma) const {
    double ll = 0.0;
    if (n_ > 0.0) {
      const double d = ybar_ - mu;
      ll = -0.5 * (ss_ + n_ * d * d) / (sigma * sigma) - n_ * std::log(sigma) - n_ * kHalfLn2Pi - sum_y_;
    }
    double s = 0.0;
    for (double y : yc_) s += sf::log_ndtr(-(y - mu) / sigma);
    return ll + s;
  }

 private:
  const std::vector<double>& yc_;
  double n_ = 0.0, sum_y_ = 0.0, ybar_ = 0.0, ss_ = 0.0;
};

}  // namespace qcore::lognormal
