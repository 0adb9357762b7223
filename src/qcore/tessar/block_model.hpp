// The generalized-renewal (virtual-age) block model as a block law: a Weibull
// cumulative hazard H(t) = (t/eta)^beta read at a virtual age that repairs
// advance by Kijima's rules (type I: v + q x; type II: q (v + x)).
#pragma once
#include <algorithm>
#include <cmath>

namespace qcore::tessar {

struct BlockModel {
  double beta = 1.0, eta = 1.0, q = 0.0;
  bool kijima_ii = false;

  double hazard_integral(double t) const { return std::pow(t / eta, beta); }
  // Survival of a new unit to age t (the exponent held at 700).
  double reliability(double t) const {
    if (t <= 0.0) return 1.0;
    return std::exp(-std::min(hazard_integral(t), 700.0));
  }
  // Survival over x further operating hours of a unit at virtual age v >= 0.
  // Past age eta, H(v + x) - H(v) is a difference of two large numbers that
  // keeps none of the digits of a short step (one below the spacing of v is
  // lost in v + x itself): there it is H(v) (e^(beta log1p(x/v)) - 1), in
  // logarithms where H(v) itself passes the largest double.
  double conditional(double v, double x) const {
    if (x <= 0.0) return 1.0;
    const double hv = hazard_integral(v);
    double dh;
    if (!(hv > 1.0))
      dh = hazard_integral(v + x) - hv;
    else if (std::isfinite(hv))
      dh = hv * std::expm1(beta * std::log1p(x / v));
    else
      dh = std::exp(beta * std::log(v / eta) + std::log(std::expm1(beta * std::log1p(x / v))));
    return std::exp(-std::min(dh, 700.0));
  }
  // The virtual age after a repair that followed x operating hours at age v.
  double advance(double v, double x) const {
    if (x < 0.0) x = 0.0;
    return kijima_ii ? q * (v + x) : v + q * x;
  }
};

}  // namespace qcore::tessar
