/*
 * Turns raw shipments and rows of returns into cohorts, then into grouped rows of failed and
 * censored units. build_cohorts fixes the number of periods, checks the sizes, checks and builds
 * each cohort in input order, and last checks the total over the whole triangle, so the first
 * failing gate decides which refusal is raised. pool_intervals takes the finished cohorts and
 * relies on the padding done in make_cohort. No state is shared; sums follow Python's float
 * summation throughout.
 */
#include "qcore/warranty/triangle.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/errors.hpp"
#include "qcore/pymath.hpp"

namespace qcore::warranty {

void check_triangle_shape(std::size_t n_shipments, std::size_t n_rows, long long n_periods) {
  if (n_shipments != n_rows) throw Refusal::unformatted("estimate.warranty.each_shipment_row_needs");
  const auto n = static_cast<long long>(n_shipments);
  if (n < 2) throw Refusal::unformatted("estimate.warranty.need_at_least_production");
  if (n_periods < n) throw Refusal("estimate.warranty.cohorts_cannot_fit_in", {n, n_periods});
  // Cohort i is n_periods - i + 1 periods old: the ages sum to
  // n n_periods - n (n - 1) / 2.
  const double nd = static_cast<double>(n);
  // Worked in doubles so that a huge n_periods cannot overflow an integer product. With n = 3 and
  // n_periods = 5 the ages 5, 4 and 3 give 15 - 3 = 12.
  const double cells = nd * static_cast<double>(n_periods) - nd * (nd - 1.0) / 2.0;
  if (cells > kMaxTriangleCells)
    throw Refusal("estimate.warranty.triangle_too_large",
                  {static_cast<long long>(std::min(cells, 9.2e18)), static_cast<long long>(kMaxTriangleCells)});
}

void check_shipment(long long i, double shipped) {
  if (!(shipped > 0.0) || !std::isfinite(shipped)) throw Refusal("estimate.warranty.cohort_shipments_must_be", {i});
}

Cohort make_cohort(long long i, double shipped, const std::vector<double>& row, long long n_periods) {
  const long long age = n_periods - i + 1;
  // The whole row is scanned for negatives first, so a negative entry wins over an earlier NaN or
  // fraction. NaN passes this comparison and is caught below; -inf stops here, which leaves only
  // +inf for the isinf test.
  for (double r : row)
    if (r < 0.0) throw Refusal("estimate.warranty.cohort_returns_must_be", {i});
  // Python's any(r != int(r) ...): entry by entry, so a +inf ahead of a
  // fraction raises int()'s own OverflowError.
  for (double r : row) {
    if (std::isnan(r)) throw Refusal("estimate.warranty.cohort_returns_must_be.2", {i});
    if (std::isinf(r)) throw OverflowError("cannot convert float infinity to integer");
    if (std::trunc(r) != r) throw Refusal("estimate.warranty.cohort_returns_must_be.2", {i});
  }
  const auto entries = static_cast<long long>(row.size());
  if (entries > age) {
    // Index age is period age + 1. Zeros there are tolerated: at age 2 the row 1, 0, 0 passes,
    // while 1, 0, 2 is refused.
    for (long long k = age; k < entries; ++k)
      if (row[static_cast<std::size_t>(k)] > 0.0)
        throw Refusal("estimate.warranty.cohort_has_a_return", {i, entries, age});
  }
  Cohort c;
  c.index = i;
  c.shipped = shipped;
  c.age = age;
  c.returns.assign(row.begin(), row.begin() + std::min(entries, age));
  // A short row is padded with zeros, so returns has exactly age entries.
  c.returns.resize(static_cast<std::size_t>(age), 0.0);
  const double total = returns_sum(c);
  if (total > shipped) throw Refusal("estimate.warranty.cohort_g_returns_exceed", {i, total, shipped});
  c.in_field = shipped - total;
  return c;
}

double returns_sum(const Cohort& c) { return py::sum(c.returns.data(), c.returns.size()); }

void check_total_returns(const std::vector<Cohort>& cohorts) {
  std::vector<double> sums;
  sums.reserve(cohorts.size());
  for (const auto& c : cohorts) sums.push_back(returns_sum(c));
  if (py::sum(sums.data(), sums.size()) < 3.0) throw Refusal::unformatted("estimate.warranty.need_at_least_returns");
}

std::vector<Cohort> build_cohorts(const std::vector<double>& shipments, const std::vector<std::vector<double>>& rows,
                                  std::optional<long long> n_periods_given) {
  const long long n_periods = n_periods_given.value_or(static_cast<long long>(shipments.size()));
  // Must precede the loop: it guarantees that rows[k] exists and that each age is at least 1.
  check_triangle_shape(shipments.size(), rows.size(), n_periods);
  std::vector<Cohort> out;
  out.reserve(shipments.size());
  for (std::size_t k = 0; k < shipments.size(); ++k) {
    const auto i = static_cast<long long>(k + 1);
    check_shipment(i, shipments[k]);
    out.push_back(make_cohort(i, shipments[k], rows[k], n_periods));
  }
  check_total_returns(out);
  return out;
}

namespace {
// Python's sum() of floats, one term at a time (Neumaier's compensation,
// added at the end only when finite), as py::sum does over an array.
struct PySum {
  double total = 0.0, comp = 0.0;
  void add(double x) {
    const double t = total + x;
    // Recovers what rounding dropped, subtracting from the larger operand: total 1e16 plus 1 stays
    // 1e16, and comp gains 1.
    comp += std::fabs(total) >= std::fabs(x) ? (total - t) + x : (x - t) + total;
    total = t;
  }
  // After an overflow comp may be NaN, which would otherwise replace an infinite total.
  double value() const { return comp != 0.0 && std::isfinite(comp) ? total + comp : total; }
};
}  // namespace

std::vector<GroupedRow> pool_intervals(const std::vector<Cohort>& cohorts) {
  if (cohorts.empty()) throw ValueError("max() iterable argument is empty");
  long long max_age = cohorts.front().age;
  for (const auto& c : cohorts) {
    max_age = std::max(max_age, c.age);
    if (c.age > 0 && static_cast<long long>(c.returns.size()) < c.age) throw IndexError("list index out of range");
  }
  std::vector<GroupedRow> rows;
  // A negative age cast to size_t below would ask for an enormous vector.
  if (max_age <= 0) return rows;
  // Every row's sums run over the cohorts in their order; walking cohort by
  // cohort keeps that order and costs one pass over the cells.
  std::vector<PySum> failed(static_cast<std::size_t>(max_age)), censored(static_cast<std::size_t>(max_age));
  for (const auto& c : cohorts) {
    for (long long j = 1; j <= c.age; ++j)
      failed[static_cast<std::size_t>(j - 1)].add(c.returns[static_cast<std::size_t>(j - 1)]);
    // Returns 1, 0, 2 with 97 in the field and returns 4, 1 with 95 pool to failed 5, 1, 2 and
    // censored 0, 95, 97.
    if (c.age >= 1) censored[static_cast<std::size_t>(c.age - 1)].add(c.in_field);
  }
  rows.reserve(static_cast<std::size_t>(max_age));
  for (long long j = 1; j <= max_age; ++j)
    rows.push_back({static_cast<double>(j - 1), static_cast<double>(j), failed[static_cast<std::size_t>(j - 1)].value(),
                    censored[static_cast<std::size_t>(j - 1)].value()});
  return rows;
}

}  // namespace qcore::warranty
