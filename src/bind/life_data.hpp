// Conversions of life data between Python and qcore::life: grouped rows
// (any iterable of 4-item rows), plot points, and float64 arrays. Shared by
// every module that takes grouped rows or returns plot points.
#pragma once
#include <functional>
#include <vector>

#include "bind/bind.hpp"
#include "qcore/life/grouped.hpp"

namespace qb {

// Python's unpacking of `item` into exactly k values, with its errors:
// TypeError "cannot unpack non-iterable X object", ValueError "too many
// values to unpack (expected k)" / "not enough values to unpack (expected k,
// got m)". The returned sequence (a list or tuple) keeps the items alive;
// index it with PySequence_Fast_GET_ITEM.
nb::object unpack(nb::handle item, std::size_t k);

// Grouped rows as given: each row unpacked into (start, end, failed,
// censored) as doubles, start and end also kept as written for messages.
std::vector<qcore::life::InputRow> input_rows_from_py(nb::handle intervals);
// One grouped row, unpacked and converted.
qcore::life::InputRow input_row_from_py(nb::handle row);
// validate_grouped_rows over the caller's rows, each converted only when its
// turn comes: a refusal in an earlier row wins over a malformed later row.
qcore::life::GroupedData validate_grouped_rows_py(nb::handle intervals, bool allow_negative = false);
// The kept rows of a module's own row checks: each row converted only when
// its turn comes and handed to check(row number from 1, row), which refuses
// it or says whether it is kept.
std::vector<qcore::life::GroupedRow> kept_rows_py(
    nb::handle intervals, const std::function<bool(long long, const qcore::life::InputRow&)>& check);
// The row reading of a grouped fit in the fit's own words, one row at a
// time in the caller's order with check(row number from 1, row) run on each
// before the next is read: `intervals` that is not an iterable of rows, or a
// row that is not a sequence (text included), is a TypeError naming it; a row
// of another length than four is the refusal `length_key` with (row number,
// its length); a value that is not a real number is a TypeError naming it;
// an integer beyond the range of doubles reads as an infinity of its sign
// (which the row rules refuse, or read as an open end).
std::vector<qcore::life::GroupedRow> kept_grouped_rows_py(
    nb::handle intervals, const char* length_key,
    const std::function<bool(long long, const qcore::life::InputRow&)>& check);
// One such row.
qcore::life::InputRow grouped_input_row(nb::handle row, long long rowno, const char* length_key);
// The same reduced to the numbers.
// One row (start, end, failed, censored), unpacked with Python's messages.
qcore::life::GroupedRow grouped_row_from_py(nb::handle item);
std::vector<qcore::life::GroupedRow> grouped_rows_from_py(nb::handle intervals);
// A list of (start, end, failed, censored) tuples of floats.
nb::list grouped_rows_to_py(const std::vector<qcore::life::GroupedRow>& rows);

// Point i (counted from 1) of a rank regression's points, read in the
// engine's words: a point that is not a sequence (text included) is a
// TypeError naming it, one of another length than two the refusal
// `length_key` with (i, its length), a value that is not a real number a
// TypeError naming it.
std::pair<double, double> plot_pair_from_py(nb::handle item, long long i, const char* length_key);

// Plot points: a list of (t, F) pairs of floats, and back.
std::vector<qcore::life::PlotPoint> points_from_py(nb::handle points);
nb::list points_to_py(const std::vector<qcore::life::PlotPoint>& points);

// A new one-dimensional float64 numpy array holding v.
nb::object float_array(std::vector<double> v);

}  // namespace qb
