#include "qcore/quillet/laws.hpp"

#include <cmath>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::quillet {

bool repair_law_of(const std::string& name, RepairLaw* law) {
  if (name == "exponential") *law = RepairLaw::exponential;
  else if (name == "lognormal") *law = RepairLaw::lognormal;
  else if (name == "fixed") *law = RepairLaw::fixed;
  else return false;
  return true;
}

double weibull_mttf(double beta, double eta) { return eta * py::gamma(py::div(1.0, beta) + 1.0); }

double weibull_hazard(double beta, double eta, double t) {
  const double tt = py::max(t, 1e-12);
  return py::div(beta, eta) * py::pow(py::div(tt, eta), beta - 1.0);
}

void r_up(double beta, double eta, const double* t, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = r_up1(beta, eta, t[i]);
}

double lognormal_location(double mean, double sigma_log) {
  if (!(mean > 0.0)) throw Refusal("core.quillet.lognormal_mean_must_be", {mean});
  double s2 = 0.0;
  try {
    s2 = py::pow(sigma_log, 2.0);
  } catch (const OverflowError&) {
    throw Refusal("core.quillet.lognormal_sigma_out_of_range", {sigma_log});
  }
  return py::log(mean) - s2 / 2.0;
}

void repair_cdf(RepairLaw law, double mean, double sigma_log, const double* t, double* out, std::size_t n) {
  switch (law) {
    case RepairLaw::exponential:
      // 1 - exp(-max(t, 0)/mean); numpy's maximum keeps NaN.
      for (std::size_t i = 0; i < n; ++i) {
        const double c = std::isnan(t[i]) ? t[i] : (t[i] > 0.0 ? t[i] : 0.0);
        out[i] = 1.0 - std::exp(-c / mean);
      }
      return;
    case RepairLaw::fixed:
      for (std::size_t i = 0; i < n; ++i) out[i] = t[i] >= mean ? 1.0 : 0.0;
      return;
    case RepairLaw::lognormal: {
      const double mu = lognormal_location(mean, sigma_log);
      // Times at or below 0 take the logarithm of 1 and are set to 0 after.
      for (std::size_t i = 0; i < n; ++i) out[i] = t[i] <= 0.0 ? 1.0 : t[i];
      npy::native::log(out, out, n);
      for (std::size_t i = 0; i < n; ++i) {
        const double g = sf::ndtr((out[i] - mu) / sigma_log);
        out[i] = t[i] <= 0.0 ? 0.0 : g;
      }
      return;
    }
  }
}

void repair_draw(RepairLaw law, double mean, double sigma_log, const double* u, double* out, std::size_t n) {
  switch (law) {
    case RepairLaw::exponential: {
      npy::native::log(u, out, n);
      const double m = -mean;
      for (std::size_t i = 0; i < n; ++i) out[i] = m * out[i];
      return;
    }
    case RepairLaw::fixed:
      for (std::size_t i = 0; i < n; ++i) out[i] = mean;
      return;
    case RepairLaw::lognormal: {
      const double mu = lognormal_location(mean, sigma_log);
      for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(mu + sigma_log * sf::ndtri(u[i]));
      return;
    }
  }
}

NextLife::NextLife(double b, double eta) : beta(b), eta_beta(0.0), inv_beta(0.0) {
  try {
    eta_beta = py::pow(eta, b);
  } catch (const OverflowError&) {
    // every life drawn would be infinite or NaN: refused by name
    throw Refusal("core.quillet.scale_power_out_of_range", {eta, b});
  }
  inv_beta = py::div(1.0, b);
}

double NextLife::from_log(double v, double log_u) const {
  return std::pow(std::pow(v, beta) - eta_beta * log_u, inv_beta) - v;
}

void next_life(const NextLife& law, const double* v, const double* u, double* out, std::size_t n) {
  npy::native::log(u, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = law.from_log(v[i], out[i]);
}

}  // namespace qcore::quillet
