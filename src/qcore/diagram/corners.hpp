// Where a law known only through its values (a caller's law) has corners:
// the ages at which its density jumps or bends, or its support starts or
// ends. No rule's nodes can be trusted to see a corner that lies between
// them (a Gauss-Kronrod panel whose corner lies past its outermost node
// reads its 15- and 7-point values alike), but the law says what mass each
// stretch of ages holds: F(b) - F(a), from its reliability (or its own left
// tail). So the law's density is integrated over pieces of its support and
// each piece's integral is checked against that mass; a piece that disagrees
// is halved, and one that still disagrees after more halvings than any
// smooth density needs holds a corner, which is pinned down by the density's
// values (where they leave the line of one side for the other's) and stands
// where the pieces on both sides of it agree. The corners found become break
// points of the law, as the package's own laws' are known from their
// parameters: every integral over the law is then cut there.
#pragma once
#include <functional>
#include <limits>
#include <vector>

namespace qcore::diagram {

// A law as the search asks it: its reliability, its unreliability given its
// reliability at the same age (1 - R, or the law's own left tail) and its
// density. A refused age answers NaN (the search ends its ages below it).
struct MassLaw {
  std::function<double(double)> reliability;
  std::function<double(double, double)> unreliability;
  std::function<double(double)> pdf;
  // the unreliability keeps relative digits of its own (else it is 1 - R,
  // whose rounding is some ulps of 1)
  bool own_tail = false;
};

struct Corners {
  std::vector<double> ages;  // ascending, each above 0
  // A piece whose mass no density accounts for (an atom: mass at one age),
  // or whose density and reliability disagree wherever it is halved, or the
  // search ran out of work: integrals over the law cannot be held to their
  // tolerance there.
  bool unresolved = false;
};

// The corners of the law at ages in (0, hi]. scale: a typical age (its
// median; 1 h where that is no positive number), from which the pieces are
// laid out in spans of a factor 16, down to where the law has failed with
// probability below 1e-13 and up to hi or to where its reliability is below
// 1e-16; known: break points known already (cut there from the start).
Corners find_corners(const MassLaw& law, double scale, double hi, const std::vector<double>& known = {});

// Set on the thread when a search met a law whose mass it could not account
// for (Corners::unresolved): whoever integrates over the law reads and
// clears it, and says in its answer that the answer misses its accuracy.
bool& unresolved_seen();

// The union of two lists of break points, ascending without repeats.
std::vector<double> with_corners(const std::vector<double>& kinks, const std::vector<double>& corners);

}  // namespace qcore::diagram
