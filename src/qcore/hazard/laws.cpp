/*
 * Evaluates hazard rates and cumulative hazards over arrays of times, from linear segments or from
 * a table of H. PiecewiseLaw sums H up to each segment start once; a query then finds its segment
 * and applies a closed formula. TabulatedLaw computes slopes, builds the spline from them and
 * reads the end rate and end value off it, in that order. The segment checks are separate
 * functions that the PiecewiseLaw constructor does not call. A NaN time gives NaN in both laws.
 */
#include "qcore/hazard/laws.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"

namespace qcore::hazard {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN fails all three comparisons and gives NaN, which differ then counts as unequal to
// everything.
double sign(double v) { return v > 0 ? 1.0 : v < 0 ? -1.0 : v == 0 ? 0.0 : kNaN; }
bool differ(double a, double b) { return !(a == b); }  // numpy's != (NaN differs)
}  // namespace

// ---- piecewise ----

void check_segment_times(long long i, double start, double end, double prev) {
  if (!(std::fabs(start - prev) <= 1e-12)) throw Refusal("core.hazard.segment_start_must_equal", {i});
  if (end == start) throw Refusal("core.hazard.segment_zero_length_segment", {i, start});
  // A NaN end passes the equality test above and is caught here by the negated comparison.
  if (!(end > start) || !std::isfinite(end)) throw Refusal("core.hazard.segment_end_must_follow", {i, start, end});
}

void check_segment_rates(long long i, const Segment& s) {
  for (double rate : {s.lam_a, s.lam_b})
    if (!std::isfinite(rate)) throw Refusal("core.hazard.segment_hazard_must_be_finite", {i, rate});
  // A linear rate is lowest at one of its ends, so two values cover the segment. Rates 2 and -1
  // over 0 to 10 report -1 at time 10; equal rates report the start.
  const double m = std::min(s.lam_a, s.lam_b);
  if (m < 0) throw Refusal("core.hazard.segment_hazard_must_be", {i, m, s.lam_a <= s.lam_b ? s.start : s.end});
}

PiecewiseLaw::PiecewiseLaw(std::vector<Segment> segments) : segs_(std::move(segments)) {
  // Entry k is H at the start of segment k, and one extra entry holds the total. A rate of 0.1
  // over 0 to 10, then rising from 0.1 to 0.3 over 10 to 20, gives 0, 1, 3.
  hcum_.push_back(0.0);
  for (const auto& s : segs_) hcum_.push_back(hcum_.back() + (s.lam_a + s.lam_b) * (s.end - s.start) / 2.0);
  // The start check allows a start up to 1e-12 before the previous end, so extremely short
  // segments can be out of order. The binary search in segment_of relies on this flag.
  for (std::size_t k = 1; k < segs_.size(); ++k)
    if (segs_[k].start < segs_[k - 1].start || segs_[k].end < segs_[k - 1].end) ordered_ = false;
}

std::ptrdiff_t PiecewiseLaw::segment_of(double t) const {
  if (std::isnan(t) || segs_.empty()) return -1;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(segs_.size());
  auto selects = [&](std::ptrdiff_t k) {
    const Segment& s = segs_[static_cast<std::size_t>(k)];
    // A time shared by two segments belongs to the later one, so a jump in the rate takes its
    // right-hand value.
    return s.start <= t && (t < s.end || (k == n - 1 && t <= s.end));
  };
  auto distance = [&](std::ptrdiff_t k) {
    const Segment& s = segs_[static_cast<std::size_t>(k)];
    return t < s.start ? s.start - t : t > s.end ? t - s.end : 0.0;
  };
  if (ordered_) {
    // The last segment starting at or before t is the only one that can
    // select it (every earlier one ends no later).
    auto it = std::upper_bound(segs_.begin(), segs_.end(), t, [](double v, const Segment& s) { return v < s.start; });
    const std::ptrdiff_t p = (it - segs_.begin()) - 1;
    if (p < 0) return 0;
    if (selects(p)) return p;
    // In a gap the nearer neighbour answers, and a tie stays with the earlier segment.
    if (p + 1 < n && distance(p + 1) < distance(p)) return p + 1;
    return p;
  }
  // Without the ordering, several segments may select t; scanning from the back finds the last of
  // them.
  for (std::ptrdiff_t k = n - 1; k >= 0; --k)
    if (selects(k)) return k;
  std::ptrdiff_t best = 0;
  for (std::ptrdiff_t k = 1; k < n; ++k)
    if (distance(k) < distance(best)) best = k;
  return best;
}

