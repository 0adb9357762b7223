#include "qcore/life/durnop.hpp"

#include <cmath>
#include <string_view>

#include "qcore/errors.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::life {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kEuler = 0.5772156649015329;

// x ** y and math.exp(x) where an overflow means "beyond every double" and
// the formula around it has a limit there: +inf instead of OverflowError
// (a survival probability exp(-inf) or 1 / (1 + inf) is 0, not an error).
double pow_unbounded(double x, double y) {
  if (y == 0.0 || x == 1.0) return 1.0;
  if (std::isnan(x) || std::isnan(y)) return py::nan;
  const double r = std::pow(x, y);
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y) && x > 0.0) return r;
  return py::pow(x, y);  // its own errors elsewhere
}
double exp_unbounded(double x) { return std::exp(x); }

// ez / (s (1 + ez)^2), the logistic density in e^z, where the square may
// overflow although the quotient does not.
double logistic_density(double ez, double s) {
  if (std::isinf(ez) && ez > 0.0) return 0.0;
  const double q = 1 + ez;
  if (std::isinf(q * q)) return py::div(py::div(ez, s * q), q);
  return py::div(ez, s * py::pow(q, 2));
}
}  // namespace

Kind kind_of(const std::string& kind) {
  // compared as views, which reject a name of another length at once (this
  // runs at every evaluation of a law)
  const std::string_view k(kind);
  if (k == "nonconst") return Kind::Nonconst;
  if (k == "weibull") return Kind::Weibull;
  if (k == "lognormal") return Kind::Lognormal;
  if (k == "gamma") return Kind::Gamma;
  if (k == "lindhove") return Kind::Lindhove;
  if (k == "sev") return Kind::Sev;
  if (k == "logistic") return Kind::Logistic;
  if (k == "loglogistic") return Kind::Loglogistic;
  return Kind::Exponential;
}

void Params::set(const std::string& name, double value, bool bad) {
  for (auto& e : entries)
    if (e.name == name) {
      e.value = value;
      e.bad = bad;
      return;
    }
  entries.push_back({name, value, bad});
}

bool Params::has(const std::string& name) const {
  for (const auto& e : entries)
    if (e.name == name) return true;
  return false;
}

double Params::at(const std::string& name) const {
  for (const auto& e : entries)
    if (e.name == name) {
      if (e.bad) throw TypeError("parameter '" + name + "' must be a real number");
      return e.value;
    }
  throw KeyError(name);
}

double Durnop::ns(double t) const {
  double a = params.at("a"), b = params.at("b"), c = params.at("c");
  return a * t * t + b * t + c;
}

double Durnop::reliability(double t) const {
  if (t <= 0) return 1.0;
  switch (family()) {
    case Kind::Nonconst: {
      if (t >= params.at("t_stop")) return 0.0;
      double q = py::div(ns(t), params.at("c"));
      return py::min(py::max(q, 0.0), 1.0);
    }
    case Kind::Weibull: {
      double beta = params.at("beta"), eta = params.at("eta");
      return py::exp(-pow_unbounded(py::div(t, eta), beta));
    }
    case Kind::Lognormal: {
      double mu = params.at("mu"), sigma = params.at("sigma");
      return 1.0 - sf::ndtr(py::div(py::log(t) - mu, sigma));
    }
    case Kind::Gamma: {
      double k = params.at("k"), theta = params.at("theta");
      return sf::gammaincc(k, py::div(t, theta));
    }
    case Kind::Lindhove: {
      double beta = params.at("beta"), eta = params.at("eta"), gamma = params.at("gamma");
      if (t <= gamma) return 1.0;
      return py::exp(-pow_unbounded(py::div(t - gamma, eta), beta));
    }
    case Kind::Sev: {
      double mu = params.at("mu"), sigma = params.at("sigma");
      double z = py::div(t - mu, sigma);
      return py::exp(-exp_unbounded(z));
    }
    case Kind::Logistic: {
      double mu = params.at("mu"), s = params.at("s");
      double z = py::div(t - mu, s);
      return py::div(1.0, 1.0 + exp_unbounded(z));
    }
    case Kind::Loglogistic: {
      double mu = params.at("mu"), s = params.at("s");
      double z = py::div(py::log(t) - mu, s);
      return py::div(1.0, 1.0 + exp_unbounded(z));
    }
    case Kind::Exponential:
    default: {
      double lam = params.at("lambda");
      return py::exp(-lam * t);
    }
  }
}

