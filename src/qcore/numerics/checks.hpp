// Whole-array tests of input values, written to run at memory speed on large
// arrays (the per-element tests of a fit's entry are otherwise a pass as slow
// as the fit's own arithmetic).
#pragma once
#include <cstddef>

namespace qcore::num {

// Whether lo < a[i] <= hi for every i (NaN fails). True for n = 0.
bool all_within(const double* a, std::size_t n, double lo, double hi);
// Whether every a[i] is finite and > 0 (NaN and infinities are not).
bool all_positive_finite(const double* a, std::size_t n);
// Whether every a[i] is finite (NaN and infinities are not).
bool all_finite(const double* a, std::size_t n);

}  // namespace qcore::num
