#include "bind/reals_view.hpp"

#include <cstring>

#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"

namespace qb {

namespace {
// A buffer format that reads as a native-order C double.
bool native_double(const char* f) {
  if (!f) return false;
  if (f[0] == '@' || f[0] == '=' || f[0] == '<') ++f;  // x86-64 is little-endian
  return std::strcmp(f, "d") == 0;
}
}  // namespace

RealsView::RealsView(nanobind::handle h, const char* what, bool none_is_empty) {
  if (none_is_empty && h.is_none()) return;
  // Exact ndarrays only: a subclass (a masked array, a matrix) may mean
  // something else by its data, and to_reals decides what it accepts.
  if (Py_TYPE(h.ptr()) == reinterpret_cast<PyTypeObject*>(pyrefs().np_ndarray.ptr())) {
    if (PyObject_GetBuffer(h.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      if (view_.ndim == 1 && view_.itemsize == static_cast<Py_ssize_t>(sizeof(double)) &&
          native_double(view_.format)) {
        has_view_ = true;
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
  if (has_view_) PyBuffer_Release(&view_);
}

}  // namespace qb
