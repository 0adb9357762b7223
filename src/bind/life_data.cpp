/*
 * Turns Python rows and points into the numeric forms of qcore::life, and results back into Python
 * objects. Grouped rows have two routes: kept_grouped_rows_py names the row and value at fault and
 * runs a check on each row, while grouped_rows_from_py unpacks with Python's own messages and
 * applies no row rules. On both, the input is first held as a list or tuple, whose object must
 * outlive the borrowed item pointers taken from it.
 */
#include "bind/life_data.hpp"
#include "qcore/interrupt.hpp"

#include <nanobind/ndarray.h>

#include <string>

namespace qb {
using namespace nanobind::literals;

// The length test needs the exact count: a row of three read with k = 4 gives "expected 4, got 3",
// while one of five gives the "too many" message, which leaves out the count.
nb::object unpack(nb::handle item, std::size_t k) {
  std::string msg = std::string("cannot unpack non-iterable ") + nb::type_name(item.type()).c_str() + " object";
  nb::object seq = stable_items(item, msg.c_str());
  auto m = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr()));
  if (m > k) throw qcore::ValueError("too many values to unpack (expected " + std::to_string(k) + ")");
  if (m < k)
    throw qcore::ValueError("not enough values to unpack (expected " + std::to_string(k) + ", got " +
                            std::to_string(m) + ")");
  return seq;
}

namespace {

// The rows of a grouped table (a DataFrame read by its column names).
nb::object as_sequence(nb::handle h, const char* what) {
  // Names the type of the object as the caller passed it, since table_rows may hand back a
  // different one.
  std::string msg = std::string(what) + " must be an iterable of rows, not " + nb::type_name(h.type()).c_str();
  return stable_items(table_rows(h), msg.c_str());
}

// A number as the caller wrote it, for a message: ints stay ints.
qcore::Field as_written(nb::handle h, double v) {
  // Tested before is_int because Python's bool is a subclass of int, and True should not be shown
  // as 1.
  if (is_bool(h)) return qcore::Field(truth(h));
  if (is_int(h)) {
    nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
    if (idx.is_valid()) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
      // The value -1 is both a legal int and the error mark of the conversion, so only a pending
      // exception tells them apart. An int past the long long range, such as 2**63, sets overflow
      // and is shown as the double v.
      if (!overflow && !(x == -1 && PyErr_Occurred())) return qcore::Field(x);
    }
    // A failed conversion must not leave its exception pending, as the double still serves for the
    // message.
    PyErr_Clear();
  }
  return qcore::Field(v);
}

}  // namespace

namespace {
bool is_text_like(nb::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }
}  // namespace

nb::object row_items_py(nb::handle item, const std::string& name, const char* holds, std::size_t k,
                        const char* length_key, long long rowno) {
  // Python counts texts and bytes as sequences, so without this test "abcd" would pass as a row of
  // four items.
  if (is_text_like(item) || PyDict_Check(item.ptr()) || !PySequence_Check(item.ptr()))
    throw qcore::TypeError(name + " must be " + holds + ", not " + nb::type_name(item.type()).c_str());
  nb::object row = stable_items(item, name.c_str());
  const Py_ssize_t m = PySequence_Fast_GET_SIZE(row.ptr());
  if (m != static_cast<Py_ssize_t>(k))
    throw qcore::Refusal(length_key, {qcore::Field(rowno), qcore::Field(static_cast<long long>(m))});
  return row;
}

qcore::life::InputRow grouped_input_row(nb::handle item, long long rowno, const char* length_key) {
  const std::string name = "interval row " + std::to_string(rowno);
  nb::object row =
      row_items_py(item, name, "a sequence of four numbers (start, end, failed, censored)", 4, length_key, rowno);
  PyObject** v = PySequence_Fast_ITEMS(row.ptr());
  static const char* const what[4] = {"start", "end", "failed", "censored"};
  double x[4];
  for (int k = 0; k < 4; ++k) {
    const std::string label = std::string(what[k]) + " of " + name;
    x[k] = gate_real(v[k], label.c_str());
  }
  qcore::life::InputRow r;
  r.v = {x[0], x[1], x[2], x[3]};
  // Kept beside the doubles for messages, so a start given as the int 100 is not turned into
  // 100.0.
  r.start_shown = as_written(v[0], x[0]);
  r.end_shown = as_written(v[1], x[1]);
  return r;
}

nb::object grouped_row_items(nb::handle intervals, const char* what) {
  // Texts and dicts are iterable, so they are refused before their characters or keys could be
  // taken for rows.
  if (intervals.is_none() || is_text_like(intervals) || PyDict_Check(intervals.ptr()))
    throw qcore::TypeError(std::string(what) + " must be an iterable of rows (start, end, failed, censored), not " +
                           nb::type_name(intervals.type()).c_str());
  return as_sequence(intervals, what);
}

