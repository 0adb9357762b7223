#include "qcore/diagram/standby.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iterator>
#include <limits>
#include <functional>
#include <optional>

#include <boost/math/quadrature/tanh_sinh.hpp>

#include "qcore/diagram/corners.hpp"
#include "qcore/diagram/tree.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/life/formulas.hpp"
#include "qcore/numerics/kronrod.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/random.hpp"
#include "qcore/pymath.hpp"

namespace qcore::diagram {

namespace {

void sort_unique(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

double clip01(double v) { return std::min(1.0, std::max(0.0, v)); }

double read(const std::vector<double>& x, const std::vector<std::array<double, 4>>& c, double s) {
  std::size_t i = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), s) - x.begin());
  std::size_t last = x.size() - 2;
  i = i == 0 ? 0 : std::min(i - 1, last);
  const auto& k = c[i];
  double d = s - x[i];
  return ((k[0] * d + k[1]) * d + k[2]) * d + k[3];
}

// The most sums kink_sums forms of every selection (2^12, as of twelve
// units' points), and the most it forms of points and sums of two beyond
// that (those of 64 points).
constexpr std::size_t kMaxKinkSums = 4096;
constexpr std::size_t kMaxKinkPairs = 2080;

// A three-unit table's share of its tolerance that its inner table (of the
// last two units) takes: the outer step reads the inner table, so its error
// (weighted by the first unit's distribution, at most 1) adds to the outer
// table's own, and the two together stay within the tolerance.
constexpr double kInnerShare = 0.25;
// Where the group's reliability R is small, the error a table may keep is at
// most kTailShare of R, and of M / h below that (M the integral of the table
// over [0, h], from its first fit): a heavy tail spans decades of ages, and
// an absolute error across them, of one sign where the curve bends one way,
// would move the mean life by many times the tolerance (2e-8 over 1e11 h of
// a lognormal tail of sigma 4 is 3e-5 of its mean). So the mean life read
// from the table keeps some 2 kTailShare of its value.
constexpr double kTailShare = 1e-7;
// The nodes whose polynomial gives a node's slope, and how many intervals
// away a split may change a cubic (a stencil at the end of a smooth stretch
// reaches kStencil - 2 intervals beyond its node; one more for the secants
// that limit it).
constexpr std::size_t kStencil = 5;
constexpr std::size_t kReach = 4;
// Reliability levels whose ages cut the integral of a table's step, on each
// side: the bodies of the laws and their tails far out.
constexpr double kBodyLevels[] = {0.999, 0.9, 0.5, 0.1, 1e-3, 1e-6, 1e-10};
// A table's step: the double-exponential rule's tolerance between its
// levels (its error falls quadratically, so the last level is far better)
// and its levels at most; the Gauss-Kronrod panels' absolute and relative
// tolerances.
constexpr double kStepTol = 1e-9;
constexpr std::size_t kStepLevels = 8;
constexpr double kStepAbs = 1e-10;
constexpr double kStepRel = 1e-9;
// The relative tolerance of the direct unreliability's pieces, and the
// rule's levels at most (each doubles its nodes: about 3,600 at the last).
constexpr double kDirectTol = 1e-11;
constexpr std::size_t kDirectLevels = 9;

// The largest error of a cubic over its interval, from its errors at a
// quarter, the middle and three quarters: the error is w (1 - w) q(w) for
// the fraction w of the interval, q the quadratic through the three points,
// read at every 1/32 of the interval.
double largest_miss(const double (&miss)[3]) {
  const double q1 = miss[0] / 0.1875, q2 = miss[1] / 0.25, q3 = miss[2] / 0.1875;
  double most = std::max({std::fabs(miss[0]), std::fabs(miss[1]), std::fabs(miss[2])});
  for (int j = 1; j < 32; ++j) {
    const double w = j / 32.0;
    // Lagrange's quadratic through (1/4, q1), (1/2, q2), (3/4, q3)
    const double l1 = 8.0 * (w - 0.5) * (w - 0.75), l2 = -16.0 * (w - 0.25) * (w - 0.75),
                 l3 = 8.0 * (w - 0.25) * (w - 0.5);
    most = std::max(most, std::fabs(w * (1.0 - w) * (l1 * q1 + l2 * q2 + l3 * q3)));
  }
  return std::isnan(most) ? std::numeric_limits<double>::infinity() : most;
}

// A tanh-sinh rule: it keeps its nodes between calls and may not run inside
// another integration on itself, so each use leases the thread's rule of its
// slot, or a fresh one where that rule is already at work (a law whose own
// evaluation comes back to the same slot).
class RuleLease {
 public:
  using Rule = boost::math::quadrature::tanh_sinh<double>;
  static constexpr std::size_t kSlots = 4;
  RuleLease(std::size_t slot, std::size_t levels) : busy_(busy()[slot]), was_(busy_) {
    thread_local std::optional<Rule> kept[kSlots];
    if (busy_) {
      rule_ = &fresh_.emplace(levels);
    } else {
      if (!kept[slot]) kept[slot].emplace(levels);
      rule_ = &*kept[slot];
    }
    busy_ = true;
  }
  ~RuleLease() { busy_ = was_; }
  RuleLease(const RuleLease&) = delete;
  RuleLease& operator=(const RuleLease&) = delete;
  Rule& operator*() { return *rule_; }

 private:
  static bool* busy() {
    thread_local bool flags[kSlots] = {false, false, false, false};
    return flags;
  }
  bool& busy_;
  bool was_;
  std::optional<Rule> fresh_;
  Rule* rule_ = nullptr;
};

// The slot of the table's steps (the direct routes take one per depth).
constexpr std::size_t kStepSlot = 3;

// A piece whose double-exponential rule ends with its last two levels apart
// by more than this many times the whole integral's tolerance did not
// converge: the rule's nodes, dense only near the piece's ends, pass over a
// jump or a corner of the integrand inside it (a caller's law whose density
// jumps or whose support ends there), where its error falls no faster than
// the nodes' spacing. A smooth integrand that merely runs out of levels
// ends far closer, its error falling quadratically from level to level.
constexpr double kUnsettled = 100.0;
// The rounding an unreliability formed as 1 - R holds (some ulps of 1).
constexpr double kRoundedTail = 64.0 * std::numeric_limits<double>::epsilon();
// A table's step, which the table holds to an absolute accuracy (and to
// 1e-7 of R in its tail), is settled again only where an end piece is off
// by more than this share of it and by more than the step's own absolute
// tolerance (kStepAbs).
constexpr double kUnsettledStep = 1e-6;
// Halvings at most of the panels that close in on such a corner, and of the
// end pieces that keep the rule for a singular end.
constexpr int kCornerSplits = 400;
constexpr int kEndDepth = 60;
// The ulps of rounding a piece's values carry (see RulePiece::rounding).
constexpr double kPieceUlps = 64.0;

// One piece [a, b] by the double-exponential rule: its value, its estimate
// of the integral of |f|, and the difference of its last two levels (err)
// on the scale of the piece mapped onto [-1, 1], the rule's own; half is
// the piece's half width, by which err comes to the integral's scale.
struct RulePiece {
  double value = 0.0, err = 0.0, l1 = 0.0, half = 0.0;
  double error() const { return err * half; }
  // The rounding its values carry: some ulps of its |f| integrated, and of
  // that times the share of its width that an ulp of an age moves by (reach:
  // the largest age the piece's variable forms over the age one unit of it
  // spans; and an ulp of the variable itself).
  double rounding(double lo, double hi, double reach) const {
    return kPieceUlps * std::numeric_limits<double>::epsilon() * l1 *
           (1.0 + (reach + std::max(std::fabs(lo), std::fabs(hi))) / (hi - lo));
  }
};

// Whether the rule gives its error estimate on the scale of the integral.
// Some versions of the library give it on the scale of the piece mapped
// onto [-1, 1] (they scale the value and the integral of |f| back, not the
// error), others on the integral's: the pieces are judged alike with either.
// Asked once, of an integrand whose mapped form is the same over [0, 1] and
// over [0, 2^-10]: the two errors are equal where the library does not
// scale them.
bool rule_error_scaled() {
  static const bool scaled = [] {
    boost::math::quadrature::tanh_sinh<double> rule(4);
    const auto f = [](double x) { return std::sqrt(std::fabs(x - 0.3)); };
    double wide = 0.0, narrow = 0.0;
    rule.integrate(f, 0.0, 1.0, 1e-300, &wide);
    rule.integrate([&](double x) { return f(x * 0x1p10); }, 0.0, 0x1p-10, 1e-300, &narrow);
    return narrow < 0.5 * wide;
  }();
  return scaled;
}

template <class Rule, class F>
RulePiece rule_piece(Rule& rule, const F& f, double a, double b, double tol) {
  RulePiece p;
  p.value = rule.integrate(f, a, b, tol, &p.err, &p.l1);
  p.half = 0.5 * (b - a);
  if (rule_error_scaled() && p.half > 0.0) p.err = p.err / p.half;
  return p;
}

// How the pieces of an integral are judged. Over the package's own laws a
// piece is held to a share of the whole integral (the sum of its pieces'
// |f| integrals) on the rule's mapped scale: a piece half as wide, to half
// that share of the whole. Over a caller's law (values: the integrand reads
// one, through the curves of its values or asked of it) a piece is held to
// the share of the whole itself, and no finer than the rounding its values
// carry (reach: see RulePiece::rounding). A narrow piece's ages hold few
// digits of its width (one 1e-9 of its age wide, some 1e-7), which no rule
// settles finer: held to its mapped scale, such a piece beside a caller's
// corner was settled again by the end halvings and panels below at every age
// (a million of the law's values for one age of a group), where its value
// had long converged.
struct Judged {
  bool values = false;
  double reach = 1.0;
};

