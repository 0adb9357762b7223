#include "qcore/warranty/objectives.hpp"

#include <cmath>

#include "qcore/life/formulas.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/warranty/lognormal_grouped.hpp"

namespace qcore::warranty {

namespace {
const std::pair<const char*, Dist> kNames[] = {
    {"weibull", Dist::Weibull}, {"lognormal", Dist::Lognormal},     {"exponential", Dist::Exponential},
    {"loglogistic", Dist::Loglogistic}, {"normal", Dist::Normal}, {"gamma", Dist::Gamma}};
}  // namespace

bool parse_dist(const std::string& name, Dist* out) {
  for (const auto& [n, d] : kNames)
    if (name == n) {
      *out = d;
      return true;
    }
  return false;
}

const char* dist_name(Dist dist) {
  for (const auto& [n, d] : kNames)
    if (d == dist) return n;
  return "";
}

std::vector<GroupedRow> kept_rows(const std::vector<GroupedRow>& rows) {
  std::vector<GroupedRow> kept;
  for (const auto& r : rows)
    if (r.failed != 0.0 || r.censored != 0.0) kept.push_back(r);
  return kept;
}

Family family_of(const std::string& name) {
  if (name == "loglogistic") return Family::Loglogistic;
  if (name == "normal") return Family::Normal;
  return Family::Gamma;
}

namespace {

// math.expm1: a finite argument whose result overflows is an OverflowError.
double py_expm1(double x) {
  const double r = std::expm1(x);
  if (std::isinf(r) && std::isfinite(x)) throw OverflowError("math range error");
  return r;
}

// scipy.stats.gamma.cdf(t, k, scale=theta) for t > 0; with upper, its
// survival function gamma.sf instead. Each keeps its digits where t / theta
// or the value leaves the normal doubles (the life law's gamma_cdf and
// gamma_sf).
double gamma_cdf(double t, double k, double theta, bool upper = false) {
  if (std::isnan(t)) return t;
  if (!(k > 0.0) || !(theta > 0.0)) return py::nan;
  const double x = t / theta;
  if (std::isnan(x)) return x;
  if (t <= 0.0) return upper ? 1.0 : 0.0;
  if (std::isinf(x)) return upper ? 0.0 : 1.0;
  return upper ? life::formula::gamma_sf(k, t, theta) : life::formula::gamma_cdf(k, t, theta);
}

// One pass over the kept rows with the family's F; the first interval
// probability or survival not above 0 returns the wall alone.
template <class F>
double negll_of(const std::vector<GroupedRow>& rows, bool floor_at_zero, F&& cdf) {
  num::count_pass();
  double sum = 0.0;
  for (const auto& r : rows) {
    const double Fa = (floor_at_zero && !(r.start > 0.0)) ? 0.0 : cdf(r.start);
    const double Fb = cdf(r.end);
    if (r.failed != 0.0) {
      const double p = Fb - Fa;
      if (p <= 0.0) return kWall;
      sum += r.failed * py::log(p);
    }
    if (r.censored != 0.0) {
      const double s = 1.0 - Fb;
      if (s <= 0.0) return kWall;
      sum += r.censored * log_survival(Fb, s);
    }
  }
  return -sum;
}

}  // namespace

double WeibullNegll::operator()(double t0, double t1) const {
  const double beta = py::exp(t0);
  const double eta = py::exp(t1);
  return negll_of(rows_, true, [&](double t) { return -py_expm1(-py::pow(py::div(t, eta), beta)); });
}

double FamilyNegll::operator()(double t0, double t1) const {
  switch (family_) {
    case Family::Loglogistic: {
      const double shape = py::exp(t0);
      const double scale = py::exp(t1);
      return negll_of(rows_, true, [&](double t) {
        if (t <= 0.0) return 0.0;
        return 1.0 / (1.0 + py::pow(py::div(t, scale), -shape));
      });
    }
    case Family::Normal: {
      const double mu = t0;
      const double sigma = py::exp(t1);
      return negll_of(rows_, false, [&](double t) { return sf::ndtr((t - mu) / sigma); });
    }
    case Family::Gamma:
    default: {
      const double k = py::exp(t0);
      const double theta = py::exp(t1);
      return negll_of(rows_, true, [&](double t) { return t <= 0.0 ? 0.0 : gamma_cdf(t, k, theta); });
    }
  }
}

double LogScaleNegll::operator()(double ln_k, double c) const {
  const double k = std::exp(ln_k);
  if (!(k > 0.0) || !std::isfinite(k)) return py::nan;
  return negll_of(rows_, true, [&](double t) {
    if (!(t > 0.0)) return 0.0;
    const double lt = std::log(t);
    switch (dist_) {
      case Dist::Weibull: return -std::expm1(-std::exp(k * lt - c));
      case Dist::Loglogistic: return sf::expit(k * lt - c);
      default: {
        const double lx = lt - c / k;
        if (lx < -600.0) return std::exp(k * lx - sf::gammaln(k + 1.0));
        return sf::gammainc(k, std::exp(lx));
      }
    }
  });
}

namespace {

// 1 / (1 + (t / p2)^e) for t > 0 (e = -p1: F, e = p1: S): as written where
// the value is a normal double; below that (where the power passes the
// largest double, at an age of 5e-324 or far past the scale) the logistic
// survival at e ln(t / p2), which keeps a subnormal value instead of 0.
double loglogistic_tail(double t, double p1, double p2, double e) {
  const double v = py::div(1.0, 1.0 + life::formula::ratio_power(t, p2, e));
  if (life::formula::full(v) || !(p1 > 0.0) || !(p2 > 0.0)) return v;
  return life::formula::logistic_sf(e * (std::log(t) - std::log(p2)));
}

}  // namespace

double result_cdf(Dist dist, double p1, double p2, double t) {
  if (dist == Dist::Normal) return sf::ndtr(py::div(t - p1, p2));
  if (t <= 0.0) return 0.0;
  // A power (t / scale) ** shape past the doubles is +inf, where F takes its
  // limit: 1 for the Weibull law, 0 for the loglogistic one. The power is
  // taken through logarithms where t / scale itself leaves the normal
  // doubles (life::formula::ratio_power).
  using life::formula::ratio_power;
  switch (dist) {
    case Dist::Weibull:
    case Dist::Exponential: return -py_expm1(-ratio_power(t, p2, p1));
    case Dist::Loglogistic: return loglogistic_tail(t, p1, p2, -p1);
    case Dist::Gamma: return gamma_cdf(t, p1, p2);
    default: return sf::ndtr(py::div(py::log(t) - p1, p2));
  }
}

double result_sf(Dist dist, double p1, double p2, double t) {
  if (dist == Dist::Normal) return sf::ndtr(py::div(p1 - t, p2));
  if (t <= 0.0) return 1.0;
  using life::formula::ratio_power;
  switch (dist) {
    case Dist::Weibull:
    case Dist::Exponential: return std::exp(-ratio_power(t, p2, p1));
    case Dist::Loglogistic: return loglogistic_tail(t, p1, p2, p1);
    case Dist::Gamma: return gamma_cdf(t, p1, p2, true);
    default: return sf::ndtr(py::div(p1 - py::log(t), p2));
  }
}

double result_mass(Dist dist, double p1, double p2, double a, double b) {
  const double Fb = result_cdf(dist, p1, p2, b);
  if (!(Fb > 0.5)) return Fb - result_cdf(dist, p1, p2, a);
  return result_sf(dist, p1, p2, a) - result_sf(dist, p1, p2, b);
}

void check_result_law(const std::string& dist, double p1, double p2) {
  Dist d;
  if (!parse_dist(dist, &d)) d = Dist::Lognormal;
  const bool shape = d != Dist::Lognormal && d != Dist::Normal;
  if (!(std::isfinite(p1) && (!shape || p1 > 0.0) && p2 > 0.0 && std::isfinite(p2)))
    throw Refusal("estimate.warranty.result_law_must_be", {dist, p1, p2});
}

double result_cdf(const std::string& dist, double p1, double p2, double t) {
  Dist d;
  if (!parse_dist(dist, &d)) d = Dist::Lognormal;
  return result_cdf(d, p1, p2, t);
}

}  // namespace qcore::warranty
