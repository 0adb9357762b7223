#include "qcore/warranty/postfit.hpp"

#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::warranty {

namespace {

// scipy.stats.gamma.ppf(q, k, scale=scale) for 0 < q < 1.
double gamma_ppf(double q, double k, double scale) {
  if (!(k > 0.0) || !(scale > 0.0)) return py::nan;
  return sf::gammaincinv(k, q) * scale + 0.0;
}

}  // namespace

void check_reserve_cost(double cost_claim) {
  if (!(cost_claim > 0.0) || !std::isfinite(cost_claim))
    throw Refusal::unformatted("estimate.warranty.cost_per_claim_must");
}

LengthDesign warranty_length(const std::string& dist, double p1, double p2, const num::Matrix& cov, double ci,
                             double q, double cost_claim) {
  if (!(0.0 < q && q < 0.5)) throw Refusal::unformatted("estimate.warranty.target_claim_fraction_must");
  if (!std::isfinite(cost_claim)) throw Refusal::unformatted("estimate.warranty.cost_per_claim_must");
  double t_w = 0.0, g0 = 0.0, g1 = 1.0;
  // ln t_w where the family gives it directly: the bounds of a tiny target
  // are read from it when t_w itself underflows.
  double log_tw = std::numeric_limits<double>::quiet_NaN();
  bool additive = false;
  if (dist == "weibull" || dist == "exponential") {
    const double cum_hazard = py::neg_log1m(q);
    t_w = p2 * py::pow(cum_hazard, py::div(1.0, p1));
    g0 = py::div(-py::log(cum_hazard), p1);
    log_tw = std::log(p2) - g0;
  } else if (dist == "loglogistic") {
    t_w = p2 * py::pow(q / (1.0 - q), py::div(1.0, p1));
    g0 = py::div(-py::log(q / (1.0 - q)), p1);
    log_tw = std::log(p2) - g0;
  } else if (dist == "gamma") {
    t_w = gamma_ppf(q, p1, p2);
    const double lk = py::log(p1);
    const double s = 1e-05 * py::max(1.0, std::fabs(lk));
    const double k_up = py::exp(lk + s), k_down = py::exp(lk - s);
    const double q_up = gamma_ppf(q, k_up, 1.0);
    const double q_down = gamma_ppf(q, k_down, 1.0);
    if (q_up > 0.0 && q_down > 0.0) {
      g0 = (py::log(q_up) - py::log(q_down)) / (2.0 * s);
    } else {
      // A quantile that underflows to 0 (a tiny target under a small
      // shape): far in the lower tail P(k, x) = x^k / Gamma(k + 1) to first
      // order, so ln x = (ln q + ln Gamma(k + 1)) / k, which stays finite.
      auto log_quantile = [q](double k) { return (std::log(q) + std::lgamma(k + 1.0)) / k; };
      g0 = (log_quantile(k_up) - log_quantile(k_down)) / (2.0 * s);
    }
  } else if (dist == "normal") {
    const double z = sf::ndtri(q);
    t_w = p1 + p2 * z;
    g0 = 1.0;
    g1 = p2 * z;
    additive = true;
    if (t_w <= 0.0) throw Refusal::unformatted("estimate.warranty.the_fitted_normal_places");
  } else {
    const double z = sf::ndtri(q);
    t_w = py::exp(p1 + p2 * z);
    log_tw = p1 + p2 * z;
    g0 = 1.0;
    g1 = p2 * z;
  }
  const double r0 = g0 * cov[0][0] + g1 * cov[1][0];
  const double r1 = g0 * cov[0][1] + g1 * cov[1][1];
  const double v = r0 * g0 + r1 * g1;
  const double h = sf::ndtri(0.5 + ci / 2.0) * std::sqrt(py::max(v, 0.0));
  LengthDesign d;
  d.target = q;
  d.t_w = t_w;
  if (additive) {
    d.t_lo = py::max(t_w - h, 0.0);
    d.t_hi = t_w + h;
  } else {
    // A time or a band factor past the doubles (a tiny target's wide band):
    // the bounds taken through logarithms, limits only where they truly pass
    // the doubles.
    const bool in_range = t_w > 0.0 && std::isfinite(t_w) && std::isfinite(std::exp(h));
    const double lt = std::isnan(log_tw) ? std::log(t_w) : log_tw;
    d.t_lo = in_range ? t_w * std::exp(-h) : std::exp(lt - h);
    d.t_hi = in_range ? t_w * std::exp(h) : std::exp(lt + h);
  }
  d.claims_per_1000 = 1000.0 * q;
  d.cost_per_1000 = 1000.0 * q * cost_claim;
  return d;
}

}  // namespace qcore::warranty