// Whether a piece [lo, hi] did not converge: off by more than share of the
// whole.
bool unsettled(const RulePiece& p, double share, double whole_l1, double lo, double hi, const Judged& by) {
  if (!by.values) return p.err > share * whole_l1;
  return p.error() > share * whole_l1 && p.error() > p.rounding(lo, hi, by.reach);
}

// The integral of f over a piece [a, b] whose rule did not converge, to the
// absolute tolerance abs_tol (the whole integral's): the piece halved, the
// half at a singular end of the whole (at_start: a; at_end: b) by the rule
// again (halved again while it does not converge), every other part by
// Gauss-Kronrod panels refined where they disagree most, which close in on
// a corner wherever it lies (num::refined_panels, bounded work).
template <class Rule, class F>
double settle_piece(Rule& rule, const F& f, double a, double b, double tol, double abs_tol, bool at_start, bool at_end,
                    const Judged& by, int depth = 0) {
  auto panels = [&](double lo, double hi) {
    return num::refined_panels({num::kronrod_panel(f, lo, hi)}, 0.0, f, [&](double) { return abs_tol; },
                               kCornerSplits);
  };
  const double m = a + 0.5 * (b - a);
  if ((!at_start && !at_end) || depth >= kEndDepth || !(a < m && m < b)) return panels(a, b);
  auto end_half = [&](double lo, double hi) {
    const RulePiece p = rule_piece(rule, f, lo, hi, tol);
    return unsettled(p, kUnsettled, abs_tol, lo, hi, by)
               ? settle_piece(rule, f, lo, hi, tol, abs_tol, at_start, at_end, by, depth + 1)
               : p.value;
  };
  return at_start ? end_half(a, m) + panels(m, b) : panels(a, m) + end_half(m, b);
}

// x y z 2^k, formed without an intermediate overflow or underflow (the
// same roundings as x y z, then the exact power of two).
double scaled_product(double x, double y, double z, int k) {
  int ex = 0, ey = 0, ez = 0;
  const double m = std::frexp(x, &ex) * std::frexp(y, &ey) * std::frexp(z, &ez);
  return std::ldexp(m, ex + ey + ez + k);
}

// A convolution smaller than this (far in the tails of both units, where
// its integrand lies within some 2^100 of the smallest normal double) is
// integrated again on the scale of its first estimate, so that the parts of
// its integrand below the normal doubles keep their digits.
constexpr double kDeepIntegral = 0x1p-900;

}  // namespace

bool& probing_domain() {
  thread_local bool probing = false;
  return probing;
}

StepCuts step_cuts(const TableLaw& first, const AgeFn& rest, const std::vector<double>& rest_kinks, double within) {
  StepCuts at;
  at.first = first.kinks;
  at.rest = rest_kinks;
  for (double p : kBodyLevels) {
    at.first.push_back(inverse_life(first.reliability, 1.0 - p, false, within));
    at.rest.push_back(inverse_life(rest, 1.0 - p, false, within));
  }
  sort_unique(at.first);
  sort_unique(at.rest);
  return at;
}

double standby_pair(const TableLaw& first, const AgeFn& rest, double t, double switch_r, const StepCuts& at,
                    bool callers) {
  if (t <= 0.0) return 1.0;
  // The pieces, in units of t (every rule works on pieces of ordinary width,
  // whatever t is): cut where the first density jumps and across its body,
  // where the rest's jumps and across its body (seen from t), and at the
  // middle, where the mass lies far in the tail (both lives long). A cut
  // closer to 0 than the rules' own reach is none.
  std::vector<double> cuts{0.0, 1.0, 0.5};
  auto add = [&](double x) {
    const double u = x / t;
    if (1e-280 < u && u < 1.0) cuts.push_back(u);
  };
  for (double k : at.first) add(k);
  for (double k : at.rest) add(t - k);
  sort_unique(cuts);
  const AgeFn& pdf = first.pdf;
  // The integrand at x = t u, y = t - x = t r: t f1(x) rest(y), on the
  // scale of the probability it adds to; below the normal doubles it has no
  // digits left. Near t the age y is formed from r itself, not as t - x.
  auto value = [&](double x, double y) {
    const double v = t * pdf(x) * rest(y);
    return std::fabs(v) < std::numeric_limits<double>::min() ? 0.0 : v;
  };
  auto from_start = [&](double u) { return value(t * u, t - t * u); };
  auto from_end = [&](double r) { return value(t - t * r, t * r); };
  // The two end pieces, where the integrand may be singular (a density like
  // x^(beta - 1) at 0) or have a cusp (the rest's reliability at age 0), by
  // the double-exponential rule, which samples ever closer to the ends. The
  // pieces between by adaptive Gauss-Kronrod panels over the logarithm of
  // the distance to the nearer end, on which the powers of x and y that
  // such ends bring are smooth (a piece a thousand times as long as its
  // distance from 0 is some seven units long), so that no panel closes in
  // on an end by halvings.
  RuleLease rule(kStepSlot, kStepLevels);
  const std::size_t last = cuts.size() - 2;
  double integral = 0.0;
  try {
    // the end pieces by the rule (settled below where it did not converge)
    const RulePiece head = rule_piece(*rule, from_start, cuts[0], cuts[1], kStepTol);
    const RulePiece tail = last > 0 ? rule_piece(*rule, from_end, 0.0, 1.0 - cuts[last], kStepTol) : RulePiece{};
    std::vector<double> values(cuts.size() - 1, 0.0);
    double whole_l1 = head.l1 + tail.l1;
    for (std::size_t i = 1; i < last; ++i) {
      const double a = cuts[i], b = cuts[i + 1];
      if (b <= 0.5) {
        values[i] = num::kronrod15([&](double w) { const double u = std::exp(w); return u * from_start(u); },
                                   std::log(a), std::log(b), kStepAbs, kStepRel);
      } else {
        values[i] = num::kronrod15([&](double w) { const double r = std::exp(w); return r * from_end(r); },
                                   std::log1p(-b), std::log1p(-a), kStepAbs, kStepRel);
      }
      whole_l1 += std::fabs(values[i]);
    }
    const double abs_tol = kStepTol * whole_l1;
    const double step_share = std::max(kUnsettledStep, kStepAbs / whole_l1);
    const Judged by{callers, 1.0};
    values[0] = unsettled(head, step_share, whole_l1, cuts[0], cuts[1], by)
                    ? settle_piece(*rule, from_start, cuts[0], cuts[1], kStepTol, abs_tol, true, false, by)
                    : head.value;
    if (last > 0)
      values[last] = unsettled(tail, step_share, whole_l1, 0.0, 1.0 - cuts[last], by)
                         ? settle_piece(*rule, from_end, 0.0, 1.0 - cuts[last], kStepTol, abs_tol, true, false, by)
                         : tail.value;
    for (double v : values) integral += v;
  } catch (const boost::math::evaluation_error&) {
    return 0.0;  // the rule's sum is no number
  }
  double r1 = first.reliability(t);
  double v = py::min(1.0, py::max(0.0, r1 + switch_r * integral));
  return std::isnan(v) ? 0.0 : v;
}

namespace {

// The widest piece, as the ratio of the distances of its ends from the end
// of [0, 1] nearer to it, that the double-exponential rule integrates in
// units of t: it samples ever closer to a piece's ends, but a mass that
// lies within a share of the piece far below its first levels' reach (a
// life of 3,000 h in a piece 10^30 h long) is missed by every level alike,
// and the rule takes the agreement for convergence.
constexpr double kWidest = 0x1p32;

// Whether every piece between the cuts (in units of t, 0 and 1 among them)
// is within kWidest: below one half by the ratio of its ends, above it by
// the ratio of their distances from 1.
bool within_reach(const std::vector<double>& cuts) {
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const double a = cuts[i], b = cuts[i + 1];
    if (a > 0.0 && a < 0.5 && std::min(b, 0.5) / a > kWidest) return false;
    if (b < 1.0 && b > 0.5 && (1.0 - std::max(a, 0.5)) / (1.0 - b) > kWidest) return false;
  }
  return true;
}

