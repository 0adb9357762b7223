#include "qcore/kavrel/estimation.hpp"

#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/quad.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::kavrel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrt2Pi = 2.5066282746310002;  // numpy.sqrt(2 * numpy.pi)

// The density, survival and d(ln g)/dz of each standardized law, with
// scipy.stats' own formulas for the normal and logistic laws.
struct Law {
  LsKind kind;
  double g(double z) const {
    switch (kind) {
      case LsKind::Sev: return std::exp(z - std::exp(z));
      case LsKind::Normal: return std::exp(-z * z / 2.0) / kSqrt2Pi;
      default: {
        const double y = -std::fabs(z);
        return std::exp(y - 2.0 * sf::log1p(std::exp(y)));
      }
    }
  }
  double S(double z) const {
    switch (kind) {
      case LsKind::Sev: return std::exp(-std::exp(z));
      case LsKind::Normal: return sf::ndtr(-z);
      default: return sf::expit(-z);
    }
  }
  double psi(double z) const {
    switch (kind) {
      case LsKind::Sev: return 1.0 - std::exp(z);
      case LsKind::Normal: return -z;
      default: {
        const double m = std::fmin(z, 700.0);
        return (1.0 - std::exp(m)) / (1.0 + std::exp(m));
      }
    }
  }
};

// v00 + 2 z v01 + z^2 v11. Far out, where z^2 leaves the double range, the
// limit: z^2 (v00 / z^2 + 2 v01 / z + v11), a positive bracket for a
// positive definite v times z^2, infinite rather than an overflow or the
// NaN of inf - inf.
double quadratic(const npy::Matrix& v, double z) {
  const double direct = v[0][0] + 2.0 * z * v[0][1] + z * z * v[1][1];
  if (std::isfinite(direct) || std::isnan(z)) return direct;
  return (z * z) * (v[0][0] / z / z + 2.0 * v[0][1] / z + v[1][1]);
}

}  // namespace

Matrix2 ls_info(LsKind kind, std::optional<double> z_c) {
  if (z_c && !(*z_c >= -40.0)) throw Refusal("estimate.kavrel.censoring_point_too_early", {*z_c});
  const Law law{kind};
  // beyond the complete test's range with nothing surviving: complete
  if (z_c && *z_c > 40.0 && law.S(*z_c) == 0.0) z_c.reset();
  const double hi = z_c ? *z_c : 40.0;
  num::QuadOptions opt;
  opt.limit = 200;
  auto su = [&](double z) { return -law.psi(z); };
  auto ss = [&](double z) { return -(1.0 + z * law.psi(z)); };
  // where the density is exactly 0 the product is 0 (the score grows far
  // more slowly than the density falls)
  auto cell = [&](auto f) {
    return num::quad(
               [&](double z) {
                 const double gz = law.g(z);
                 return gz == 0.0 ? 0.0 : f(z) * gz;
               },
               -40.0, hi, opt)
        .value;
  };
  double i11 = cell([&](double z) { return su(z) * su(z); });
  double i12 = cell([&](double z) { return su(z) * ss(z); });
  double i22 = cell([&](double z) { return ss(z) * ss(z); });
  if (z_c) {
    const double zc = *z_c;
    const double sz = law.S(zc);
    if (sz > 0.0) {
      const double h = law.g(zc) / sz;
      i11 += sz * (h * h);
      i12 += sz * h * (zc * h);
      i22 += sz * ((zc * h) * (zc * h));
    }
  }
  return {{i11, i12}, {i12, i22}};
}

double varfactor(LsKind kind, double z_q, std::optional<double> z_c) {
  return quadratic(npy::inv(ls_info(kind, z_c)), z_q);
}

namespace {

// Finite, with diagonal entries in the normal range of doubles (an
// underflowed entry has lost its digits) and a correlation of the two
// scores below 1 in size, judged on the scaled entry so that tiny matrices
// are judged as well as ordinary ones.
bool positive_definite(const Matrix2& m) {
  const double a = m[0][0], b = m[0][1], c = m[1][1];
  if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(m[1][0]))) return false;
  const double tiny = std::numeric_limits<double>::min();
  if (!(a >= tiny && c >= tiny)) return false;
  return std::fabs(b / std::sqrt(a) / std::sqrt(c)) < 1.0;
}

}  // namespace

double plan_root_varfactor(LsKind kind, double z_q, std::optional<double> z_c) {
  const double vf = plan_varfactor(kind, z_q, z_c);
  if (std::isfinite(vf)) return std::sqrt(vf);
  // |z_q| sqrt(v00 / z_q^2 + 2 v01 / z_q + v11): finite while vf is not
  const npy::Matrix v = npy::inv(ls_info(kind, z_c));
  return std::fabs(z_q) * std::sqrt(v[0][0] / z_q / z_q + 2.0 * v[0][1] / z_q + v[1][1]);
}

double plan_varfactor(LsKind kind, double z_q, std::optional<double> z_c) {
  const Matrix2 info = ls_info(kind, z_c);
  const Refusal too_early("estimate.kavrel.censoring_point_too_early", {z_c ? *z_c : kNaN});
  if (!positive_definite(info)) throw too_early;
  npy::Matrix v;
  try {
    v = npy::inv(info);
  } catch (const LinAlgError&) {
    throw too_early;
  }
  const double vf = quadratic(v, z_q);
  // Infinite for a planned value far outside the law (a time whose
  // standardized point is beyond 1e154): its estimate has no precision.
  if (!(vf > 0.0)) throw too_early;
  return vf;
}

double z_of_p(ZKind kind, double p) {
  switch (kind) {
    case ZKind::Sev: return py::log(py::neg_log1m(p));
    case ZKind::Normal:
      if (!(p >= 0.0 && p <= 1.0)) return kNaN;
      return sf::ndtri(p);
    default: return py::log(py::div(p, 1.0 - p));
  }
}

double sev_varfactor(double p) {
  const double g12 = 1.0 - kEuler;
  const double g22 = M_PI * M_PI / 6.0 + g12 * g12;
  const npy::Matrix v = npy::inv({{1.0, g12}, {g12, g22}});
  return quadratic(v, z_of_p(ZKind::Sev, p));
}

double ls_density(LsKind kind, double z) {
  switch (kind) {
    // exp(z - exp(z)) is below the smallest double long before exp(z)
    // overflows
    case LsKind::Sev: return z > 700.0 ? 0.0 : std::exp(z - std::exp(z));
    default: return Law{kind}.g(z);
  }
}

}  // namespace qcore::kavrel
