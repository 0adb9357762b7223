// A life law compiled for evaluation: the family as an enum and its
// parameters as doubles, in the order the family names them. Built from a
// Durnop whose parameters are all present and numbers, once per compile of a
// diagram or a simulation (a Durnop is a mutable record, so the value is never
// kept across calls). Its evaluations are the very formulas of Durnop's own
// methods (one source, qcore/life/formulas.hpp), so both give the same
// doubles; only the lookups by name are gone.
#pragma once
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "qcore/life/durnop.hpp"

namespace qcore::life {

// What a parameter must be: a finite number (a location, a coefficient) or a
// finite number above 0 (a rate, shape, scale, spread or end of life).
enum class Domain { Finite, Positive };

// The parameter names of a family, in slot order; count() of them are used.
struct ParamNames {
  std::array<const char*, 4> names;
  int count;
  std::array<Domain, 4> domains;
};
const ParamNames& param_names(Kind kind);

// Whether v lies in the domain d.
inline bool in_domain(Domain d, double v) {
  return d == Domain::Positive ? (v > 0.0 && v <= std::numeric_limits<double>::max())
                               : (v >= -std::numeric_limits<double>::max() && v <= std::numeric_limits<double>::max());
}

// The refusal of parameter `name` of the kind at value v
// ("estimate.durnop.model_parameter_must_be_positive" or "..._must_be_finite",
// with the kind's name, the parameter's name and v).
[[noreturn]] void refuse_parameter(Kind kind, Domain d, const char* name, double v);
// The KeyError of parameter `name`, which a formula of the kind reads and the
// law's params lack ("estimate.durnop.model_parameter_missing", with the
// kind's name, the parameter's name and the names the kind reads).
[[noreturn]] void missing_parameter(Kind kind, std::string_view name);

struct Law {
  Kind kind = Kind::Exponential;
  std::array<double, 4> p{};

  double reliability(double t) const;
  // 1 - R(t) from the left tail (keeps the digits of a small F).
  double cdf(double t) const;
  // The cdf of the law left-truncated at age 0 (formula::truncated_cdf), for
  // a kind on the whole line (formula::on_the_line).
  double truncated_cdf(double t) const;
  double pdf(double t) const;
  double hazard(double t) const;
  // Refused like Durnop's for r outside (0, 1).
  double time_at_reliability(double r) const;
  // The Durnop this law was built from, as far as evaluation goes (kind and
  // parameters), for the routines that only a full record answers.
  Durnop to_durnop() const;
};

// The law of d, or nothing when one of its family's parameters is missing or
// not a number (such a model keeps the record's own route, which raises the
// record's own error when, and only when, a formula reads that parameter).
// Refused as d.check_domain() refuses: a kind outside the nine, or a parameter
// outside its domain before the first one missing.
std::optional<Law> compile_law(const Durnop& d);

// Refuses a law one of whose parameters lies outside its domain (the first,
// in the kind's order), as Durnop::check_domain does.
void check_domain(const Law& law);

}  // namespace qcore::life
