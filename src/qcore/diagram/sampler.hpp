// Drawing lives from a compiled node by inversion, faster than asking the law
// at every step of inverse_life and with the very same answer.
//
// inverse_life's answer is fixed by its decisions "R(x) > target" at the
// ages it visits (the doublings from 1 h, then 80 halvings). For a law the
// engine evaluates itself and whose quantile it knows in closed form, the
// crossing age t* is known to within a few ulps, and every visited age far
// from it decides by its side of t* alone. A band [a, b] around t* is taken
// whose width follows the law's conditioning there, and checked: R(a) must
// exceed the target, and R(b) fall short of it, by a margin of several times
// the rounding error that the law's formula can make near t*. The law is
// non-increasing, and its computed values stray from it by less than the
// margin, so every age below a answers "above" and every age from b on "not
// above"; only the ages inside the band are asked. The halvings before the
// first age inside the band are taken in one step (they halve a bracket of
// powers of two exactly). A band whose check fails is widened; one that still
// fails, or a law outside the native set, takes the plain route.
//
// The routes: a native life law with parameters in its family's domain, such
// a law left-truncated at 0, a constant terminal, a cold-standby group read
// from its table or from its Monte
// Carlo lives (then the decision is a comparison with one of those lives, and
// the law is never asked), and a block over any of these whose law cannot
// answer outside [0, 1]. A table's cubic runs between its values at the
// nodes on every interval, so where its values rise by a rounding error the
// band is checked against the values before and after it as well. Any other node takes inverse_life itself: settled
// (stopping once the bracket cannot change) when no law in it calls Python,
// the full 80 halvings otherwise, so a caller's own law is asked exactly as
// inverse_life asks it.
#pragma once
#include <cstdint>
#include <vector>

#include "qcore/diagram/tree.hpp"

namespace qcore::diagram {

// Whether evaluating node i calls no Python and rethrows no error kept from
// the compile (the node and everything it reads).
bool pure_node(const Tree& tree, int i);

class Sampler {
 public:
  enum class Route : std::uint8_t { Plain, Settled, Law, Truncated, Const, Table, Lives, Unknown };

  Sampler(Tree& tree, int node);
  // The life drawn at uniform u: inverse_life's answer for the node's
  // reliability, bit for bit.
  double operator()(double u);
  // The route taken (a standby group's is known after its first draw).
  Route route() const { return route_; }
  // Draws whose band check failed and went the plain way, and the law's
  // evaluations on the banded routes, for tests.
  long long fallbacks() const { return fallbacks_; }
  long long evaluations() const { return evaluations_; }

 private:
  double reliability(double x);
  void settle_route();
  double draw_banded(double u, double target);
  double plain(double u, bool settle);

  Tree& tree_;
  int node_;
  int at_;  // the node the fast routes read (a block's law, or node_)
  Route route_ = Route::Unknown;
  life::Law law_;
  double r0_ = 1.0;     // truncation: the base law's reliability at 0+
  double const_ = 0.0;  // the constant's value
  const StandbyGroup* group_ = nullptr;
  // a table's node values: running least from the start, greatest to the end
  std::vector<double> prefix_min_, suffix_max_;
  double last_value_ = 0.0;
  long long fallbacks_ = 0, evaluations_ = 0;
};

}  // namespace qcore::diagram
