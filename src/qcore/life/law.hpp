// A life law compiled for evaluation: the family as an enum and its
// parameters as doubles, in the order the family names them. Built from a
// Durnop whose parameters are all present and numbers, once per compile of a
// diagram or a simulation (a Durnop is a mutable record, so the value is never
// kept across calls). Its evaluations are the very formulas of Durnop's own
// methods (one source, qcore/life/formulas.hpp), so both give the same
// doubles; only the lookups by name are gone.
#pragma once
#include <array>
#include <optional>

#include "qcore/life/durnop.hpp"

namespace qcore::life {

// The parameter names of a family, in slot order; count() of them are used.
struct ParamNames {
  std::array<const char*, 4> names;
  int count;
};
const ParamNames& param_names(Kind kind);

struct Law {
  Kind kind = Kind::Exponential;
  std::array<double, 4> p{};

  double reliability(double t) const;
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
std::optional<Law> compile_law(const Durnop& d);

}  // namespace qcore::life
