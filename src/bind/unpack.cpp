#include "bind/unpack.hpp"

namespace qb {

namespace {
[[noreturn]] void fail(PyObject* type, const char* tmpl, nb::handle what, std::size_t n, const char* items,
                       nb::handle detail) {
  nb::object text = nb::str(tmpl).format(what, nb::int_(n), items, detail);
  PyErr_SetObject(type, text.ptr());
  throw nb::python_error();
}
}  // namespace

std::vector<nb::object> unpack_exact(nb::handle obj, std::size_t n, nb::handle what, const char* items) {
  nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
  if (!it.is_valid()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      PyErr_Clear();
      fail(PyExc_TypeError, "{} must be a sequence of {} items {}, not {}", what, n, items, nb::type_name(obj.type()));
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
  if (out.size() != n)
    fail(PyExc_ValueError, "{} must hold exactly {} items {}; it holds {}", what, n, items,
         out.size() > n ? nb::str("more") : nb::str(nb::int_(out.size())));
  return out;
}

}  // namespace qb
