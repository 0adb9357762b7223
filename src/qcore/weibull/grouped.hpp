// Two-parameter Weibull maximum likelihood on grouped inspection rows: the
// failures found in (start, end], the units removed unfailed at end, and rows
// of zero width that report exact failures at one time.
#pragma once
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/life/durnop.hpp"

namespace qcore::weibull {

// One grouped row: start a, end b, failed d, censored (removed) c.
struct GroupedRow {
  double a = 0.0, b = 0.0, d = 0.0, c = 0.0;
};

// Refuses a confidence level outside (0, 1), NaN included.
void check_grouped_confidence(double ci);

// Checks row number i (counted from 1 over all rows of the caller's list).
// a_shown and b_shown are the start and end as the caller passed them, for the
// message. A NaN start or end, an infinite start, and an infinite end without
// a finite start below it are refused with the end key; an end of +inf is a
// row open at its end, whose failures outlived its start (ln R(a) each), and
// units removed there are refused ("estimate.hestrel.interval_row_open_end_removed",
// (i)). Non-finite counts are refused with the count key. Returns whether the
// row is kept: a row with no failed and no removed unit is dropped.
bool check_grouped_row(long long i, const GroupedRow& row, const Field& a_shown, const Field& b_shown);

// The grouped likelihood over the kept rows, in the caller's units (the
// search's objective and the reported log-likelihood) and on times divided by
// the power of two at the largest finite row bound (the Hessian on (beta, eta), whose
// eta-axis entries would leave the double range on hours-scale data).
class GroupedLikelihood {
 public:
  static constexpr double kWall = 1e12;

  explicit GroupedLikelihood(std::vector<GroupedRow> rows);

  // -ln L at beta = exp(lnb), eta = exp(lne) (eta in the caller's units), or
  // the wall 1e12 for an interval with failures and no probability, or for an
  // exponential or a power that overflows. Division by a scale that
  // underflows to 0, and the logarithm of a shape that underflows to 0 in an
  // exact-failure row, are errors.
  double negll(double lnb, double lne) const;
  // The same on the natural parameters over the scaled times, with the scale
  // divided by scale(); the Hessian's form. It differs from negll by the
  // exact-failure count times ln scale().
  double negll_scaled(double beta, double eta_scaled) const;

  double scale() const { return scale_; }
  const std::vector<GroupedRow>& rows() const { return rows_; }
  // The rows with their times divided by scale().
  const std::vector<GroupedRow>& scaled_rows() const { return scaled_; }

 private:
  // The negative log-likelihood over rows (rows_ or scaled_); throws the
  // wall signal.
  double negll_or_throw(const std::vector<GroupedRow>& rows, double beta, double eta) const;

  std::vector<GroupedRow> rows_;    // the caller's times
  std::vector<GroupedRow> scaled_;  // times divided by scale_
  std::vector<char> exact_;         // zero-width rows (exact failures)
  double scale_ = 1.0;              // the power of two at the largest row end
};

// The work of a grouped fit grows with its rows (each evaluation of the
// likelihood is one pass over them), not with the counts in them. Its caps:
// * kMaxGroupedRows: the most rows with units one fit takes;
// * kMaxGroupedCount: the most units (failed plus removed) in all, 2^53, so
//   that every count and every partial sum of counts is a whole number held
//   exactly (and the record's unit counts fit its integers);
// * kMaxStartUnits: the start fit works on the rows and their counts, but
//   falls back to one pseudo time per unit where the start shape lies beyond
//   [0.01, 100]; that fallback alone takes at most this many units.
constexpr double kMaxGroupedRows = 1000000.0;
constexpr double kMaxGroupedCount = 9007199254740992.0;
constexpr double kMaxStartUnits = 10000000.0;

// The fit over the kept rows (in the caller's order) at confidence level ci:
// count checks (fewer than 2 rows, fewer than 2 failures), the caps (more
// rows than kMaxGroupedRows: "estimate.hestrel.grouped_fit_too_many_rows";
// more units than kMaxGroupedCount:
// "estimate.hestrel.grouped_counts_too_large"; a start fallback on more than
// kMaxStartUnits units: "estimate.hestrel.grouped_fit_too_many"), the start
// fit on pseudo times (one per row, with the row's counts), the Nelder-Mead
// search on (ln beta, ln eta) (xatol 1e-10, fatol 1e-12, each floored at four
// units of the rounding of the coordinates and of a sum of one term per row:
// num::nelder_mead_floored), the numeric Hessian on (beta, eta) and log-scale
// Fisher-matrix bounds. The model's ci_level is ci. Data whose likelihood
// rises toward an infinite parameter, so that an estimate or a bound leaves
// the double range, are refused ("estimate.hestrel.grouped_fit_not_determined").
life::Durnop fit_weibull_grouped(const std::vector<GroupedRow>& rows, double ci);

}  // namespace qcore::weibull
