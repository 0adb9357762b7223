// Grouped inspection rows (start, end, failed, censored): validation, the
// interval-censored negative log-likelihood of any distribution function,
// the numeric covariance of a location-scale fit on (mu, ln s), and the
// life-table and adjusted-rank plot points.
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/life/data.hpp"

namespace qcore::life {

struct GroupedRow {
  double start;
  double end;
  double failed;
  double censored;
};

// A row as the caller wrote it: the four numbers, and start and end as they
// are to be shown in a refusal (an integer stays an integer). An empty Field
// shows the double.
struct InputRow {
  GroupedRow v;
  Field start_shown;
  Field end_shown;
};

// The likelihood value of a cell that the model gives no probability.
constexpr double kGroupedBarrier = 1e12;

struct GroupedData {
  std::vector<GroupedRow> rows;  // the kept rows, in input order
  double n_units;                // failed plus censored over the kept rows
  double r_failures;             // failed over the kept rows
};

// The row rules of grouped data, in two steps for callers that convert rows
// one at a time (a refusal in an earlier row wins over a malformed later
// one). check_grouped_row checks one row (rows count from 1) and says whether
// it is kept: end not above start, a NaN start or end, or a negative start
// unless allowed ("estimate.durnop.interval_row_end_must", (row, start,
// end)); a negative count ("estimate.durnop.interval_row_counts_must",
// (row)); a count that is not a whole finite number
// ("estimate.durnop.interval_row_failed_censored", (row)); units removed at
// an end of +inf ("estimate.durnop.interval_row_open_end_removed", (row));
// a row with no units is dropped. grouped_totals then refuses fewer than 2
// kept rows ("estimate.durnop.grouped_fit_needs_at") or fewer than 2
// failures ("estimate.durnop.grouped_fit_needs_at.2").
bool check_grouped_row(long long rowno, const InputRow& row, bool allow_negative = false);
GroupedData grouped_totals(std::vector<GroupedRow> kept);

// A unit total of grouped rows as a model's integer count, its fraction
// dropped (Python's int()); a total beyond 64 bits, infinite or NaN is an
// OverflowError.
long long unit_count(double total);

// Refuses a row holding a value that is not finite with the row keys of
// validate_grouped_rows (used by the plot-point routines, which take rows
// as given): one row, numbered from 1, or all of them.
void check_finite_row(long long rowno, const InputRow& row);
void check_finite_rows(const std::vector<InputRow>& rows);

// ln S of the censored units of a row, F the law's distribution function at
// the row's end and S > 0 its survival there: log1p(-F) where F < 1/2, so
// that ln S keeps its digits where S is near 1 (ln of S = 1 - 1e-9 keeps
// only 7, and a fleet of 1e9 censored units turns that rounding into a
// likelihood too rough for a search's tolerances); ln S above.
inline double log_survival(double F, double S) { return F < 0.5 ? std::log1p(-F) : std::log(S); }

// -ln L = -[sum d ln(F(b) - F(a)) + sum c ln(1 - F(b))], rows in order; F(a)
// is taken as 0 without calling cdf when floor_at_zero and a is not above 0;
// ln(1 - F(b)) by log_survival. A cell with no probability returns
// kGroupedBarrier at once. cdf is any callable double -> double; its
// exceptions pass through.
template <class RowAt, class Cdf>
double grouped_negll_each(std::size_t n, RowAt&& row_at, Cdf&& cdf, bool floor_at_zero = true) {
  double ll = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const GroupedRow row = row_at(i);
    double Fa = (floor_at_zero && !(row.start > 0.0)) ? 0.0 : static_cast<double>(cdf(row.start));
    double Fb = static_cast<double>(cdf(row.end));
    if (row.failed != 0.0) {
      double p = Fb - Fa;
      if (p <= 0.0) return kGroupedBarrier;
      ll += row.failed * std::log(p);
    }
    if (row.censored != 0.0) {
      double q = 1.0 - Fb;
      if (q <= 0.0) return kGroupedBarrier;
      ll += row.censored * log_survival(Fb, q);
    }
  }
  return -ll;
}
// The same over rows already in hand. row_at above is asked for each row only
// when the walk reaches it, so rows after a barrier are never looked at.
template <class Cdf>
double grouped_negll(const std::vector<GroupedRow>& rows, Cdf&& cdf, bool floor_at_zero = true) {
  return grouped_negll_each(
      rows.size(), [&rows](std::size_t i) -> const GroupedRow& { return rows[i]; }, std::forward<Cdf>(cdf),
      floor_at_zero);
}

// The covariance of a two-parameter location-scale fit on (mu, ln s): the
// inverse of the four-point numeric Hessian of negll at x = (mu, ln s) with
// steps 1e-4 max(|x_k|, 1), entries (1,1), (1,2), (2,2), twelve evaluations
// each on a fresh copy of the point. s not a finite number > 0 is refused
// ("estimate.durnop.scale_s_must_be"); a singular Hessian is the LinAlgError
// of npy::inv, which the fitters catch; negll's exceptions pass through.
std::vector<std::vector<double>> grouped_ls_cov(const std::function<double(const std::vector<double>&)>& negll,
                                                double mu, double s);

// Life-table points: S multiplied by (1 - d/n) over the rows in the given
// order, n the units entering each row; points with 0 < F < 1, F = 1 - S
// (below 1/2 as the sum of what each row failed, so that a small F keeps
// its digits). Fewer than 3 points: "estimate.durnop.grouped_data_needs_at".
std::vector<PlotPoint> life_table_points(const std::vector<GroupedRow>& rows);

// Adjusted order numbers over the rows sorted by end (stable), Benard's
// median rank of the cumulative order number; suspensions of a row count
// after its failures. No units: "estimate.durnop.grouped_data_has_no"; fewer
// than 3 points: "estimate.durnop.grouped_data_needs_at.2".
std::vector<PlotPoint> grouped_plot_points(const std::vector<GroupedRow>& rows);

}  // namespace qcore::life
