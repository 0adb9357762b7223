/*
 * Reads Python counts as long long; the clamping form tries the plain one and handles only its
 * overflow.
 */
#include "bind/counts.hpp"

#include <limits>

namespace qb {

long long count_arg(nb::handle h, const char* what) {
  if (is_bool(h)) return truth(h) ? 1 : 0;
  return to_int(h, what);
}

long long count_arg_clamped(nb::handle h, const char* what) {
  try {
    return count_arg(h, what);
  } catch (const qcore::OverflowError&) {
    // Python itself tests the sign, since no long long holds the value: -2**70 ends as -1.
    const int negative = PyObject_RichCompareBool(h.ptr(), nb::int_(0).ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    return negative ? -1 : std::numeric_limits<long long>::max();
  }
}

}  // namespace qb
