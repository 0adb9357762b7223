#include "qcore/diagram/horizon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "qcore/numerics/kronrod.hpp"
#include "qcore/numerics/npy.hpp"

namespace qcore::diagram {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kLeastDouble = std::numeric_limits<double>::denorm_min();
// The octaves' accuracy: the integral is refined until its error estimate
// is below this share of it, and the head and the tail are left out once
// they are.
constexpr double kOctaveTol = 1e-8;
// Panel halvings at most: a curve made of steps (the sorted Monte Carlo lives
// of a standby group) is smooth on no panel; within this many the halvings
// have gone where the error was largest.
constexpr int kMaxSplits = 2000;


// The mass beyond h of a curve that falls from r_half at h/2 to r_h at h,
// extrapolated as the power law through both, R ~ t^-a with a =
// log2(r_half/r_h): h r_h / (a - 1). A curve that falls faster (an
// exponential one) leaves less, so the estimate errs on the safe side; 0 when
// r_h is 0, inf when the curve falls no faster than 1/t (or is no number).
double tail_beyond(double h, double r_half, double r_h) {
  if (r_h == 0.0) return 0.0;
  const double a = std::log2(r_half / r_h);
  if (!(a > 1.0)) return kInf;
  return h * r_h / (a - 1.0);
}

// Whether the trapezoid rule over the even grid x (total) is resolved: over
// the longest even run of intervals from 0, the rule on every point and the
// rule on every other point differ by at most 3 kMeanTol of the total (the
// finer rule's error is about a third of that difference). NaN fails.
bool grid_resolved(const std::vector<double>& x, const std::vector<double>& y, double total) {
  const std::size_t n = x.size();
  if (n < 3) return false;
  const std::size_t m = (n - 1) - (n - 1) % 2;
  // the finer rule over the run: the total less its last interval when the
  // run stops one short of the end
  const double fine = m == n - 1 ? total : total - (x[n - 1] - x[n - 2]) * (y[n - 2] + y[n - 1]) / 2;
  double inner = (y[0] + y[m]) / 2;
  for (std::size_t i = 2; i < m; i += 2) inner += y[i];
  const double coarse = (x[m] - x[0]) / static_cast<double>(m / 2) * inner;
  if (!(std::fabs(fine - coarse) <= 3.0 * kMeanTol * std::fabs(total))) return false;
  // The third above holds where the rule's error falls as the step squared.
  // A curve whose slope is infinite at an age (a Weibull law of beta < 1 at
  // 0, a three-parameter one at its location) makes it fall more slowly:
  // over the longest run of whole fours, the rules on every point, every
  // second and every fourth tell the order (the ratio of their differences
  // is 2^order), and the finer rule's error is the difference over
  // (ratio - 1).
  const std::size_t m4 = (n - 1) - (n - 1) % 4;
  if (m4 < 4) return true;
  auto rule = [&](std::size_t every) {
    double sum = (y[0] + y[m4]) / 2;
    for (std::size_t i = every; i < m4; i += every) sum += y[i];
    return (x[m4] - x[0]) / static_cast<double>(m4 / every) * sum;
  };
  const double r1 = rule(1), r2 = rule(2), r4 = rule(4);
  const double d = std::fabs(r2 - r1), ratio = std::fabs(r4 - r2) / d;
  if (d <= 0.1 * kMeanTol * std::fabs(total) || ratio >= 3.5) return true;
  return ratio > 1.0 && d / (ratio - 1.0) <= kMeanTol * std::fabs(total);
}

using Panel = num::KronrodPanel;
using num::kronrod_panel;

// The sum of the panels' values, refined where the error is largest until
// the errors add up to at most kOctaveTol of the value (num::refined_panels,
// at most kMaxSplits halvings).
template <class R>
double refined(std::vector<Panel> panels, double head, R&& rel) {
  return num::refined_panels(std::move(panels), head, rel, [](double v) { return kOctaveTol * std::fabs(v); },
                             kMaxSplits);
}

// The integral of R over [0, inf) over octaves [2^j, 2^(j+1)], from the
// octave that holds the age where R falls to half of R(0): upwards until the
// rest, extrapolated from the last octave's fall, is below kOctaveTol of the
// total (or, where R is at most kTailLevel and falls no faster than 1/t, the
// octave's end b times R(b) is below kMeanTol of it), downwards until
// the head [0, a] is (at most a R(0) for a curve that does not rise), then
// refined. inf when R does not fall to half of R(0) within the doubles, or
// the rest stays above that share up to the largest octave.
template <class R>
double by_octaves(Tree& tree, R&& rel, InterruptCheck& check) {
  // every level counts: a convolution group's table reads 0 from its
  // horizon on, where a heavy tail may still hold some of the mass
  const ScopedSetting<double> every_level(tree.seeking, 0.0);
  const double r0 = rel(0.0);
  if (!(r0 > 0.0)) return r0 == 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  const double anchor = age_at_level(tree, r0 / 2, 1.0, !tree.needs_python(), check);
  if (std::isinf(anchor)) return kInf;
  int e = 0;
  std::frexp(anchor, &e);
  const double a0 = anchor > 0.0 ? std::ldexp(1.0, e - 1) : kLeastDouble;
  std::vector<Panel> up, down;
  double total = 0.0;
  for (double a = a0, ra = rel(a0);; a = 2 * a) {
    if (a > kMaxDouble / 2) return kInf;
    const double b = 2 * a, rb = rel(b);
    up.push_back(kronrod_panel(rel, a, b));
    total += up.back().value;
    if (std::isnan(total)) return total;
    const double tail = tail_beyond(b, ra, rb);
    if (tail <= kOctaveTol * total) break;
    // below the tail level, a mass that never fails (or falls no faster than
    // 1/t) is left out once b R(b) is below kMeanTol of the total, as the
    // fixed grid leaves it out, not taken to inf
    if (rb <= kTailLevel && tail == kInf && b * rb <= kMeanTol * total) break;
    ra = rb;
  }
  double a = a0;
  while (a > kLeastDouble && !(a * r0 <= kOctaveTol * total)) {
    down.push_back(kronrod_panel(rel, a / 2, a));
    total += down.back().value;
    if (std::isnan(total)) return total;
    a = a / 2;
  }
  std::vector<Panel> panels(down.rbegin(), down.rend());
  panels.insert(panels.end(), up.begin(), up.end());
  // the head by the trapezoid
  return refined(std::move(panels), a * (r0 + rel(a)) / 2, rel);
}

// Whether reading each cold-standby group as its first unit gives a curve
// that lies nowhere above the root's: the tree has a group and no pivot
// (whose answer falls as the pivot's rises where its lower branch is the
// more reliable).
bool lower_bound_by_first_units(const Tree& tree) {
  bool group = false;
  for (const Node& n : tree.nodes) {
    if (n.op == Op::Pivot) return false;
    group = group || n.op == Op::Standby;
  }
  return group;
}

}  // namespace

