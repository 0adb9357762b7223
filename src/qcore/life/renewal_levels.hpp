// The renewal function far from the origin, where the uniform grid of a
// renewal plan (renewal_plan.hpp) would need more cells than it can afford:
// tails so heavy that the renewal density settles only after thousands of
// mean lives, laws so narrow that the renewal density oscillates for
// hundreds of them, laws without a finite variance (M(t) - t/mu never
// settles).
//
// Past the point T0 where the plan hands over, M is smooth on a scale that
// grows with t, while the law keeps its own fine structure near 0. The far
// field therefore runs on lattices whose step doubles from one octave
// [T, 2T] to the next (as long as the error estimate allows; for a narrow
// law it stays fine until the oscillation has died down), and discretises
// the renewal equation M(t) = F(t) + int M(t - x) dF(x) by product
// integration: on each cell of the lattice the law enters through its exact
// moments (integrals of theta^r dF, r = 0 .. 3, by adaptive Gauss-Kronrod
// quadrature of the survival function), so the law's fine structure never
// has to be resolved by the lattice.
// - Where M is smooth (every cell past the transient near the origin), M is
//   the cubic through the four nearest lattice values: the rule is exact
//   for a cubic M whatever the law.
// - On the cells of the transient (the first half of the plan's span, where
//   M follows the law's own start and no cubic fits it), M enters through
//   its exact moments over the cell (from the plan's solution) and the law
//   through the cubic density with the cell's four moments: exact where the
//   law's density is a cubic over the cell, which it nearly is there, since
//   those cells meet the law's far tail.
// Each octave is solved on the lattice and on the one of twice its step from
// the same history; their difference (the rule is fourth order) estimates
// the octave's contribution to the error, which adds up over the octaves
// with the plan's own estimate at T0. A finer step is taken where the
// estimate exceeds a quarter of the accepted error, a coarser one where it
// is far below. For a law with a finite variance the levels stop where
// M - t/mu has settled (as in the plan); beyond, M(tau) = M(T_s) + (tau -
// T_s)/mu.
//
// Every value is a function of the law and tau alone: the levels, their
// steps and their extents follow from the law, and every level is solved
// whole before any value is read from it.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/life/maintenance.hpp"

namespace qcore::life {

// The refusal of a horizon the plan cannot resolve within its work caps.
[[noreturn]] inline void renewal_not_resolved(double tau) {
  throw Refusal("estimate.durnop.renewal_not_resolved", {tau});
}

// Lagrange interpolation through (x[j], y[j]), j < n, at t (the plan and
// the far field read M between their lattice points with it).
inline double lagrange(const double* x, const double* y, std::size_t n, double t) {
  double v = 0.0;
  for (std::size_t a = 0; a < n; ++a) {
    double w = 1.0;
    for (std::size_t b = 0; b < n; ++b)
      if (a != b) w *= (t - x[b]) / (x[a] - x[b]);
    v += w * y[a];
  }
  return v;
}

// Cap of the far field: octaves beyond T0, and lattice values solved (both
// lattices of every octave together). A law that needs more is refused.
constexpr int kFarLevelsMax = 96;
// Lattice values per octave at least where the far field starts (its first
// step is the largest power of 2 of the plan's steps that leaves as many).
constexpr std::size_t kFarOctaveNodes = 128;
constexpr double kFarNodesMax = 1.2e7;

// What the plan hands over at T0 = n0·h0.
struct FarFieldStart {
  Curve sf;   // survival function, checked: finite, in [0, 1]
  Curve cdf;  // the law's cdf, checked
  double mu = 0.0;
  double h0 = 0.0;
  std::size_t n0 = 0;  // T0 in steps h0 (a multiple of 2·g1)
  std::size_t g1 = 1;  // the first octave's step in steps h0 (a power of 2)
  std::size_t nD = 0;  // the transient: [0, nD·h0]
  // M at the plan's points k·h0, k = 0 .. n0 (at least)
  std::vector<double> M;
  // integrals of M(c·h0 + theta·h0)·theta^q over theta in [0, 1], q = 0 .. 3,
  // for the plan's cells c = 0 .. n0 - 1
  std::vector<std::array<double, 4>> nu;
  // the error estimate carried in at T0 (absolute)
  double E0 = 0.0;
  // The bound on the later drift of M - t/mu that the law's tail gives from
  // t on; empty for a law without a finite variance (no settling).
  std::function<double(double)> tail_bound;
  double settle_tol = 0.0;  // settled: drift and tail bound within this share of t/mu
  double accept_tol = 0.0;  // accepted error estimate, as a share of M
};

class FarField {
 public:
  explicit FarField(FarFieldStart start);

  // M(tau) for tau >= T0. Refuses "estimate.durnop.renewal_not_resolved"
  // where the caps do not let the levels reach tau (or settle before it) within
  // the accepted error.
  double value(double tau, InterruptCheck& check);

  double T0() const { return static_cast<double>(s_.n0) * s_.h0; }

 private:
  struct Level {
    std::size_t g = 1;             // step, in steps h0
    std::size_t i0 = 0, i1 = 0;    // lattice indices: [i0·g, i1·g]
    std::size_t lo = 0;            // first index held in M
    std::vector<double> M;         // M at lattice indices lo .. i1
    double e = 0.0;                // the octave's error estimate
    double E_before = 0.0;         // the error estimate carried into it
    double at(std::size_t i) const { return M[i - lo]; }
  };
  // Cell moments of the law on the lattice of step g·h0: m[k - 1][r] =
  // integral over cell k (x in [(k-1)G, kG]) of theta^r dF, theta =
  // (x - (k-1)G)/G.
  struct Table {
    std::vector<std::array<double, 4>> m;
    std::size_t nonzero = 0;  // cells past this one carry no mass
  };

  const Table& table(std::size_t g, std::size_t cells, InterruptCheck& check);
  std::array<double, 4> cell_moments(double a, double b, InterruptCheck& check) const;
  // M at lattice index n of step g (n·g within the solved span)
  double node(std::size_t g, std::size_t n) const;
  // integrals of M(a + theta (b - a)) theta^q, q = 0 .. 3, for a = ia·h0,
  // b = ib·h0 within the solved span
  std::array<double, 4> moments(std::size_t ia, std::size_t ib) const;
  // the octave [i0·g, i1·g] solved on the lattice of step g
  std::vector<double> solve(std::size_t g, std::size_t i0, std::size_t i1, InterruptCheck& check);
  // solves the next octave (choosing its step); false when the caps or the
  // error estimate do not allow it
  bool next_level(InterruptCheck& check);
  void settle_check();
  double S(double t) const;
  double F(double t) const;

  FarFieldStart s_;
  std::vector<Level> levels_;
  std::map<std::size_t, Table> tables_;
  double E_ = 0.0;        // error estimate carried to the end of the last level
  double nodes_ = 0.0;    // lattice values solved so far
  bool settled_ = false;
  double Ts_ = 0.0, Ms_ = 0.0;
  bool failed_ = false;
};

}  // namespace qcore::life
