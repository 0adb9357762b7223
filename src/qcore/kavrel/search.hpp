// The search shared by test planning's sample sizes.
#pragma once
#include <cmath>

namespace qcore::kavrel {

// The smallest whole number in (lo, hi] that meets, for a meets() that fails
// at lo, holds at hi and does not fail again above a count that meets:
// bisection on whole numbers. Beyond 2^53 a double has no whole neighbours:
// the search stops where the midpoint no longer lies strictly inside.
template <class Meets>
double bisect_whole(const Meets& meets, double lo, double hi) {
  while (lo + 1.0 < hi) {
    const double mid = std::floor((lo + hi) / 2.0);
    if (mid <= lo || mid >= hi) break;
    if (meets(mid))
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

}  // namespace qcore::kavrel
