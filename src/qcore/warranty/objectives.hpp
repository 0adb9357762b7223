// The grouped likelihoods of the warranty families and their distribution
// functions. An objective keeps the rows with a failed or censored count
// (in input order) and maps a two-entry internal vector to minus the
// log-likelihood
//   - sum f ln(F(b) - F(a)) - sum c ln(1 - F(b)),
// or to kWall (1e12) alone as soon as an interval probability or a survival
// is not above 0; ln(1 - F(b)) is log1p(-F(b)) where F(b) < 1/2
// (log_survival). NaN passes through. Exponentials and powers beyond the
// double range are Python's OverflowError, a scale of exactly 0 in a
// division Python's ZeroDivisionError.
#pragma once
#include <string>
#include <vector>

#include "qcore/life/grouped.hpp"

namespace qcore::warranty {

using life::GroupedRow;

// The six families of the warranty fit.
enum class Dist { Weibull, Lognormal, Exponential, Loglogistic, Normal, Gamma };
// Exactly "weibull", "lognormal", "exponential", "loglogistic", "normal",
// "gamma"; false for anything else.
bool parse_dist(const std::string& name, Dist* out);
// The name of a family, as parse_dist reads it.
const char* dist_name(Dist dist);

// Rows with a failed or censored count, in input order.
std::vector<GroupedRow> kept_rows(const std::vector<GroupedRow>& rows);

// Weibull on (ln beta, ln eta): F(t) = -expm1(-(t/eta)^beta), F(a) = 0 for
// a <= 0; F(b) always by the formula.
class WeibullNegll {
 public:
  explicit WeibullNegll(const std::vector<GroupedRow>& rows) : rows_(kept_rows(rows)) {}
  double operator()(double t0, double t1) const;

 private:
  std::vector<GroupedRow> rows_;
};

// The families of the second builder. Any name but "loglogistic" and
// "normal" selects the gamma likelihood.
enum class Family { Loglogistic, Normal, Gamma };
Family family_of(const std::string& name);

// Loglogistic on (ln shape, ln scale): F(t) = 1/(1 + (t/scale)^-shape),
// 0 for t <= 0. Normal on (mu, ln sigma): F(t) = Phi((t - mu)/sigma) for
// every t (IEEE division: a sigma of 0 gives an infinite or NaN standard
// value). Gamma on (ln k, ln theta): F(t) = P(k, t/theta), 0 for t <= 0,
// NaN where k or theta is not above 0 (as scipy's distribution answers).
class FamilyNegll {
 public:
  FamilyNegll(const std::vector<GroupedRow>& rows, Family family) : rows_(kept_rows(rows)), family_(family) {}
  double operator()(double t0, double t1) const;
  Family family() const { return family_; }

 private:
  std::vector<GroupedRow> rows_;
  Family family_;
};

// Weibull, loglogistic or gamma (any other family reads as gamma) on
// (ln k, c), with k the shape and c = k ln(scale): the law of a shape near
// 0 and a scale beyond the doubles, whose logarithm is finite, in numbers
// that stay in range. Weibull F(t) = -expm1(-exp(k ln t - c)), loglogistic
// F(t) = 1 / (1 + exp(c - k ln t)), gamma F(t) = P(k, x) with ln x = ln t -
// c / k (x^k / Gamma(k + 1), its series' first term, to the last digit,
// where ln x < -600); F = 0 for t <= 0. The same likelihood as the
// family's own objective wherever both are defined; kWall as there.
class LogScaleNegll {
 public:
  LogScaleNegll(const std::vector<GroupedRow>& rows, Dist dist) : rows_(kept_rows(rows)), dist_(dist) {}
  double operator()(double ln_k, double c) const;

 private:
  std::vector<GroupedRow> rows_;
  Dist dist_;
};

// The distribution function of a fitted result in terms of its two
// parameters (p1, p2), with Python's float semantics: "normal" first, for
// every t; then 0.0 for t <= 0; then Weibull (and exponential), loglogistic,
// gamma; every other family is read as lognormal. A power (t / p2) ** p1
// past the doubles gives F's limit there (1, or 0 for the loglogistic law),
// not an overflow error.
double result_cdf(Dist dist, double p1, double p2, double t);
// The same for a family given by name (a record built by hand may hold any).
double result_cdf(const std::string& dist, double p1, double p2, double t);
// S(t) = 1 - F(t) of the same law from its right tail (exp(-(t/p2)^p1),
// 1/(1 + (t/p2)^p1), Q(p1, t/p2), Phi of minus the standard value; 1 at
// t <= 0 but for the normal law), so that a survival near 0 keeps the
// digits that 1 - F, with F near 1, has lost.
double result_sf(Dist dist, double p1, double p2, double t);
// F(b) - F(a), a <= b: from F where F(b) <= 1/2, else as S(a) - S(b), each
// difference taken on the side where the law's values are small.
double result_mass(Dist dist, double p1, double p2, double a, double b);
// A result's parameters as its analyses read them: p1 finite (above 0 where
// it is a shape: Weibull, exponential, loglogistic, gamma) and p2 (a scale
// or spread) a finite number above 0, else the refusal
// "estimate.warranty.result_law_must_be" (a record edited by hand). The
// family is named as the record holds it (any other name reads as
// lognormal).
void check_result_law(const std::string& dist, double p1, double p2);

}  // namespace qcore::warranty
