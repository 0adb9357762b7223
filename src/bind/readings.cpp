/*
 * Walks a fleet's readings once, feeding a PathVisitor and building the returned lists in the same
 * pass. Each unit takes one of two routes: exact lists of exact floats and None are read in place,
 * while other units are first fixed by stable_items and converted cell by cell. Both routes make
 * the same visitor calls in the same order. The remaining functions settle defaults and how None
 * and bools are read.
 */
#include "bind/readings.hpp"

#include <limits>
#include <string>

namespace qb {

namespace {
// Exact floats only: one float subclass or int in the list sends the whole unit down the
// converting route. An empty list passes.
bool plain_readings(nb::handle list) {
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* cell = PyList_GET_ITEM(list.ptr(), j);
    if (cell != Py_None && !PyFloat_CheckExact(cell)) return false;
  }
  return true;
}
}  // namespace

nb::list read_paths(nb::handle paths, std::size_t n_times, const PathVisitor& visit) {
  nb::object units = stable_items(paths, "paths must be a sequence of lists of readings");
  const Py_ssize_t n_units = PySequence_Fast_GET_SIZE(units.ptr());
  nb::list out;
  for (Py_ssize_t k = 0; k < n_units; ++k) {
    nb::handle unit(PySequence_Fast_GET_ITEM(units.ptr(), k));
    if (PyList_CheckExact(unit.ptr()) && plain_readings(unit)) {
      // Only floats and None: no Python code runs while the list is read, so
      // it is read in place and its copy shares the float objects.
      const Py_ssize_t n = PyList_GET_SIZE(unit.ptr());
      visit.begin_unit();
      // With five readings and n_times 3, the visitor gets j = 0 to 2, yet the copy below keeps
      // all five.
      for (Py_ssize_t j = 0; j < n && static_cast<std::size_t>(j) < n_times; ++j) {
        PyObject* cell = PyList_GET_ITEM(unit.ptr(), j);
        if (cell != Py_None) visit.reading(static_cast<std::size_t>(j), PyFloat_AS_DOUBLE(cell));
      }
      visit.end_unit();
      nb::object copy = nb::steal(PyList_GetSlice(unit.ptr(), 0, n));
      if (!copy.is_valid()) throw nb::python_error();
      out.append(copy);
      continue;
    }
    const std::string what = "the readings of unit " + std::to_string(k + 1);
    // Text is itself a sequence, so without this test it would be taken apart into its items.
    if (PyUnicode_Check(unit.ptr()) || PyBytes_Check(unit.ptr()) || PyByteArray_Check(unit.ptr()))
      throw qcore::TypeError(what + " must be a sequence of numbers or None, not text");
    nb::object cells = stable_items(unit, (what + " must be a sequence of numbers or None").c_str());
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
    PyObject** items = PySequence_Fast_ITEMS(cells.ptr());
    // The new list starts with empty slots, so the None branch must fill its slot too before
    // continuing. PyList_SET_ITEM takes over the reference it is given, hence the release() calls.
    nb::object copy = nb::steal(PyList_New(n));
    if (!copy.is_valid()) throw nb::python_error();
    visit.begin_unit();
    for (Py_ssize_t j = 0; j < n; ++j) {
      nb::handle cell(items[j]);
      if (cell.is_none()) {
        PyList_SET_ITEM(copy.ptr(), j, nb::none().release().ptr());
        continue;
      }
      nb::object value;
      double x;
      if (PyFloat_CheckExact(cell.ptr())) {
        x = PyFloat_AS_DOUBLE(cell.ptr());
        value = nb::borrow(cell);
      } else {
        // Converted before the n_times test, so a bad surplus reading still raises.
        x = to_real(cell, "reading");
        value = nb::float_(x);
      }
      PyList_SET_ITEM(copy.ptr(), j, value.release().ptr());
      if (static_cast<std::size_t>(j) < n_times) visit.reading(static_cast<std::size_t>(j), x);
    }
    visit.end_unit();
    out.append(copy);
  }
  return out;
}

nb::list unit_names_or_default(nb::handle unit_names, std::size_t n_units) {
  nb::list out;
  if (!unit_names.is_none()) {
    nb::object items = stable_items(unit_names, "unit_names must be a sequence of names");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    // An empty sequence falls through to the numbered names, as None does. Given names are kept at
    // their own count; n_units is not consulted.
    if (n > 0) {
      for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i)));
      return out;
    }
  }
  for (std::size_t k = 1; k <= n_units; ++k) out.append(nb::str(("Unit " + std::to_string(k)).c_str()));
  return out;
}

std::optional<double> opt_real(nb::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  return to_real(h, what);
}

double measure(nb::handle h, const char* what) {
  if (is_bool(h)) return std::numeric_limits<double>::quiet_NaN();
  return to_real(h, what);
}

// An empty result means None was passed; a bool gives a filled result holding NaN.
std::optional<double> opt_measure(nb::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  return measure(h, what);
}

}  // namespace qb
