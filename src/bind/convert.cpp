#include <cmath>
#include <cstring>
#include <string>

#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"

namespace qb {
using namespace nanobind::literals;

namespace {
std::string tname(nb::handle h) { return nb::type_name(h.type()).c_str(); }

[[noreturn]] void type_error(const char* what, const std::string& expected, nb::handle h) {
  throw qcore::TypeError(std::string(what) + " must be " + expected + ", not " + tname(h));
}

bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }

// isinstance(h, cls); an error raised on the way (a hostile __class__) is
// passed on rather than left set behind a plain "no".
bool is_instance_of(nb::handle h, nb::handle cls) {
  const int r = PyObject_IsInstance(h.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}
}  // namespace

bool is_bool(nb::handle h) {
  if (PyBool_Check(h.ptr())) return true;
  const nb::handle np_bool = pyrefs().np_bool;
  return is_instance_of(h, np_bool);
}

bool is_int(nb::handle h) {
  if (PyBool_Check(h.ptr())) return false;
  if (PyLong_Check(h.ptr())) return true;
  const nb::handle np_integer = pyrefs().np_integer;
  return is_instance_of(h, np_integer);
}

bool is_real(nb::handle h) {
  if (is_bool(h)) return false;
  if (PyFloat_Check(h.ptr()) || is_int(h)) return true;
  const nb::handle np_floating = pyrefs().np_floating;
  return is_instance_of(h, np_floating);
}

double to_real(nb::handle h, const char* what) {
  if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  if (is_text(h) || h.is_none()) type_error(what, "a real number", h);
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      type_error(what, "a real number", h);
    }
    throw nb::python_error();
  }
  return v;
}

long long to_int(nb::handle h, const char* what) {
  if (!is_int(h)) type_error(what, "an integer", h);
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow) throw qcore::OverflowError(std::string(what) + " is too large");
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

std::vector<double> to_reals(nb::handle h, const char* what) {
  std::vector<double> out;
  const nb::handle ndarray = pyrefs().np_ndarray;
  if (is_instance_of(h, ndarray)) {
    nb::object arr = nb::borrow(h);
    if (nb::cast<int>(arr.attr("ndim")) != 1)
      throw qcore::TypeError(std::string(what) + " must be a one-dimensional sequence of real numbers");
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u")
      throw qcore::TypeError(std::string(what) + " must hold real numbers, not an array of dtype " +
                             nb::cast<std::string>(arr.attr("dtype").attr("name")));
    nb::handle asarr = pyrefs().np_ascontiguousarray;
    nb::object f = asarr(arr, "dtype"_a = "float64");
    Py_buffer view;
    if (PyObject_GetBuffer(f.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const double* data = static_cast<const double*>(view.buf);
    out.assign(data, data + view.len / static_cast<Py_ssize_t>(sizeof(double)));
    PyBuffer_Release(&view);
    return out;
  }
  if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr()))
    type_error(what, "a list, tuple or array of real numbers", h);
  // A tuple of the items (the tuple itself when given one): the checks below
  // may run the items' own Python code (__class__, __float__), which must not
  // be able to shrink or free the storage being read.
  nb::object seq = nb::steal(PySequence_Tuple(h.ptr()));
  if (!seq.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item(items[i]);
    if (PyFloat_CheckExact(item.ptr())) {
      out.push_back(PyFloat_AS_DOUBLE(item.ptr()));
      continue;
    }
    if (!is_real(item) && !is_bool(item))
      throw qcore::TypeError(std::string(what) + " must hold real numbers; item " + std::to_string(i + 1) +
                             " is " + tname(item));
    out.push_back(to_real(item, what));
  }
  return out;
}

std::vector<double> to_reals_or_empty(nb::handle h, const char* what) {
  if (h.is_none()) return {};
  return to_reals(h, what);
}

nb::object stable_items(nb::handle h, const char* not_iterable) {
  if (PyTuple_CheckExact(h.ptr())) return nb::borrow(h);
  if (PyList_CheckExact(h.ptr())) return nb::steal(PyList_AsTuple(h.ptr()));
  nb::object seq = nb::steal(PySequence_Fast(h.ptr(), not_iterable));
  if (!seq.is_valid()) throw nb::python_error();
  if (PyTuple_CheckExact(seq.ptr())) return seq;
  nb::object t = nb::steal(PyList_AsTuple(seq.ptr()));
  if (!t.is_valid()) throw nb::python_error();
  return t;
}

nb::list to_pylist(const std::vector<double>& v) {
  nb::list out;
  for (double x : v) out.append(nb::float_(x));
  return out;
}

}  // namespace qb