// The integral over [0, t] of f1(x) then(t - x) at an age t far beyond the
// units' own ages, where pieces in units of t cannot hold them: the half
// [0, t/2] cut at the ages from 0 and integrated in x, the half [t/2, t]
// cut at the distances from t and integrated in that distance r (the rest
// asked at r itself, not at t - x, whose digits are t's), each piece on its
// own scale: [0, b] and a piece no wider than kWidest by the ratio of its
// ends in units of its upper end, a wider one over the logarithm of x (or
// r), on which a tail's powers are smooth. A value below the normal doubles
// (on the scale of the probability it adds to, times 2^k) is read as 0.
double far_convolution(boost::math::quadrature::tanh_sinh<double>& rule, const AgeFn& pdf, const AgeFn& then,
                       const std::vector<double>& from_start, const std::vector<double>& from_end, double t,
                       int k, bool callers) {
  const double mid = 0.5 * t, upper = t - mid;
  std::vector<double> xs{0.0, mid}, rs{0.0, upper};
  for (double age : from_start) {
    if (0.0 < age && age < mid) xs.push_back(age);
    if (mid < age && age < t) rs.push_back(t - age);
  }
  for (double age : from_end) {
    if (0.0 < age && age < upper) rs.push_back(age);
    if (upper < age && age < t) xs.push_back(t - age);
  }
  sort_unique(xs);
  sort_unique(rs);
  auto kept = [](double v) { return std::fabs(v) < std::numeric_limits<double>::min() ? 0.0 : v; };
  // w f1(x) then(y) (times 2^k)
  auto product = [&](double w, double x, double y) {
    return k == 0 ? w * (pdf(x) * then(y)) : scaled_product(w, pdf(x), then(y), k);
  };
  // the pieces over [a, b] (0 <= a < b), each on its own scale, of the
  // integrand at x (below: x from 0) or at the distance r from t (above):
  // [0, b] and a piece within kWidest over s = x / b, a wider one over the
  // logarithm of x
  struct Piece {
    std::function<double(double)> f;
    double lo = 0.0, hi = 0.0;
    bool at_start = false;
    double reach = 1.0;  // t over the ages one unit of its variable spans (about b)
  };
  std::vector<Piece> pieces;
  auto add = [&](bool from_t, double a, double b) {
    auto at = [=, &product](double w, double v) { return from_t ? product(w, t - v, v) : product(w, v, t - v); };
    if (a == 0.0 || b / a <= kWidest)
      pieces.push_back({[=](double s) { return kept(at(b, b * s)); }, a / b, 1.0, a == 0.0, t / b});
    else
      pieces.push_back({[=](double w) {
                          const double v = std::exp(w);
                          return kept(at(v, v));
                        },
                        std::log(a), std::log(b), false, t / b});
  };
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) add(false, xs[i], xs[i + 1]);
  for (std::size_t i = 0; i + 1 < rs.size(); ++i) add(true, rs[i], rs[i + 1]);
  std::vector<RulePiece> parts;
  double whole_l1 = 0.0;
  for (const Piece& p : pieces) {
    parts.push_back(rule_piece(rule, p.f, p.lo, p.hi, kDirectTol));
    whole_l1 += parts.back().l1;
  }
  double integral = 0.0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const Judged by{callers, p.reach};
    integral += unsettled(parts[i], kUnsettled * kDirectTol, whole_l1, p.lo, p.hi, by)
                    ? settle_piece(rule, p.f, p.lo, p.hi, kDirectTol, kDirectTol * whole_l1, p.at_start, false, by)
                    : parts[i].value;
  }
  return integral;
}

// The pieces of a convolution over a caller's law that lie inside (0, t)
// (see convolution): every corner and end of either side is a cut, so such
// a piece's integrand is smooth, and 15-point Gauss-Kronrod panels settle
// it with few nodes, none closer to its ends than 0.4 % of its width. The
// double-exponential rule took some 70 nodes a piece, crowding toward both
// ends, where it read the rest's curve at ages ever closer to its break
// points (each such age a piece of the curve built from exact values).
// A panel is halved at most kKronrodDepth times.
constexpr int kKronrodDepth = 3;
// The panels' tolerance: the sum of their differences from the embedded
// Gauss rule at most this share of the whole integral (the Kronrod values
// themselves are far closer).
constexpr double kKronrodTol = 1e-12;
// How far the first unit's mass in a piece, as the panels' nodes see its
// density, may differ from the mass its unreliability gives the piece (a
// share of the two, and of the mass over [0, t], for the rounding of a
// difference of unreliabilities): beyond it, mass lies where no node looks.
constexpr double kKronrodMass = 1e-9;
// The share of the rest's change across a piece that may lie between an end
// of the piece and the panel's outermost node (0.43 % of its width): a rest
// whose body lies narrow at a cut (the median of a narrow law) changes
// there where no node looks, and the piece goes to the double-exponential
// rule, whose nodes close in on its ends.
constexpr double kKronrodEdge = 0.02;

// One panel [a, b] of such a piece: the integrand's 15-point Kronrod value
// and its difference from the 7-point Gauss value (value, err), and the
// same of the first unit's density alone at the same nodes (mass, mass_err).
struct MassPanel {
  double a = 0.0, b = 0.0, value = 0.0, err = 0.0, mass = 0.0, mass_err = 0.0;
};

// f(u) gives the integrand at u (real part) beside the first unit's density
// there (imaginary part, on the integrand's scale of age): one pass of the
// rule over both.
template <class F>
MassPanel mass_panel(const F& f, double a, double b) {
  const auto s = num::kronrod15_sums(f, a, b);
  const std::complex<double> d = s.kronrod - s.gauss;
  return {a, b, s.kronrod.real() * s.h, std::fabs(d.real()) * s.h, s.kronrod.imag() * s.h, std::fabs(d.imag()) * s.h};
}

// The integral of f over a piece by such panels (first: the one over the
// whole piece), each halved where either of its two values differs from
// its Gauss value by more than its share (by width) of abs_tol and
// mass_tol; none where a panel is still unsettled after kKronrodDepth
// halvings or the density's mass at the nodes is not the piece's mass
// (the piece then goes to the double-exponential rule).
template <class F>
std::optional<double> kronrod_piece(const F& f, const MassPanel& first, double abs_tol, double mass,
                                    double mass_tol) {
  const double width = first.b - first.a;
  bool settled = true;
  double seen = 0.0;
  auto panel = [&](auto&& self, const MassPanel& p, int depth) -> double {
    const double share = (p.b - p.a) / width;
    if (!(p.err > abs_tol * share) && !(p.mass_err > mass_tol * share)) {
      seen += p.mass;
      return p.value;
    }
    const double mid = 0.5 * (p.a + p.b);
    if (depth >= kKronrodDepth || !(p.a < mid && mid < p.b)) {
      settled = false;
      return p.value;
    }
    return self(self, mass_panel(f, p.a, mid), depth + 1) + self(self, mass_panel(f, mid, p.b), depth + 1);
  };
  const double value = panel(panel, first, 0);
  if (!settled || std::fabs(seen - mass) > mass_tol) return std::nullopt;
  return value;
}

// The mass of a piece as the rule integrates the density, against the one
// its unreliability gives: agreeing within this share of the two (beyond the
// rounding of a difference of probabilities).
constexpr double kMassAgrees = 1e-10;
// A piece is cut at its mass's middle at most this deep, and a law at most
// this many times.
constexpr int kMassDepth = 48;
constexpr int kMassCuts = 256;
// A law's reliability below this has all but ended.
constexpr double kMassEnded = 1e-16;

}  // namespace

std::vector<double> mass_cuts(const TableLaw& law, double hi, const std::vector<double>& ages) {
  std::vector<double> out;
  if (!law.pdf || !law.unreliability || !(hi > 0.0) || !std::isfinite(hi)) return out;
  // no further than where the law has all but ended (its reliability at
  // most kMassEnded, at the doublings of its median): beyond, a piece holds
  // no mass that an integral could miss
  if (law.reliability && law.median > 0.0 && std::isfinite(law.median))
    for (double x = 2.0 * law.median; x < hi; x = 2.0 * x)
      if (!(law.reliability(x) > kMassEnded)) {
        hi = x;
        break;
      }
  std::vector<double> ends{0.0, hi};
  for (double a : ages)
    if (a > 0.0 && a < hi) ends.push_back(a);
  sort_unique(ends);
  auto q = [&](double x) { return x > 0.0 ? law.unreliability(x) : 0.0; };
  RuleLease rule(0, kDirectLevels);
  struct Piece {
    double a, b, qa, qb;
    int depth;
  };
  std::vector<Piece> open;
  for (std::size_t i = 0; i + 1 < ends.size(); ++i)
    open.push_back({ends[i], ends[i + 1], q(ends[i]), q(ends[i + 1]), 0});
  int made = 0;
  while (!open.empty()) {
    const Piece p = open.back();
    open.pop_back();
    const double m = p.qb - p.qa;
    if (!std::isfinite(m)) continue;
    double k = 0.0;
    try {
      k = (*rule).integrate(law.pdf, p.a, p.b, kDirectTol);
    } catch (const boost::math::evaluation_error&) {
      continue;
    }
    if (!std::isfinite(k) || !(std::fabs(k - m) > kMassAgrees * std::max(std::fabs(k), std::fabs(m)) + kRoundedTail))
      continue;
    if (p.depth >= kMassDepth || made >= kMassCuts) {
      unresolved_seen() = true;
      continue;
    }
    // the age that halves the piece's mass
    const double half = p.qa + 0.5 * m;
    double lo = p.a, up = p.b;
    for (int step = 0; step < 200; ++step) {
      const double mid = lo + 0.5 * (up - lo);
      if (!(lo < mid && mid < up)) break;
      (q(mid) < half ? lo : up) = mid;
    }
    const double cut = lo + 0.5 * (up - lo);
    if (!(p.a < cut && cut < p.b)) {
      unresolved_seen() = true;
      continue;
    }
    out.push_back(cut);
    ++made;
    const double qc = q(cut);
    open.push_back({p.a, cut, p.qa, qc, p.depth + 1});
    open.push_back({cut, p.b, qc, p.qb, p.depth + 1});
  }
  sort_unique(out);
  return out;
}

