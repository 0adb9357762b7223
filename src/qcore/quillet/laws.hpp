// The elementary laws of the wear-out availability methods: the Weibull up
// time (mean life, hazard, survival, the conditional next life from a virtual
// age) and the three repair laws (distribution function and the repair time
// of one uniform). Scalar answers follow Python's float arithmetic (errors for
// a division by zero, a domain error or an overflow); the elementwise forms
// follow numpy's (NaN and inf propagate, nothing is raised).
#pragma once
#include <cstddef>
#include <string>

namespace qcore::quillet {

enum class RepairLaw { exponential, lognormal, fixed };

// The law named by `name` ("exponential", "lognormal", "fixed"); false for
// any other name.
bool repair_law_of(const std::string& name, RepairLaw* law);

// eta * Gamma(1/beta + 1) (ZeroDivisionError for beta = 0, math.gamma's
// errors otherwise).
double weibull_mttf(double beta, double eta);
// (beta/eta) * (max(t, 1e-12)/eta)**(beta - 1), Python float arithmetic.
double weibull_hazard(double beta, double eta, double t);

// exp(-(max(t, 0)/eta)**beta), elementwise.
void r_up(double beta, double eta, const double* t, double* out, std::size_t n);
inline double r_up1(double beta, double eta, double t);

// The lognormal location ln(mean) - sigma_log**2/2: the refusal
// "core.quillet.lognormal_mean_must_be" for a mean that is not above 0 (NaN
// included), "core.quillet.lognormal_sigma_out_of_range" where sigma_log**2
// passes the range of floats.
double lognormal_location(double mean, double sigma_log);

// G(t) of the law, elementwise.
void repair_cdf(RepairLaw law, double mean, double sigma_log, const double* t, double* out, std::size_t n);
// One repair time per uniform u, elementwise.
void repair_draw(RepairLaw law, double mean, double sigma_log, const double* u, double* out, std::size_t n);

// The Weibull life parameters that every next-life draw shares: eta**beta and
// 1/beta, formed once (the refusal "core.quillet.scale_power_out_of_range"
// where eta**beta overflows, Python's ZeroDivisionError for beta = 0).
struct NextLife {
  double beta, eta, eta_beta, inv_beta;
  bool in_eta_units;  // eta**beta is below the normal floats
  NextLife(double beta, double eta);
  // The next lives x = (v**beta + E)**(1/beta) - v, E = -eta**beta * ln u, of
  // n machines from their virtual ages v, v**beta (vb) and ln u (x may be
  // log_u's buffer). Where E is small against v**beta (a machine far past
  // eta) the difference would cancel: there x = v * expm1(log1p(r)/beta) with
  // r = E / v**beta, which keeps x's relative digits and never falls below 0.
  void lives(const double* v, const double* vb, const double* log_u, double* x, std::size_t n) const;

 private:
  double life_off_range(double v, double log_u) const;
};
// The same from v and u: ln u and v**beta first.
void next_life(const NextLife& law, const double* v, const double* u, double* out, std::size_t n);

}  // namespace qcore::quillet

#include <cmath>

namespace qcore::quillet {
inline double r_up1(double beta, double eta, double t) {
  const double c = t > 0.0 ? t : (std::isnan(t) ? t : 0.0);
  return std::exp(-std::pow(c / eta, beta));
}
}  // namespace qcore::quillet
