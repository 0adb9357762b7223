// quorvel.estimate.kavrel: what the module's binding files share (the
// reading of the caller's values with Python's rules, the refusals) and the
// registration of each part.
#pragma once
#include <cmath>

#include "bind/bind.hpp"

namespace kavrel_bind {
namespace nb = nanobind;

// ValueError with the catalogue text of key, unformatted or formatted with
// the given Python values as positional fields.
[[noreturn]] inline void refuse(const char* key) {
  PyErr_SetObject(PyExc_ValueError, qb::tx(key).ptr());
  throw nb::python_error();
}
template <class... Fields>
[[noreturn]] void refuse_with(const char* key, const Fields&... fields) {
  nb::object text = qb::tx(key).attr("format")(fields...);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// Python's a <op> b.
inline bool compare(nb::handle a, int op, nb::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw nb::python_error();
  return r == 1;
}
// Python's v == "text" for a str (a subclass's own == included); any other
// value is simply not equal, an array among them (whose == would answer
// element by element and have no truth value).
inline bool equals_text(nb::handle v, const char* text) {
  return PyUnicode_Check(v.ptr()) && compare(v, Py_EQ, nb::str(text));
}

// float(v) of a number (TypeError naming the argument otherwise).
inline double real(nb::handle v, const char* what) { return qb::to_real(v, what); }

// A whole number held in a double, as a Python int.
inline nb::object int_of(double whole) {
  PyObject* i = PyLong_FromDouble(whole);
  if (!i) throw nb::python_error();
  return nb::steal(i);
}
// The int of a value already read as a finite whole number: an int exactly
// as given (of any size), any other number (a float, a numpy float, an
// object with __float__ only) through the float it reads as.
inline nb::object py_int(nb::handle v, const char* what) {
  if (qb::is_int(v)) return qb::int_object(v, what);
  return int_of(real(v, what));
}

void register_demo(nb::module_& m);
void register_sequential(nb::module_& m);
void register_estimation(nb::module_& m);

}  // namespace kavrel_bind
