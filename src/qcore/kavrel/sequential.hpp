// Wald sequential probability-ratio plans (pass/fail trials, and failures
// against test hours for a constant failure rate) and the zero-failure plan
// that credits earlier results through a Beta prior on the reliability.
#pragma once

namespace qcore::kavrel {

struct SprtResult {
  double slope = 0.0, h_accept = 0.0, h_reject = 0.0, asn_good = 0.0, asn_floor = 0.0;
  long long n_fixed = 0, k_fixed = 0;
  bool not_designable = false;  // no fixed-sample plan up to 100000 trials
};

// Refusal "estimate.kavrel.producer_and_consumer_risks" unless both risks
// lie strictly between 0.01 and 0.5.
void sprt_checks(double alpha, double beta_risk);

// The binomial plan, with the smallest fixed-sample plan of the same risks:
// the first n of 2..100000 whose k = binom.ppf(1 - alpha, n, 1 - r_good)
// passes a good item with probability >= 1 - alpha and an item at the
// floor with probability <= beta_risk (scipy.stats.binom's own digits).
// Gates included; a plan whose lines or average sample numbers are not
// finite (values at the ends of the double range), or whose averages are not
// positive (values a unit of the last digit apart), is refused
// ("estimate.kavrel.sprt_values_too_extreme") before the scan. Answers
// Ctrl-C during the scan.
SprtResult sprt_binomial(double r_good, double r_floor, double alpha, double beta_risk);

// The exponential (MTBF) plan; gates included (an infinite MTBF is refused
// with the MTBF pair's key, lines that are not finite as in sprt_binomial).
SprtResult sprt_exponential(double mtbf_good, double mtbf_floor, double alpha, double beta_risk);

struct PriorResult {
  double n_classical = 0.0;  // a whole number
  double n_prior = 0.0;      // a whole number, kNAbsurd + 1 when out of reach
  double prior_alone_p = 0.0;
  bool already_met = false;
  bool evaluated = false;
  double post_mean = 0.0, post_lb = 0.0, post_p_meet = 0.0;
};

// The prior-credit plan; gates included (the counts must be finite and
// non-negative). n_prior is the smallest count n >= 0 of further failure-free
// trials with 1 - I_r0(1 + prior_s + n, 1 + prior_f) >= conf, found by
// doubling and bisection (the probability grows with n). Counts so large
// that the Beta laws' parameters overflow (their probabilities would be NaN)
// are refused ("estimate.kavrel.prior_counts_too_large").
PriorResult prior_credit(double r0, double conf, double prior_s, double prior_f, double obs_s, double obs_f);

}  // namespace qcore::kavrel
