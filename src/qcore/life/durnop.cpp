/*
 * Evaluates the life laws in two forms that share the same formula templates. A Durnop record
 * keeps its parameters by name and looks them up at each evaluation, while a Law holds them as
 * plain doubles in numbered slots. Each form hands the templates a small reader from slot number
 * to value, and param_names fixes which name sits in which slot for both. compile_law goes from
 * record to Law and refuses values outside their domain on the way; to_durnop goes back. The
 * intervals, mean lives and average failure rates are worked out here on the record, from closed
 * forms with detours where intermediate values leave the double range.
 */
#include "qcore/life/durnop.hpp"

#include <cmath>
#include <string_view>

#include "qcore/errors.hpp"
#include "qcore/life/formulas.hpp"
#include "qcore/life/law.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::life {

namespace {
constexpr double kPi = formula::kPi;
// Euler's constant: the mean of the standard smallest-extreme-value law is its negative, which
// mttf uses for the sev family.
constexpr double kEuler = 0.5772156649015329;

// The record's parameter reader for its family's slots.
struct ByName {
  // Held by reference, so a reader must not outlive the record it was made from.
  const Params& params;
  Kind kind;
  // Initialized from kind, so it has to stay declared after it: members are initialized in
  // declaration order.
  const ParamNames& names = param_names(kind);
  // The slot must be below names.count, because the names after that are null.
  double operator()(int slot) const { return params.of(kind, names.names[static_cast<std::size_t>(slot)]); }
};
}  // namespace

// The order within a row is the slot numbering that ByName, BySlot and Law::p rely on, so
// reordering a row would feed the formulas the wrong values. The rows are static, which keeps the
// returned reference valid for the life of the program. For the Weibull row, slot 0 is beta and
// slot 1 is eta, and slots from count upward are padding.
const ParamNames& param_names(Kind kind) {
  constexpr Domain F = Domain::Finite, P = Domain::Positive;
  static const ParamNames nonconst{{"a", "b", "c", "t_stop"}, 4, {F, F, P, P}};
  static const ParamNames weibull{{"beta", "eta", nullptr, nullptr}, 2, {P, P, F, F}};
  static const ParamNames lognormal{{"mu", "sigma", nullptr, nullptr}, 2, {F, P, F, F}};
  static const ParamNames gamma{{"k", "theta", nullptr, nullptr}, 2, {P, P, F, F}};
  // The third parameter is a shift of the time axis, so any finite value is accepted, negative
  // ones included.
  static const ParamNames lindhove{{"beta", "eta", "gamma", nullptr}, 3, {P, P, F, F}};
  static const ParamNames sev{{"mu", "sigma", nullptr, nullptr}, 2, {F, P, F, F}};
  static const ParamNames logistic{{"mu", "s", nullptr, nullptr}, 2, {F, P, F, F}};
  static const ParamNames loglogistic{{"mu", "s", nullptr, nullptr}, 2, {F, P, F, F}};
  static const ParamNames exponential{{"lambda", nullptr, nullptr, nullptr}, 1, {P, F, F, F}};
  switch (kind) {
    case Kind::Nonconst: return nonconst;
    case Kind::Weibull: return weibull;
    case Kind::Lognormal: return lognormal;
    case Kind::Gamma: return gamma;
    case Kind::Lindhove: return lindhove;
    case Kind::Sev: return sev;
    case Kind::Logistic: return logistic;
    case Kind::Loglogistic: return loglogistic;
    case Kind::Exponential:
    default: return exponential;
  }
}

// Matches the exact lower-case name; "Weibull" with a capital gives nullopt.
std::optional<Kind> known_kind(std::string_view k) {
  // compared as views, which reject a name of another length at once (this
  // runs at every evaluation of a record)
  if (k == "nonconst") return Kind::Nonconst;
  if (k == "weibull") return Kind::Weibull;
  if (k == "lognormal") return Kind::Lognormal;
  if (k == "gamma") return Kind::Gamma;
  if (k == "lindhove") return Kind::Lindhove;
  if (k == "sev") return Kind::Sev;
  if (k == "logistic") return Kind::Logistic;
  if (k == "loglogistic") return Kind::Loglogistic;
  if (k == "exponential") return Kind::Exponential;
  return std::nullopt;
}