std::vector<qcore::life::GroupedRow> kept_grouped_rows_py(
    nb::handle intervals, const char* length_key,
    const std::function<bool(long long, const qcore::life::InputRow&)>& check) {
  nb::object seq = grouped_row_items(intervals, "intervals");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<qcore::life::GroupedRow> kept;
  qcore::InterruptCheck ic;
  for (Py_ssize_t i = 0; i < n; ++i) {
    ic.poll();
    const long long rowno = static_cast<long long>(i) + 1;
    const qcore::life::InputRow r = grouped_input_row(PySequence_Fast_GET_ITEM(seq.ptr(), i), rowno, length_key);
    // A row for which check returns false is dropped without an error but still counts: if row 2
    // is dropped, the next is still reported as row 3. An exception from check ends the reading,
    // and later rows are not converted.
    if (check(rowno, r)) kept.push_back(r.v);
  }
  return kept;
}

qcore::life::GroupedData checked_grouped_rows_py(nb::handle intervals, const char* length_key, bool allow_negative) {
  // allow_negative affects only the row check; the totals see just the rows that passed it, in the
  // caller's order.
  return qcore::life::grouped_totals(
      kept_grouped_rows_py(intervals, length_key, [allow_negative](long long rowno, const qcore::life::InputRow& r) {
        return qcore::life::check_grouped_row(rowno, r, allow_negative);
      }));
}

qcore::life::GroupedRow grouped_row_from_py(nb::handle item) {
  nb::object row = unpack(item, 4);
  PyObject** v = PySequence_Fast_ITEMS(row.ptr());
  // Braced initialisers are evaluated left to right, so when several values are bad the error is
  // for the first.
  return {to_real(v[0], "start"), to_real(v[1], "end"), to_real(v[2], "failed"), to_real(v[3], "censored")};
}

std::vector<qcore::life::GroupedRow> grouped_rows_from_py(nb::handle intervals) {
  nb::object seq = as_sequence(intervals, "rows");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<qcore::life::GroupedRow> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(grouped_row_from_py(items[i]));
  return out;
}

nb::list grouped_rows_to_py(const std::vector<qcore::life::GroupedRow>& rows) {
  nb::list out;
  for (const auto& r : rows)
    out.append(nb::make_tuple(nb::float_(r.start), nb::float_(r.end), nb::float_(r.failed), nb::float_(r.censored)));
  return out;
}

std::pair<double, double> plot_pair_from_py(nb::handle item, long long i, const char* length_key) {
  const std::string name = "point " + std::to_string(i);
  // The point's number goes into both the label and the refusal: a fifth point holding three
  // values refuses length_key with (5, 3).
  nb::object p = row_items_py(item, name, "a pair of numbers", 2, length_key, i);
  PyObject** v = PySequence_Fast_ITEMS(p.ptr());
  const std::string first = "first value of " + name, second = "second value of " + name;
  return {to_real(v[0], first.c_str()), to_real(v[1], second.c_str())};
}

std::vector<qcore::life::PlotPoint> points_from_py(nb::handle points, const char* length_key) {
  if (points.is_none() || PyDict_Check(points.ptr()))
    throw qcore::TypeError(std::string("points must be a sequence of (t, F) pairs, not ") +
                           nb::type_name(points.type()).c_str());
  nb::object seq = sequence_items(positional_rows(points), "points", "(t, F) pairs");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<qcore::life::PlotPoint> out;
  out.reserve(static_cast<std::size_t>(n));
  qcore::InterruptCheck ic;
  for (Py_ssize_t i = 0; i < n; ++i) {
    ic.poll();
    out.push_back(plot_pair_from_py(PySequence_Fast_GET_ITEM(seq.ptr(), i), static_cast<long long>(i) + 1, length_key));
  }
  return out;
}

nb::list points_to_py(const std::vector<qcore::life::PlotPoint>& points) {
  nb::list out;
  for (const auto& [t, F] : points) out.append(nb::make_tuple(nb::float_(t), nb::float_(F)));
  return out;
}

nb::object float_array(std::vector<double> v) {
  // An empty vector's data() may be null, so numpy makes the zero-length array itself.
  if (v.empty()) return nb::module_::import_("numpy").attr("empty")(0, "dtype"_a = "float64");
  auto* buf = new std::vector<double>(std::move(v));
  // The array uses the vector's memory without a copy. It holds a reference to the capsule, whose
  // deleter frees the vector once the last array using it is gone.
  nb::capsule owner(buf, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  return nb::ndarray<nb::numpy, double, nb::ndim<1>>(buf->data(), {buf->size()}, owner).cast();
}

}  // namespace qb
