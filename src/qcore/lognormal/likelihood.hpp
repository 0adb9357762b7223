// The lognormal log-likelihood in the form the searches evaluate: the exact
// failures enter through their count, sum and centred sum of squares, so an
// evaluation costs one pass over the suspensions (and interval rows) only.
#pragma once
#include <cmath>
#include <vector>

#include "qcore/numerics/fsum.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/pairwise.hpp"
#include "qcore/numerics/passes.hpp"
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
      // numpy's pairwise sum of the squared deviations, formed block by block.
      const double m = ybar_;
      ss_ = num::pairwise_sum_of(yf.size(), [&yf, m](std::size_t i, std::size_t k, double* out) {
        for (std::size_t j = 0; j < k; ++j) out[j] = (yf[i + j] - m) * (yf[i + j] - m);
      });
    }
  }

  // The suspensions' terms are added exactly and rounded once
  // (num::ExactSum), so that the value's rounding does not grow with their
  // number; a term that is not finite makes it the plain sum.
  double operator()(double mu, double sigma) const {
    num::count_pass();
    const double ll = n_ > 0.0 ? failure_part(mu, sigma) - n_ * kHalfLn2Pi - sum_y_ : 0.0;
    num::ExactSum exact;
    double plain = 0.0;
    bool finite = true;
    for (double y : yc_) {
      const double l = sf::log_ndtr(-(y - mu) / sigma);
      plain += l;
      if (!std::isfinite(l)) finite = false;
      if (finite) exact.add(l);
    }
    return ll + (finite && std::isfinite(plain) ? exact.value() : plain);
  }

  // ll(mu, sigma) - ll(ref) near a reference point set by set_reference,
  // formed from the parameters' differences to it: with ds = sigma - s*
  // (exact for nearby doubles) and dmu = mu - mu*,
  //   failures: -ss (1/sigma^2 - 1/s*^2)/2 - n (a - b)(a + b)/2 - n log1p(ds/s*),
  //             a - b = (-dmu s* - d* ds)/(sigma s*), b = d*/s*, d* = ybar - mu*,
  //   suspension j: log_ndtr(u*_j + (dmu - u*_j ds)/sigma) - log_ndtr(u*_j).
  // ll itself is of order n and resolves changes only down to about n times
  // the machine epsilon; these differences stay accurate to their own size,
  // so a search can meet absolute tolerances far below that.
  void set_reference(double mu, double sigma) {
    ref_mu_ = mu;
    ref_sigma_ = sigma;
    ref_d_ = ybar_ - mu;
    ref_l_.resize(yc_.size());
    for (std::size_t j = 0; j < yc_.size(); ++j) ref_l_[j] = sf::log_ndtr(ref_u(j));
  }
  double shifted(double mu, double sigma) const {
    num::count_pass();
    const double dmu = mu - ref_mu_, ds = sigma - ref_sigma_, s0 = ref_sigma_;
    double ll = 0.0;
    if (n_ > 0.0) {
      const double inv2 = -ds * (sigma + s0) / (sigma * sigma * s0 * s0);
      const double amb = (-dmu * s0 - ref_d_ * ds) / (sigma * s0);
      const double apb = amb + 2.0 * (ref_d_ / s0);
      ll = -0.5 * ss_ * inv2 - 0.5 * n_ * amb * apb - n_ * std::log1p(ds / s0);
    }
    double s = 0.0;
    for (std::size_t j = 0; j < ref_l_.size(); ++j) {
      const double u = ref_u(j);
      s += sf::log_ndtr(u + (dmu - u * ds) / sigma) - ref_l_[j];
    }
    return ll + s;
  }

  // -ll in (mu, theta = ln sigma) with its gradient and Hessian, in one pass
  // over the suspensions. A suspension adds ln Phi(u), u = (mu - y)/sigma;
  // with the reversed Mills ratio m = phi(u)/Phi(u) (taken as exp of a log
  // difference, so it stays finite far in the lower tail):
  //   d/dmu = m/sigma, d/dtheta = -m u,
  //   d2/dmu2 = -m (u + m)/sigma^2, d2/dmu dtheta = (m u (u + m) - m)/sigma,
  //   d2/dtheta2 = m u - m (u + m) u^2.
  // scale: the sizes of the terms added up (the failures' terms, and each
  // suspension's ln Phi(u)).
  num::Taylor2 negll_taylor(double mu, double theta) const {
    num::count_pass();
    num::Taylor2 t;
    const double sigma = std::exp(theta);
    const double s2 = sigma * sigma;
    const double d = ybar_ - mu;
    const double q = n_ > 0.0 ? (ss_ + n_ * d * d) / s2 : 0.0;
    const double fail = n_ > 0.0 ? failure_part(mu, sigma) - n_ * kHalfLn2Pi - sum_y_ : 0.0;
    double v = 0.0, size = 0.0, g0 = 0.0, g1 = 0.0, h0 = 0.0, h1 = 0.0, h2 = 0.0;
    for (double y : yc_) {
      const double u = (mu - y) / sigma;
      const double l = sf::log_ndtr(u);
      double m, upm;  // the Mills ratio and u + m
      mills(u, l, m, upm);
      const double um = m * upm;
      v += l;
      size -= l;
      g0 += m;
      g1 -= m * u;
      h0 -= um;
      h1 += um * u - m;
      h2 += m * u - um * u * u;
    }
    t.f = -(fail + v);
    t.g[0] = -(n_ * d / s2 + g0 / sigma);
    t.g[1] = -(q - n_ + g1);
    t.h[0] = -(-n_ / s2 + h0 / s2);
    t.h[1] = -(-2.0 * n_ * d / s2 + h1 / sigma);
    t.h[2] = -(-2.0 * q + h2);
    t.scale = std::fabs(fail) + size;
    return t;
  }

 private:
  // The reversed Mills ratio m = phi(u)/Phi(u) and u + m, given
  // l = ln Phi(u). As exp of a log difference m keeps its relative precision
  // only to about eps u^2, and u + m (about -1/u far in the lower tail) is a
  // difference of two numbers near |u|: past u = -10 both come from the
  // continued fraction of the normal tail, 1/m = 1/(v + 1/(v + 2/(v + ...))),
  // v = -u, whose tail after the first level is u + m itself, so no digits
  // cancel (twenty levels reach double precision there). A start far out in
  // the tail (a spread of 1e-6 against suspensions a whole log unit away)
  // otherwise gets curvatures wrong by orders of magnitude.
  static void mills(double u, double l, double& m, double& upm) {
    if (u < -10.0) {
      const double v = -u;
      double t = 0.0;
      for (int k = 20; k >= 2; --k) t = k / (v + t);
      upm = 1.0 / (v + t);
      m = v + upm;
      return;
    }
    m = std::exp(-0.5 * u * u - kHalfLn2Pi - l);
    upm = u + m;
  }

  // The failures' terms that depend on (mu, sigma).
  double failure_part(double mu, double sigma) const {
    if (n_ == 0.0) return 0.0;
    const double d = ybar_ - mu;
    return -0.5 * (ss_ + n_ * d * d) / (sigma * sigma) - n_ * std::log(sigma);
  }

  // u*_j = -(y_j - mu*)/sigma* at the reference, formed afresh (the same
  // value every time) rather than stored.
  double ref_u(std::size_t j) const { return -(yc_[j] - ref_mu_) / ref_sigma_; }

  const std::vector<double>& yc_;
  double n_ = 0.0, sum_y_ = 0.0, ybar_ = 0.0, ss_ = 0.0;
  double ref_mu_ = 0.0, ref_sigma_ = 1.0, ref_d_ = 0.0;
  std::vector<double> ref_l_;
};

}  // namespace qcore::lognormal
