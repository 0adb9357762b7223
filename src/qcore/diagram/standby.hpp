// Cold-standby groups: the tabulated convolution of two or three units with
// densities, one step of that convolution, and the seeded Monte Carlo of the
// group's life.
#pragma once
#include <array>
#include <functional>
#include <limits>
#include <memory>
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
  // the age where R falls to one half (inf where it does not, or not within
  // the ages asked of a law that is not asked everywhere)
  AgeFn unreliability = {};
  double median = 0.0;
  // The law answers at every age (one of the package's own): a table may
  // ask it beyond the ages it is read at. A caller's law may answer a domain
  // of ages only: it is asked no further than the reading needs (the table's
  // horizon stops before an age at which it refuses, its readings beyond
  // have no value; its quantiles are sought below that age).
  bool everywhere = true;
  // Its unreliability is 1 - R (a caller's law that forms no left tail of
  // its own): near 0 it holds R's rounding, some 1e-16, and no relative
  // digits, so an integral of it is settled no finer than that.
  bool rounded_tail = false;
  // Its density and unreliability are themselves convolutions (the sum of
  // two units' lives): each value costs an integral.
  bool convolved = false;
  // Ages that cut the law's body where its mass lies narrower than an
  // integral's nodes between its break points see (mass_cuts): every
  // integral over the law's density is cut there too, as at its break
  // points, but they are no break points of a sum of lives.
  std::vector<double> cuts;
};

// The ages that cut a law's body (a caller's law: density, unreliability)
// below hi so that the double-exponential rule integrates its density over
// every piece between them and its break points (ages) to the mass its
// unreliability gives the piece: a piece where the two disagree (a narrow
// body inside it, as of a mixture of narrow lives) is cut at the age that
// halves its mass, and its halves checked again. Where that does not settle
// within bounded work, the law is flagged as unresolved (unresolved_seen).
std::vector<double> mass_cuts(const TableLaw& law, double hi, const std::vector<double>& ages);

// Set (thread by thread) while a standby table probes its laws for their
// horizon: a caller's law that raises at an age reads as NaN there instead
// (the binding's laws honour it), and the table ends its ages before.
bool& probing_domain();

// Where the integral of one step is cut: the first unit's density jumps and
// the ages across its body, the rest's kinks and the ages across its body
// (levels of reliability from 0.999 down to 1e-10, into the tails).
struct StepCuts {
  std::vector<double> first;
  std::vector<double> rest;
};
// Quantile ages are sought no further than `within` (inf: anywhere).
StepCuts step_cuts(const TableLaw& first, const AgeFn& rest, const std::vector<double>& rest_kinks,
                   double within = std::numeric_limits<double>::infinity());

// One step of the recursion at age t: R1(t) + switch_r * integral over
// [0, t] of f1(x) * rest(t - x), clamped into [0, 1] (NaN gives 0). The
// integral is cut at `at` (the first's ages as they are, the rest's seen
// from t) and at t / 2; its end pieces, where a density may be singular or
// the rest has a cusp, by the double-exponential (tanh-sinh) rule, the pieces
// between by adaptive Gauss-Kronrod panels, all in C++, to some 1e-13.
// callers: a unit of the group is a caller's law (its pieces are judged as
// an integral over a caller's law's values is).
double standby_pair(const TableLaw& first, const AgeFn& rest, double t, double switch_r, const StepCuts& at,
                    bool callers = false);

