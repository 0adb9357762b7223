// The grouped gamma fit: inspection rows (start a, end b, failed d,
// censored c) checked row by row, the interval likelihood of the kept rows
// maximised over (ln k, ln theta) by Nelder-Mead, and Fisher-matrix bounds on
// the log scale from the curvature-scaled Hessian that checks the optimum.
//
// Stable C++ entry point for the other analyses (warranty analysis reads k,
// theta and the model's loglik):
//
//   std::vector<life::GroupedRow> kept;  // rows for which check_grouped_row is true
//   qcore::gamma::Fit fit = qcore::gamma::fit_grouped(kept, 0.95);
#pragma once
#include <vector>

#include "qcore/gamma/gamma.hpp"
#include "qcore/life/grouped.hpp"

namespace qcore::gamma {

// The checks of row i (counted from 1), true when the row is kept (d or c
// non-zero): a start that is not finite, an end that is NaN, b <= a or a < 0
// ("estimate.brastel.interval_row_end_must", (i, a, b) as written; an end of
// +inf is a row open at its end, whose failures add ln Q(k, a/theta)); a
// count that is negative or not finite
// ("estimate.brastel.interval_row_counts_must", (i)); units removed at an
// infinite end ("estimate.brastel.interval_row_open_end_removed", (i)).
// Fractional counts are weights and are accepted.
bool check_grouped_row(long long i, const life::InputRow& row);

// Minus the interval log-likelihood of the kept rows at th = (ln k, ln theta):
// a row adds d ln(F(b) - F(a)) (F(a) = 0 without evaluating F when a <= 0)
// and c ln(1 - F(b)), F the gamma distribution function P(k, t/theta); the
// first mass that is not above 0 gives 1e12 at once; the terms are summed
// exactly and rounded once. exp of a coordinate
// beyond the double range is an OverflowError; a k or theta that underflows
// to 0 gives NaN (as scipy's distribution does for a parameter out of range).
double grouped_negll(const std::vector<life::GroupedRow>& kept, double ln_k, double ln_theta);

// Start of the search: (ln 1.5, ln max(m / 1.5, 1e-6)), m the mean of the
// rows' midpoints (a + b) / 2 weighted by their failed counts (rows with
// failures only; a row open at its end stands at its start, one open from 0
// is left out).
std::vector<double> grouped_start(const std::vector<life::GroupedRow>& kept);
// That weighted mean midpoint m.
double failed_mean_midpoint(const std::vector<life::GroupedRow>& kept);

// The supremum of the grouped log-likelihood over the limits that a
// two-parameter law with a scale and a spread (lognormal, gamma) approaches
// without reaching: all its mass at one time t0 (the spread going to 0),
// where t0 lies in every failing row's [a, b] and at or beyond the end of
// every row with units removed unfailed (0 when t0 can lie strictly inside
// them all; on a shared boundary the mass may split there), and a law spread
// without limit, whose distribution function tends to one value everywhere
// (finite only when every failing row starts at 0). -inf when neither limit
// gives every row probability. A fit whose maximum does not beat it has no
// maximum at finite parameters. Shared by the grouped lognormal and gamma fits.
double grouped_limit_loglik(const std::vector<life::GroupedRow>& kept);
// Whether a fitted log-likelihood lies at or below that limit (to 1e-12 of it).
bool beaten_by_limit(double loglik, double limit);

// The rows with start and end divided by scale (canonical_scale).
std::vector<life::GroupedRow> scaled_rows(std::vector<life::GroupedRow> rows, double scale);

// The fit of the kept rows at level ci. Refusals in order: ci not strictly
// inside (0, 1) ("estimate.brastel.confidence_must_be_strictly"), fewer than
// 2 kept rows ("estimate.brastel.grouped_fit_needs_at"), fewer than 2
// failures in all ("estimate.brastel.grouped_fit_needs_at.2"), rows whose
// grouped_limit_loglik is 0 ("estimate.brastel.grouped_fit_not_determined"),
// a search that does not succeed ("estimate.brastel.the_grouped_gamma_fit",
// or the not-determined refusal where a limit law gives every row
// probability: the search followed the likelihood toward it).
// The search (xatol = fatol = 1e-11, floored at four units of the rounding of
// the coordinates and of a value of one term per row (num::nelder_mead_floored);
// at most 40000 iterations, a NaN objective or a coordinate past ln of the
// largest double scored as the 1e12 wall) and the check run on the rows divided by canonical_scale of the
// failures' mean midpoint; theta is carried back. The end point is checked
// as a minimum (num::polish_minimum, polished where it is not one); where no
// minimum is reached, the maximum does not beat grouped_limit_loglik, or a
// bound factor exp(z se) would leave the double range, the likelihood rises
// or stays flat toward an edge and the fit is refused
// ("estimate.brastel.grouped_fit_not_determined"). The check runs on the
// shape and log mean (ln k, ln k + ln theta); the covariance of
// (ln k, ln theta) is the inverse of its curvature-scaled Hessian, carried
// over (log_shape_scale_cov).
// Unit totals beyond 64 bits are an OverflowError. Answers Ctrl-C; touches no
// Python object.
Fit fit_grouped(const std::vector<life::GroupedRow>& kept, double ci);

}  // namespace qcore::gamma
