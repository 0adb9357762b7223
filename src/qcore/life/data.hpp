// Preparation of failure and suspension times, Benard median ranks with the
// adjustment for suspensions, the least-squares line on Weibull plot axes,
// probability-plot correlation and its Monte Carlo critical value.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qcore/numerics/random.hpp"

namespace qcore::life {

// A plot point (t, F): a time and its estimated unreliability.
using PlotPoint = std::pair<double, double>;

// The failure and the suspension times, each sorted ascending.
struct Prepared {
  std::vector<double> failures;
  std::vector<double> censored;
};

// Refuses fewer than 2 failures ("estimate.durnop.need_at_least_failure"),
// then any time that is not finite, or, when positive, any time <= 0
// ("estimate.durnop.all_times_must_be"); returns both lists sorted.
// O(n log n).
Prepared prep(std::vector<double> failures, std::vector<double> censored, bool positive = true);

// Benard median ranks (i - 0.3)/(n + 0.4) on adjusted order numbers: one
// point per failure in ascending time order; at equal times suspensions rank
// before failures. Same refusals as prep. O(n log n).
std::vector<PlotPoint> median_ranks(std::vector<double> failures, std::vector<double> censored = {},
                                    bool positive = true);
// The same on lists that prep has already checked and sorted.
std::vector<PlotPoint> median_ranks_sorted(const std::vector<double>& f, const std::vector<double>& c);
// Their plotting positions F alone, one per failure of the sorted f.
std::vector<double> median_rank_fractions_sorted(const std::vector<double>& f, const std::vector<double>& c);

// Least squares of y on x read as y = k x - k ln c, with the Pearson
// correlation r of x and y.
struct WeibullLine {
  double k;
  double c;
  double r;
};
WeibullLine weibull_regression(const std::vector<double>& x, const std::vector<double>& y);

// y = ln(-ln(1 - F)) element-wise, with numpy's logarithm (ln(1 - F) from
// log1p where F < 1/2, so that a small F keeps its digits): the ordinate of
// a Weibull probability plot, as plot_correlation forms it.
std::vector<double> weibull_y(std::vector<double> F);

// Pearson correlation of the points on Weibull axes (ln t, ln(-ln(1 - F))).
// Refuses fewer than 3 points ("estimate.durnop.need_at_least_plotted"),
// then the first point off those axes: a time not a finite number above 0 or
// a probability not strictly between 0 and 1
// ("estimate.durnop.plot_point_off_axes", (point from 1, t, F)).
double plot_correlation(const std::vector<PlotPoint>& points);

// The largest replication count that ppcc_critical accepts.
constexpr long long kPpccMaxSims = 1000000;
// The largest sample size (the working arrays hold a few n doubles), and the
// most draws n * sims of one call (about ten minutes of work).
constexpr long long kPpccMaxN = 1000000;
constexpr long long kPpccMaxDraws = 5000000000LL;

// Checks the arguments of a plot-correlation critical value before any
// generator is made, with the keys of the module's prefix ("estimate.durnop."
// for ppcc_critical): n < 3 ("ppcc_needs_n"), n above kPpccMaxN
// ("ppcc_n_too_large", field kPpccMaxN), sims outside 1..kPpccMaxSims
// ("ppcc_sims_range", fields (1, kPpccMaxSims)), n * sims above
// kPpccMaxDraws ("ppcc_draws_too_many", field kPpccMaxDraws), alpha outside
// [0, 1] or NaN ("ppcc_alpha_range").
void ppcc_check(long long n, double alpha, long long sims, const std::string& prefix = "estimate.durnop.");
// The alpha-quantile of the plot correlation of `sims` standard Weibull
// samples of size n (shape 1, scale 1) drawn from rng in order, each sorted
// on log axes against the fixed Benard positions. Touches no Python object;
// answers Ctrl-C through the shared interrupt check (qcore::Interrupted).
double ppcc_critical(long long n, double alpha, long long sims, Rng rng);
// The simulation loop of the critical values: `sims` times, fill(x) writes a
// fresh sample into x (y.size() values), which is sorted ascending and
// correlated with y (numpy.corrcoef); the result is the alpha-quantile of
// the correlations (numpy's linear method). Polls for Ctrl-C once per
// replication, reading the clock about every 64k values. y_first: the
// correlation is numpy.corrcoef(y, sample) rather than corrcoef(sample, y)
// (the two can differ in the last bit).
double ppcc_quantile(const std::vector<double>& y, long long sims, double alpha,
                     const std::function<void(std::vector<double>&)>& fill, bool y_first = false);

// One row of the estimation-method comparison.
struct MethodFit {
  std::string method;
  double k = 0.0;
  double c = 0.0;
  double mttf = 0.0;
  std::optional<double> r;
};

}  // namespace qcore::life
