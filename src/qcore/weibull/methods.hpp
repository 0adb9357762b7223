// Classical estimators of the Weibull shape k and scale c, compared side by
// side with maximum likelihood: least squares on the empirical reliability,
// rank regression on a chosen plotting position, the standard-deviation
// method, and rank regression on the plot points of grouped rows. Each gives
// one comparison row; the method's display name is the caller's to set.
#pragma once
#include <vector>

#include "qcore/life/data.hpp"

namespace qcore::weibull {

// The mean life c Γ(1 + 1/k) with Python's scalar semantics: k = 0 is a
// ZeroDivisionError, a gamma beyond the double range an OverflowError
// (which the binding reports in the engine's words,
// "estimate.hestrel.mean_life_beyond_range").
double weibull_mean(double k, double c);

// Least squares of ln(-ln R) on ln t with R_i = 1 - i/n over the sorted
// times, the last point (R = 0) left out. Fewer than 3 times, or a time that
// is not a finite positive number: "estimate.hestrel.lsm_needs_positive_times".
life::MethodFit fit_lsm(std::vector<double> times);

enum class RankPosition { Benard, Midpoint, Mean, Blom };

// Rank regression of ln(-ln(1 - F_i)) on ln t over the sorted times, F_i the
// plotting position of rank i among n. Fewer than 3 times, or a time that is
// not a finite positive number: "estimate.hestrel.rank_method_needs_positive".
life::MethodFit fit_rank(std::vector<double> times, RankPosition position);

// k = (sd/mean)^-1.086 (sample standard deviation, divisor n - 1) and
// c = mean / Γ(1 + 1/k); no correlation. Fewer than 30 times:
// "estimate.hestrel.sdm_needs_at_least"; a time that is not a finite
// positive number: "estimate.hestrel.sdm_times_must_be_finite"; times whose
// spread is 0 or within the rounding of their mean (sd/mean at most 1e3
// eps): "estimate.hestrel.sdm_times_identical".
life::MethodFit fit_sdm(const std::vector<double>& times);

// Rank regression on plot points (t, F), in their order.
life::MethodFit fit_points(const std::vector<life::PlotPoint>& points);

}  // namespace qcore::weibull
