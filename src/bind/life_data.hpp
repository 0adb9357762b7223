// Conversions of life data between Python and qcore::life: grouped rows
// (any iterable of 4-item rows), plot points, and float64 arrays. Shared by
// every module that takes grouped rows or returns plot points.
#pragma once
#include <functional>
#include <string>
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
// The rows of a grouped-row argument `what` ("intervals", "rows") as a
// tuple, to be read one at a time by grouped_input_row: None, a text or a
// mapping in its place, or anything that is not iterable, is a TypeError
// naming it.
nb::object grouped_row_items(nb::handle intervals, const char* what);
// The items of row `name` (for example "interval row 3"), numbered rowno
// from 1, as a tuple of exactly k values: a row that is not a sequence (a
// text or a mapping included) is a TypeError saying that it must be `holds`
// ("a pair of numbers", say); one of another length is the refusal
// length_key with (rowno, its length). The values are left to the caller to
// convert.
nb::object row_items_py(nb::handle item, const std::string& name, const char* holds, std::size_t k,
                        const char* length_key, long long rowno);
// One such row.
qcore::life::InputRow grouped_input_row(nb::handle row, long long rowno, const char* length_key);
// The life model core's row rules (qcore::life::check_grouped_row, then
// grouped_totals) over rows read as kept_grouped_rows_py reads them.
qcore::life::GroupedData checked_grouped_rows_py(nb::handle intervals, const char* length_key,
                                                 bool allow_negative = false);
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

// Plot points: a sequence of (t, F) pairs, each read by plot_pair_from_py
// (None, a text or a mapping in place of the sequence is a TypeError naming
// points); and back, as a list of pairs of floats.
std::vector<qcore::life::PlotPoint> points_from_py(nb::handle points, const char* length_key);
nb::list points_to_py(const std::vector<qcore::life::PlotPoint>& points);

// A new one-dimensional float64 numpy array holding v.
nb::object float_array(std::vector<double> v);

}  // namespace qb