Kind kind_of(std::string_view k) {
  if (auto kind = known_kind(k)) return *kind;
  throw Refusal("estimate.durnop.model_kind_unknown", {std::string(k)});
}

const char* kind_name(Kind kind) {
  // Indexed by the integer value of the kind, so the names must follow the order of the
  // enumerators, and a new kind needs its entry at the matching place.
  static const char* const kinds[] = {"nonconst", "weibull", "lognormal", "gamma",      "lindhove",
                                      "sev",      "logistic", "loglogistic", "exponential"};
  return kinds[static_cast<int>(kind)];
}

void refuse_parameter(Kind kind, Domain d, const char* name, double v) {
  throw Refusal(d == Domain::Positive ? "estimate.durnop.model_parameter_must_be_positive"
                                      : "estimate.durnop.model_parameter_must_be_finite",
                {std::string(kind_name(kind)), std::string(name), v});
}

// Always throws, which Params::of relies on. The refusal carries the kind, the name looked for and
// the list of names the family reads, joined as in "'beta', 'eta' and 'gamma'".
void missing_parameter(Kind kind, std::string_view name) {
  const ParamNames& names = param_names(kind);
  std::string reads;
  for (int i = 0; i < names.count; ++i) {
    if (i > 0) reads += i + 1 == names.count ? " and " : ", ";
    reads += "'" + std::string(names.names[static_cast<std::size_t>(i)]) + "'";
  }
  throw Refusal("estimate.durnop.model_parameter_missing", {std::string(kind_name(kind)), std::string(name), reads})
      .as(Refusal::Type::Key);
}

void Durnop::check_domain() const {
  const Kind k = family();
  const ParamNames& names = param_names(k);
  for (int i = 0; i < names.count; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    const Params::Entry* found = params.find(names.names[slot]);
    // Stops without a word at the first missing or non-numeric parameter, leaving later slots
    // unchecked; reading that parameter raises its own, more exact error.
    if (!found || found->bad) return;
    if (!in_domain(names.domains[slot], found->value))
      refuse_parameter(k, names.domains[slot], names.names[slot], found->value);
  }
}

void check_domain(const Law& law) {
  const ParamNames& names = param_names(law.kind);
  for (int i = 0; i < names.count; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    if (!in_domain(names.domains[slot], law.p[slot]))
      refuse_parameter(law.kind, names.domains[slot], names.names[slot], law.p[slot]);
  }
}

// Overwrites an existing entry in place, so a name added through here occurs once and keeps its
// original position.
void Params::set(const std::string& name, double value, bool bad) {
  for (auto& e : entries)
    if (e.name == name) {
      e.value = value;
      e.bad = bad;
      return;
    }
  entries.push_back({name, value, bad});
}

bool Params::has(const std::string& name) const { return find(name) != nullptr; }

namespace {
// The value of a parameter found in params: a value that is not a number is
// a TypeError naming it.
double value_of(const Params::Entry& e) {
  if (e.bad) throw TypeError("parameter '" + e.name + "' must be a real number");
  return e.value;
}
}  // namespace

