// The fitted life distribution: nine kinds named by text, parameters looked up
// by name, and its evaluations. A kind outside the nine, and a parameter
// outside its kind's domain, are refused by the evaluations.
#pragma once
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qcore::life {

enum class Kind { Nonconst, Weibull, Lognormal, Gamma, Lindhove, Sev, Logistic, Loglogistic, Exponential };

// The family a kind name names, or nothing for a name outside the nine.
std::optional<Kind> known_kind(std::string_view name);
// The family a kind name names; a name outside the nine is refused
// ("estimate.durnop.model_kind_unknown", the name).
Kind kind_of(std::string_view name);
inline Kind kind_of(const std::string& name) { return kind_of(std::string_view(name)); }
// The kind's name as the record stores it.
const char* kind_name(Kind kind);

// Parameters by name. A value that is not a number is kept as "bad" and
// reported as a TypeError only when a formula reads it.
struct Params {
  struct Entry {
    std::string name;
    double value;
    bool bad;
  };
  std::vector<Entry> entries;

  void set(const std::string& name, double value, bool bad = false);
  bool has(const std::string& name) const;
  // The entry of `name`, or nullptr.
  const Entry* find(std::string_view name) const;
  // KeyError naming the parameter when it is missing.
  double at(const std::string& name) const;
  // The value of `name` read by a formula of a law of kind `kind`: a missing
  // entry is a KeyError whose text names the parameter and the kind
  // ("estimate.durnop.model_parameter_missing"), a value that is not a
  // number a TypeError naming it.
  double of(Kind kind, std::string_view name) const;
};

struct Durnop {
  std::string kind;
  Params params;
  double shape = 0.0;
  // ci: bounds per parameter, (lower, upper); either may be absent (None).
  std::vector<std::pair<std::string, std::pair<std::optional<double>, std::optional<double>>>> ci;
  std::optional<std::vector<std::vector<double>>> cov;
  double ci_level = 0.95;
  double loglik = std::numeric_limits<double>::quiet_NaN();
  long long n_units = 0;
  long long r_failures = 0;

  Kind family() const { return kind_of(kind); }
  // params.of(family(), name): a parameter a formula of the record's kind reads.
  double param(std::string_view name) const { return params.of(family(), name); }

  // Refuses a kind outside the nine, then the first of the kind's parameters,
  // in the kind's order, that lies outside its domain (a rate, shape, scale or
  // spread not a finite number > 0; a location not finite). It stops without a
  // word at the first parameter that is missing or not a number: the formula
  // that reads it raises the record's own KeyError or TypeError, where and
  // when the formula reads it.
  void check_domain() const;

  // The evaluations that others are built on are virtual: where they call
  // each other (cdf through reliability, the hazard quotient through
  // reliability and pdf, ...) they call the model's own, so a binding can
  // hand a caller's overriding methods back in.
  virtual ~Durnop() = default;
  // Whether reliability (with ns) and pdf are the record's own formulas: a
  // binding that hands a caller's overrides back in says which are not. Only
  // the record's own formulas let the density and the hazard take the
  // closed forms of the far tail where R has left the normal doubles.
  virtual bool own_reliability() const { return true; }
  virtual bool own_pdf() const { return true; }
  virtual double ns(double t) const;
  virtual double reliability(double t) const;
  // F(t): from the left tail of the record's own law (formula::cdf), so that
  // a small F keeps its digits; 1 - reliability(t) where reliability is not
  // the record's own (a caller's override).
  double cdf(double t) const;
  virtual double pdf(double t) const;
  double hazard(double t) const;
  virtual double time_at_reliability(double r) const;

  // The age by which the fraction q has failed: refused like
  // time_at_reliability for 1 - q outside (0, 1), else the kind's quantile
  // read from q itself where 1 - q would lose its digits (formula::quantile).
  virtual double b_life(double q) const;
  std::optional<std::pair<double, double>> b_life_ci(double q) const;
  virtual double mttf() const;
  double avg_failure_rate() const;

  // The catalogue key of the label and the parameter names filling it.
  std::pair<const char*, std::vector<const char*>> label_spec() const;
};

// The check every fitter makes of the model it answers with: each
// parameter, the shape (where the fit stores one: with_shape) and the
// log-likelihood (where it stores one: with_loglik) a finite number. The
// first that is not (an estimate past the doubles in the caller's unit, a
// shape 1/s of a scale below their reciprocal, ...) is refused with
// "estimate.durnop.fit_not_finite" (the kind, the name of the figure, its
// value): a fit answers with finite figures or not at all.
void require_finite_fit(const Durnop& m, bool with_shape = true, bool with_loglik = true);

}  // namespace qcore::life
