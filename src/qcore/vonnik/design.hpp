// Planning of an accelerated life test: the expected information, run time
// and failed fraction of one unit at a stress (by simulating 4000 units from
// the model), the design stresses, planning values from two points, and the
// comparison of three allocations of the units by the predicted standard
// error of ln B10 at the use stress.
#pragma once
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qcore/numerics/random.hpp"
#include "qcore/vonnik/likelihood.hpp"

namespace qcore::vonnik {

constexpr std::size_t kPlanUnits = 4000;
constexpr double kPdRelTol = 1e-13;

// The 4000 lives of one sampler call at location mu: lognormal exp(mu + s Z),
// loglogistic exp(mu + s L), normal mu + s Z, logistic mu + s L, sev
// mu - s G, any other name exp(mu) W (Z standard normal, L logistic(0, 1),
// G gumbel(0, 1), W weibull(s): numpy's own draws). A negative Weibull
// shape is numpy's ValueError "a < 0".
std::vector<double> draw_lives(const std::string& dist, double mu, double shape, Rng& rng);

struct UnitInfo {
  std::vector<std::vector<double>> info;  // 3 x 3 per unit, on (a, b, ln shape)
  double run_time = 0.0;
  double failed_fraction = 0.0;
};

// The per-unit figures of a simulated test stopped at tau, from lives drawn
// by draw_lives: the Hessian of the test's negative log-likelihood at
// (a, b, ln shape) over 4000, the mean of min(T, tau) (T raised to 0 first for
// raw-time families) and the share of T at most tau. ln shape of a shape not
// above 0 is the ValueError of the logarithm.
UnitInfo unit_info(Model model, const std::string& dist, double a, double b, double shape, double stress_fit,
                   double tau, const std::vector<double>& lives);

// The middle design stress: the geometric mean of lo and hi for "power",
// else 2 / (1/lo + 1/hi) (ZeroDivisionError at a zero stress).
double middle_stress(Model model, double lo, double hi);

// The design stress of the three with the smallest location (the earliest of
// lo, mid, hi on a tie) and the percentage of life the family puts below 0
// there: normal cdf, logistic cdf, else the smallest-extreme-value cdf.
std::pair<double, double> taxis_pzero(Model model, const std::string& dist, double a, double b, double shape,
                                      double lo, double hi);

// (a, b) of the line through two planning points. Refusals, in order:
// "estimate.vonnik.planning_lives_must_be" (a life not finite or not above
// 0), "estimate.vonnik.the_two_planning_stresses" (equal stresses), the
// model's refusal, "estimate.vonnik.stress_must_be_positive" (a stress not
// finite or not above 0 once shifted to the fit scale).
std::pair<double, double> planning_values(const std::string& model, double s1, double eta1, double s2, double eta2,
                                          bool kelvin);

struct DesignInput {
  Model model = Model::Arrhenius;
  std::string dist;
  double a = 0.0, b = 0.0, shape = 0.0;
  std::vector<double> level_stress_fit;  // the stress_fit of each level
  double use_stress_fit = 0.0;
  long long n_units = 0;
  double tau = 0.0, c_unit = 0.0, c_hour = 0.0;
};

enum class PlanLabel { EqualSplit, GridOptimal, Compromise };

struct Plan {
  PlanLabel label = PlanLabel::EqualSplit;
  double grid_fraction = 0.5;  // the fraction at lo of the grid-optimal plan
  std::vector<std::tuple<double, double, long long>> fractions;  // (stress, fraction, units)
  std::optional<double> se_lnb10;
  double exp_failures = 0.0, cost = 0.0;
  bool best = false;
};

// The largest number of test units a comparison takes.
constexpr long long kMaxDesignUnits = 1000000000000LL;

// The gates of the comparison, in order: n_units below 6 (callers refuse a
// non-integer with the same key), n_units above kMaxDesignUnits
// ("estimate.vonnik.design_units_above", with the cap and the count), tau
// not above 0 (NaN included; +inf is a test run until every unit fails),
// no level ("estimate.vonnik.record_has_no_levels"), a level stress not
// finite or not above 0
// ("estimate.vonnik.stress_must_be_positive"), the shape not finite or not
// above 0 ("estimate.vonnik.planning_shape_must_be"), a or b not finite
// ("estimate.vonnik.line_must_be_finite").
void check_design(const DesignInput& in);

// The three plans: equal split, grid-optimal, 4:2:1 compromise. Draws three
// batches of 4000 lives (lo, mid, hi) from rng.
std::vector<Plan> design_compare(const DesignInput& in, Rng& rng);

}  // namespace qcore::vonnik
