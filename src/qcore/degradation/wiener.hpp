// Wiener-process degradation: X(t) = nu tau + sigma B(tau) on the wear clock
// tau = t^beta; a unit fails when X first reaches the threshold D, so on the
// wear clock its life is inverse Gaussian (mean D/nu, shape D^2/sigma^2).
// This holds the reader of inspection readings (falling readings allowed),
// the first-passage law with its logit-scale band, the closed-form fit with
// its time-power test, the planning answers, and the fleet comparison.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "qcore/degradation/increments.hpp"
#include "qcore/degradation/scales.hpp"

namespace qcore::degradation::wiener {

// ---- readings ----

class Reader {
 public:
  // Gates on the times: at least 2, finite, strictly increasing, the first
  // not below 0. d_threshold serves the per-unit record of a first crossing.
  Reader(std::vector<double> times, double d_threshold);
  const std::vector<double>& times() const { return times_; }
  void reserve_units(std::size_t n);
  void begin_unit();
  // A reading at times[j] (missed readings are not passed): refused when not
  // finite; at age 0 a reading of 0.0 restates the origin and is skipped
  // like a missed reading (it does not count as the unit's reading), any
  // other value is refused (it would rise over no time).
  void reading(std::size_t j, double x);
  void end_unit();
  Increments finish();

  struct Unit {
    double t_last = 0.0, x_last = 0.0;
    std::optional<double> crossed;  // age of the first reading at or above D
  };
  const std::vector<Unit>& units() const { return units_; }

 private:
  std::vector<double> times_;
  double d_;
  IncrementBuilder builder_;
  long long unit_ = 0, prev_index_ = -1, seen_ = 0;
  double prev_t_ = 0.0, prev_x_ = 0.0;
  Unit current_;
  std::vector<Unit> units_;
};

// ---- the law ----

// Probability that the motion with drift nu and volatility sigma started at
// 0 has reached d within the wear-clock span t (inverse-Gaussian cdf), the
// second term taken in log space; 1.0 for a sum that is NaN or reaches 1.
double ig_cdf(double t, double nu, double sigma, double d);

// Two-sided and one-sided normal quantiles of a level: the tables' entries
// for levels that round to 0.9, 0.95, 0.99; the level's own quantile else.
double z_two(double ci);
double z_one(double ci);

struct Law {
  double nu = 0.0, sigma = 0.0, d = 0.0, beta = 1.0, se_nu = 0.0, se_sigma = 0.0, ci_level = 0.95;
  double cdf(double t) const;
  double reliability(double t) const;
  // (lower, upper) two-sided, or (lower, R) one-sided.
  std::pair<double, double> r_band(double t, bool one_sided) const;
  // The band at the wear-clock span tau, from the law's numbers as they
  // stand (PreparedLaw brings them near 1 first).
  std::pair<double, double> band_on_clock(double tau, bool one_sided) const;
};

// A law made ready for evaluation at many ages: its numbers brought near 1
// by powers of two once (the same values to the last digit, and no overflow
// of t^beta, sigma^2 or nu D alone in any unit of ages or readings). Law's
// methods make one for each call.
class PreparedLaw {
 public:
  explicit PreparedLaw(const Law& law);
  double cdf(double t) const;
  double reliability(double t) const { return 1.0 - cdf(t); }
  std::pair<double, double> r_band(double t, bool one_sided) const;

 private:
  Law m_;
  // the wear clock t ** beta times 2^e: past the doubles it is +inf, where
  // the law reads 1.0 (ig_cdf's cap), not an overflow error
  WearClock clock_;
};

// ---- the fit ----

void check_scalars(double d_threshold, double ci);

struct Options {
  double d_threshold = 0.0, ci = 0.95;
  std::optional<double> target_r, x0, t0, cp, cf, insp_risk, lead_time;
};

struct Rul {
  double t0 = 0.0, margin = 0.0, b10 = 0.0, median = 0.0, b90 = 0.0;
  std::vector<std::array<double, 3>> ladder;
  bool exceeded = false;
  std::optional<double> next_inspection;
};

struct Cost {
  // The optimum and its conservative twin are None where planned
  // replacement does not pay (replacement_verdict in on_scale.hpp): the
  // curve stays, and run_to_failure holds cf / MTTF for the caution.
  std::optional<double> t_star, g_star, t_star_cons, g_star_cons;
  bool pays = true;
  double run_to_failure = 0.0;
  std::vector<double> ages, g;
  std::optional<double> g_at_target, target_age;
};

struct Schedule {
  std::vector<std::pair<double, double>> rows;
  double end_age = 0.0;
};

struct Alarm {
  std::optional<double> x_alarm, margin;
  double fresh = 0.0;
  bool achievable = false;
  // the level is the threshold: even the smallest margin stays below the cap
  bool at_threshold = false;
};

struct Projection {
  std::size_t unit = 0;
  double t_last = 0.0, x_last = 0.0, rate = 0.0;
  std::optional<double> t_cross, remaining;
};

struct Fit {
  double nu = 0.0, sigma = 0.0;
  std::pair<double, double> ci_nu, ci_sigma;
  double se_nu = 0.0, se_sigma = 0.0;
  long long n_units = 0, n_increments = 0, neg_increments = 0;
  double d_threshold = 0.0, mean_life = 0.0, ci = 0.95, beta = 1.0;
  std::optional<double> beta_hat;
  std::optional<std::pair<double, double>> ci_beta;
  std::optional<double> lr_stat, lr_p;
  bool accelerated = false, trend_computed = false, drift_warning = false;
  // a target was given and the one-sided lower reliability bound does not
  // start above it: t_star_lower is None
  bool no_lower_time = false;
  std::vector<std::array<double, 3>> ladder;
  std::optional<double> target_r, t_star, t_star_lower;
  std::optional<Rul> rul;
  std::optional<Cost> cost;
  std::optional<Schedule> schedule;
  std::optional<Alarm> alarm;
  std::vector<Projection> projections;

  Law law() const;
};

// The whole fit with every answer whose inputs are given; n_named units
// (from the first) have a name and so a projection. Answers Ctrl-C.
Fit fit(const Increments& inc, const std::vector<Reader::Unit>& units, std::size_t n_named, const Options& opt);

// The lower curve of a law re-solved at the target, on the time scale of
// its mean life m: None when the lower bound at 1e-9 m is not above the
// target; else the root on [1e-9 m, hi].
std::optional<double> lower_time_to_target(const Law& law, double target, double hi);

// ---- fleet comparison ----

struct Comparison {
  double z = 0.0, p_z = 0.0, f = 0.0, p_f = 0.0;
};
Comparison compare(double nu_a, double se_a, double sigma_a, double n_a, double nu_b, double se_b, double sigma_b,
                   double n_b);

}  // namespace qcore::degradation::wiener