namespace {

// The integral over [0, t] of f1(x) then(t - x): the first law's density
// against a function of the distance from t (the rest of a chain, or a
// curve of other units), as a probability >= 0. It is cut at the first
// density's jumps and its median (from 0), at the ages of from_end (as
// distances back from t) and, with mid, at the middle (far in the tail,
// where both lives are long past every median, the mass lies between
// them); rounded: then is an unreliability formed as 1 - R, settled no
// finer than its rounding; depth: the slot of the rule (one per nesting).
double convolution(const TableLaw& first, const AgeFn& then, const std::vector<double>& from_end, double t, bool mid,
                   bool rounded, std::size_t depth, bool callers) {
  std::vector<double> from_start(first.kinks);
  from_start.insert(from_start.end(), first.cuts.begin(), first.cuts.end());
  from_start.push_back(first.median);
  // the pieces, in units of t (the rule works on pieces of ordinary width,
  // whatever t is): cut there, so that no mass lies narrow inside a piece
  std::vector<double> cuts{0.0, 1.0};
  // a cut inside (0, t) that the units of t cannot hold (closer to 0 than
  // the rule's own reach, or to t than an ulp of 1)
  bool lost = false;
  auto add = [&](double x, bool inside) {
    const double u = x / t;
    if (1e-280 < u && u < 1.0)
      cuts.push_back(u);
    else if (inside)
      lost = true;
  };
  for (double k : from_start) add(k, 0.0 < k && k < t);
  for (double k : from_end) add(t - k, 0.0 < k && k < t);
  if (mid) cuts.push_back(0.5);
  sort_unique(cuts);
  // the double-exponential rule samples ever closer to the ends of a piece,
  // where a density may be singular (x^(beta - 1)); one rule per depth
  RuleLease rule(depth, kDirectLevels);
  const bool far = lost || !within_reach(cuts);
  // the integral times 2^k
  auto integral_at = [&](int k) {
    if (far) return far_convolution(*rule, first.pdf, then, from_start, from_end, t, k, callers);
    // The integrand over u is t f1(t u) then(t - t u), on the scale of the
    // probability it adds to. A value below the normal doubles has no
    // digits left: read as 0, so that the rule does not refine on its noise
    // (a probability that small is none to the doubles either). Beside it,
    // as the imaginary part, the first unit's density t f1(t u), for the
    // pieces that check the first unit's mass.
    auto with_density = [&](double u) {
      const double x = t * u;
      const double f1 = first.pdf(x);
      const double v = k == 0 ? t * f1 * then(t - x) : scaled_product(t, f1, then(t - x), k);
      return std::complex<double>(std::fabs(v) < std::numeric_limits<double>::min() ? 0.0 : v, t * f1);
    };
    auto integrand = [&](double u) { return with_density(u).real(); };
    const std::size_t n = cuts.size() - 1;
    const Judged by{callers, 1.0};
    std::vector<RulePiece> parts(n);
    // Over a caller's law, the pieces inside (0, t) by Gauss-Kronrod panels
    // (kronrod_piece), the two at the ends, where a density may be singular,
    // by the double-exponential rule.
    const bool panels_apt = callers && !first.convolved && n > 2 && static_cast<bool>(first.unreliability);
    std::vector<std::optional<MassPanel>> panels(n);
    double whole_l1 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (panels_apt && i > 0 && i + 1 < n) {
        panels[i] = mass_panel(with_density, cuts[i], cuts[i + 1]);
        whole_l1 += std::fabs(panels[i]->value);
        continue;
      }
      parts[i] = rule_piece(*rule, integrand, cuts[i], cuts[i + 1], kDirectTol);
      whole_l1 += parts[i].l1;
    }
    if (panels_apt) {
      // the first unit's unreliability at the cuts: the mass of each piece
      std::vector<double> q(n + 1);
      for (std::size_t i = 1; i < n; ++i) q[i] = first.unreliability(t * cuts[i]);
      const double total = first.unreliability(t);
      // the rest at the cuts
      std::vector<double> ends(n + 1);
      for (std::size_t i = 1; i < n; ++i) ends[i] = then(t - t * cuts[i]);
      const double outer = boost::math::quadrature::gauss_kronrod<double, 15>::abscissa().back();
      for (std::size_t i = 1; i + 1 < n; ++i) {
        const double mass = q[i + 1] - q[i];
        const double mass_tol = kKronrodMass * (std::fabs(mass) + std::fabs(panels[i]->mass) + total);
        const double c = 0.5 * (cuts[i] + cuts[i + 1]), h = 0.5 * (cuts[i + 1] - cuts[i]);
        const double near_a = then(t - t * (c - h * outer)), near_b = then(t - t * (c + h * outer));
        const double lo = std::min({ends[i], ends[i + 1], near_a, near_b});
        const double hi = std::max({ends[i], ends[i + 1], near_a, near_b});
        const double edge = kKronrodEdge * (hi - lo) + kRoundedTail * std::max(std::fabs(lo), std::fabs(hi));
        const bool edges_seen = !(std::fabs(ends[i] - near_a) > edge) && !(std::fabs(ends[i + 1] - near_b) > edge);
        const std::optional<double> v =
            edges_seen ? kronrod_piece(with_density, *panels[i], kKronrodTol * whole_l1, mass, mass_tol)
                       : std::nullopt;
        if (v) {
          parts[i].value = *v;
          continue;
        }
        panels[i].reset();
        parts[i] = rule_piece(*rule, integrand, cuts[i], cuts[i + 1], kDirectTol);
      }
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (panels[i]) {
        sum += parts[i].value;
        continue;
      }
      bool settle = unsettled(parts[i], kUnsettled * kDirectTol, whole_l1, cuts[i], cuts[i + 1], by);
      // an unreliability of the rest that is 1 - R holds R's rounding: no
      // finer than that over the first unit's mass in the piece (times 2^k)
      // (the first unit's mass there: its density integrated where its
      // unreliability is 1 - R too, which holds no digits of a mass below
      // R's rounding, as near age 0)
      if (settle && rounded) {
        const double mass =
            first.rounded_tail
                ? rule_piece(*rule, [&](double u) { return t * first.pdf(t * u); }, cuts[i], cuts[i + 1], kDirectTol)
                      .value
                : std::fabs(first.unreliability(t * cuts[i + 1]) - first.unreliability(t * cuts[i]));
        settle = parts[i].error() > std::ldexp(kRoundedTail * mass, k);
      }
      sum += settle ? settle_piece(*rule, integrand, cuts[i], cuts[i + 1], kDirectTol, kDirectTol * whole_l1, i == 0,
                                   i + 1 == n, by)
                    : parts[i].value;
    }
    return sum;
  };
  double integral = integral_at(0);
  // far in both units' tails the integrand lies near the smallest normal
  // double, where its parts below it are lost and its products keep fewer
  // digits: again on the scale of the first estimate
  if (integral > 0.0 && integral < kDeepIntegral) {
    const int k = -std::ilogb(integral);
    integral = std::ldexp(integral_at(k), -k);
  }
  return integral;
}

// The ages a convolution against the units [rest, end) is cut at, seen from
// t: their jumps, their medians and the medians' sum; where one of them is a
// caller's law, every sum of their jumps too (a chain's support ends where
// the sum of its units' ends lies, with nothing beyond).
std::vector<double> ages_from_end(const TableLaw* rest, const TableLaw* end) {
  std::vector<double> from_end, jumps;
  std::vector<std::vector<double>> units;
  double rest_median = 0.0;
  bool caller = false;
  for (const TableLaw* law = rest; law != end; ++law) {
    jumps.insert(jumps.end(), law->kinks.begin(), law->kinks.end());
    units.push_back(law->kinks);
    from_end.push_back(law->median);
    rest_median += law->median;
    caller = caller || !law->everywhere;
  }
  if (caller && end - rest > 1) jumps = kink_sums(units);
  // one law: where its mass lies narrow too
  if (end - rest == 1) jumps.insert(jumps.end(), rest->cuts.begin(), rest->cuts.end());
  from_end.insert(from_end.begin(), jumps.begin(), jumps.end());
  if (end - rest > 1) from_end.push_back(rest_median);
  return from_end;
}

// Whether any of the units [first, end) is a caller's law.
bool any_caller(const TableLaw* first, const TableLaw* end) {
  for (const TableLaw* law = first; law != end; ++law)
    if (!law->everywhere) return true;
  return false;
}

// The chain of the units [first, end) (at least one) at age t, link[k]
// following unit first + k, as a sum of parts >= 0: its unreliability
// (fails) or its reliability.
double convolved(const TableLaw* first, const TableLaw* end, const ChainLink* link, double t, bool fails,
                 const AgeFn* rest_curve = nullptr) {
  if (t <= 0.0) return fails ? 0.0 : 1.0;
  if (t == std::numeric_limits<double>::infinity()) {
    // at an infinite age, what never fails: a unit that never fails
    // (R(inf) of its law), or one that fails and is followed by a unit that
    // cannot fail (keep), reached through the passes before it
    double through = 1.0, never = 0.0;
    for (const ChainLink* at = link; first + (at - link) != end && through > 0.0; ++at) {
      const TableLaw* unit = first + (at - link);
      const double r = unit->reliability(t);
      never += through * (r + (1.0 - r) * at->keep);
      through *= (1.0 - r) * at->pass;
    }
    if (std::isnan(never)) return never;
    return fails ? clip01(1.0 - never) : clip01(never);
  }
  const TableLaw* rest = first + 1;
  const ChainLink& after = *link;
  // Once the first unit has failed (by t, with probability F1(t)), the group
  // fails when the handover fails (miss) and lives on when a unit that
  // cannot fail takes over (keep): those parts are F1(t) times a constant,
  // taken from the law itself rather than integrated, so that two chains
  // that differ only further on share them to the last bit. Otherwise the
  // rest starts new at the failure x (pass) and fails by t - x or survives:
  // the convolution below.
  const double settled = fails ? after.miss : after.keep;
  const double f_t = settled > 0.0 ? first->unreliability(t) : 0.0;
  double total = fails ? (settled == 1.0 ? f_t : settled * f_t) : first->reliability(t) + settled * f_t;
  if (rest == end || !(after.pass > 0.0)) return std::isnan(total) ? total : clip01(total);
  // the rest of the chain at y: integrated anew, or read from its curve
  auto then = [&](double y) { return rest_curve ? (*rest_curve)(y) : convolved(rest, end, link + 1, y, fails); };
  bool rounded = false;
  for (const TableLaw* law = rest; fails && law != end; ++law) rounded = rounded || law->rounded_tail;
  const std::size_t depth = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - first - 1, 2));
  total = total + after.pass * convolution(*first, then, ages_from_end(rest, end), t, !fails, rounded, depth,
                                           any_caller(first, end));
  return std::isnan(total) ? total : clip01(total);
}

