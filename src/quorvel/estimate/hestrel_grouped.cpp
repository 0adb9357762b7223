// fit_weibull_grouped: reads the caller's rows one by one (conversion, then
// the row rules, so the first bad row wins) and hands the kept rows to qcore.
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_records.hpp"
#include "qcore/weibull/grouped.hpp"
#include "quorvel/estimate/hestrel_bind.hpp"
#include "quorvel/estimate/hestrel_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

std::string tname(nb::handle h) { return nb::type_name(h.type()).c_str(); }

bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }

// A start or end as the caller passed it, for the refusal's text: ints stay
// ints, everything else is shown as a float.
qcore::Field shown(nb::handle h, double value) {
  if (qb::is_int(h)) {
    int overflow = 0;
    nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
    if (idx.is_valid()) {
      long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
      if (!overflow && !(v == -1 && PyErr_Occurred())) return v;
    }
    PyErr_Clear();
  }
  return value;
}

// Row i unpacked into (a, b, d, c), with Python's unpacking errors.
qcore::weibull::GroupedRow unpack_row(nb::handle row, long long i, qcore::Field& a_shown, qcore::Field& b_shown) {
  if (is_text(row) || !PySequence_Check(row.ptr()) || PyDict_Check(row.ptr()))
    throw qcore::TypeError("interval row " + std::to_string(i) + " must be a sequence of four numbers, not " +
                           tname(row));
  nb::object seq = qb::stable_items(row, "interval row");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  if (n > 4) throw qcore::ValueError("too many values to unpack (expected 4)");
  if (n < 4) throw qcore::ValueError("not enough values to unpack (expected 4, got " + std::to_string(n) + ")");
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  static const char* const names[4] = {"interval start", "interval end", "failed count", "censored count"};
  double v[4];
  for (int k = 0; k < 4; ++k) {
    nb::handle item(items[k]);
    if (is_text(item) || item.is_none() || (!qb::is_real(item) && !qb::is_bool(item)))
      throw qcore::TypeError(std::string(names[k]) + " of interval row " + std::to_string(i) +
                             " must be a real number, not " + tname(item));
    v[k] = qb::to_real(item, names[k]);
  }
  a_shown = shown(items[0], v[0]);
  b_shown = shown(items[1], v[1]);
  return {v[0], v[1], v[2], v[3]};
}

nb::object fit_weibull_grouped(nb::handle intervals, nb::handle ci_obj) {
  const double ci = qb::to_real(ci_obj, "ci");
  qcore::weibull::check_grouped_confidence(ci);
  if (intervals.is_none() || is_text(intervals) || PyDict_Check(intervals.ptr()))
    throw qcore::TypeError("intervals must be a sequence of rows (start, end, failed, censored), not " +
                           tname(intervals));
  std::vector<qcore::weibull::GroupedRow> rows;
  long long i = 0;
  for (nb::handle row : nb::iter(qb::table_rows(intervals))) {
    ++i;
    qcore::Field a_shown, b_shown;
    const auto r = unpack_row(row, i, a_shown, b_shown);
    if (qcore::weibull::check_grouped_row(i, r, a_shown, b_shown)) rows.push_back(r);
  }
  qcore::life::Durnop model;
  {
    nb::gil_scoped_release release;
    model = qcore::weibull::fit_weibull_grouped(rows, ci);
  }
  return qb::durnop_record().to_py(model);
}

}  // namespace

namespace hestrel_bind {
void register_grouped(nb::module_& m) {
  m.def("fit_weibull_grouped", &fit_weibull_grouped, nb::arg("intervals").none(), nb::arg("ci").none() = 0.95,
        nb::sig(hestrel_docs::fit_weibull_grouped_sig), hestrel_docs::fit_weibull_grouped);
}
}  // namespace hestrel_bind
