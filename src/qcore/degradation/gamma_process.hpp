// Gamma-process degradation: a unit's degradation X(t) has independent gamma
// increments, the increment over (s, t] having shape v (t^b - s^b) and rate
// u; a unit fails when X first reaches the threshold D, so its life law is
// F(t) = Q(v t^b, u D). This holds the reader of inspection readings, the
// moment start, the profile maximum-likelihood fit, the life law with its
// bounds, and the whole fit with its planning answers.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qcore/degradation/increments.hpp"
#include "qcore/degradation/scales.hpp"

namespace qcore::degradation::gamma {

// ---- readings ----

// The reader's gates, in order: the times (at least 2, finite, strictly
// increasing, the first not below 0), then each unit's readings as they come.
class Reader {
 public:
  explicit Reader(std::vector<double> times);
  const std::vector<double>& times() const { return times_; }
  // Room for the readings of about n units (a hint, capped).
  void reserve_units(std::size_t n) {
    const std::size_t cap = std::size_t{1} << 24;
    builder_.reserve(n > cap / times_.size() ? cap : n * times_.size());
  }
  // The next unit (numbered from 1).
  void begin_unit();
  // The reading at times[j] of the current unit (missed readings are not
  // passed): refused when it is not finite, below the previous accepted
  // reading, equal to it, or positive at age 0. A 0 at age 0 is the unit's
  // origin and is skipped like a missed reading.
  void reading(std::size_t j, double x);
  // Refuses a unit without a reading.
  void end_unit();
  // Refuses fewer than 4 increments; the increments with ln(change) sums.
  Increments finish();

  struct Last {
    double t = 0.0, x = 0.0;
  };
  // The last accepted reading of every unit read so far.
  const std::vector<Last>& last() const { return last_; }

 private:
  std::vector<double> times_;
  IncrementBuilder builder_;
  long long unit_ = 0;
  long long prev_index_ = -1;
  double prev_t_ = 0.0, prev_x_ = 0.0;
  long long count_ = 0;
  std::vector<Last> last_;
};

// ---- estimation ----

// Increments sharing one gap: count, sum of changes and of their logs.
struct Group {
  double gap = 0.0, n = 0.0, sum_dx = 0.0, sum_log = 0.0;
};
// The groups of the increments on the wear clock t^b (b = 1: the calendar gaps).
std::vector<Group> groups_at_power(const Increments& inc, double b);
// Increments given as gaps and changes, grouped by equal gaps.
std::vector<Group> groups_of(const double* gaps, const double* dx, std::size_t n);

struct Estimate {
  double v = 0.0, u = 0.0;
};
// Profile maximum likelihood: u = v S_t / S_x and the root of the profile
// score in v, searched as the shape per mean gap w = v S_t / n on
// [1e-8, hi] (hi doubling from 1 while the score is positive, up to 2^27)
// with absolute tolerance 1e-13; the readings enter the score as fractions
// of their total. Refusal "estimate.felgor.increments_proportional_to_gaps"
// where the score is still positive at hi's cap (the increments grow in
// proportion to their gaps: the likelihood rises without bound in v).
Estimate fit_mle(const std::vector<Group>& groups);
// Sum of the gamma log-densities of the increments (shape v gap, rate u).
double loglik(double v, double u, const std::vector<Group>& groups);

struct Moments {
  double v_mom = 0.0, u_mom = 0.0, xbar = 0.0, s2 = 0.0;
  bool equal_dt = false;
  // which estimate: on equal gaps, on the rates, or u = 1 on rates without
  // a spread
  enum class Branch { EqualGaps, Rates, OneRate } branch = Branch::EqualGaps;
};
// The moments on equal gaps (|gap - first| <= 1e-8 mean gap + 1e-5 |first|
// for every gap), else on the rates.
Moments moment_start(const double* gaps, const double* dx, std::size_t n);

// ---- the life law and its bounds ----

using Cov = std::array<std::array<double, 2>, 2>;

struct Law {
  double v = 0.0, u = 0.0, d = 0.0, beta = 1.0, ci_level = 0.95;
  std::optional<Cov> cov;

  double cdf(double t) const;
  double reliability(double t) const;
  double r_var(double t) const;
  double bound(double t, double z) const;
  std::pair<double, double> r_band(double t) const;
  double r_lower(double t) const;
};

// One-sided normal quantile for a confidence level: the table's entry for
// the level rounded to two decimals (0.9, 0.95, 0.99), else the normal
// quantile of the level itself.
double z_one(double ci_level);
// Two-sided normal quantile: ndtri(0.5 + 0.5 ci).
double z_two(double ci);

// A law made ready for evaluation at many ages: its numbers brought near 1
// by powers of two once (the same values to the last digit, and no overflow
// of t^beta alone in any unit of ages or readings). Law's methods make one
// for each call.
class PreparedLaw {
 public:
  explicit PreparedLaw(const Law& law);
  double cdf(double t) const;
  double reliability(double t) const;
  double r_var(double t) const;
  double bound(double t, double z) const;
  std::pair<double, double> r_band(double t) const;
  double r_lower(double t) const;

