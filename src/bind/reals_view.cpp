#include "bind/reals_view.hpp"

#include <cstring>

#include "bind/pyrefs.hpp"

namespace qb {

namespace {
bool native_double_format(const char* f) {
  if (f == nullptr) return false;
  if (*f == '@' || *f == '=' || *f == '<') ++f;  // x86-64 is little-endian
  return std::strcmp(f, "d") == 0;
}
}  // namespace

RealsView::RealsView(nb::handle h, const char* what, bool none_is_empty) {
  if (none_is_empty && h.is_none()) return;
  if (PyObject_TypeCheck(h.ptr(), reinterpret_cast<PyTypeObject*>(pyrefs().np_ndarray.ptr()))) {
    if (PyObject_GetBuffer(h.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      if (view_.ndim == 1 && view_.itemsize == static_cast<Py_ssize_t>(sizeof(double)) &&
          native_double_format(view_.format)) {
        held_ = true;
        data_ = static_cast<const double*>(view_.buf);
        size_ = static_cast<std::size_t>(view_.len) / sizeof(double);
        return;
      }
      PyBuffer_Release(&view_);
    } else {
      PyErr_Clear();
    }
  }
  own_ = to_reals(h, what);
  data_ = own_.data();
  size_ = own_.size();
}

RealsView::~RealsView() {
  if (held_) PyBuffer_Release(&view_);
}

}  // namespace qb