double convolved(const std::vector<TableLaw>& laws, const std::vector<ChainLink>& links, double t, bool fails,
                 RestCurves* curves = nullptr, double within = std::numeric_limits<double>::infinity()) {
  if (laws.empty()) return fails ? 0.0 : 1.0;
  if (links.size() != laws.size()) throw ValueError("a chain of standby units needs one link per unit");
  const TableLaw* end = laws.data() + laws.size();
  try {
    if (!curves || laws.size() < 3 || !(t > 0.0)) return convolved(laws.data(), end, links.data(), t, fails);
    // the chain of the later units, integrated where a piece of its curve
    // needs its values (some hundreds of integrals a piece: Ctrl-C is
    // answered between them), read from the curve everywhere else
    InterruptCheck check(8);
    const TableLaw* rest = laws.data() + 1;
    const ChainLink* after = links.data() + 1;
    const AgeFn exact = [&](double y) {
      check.poll();
      return convolved(rest, end, after, y, fails);
    };
    const std::function<std::shared_ptr<RestCurve>()> make = [&] {
      std::vector<std::vector<double>> ks;
      double scale = 0.0;
      bool over_curves = false, rounded = false;
      for (const TableLaw* law = rest; law != end; ++law) {
        ks.push_back(law->kinks);
        // (a caller's law asked below an age only, whose median lies beyond
        // it: that age)
        scale += std::isfinite(law->median) ? law->median : within;
        over_curves = over_curves || !law->everywhere;
        rounded = rounded || law->rounded_tail;
      }
      return std::make_shared<RestCurve>(kink_sums(ks), scale, fails, over_curves, rounded, within);
    };
    const AgeFn read = [&](double y) { return curves->value(fails, y, exact, make); };
    return convolved(laws.data(), end, links.data(), t, fails, &read);
  } catch (const boost::math::evaluation_error&) {
    // the rule's sum is no number (a law's errors pass through)
    return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace

double RestCurves::value(int which, double y, const AgeFn& exact,
                         const std::function<std::shared_ptr<RestCurve>()>& make) {
  double v = 0.0;
  const RestCurve* now = current(which);
  if (now && now->find(y, exact, v)) return v;
  std::shared_ptr<RestCurve>& copy = grown[which];
  if (!copy) copy = now ? std::make_shared<RestCurve>(*now) : make();
  return (*copy)(y, exact);
}

double standby_apart(const std::vector<TableLaw>& laws, double switch_r, double t, bool fails, std::size_t apart,
                     RestCurves& curves) {
  if (laws.size() != 3 || (apart != 1 && apart != 2)) throw ValueError("a standby group of three apart at one unit");
  if (t <= 0.0) return fails ? 0.0 : 1.0;
  const TableLaw &u1 = laws[0], &u2 = laws[1], &u3 = laws[2];
  const double s = switch_r;
  // the last unit's unreliability or reliability, as the route asks
  auto ends = [&](const TableLaw& law) { return fails ? law.unreliability : law.reliability; };
  auto from = [](const TableLaw& law) { return ages_from_end(&law, &law + 1); };
  // the break points of the sum of two units' lives
  auto joint_kinks = [](const TableLaw& a, const TableLaw& b) { return kink_sums({a.kinks, b.kinks}); };
  try {
    InterruptCheck check(8);
    // the first unit alone, and failed by t with the second (its switch
    // working) surviving t - x, or failing by then with its switch missing
    double total = fails ? (s < 1.0 ? (1.0 - s) * u1.unreliability(t) : 0.0) : u1.reliability(t);
    const double second = fails ? s * (1.0 - s) : s;
    const bool callers = any_caller(laws.data(), laws.data() + 3);
    auto two_callers = [](const TableLaw& a, const TableLaw& b) { return !a.everywhere || !b.everywhere; };
    if (second > 0.0)
      total += second * convolution(u1, ends(u2), from(u2), t, !fails, fails && u2.rounded_tail, 0, two_callers(u1, u2));
    // the first two failed (both switches working), the third surviving or
    // failing by t: one convolution of the caller's law against the curve
    // of the two others'
    double third = 0.0;
    if (apart == 2) {
      // the density of T1 + T2 against the third unit
      const AgeFn sum = [&](double w) {
        const AgeFn exact = [&](double y) {
          check.poll();
          return convolution(u1, u2.pdf, from(u2), y, true, false, 1, two_callers(u1, u2));
        };
        return curves.value(RestCurves::kSum, w, exact, [&] {
          return std::make_shared<RestCurve>(joint_kinks(u1, u2), u1.median + u2.median, RestCurve::Shape::Any);
        });
      };
      TableLaw both;
      both.pdf = sum;
      both.convolved = true;
      both.kinks = joint_kinks(u1, u2);
      both.median = u1.median + u2.median;
      // its mass up to w (the rounding bound of a 1 - R unreliability)
      both.unreliability = [&](double w) {
        return convolution(u1, u2.unreliability, from(u2), w, false, false, 1, two_callers(u1, u2));
      };
      third = convolution(both, ends(u3), from(u3), t, !fails, fails && u3.rounded_tail, 0, callers);
    } else {
      // the second unit against the convolution of the first and the third
      const int which = fails ? RestCurves::kAheadQ : RestCurves::kAheadR;
      const AgeFn ahead = [&](double y) {
        const AgeFn exact = [&](double x) {
          check.poll();
          return convolution(u1, ends(u3), from(u3), x, true, false, 1, two_callers(u1, u3));
        };
        return curves.value(which, y, exact, [&] {
          return std::make_shared<RestCurve>(joint_kinks(u1, u3), u1.median + u3.median,
                                             fails ? RestCurve::Shape::Rises : RestCurve::Shape::Any);
        });
      };
      std::vector<double> cuts = joint_kinks(u1, u3);
      cuts.push_back(u1.median);
      cuts.push_back(u3.median);
      cuts.push_back(u1.median + u3.median);
      third = convolution(u2, ahead, cuts, t, !fails, false, 0, callers);
    }
    total += s * s * third;
    return std::isnan(total) ? total : clip01(total);
  } catch (const boost::math::evaluation_error&) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

std::vector<ChainLink> plain_links(std::size_t n, double switch_r) {
  std::vector<ChainLink> links(n, ChainLink{0.0, switch_r, 1.0 - switch_r});
  if (n) links.back() = ChainLink{0.0, 0.0, 1.0};
  return links;
}

double standby_unreliability(const std::vector<TableLaw>& laws, double switch_r, double t, RestCurves* curves,
                             double within) {
  return convolved(laws, plain_links(laws.size(), switch_r), t, true, curves, within);
}

double standby_tail(const std::vector<TableLaw>& laws, double switch_r, double t, RestCurves* curves, double within) {
  return convolved(laws, plain_links(laws.size(), switch_r), t, false, curves, within);
}

double chain_unreliability(const std::vector<TableLaw>& laws, const std::vector<ChainLink>& links, double t) {
  return convolved(laws, links, t, true);
}

double chain_reliability(const std::vector<TableLaw>& laws, const std::vector<ChainLink>& links, double t) {
  return convolved(laws, links, t, false);
}

std::vector<double> kink_sums(const std::vector<std::vector<double>>& units) {
  // how many sums each way would form (counted so that no product
  // overflows: the counts stop growing once they pass the caps)
  std::size_t every = 1, points = 0, pairs = 0;
  for (const auto& ks : units) {
    pairs = std::min(pairs + points * ks.size(), kMaxKinkPairs + 1);
    points = std::min(points + ks.size(), kMaxKinkPairs + 1);
    every = std::min(every * (ks.size() + 1), kMaxKinkSums + 2);
  }
  std::vector<double> out;
  if (every - 1 <= kMaxKinkSums) {
    // one point or none from each unit, in the units' order: the sums of
    // the units before, then each of them (and none) plus each point of
    // the next unit
    for (const auto& ks : units) {
      const std::size_t before = out.size();
      for (double k : ks) {
        out.push_back(k);
        for (std::size_t i = 0; i < before; ++i) out.push_back(out[i] + k);
      }
    }
  } else {
    // Many break points (a caller's law whose hazard steps at many ages):
    // the points themselves and the sums of two units' points, or the
    // points alone beyond that, so that the work stays bounded; a sum left
    // out is a corner of a later unit's curve that the rules close in on
    // themselves.
    const bool two = points + pairs <= kMaxKinkPairs;
    for (std::size_t u = 0; u < units.size(); ++u)
      for (double k : units[u]) {
        out.push_back(k);
        for (std::size_t v = 0; two && v < u; ++v)
          for (double j : units[v]) out.push_back(j + k);
      }
  }
  sort_unique(out);
  return out;
}

namespace {

// The blocks of a stretch of the curve: log2(d / scale) from kBlockEdges[b]
// to kBlockEdges[b + 1], octaves about the chain's median and spans that
// double away from it (near a break point H is a sum of powers of d, which
// the power law and a few terms of the polynomial take over hundreds of
// octaves; far in a heavy tail, log H is as smooth in log d).
constexpr int kBlockEdges[] = {-1024, -512, -256, -128, -64, -32, -16, -8, -4, -2, -1, 0,
                               1,     2,    4,    8,    16,   32,  64,  128, 256, 512, 1024};
constexpr int kBlocks = static_cast<int>(std::size(kBlockEdges)) - 1;
// The smallest distance from 0 a piece reaches (the exact route's own
// lowest age: below it the ages inside the integral are subnormal), and
// from a break point k above 0, as a share of k: an age k + d holds d to
// ulps of k, which the exact values' integrals (whose nodes lie between k
// and k + d) share; closer than this, they answer themselves.
constexpr double kLowestAge = 0x1p-1000;
constexpr double kNearKink = 0x1p-30;
// A piece's fit is kept when the polynomial checked meets the points between
// its own to kFitUlps ulps of the points' noise: some ulps of the value, of
// the power law's exponent (the rounding of d / d_ref scaled by a), of
// log H (a law's value far in its tail holds that, no more: the rounding of
// its argument grows with the exponent), and, near a break point k, of
// k / d times the exponent (the ages k + d hold d to ulps of k).
constexpr double kFitUlps = 16.0;
// A chain of units one of which is a caller's law read through the curves of
// its values: those curves' pieces meet with their slopes apart by some
// ulps, and an integral whose nodes move across those meetings as the age
// moves holds a noise of some thousands of ulps, well within the exact
// route's own 1e-11.
constexpr double kCurveFitUlps = 4096.0;
// Half the width in log d to which a piece where H falls below the normal
// doubles is halved (about a thousandth of d).
constexpr double kMixedWidth = 0x1p-11;
// The share of its parent's miss below which a halved piece's fit must
// miss for the halving to go on.
constexpr double kConverging = 0.5;
// A miss of log H this large (a thousandth) is no noise of the values (a
// caller's law computes its reliability and density to some ulps, and a
// jump of its density or of the density's slope misses by a share of the
// jump): a curve that locates corners halves on there.
constexpr double kStructural = 1e-3;
// A corner is closed in on to 2^-kLocateDepth of its block (the ages
// closer to it answer from the law's values).
constexpr int kLocateDepth = 40;

// Weights of the barycentric formula through the points s[j], every step-th
// of the n.
void barycentric_weights(const double* s, double* w, int n, int step) {
  for (int j = 0; j < n; j += step) {
    double prod = 1.0;
    for (int k = 0; k < n; k += step)
      if (k != j) prod *= s[j] - s[k];
    w[j] = 1.0 / prod;
  }
}

// The polynomial through (s[j], r[j]), every step-th of the n, at x.
double barycentric(const double* s, const double* r, const double* w, int n, int step, double x) {
  double num = 0.0, den = 0.0;
  for (int j = 0; j < n; j += step) {
    const double diff = x - s[j];
    if (diff == 0.0) return r[j];
    const double c = w[j] / diff;
    num += c * r[j];
    den += c;
  }
  return num / den;
}

}  // namespace

RestCurve::RestCurve(const std::vector<double>& kinks, double scale, bool fails, bool over_curves, bool rounded,
                     double limit)
    : RestCurve(kinks, scale, fails ? Shape::Rises : Shape::Falls, limit) {
  if (over_curves) ulps_ = kCurveFitUlps;
  if (rounded && fails) noise_ = kRoundedTail;
}

RestCurve::RestCurve(const std::vector<double>& kinks, double scale, Shape shape, double limit, bool locate)
    : shape_(shape),
      scale_(scale > 0.0 && std::isfinite(scale) ? scale : 1.0),
      limit_(limit),
      locate_(locate),
      ulps_(kFitUlps) {
  kinks_.push_back(0.0);
  for (double k : kinks)
    if (k > 0.0 && std::isfinite(k) && !(k >= limit)) kinks_.push_back(k);
  sort_unique(kinks_);
  at_kink_.assign(kinks_.size(), std::numeric_limits<double>::quiet_NaN());
  roots_.assign(kinks_.size(), std::vector<int>(kBlocks, -1));
}

double RestCurve::floor_of(std::size_t i) const {
  return i == 0 ? kLowestAge : std::max(kLowestAge, kinks_[i] * kNearKink);
}

int RestCurve::root(std::size_t i, int b) {
  int& p = roots_[i][static_cast<std::size_t>(b)];
  if (p >= 0) return p;
  const double kink = kinks_[i];
  Piece piece;
  piece.lo = std::max(floor_of(i), std::ldexp(scale_, kBlockEdges[b]));
  piece.hi = std::min(std::ldexp(scale_, kBlockEdges[b + 1]), 0x1p1020);
  if (i + 1 < kinks_.size()) piece.hi = std::min(piece.hi, kinks_[i + 1] - kink);
  // no age above the limit: the block that reaches above it ends there
  if (limit_ - kink < piece.hi) piece.hi = limit_ - kink;
  if (!(piece.lo < piece.hi)) piece.kind = kExact;
  p = static_cast<int>(pieces_.size());
  pieces_.push_back(piece);
  return p;
}

void RestCurve::build_all(const AgeFn& exact) {
  for (std::size_t i = 0; i < kinks_.size(); ++i) {
    if (i > 0 && !(kinks_[i] <= limit_)) break;
    if (i > 0 && std::isnan(at_kink_[i])) at_kink_[i] = exact(kinks_[i]);
    for (int b = 0; b < kBlocks; ++b) {
      const double lo = std::max(floor_of(i), std::ldexp(scale_, kBlockEdges[b]));
      if (!(kinks_[i] + lo < limit_) || (i + 1 < kinks_.size() && !(lo < kinks_[i + 1] - kinks_[i]))) break;
      // every piece under the root, depth first
      std::vector<int> open{root(i, b)};
      while (!open.empty()) {
        const int p = open.back();
        open.pop_back();
        if (pieces_[static_cast<std::size_t>(p)].kind == kOpen) build(p, kinks_[i], exact);
        const Piece& piece = pieces_[static_cast<std::size_t>(p)];
        if (piece.kind == kSplit) {
          open.push_back(piece.kids + 1);
          open.push_back(piece.kids);
        }
      }
    }
  }
}

bool RestCurve::find(double y, const AgeFn& exact, double& value) const {
  return this->value<false>(y, exact, value, nullptr);
}

double RestCurve::operator()(double y, const AgeFn& exact) {
  double v = 0.0;
  this->value<true>(y, exact, v, this);
  return v;
}

template <bool Build>
bool RestCurve::value(double y, const AgeFn& exact, double& out, RestCurve* self) const {
  if (!(y > 0.0 && y < std::numeric_limits<double>::infinity())) {
    out = exact(y);
    return true;
  }
  const std::size_t i =
      static_cast<std::size_t>(std::upper_bound(kinks_.begin(), kinks_.end(), y) - kinks_.begin()) - 1;
  const double kink = kinks_[i], d = y - kink;
  if (d == 0.0) {
    // at a break point: its one value, asked by every age whose integral
    // is cut there
    if (std::isnan(at_kink_[i])) {
      if (!Build) return false;
      self->at_kink_[i] = exact(y);
    }
    out = at_kink_[i];
    return true;
  }
  const double floor = floor_of(i);
  const double q = d / scale_;
  const int e = q > 0.0 ? std::ilogb(q) : kBlockEdges[0] - 1;
  if (d < floor || !(q < std::numeric_limits<double>::infinity()) || e < kBlockEdges[0] || e >= kBlockEdges[kBlocks]) {
    out = exact(y);
    return true;
  }
  const int b = static_cast<int>(std::upper_bound(std::begin(kBlockEdges), std::end(kBlockEdges), e) -
                                 std::begin(kBlockEdges)) - 1;
  int p = roots_[i][static_cast<std::size_t>(b)];
  if (p < 0) {
    if (!Build) return false;
    p = self->root(i, b);
  }
  while (true) {
    const Piece& piece = pieces_[static_cast<std::size_t>(p)];
    if (piece.kind == kOpen) {
      if (!Build) return false;
      self->build(p, kink, exact);
      continue;
    }
    if (piece.kind == kSplit) {
      p = d < pieces_[static_cast<std::size_t>(piece.kids)].hi ? piece.kids : piece.kids + 1;
      continue;
    }
    out = read(piece, d, y, exact);
    return true;
  }
}

double RestCurve::read(const Piece& piece, double d, double y, const AgeFn& exact) const {
  if (piece.kind == kZero) return 0.0;
  if (piece.kind != kFit) return exact(y);
  const Fit& f = fits_[static_cast<std::size_t>(piece.fit)];
  const double ratio = d / f.d_ref;
  const double x = (std::log(ratio) - f.mid) / f.half;
  const double p = barycentric(f.s.data(), f.r.data(), f.w.data(), kPoints, f.step, x);
  const double v = f.h_ref * std::pow(ratio, f.a) * std::exp(p);
  // a probability stays within [0, 1] (a density has no such bound)
  if (shape_ == Shape::Any) return v;
  return v <= 1.0 ? v : v < 1.0 + 1e-12 ? 1.0 : exact(y);
}

void RestCurve::build(int index, double kink, const AgeFn& exact) {
  // pieces_ may grow below: work on a copy, written back at the end
  Piece piece = pieces_[static_cast<std::size_t>(index)];
  // H at the distance d from the break point: asked at the age kink + d,
  // whose own distance (rounded) is where the value lies. A law's own curve
  // (one that locates corners: its density may jump at a break point) takes
  // a stretch's values from that stretch alone: at the next break point it
  // is asked just below it, where the value still belongs to the stretch.
  const auto above = std::upper_bound(kinks_.begin(), kinks_.end(), kink);
  const double next = locate_ && above != kinks_.end() ? *above : std::numeric_limits<double>::infinity();
  auto age = [&](double d) { return kink + d < next ? kink + d : std::nextafter(next, 0.0); };
  auto at = [&](double d, double& actual) {
    const double y = age(d);
    actual = y - kink;
    return exact(y);
  };
  constexpr int kLast = kPoints - 1, kMid = kLast / 2;
  double d[kPoints], h[kPoints];
  if (!piece.ends) {
    piece.h_lo = at(piece.lo, d[kLast]);
    piece.h_hi = at(piece.hi, d[0]);
    piece.ends = true;
  } else {
    d[kLast] = age(piece.lo) - kink;
    d[0] = age(piece.hi) - kink;
  }
  h[0] = piece.h_hi;
  h[kLast] = piece.h_lo;
  auto finish = [&](Kind kind, int fit = -1) {
    piece.kind = kind;
    piece.fit = fit;
    pieces_[static_cast<std::size_t>(index)] = piece;
  };
  const double wl = std::log(d[kLast]), wh = std::log(d[0]), wm = 0.5 * (wl + wh), wr = 0.5 * (wh - wl);
  // halved in log d, at the middle point (its value known or asked now),
  // down to the width given
  bool sampled = false;
  auto halve = [&](double narrowest, double miss = std::numeric_limits<double>::infinity()) {
    const double mid = std::exp(wm);
    if (piece.depth >= kMaxDepth || !(d[kLast] < mid && mid < d[0]) || !(wr > narrowest)) return finish(kExact);
    double actual = 0.0;
    const double h_mid = sampled ? h[kMid] : at(mid, actual);
    Piece lower, upper;
    lower.lo = piece.lo;
    lower.hi = upper.lo = mid;
    upper.hi = piece.hi;
    lower.h_lo = piece.h_lo;
    lower.h_hi = upper.h_lo = h_mid;
    upper.h_hi = piece.h_hi;
    lower.ends = upper.ends = true;
    lower.depth = upper.depth = piece.depth + 1;
    lower.miss = upper.miss = miss;
    piece.kids = static_cast<int>(pieces_.size());
    finish(kSplit);
    pieces_.push_back(lower);
    pieces_.push_back(upper);
  };
  // H rises with the age for an unreliability and falls for a reliability:
  // the reference end holds its largest value on the piece (the larger end
  // of a density)
  const int ref = shape_ == Shape::Rises ? 0 : shape_ == Shape::Falls ? kLast : h[kLast] > h[0] ? kLast : 0;
  const int far = kLast - ref;
  // the narrowest piece a fit may take: w resolved to some ulps
  const double finest = 1e-12 * std::max(1.0, std::fabs(wm));
  if (std::isnan(h[ref]) || std::isnan(h[far]) || !(d[kLast] < d[0])) return finish(kExact);
  if (h[ref] == 0.0 && shape_ == Shape::Any) {
    // a density 0 at both ends may still have mass inside: 0 throughout
    // only where every point is, else halved towards where it is not
    bool all_zero = true;
    for (int j = 1; j < kLast; ++j) {
      h[j] = at(std::exp(wm + wr * std::sin(life::formula::kPi * (kMid - j) / kLast)), d[j]);
      all_zero = all_zero && h[j] == 0.0;
    }
    sampled = true;
    if (all_zero) return finish(kZero);
    return halve(std::max(finest, kMixedWidth));
  }
  if (h[ref] == 0.0) return finish(kZero);
  // values below the normal doubles (H falling to 0 within the piece, or
  // all of it there): the ages where H reaches them are found to a share
  // kMixedWidth of d, and answer themselves
  if (!(h[ref] >= std::numeric_limits<double>::min())) return finish(kExact);
  if (!(h[far] >= std::numeric_limits<double>::min())) return halve(std::max(finest, kMixedWidth));
  Fit f;
  f.d_ref = d[ref];
  f.h_ref = h[ref];
  f.a = std::log(h[far] / h[ref]) / std::log(d[far] / d[ref]);
  if (!std::isfinite(f.a)) return finish(kExact);
  double most_log = std::max(std::fabs(std::log(h[0])), std::fabs(std::log(h[kLast])));
  // The points: Chebyshev's extrema in log d (sin, so that the middle one
  // lies at the middle exactly), every fourth first, then every other one,
  // then the rest. Each point asked (every step-th, those not asked before)
  // is taken into f: its place s_j in [-1, 1] and r_j = log of H_j over the
  // power law; false once a point holds a value that no fit takes.
  const double x_far = std::log(d[far] / f.d_ref);
  f.mid = 0.5 * x_far;
  f.half = std::fabs(0.5 * x_far);
  bool lost = false, nan = false;  // a value below the normal doubles; no number
  auto take = [&](int step) {
    for (int j = 0; j < kPoints; j += step) {
      if (step == 4 || j % (2 * step) != 0) {
        if (j != 0 && j != kLast)
          h[j] = at(std::exp(wm + wr * std::sin(life::formula::kPi * (kMid - j) / kLast)), d[j]);
        nan = nan || std::isnan(h[j]);
        lost = lost || !(h[j] >= std::numeric_limits<double>::min());
        if (lost) continue;
        most_log = std::max(most_log, std::fabs(std::log(h[j])));
        const double ratio = d[j] / f.d_ref;
        f.r[static_cast<std::size_t>(j)] = std::log(h[j] / f.h_ref / std::pow(ratio, f.a));
        f.s[static_cast<std::size_t>(j)] = (std::log(ratio) - f.mid) / f.half;
      }
    }
    return !lost;
  };
  auto unfit = [&] { return nan ? finish(kExact) : halve(std::max(finest, kMixedWidth)); };
  // the largest miss of the polynomial through the points by 2 step at the
  // points between them; NaN where the ages k + d could not keep the points
  // apart
  auto miss_at = [&](int step) {
    for (int j = step; j < kPoints; j += step)
      if (!(f.s[static_cast<std::size_t>(j)] < f.s[static_cast<std::size_t>(j - step)]))
        return std::numeric_limits<double>::quiet_NaN();
    barycentric_weights(f.s.data(), f.w.data(), kPoints, 2 * step);
    double miss = 0.0;
    for (int j = step; j < kLast; j += 2 * step)
      miss = std::max(miss, std::fabs(barycentric(f.s.data(), f.r.data(), f.w.data(), kPoints, 2 * step,
                                                  f.s[static_cast<std::size_t>(j)]) -
                                      f.r[static_cast<std::size_t>(j)]));
    return miss;
  };
  auto tolerance = [&] {
    const double near = kink / d[kLast];
    // (an H whose values are 1 - R holds an absolute noise: its share of H)
    return ulps_ * std::numeric_limits<double>::epsilon() *
               (2.0 + std::fabs(f.a) * (1.0 + near) + near + most_log) +
           noise_ / std::min(h[0], h[kLast]);
  };
  auto keep = [&](int step) {
    f.step = step;
    barycentric_weights(f.s.data(), f.w.data(), kPoints, step);
    fits_.push_back(f);
    finish(kFit, static_cast<int>(fits_.size()) - 1);
  };
  // 17 points: the polynomial through 9 of them checked at the other 8,
  // then, where it misses, 33: through 17, checked at the other 16. The
  // polynomial kept runs through all the points asked, twice the degree of
  // the one checked (for a smooth H, its miss is about the square of the
  // checked one's).
  const bool whole = take(4);
  sampled = true;  // the middle point is one of the first
  if (!whole || !take(2)) return unfit();
  const double coarse = miss_at(2);
  if (std::isnan(coarse)) return finish(kExact);
  if (coarse <= tolerance()) return keep(2);
  if (!take(1)) return unfit();
  const double miss = miss_at(1);
  if (std::isnan(miss)) return finish(kExact);
  if (miss <= tolerance()) return keep(1);
  // A smooth H is met the better by far on each half (the miss falls as a
  // power of the width, the 16th where H is analytic); a miss that does not
  // fall below kConverging of the parent's is the values' own noise, or a
  // corner of H inside the piece: its ages answer themselves. A curve that
  // locates corners halves on where the miss is far above any noise, so
  // that the half without the corner is fitted and the other closes in.
  if (miss < piece.miss * kConverging) return halve(finest, miss);
  if (!(locate_ && miss > kStructural && piece.depth < kLocateDepth)) return finish(kExact);
  // Where the miss is far above any noise, a curve that locates corners
  // builds both halves at once: where one of them does not converge
  // either and the other does, the corner lies in the first, which is
  // halved on as an age asks it; where neither does, the misses are the
  // values' own noise, and the piece answers from them.
  if (probe_) {
    piece.unsettled = true;
    return finish(kExact);
  }
  halve(finest, miss);
  if (pieces_[static_cast<std::size_t>(index)].kind != kSplit) return;
  const int kids = pieces_[static_cast<std::size_t>(index)].kids;
  {
    const ScopedSetting<bool> probing(probe_, true);
    build(kids, kink, exact);
    build(kids + 1, kink, exact);
  }
  Piece& lower = pieces_[static_cast<std::size_t>(kids)];
  Piece& upper = pieces_[static_cast<std::size_t>(kids + 1)];
  if (lower.unsettled && upper.unsettled) {
    pieces_[static_cast<std::size_t>(index)].kind = kExact;
    return;
  }
  for (Piece* half : {&lower, &upper})
    if (half->unsettled) {
      half->unsettled = false;
      half->kind = kOpen;
    }
}

std::vector<std::array<double, 4>> monotone_cubic(const std::vector<double>& x, const std::vector<double>& y,
                                                  const std::vector<char>& breaks) {
  const std::size_t n = x.size();
  std::vector<double> hk(n - 1), mk(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    hk[i] = x[i + 1] - x[i];
    mk[i] = (y[i + 1] - y[i]) / hk[i];
  }
  // the smooth stretch of each node: from the last break point at or before
  // it to the next after it (a break point ends one stretch and starts the
  // next)
  auto slope = [&](std::size_t k, std::size_t lo, std::size_t hi) {
    // the derivative at x_k of the polynomial through the (at most kStencil)
    // nodes of [lo, hi] about k, from differences of the values
    const std::size_t p = std::min(kStencil, hi - lo + 1);
    const std::size_t half = p / 2;
    std::size_t first = k > lo + half ? k - half : lo;
    if (first + p - 1 > hi) first = hi + 1 - p;
    double d = 0.0;
    for (std::size_t j = first; j < first + p; ++j) {
      if (j == k) continue;
      double w = 1.0 / (x[j] - x[k]);
      for (std::size_t m = first; m < first + p; ++m)
        if (m != j && m != k) w *= (x[k] - x[m]) / (x[j] - x[m]);
      d += w * (y[j] - y[k]);
    }
    // Hyman's filter: no slope against a secant beside it (none at all where
    // they differ in sign or one is flat), none above three times the
    // smaller of them, so that each cubic is monotone between its values
    const double left = k > lo ? mk[k - 1] : mk[k];
    const double right = k < hi ? mk[k] : mk[k - 1];
    if (!(left * right > 0.0) || !(d * left > 0.0)) return 0.0;
    const double cap = 3.0 * std::min(std::fabs(left), std::fabs(right));
    return std::fabs(d) > cap ? std::copysign(cap, left) : d;
  };
  std::vector<std::array<double, 4>> c(n - 1);
  std::size_t lo = 0;
  while (lo + 1 < n) {
    std::size_t hi = lo + 1;
    while (hi + 1 < n && !breaks[hi]) ++hi;
    for (std::size_t i = lo; i < hi; ++i) {
      const double d0 = slope(i, lo, hi), d1 = slope(i + 1, lo, hi);
      const double tau = (d0 + d1 - 2 * mk[i]) / hk[i];
      c[i] = {tau / hk[i], (mk[i] - d0) / hk[i] - tau, d0, y[i]};
    }
    lo = hi;
  }
  return c;
}

StandbyTable::StandbyTable(const std::vector<TableLaw>& laws, double switch_r, double tol) {
  InterruptCheck check(1);
  // 1. Horizon: each law's share is the first power of two hours at which its
  // reliability is at most 1e-14, however far that lies (lives of 1e16 h, a
  // heavy tail still at 1e-9 at 2^50 h: the table reads 0 beyond its
  // horizon); a law that stays above that level stops at the top of the
  // doubles.
  // A law that is not asked everywhere (a caller's, which may answer a
  // domain of ages only) is probed: at the first power of two that it
  // refuses (or answers with no number), the table's ages end at the one
  // before (limit), and ages beyond have no value in it.
  for (const auto& law : laws) {
    const ScopedSetting<bool> probe(probing_domain(), probing_domain() || !law.everywhere);
    double xx = 1.0;
    while (true) {
      const double r = law.reliability(xx);
      if (std::isnan(r) && !law.everywhere) {
        limit = std::min(limit, xx / 2);
        break;
      }
      if (!(r > 1e-14 && xx < 0x1p1020)) break;
      xx = 2 * xx;
    }
    h = h + xx;
  }
  // 2. Break points of the group.
  std::vector<std::vector<double>> ks;
  for (const auto& law : laws) ks.push_back(law.kinks);
  kinks = kink_sums(ks);
  // 3. The rest of the group: the second unit's law, or the table of the
  // last two units, built to its share of the tolerance (the outer table
  // keeps the rest, so that their errors add up to the tolerance at most).
  double own = tol;
  std::optional<StandbyTable> inner;
  AgeFn rest;
  std::vector<double> rest_kinks;
  if (laws.size() == 2) {
    rest = laws[1].reliability;
    rest_kinks = laws[1].kinks;
  } else {
    inner.emplace(std::vector<TableLaw>{laws[1], laws[2]}, switch_r, kInnerShare * tol);
    own = (1.0 - kInnerShare) * tol;
    const StandbyTable* in = &*inner;
    rest = [in](double s) { return (*in)(s); };
    rest_kinks = in->kinks;
    limit = std::min(limit, in->limit);
    whole = in->h;
  }
  // the ages the nodes span: to the horizon, or to the last age every law
  // answered
  const double end = std::min(h, limit);
  const StepCuts at = step_cuts(laws[0], rest, rest_kinks, limit);
  const bool callers = any_caller(laws.data(), laws.data() + laws.size());
  auto step = [&](double s) {
    check.poll();
    return clip01(standby_pair(laws[0], rest, s, switch_r, at, callers));
  };
  // 4. Nodes: end u^3 on an even grid of u (end = h unless a law refused an
  // age), with the break points inside.
  std::vector<double> u = npy::linspace(0.0, 1.0, N);
  for (double uj : u) x.push_back(end * (uj * uj * uj));
  for (double k : kinks)
    if (0.0 < k && k < end) x.push_back(k);
  sort_unique(x);
  // 5. Values at the nodes.
  std::vector<double> y;
  y.reserve(x.size());
  for (double s : x) y.push_back(step(s));
  auto fit = [&] {
    std::vector<char> breaks(x.size(), 0);
    for (std::size_t i = 0; i < x.size(); ++i) breaks[i] = std::binary_search(kinks.begin(), kinks.end(), x[i]);
    c = monotone_cubic(x, y, breaks);
  };
  fit();
  // 6. Refinement: where the cubic read at a quarter, the middle or three
  // quarters of an interval misses the convolution there, the three points
  // become nodes. The cube-law nodes suit light tails; a heavy tail pushes
  // the horizon out so far that the nodes near the ages that matter are too
  // sparse, and this closes the gaps. Between two nodes the cubic's error is
  // w (1 - w) times a quadratic in the interval's fraction w wherever the
  // curve is smooth on the scale of the interval (a bump from the curve's
  // fourth derivative, sign changes from errors of the slopes): three test
  // points fix it, and the interval is split where it reaches the table's
  // tolerance anywhere (two points could miss a bump and slope errors that cancel
  // there). An interval narrower than 1e-10 of its age is not split: the
  // quadrature's own noise is all that is left there.
  constexpr double kNaNv = std::numeric_limits<double>::quiet_NaN();
  constexpr double kProbe[3] = {0.25, 0.5, 0.75};
  double mass = 0.0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const auto& k = c[i];
    const double d = x[i + 1] - x[i];
    mass += (((k[0] / 4.0 * d + k[1] / 3.0) * d + k[2] / 2.0) * d + k[3]) * d;
  }
  const double floor = kTailShare * mass / end;
  std::vector<char> dirty(x.size() - 1, 1);
  std::vector<std::array<double, 3>> probe(x.size() - 1, {kNaNv, kNaNv, kNaNv});
  while (true) {
    std::vector<char> split(x.size() - 1, 0);
    bool any = false;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
      if (!dirty[i]) continue;
      dirty[i] = 0;
      const double a = x[i], b = x[i + 1];
      double ages[3];
      for (int k = 0; k < 3; ++k) ages[k] = a + kProbe[k] * (b - a);
      if (!(b - a > 1e-10 * b) || !(a < ages[0] && ages[0] < ages[1] && ages[1] < ages[2] && ages[2] < b)) continue;
      if (std::isnan(probe[i][0])) probe[i] = {step(ages[0]), step(ages[1]), step(ages[2])};
      double miss[3];
      for (int k = 0; k < 3; ++k) miss[k] = clip01(read(x, c, ages[k])) - probe[i][k];
      const double allowed = std::min(own, std::max(kTailShare * std::min(y[i], y[i + 1]), floor));
      if (largest_miss(miss) > allowed && x.size() + 3 < kMaxNodes) {
        split[i] = 1;
        any = true;
      }
    }
    if (!any) break;
    std::vector<double> nx, ny;
    std::vector<char> ndirty;
    std::vector<std::array<double, 3>> nprobe;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
      nx.push_back(x[i]);
      ny.push_back(y[i]);
      // a split changes the slopes of the nodes whose stencils reach into
      // it, and so the cubics of the intervals up to kReach away
      bool near = false;
      for (std::size_t j = i > kReach ? i - kReach : 0; j <= i + kReach && j < split.size(); ++j)
        near = near || (j != i && split[j]);
      if (split[i]) {
        const double a = x[i], b = x[i + 1];
        for (int k = 0; k < 3; ++k) {
          nx.push_back(a + kProbe[k] * (b - a));
          ny.push_back(probe[i][k]);
        }
        for (int k = 0; k < 4; ++k) {
          ndirty.push_back(1);
          nprobe.push_back({kNaNv, kNaNv, kNaNv});
        }
      } else {
        ndirty.push_back(near || dirty[i] ? 1 : 0);
        nprobe.push_back(probe[i]);
      }
    }
    nx.push_back(x.back());
    ny.push_back(y.back());
    x.swap(nx);
    y.swap(ny);
    probe.swap(nprobe);
    dirty.swap(ndirty);
    fit();
  }
}

