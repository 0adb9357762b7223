// The grouped lognormal fit: inspection rows (start a, end b, failed d,
// censored c) checked row by row, then the warranty analysis's grouped
// lognormal likelihood maximised and the point checked as a maximum.
#pragma once
#include <vector>

#include "qcore/life/grouped.hpp"
#include "qcore/lognormal/fit.hpp"

namespace qcore::lognormal {

// The checks of row i (counted from 1), true when the row is kept (d or c
// non-zero): a start that is not finite, an end that is NaN, b <= a or a < 0
// ("estimate.selvane.interval_row_end_must", (i, a, b) as written; an end of
// +inf is a row open at its end, whose failures add ln(1 - Phi(z_a))); a
// negative count ("estimate.selvane.interval_row_counts_must", (i)); a count
// that is not a whole finite number ("estimate.selvane.interval_row_counts_must.2",
// (i)); units removed at an infinite end
// ("estimate.selvane.interval_row_open_end_removed", (i)).
bool check_grouped_row(long long i, const life::InputRow& row);

// The fit of the kept rows at level ci (already gated): fewer than 2 rows
// ("estimate.selvane.grouped_fit_needs_at") or fewer than 2 failures
// ("estimate.selvane.grouped_fit_needs_at.2") are refused, and so are rows
// whose gamma::grouped_limit_loglik is 0 ("estimate.selvane.grouped_fit_not_determined").
// The warranty analysis's grouped core runs on the rows divided by
// gamma::canonical_scale of their typical time (mu carried back); a search
// that does not succeed is refused ("estimate.selvane.grouped_search_did_not_converge",
// or the not-determined refusal where a limit law gives every row
// probability). The end point is checked as a minimum (confirm_maximum,
// polished where it is not one); where no minimum is reached, the maximum
// does not beat the limit laws, or a bound factor would leave the double
// range, the likelihood rises or stays flat toward an edge and the fit is
// refused ("estimate.selvane.grouped_fit_not_determined"). The
// errors come from the check's curvature-scaled Hessian on (mu, ln sigma).
Fit fit_grouped(const std::vector<life::GroupedRow>& kept, double ci);

}  // namespace qcore::lognormal
