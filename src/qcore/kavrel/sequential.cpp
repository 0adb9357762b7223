#include "qcore/kavrel/sequential.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/kavrel/demo.hpp"
#include "qcore/kavrel/search.hpp"
#include "qcore/numerics/sf_loops.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::kavrel {

namespace {

constexpr long long kFixedMax = 100000;
constexpr std::size_t kBlock = 512;

// Wald's average sample number: the expected log-likelihood ratio at the
// decision over its expected increase per trial (or per test hour).
double wald_numerator(double alpha, double beta_risk, double p_accept) {
  return p_accept * py::log(beta_risk / (1.0 - alpha)) + (1.0 - p_accept) * py::log((1.0 - beta_risk) / alpha);
}

// A ufunc loop over n elements of three equal-length arrays.
void run_loop(const sf::Loop& loop, const double* a, const double* b, const double* c, double* out, std::size_t n) {
  char* args[4] = {reinterpret_cast<char*>(const_cast<double*>(a)), reinterpret_cast<char*>(const_cast<double*>(b)),
                   reinterpret_cast<char*>(const_cast<double*>(c)), reinterpret_cast<char*>(out)};
  const std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
  const std::intptr_t steps[4] = {sizeof(double), sizeof(double), sizeof(double), sizeof(double)};
  loop.fn(args, dims, steps, loop.data);
}

// The first n of 2..kFixedMax, in blocks: the quantiles of a block in one
// loop call, then the two probabilities of each size in turn until one
// qualifies.
bool fixed_sample_plan(double p0, double p1, double alpha, double beta_risk, long long* n_out, long long* k_out) {
  const sf::LoopTable& loops = sf::filled_loops();
  const double level = 1.0 - alpha;
  std::vector<double> q(kBlock, level), ns(kBlock), p(kBlock, p0), k(kBlock);
  InterruptCheck check(1);
  for (long long first = 2; first <= kFixedMax; first += static_cast<long long>(kBlock)) {
    check.poll();
    const std::size_t m = static_cast<std::size_t>(std::min<long long>(kBlock, kFixedMax - first + 1));
    for (std::size_t i = 0; i < m; ++i) ns[i] = static_cast<double>(first + static_cast<long long>(i));
    // scipy.stats.binom.ppf(q, n, p) for 0 < q < 1 is the ufunc itself
    run_loop(loops.binom_ppf, q.data(), ns.data(), p.data(), k.data(), m);
    for (std::size_t i = 0; i < m; ++i) {
      const double kk = std::trunc(k[i]);  // int() of the quantile
      if (sf::binom_cdf(kk, ns[i], p0) >= level && sf::binom_cdf(kk, ns[i], p1) <= beta_risk) {
        *n_out = first + static_cast<long long>(i);
        *k_out = static_cast<long long>(kk);
        return true;
      }
    }
  }
  return false;
}

// The lines and average sample numbers of a plan are quotients; values at
// the ends of the double range (a floor of the smallest double, say) make a
// ratio of the two overflow, which leaves a slope of inf / inf, or lines of
// exactly 0 where the true ones are not. A quotient whose divisor is not a
// finite non-zero number, or whose value is not finite, refuses the plan.
double quotient(double num, double den) {
  const double q = num / den;
  if (!(std::isfinite(den) && den != 0.0 && std::isfinite(num) && std::isfinite(q)))
    throw Refusal("estimate.kavrel.sprt_values_too_extreme");
  return q;
}

// An average sample number is positive; a pair of values a unit of the last
// digit apart rounds its divisor (a divergence between the two laws) to the
// wrong sign.
double average(double num, double den) {
  const double q = quotient(num, den);
  if (!(q > 0.0)) throw Refusal("estimate.kavrel.sprt_values_too_extreme");
  return q;
}

}  // namespace

void sprt_checks(double alpha, double beta_risk) {
  if (!(0.01 < alpha && alpha < 0.5 && 0.01 < beta_risk && beta_risk < 0.5))
    throw Refusal("estimate.kavrel.producer_and_consumer_risks");
}

