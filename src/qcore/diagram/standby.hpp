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

// The quadrature settings of every convolution step.
constexpr double kQuadEpsAbs = 1e-12;
constexpr double kQuadEpsRel = 1e-10;
constexpr int kQuadLimit = 200;

// One step of the recursion at age t: R1(t) + switch_r * integral over
// [0, t] of f1(x) * rest(t - x), clamped into [0, 1] (NaN gives 0).
// first_body and rest_body: further ages of each side's body at which the
// integral is split (none for the plain step; the table passes them for
// heavy tails, where one Gauss-Kronrod panel over [0, t] would step over the
// body of the laws).
double standby_pair(const TableLaw& first, const AgeFn& rest, double t, double switch_r,
                    const std::vector<double>& inner_kinks, const std::vector<double>& first_body = {},
                    const std::vector<double>& rest_body = {});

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
// at ages from 0 to the horizon h and read through the monotone cubic
// (scipy's PchipInterpolator) through the tabulated values, to an absolute
// accuracy of some 2e-8 (its refinement's tolerance): read over grids, by
// age searches and by the sampler; an answer at one age integrates the
// convolution itself (standby_unreliability, standby_tail).
class StandbyTable {
 public:
  static constexpr int N = 2049;
  // Largest number of nodes the refinement may reach.
  static constexpr std::size_t kMaxNodes = 65536;

  StandbyTable(const std::vector<TableLaw>& laws, double switch_r);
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
// (c0, c1, c2, c3) in powers of (s - x_i), cube first: scipy's PCHIP.
std::vector<std::array<double, 4>> pchip_coefficients(const std::vector<double>& x, const std::vector<double>& y);

// 20,000 simulated lives of a cold-standby group, sorted ascending: unit i's
// lives drawn by draws[i] (the inversion of its law at a uniform) from the
// generator's uniforms, in the order unit 1, handover 1 (only when switch_r
// < 1), unit 2, ... unit n.
std::vector<double> standby_lives(const std::vector<std::function<double(double)>>& draws, double switch_r,
                                  bitgen* rng);

}  // namespace qcore::diagram