void PiecewiseLaw::hazard(const double* t, double* out, std::size_t n) const {
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t k = segment_of(t[i]);
    if (k < 0) {
      out[i] = kNaN;
      continue;
    }
    const Segment& s = segs_[static_cast<std::size_t>(k)];
    // A time outside the chosen segment extends its line rather than being clamped to an end. The
    // length test avoids 0 / 0.
    out[i] = s.end > s.start ? s.lam_a + (s.lam_b - s.lam_a) * (t[i] - s.start) / (s.end - s.start) : s.lam_a;
  }
}

void PiecewiseLaw::cumulative(const double* t, double* out, std::size_t n) const {
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t k = segment_of(t[i]);
    if (k < 0) {
      out[i] = kNaN;
      continue;
    }
    const Segment& s = segs_[static_cast<std::size_t>(k)];
    const double x = t[i] - s.start, L = s.end - s.start, h = hcum_[static_cast<std::size_t>(k)];
    // The integral of the linear rate from the segment start. With h = 1 and rates 0.1 to 0.3 over
    // 10 to 20, t = 15 gives 1 + 0.5 + 0.25 = 1.75.
    out[i] = L > 0 ? h + s.lam_a * x + (s.lam_b - s.lam_a) * x * x / (2 * L) : h + s.lam_a * x;
  }
}

// ---- cubic Hermite interpolation ----

HermiteSpline::HermiteSpline(const std::vector<double>& x, const std::vector<double>& y,
                             const std::vector<double>& dydx)
    : x_(x) {
  if (!std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }))
    throw ValueError("`x` must contain only finite values.");
  if (!std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); }))
    throw ValueError("`y` must contain only finite values.");
  const std::size_t m = x.size() - 1;
  for (std::size_t i = 0; i < m; ++i) {
    const double dx = x[i + 1] - x[i];
    if (!(dx > 0)) throw ValueError("`x` must be strictly increasing sequence.");
    const double slope = (y[i + 1] - y[i]) / dx;
    // These coefficients match value and slope at both ends. For dx = 2, y from 0 to 4 and slopes
    // 1 and 3, slope is 2 and t is 0, so the piece is 0.5 s^2 + s: 4 at s = 2, with slope 3.
    const double t = (dydx[i] + dydx[i + 1] - 2 * slope) / dx;
    c0_.push_back(t / dx);
    c1_.push_back((slope - dydx[i]) / dx - t);
    c2_.push_back(dydx[i]);
    c3_.push_back(y[i]);
  }
}

std::ptrdiff_t HermiteSpline::interval(double t) const {
  const std::size_t n = x_.size();
  const double a = x_.front(), b = x_.back();
  if (!(a <= t && t <= b)) {
    if (t < a) return 0;
    if (t > b) return static_cast<std::ptrdiff_t>(n) - 2;
    return -1;  // NaN
  }
  // The last knot belongs to the last piece; the search below would return an index one past it.
  if (t == b) return static_cast<std::ptrdiff_t>(n) - 2;
  // x[i] <= t < x[i+1]
  auto it = std::upper_bound(x_.begin(), x_.end(), t);
  return (it - x_.begin()) - 1;
}

bool HermiteSpline::locate(double t, std::size_t& k, double& s) const {
  const std::ptrdiff_t i = interval(t);
  if (i < 0) return false;
  k = static_cast<std::size_t>(i);
  s = t - x_[k];
  return true;
}

double HermiteSpline::value(double t) const {
  std::size_t k;
  double s;
  if (!locate(t, k, s)) return kNaN;
  // scipy's order: ascending powers, each power by repeated products
  double res = 0.0, z = 1.0;
  res = res + c3_[k] * z;
  z *= s;
  res = res + c2_[k] * z;
  z *= s;
  res = res + c1_[k] * z;
  z *= s;
  res = res + c0_[k] * z;
  return res;
}

