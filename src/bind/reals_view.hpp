// Real numbers of a caller read in place where that is safe: a float64,
// one-dimensional, C-contiguous numpy array of the exact ndarray type is read
// through its buffer without a copy; anything else goes through to_reals
// (same checks, same errors) into storage of the view's own. Large arrays
// are then not copied just to be summed once.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

namespace qb {

class RealsView {
 public:
  // Needs the GIL, as does the destructor (which releases the buffer).
  // none_is_empty: None reads as no values (as to_reals_or_empty does).
  RealsView(nanobind::handle h, const char* what, bool none_is_empty = false);
  ~RealsView();
  RealsView(const RealsView&) = delete;
  RealsView& operator=(const RealsView&) = delete;

  const double* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  std::vector<double> own_;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qb