double Durnop::pdf(double t) const {
  if (t <= 0) return 0.0;
  switch (family()) {
    case Kind::Nonconst: {
      if (t >= params.at("t_stop")) return 0.0;
      double a = params.at("a"), b = params.at("b"), c = params.at("c");
      return py::div(-(2 * a * t + b), c);
    }
    case Kind::Weibull: {
      double beta = params.at("beta"), eta = params.at("eta");
      // Past the age where R underflows to 0 the density is 0 too, also
      // where (t / eta)^(beta - 1) alone would overflow.
      const double r = reliability(t);
      if (r == 0.0) return 0.0;
      return py::div(beta, eta) * py::pow(py::div(t, eta), beta - 1) * r;
    }
    case Kind::Lognormal: {
      double mu = params.at("mu"), sigma = params.at("sigma");
      double z = py::div(py::log(t) - mu, sigma);
      return py::div(py::exp(-0.5 * z * z), t * sigma * std::sqrt(2 * kPi));
    }
    case Kind::Gamma: {
      double k = params.at("k"), theta = params.at("theta");
      double x = py::div(t, theta);
      return py::div(py::exp((k - 1) * py::log(x) - x - sf::gammaln(k)), theta);
    }
    case Kind::Lindhove: {
      double beta = params.at("beta"), eta = params.at("eta"), gamma = params.at("gamma");
      if (t <= gamma) return 0.0;
      double x = py::div(t - gamma, eta);
      const double r = py::exp(-pow_unbounded(x, beta));
      if (r == 0.0) return 0.0;
      return py::div(beta, eta) * py::pow(x, beta - 1) * r;
    }
    case Kind::Sev: {
      double mu = params.at("mu"), sigma = params.at("sigma");
      double z = py::div(t - mu, sigma);
      const double ez = exp_unbounded(z);
      if (std::isinf(ez)) return py::div(0.0, sigma);
      return py::div(py::exp(z - ez), sigma);
    }
    case Kind::Logistic: {
      double mu = params.at("mu"), s = params.at("s");
      double ez = exp_unbounded(py::div(t - mu, s));
      return logistic_density(ez, s);
    }
    case Kind::Loglogistic: {
      double mu = params.at("mu"), s = params.at("s");
      double ez = exp_unbounded(py::div(py::log(t) - mu, s));
      return logistic_density(ez, s * t);
    }
    case Kind::Exponential:
    default: {
      double lam = params.at("lambda");
      return lam * py::exp(-lam * t);
    }
  }
}

double Durnop::hazard(double t) const {
  Kind f = family();
  if (f == Kind::Sev) {
    double mu = params.at("mu"), sigma = params.at("sigma");
    return py::div(py::exp(py::div(t - mu, sigma)), sigma);
  }
  if (f == Kind::Logistic) {
    double mu = params.at("mu"), s = params.at("s");
    double z = py::div(t - mu, s);
    return py::div(1.0, s * (1 + exp_unbounded(-z)));
  }
  if (f == Kind::Loglogistic && t > 0) {
    double mu = params.at("mu"), s = params.at("s");
    double z = py::div(py::log(t) - mu, s);
    return py::div(1.0, s * t * (1 + exp_unbounded(-z)));
  }
  double r = reliability(t);
  if (r > 0) return py::div(pdf(t), r);
  return py::inf;
}

namespace {
const char* const kNeverFalls = "the survivor law never falls to the requested reliability at a positive age";
}  // namespace

double Durnop::time_at_reliability(double r) const {
  if (!(0 < r && r < 1)) throw Refusal::unformatted("estimate.durnop.target_reliability_must_be");
  switch (family()) {
    case Kind::Nonconst: {
      double a = params.at("a"), b = params.at("b"), c = params.at("c");
      double C = c * (1 - r);
      // A straight survivor line: its one root, which must lie at a positive
      // age like the roots of the parabola below (a rising line, b > 0,
      // never falls to r·c).
      if (a == 0) {
        const double x = py::div(-C, b);
        if (!(x > 0)) throw ValueError(kNeverFalls);
        return x;
      }
      double D = b * b - 4 * a * C;
      if (D < 0) D = 0.0;
      double sq = py::sqrt(D);
      double cands[2] = {py::div(-b - sq, 2 * a), py::div(-b + sq, 2 * a)};
      bool found = false;
      double best = 0.0;
      for (double x : cands)
        if (x > 0 && (!found || x < best)) {
          best = x;
          found = true;
        }
      if (!found) throw ValueError(kNeverFalls);
      return best;
    }
    case Kind::Weibull: {
      double beta = params.at("beta"), eta = params.at("eta");
      return eta * py::pow(-py::log(r), py::div(1.0, beta));
    }
    case Kind::Lognormal: {
      double mu = params.at("mu"), sigma = params.at("sigma");
      return py::exp(mu + sigma * sf::ndtri(1 - r));
    }
    case Kind::Gamma: {
      double k = params.at("k"), theta = params.at("theta");
      return theta * sf::gammaincinv(k, 1 - r);
    }
    case Kind::Lindhove: {
      double beta = params.at("beta"), eta = params.at("eta"), gamma = params.at("gamma");
      return gamma + eta * py::pow(-py::log(r), py::div(1.0, beta));
    }
    case Kind::Sev: {
      double mu = params.at("mu"), sigma = params.at("sigma");
      return mu + sigma * py::log(-py::log(r));
    }
    case Kind::Logistic: {
      double mu = params.at("mu"), s = params.at("s");
      return mu + s * py::log(py::div(1 - r, r));
    }
    case Kind::Loglogistic: {
      double mu = params.at("mu"), s = params.at("s");
      return py::exp(mu + s * py::log(py::div(1 - r, r)));
    }
    case Kind::Exponential:
    default: {
      double lam = params.at("lambda");
      return py::div(-py::log(r), lam);
    }
  }
}

