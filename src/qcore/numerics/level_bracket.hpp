// Where a falling curve (a reliability, a survival) crosses a level, bracketed
// from a first guess that may lie on either side of the crossing: the answer
// of a root search on the bracket then depends on the curve, not on where the
// guess put it.
#pragma once
#include <cmath>
#include <limits>

namespace qcore::num {

struct LevelBracket {
  enum class Where {
    Inside,        // g(lo) >= 0 >= g(hi): search [lo, hi]
    NeverFalls,    // g > 0 up to the largest double: the crossing is +inf
    AlreadyBelow,  // g < 0 from the smallest positive double on: the crossing is 0
  };
  Where where = Where::Inside;
  double lo = 0.0, hi = 0.0;
};

// g(t) = curve(t) - level, falling in t, never NaN; 0 < lo < hi. Where the
// first guess [lo, hi] holds the crossing (g(lo) >= 0 >= g(hi)) it is
// returned as it is, so a search on it keeps its digits. Otherwise the
// bracket moves to the crossing an octave at a time: up (lo = hi, hi doubled,
// at most to the largest double) while g(hi) > 0, down (hi = lo, lo halved,
// at least to the smallest positive double) while g(lo) < 0. At most about
// 2,100 evaluations of g.
template <class G>
LevelBracket bracket_level(const G& g, double lo, double hi) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kMin = std::numeric_limits<double>::denorm_min();
  LevelBracket b{LevelBracket::Where::Inside, lo, hi};
  while (g(b.hi) > 0.0) {
    if (b.hi == kMax) {
      b.where = LevelBracket::Where::NeverFalls;
      return b;
    }
    b.lo = b.hi;
    b.hi = b.hi > kMax / 2.0 ? kMax : 2.0 * b.hi;
  }
  while (g(b.lo) < 0.0) {
    if (b.lo <= kMin) {
      b.where = LevelBracket::Where::AlreadyBelow;
      return b;
    }
    b.hi = b.lo;
    b.lo = b.lo / 2.0 > kMin ? b.lo / 2.0 : kMin;
  }
  return b;
}

}  // namespace qcore::num
