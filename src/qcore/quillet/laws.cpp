#include "qcore/quillet/laws.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/quillet/vec.hpp"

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
      // 1 - exp(-max(t, 0)/mean), as -expm1 to keep its relative digits
      // near 0; numpy's maximum keeps NaN.
      for (std::size_t i = 0; i < n; ++i) {
        const double c = std::isnan(t[i]) ? t[i] : (t[i] > 0.0 ? t[i] : 0.0);
        out[i] = -std::expm1(-c / mean);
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

NextLife::NextLife(double b, double e) : beta(b), eta(e), eta_beta(0.0), inv_beta(0.0), in_eta_units(false) {
  try {
    eta_beta = py::pow(e, b);
  } catch (const OverflowError&) {
    // every life drawn would be infinite or NaN: refused by name
    throw Refusal("core.quillet.scale_power_out_of_range", {e, b});
  }
  inv_beta = py::div(1.0, b);
  // eta**beta below the normal floats (eta well under an hour with a steep
  // shape) would make every life of a new machine 0: such a law takes every
  // life in units of eta instead (life_off_range).
  in_eta_units = !(eta_beta >= DBL_MIN);
}

namespace {
// Below this ratio E / v**beta the plain difference would lose more than a
// few bits (about log2(beta / ratio)).
constexpr double kNearV = 0.125;
constexpr std::size_t kLifeChunk = 512;
}  // namespace

// The next life where v**beta, eta**beta or their ratio left the normal
// floats (v near 0 or far beyond eta, eta far below an hour with a steep
// shape), from r = -ln u * (eta/v)**beta in logarithms: in units of eta.
double NextLife::life_off_range(double v, double log_u) const {
  if (log_u == 0.0) return 0.0;  // u = 1: no hazard to add
  const double log_r = std::log(-log_u) + beta * std::log(eta / v);
  if (log_r <= 0.0) {
    const double r = std::exp(log_r);
    // below the normal floats, x = v r / beta to the last place
    if (!(r >= DBL_MIN)) return std::exp(log_r + std::log(v / beta));
    return v * std::expm1(std::log1p(r) / beta);
  }
  // v far below its added hazard: the difference in units of eta
  return eta * std::pow(std::pow(v / eta, beta) - log_u, inv_beta) - v;
}

void NextLife::lives(const double* v, const double* vb, const double* log_u, double* x, std::size_t n) const {
  double root[kLifeChunk], r[kLifeChunk], w[kLifeChunk];
  std::uint32_t sel[kLifeChunk];
  for (std::size_t k0 = 0; k0 < n; k0 += kLifeChunk) {
    const std::size_t c = n - k0 < kLifeChunk ? n - k0 : kLifeChunk;
    const double *vc = v + k0, *vbc = vb + k0, *lu = log_u + k0;
    double* xc = x + k0;
    for (std::size_t j = 0; j < c; ++j) root[j] = vbc[j] - eta_beta * lu[j];
    vec::pow_scalar(root, inv_beta, root, c);
    // The plain difference, and the list of the machines for which it
    // cancels, with their E (kept without a branch: which they are is a coin
    // toss). x may be log_u's buffer: each ln u is read before its x is
    // written.
    std::size_t ns = 0;
    for (std::size_t j = 0; j < c; ++j) {
      const double vj = vc[j], vbj = vbc[j], luj = lu[j], E = 0.0 - eta_beta * luj;
      const bool normal = (vbj >= DBL_MIN) & (vbj <= DBL_MAX);
      // r = E / v**beta below the normal floats would lose its digits
      const bool tiny_ratio = E < DBL_MIN * vbj;
      xc[j] = root[j] - vj;
      r[ns] = E;
      sel[ns] = static_cast<std::uint32_t>(j);
      ns += (vj > 0.0) & (E <= kNearV * vbj) & normal & !tiny_ratio;
      if (((vj > 0.0) & (!normal | tiny_ratio)) | in_eta_units) [[unlikely]] xc[j] = life_off_range(vj, luj);
    }
    // r = E / v**beta; log1p(r) as ln(1 + r) * r / ((1 + r) - 1), good to a
    // few units in the last place, then expm1 of it over beta; both by
    // whole-array loops
    for (std::size_t i = 0; i < ns; ++i) {
      r[i] /= vbc[sel[i]];
      w[i] = 1.0 + r[i];
    }
    npy::native::log(w, root, ns);
    for (std::size_t i = 0; i < ns; ++i) {
      const double d = w[i] - 1.0;
      root[i] = (d == 0.0 ? r[i] : root[i] * (r[i] / d)) * inv_beta;
    }
    vec::expm1(root, root, ns);
    for (std::size_t i = 0; i < ns; ++i) xc[sel[i]] = vc[sel[i]] * root[i];
  }
}

void next_life(const NextLife& law, const double* v, const double* u, double* out, std::size_t n) {
  std::vector<double> vb(n);
  vec::pow_scalar(v, law.beta, vb.data(), n);
  npy::native::log(u, out, n);
  law.lives(v, vb.data(), out, out, n);
}

}  // namespace qcore::quillet