const Params::Entry* Params::find(std::string_view name) const {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

// Reports a missing name as a bare KeyError; of() raises the fuller refusal that also names the
// family and its parameters.
double Params::at(const std::string& name) const {
  if (const Entry* e = find(name)) return value_of(*e);
  throw KeyError(name);
}

double Params::of(Kind kind, std::string_view name) const {
  if (const Entry* e = find(name)) return value_of(*e);
  // No return is needed after this call, since it throws.
  missing_parameter(kind, name);
}

// Reads the names of the nonconst family whatever the record's own kind is.
double Durnop::ns(double t) const { return formula::ns(ByName{params, Kind::Nonconst}, t); }

double Durnop::reliability(double t) const {
  const Kind k = family();
  return formula::reliability(k, ByName{params, k}, [this](double x) { return ns(x); }, t);
}

double Durnop::cdf(double t) const {
  // Without its own reliability formula the cdf is the complement of reliability(), so the two
  // agree. The direct formula matters for small probabilities: a cdf of 1e-17 would come out as 0
  // from 1 - R.
  if (!own_reliability()) return 1.0 - reliability(t);
  const Kind k = family();
  return formula::cdf(k, ByName{params, k}, t);
}

double Durnop::pdf(double t) const {
  const Kind k = family();
  return formula::pdf(k, ByName{params, k}, [this](double x) { return reliability(x); }, t,
                      own_reliability());
}

double Durnop::hazard(double t) const {
  const Kind k = family();
  return formula::hazard(
      k, ByName{params, k}, [this](double x) { return reliability(x); },
      [this](double x) { return pdf(x); }, t, own_reliability() && own_pdf());
}

double Durnop::time_at_reliability(double r) const {
  // Written as a negated range test so that NaN is refused too.
  if (!(0 < r && r < 1)) throw Refusal::unformatted("estimate.durnop.target_reliability_must_be");
  const Kind k = family();
  return formula::time_at_reliability(k, ByName{params, k}, r);
}

// q is the failed fraction, so q = 0.1 asks for the time at reliability 0.9. The level is passed
// on whole, not just its r.
double Durnop::b_life(double q) const {
  const formula::Level level = formula::from_failed_fraction(q);
  if (!(0 < level.r && level.r < 1)) throw Refusal::unformatted("estimate.durnop.target_reliability_must_be");
  const Kind k = family();
  return formula::quantile(k, ByName{params, k}, level);
}

// ---- the compiled form ----

std::optional<Law> compile_law(const Durnop& d) {
  // Slots are handled in order and the first problem decides: a missing or non-numeric parameter
  // gives nullopt, a value outside its domain throws. After nullopt, evaluating the record itself
  // produces the error that names the parameter.
  Law law;
  law.kind = d.family();
  const ParamNames& names = param_names(law.kind);
  for (int i = 0; i < names.count; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    bool found = false;
    for (const auto& e : d.params.entries)
      if (e.name == names.names[slot]) {
        if (e.bad) return std::nullopt;
        if (!in_domain(names.domains[slot], e.value))
          refuse_parameter(law.kind, names.domains[slot], names.names[slot], e.value);
        law.p[slot] = e.value;
        found = true;
        break;
      }
    if (!found) return std::nullopt;
  }
  return law;
}

namespace {
// Reads straight from the array with no name search and no check. It refers to the Law's own
// storage, so it is only for use within a call.
struct BySlot {
  const std::array<double, 4>& p;
  double operator()(int slot) const { return p[static_cast<std::size_t>(slot)]; }
};
}  // namespace

double Law::reliability(double t) const {
  BySlot get{p};
  return formula::reliability(kind, get, [&get](double x) { return formula::ns(get, x); }, t);
}

double Law::cdf(double t) const { return formula::cdf(kind, BySlot{p}, t); }

double Law::truncated_cdf(double t) const { return formula::truncated_cdf(kind, BySlot{p}, t); }

double Law::pdf(double t) const {
  return formula::pdf(kind, BySlot{p}, [this](double x) { return reliability(x); }, t);
}

double Law::hazard(double t) const {
  return formula::hazard(
      kind, BySlot{p}, [this](double x) { return reliability(x); }, [this](double x) { return pdf(x); }, t);
}

double Law::time_at_reliability(double r) const {
  if (!(0 < r && r < 1)) throw Refusal::unformatted("estimate.durnop.target_reliability_must_be");
  return formula::time_at_reliability(kind, BySlot{p}, r);
}

// Carries over the kind and the named parameters only; a covariance or confidence bounds of an
// earlier record are not restored.
Durnop Law::to_durnop() const {
  Durnop d;
  d.kind = kind_name(kind);
  const ParamNames& names = param_names(kind);
  for (int i = 0; i < names.count; ++i) d.params.set(names.names[static_cast<std::size_t>(i)], p[static_cast<std::size_t>(i)]);
  return d;
}

// Gives nullopt where no interval can be formed. The Weibull interval is the delta method on ln B
// = ln eta + y / beta with y = ln(-ln(1 - q)), whose gradient in (beta, eta) is (-y / beta^2, 1 /
// eta). Working on the log scale makes the bounds B exp(-w) and B exp(w), so the lower one cannot
// fall below 0.
std::optional<std::pair<double, double>> Durnop::b_life_ci(double q) const {
  // The fractions b_life refuses are refused here too, before the logarithms
  // of 1 - q meet them: q <= 0, q >= 1, NaN, and a q so small that 1 - q
  // rounds to 1.
  const formula::Level level = formula::from_failed_fraction(q);
  if (!(0 < level.r && level.r < 1)) throw Refusal::unformatted("estimate.durnop.target_reliability_must_be");
  check_domain();
  // Two-sided normal quantile: ci_level = 0.95 gives ndtri(0.975), about 1.96.
  double z = sf::ndtri(0.5 + ci_level / 2.0);
  if (kind == "weibull" && cov) {
    double beta = param("beta"), eta = param("eta");
    double y = py::log(formula::neg_log_r(level));
    const auto& c = *cov;
    if (c.size() != 2 || c[0].size() != 2 || c[1].size() != 2)
      throw ValueError("the covariance of a Weibull model must be a 2x2 matrix of (beta, eta)");
    // y / beta^2 where beta^2 leaves the doubles (0 or +inf): its limit
    const double beta2 = std::pow(beta, 2);
    double g0 = formula::full(beta2) ? -y / beta2 : -y / beta / beta, g1 = py::div(1.0, eta);
    // (g . cov) . g, the order numpy's g @ cov @ g uses.
    double v0 = g0 * c[0][0] + g1 * c[1][0];
    double v1 = g0 * c[0][1] + g1 * c[1][1];
    double var = v0 * g0 + v1 * g1;
    // Rounding, or a matrix that is not positive semidefinite, can make the variance negative; it
    // then counts as 0 and the interval shrinks to the point B.
    double w = z * py::sqrt(py::max(var, 0.0));
    double B = b_life(q);
    // an upper bound beyond the largest double is +inf
    return std::make_pair(B * std::exp(-w), B * std::exp(w));
  }
  if (kind == "exponential") {
    for (const auto& [name, bounds] : ci) {
      if (name != "lambda") continue;
      const auto& [lo, hi] = bounds;
      // The life is y / lambda, so the upper rate bound gives the lower life bound. For q = 0.1, y
      // is about 0.10536, and rates from 0.001 to 0.002 give about 52.7 to 105.4. A missing or
      // zero bound gives no interval.
      if (lo && hi && *lo != 0.0 && *hi != 0.0) {
        double y = formula::neg_log_r(level);
        return std::make_pair(py::div(y, *hi), py::div(y, *lo));
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The mean lives in closed form. Where the exponential or the gamma function
// leaves the doubles the mean is taken through its logarithm, which gives
// +inf only where the mean itself lies beyond the largest double.
double Durnop::mttf() const {
  switch (family()) {
    case Kind::Nonconst: {
      double a = param("a"), b = param("b"), c = param("c"), T = param("t_stop");
      // The integral of a t^2 + b t + c over [0, T], divided by c. With a = 3, b = 2, c = 1, T = 2
      // it is (8 + 4 + 2) / 1 = 14, and the Horner form below gives 2 (2 (2 + 1) + 1) = 14 as
      // well.
      const double m = py::div(a * std::pow(T, 3) / 3.0 + b * std::pow(T, 2) / 2.0 + c * T, c);
      if (std::isfinite(m)) return m;
      // T^3 beyond the doubles: the same polynomial in Horner's form, whose
      // terms overflow only where the mean does
      return T * (T * ((a * T) / 3.0 + b / 2.0) / c + 1.0);
    }
    case Kind::Weibull: {
      double beta = param("beta"), eta = param("eta");
      // The mean is eta Gamma(1 + 1/beta): beta = 0.5 and eta = 100 give 100 Gamma(3) = 200.
      return formula::scaled_gamma(eta, 1.0 + py::div(1.0, beta));
    }
    case Kind::Lognormal: {
      double mu = param("mu"), sigma = param("sigma");
      return std::exp(mu + std::pow(sigma, 2) / 2.0);
    }
    case Kind::Gamma:
      return param("k") * param("theta");
    case Kind::Lindhove: {
      double beta = param("beta"), eta = param("eta"), gamma = param("gamma");
      return gamma + formula::scaled_gamma(eta, 1.0 + py::div(1.0, beta));
    }
    case Kind::Sev:
      // Can be zero or negative, as can the logistic mean and the shifted Weibull one, which is
      // why avg_failure_rate tests the sign.
      return param("mu") - kEuler * param("sigma");
    case Kind::Logistic:
      return param("mu");
    case Kind::Loglogistic: {
      double mu = param("mu"), s = param("s");
      // From s = 1 upward the tail falls too slowly for the mean to exist as a finite number; this
      // also keeps sin(pi s) above 0 below.
      if (s >= 1.0) return py::inf;
      const double e = std::exp(mu);
      if (formula::full(e)) return py::div(e * kPi * s, std::sin(kPi * s));
      // Matters where exp(mu) underflows: with mu = -746 it is 0, but for s = 0.999 the factor is
      // about 999 and the mean is still a representable subnormal number.
      return std::exp(mu + std::log(kPi * s / std::sin(kPi * s)));
    }
    case Kind::Exponential:
    default:
      return py::div(1.0, param("lambda"));
  }
}

// Averages the hazard over [0, MTTF], which is -ln R(m) / m. For the exponential law this is
// lambda itself.
double Durnop::avg_failure_rate() const {
  if (kind == "exponential") return param("lambda");
  const Kind f = family();
  if (f != Kind::Weibull) {
    // -ln R(m) / m, which needs only the mean life and the reliability; the
    // floor 1e-300 keeps the logarithm finite where R(m) is 0. Over a mean
    // life at or below 0 (a real-line or shifted law with most of its mass
    // before age 0) there is no interval [0, MTTF] to average over.
    const double m = mttf();
    // A NaN mean is let through here and not reported as a non-positive one.
    if (!(m > 0.0) && !std::isnan(m))
      throw Refusal("estimate.durnop.avg_failure_rate_needs_positive_mean", {std::string(kind_name(f)), m});
    const double r = reliability(m);
    return py::div(-py::log(py::max(r, 1e-300)), m);
  }
  double beta = param("beta"), eta = param("eta");
  double m = mttf();
  // For the Weibull law -ln R(m) is (m / eta)^beta, so no reliability is evaluated and no floor is
  // needed. With beta = 2 and eta = 100, m is about 88.62 and the rate about 0.00886.
  if (std::isfinite(m)) return py::div(1.0, m) * py::pow(py::div(m, eta), beta);
  // a mean life beyond the doubles: m^(beta - 1) / eta^beta through the
  // logarithm of the closed-form mean, ln m = ln eta + ln Gamma(1 + 1/beta)
  const double log_m = std::log(eta) + sf::gammaln(1.0 + 1.0 / beta);
  return std::exp((beta - 1.0) * log_m - beta * std::log(eta));
}

// Pairs a message key with the parameters that fill it, in the order the label shows them. The
// nonconst label leaves out t_stop.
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

// Reports the first value that is not finite, taking the parameters in stored order, then the
// shape, then the log-likelihood. The flags leave out the last two for callers that do not want
// them tested.
void require_finite_fit(const Durnop& m, bool with_shape, bool with_loglik) {
  auto refuse = [&m](const std::string& name, double v) {
    throw Refusal("estimate.durnop.fit_not_finite", {m.kind, name, v});
  };
  for (const auto& e : m.params.entries)
    if (!std::isfinite(e.value)) refuse(e.name, e.value);
  if (with_shape && !std::isfinite(m.shape)) refuse("shape", m.shape);
  if (with_loglik && !std::isfinite(m.loglik)) refuse("loglik", m.loglik);
}

}  // namespace qcore::life