std::optional<std::pair<double, double>> Durnop::b_life_ci(double q) const {
  double z = sf::ndtri(0.5 + ci_level / 2.0);
  if (kind == "weibull" && cov) {
    double beta = params.at("beta"), eta = params.at("eta");
    double y = py::log(-py::log(1 - q));
    const auto& c = *cov;
    if (c.size() != 2 || c[0].size() != 2 || c[1].size() != 2)
      throw ValueError("the covariance of a Weibull model must be a 2x2 matrix of (beta, eta)");
    double g0 = py::div(-y, py::pow(beta, 2)), g1 = py::div(1.0, eta);
    // (g . cov) . g, the order numpy's g @ cov @ g uses.
    double v0 = g0 * c[0][0] + g1 * c[1][0];
    double v1 = g0 * c[0][1] + g1 * c[1][1];
    double var = v0 * g0 + v1 * g1;
    double w = z * py::sqrt(py::max(var, 0.0));
    double B = b_life(q);
    return std::make_pair(B * py::exp(-w), B * py::exp(w));
  }
  if (kind == "exponential") {
    for (const auto& [name, bounds] : ci) {
      if (name != "lambda") continue;
      const auto& [lo, hi] = bounds;
      if (lo && hi && *lo != 0.0 && *hi != 0.0) {
        double y = -py::log(1 - q);
        return std::make_pair(py::div(y, *hi), py::div(y, *lo));
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

double Durnop::mttf() const {
  switch (family()) {
    case Kind::Nonconst: {
      double a = params.at("a"), b = params.at("b"), c = params.at("c"), T = params.at("t_stop");
      return py::div(a * py::pow(T, 3) / 3.0 + b * py::pow(T, 2) / 2.0 + c * T, c);
    }
    case Kind::Weibull: {
      double beta = params.at("beta"), eta = params.at("eta");
      return eta * py::gamma(1.0 + py::div(1.0, beta));
    }
    case Kind::Lognormal: {
      double mu = params.at("mu"), sigma = params.at("sigma");
      return py::exp(mu + py::pow(sigma, 2) / 2.0);
    }
    case Kind::Gamma:
      return params.at("k") * params.at("theta");
    case Kind::Lindhove: {
      double beta = params.at("beta"), eta = params.at("eta"), gamma = params.at("gamma");
      return gamma + eta * py::gamma(1.0 + py::div(1.0, beta));
    }
    case Kind::Sev:
      return params.at("mu") - kEuler * params.at("sigma");
    case Kind::Logistic:
      return params.at("mu");
    case Kind::Loglogistic: {
      double mu = params.at("mu"), s = params.at("s");
      if (s >= 1.0) return py::inf;
      return py::div(py::exp(mu) * kPi * s, std::sin(kPi * s));
    }
    case Kind::Exponential:
    default:
      return py::div(1.0, params.at("lambda"));
  }
}

double Durnop::avg_failure_rate() const {
  if (kind == "exponential") return params.at("lambda");
  Kind f = family();
  if (f == Kind::Lognormal || f == Kind::Gamma || f == Kind::Lindhove || f == Kind::Nonconst) {
    double m = mttf();
    double r = reliability(m);
    return py::div(-py::log(py::max(r, 1e-300)), m);
  }
  double beta = params.at("beta"), eta = params.at("eta");
  double m = mttf();
  return py::div(1.0, m) * py::pow(py::div(m, eta), beta);
}

std::pair<const char*, std::vector<const char*>> Durnop::label_spec() const {
  switch (family()) {
    case Kind::Nonconst: return {"estimate.durnop.non_constant_rate_ns", {"a", "b", "c"}};
    case Kind::Weibull: return {"estimate.durnop.weibull_g_g", {"beta", "eta"}};
    case Kind::Lognormal: return {"estimate.durnop.lognormal_g_g", {"mu", "sigma"}};
    case Kind::Gamma: return {"estimate.durnop.gamma_k_g_g", {"k", "theta"}};
    case Kind::Lindhove: return {"estimate.durnop.weibull_p_g_g", {"beta", "eta", "gamma"}};
    case Kind::Sev: return {"estimate.durnop.smallest_ev_g_g", {"mu", "sigma"}};
    case Kind::Logistic: return {"estimate.durnop.logistic_g_s_g", {"mu", "s"}};
    case Kind::Loglogistic: return {"estimate.durnop.loglogistic_g_s_g", {"mu", "s"}};
    case Kind::Exponential:
    default: return {"estimate.durnop.exponential_g", {"lambda"}};
  }
}

}  // namespace qcore::life
