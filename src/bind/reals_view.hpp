// Real numbers of a caller's list, tuple or 1-D numpy array as one contiguous
// run of doubles, for code that only reads them. A C-contiguous float64 array
// in native byte order is read in place: its buffer is held for the view's
// lifetime, so the array can be neither freed nor resized while it is read.
// Anything else is converted (and checked) exactly as to_reals does.
// Use and destroy the view with the GIL held.
#pragma once
#include <cstddef>
#include <vector>

#include "bind/bind.hpp"

namespace qb {

class RealsView {
 public:
  // none_is_empty: None reads as no values (as to_reals_or_empty).
  RealsView(nb::handle h, const char* what, bool none_is_empty = false);
  ~RealsView();
  RealsView(const RealsView&) = delete;
  RealsView& operator=(const RealsView&) = delete;

  const double* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::vector<double> own_;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qb