// The chain of a group's later units (all but its first, linked by the
// group's switch) as a function of the age y at which it is asked: its
// unreliability (fails) or its reliability, which the exact route of a group
// of three integrates against the first unit's density at hundreds of ages
// for every age of its own. Integrated anew, each of those is a convolution
// of its own (some 10 ms an age for the group); read here, each is an
// interpolant's value, from pieces that hold the chain's exact values (the
// same convolution, integrated at the pieces' points) and are built where an
// age first falls, then kept.
//
// The axis is cut at the chain's break points (its units' density jumps and
// their sums); from each, the distance d to the age is cut into blocks of
// log2(d / scale) fixed by the chain alone (octaves about its median, ever
// longer spans of octaves below and above it), and a block is halved in
// log d where its fit misses, so that a value never depends on which ages
// were asked before. A piece holds the exact values at 33 Chebyshev points
// in log d and reads
//   H(d) = H_ref (d / d_ref)^a exp(p(log(d / d_ref))),
// the value at its end where H is largest (H rises with the age for the
// unreliability, falls for the reliability) times the power of d through its
// other end times the polynomial p through the rest of the points. A power
// of d is exact to an ulp whatever its size, so the decades over which H
// falls towards 0 near a break point cost no digits, and p stays small and
// smooth there (log d turns the powers that such ends bring into
// exponentials); far in a reliability's tail the exponent takes the fall of
// log H, which the laws' own values there hold to ulps of log H, no better.
// A piece is kept when the polynomial through every fourth point meets the
// points between to some ulps of their own noise (the 17 points asked are
// kept), else when the one through every other point meets the rest (all
// 33 are kept): the polynomial kept, of twice the degree of the one checked,
// is then as good as its points. Else it is halved, kMaxDepth times at
// most, while its miss keeps falling. A piece where H is 0 at its largest
// end is 0 throughout; a piece whose fit does not converge, that holds a
// value below the normal doubles or no number, and the ages closer to a
// break point than its digits resolve answer from the exact values
// themselves.
class RestCurve {
 public:
  // How H runs: rising with the age (an unreliability), falling (a
  // reliability), or either (a density: the larger end is the reference, a
  // piece is 0 throughout only where every point asked is).
  enum class Shape : char { Rises, Falls, Any };
  // kinks: the chain's break points (any order, repeats allowed); scale: a
  // typical age of the chain (its units' medians summed; 1 h where that is
  // no positive number).
  // over_curves: H is integrated over curves of a caller's law's values
  // (its fits are held to the noise such integrals carry); rounded: an
  // unreliability of a chain one of whose units' unreliability is 1 - R,
  // whose values hold R's rounding, some ulps of 1, and no relative digits
  // below it (its fits are held to that).
  // limit: no age above it is asked (a chain of a group asked at one age,
  // whose caller's laws are asked below that age only).
  RestCurve(const std::vector<double>& kinks, double scale, bool fails, bool over_curves = false,
            bool rounded = false, double limit = std::numeric_limits<double>::infinity());
  // The same for any H: with a limit, no age above it is asked (the blocks
  // that reach above it end there); with locate, a piece whose fit does not
  // converge but misses by far more than the values' noise (a jump or a
  // corner of H inside it: a caller's law whose density jumps or whose
  // support ends there) is halved on, so that the corner is closed in on and
  // the pieces beside it are fitted, where it would answer from the exact
  // values throughout.
  RestCurve(const std::vector<double>& kinks, double scale, Shape shape,
            double limit = std::numeric_limits<double>::infinity(), bool locate = false);
  // Every piece of the curve built (up to its limit): the ages asked are
  // then all the curve will ever ask, its pieces' exact values aside.
  void build_all(const AgeFn& exact);

  // The value at y from the pieces already built (exact(y) where they
  // answer from the exact values); false where y needs a piece not built.
  bool find(double y, const AgeFn& exact, double& value) const;
  // The value at y, building the pieces y needs from exact.
  double operator()(double y, const AgeFn& exact);

 private:
  // A piece's points at most (Chebyshev's extrema of degree 32), and the
  // halvings of a block at most.
  static constexpr int kPoints = 33;
  static constexpr int kMaxDepth = 40;
  enum Kind : char { kOpen, kZero, kFit, kExact, kSplit };
  struct Piece {
    double lo = 0.0, hi = 0.0;  // its span of d, and H at both ends once known
    double h_lo = 0.0, h_hi = 0.0;
    bool ends = false;
    double miss = std::numeric_limits<double>::infinity();  // its parent's fit's largest miss
    int depth = 0;
    int kids = -1;  // the lower half; the upper is kids + 1
    int fit = -1;
    Kind kind = kOpen;
    bool unsettled = false;  // built as a half of a piece that locates a corner: it did not converge
  };
  struct Fit {
    double d_ref = 0.0, h_ref = 0.0, a = 0.0, mid = 0.0, half = 1.0;
    int step = 1;  // the points it runs through: every step-th
    std::array<double, kPoints> s{}, r{}, w{};  // points in [-1, 1], values, barycentric weights
  };
  template <bool Build>
  bool value(double y, const AgeFn& exact, double& out, RestCurve* self) const;
  // The root piece of block b of stretch i (made when absent), and the
  // stretch's lowest distance from its break point that a piece reaches.
  int root(std::size_t i, int b);
  double floor_of(std::size_t i) const;
  void build(int piece, double kink, const AgeFn& exact);
  double read(const Piece& piece, double d, double y, const AgeFn& exact) const;

  Shape shape_ = Shape::Rises;
  double scale_ = 1.0;
  double limit_ = std::numeric_limits<double>::infinity();
  bool locate_ = false;
  bool probe_ = false;  // building the halves of a piece that locates a corner
  double ulps_ = 16.0;  // a fit's tolerance, in ulps of the points' noise
  double noise_ = 0.0;  // and the values' absolute noise
  std::vector<double> kinks_;            // 0 and the positive break points, ascending
  std::vector<double> at_kink_;          // H at each break point (NaN until asked)
  std::vector<std::vector<int>> roots_;  // per stretch between break points, its blocks' pieces
  std::vector<Piece> pieces_;
  std::vector<Fit> fits_;
};

