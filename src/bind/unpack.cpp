#include "bind/unpack.hpp"

#include <string>

namespace qb {

std::vector<nb::object> unpack_exact(nb::handle obj, std::size_t n) {
  nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
  if (!it.is_valid()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
    }
    throw nb::python_error();
  }
  std::vector<nb::object> out;
  out.reserve(n);
  while (out.size() <= n) {
    nb::object item = nb::steal(PyIter_Next(it.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    out.push_back(std::move(item));
  }
  if (out.size() < n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
    throw nb::python_error();
  }
  if (out.size() > n) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    throw nb::python_error();
  }
  return out;
}

}  // namespace qb