MeanLife mean_life(Tree& tree, double start, double cap, int points, InterruptCheck& check) {
  auto rel = [&](double t) {
    check.poll();
    return tree.reliability(t);
  };
  MeanLife out;
  double h = start, r = rel(h), r_half = std::numeric_limits<double>::quiet_NaN();
  while (r > kTailLevel && h < cap && h <= kMaxDouble / 2) {
    r_half = r;
    h = h * 2;
    r = rel(h);
  }
  out.horizon = h;
  out.r_horizon = r;
  std::vector<double> x = npy::linspace(0.0, h, points), y(x.size());
  if (!tree.reliability_grid(x.data(), x.size(), y.data()))
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = rel(x[i]);
  const double total = npy::trapezoid(y, x);
  if (r <= kTailLevel && grid_resolved(x, y, total)) {
    if (std::isnan(r_half) && r > 0.0) r_half = rel(h / 2);
    // and the same from the fall over [h, 2h] (the mass beyond h of the power
    // law through R(h) and R(2h): the mass beyond 2h times 2^(a-1)): a part
    // that falls slowly (a heavy tail beside a fast-falling body) shows only
    // beyond h, where the fall over [h/2, h] still follows the body
    const double r_twice = r > 0.0 ? rel(2 * h) : 0.0;
    const double beyond_twice = r_twice > 0.0 ? tail_beyond(2 * h, r, r_twice) * (r / r_twice) / 2 : 0.0;
    if (tail_beyond(h, r_half, r) <= kMeanTol * total && beyond_twice <= kMeanTol * total) {
      out.value = total;
      return out;
    }
  }
  // A tree whose cold-standby groups, each read as its first unit alone,
  // have an infinite mean life has one too: a group lives at least as long
  // as its first unit, and series, parallel and k-out-of-n nodes (and the
  // groups that condition on a shared part) only rise with their parts. The
  // bound reads the unit laws alone, where the groups' own tails far out
  // would be integrated age by age over a thousand octaves.
  if (lower_bound_by_first_units(tree)) {
    const ScopedSetting<bool> first(tree.first_units, true);
    if (std::isinf(by_octaves(tree, rel, check))) {
      out.value = kInf;
      return out;
    }
  }
  out.value = by_octaves(tree, rel, check);
  return out;
}

double age_at_level(Tree& tree, double level, double hi, bool settle, InterruptCheck& check, const double* r_hi) {
  // the level sought, for the parts whose answer depends on it (Tree::seeking)
  const ScopedSetting<double> seeking(tree.seeking, level);
  // Above one half the crossing is sought on the unreliability, against
  // 1 - level (exact there): a level near 1 (0.999999999) leaves R only a
  // few of its last bits to tell ages apart, where Q keeps its digits.
  const bool on_q = level >= 0.5;
  const double q_level = 1.0 - level;
  auto above = [&](double t) { return on_q ? tree.unreliability(tree.root, t) < q_level : tree.reliability(t) > level; };
  bool up = (r_hi && !on_q) ? *r_hi > level : above(hi);
  // doubling; after 64 doublings (a start 1.8e19 times below the crossing)
  // by 2^2, 2^4, 2^8, ... at a time, so that a start at 1e-300 h costs some
  // 70 questions, not a thousand (the halvings below find the crossing
  // whatever the bracket)
  for (int k = 0; up; ++k) {
    if (hi == 0x1p1023) return kInf;
    check.poll();
    const double step = k < 64 ? 2.0 : std::ldexp(1.0, 1 << std::min(k - 63, 9));
    hi = hi < 0x1p1023 / step ? hi * step : 0x1p1023;
    up = above(hi);
  }
  double lo = 0.0;
  for (int i = 0;; ++i) {
    check.poll();
    const double mid = midpoint(lo, hi);
    const bool fixed = mid == lo || mid == hi;
    if (above(mid))
      lo = mid;
    else
      hi = mid;
    if (fixed && (settle || i >= 199)) break;
  }
  return midpoint(lo, hi);
}

}  // namespace qcore::diagram
