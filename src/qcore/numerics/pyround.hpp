// Python's round(x, ndigits) for floats.
#pragma once

namespace qcore::num {

// round(x, ndigits) of a Python float, ndigits from 0 to 15: the decimal
// string correctly rounded half to even on the exact binary value (as
// Python's dtoa does), read back to the nearest double. Non-finite x is
// returned unchanged.
double py_round(double x, int ndigits);

}  // namespace qcore::num