double StandbyTable::operator()(double s) const {
  if (s <= 0.0) return 1.0;
  if (s > limit) return std::numeric_limits<double>::quiet_NaN();
  if (s >= h) return 0.0;
  double v = py::min(1.0, py::max(0.0, read(x, c, s)));
  return std::isnan(v) ? 0.0 : v;
}

std::vector<double> standby_lives(const std::vector<std::function<double(double)>>& draws, double switch_r,
                                  bitgen* rng) {
  if (!rng) throw RuntimeError("no generator for the standby Monte Carlo");
  Rng gen(reinterpret_cast<bitgen_t*>(rng));
  InterruptCheck check;
  const std::size_t n = draws.size(), sims = kStandbySims;
  std::vector<double> totals(sims, 0.0), u(sims);
  std::vector<char> alive(sims, 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < sims; ++k) u[k] = gen.random();
    for (std::size_t k = 0; k < sims; ++k) {
      check.poll();
      double life = draws[i](u[k]);
      if (alive[k]) totals[k] = totals[k] + life;
    }
    if (i + 1 < n && switch_r < 1.0)
      for (std::size_t k = 0; k < sims; ++k) {
        const bool handed_over = gen.random() < switch_r;  // drawn for every life
        alive[k] = alive[k] && handed_over;
      }
  }
  std::sort(totals.begin(), totals.end());
  return totals;
}

}  // namespace qcore::diagram
