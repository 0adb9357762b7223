// Hazard laws from named life families: the family table, one component
// (a family with validated parameters, its reliability and density), the
// analytic right limit of a family's density at 0, and the law of a
// weighted mixture of components, whose cumulative hazard and hazard rate
// are derived from the mixture's reliability and density.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qcore/hazard/object.hpp"
#include "qcore/life/durnop.hpp"

namespace qcore::hazard {

struct FamilyParam {
  const char* key;
  const char* symbol;  // shown in messages
  bool positive;       // must be > 0
};

struct Family {
  const char* name;
  std::vector<FamilyParam> params;
};

// The eight families, in table order.
const std::vector<Family>& families();
// The family of a normalised name (trimmed, lower case), or null.
const Family* find_family(const std::string& name);

// One family with its parameters (validated by the caller, in table order):
// six families evaluated by the life model Durnop under their own kind, the
// Gumbel as the life model's "sev" left-truncated at 0, and the normal
// truncated at 0. Refusal "core.hazard.family_mass_below_zero" (family) when
// a truncated family has no mass above 0 in double precision.
class Component {
 public:
  Component(const Family& family, const std::vector<double>& values);
  // Reliability and density at one time. The delegated families read the
  // life model as it stands (R = 1 for t <= 0); their density, and both
  // functions of the Gumbel, are taken at max(t, 1e-300).
  double reliability(double t) const;
  double density(double t) const;
  // The unreliability from the left tail, with its relative digits where it
  // is small: the life model's cdf, the Gumbel's -expm1 of its cumulative
  // hazard exp(-mu/sigma) expm1(t/sigma), the normal's mass between 0 and t.
  double unreliability(double t) const;
  bool keeps_shape() const { return kind_ == Kind::Normal; }

 private:
  enum class Kind { Delegated, Gumbel, Normal };
  Kind kind_;
  life::Durnop model_;
  double mu_ = 0.0, sigma_ = 1.0, z0_ = 1.0;
};

// The right limit f(0+) of a family's density (+inf where it diverges), or
// none for the normal and the Gumbel, continuous at 0+. values in table order.
std::optional<double> density_limit_at_zero(const Family& family, const std::vector<double>& values);

// The probability mass that an untruncated Gumbel puts below 0.
double gumbel_mass_below_zero(double mu, double sigma);

// A weighted mixture: R = sum w_i R_i, f = sum w_i f_i (summed from 0 in
// entry order), lambda = f / max(R, 1e-300), lambda(0) = lam0 where given.
// H = -ln R read from the side that keeps its digits: -log1p(-F) with
// F = sum w_i F_i while F <= 1/2 (where R is near 1, and -ln R would be
// -ln(1 - F) after F lost its digits in 1 - F), else -ln(clip(R, 1e-300, 1)).
class MixtureLaw : public Law {
 public:
  MixtureLaw(std::vector<double> weights, std::vector<Component> components, std::optional<double> lam0);
  void hazard(const double* t, double* out, std::size_t n) const override;
  void cumulative(const double* t, double* out, std::size_t n) const override;
  void reliability(const double* t, double* out, std::size_t n) const override;

 private:
  double r_mix(double t) const;
  double f_mix(double t) const;
  double cum_hazard(double t) const;
  std::vector<double> w_;
  std::vector<Component> comps_;
  std::optional<double> lam0_;
};

}  // namespace qcore::hazard
