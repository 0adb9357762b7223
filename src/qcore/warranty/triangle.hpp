// The warranty triangle: units shipped per production cohort and each
// cohort's returns per service period, checked gate by gate and turned into
// one Cohort per production cohort, then pooled into grouped rows (start,
// end, failed, censored) with one row per service period.
#pragma once
#include <cstddef>
#include <optional>
#include <vector>

#include "qcore/life/grouped.hpp"

namespace qcore::warranty {

using life::GroupedRow;

struct Cohort {
  long long index = 0;          // 1-based position in the input
  double shipped = 0.0;         // units shipped
  std::vector<double> returns;  // returns per service period, exactly `age` entries
  long long age = 0;            // n_periods - index + 1
  double in_field = 0.0;        // shipped - sum(returns)
};

// The most cohort-period cells (the sum of the cohorts' ages) a triangle may
// hold: every cohort keeps one entry per period of its age, so a width far
// beyond any real fleet history would exhaust memory.
constexpr double kMaxTriangleCells = 1e7;

// Gates that need only the sizes, in order: different numbers of shipments
// and rows ("estimate.warranty.each_shipment_row_needs"), fewer than 2
// cohorts ("estimate.warranty.need_at_least_production"), n_periods below the
// number of cohorts ("estimate.warranty.cohorts_cannot_fit_in", (n,
// n_periods)), then more cells than kMaxTriangleCells
// ("estimate.warranty.triangle_too_large", (cells, cap)).
void check_triangle_shape(std::size_t n_shipments, std::size_t n_rows, long long n_periods);

// Cohort i's shipment gate: not a finite number above 0 (NaN and infinity
// included) is "estimate.warranty.cohort_shipments_must_be", (i).
void check_shipment(long long i, double shipped);

// The remaining gates of cohort i on its converted row, then the record: a
// negative return ("estimate.warranty.cohort_returns_must_be", (i)); a
// return that is not a whole number, NaN included
// ("estimate.warranty.cohort_returns_must_be.2", (i)), +inf being Python's
// OverflowError of int(); a positive return past the cohort's age
// ("estimate.warranty.cohort_has_a_return", (i, entries, age)); returns
// above the shipment ("estimate.warranty.cohort_g_returns_exceed", (i, sum,
// shipped)).
Cohort make_cohort(long long i, double shipped, const std::vector<double>& row, long long n_periods);

// Fewer than 3 returns in the whole triangle:
// "estimate.warranty.need_at_least_returns".
void check_total_returns(const std::vector<Cohort>& cohorts);

// All the gates on converted input, in order (no n_periods: the number of
// cohorts).
std::vector<Cohort> build_cohorts(const std::vector<double>& shipments, const std::vector<std::vector<double>>& rows,
                                  std::optional<long long> n_periods);

// Sum of a cohort's returns, as Python's sum() of floats gives it.
double returns_sum(const Cohort& c);

// One row per service period j = 1 .. the largest age: (j - 1, j, the
// period-j returns of the cohorts at least j periods old, the in-field
// units of the cohorts exactly j periods old). Each cohort needs at least
// `age` returns (IndexError otherwise); no row is dropped.
std::vector<GroupedRow> pool_intervals(const std::vector<Cohort>& cohorts);

}  // namespace qcore::warranty
