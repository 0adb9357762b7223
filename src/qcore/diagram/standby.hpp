// Cold-standby groups: the tabulated convolution of two or three units with
// densities, one step of that convolution, and the seeded Monte Carlo of the
// group's life.
#pragma once
#include <array>
#include <functional>
#include <vector>

extern "C" {
struct bitgen;
}

namespace qcore::diagram {

using AgeFn = std::function<double(double)>;

// A unit law as the table reads it.
struct TableLaw {
  AgeFn reliability;
  AgeFn pdf;
  std::vector<double> kinks;  // ages where the density jumps
  // read by standby_unreliability only: 1 - R from the law's left tail, and
  // the age where R falls to one half (inf where it does not)
  AgeFn unreliability = {};
  double median = 0.0;
};

// Where the integral of one step is cut: the first unit's density jumps and
// the ages across its body, the rest's kinks and the ages across its body
// (levels of reliability from 0.999 down to 1e-10, into the tails).
struct StepCuts {
  std::vector<double> first;
  std::vector<double> rest;
};
StepCuts step_cuts(const TableLaw& first, const AgeFn& rest, const std::vector<double>& rest_kinks);

// One step of the recursion at age t: R1(t) + switch_r * integral over
// [0, t] of f1(x) * rest(t - x), clamped into [0, 1] (NaN gives 0). The
// integral is cut at `at` (the first's ages as they are, the rest's seen
// from t) and at t / 2; its end pieces, where a density may be singular or
// the rest has a cusp, by the double-exponential (tanh-sinh) rule, the pieces
// between by adaptive Gauss-Kronrod panels, all in C++, to some 1e-13.
double standby_pair(const TableLaw& first, const AgeFn& rest, double t, double switch_r, const StepCuts& at);

// The unreliability at t of a cold-standby group of the given units in
// switching order (two or three, each with its density, unreliability,
// density jumps and median), integrated from the units themselves rather
// than read from the table: the first unit fails at x, and then the rest
// fails by t - x or the handover fails (weight 1 - switch_r). Every part is
// a probability >= 0 integrated to a relative tolerance (tanh-sinh pieces
// between the density jumps and the medians of both sides, sampled ever
// closer to the ends where a density may be singular), so an unreliability
// far below the table's absolute accuracy keeps its digits. 0 at t <= 0;
// NaN where the rule fails.
double standby_unreliability(const std::vector<TableLaw>& laws, double switch_r, double t);
// The group's reliability the same way, R1(t) + switch_r times the
// integral of f1(x) times the rest's reliability at t - x: asked at one age
// where the unreliability is above one half, and for ages where the table
// has no value left (it reads 0 from its horizon on, where R < 1e-14).
double standby_tail(const std::vector<TableLaw>& laws, double switch_r, double t);

// What becomes of a group once one of its units with a life law has failed
// (or, for the group's start, before its first such unit runs): with
// probability `keep` it lives on for ever (a unit that cannot fail takes
// over), with `pass` the next unit with a life law starts new, and with
// `miss` the group has failed (a handover failed, or a unit that has failed
// already was switched in, or no unit is left). keep + pass + miss = 1;
// each is formed as a product of the switch's and the units' probabilities,
// so that a small one keeps its digits. A group of units with densities
// alone has keep 0, pass switch_r and miss 1 - switch_r after each unit but
// the last, and pass 0, miss 1 after the last.
struct ChainLink {
  double keep = 0.0, pass = 0.0, miss = 1.0;
};

// The links of a group of n units with densities alone: keep 0, pass
// switch_r and miss 1 - switch_r after each unit but the last, miss 1 after
// the last.
std::vector<ChainLink> plain_links(std::size_t n, double switch_r);

// The unreliability and the reliability at t of a chain of units with
// densities (one to three, laws[k] as standby_unreliability reads them),
// links[k] saying what follows the failure of laws[k]: unit k survives to t,
// or fails at x < t and then the group lives on (keep), or the rest of the
// chain, starting new at x, survives t - x (pass). Both are sums of parts
// >= 0 integrated to a relative tolerance, so either keeps its digits where
// it is small. The group's own start (the link before laws[0]) is the
// caller's: the group's R is keep0 + pass0 R_chain. NaN where the rule fails.
double chain_unreliability(const std::vector<TableLaw>& laws, const std::vector<ChainLink>& links, double t);
double chain_reliability(const std::vector<TableLaw>& laws, const std::vector<ChainLink>& links, double t);

// Every sum of a non-empty selection (by position) of the break points,
// without repeats, ascending.
std::vector<double> kink_sums(const std::vector<double>& ks);

// The reliability of a cold-standby group of two or three units, tabulated
// at ages from 0 to the horizon h and read through a monotone cubic through
// the tabulated values (monotone_cubic), to an absolute accuracy of some
// 2e-8 (its refinement's tolerance, kRefineTol): read over grids, by age
// searches and by the sampler; an answer at one age integrates the
// convolution itself (standby_unreliability, standby_tail). The values come
// from standby_pair, for three units with the table of the last two as the
// rest (built to a quarter of the tolerance, the outer table keeping the
// rest); the nodes are N ages h u^3 and the break points, refined where the
// cubic misses the convolution between them.
class StandbyTable {
 public:
  static constexpr int N = 2049;
  // Largest number of nodes the refinement may reach.
  static constexpr std::size_t kMaxNodes = 65536;
  // The absolute accuracy the refinement asks of the table.
  static constexpr double kRefineTol = 2e-8;

  StandbyTable(const std::vector<TableLaw>& laws, double switch_r, double tol = kRefineTol);
  // A table from its stored parts (h, kinks, x, c), as kept by a copy.
  StandbyTable() = default;

  // The group's reliability at age s: 1 at s <= 0, 0 at s >= h.
  double operator()(double s) const;

  double h = 0.0;
  std::vector<double> kinks;
  std::vector<double> x;
  std::vector<std::array<double, 4>> c;
};

// Monotone piecewise cubic Hermite coefficients through (x, y), per interval
// (c0, c1, c2, c3) in powers of (s - x_i), cube first. A node's slope is the
// derivative there of the polynomial through the five nodes about it (fewer
// where a smooth stretch ends: at the table's ends and at the nodes flagged
// in breaks, where the density jumps, each side takes its own), so the cubic
// follows a smooth curve to the fourth power of the spacing; Hyman's filter
// then limits each slope to the sign of the secants beside it and three
// times the smaller, so that every cubic runs monotone between its values.
std::vector<std::array<double, 4>> monotone_cubic(const std::vector<double>& x, const std::vector<double>& y,
                                                  const std::vector<char>& breaks);

// 20,000 simulated lives of a cold-standby group, sorted ascending: unit i's
// lives drawn by draws[i] (the inversion of its law at a uniform) from the
// generator's uniforms, in the order unit 1, handover 1 (only when switch_r
// < 1), unit 2, ... unit n.
std::vector<double> standby_lives(const std::vector<std::function<double(double)>>& draws, double switch_r,
                                  bitgen* rng);

}  // namespace qcore::diagram
