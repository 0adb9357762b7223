/*
 * Turns a family and its parameter values into reliability, density and unreliability at a time,
 * and weighted sums of these into a hazard rate and a cumulative hazard. The Component constructor
 * picks one of three branches, and every later evaluation switches on that choice. MixtureLaw
 * divides summed density by summed reliability for the rate, and reads the cumulative hazard from
 * whichever tail keeps its digits. Values travel by position, so the parameter order of the table
 * binds the constructor and density_limit_at_zero alike.
 */
#include "qcore/hazard/family.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/life/formulas.hpp"
#include "qcore/numerics/special.hpp"

namespace qcore::hazard {

namespace {
// Density times are raised to this floor because a log or a negative power of t has no finite
// value at 0.
constexpr double kProbe = 1e-300;
constexpr double kInf = std::numeric_limits<double>::infinity();
// sqrt(2 pi), as scipy's normal density divides by it.
constexpr double kSqrt2Pi = 2.5066282746310002;

// Keys are compared as strings, since == on two char pointers would compare addresses. A key the
// family lacks gives 0.
double value_of(const Family& family, const std::vector<double>& values, const char* key) {
  for (std::size_t i = 0; i < family.params.size(); ++i)
    if (std::string(family.params[i].key) == key) return values.at(i);
  return 0.0;
}
}  // namespace

const std::vector<Family>& families() {
  // Built once on the first call and never changed, so the pointers find_family returns into it
  // stay valid.
  static const std::vector<Family> table = {
      {"exponential", {{"lambda", "\u03bb", true}}},
      {"weibull", {{"beta", "\u03b2", true}, {"eta", "\u03b7", true}}},
      {"lindhove", {{"beta", "\u03b2", true}, {"eta", "\u03b7", true}, {"gamma", "\u03b3", false}}},
      {"lognormal", {{"mu", "\u03bc", false}, {"sigma", "\u03c3", true}}},
      {"gamma", {{"k", "k", true}, {"theta", "\u03b8", true}}},
      {"gumbel", {{"mu", "\u03bc", false}, {"sigma", "\u03c3", true}}},
      {"loglogistic", {{"mu", "\u03bc", false}, {"s", "s", true}}},
      {"normal", {{"mu", "\u03bc", false}, {"sigma", "\u03c3", true}}},
  };
  return table;
}

const Family* find_family(const std::string& name) {
  for (const Family& f : families())
    if (name == f.name) return &f;
  return nullptr;
}

Component::Component(const Family& family, const std::vector<double>& values) {
  const std::string name = family.name;
  // The normal needs only ndtr and exp and returns before model_ is filled in, so its branches
  // must not read model_.
  if (name == "normal") {
    kind_ = Kind::Normal;
    mu_ = values[0];
    sigma_ = values[1];
    z0_ = sf::ndtr(-(-mu_ / sigma_));  // the standard normal survival at -mu/sigma
    // Written as a negation so that a NaN mass is refused too. With mu = -40 and sigma = 1 the
    // mass underflows to 0 and the component is refused.
    if (!(z0_ > 0.0)) throw Refusal("core.hazard.family_mass_below_zero", {name});
    return;
  }
  model_.kind = name == "gumbel" ? "sev" : name;
  for (std::size_t i = 0; i < family.params.size(); ++i) model_.params.set(family.params[i].key, values[i]);
  model_.shape = name == "weibull" || name == "lindhove" ? value_of(family, values, "beta")
                 : name == "gamma"                        ? value_of(family, values, "k")
                                                          : 1.0;
  if (name == "gumbel") {
    kind_ = Kind::Gumbel;
    mu_ = values[0];
    sigma_ = values[1];
    // The survival at 0 of the untruncated law: mu = 0 gives exp(-1), about 0.368. Once mu / sigma
    // falls below about -6.6 it underflows to 0.
    z0_ = std::exp(-std::exp(-mu_ / sigma_));
    if (!(z0_ > 0.0)) throw Refusal("core.hazard.family_mass_below_zero", {name});
    return;
  }
  kind_ = Kind::Delegated;
}

double Component::reliability(double t) const {
  switch (kind_) {
    case Kind::Normal:
      // Dividing by the mass above 0 makes R exactly 1 at t = 0, where the numerator is z0_
      // itself.
      return sf::ndtr(-((t - mu_) / sigma_)) / z0_;
    case Kind::Gumbel: {
      const double x = std::max(t, kProbe);
      // Deep in the tail exp(z) overflows (the life model's math raises
      // there) while R has long underflowed to 0.
      if (std::isinf(std::exp((x - mu_) / sigma_))) return 0.0;
      return model_.reliability(x) / z0_;
    }
    case Kind::Delegated:
    default:
      return model_.reliability(t);
  }
}

double Component::density(double t) const {
  switch (kind_) {
    case Kind::Normal: {
      const double z = (t - mu_) / sigma_;
      return std::exp(-z * z / 2.0) / kSqrt2Pi / sigma_ / z0_;
    }
    case Kind::Gumbel: {
      const double x = std::max(t, kProbe);
      if (std::isinf(std::exp((x - mu_) / sigma_))) return 0.0;
      return model_.pdf(x) / z0_;
    }
    case Kind::Delegated:
    default:
      return model_.pdf(std::max(t, kProbe));
  }
}

double Component::unreliability(double t) const {
  switch (kind_) {
    case Kind::Normal:
      // Before time 0 the difference is negative and the clamp returns 0. A NaN passes through,
      // because std::max keeps its first argument when the comparison is false.
      return std::max(sf::ndtr((t - mu_) / sigma_) - sf::ndtr(-mu_ / sigma_), 0.0) / z0_;
    case Kind::Gumbel: {
      const double x = std::max(t, kProbe);
      const double p[] = {mu_, sigma_};
      return life::formula::truncated_cdf(life::Kind::Sev, [&p](int slot) { return p[slot]; }, x);
    }
    case Kind::Delegated:
    default:
      return t <= 0.0 ? 0.0 : model_.cdf(t);
  }
}

std::optional<double> density_limit_at_zero(const Family& family, const std::vector<double>& values) {
  const std::string name = family.name;
  // Near 0 these densities behave like t^(shape - 1), so they vanish, settle at 1 / scale or
  // diverge. Shape 1 with scale 50 gives 0.02.
  auto by_shape = [](double shape, double scale) {
    if (shape > 1.0) return 0.0;
    if (shape == 1.0) return 1.0 / scale;
    return kInf;
  };
  if (name == "exponential") return values[0];
  if (name == "weibull") return by_shape(values[0], values[1]);
  if (name == "lindhove") {
    if (values[2] > 0.0) return 0.0;
    return by_shape(values[0], values[1]);
  }
  if (name == "gamma") return by_shape(values[0], values[1]);
  if (name == "loglogistic") {
    // Here the power of t is 1/s - 1, so the cases run the other way: s = 0.5 gives 0, s = 2
    // diverges.
    const double s = values[1];
    if (s < 1.0) return 0.0;
    if (s == 1.0) return std::exp(-values[0]);
    return kInf;
  }
  if (name == "lognormal") return 0.0;
  return std::nullopt;
}

// expm1 keeps a tiny mass: for mu / sigma = 40 it is about 4e-18, which 1 - exp(...) would round
// to 0.
double gumbel_mass_below_zero(double mu, double sigma) { return -std::expm1(-std::exp(-mu / sigma)); }

MixtureLaw::MixtureLaw(std::vector<double> weights, std::vector<Component> components, std::optional<double> lam0)
    : w_(std::move(weights)), comps_(std::move(components)), lam0_(lam0) {}

double MixtureLaw::r_mix(double t) const {
  double s = 0.0;
  for (std::size_t i = 0; i < comps_.size(); ++i) s += w_[i] * comps_[i].reliability(t);
  return s;
}

double MixtureLaw::f_mix(double t) const {
  double s = 0.0;
  for (std::size_t i = 0; i < comps_.size(); ++i) s += w_[i] * comps_[i].density(t);
  return s;
}

void MixtureLaw::hazard(const double* t, double* out, std::size_t n) const {
  for (std::size_t i = 0; i < n; ++i) {
    // The probe time cannot stand for the limit at 0: a Weibull of shape 0.5 and scale 1 would
    // give about 5e149 there instead of infinity.
    if (lam0_ && t[i] == 0.0) {
      out[i] = *lam0_;
      continue;
    }
    double r = r_mix(t[i]);
    // Where R has underflowed, the floor avoids 0 / 0, so a vanished density gives a rate of 0.
    if (r < 1e-300) r = 1e-300;
    out[i] = f_mix(t[i]) / r;
  }
}

double MixtureLaw::cum_hazard(double t) const {
  double f = 0.0;
  for (std::size_t i = 0; i < comps_.size(); ++i) f += w_[i] * comps_[i].unreliability(t);
  if (f <= 0.5) return -std::log1p(-f);
  double r = r_mix(t);
  // The floor holds H to about 690.8 in the far tail, and the cap at 1 stops rounding from making
  // it negative. A NaN fails each comparison and comes out as NaN.
  if (r < 1e-300) r = 1e-300;
  if (r > 1.0) r = 1.0;
  return -std::log(r);
}

void MixtureLaw::cumulative(const double* t, double* out, std::size_t n) const {
  for (std::size_t i = 0; i < n; ++i) out[i] = cum_hazard(t[i]);
}

void MixtureLaw::reliability(const double* t, double* out, std::size_t n) const {
  for (std::size_t i = 0; i < n; ++i) out[i] = r_mix(t[i]);
}

}  // namespace qcore::hazard
