// The grouped lognormal fit: inspection rows (start a, end b, failed d,
// censored c) checked row by row, then the warranty analysis's grouped
// lognormal likelihood maximised and its numeric Hessian inverted.
#pragma once
#include <vector>

#include "qcore/life/grouped.hpp"
#include "qcore/lognormal/fit.hpp"

namespace qcore::lognormal {

// The checks of row i (counted from 1), true when the row is kept (d or c
// non-zero): a start or end that is not finite, b <= a or a < 0
// ("estimate.selvane.interval_row_end_must", (i, a, b) as written); a
// negative count ("estimate.selvane.interval_row_counts_must", (i)); a count
// that is not a whole finite number ("estimate.selvane.interval_row_counts_must.2",
// (i)).
bool check_grouped_row(long long i, const life::InputRow& row);

// The fit of the kept rows at level ci (already gated): fewer than 2 rows
// ("estimate.selvane.grouped_fit_needs_at") or fewer than 2 failures
// ("estimate.selvane.grouped_fit_needs_at.2") are refused; a search that
// does not succeed is the warranty's refusal; a Hessian that cannot be
// inverted is numpy's LinAlgError. Where the optimum touches the 1e12 wall
// (a Hessian point without probability) the standard errors and bounds are
// NaN and a caution says so.
Fit fit_grouped(const std::vector<life::GroupedRow>& kept, double ci);

}  // namespace qcore::lognormal
