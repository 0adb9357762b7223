// Polynomial hazard rates with exact rational coefficients and series or
// parallel systems of them. The text front end (the term grammar) lives in
// the binding layer, which uses Python's own regular expressions and
// fraction literals; everything from the parsed terms on is here.
#pragma once
#include <string>
#include <vector>

#include "qcore/hazard/rational.hpp"

namespace qcore::hazard {

// Entry k is the coefficient of t^k.
using Poly = std::vector<Rational>;

// The highest power a hazard text may name: t^1001 and above are refused, so
// that a typed power cannot ask for a list of millions of coefficients.
constexpr long long kMaxPower = 1000;

struct Term {
  Rational coef;
  long long power = 0;
};

// Adds like powers and builds the list from power 0 to the highest power met
// (powers met keep their entry even when it cancels to zero). Refusal
// "core.hazard.the_hazard_is_identically" when every total is zero, else
// "core.hazard.hazard_coefficients_must_be" when one is negative.
Poly collect_terms(const std::vector<Term>& terms);

// The integral from 0 to t: one entry more, entry 0 zero. [] gives [0].
Poly integrate(const Poly& p);

// Sum of c_k * t**k in increasing power from 0.0 (the coefficients rounded
// once to doubles, to_double), t**k with Python's float power (OverflowError
// when a finite t**k overflows). Empty gives 0.0.
double eval_doubles(const std::vector<double>& c, double t);

// Highest power first: "(7/6)t^3 + (3/2)t^2 + 13t"; "" when all are zero.
std::string text(const Poly& p);

// A system of polynomial hazards, evaluated in double precision from the
// components' integrated coefficients rounded once to doubles.
class PolySystem {
 public:
  PolySystem(bool series, const std::vector<Poly>& lambdas);
  // R(t): exp(-sum H_i) in series; 1 - prod(1 - exp(-H_i)) otherwise (math.exp).
  double reliability(double t) const;
  // The same at any t >= 0, +inf included: a power of t past the doubles is
  // taken with its coefficient's exponent (zero coefficients add nothing),
  // where reliability raises Python's OverflowError. Equal to reliability
  // wherever that answers.
  double survival(double t) const;

 private:
  double evaluate(double t, bool unbounded) const;
  bool series_;
  std::vector<std::vector<double>> h_;  // integrated coefficients as doubles
};

struct SystemFigures {
  double mttf = 0.0, b10 = 0.0, median = 0.0;
};

// B10 and median by brentq on [1e-12, 1e6] where that brackets them, else on
// the bracket moved to the crossing (+inf where R stays above the level at
// every double, 0 where it is below it at the smallest); MTTF by QUADPACK
// on [0, inf) with 200 subintervals. When the median lies outside 2^-10 ..
// 2^12 all three are taken on the curve's own time scale (t = s u, s the
// power of two nearest the median): the search's absolute tolerance and
// QAGI's map t = (1 - x)/x do not resolve a curve far from the scale of 1.
SystemFigures system_figures(const PolySystem& sys);

// The exact cumulative hazard of a series system: the sum of the integrated
// components, entry by entry.
Poly series_cumulative(const std::vector<Poly>& lambdas);

}  // namespace qcore::hazard