 private:
  std::array<double, 2> gradient(double tau, double f) const;
  // the wear clock t ** beta times 2^e: past the doubles it is +inf, where
  // the law has reached its limit (the answers take that limit), not an
  // overflow error
  int e_ = 0;
  WearClock clock_;
  double z_one_ = 0.0, ci_level_ = 0.95;
  double v_ = 0.0, u_ = 0.0, d_ = 0.0;
  std::optional<Cov> cov_;
};

// ---- the fit ----

// Gates on the scalars, before any reading is read.
void check_scalars(double d_threshold, double ci);

struct Options {
  double d_threshold = 0.0, ci = 0.95;
  std::optional<double> target_r, x0, t0, own_weight, cp, cf, insp_risk, insp_period;
  std::vector<std::pair<double, double>> rul_history;
};

struct Projection {
  std::size_t unit = 0;
  double t_last = 0.0, x_last = 0.0, rate = 0.0, t_cross = 0.0, remaining = 0.0;
};

enum class WeightMode { Manual, Auto, Fallback, NotApplicable };

struct Rul {
  double x0 = 0.0, t0 = 0.0, margin = 0.0, rate_own = 0.0, rate_post = 0.0, v_post = 0.0, u_margin = 0.0,
         weight = 0.0;
  std::vector<std::array<double, 3>> ladder;
  double b10 = 0.0, median = 0.0, b90 = 0.0;
  WeightMode mode = WeightMode::NotApplicable;
  bool exceeded = false;
  std::optional<double> next_inspection, insp_risk;
  double beta = 1.0;
  bool from_history = false;
  std::optional<double> var_own, var_fleet;
  std::vector<std::array<double, 5>> history;
};

struct Inspection {
  double risk = 0.0;
  std::vector<std::tuple<long long, double, double>> rows;
  double end_age = 0.0;
  bool truncated = false;
};

struct Condition {
  double period = 0.0, risk = 0.0;
  std::vector<std::pair<std::optional<double>, std::optional<double>>> rows;
  bool age_dependent = false;
  // some row is the threshold itself: even the smallest margin carried less
  // than the risk over one period
  bool at_threshold = false;
};

struct Cost {
  // The optimum and its conservative twin are None where planned
  // replacement does not pay (replacement_verdict in on_scale.hpp): the
  // curve stays, and run_to_failure holds cf / MTTF for the caution.
  std::optional<double> t_star, g_star;
  double cp = 0.0, cf = 0.0;
  bool pays = true;
  double run_to_failure = 0.0;
  std::vector<double> ages, g;
  std::optional<double> g_at_target, target_age, t_star_cons, g_star_cons;
};

struct Fit {
  double v = 0.0, u = 0.0;
  std::pair<double, double> ci_v, ci_u;
  double v_mom = 0.0, u_mom = 0.0, loglik = 0.0, loglik_mom = 0.0;
  long long n_units = 0, n_increments = 0;
  double xbar = 0.0, s2 = 0.0;
  bool equal_dt = false;
  double d_threshold = 0.0, mean_rate = 0.0, mean_life = 0.0;
  std::optional<Cov> cov;
  double beta = 1.0;
  std::optional<double> beta_hat;
  std::optional<std::pair<double, double>> ci_beta;
  std::optional<double> lr_stat, lr_p;
  bool accelerated = false;
  double loglik_linear = 0.0;
  bool trend_computed = false;
  bool fisher_failed = false;
  std::vector<Projection> projections;
  std::vector<std::array<double, 3>> ladder;
  std::optional<double> target_r, t_star, t_star_lower;
  // the lower reliability bound is at or below the target from the youngest
  // age on: no conservative time to target
  bool lower_below_target = false;
  std::optional<Rul> rul;
  std::optional<Inspection> inspection;
  std::optional<Condition> condition;
  std::optional<Cost> cost;

  Law law(double ci_level) const;
};

// Fits the increments and answers every question whose inputs are given.
// last: each unit's last accepted reading; n_named: how many units (from the
// first) have a name and so a projection. Answers Ctrl-C.
Fit fit(const Increments& inc, const std::vector<Reader::Last>& last, std::size_t n_named, const Options& opt);

}  // namespace qcore::degradation::gamma
