// The grouped gamma fit: inspection rows (start a, end b, failed d,
// censored c) checked row by row, the interval likelihood of the kept rows
// maximised over (ln k, ln theta) by Nelder-Mead, and Fisher-matrix bounds on
// the log scale from the four-point numeric Hessian of the objective.
//
// Stable C++ entry point for the other analyses (warranty analysis reads k,
// theta and the model's loglik; it relies on numeric failures arriving as
// OverflowError and LinAlgError):
//
//   std::vector<life::GroupedRow> kept;  // rows for which check_grouped_row is true
//   qcore::gamma::Fit fit = qcore::gamma::fit_grouped(kept, 0.95);
#pragma once
#include <vector>

#include "qcore/gamma/gamma.hpp"
#include "qcore/life/grouped.hpp"

namespace qcore::gamma {

// The checks of row i (counted from 1), true when the row is kept (d or c
// non-zero): a start or end that is not finite, b <= a or a < 0
// ("estimate.brastel.interval_row_end_must", (i, a, b) as written); a count
// that is negative or not finite ("estimate.brastel.interval_row_counts_must",
// (i)). Fractional counts are weights and are accepted.
bool check_grouped_row(long long i, const life::InputRow& row);

// Minus the interval log-likelihood of the kept rows at th = (ln k, ln theta):
// a row adds d ln(F(b) - F(a)) (F(a) = 0 without evaluating F when a <= 0)
// and c ln(1 - F(b)), F the gamma distribution function P(k, t/theta); the
// first mass that is not above 0 gives 1e12 at once. exp of a coordinate
// beyond the double range is an OverflowError; a k or theta that underflows
// to 0 gives NaN (as scipy's distribution does for a parameter out of range).
double grouped_negll(const std::vector<life::GroupedRow>& kept, double ln_k, double ln_theta);

// Start of the search: (ln 1.5, ln max(m / 1.5, 1e-6)), m the mean of the
// rows' midpoints (a + b) / 2 weighted by their failed counts (rows with
// failures only).
std::vector<double> grouped_start(const std::vector<life::GroupedRow>& kept);

// The fit of the kept rows at level ci. Refusals in order: ci not strictly
// inside (0, 1) ("estimate.brastel.confidence_must_be_strictly"), fewer than
// 2 kept rows ("estimate.brastel.grouped_fit_needs_at"), fewer than 2
// failures in all ("estimate.brastel.grouped_fit_needs_at.2"), a search that
// does not succeed ("estimate.brastel.the_grouped_gamma_fit"). The search
// (xatol = fatol = 1e-11, at most 40000 iterations) scores a NaN objective as
// the 1e12 wall. A Hessian that cannot be inverted is numpy's LinAlgError; a
// bound factor or a parameter past the double range is an OverflowError;
// unit totals beyond 64 bits are an OverflowError. Where a Hessian point lies
// on the wall (or is NaN) the curvature means nothing: standard errors and
// bounds are NaN, cov_kt 0.0, and a caution says so. Answers Ctrl-C; touches
// no Python object.
Fit fit_grouped(const std::vector<life::GroupedRow>& kept, double ci);

}  // namespace qcore::gamma