SprtResult sprt_binomial(double r_good, double r_floor, double alpha, double beta_risk) {
  sprt_checks(alpha, beta_risk);
  if (!(0.0 < r_floor && r_floor < r_good && r_good < 1.0)) throw Refusal("estimate.kavrel.need_r_floor_r");
  const double p0 = 1.0 - r_good, p1 = 1.0 - r_floor, q0 = r_good, q1 = r_floor;
  const double w = py::log((p1 * q0) / (p0 * q1));
  SprtResult out;
  out.slope = quotient(py::log(q0 / q1), w);
  out.h_accept = quotient(py::log((1.0 - alpha) / beta_risk), w);
  out.h_reject = quotient(py::log((1.0 - beta_risk) / alpha), w);
  auto asn = [&](double p, double p_accept) {
    return average(wald_numerator(alpha, beta_risk, p_accept), p * py::log(p1 / p0) + (1.0 - p) * py::log(q1 / q0));
  };
  out.asn_good = asn(p0, 1.0 - alpha);
  out.asn_floor = asn(p1, beta_risk);
  out.not_designable = !fixed_sample_plan(p0, p1, alpha, beta_risk, &out.n_fixed, &out.k_fixed);
  return out;
}

SprtResult sprt_exponential(double good, double floor, double alpha, double beta_risk) {
  sprt_checks(alpha, beta_risk);
  // an infinite good MTBF would pass and give zero lines and NaN averages
  if (!(0.0 < floor && floor < good && std::isfinite(good))) throw Refusal("estimate.kavrel.need_mtbf_floor_mtbf");
  const double log_d = py::log(good / floor);
  const double rate_gap = 1.0 / floor - 1.0 / good;
  SprtResult out;
  out.slope = quotient(rate_gap, log_d);
  out.h_accept = quotient(py::log((1.0 - alpha) / beta_risk), log_d);
  out.h_reject = quotient(py::log((1.0 - beta_risk) / alpha), log_d);
  auto asn_hours = [&](double theta, double p_accept) {
    return average(wald_numerator(alpha, beta_risk, p_accept), log_d / theta - rate_gap);
  };
  out.asn_good = asn_hours(good, 1.0 - alpha);
  out.asn_floor = asn_hours(floor, beta_risk);
  return out;
}

PriorResult prior_credit(double r0, double conf, double prior_s, double prior_f, double obs_s, double obs_f) {
  if (!(0.0 < r0 && r0 < 1.0)) throw Refusal("estimate.kavrel.target_reliability_must_be.2");
  if (!conf_ok(conf)) throw Refusal("estimate.kavrel.confidence_must_be_between");
  // a NaN count would pass "< 0" and drive the search to its cap
  for (double v : {prior_s, prior_f, obs_s, obs_f})
    if (!(v >= 0.0 && std::isfinite(v))) throw Refusal("estimate.kavrel.success_failure_counts_must");
  // The Beta laws' parameters add up (with the cap's further trials) to a
  // finite number, or their probabilities are NaN.
  const Refusal too_large("estimate.kavrel.prior_counts_too_large");
  if (!std::isfinite(2.0 + prior_s + prior_f + obs_s + obs_f + static_cast<double>(kNAbsurd))) throw too_large;
  const double a = 1.0 + prior_s, b = 1.0 + prior_f;
  PriorResult out;
  const double q = py::div(py::log(1.0 - conf), py::log(r0));
  out.n_classical = std::ceil(q);
  out.prior_alone_p = 1.0 - sf::betainc(a, b, r0);
  if (std::isnan(out.prior_alone_p)) throw too_large;

  // 1 - I_r0(a + n, b) grows with n: the first count that meets conf by
  // doubling and bisection. Every lower end of the bracket is a count that
  // fails, so the answer's predecessor is known to fail.
  auto meets = [&](double n) { return 1.0 - sf::betainc(a + n, b, r0) >= conf; };
  const double cap = static_cast<double>(kNAbsurd);
  double n = 0.0;
  if (!meets(0.0)) {
    double lo = 0.0, hi = 1.0;
    bool found = true;
    while (!meets(hi)) {
      lo = hi;
      hi = 2.0 * hi;
      if (hi > cap) {
        if (!meets(cap)) found = false;
        hi = cap;
        break;
      }
    }
    if (!found) {
      n = cap + 1.0;
    } else {
      n = bisect_whole(meets, lo, hi);
    }
  }
  out.n_prior = n;
  out.already_met = out.prior_alone_p >= conf;
  if (obs_s != 0.0 || obs_f != 0.0) {
    const double pa = a + obs_s, pb = b + obs_f;
    out.evaluated = true;
    out.post_mean = pa / (pa + pb);
    out.post_lb = sf::betaincinv(pa, pb, 1.0 - conf);
    out.post_p_meet = 1.0 - sf::betainc(pa, pb, r0);
    if (std::isnan(out.post_lb) || std::isnan(out.post_p_meet)) throw too_large;
  }
  return out;
}

}  // namespace qcore::kavrel