double HermiteSpline::derivative(double t) const {
  // The derivative's pieces 3 c0 s^2 + 2 c1 s + c2, evaluated as above.
  std::size_t k;
  double s;
  if (!locate(t, k, s)) return kNaN;
  double res = 0.0, z = 1.0;
  res = res + c2_[k] * z;
  z *= s;
  res = res + (c1_[k] * 2) * z;
  z *= s;
  res = res + (c0_[k] * 3) * z;
  return res;
}

namespace {
// A one-sided three-point estimate, with h0 and m0 for the interval touching the end. With unit
// widths, secants 1 and 4 give -0.5, which opposes m0 and becomes 0; secants 1 and -5 give 4,
// which is cut to 3.
double edge_slope(double h0, double h1, double m0, double m1) {
  double d = ((2 * h0 + h1) * m0 - h0 * m1) / (h0 + h1);
  const bool mask = differ(sign(d), sign(m0));
  const bool mask2 = differ(sign(m0), sign(m1)) && std::fabs(d) > 3. * std::fabs(m0);
  if (mask)
    d = 0.;
  else if (mask2)
    d = 3. * m0;
  return d;
}
}  // namespace

std::vector<double> pchip_slopes(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  std::vector<double> h(n - 1), m(n - 1), d(n, 0.0);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    h[k] = x[k + 1] - x[k];
    m[k] = (y[k + 1] - y[k]) / h[k];
  }
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const double ml = m[k - 1], mr = m[k];
    // At a turning point or beside a flat interval the slope stays 0, which prevents overshoot and
    // keeps zero secants out of the divisions below.
    const bool condition = differ(sign(mr), sign(ml)) || mr == 0 || ml == 0;
    if (condition) continue;
    // A weighted harmonic mean leans towards the flatter secant: unit widths with secants 1 and 3
    // give 1.5, not 2.
    const double w1 = 2 * h[k] + h[k - 1], w2 = h[k] + 2 * h[k - 1];
    const double whmean = (w1 / ml + w2 / mr) / (w1 + w2);
    d[k] = 1.0 / whmean;
  }
  d[0] = edge_slope(h[0], h[1], m[0], m[1]);
  // The right end is passed mirrored, its nearest interval first.
  d[n - 1] = edge_slope(h[n - 2], h[n - 3], m[n - 2], m[n - 3]);
  return d;
}

// ---- tabulated ----

TabulatedLaw::TabulatedLaw(const std::vector<double>& t, const std::vector<double>& H, bool refuse_beyond)
    : pch_(t, H, pchip_slopes(t, H)), t0_(t.front()), tab_end_(t.back()), refuse_(refuse_beyond) {
  // Taken from the last piece at its right end, so H and its rate both join the straight
  // continuation without a jump.
  lam_end_ = pch_.derivative(tab_end_);
  H_end_ = pch_.value(tab_end_);
}

void TabulatedLaw::check(const double* t, std::size_t n) const {
  // Both queries call this before writing to out, so a refusal leaves the output untouched. One
  // late time refuses the whole array.
  if (!refuse_ || n == 0) return;
  double hi = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(t[i])) return;  // numpy's max is NaN, which compares false
    hi = std::max(hi, t[i]);
  }
  if (hi > tab_end_ * kEndTolerance) throw Refusal("core.hazard.t_g_is_beyond.3", {hi, t0_, tab_end_});
}

void TabulatedLaw::cumulative(const double* t, double* out, std::size_t n) const {
  check(t, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = t[i];
    // With H_end_ = 3, lam_end_ = 0.2 and the table ending at 100, v = 110 gives 5. Times before
    // the first table time extend the first cubic piece.
    out[i] = v > tab_end_ ? H_end_ + lam_end_ * (v - tab_end_) : pch_.value(v);
  }
}

void TabulatedLaw::hazard(const double* t, double* out, std::size_t n) const {
  check(t, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = t[i];
    // Each branch is the derivative of the matching branch in cumulative, so a change to one needs
    // the same change in the other.
    out[i] = v > tab_end_ ? lam_end_ : pch_.derivative(v);
  }
}

}  // namespace qcore::hazard
