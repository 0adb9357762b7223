#include "qcore/life/grouped.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/pymath.hpp"

namespace qcore::life {

namespace {

Field shown(const Field& f, double v) {
  if (std::holds_alternative<std::monostate>(f)) return v;
  return f;
}

[[noreturn]] void refuse_bounds(long long rowno, const InputRow& in) {
  throw Refusal("estimate.durnop.interval_row_end_must",
                {rowno, shown(in.start_shown, in.v.start), shown(in.end_shown, in.v.end)});
}

bool whole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

}  // namespace

bool check_grouped_row(long long rowno, const InputRow& in, bool allow_negative) {
  const GroupedRow& r = in.v;
  // A NaN start or end would pass every comparison below and reach the
  // likelihood; it is refused as a bad interval instead. An infinite bound
  // is an open interval ((a, inf) holds the mass 1 - F(a)) and is kept when
  // the end still lies above the start.
  if (std::isnan(r.start) || std::isnan(r.end) || r.end <= r.start) refuse_bounds(rowno, in);
  if (r.start < 0.0 && !allow_negative) refuse_bounds(rowno, in);
  if (r.failed < 0.0 || r.censored < 0.0) throw Refusal("estimate.durnop.interval_row_counts_must", {rowno});
  if (!whole(r.failed) || !whole(r.censored)) throw Refusal("estimate.durnop.interval_row_failed_censored", {rowno});
  // No unit is removed unfailed at an infinite end (its survival there is 0).
  if (r.end == std::numeric_limits<double>::infinity() && r.censored != 0.0)
    throw Refusal("estimate.durnop.interval_row_open_end_removed", {rowno});
  return !(r.failed == 0.0 && r.censored == 0.0);
}

GroupedData grouped_totals(std::vector<GroupedRow> kept) {
  if (kept.size() < 2) throw Refusal::unformatted("estimate.durnop.grouped_fit_needs_at");
  double r = 0.0, c = 0.0;
  for (const GroupedRow& row : kept) r += row.failed;
  for (const GroupedRow& row : kept) c += row.censored;
  if (r < 2.0) throw Refusal::unformatted("estimate.durnop.grouped_fit_needs_at.2");
  return {std::move(kept), r + c, r};
}

long long unit_count(double total) {
  if (!(total < 9223372036854775808.0 && total > -9223372036854775808.0))
    throw OverflowError("the unit count is too large to store");
  return static_cast<long long>(total);
}

void check_finite_row(long long rowno, const InputRow& in) {
  const GroupedRow& r = in.v;
  if (!std::isfinite(r.start) || !std::isfinite(r.end)) refuse_bounds(rowno, in);
  if (!std::isfinite(r.failed) || !std::isfinite(r.censored)) {
    if (r.failed < 0.0 || r.censored < 0.0) throw Refusal("estimate.durnop.interval_row_counts_must", {rowno});
    throw Refusal("estimate.durnop.interval_row_failed_censored", {rowno});
  }
}

void check_finite_rows(const std::vector<InputRow>& rows) {
  long long rowno = 0;
  for (const InputRow& in : rows) check_finite_row(++rowno, in);
}

std::vector<std::vector<double>> grouped_ls_cov(const std::function<double(const std::vector<double>&)>& negll,
                                                double mu, double s) {
  // The Hessian is taken on ln s: a scale that is not a finite number above
  // 0 has no logarithm.
  if (!(s > 0.0 && std::isfinite(s))) throw Refusal("estimate.durnop.scale_s_must_be", {s});
  const std::vector<double> x = {mu, py::log(s)};
  auto H = num::hessian_four_point(negll, x, num::floored_steps(x, 1e-4, 1.0), true);
  return npy::inv(H);
}

std::vector<PlotPoint> life_table_points(const std::vector<GroupedRow>& rows) {
  double n = 0.0;
  for (const GroupedRow& r : rows) n += r.failed + r.censored;
  // F = 1 - S, read where it is below 1/2 from the sum of the fractions
  // failed row by row, S_before d / n, which a small F keeps to its digits
  // (1 - S of a fleet of 1e9 units with a few failures kept 8 of them).
  double S = 1.0, gained = 0.0;
  std::vector<PlotPoint> out;
  for (const GroupedRow& r : rows) {
    if (n <= 0.0) break;
    if (r.failed != 0.0) {
      const double q = r.failed / n;
      gained += S * q;
      S = S * (1.0 - q);
      double F = S >= 0.5 ? gained : 1.0 - S;
      if (0.0 < F && F < 1.0) out.emplace_back(r.end, F);
    }
    n = n - (r.failed + r.censored);
  }
  if (out.size() < 3) throw Refusal::unformatted("estimate.durnop.grouped_data_needs_at");
  return out;
}

std::vector<PlotPoint> grouped_plot_points(const std::vector<GroupedRow>& rows) {
  double N = 0.0;
  for (const GroupedRow& r : rows) N += r.failed + r.censored;
  if (N <= 0.0) throw Refusal::unformatted("estimate.durnop.grouped_data_has_no");
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ascending by end, equal ends in input order; NaN ends (which the binding
  // refuses beforehand) sort last instead of breaking the ordering.
  std::stable_sort(order.begin(), order.end(), [&rows](std::size_t i, std::size_t j) {
    double a = rows[i].end, b = rows[j].end;
    return a < b || (!std::isnan(a) && std::isnan(b));
  });
  const double N1 = N + 1.0, N04 = N + 0.4;
  double o = 0.0, m = N;
  std::vector<PlotPoint> out;
  for (std::size_t idx : order) {
    const GroupedRow& r = rows[idx];
    if (r.failed != 0.0) {
      double increment = (N1 - o) / (1.0 + m);
      o = o + r.failed * increment;
      double F = (o - 0.3) / N04;
      if (0.0 < F && F < 1.0) out.emplace_back(r.end, F);
      m = m - r.failed;
    }
    if (r.censored != 0.0) m = m - r.censored;
  }
  if (out.size() < 3) throw Refusal::unformatted("estimate.durnop.grouped_data_needs_at.2");
  return out;
}

}  // namespace qcore::life