// A group's curves as one call reads them: the curve kept on the group
// (shared, never changed), until an age needs a piece it lacks; then a copy,
// grown by the call, which the group keeps afterwards. Two curves of its
// later units, the reliability's and the unreliability's ([fails]); and,
// for a group of three whose one caller's law is a later unit, the curves
// of the convolutions of its two other units (see standby_apart).
struct RestCurves {
  enum Which : int { kChainR = 0, kChainQ = 1, kSum = 2, kAheadR = 3, kAheadQ = 4, kCount = 5 };
  std::shared_ptr<const RestCurve> kept[kCount];
  std::shared_ptr<RestCurve> grown[kCount];
  bool any_grown() const {
    for (const auto& g : grown)
      if (g) return true;
    return false;
  }
  // The curve to read: the grown copy, else the kept one (null when none).
  const RestCurve* current(int which) const { return grown[which] ? grown[which].get() : kept[which].get(); }
  // Curve `which` at y: read where its pieces answer, else grown (made by
  // make where the group has none) with the pieces y needs from exact.
  double value(int which, double y, const AgeFn& exact, const std::function<std::shared_ptr<RestCurve>()>& make);
};

// The unreliability at t of a cold-standby group of the given units in
// switching order (two or three, each with its density, unreliability,
// density jumps and median), integrated from the units themselves rather
// than read from the table: the first unit fails at x, and then the rest
// fails by t - x or the handover fails (weight 1 - switch_r). Every part is
// a probability >= 0 integrated to a relative tolerance (tanh-sinh pieces
// between the density jumps and the medians of both sides, sampled ever
// closer to the ends where a density may be singular), so an unreliability
// far below the table's absolute accuracy keeps its digits. With curves
// given, a group of three reads its last two units' chain from them (built
// where it has no piece yet) rather than integrating each value anew. 0 at
// t <= 0; NaN where the rule fails.
// within: the curves are of a group asked at one age (made for it, asked
// at no age above it).
double standby_unreliability(const std::vector<TableLaw>& laws, double switch_r, double t,
                             RestCurves* curves = nullptr, double within = std::numeric_limits<double>::infinity());
// The group's reliability the same way, R1(t) + switch_r times the
// integral of f1(x) times the rest's reliability at t - x: asked at one age
// where the unreliability is above one half, and for ages where the table
// has no value left (it reads 0 from its horizon on, where R < 1e-14).
double standby_tail(const std::vector<TableLaw>& laws, double switch_r, double t, RestCurves* curves = nullptr,
                    double within = std::numeric_limits<double>::infinity());
// The same for a group of three whose one caller's law (a law read at its
// own points, not kept) is a later unit (apart: 1 or 2) and whose other
// units are the package's own: R = R1 + s (f1 * R2) + s^2 (f1 * f2 * R3),
// its unreliability (1 - s) F1 + s (1 - s) (f1 * F2) + s^2 (f1 * f2 * F3),
// the double convolution taken as one convolution of the caller's law
// against a curve of its two other units' (f1 * f2 where it is the third
// unit, f1 * R3 or f1 * F3 where it is the second), kept in curves, so that
// the caller's law is asked at one convolution's points per age and nothing
// kept depends on it.
double standby_apart(const std::vector<TableLaw>& laws, double switch_r, double t, bool fails, std::size_t apart,
                     RestCurves& curves);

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

// The break points of the sum of the units' lives: every sum of a point of
// each of some of the units (at most one of each: a sum of two points of one
// unit is no corner of anything), without repeats, ascending. Where those
// are more than 4,096: the points and the sums of two units' points where
// these are 2,080 at most, else the points alone.
std::vector<double> kink_sums(const std::vector<std::vector<double>>& units);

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

  // The group's reliability at age s: 1 at s <= 0, 0 at s >= h; NaN above
  // `limit` (no value there).
  double operator()(double s) const;

  double h = 0.0;
  // A law that is not asked everywhere refused an age while the horizon was
  // sought: the table's ages end at the last one it answered, and ages
  // beyond have no value in it (inf: the table holds every age up to h).
  double limit = std::numeric_limits<double>::infinity();
  // The age up to which the values hold every unit's tail: a group of
  // three reads its last two units from their own table, which reads 0 from
  // its horizon on, so from there the outer values lack what the later
  // units' tails still add (a heavy tail's share of the mean life).
  double whole = std::numeric_limits<double>::infinity();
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
