/*
 * Collects a Python iterable into a vector of owned references, or hands out its iterator, and
 * turns failures into C++ exceptions. Both functions start from PyObject_GetIter and read the
 * pending Python error after a null result, so the GIL must be held and no other Python call may
 * come between.
 */
#include "bind/unpack.hpp"

#include <string>

namespace qb {

std::vector<nb::object> unpack_exact(nb::handle obj, std::size_t n, const char* list, long long index,
                                     const char* items) {
  auto fail = [&](PyObject* type, const char* tmpl, nb::handle detail) {
    const std::string what = index < 0 ? list : std::string(list) + "[" + std::to_string(index) + "]";
    nb::object text = nb::str(tmpl).format(what, nb::int_(n), items, detail);
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
  };
  nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
  if (!it.is_valid()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      // The old error must go first, because formatting the new text calls back into Python.
      PyErr_Clear();
      fail(PyExc_TypeError, "{} must be a sequence of {} items {}, not {}", nb::type_name(obj.type()));
    }
    throw nb::python_error();
  }
  std::vector<nb::object> out;
  out.reserve(n);
  // With n = 4 a fifth item is still read, which proves "more" and ends even an endless iterator.
  while (out.size() <= n) {
    nb::object item = nb::steal(PyIter_Next(it.ptr()));
    if (!item.is_valid()) {
      // Null means either exhaustion or failure; only the pending error tells them apart.
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    out.push_back(std::move(item));
  }
  if (out.size() != n)
    fail(PyExc_ValueError, "{} must hold exactly {} items {}; it holds {}",
         out.size() > n ? nb::str("more") : nb::str(nb::int_(out.size())));
  return out;
}

nb::object iterator_of(nb::handle obj, const char* what, const char* expected) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (it) return nb::steal(it);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();
  throw qcore::TypeError(std::string(what) + " must be " + expected + ", not " + nb::type_name(obj.type()).c_str());
}

}  // namespace qb
