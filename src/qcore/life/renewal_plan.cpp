#include "qcore/life/renewal_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

#include "qcore/interrupt.hpp"
#include "qcore/life/durnop.hpp"
#include "qcore/life/renewal_laplace.hpp"
#include "qcore/life/renewal_levels.hpp"
#include "qcore/numerics/isa.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::life {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The law's step: this fraction of the shorter of the mean life and the span
// of the central 80 % of the mass.
constexpr double kCoarseCellsPerScale = 32.0;
// The first settling check, in coarse cells, and the growth of the checks.
constexpr std::size_t kFirstCheck = 64;
// Calibration: the extrapolation's estimate over the second half of the first
// check's span, as a share of M, at most this; else the step halves (at most
// kCalHalvings times).
constexpr double kCalTol = 5e-8;
constexpr int kCalHalvings = 4;
// The same for a law whose estimates are checked against one more level
// (check_estimates): a heavy start needs a step far below the law's scale.
constexpr int kCalHalvingsChecked = 10;
// Settled: M - t/mu moves by at most this share of t/mu over the last half of
// the solved span (the transient has died out), and the law's tail beyond the
// end bounds its later drift by as much.
constexpr double kSettleTol = 5e-8;
// Interpolation: from this coarse index on (the grid values near the origin
// follow the law's start, not a polynomial), accepted when the eight- and the
// six-point interpolants agree to this share of the value.
constexpr std::size_t kInterpFrom = 8;
constexpr double kInterpTol = 1e-9;
// A cell of the grid on which M rises by at most this share of its value (a
// plateau of a narrow law) is read by linear interpolation between its ends,
// which cannot fall where the values' own errors could.
constexpr double kFlatTol = 1e-8;
// The uniform grid's share of the work where the far field can take over
// (renewal_levels.hpp): multiply-adds of its recursions up to the last
// settling check within this. A horizon the grid's caps refuse, of a law not
// settled by that check, is computed on the far field's octaves.
constexpr double kHandOverWork = 3e8;
// The error estimates checked against one more level: where the largest
// change that level makes over the second half of the calibration span
// exceeds kEstimateSlack times the estimates there, the estimate carried by
// every value is at least kEstimateSafety times that change.
constexpr double kEstimateSafety = 4.0;
constexpr double kEstimateSlack = 2.0;

// One cdf value, checked as the passes check theirs.
double checked(double F) {
  if (!(std::isfinite(F) && F >= 0.0 && F <= 1.0)) throw Refusal::unformatted("estimate.durnop.the_life_model_returned");
  return F;
}

// The error exponents of the trapezoid pass on a law whose start behaves as
// t^power, and the number of them to remove (levels - 1).
struct Exponents {
  std::vector<double> e;
  std::size_t eliminate = 2;
};

Exponents exponents_for(double power);

// The exponents of a law not smooth at 0 (power) and at an aligned point.
Exponents exponents_for(double power, double align_power) {
  Exponents a = exponents_for(power);
  if (std::isnan(align_power)) return a;
  const Exponents b = exponents_for(align_power);
  std::set<double> s(a.e.begin(), a.e.end());
  s.insert(b.e.begin(), b.e.end());
  a.e.assign(s.begin(), s.end());
  a.eliminate = std::max(a.eliminate, b.eliminate);
  return a;
}

Exponents exponents_for(double power) {
  Exponents x;
  if (power == 0.0) {
    // a point mass at the origin: every whole power
    x.e = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    x.eliminate = 3;
    return x;
  }
  if (!(power > 0.0 && power <= 4.0) || std::fabs(power - std::round(power)) < 1e-6) {
    // smooth (or a start smoother than the removed terms): even powers
    x.e = {2.0, 4.0, 6.0, 8.0};
    x.eliminate = 2;
    return x;
  }
  std::set<double> s = {2.0, 4.0, 6.0};
  for (int j = 1; j <= 6; ++j)
    for (int m = 1; m <= 8; ++m) {
      const double e = j + m * power;
      if (e <= 6.5) s.insert(e);
    }
  x.e.assign(s.begin(), s.end());
  // every exponent below 2.5 and the next one (at least three, at most five:
  // the finest level has 2^eliminate times the cells of the coarsest)
  const std::size_t below = static_cast<std::size_t>(std::count_if(x.e.begin(), x.e.end(), [](double e) { return e < 2.5; }));
  x.eliminate = std::min<std::size_t>(5, std::max<std::size_t>(3, below + 1));
  return x;
}

#define QCORE_ISA_KERNEL "qcore/life/renewal_dot_body.inc"
#include "qcore/numerics/per_isa.inc"

// sum of a[k] * b[k], k < n, for the widest instruction set at hand (the same
// doubles on every one)
using DotFn = double (*)(const double*, const double*, std::size_t);
const DotFn dot8 = num::widest_of<DotFn>(&isa_base::dot8, &isa_avx2::dot8, &isa_avx512::dot8);

// The trapezoid pass of the renewal equation on the grid k·h, run forward
// cell by cell. P = M_j + M_{j-1} is kept reversed (newest first) so that the
// convolution of step i is one contiguous dot product with dF_2 .. dF_i; the
// cells after the first where F is exactly 1 carry no mass and are skipped.
class Level {
 public:
  explicit Level(double h) : h_(h), F_{0.0}, dF_{0.0}, M_{0.0} {}

  double h() const { return h_; }
  std::size_t cells() const { return M_.size() - 1; }
  double M(std::size_t i) const { return M_[i]; }
  const std::vector<double>& F() const { return F_; }
  // multiply-adds of extending to n cells (at most: cells where F reaches 1
  // later are counted in full)
  double work_to(std::size_t n) const {
    const std::size_t a = cells() + 1;
    if (n < a) return 0.0;
    const std::size_t up = std::min(n, limit_);
    double w = 0.0;
    if (up >= a) w += (static_cast<double>(a) + static_cast<double>(up)) * static_cast<double>(up - a + 1) / 2.0;
    if (n > limit_) w += static_cast<double>(limit_) * static_cast<double>(n - std::max(a, limit_ + 1) + 1);
    return w;
  }

  // Appends the cdf values F(k·h) for k = cells()+1 ... (checked by the
  // caller), then runs the recursion over the new cells.
  void extend(const std::vector<double>& more, InterruptCheck& check) {
    const std::size_t n0 = cells(), n = n0 + more.size();
    for (double f : more) {
      const double prev = F_.back();
      if (f < prev) throw Refusal::unformatted("estimate.durnop.the_life_model_cdf");
      F_.push_back(f);
      dF_.push_back(f - prev);
      if (limit_ == kNone && f == 1.0) limit_ = F_.size() - 1;
    }
    if (n0 == 0 && n > 0) d_ = 1.0 - 0.5 * dF_[1];
    reserve(n, n0);
    M_.resize(n + 1);
    for (std::size_t i = n0 + 1; i <= n; ++i) {
      check.poll();
      double s = 0.5 * M_[i - 1] * dF_[1];
      if (i >= 2) {
        const std::size_t kmax = std::min(i, limit_);
        if (kmax >= 2) s += 0.5 * dot8(&Pr_[cap_ - i + 1], &dF_[2], kmax - 1);
      }
      M_[i] = (F_[i] + s) / d_;
      Pr_[cap_ - i] = M_[i] + M_[i - 1];
    }
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Room for P_0 .. P_n at Pr_[cap_ - j]; the values P_0 .. P_n0 move along.
  void reserve(std::size_t n, std::size_t n0) {
    if (n <= cap_) return;
    const std::size_t cap = std::max<std::size_t>(2 * cap_, n);
    std::vector<double> r(cap + 1, 0.0);
    for (std::size_t j = 0; j <= n0 && j <= cap_; ++j) r[cap - j] = Pr_[cap_ - j];
    Pr_.swap(r);
    cap_ = cap;
  }

  double h_;
  std::vector<double> F_, dF_, M_, Pr_{0.0};
  std::size_t cap_ = 0;
  std::size_t limit_ = kNone;
  double d_ = 1.0;
};

// Quadrature of the law's tail: pieces [0, b_1], [b_1, 2 b_1], ... with the
// integrals of S and of t·S on each, up to where S is 0 (or the edges pass
// 1e300, where the tail is taken as not integrable).
class Tail {
 public:
  Tail(const Curve& sf, double scale) : sf_(sf) {
    double lo = 0.0, hi = scale * std::ldexp(1.0, -12);
    edges_.push_back(0.0);
    for (int j = 0; j < 1100; ++j) {
      const auto [i0, i1] = integrate(lo, hi, 0.0);
      i0_.push_back(i0);
      i1_.push_back(i1);
      edges_.push_back(hi);
      if (S(hi) == 0.0) {
        complete_ = true;
        break;
      }
      lo = hi;
      hi = 2.0 * hi;
      if (!std::isfinite(hi)) break;
    }
    const std::size_t n = i0_.size();
    c0_.assign(n + 1, 0.0);
    c1_.assign(n + 1, 0.0);
    for (std::size_t j = n; j-- > 0;) {
      c0_[j] = c0_[j + 1] + i0_[j];
      c1_[j] = c1_[j + 1] + i1_[j];
    }
    mean_ = c0_[0];
    m2_ = 2.0 * c1_[0];
    if (!complete_) {
      // pieces still adding more than rounding at the last edge: no finite moment
      if (!(i0_.back() <= 1e-13 * mean_)) mean_ = kInf;
      if (!(i1_.back() <= 1e-13 * c1_[0])) m2_ = kInf;
    }
  }

  double mean() const { return mean_; }
  double second_moment() const { return m2_; }
  double S(double t) const {
    const double s = sf_(t);
    if (!(std::isfinite(s) && s >= 0.0 && s <= 1.0))
      throw Refusal::unformatted("estimate.durnop.the_life_model_returned");
    return s;
  }

  // J1(a) = integral of S over [a, inf), J2(a) = integral of (t - a)·S.
  std::pair<double, double> beyond(double a) const {
    if (!complete_) return {kInf, kInf};
    const std::size_t n = i0_.size();
    std::size_t j = static_cast<std::size_t>(std::upper_bound(edges_.begin(), edges_.end(), a) - edges_.begin());
    if (j == 0) j = 1;
    if (j > n) return {0.0, 0.0};
    // a lies in piece j - 1 = [edges_[j-1], edges_[j])
    const auto [p0, p1] = integrate(a, edges_[j], a);
    return {p0 + c0_[j], std::max(p1 + (c1_[j] - a * c0_[j]), 0.0)};
  }

 private:
  // The integrals of S and of (t - shift)·S over [lo, hi] from the same
  // values: the 15-point Kronrod rule against its 7-point Gauss rule, halved
  // where they differ by more than 1e-13 of the value or than the rounding
  // of S (about 1e-16 per unit of time), at most 12 times.
  std::pair<double, double> integrate(double lo, double hi, double shift) const {
    if (!(lo < hi)) return {0.0, 0.0};
    using GK = boost::math::quadrature::gauss_kronrod<double, 15>;
    using G = boost::math::quadrature::gauss<double, 7>;
    const auto& x = GK::abscissa();
    const auto& wk = GK::weights();
    const auto& wg = G::weights();
    auto panel = [&](auto&& self, double a, double b, int depth) -> std::pair<double, double> {
      // (a + h, not (a + b)/2: the last pieces reach the largest doubles)
      const double h = 0.5 * (b - a), c = a + h;
      double k0 = 0.0, g0 = 0.0, k1 = 0.0, g1 = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const int sides = i == 0 ? 1 : 2;
        for (int side = 0; side < sides; ++side) {
          const double t = side == 0 ? c + h * x[i] : c - h * x[i];
          const double v = S(t), u = (t - shift) * v;
          k0 += wk[i] * v;
          k1 += wk[i] * u;
          if (i % 2 == 0) {
            g0 += wg[i / 2] * v;
            g1 += wg[i / 2] * u;
          }
        }
      }
      const double v0 = k0 * h, v1 = k1 * h;
      const double e0 = std::fabs(k0 - g0) * h, e1 = std::fabs(k1 - g1) * h;
      const double noise = 1e-16 * (b - a);
      const bool ok0 = e0 <= std::max(noise, 1e-13 * std::fabs(v0));
      const bool ok1 = e1 <= std::max(noise * std::max(std::fabs(b - shift), std::fabs(a - shift)), 1e-13 * std::fabs(v1));
      if (depth >= 12 || (ok0 && ok1)) return {v0, v1};
      const auto l = self(self, a, c, depth + 1), r = self(self, c, b, depth + 1);
      return {l.first + r.first, l.second + r.second};
    };
    return panel(panel, lo, hi, 0);
  }

  Curve sf_;
  std::vector<double> edges_, i0_, i1_, c0_, c1_;
  bool complete_ = false;
  double mean_ = kNaN, m2_ = kNaN;
};

// The smallest t with F(t) >= p (to about 1e-12 relative), NaN when the law
// never reaches p.
double quantile(const Curve& cdf, double p) {
  double lo = 0.0, hi = 1.0;
  if (checked(cdf(hi)) < p) {
    int n = 0;
    while (checked(cdf(hi)) < p) {
      lo = hi;
      hi *= 2.0;
      if (++n > 1100 || !std::isfinite(hi)) return kNaN;
    }
  } else {
    int n = 0;
    while (true) {
      const double t = 0.5 * hi;
      if (t == 0.0 || ++n > 1100) return 0.0;
      if (checked(cdf(t)) < p) {
        lo = t;
        break;
      }
      hi = t;
    }
  }
  for (int i = 0; i < 200 && hi - lo > 1e-13 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (checked(cdf(mid)) < p)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

// The power of F at the start, read off three values close to 0.
double probe_power(const Curve& cdf, double h) {
  const double t0 = h * std::ldexp(1.0, -30);
  const double F0 = checked(cdf(t0)), F1 = checked(cdf(2.0 * t0)), F2 = checked(cdf(4.0 * t0));
  if (F2 == 0.0) return kInf;  // flat start
  if (F0 > 0.0 && F2 <= F0 * (1.0 + 1e-9)) return 0.0;  // a point mass at 0
  if (!(F0 > 0.0 && F1 > F0)) return kInf;
  const double p1 = std::log2(F1 / F0), p2 = std::log2(F2 / F1);
  if (std::fabs(p1 - p2) > 0.01 * std::max(1.0, p2)) return kInf;
  return p2;
}

}  // namespace

void richardson(const std::vector<const double*>& values, std::size_t count, const std::vector<double>& exps,
                double* out, double* err) {
  const std::size_t L = values.size() - 1;
  std::vector<double> row(L + 1), prev(L + 1);
  for (std::size_t i = 0; i < count; ++i) {
    // tableau T[l][k]: row holds level l, prev level l - 1
    for (std::size_t l = 0; l <= L; ++l) {
      row[0] = values[l][i];
      for (std::size_t k = 1; k <= l; ++k) {
        const double f = std::exp2(exps[k - 1]) - 1.0;
        row[k] = row[k - 1] + (row[k - 1] - prev[k - 1]) / f;
      }
      std::swap(row, prev);
    }
    // prev now holds level L
    out[i] = prev[L];
    err[i] = L >= 1 ? std::fabs(prev[L] - prev[L - 1]) : kInf;
  }
}

// ---------------------------------------------------------------------------

struct RenewalPlan::Impl {
  Curve cdf;
  RenewalLawInfo info;
  Curve sf;
  std::unique_ptr<Tail> tail;
  bool ready = false;
  double mu = kNaN, C = kNaN;
  double h0 = kNaN;
  Exponents ex;
  std::vector<Level> levels;
  std::vector<double> Mhat, Ehat;  // extrapolated values and their error estimates, coarse points
  // running maxima of Mhat and of Ehat over the coarse points up to each one
  std::vector<double> Mup, Eup;
  // The least error an estimate can vouch for (absolute; 0 where the
  // estimates hold), from the check against one more level (check_estimates).
  double floor_err = 0.0;
  double work = 0.0;
  InterruptCheck check{16};
  // settling
  std::size_t next_check = kFirstCheck;
  std::size_t settled = 0;  // coarse index of the settling point, 0: not yet
  double T_tail = kInf;     // where the tail alone would let the plan settle
  // the hand-over to the far field: the settling check (coarse index) after
  // which a law not yet settled continues there (0: never), and where the far
  // field starts (a little below it, on the far field's lattice)
  std::size_t hand = 0, far_n0 = 0, far_g1 = 1;
  std::unique_ptr<FarField> far;
  // the set-up was refused, and the law's values come from its transform
  bool lattice_refused = false;

  Impl(Curve c, const RenewalLawInfo& i) : cdf(std::move(c)), info(i) {
    sf = info.survival ? info.survival : Curve([this](double t) { return 1.0 - cdf(t); });
  }

  std::size_t computed() const { return Mhat.size() - 1; }

  void setup(double tau) {
    const double q1 = quantile(cdf, 0.1), q9 = quantile(cdf, 0.9);
    if (!(std::isfinite(q9) && q9 > 0.0)) renewal_not_resolved(tau);
    tail = std::make_unique<Tail>(sf, q9);
    mu = (std::isfinite(info.mean) && info.mean > 0.0) ? info.mean : tail->mean();
    const double m2 = tail->second_moment();
    C = (std::isfinite(mu) && std::isfinite(m2)) ? 0.5 * (m2 / (mu * mu) - 1.0) : kInf;
    double width = q9 - q1;
    if (!(width > 0.0)) width = q9;
    double scale = std::isfinite(mu) ? std::min(mu, width) : width;
    double h = scale / kCoarseCellsPerScale;
    if (aligned()) h = info.align / std::ceil(info.align / h);
    if (!(h > 0.0 && std::isfinite(h))) renewal_not_resolved(tau);
    double power = info.power;
    if (std::isnan(power)) power = probe_power(cdf, h);
    ex = exponents_for(power, aligned() ? info.align_power : kNaN);
    // where the tail alone lets M - t/mu settle, and the work of reaching it
    T_tail = tail_settling();
    auto projected = [&](double step) {
      const double cells = std::ldexp(T_tail / step, static_cast<int>(ex.eliminate));
      return cells * cells * (2.0 / 3.0);
    };
    // a start the law does not state, or states as smoother than any power:
    // its estimates are checked (check_estimates), and the step may halve
    // further until they are acceptable
    const bool doubt = std::isnan(info.power) || (std::isinf(info.power) && !aligned());
    for (int halvings = 0;; ++halvings) {
      start(h);
      extend_to(kFirstCheck, tau);
      if (doubt) check_estimates();
      double worst = 0.0;
      for (std::size_t i = kFirstCheck / 2; i <= kFirstCheck; ++i)
        worst = std::max(worst, Mhat[i] > 0.0 ? Ehat[i] / Mhat[i] : 0.0);
      // a finer step while the values are not acceptable, or while it keeps
      // the settling point within the work cap
      if (worst <= kCalTol || halvings == (doubt ? kCalHalvingsChecked : kCalHalvings)) break;
      if (worst <= kRenewalAcceptTol && !(projected(0.5 * h) <= 0.5 * kRenewalPlanWorkMax)) break;
      h *= 0.5;
    }
    settle_check();
    plan_hand_over();
    ready = true;
  }

  // The extrapolation's error estimates presume that the passes' errors
  // follow their exponents at the grid's step. A start the law does not state
  // (its power read off the cdf) or states as smoother than any power (the
  // lognormal) may not reach that regime at any affordable step: a lognormal
  // of large sigma holds much of its mass within the first cells, where F
  // behaves like a power of t that changes with the scale. The check solves
  // one more level over the calibration span and takes the largest change it
  // makes to the extrapolated values over the span's second half; an
  // estimate smaller than kEstimateSafety times that change is raised to it.
  // (Where the exponents hold the change is far below the estimates and
  // nothing moves.)
  void check_estimates() {
    const std::size_t L = levels.size() - 1;
    if (L + 1 >= ex.e.size()) return;
    const std::size_t n = computed();
    const std::size_t sub = std::size_t(1) << (L + 1);
    Level extra(std::ldexp(h0, -static_cast<int>(L + 1)));
    const std::vector<double>& Ff = levels[L].F();  // F at the even points of the extra level
    std::vector<double> F(n * sub);
    for (std::size_t k = 1; k <= n * sub; ++k)
      F[k - 1] = (k % 2 == 0) ? Ff[k / 2] : checked(cdf(static_cast<double>(k) * extra.h()));
    extra.extend(F, check);
    std::vector<std::vector<double>> cols(L + 2, std::vector<double>(n / 2 + 1));
    std::vector<const double*> ptr;
    for (std::size_t l = 0; l <= L + 1; ++l) {
      for (std::size_t i = n / 2; i <= n; ++i)
        cols[l][i - n / 2] = l <= L ? levels[l].M(i << l) : extra.M(i << l);
      ptr.push_back(cols[l].data());
    }
    std::vector<double> out(n / 2 + 1), err(n / 2 + 1);
    richardson(ptr, n / 2 + 1, ex.e, out.data(), err.data());
    double change = 0.0, stated = 0.0;
    for (std::size_t i = n / 2; i <= n; ++i) {
      change = std::max(change, std::fabs(out[i - n / 2] - Mhat[i]));
      stated = std::max(stated, Ehat[i]);
    }
    // estimates within a factor of kEstimateSlack of the change hold (the
    // accepted error leaves that margin)
    if (change <= kEstimateSlack * stated) return;
    floor_err = kEstimateSafety * change;
    for (double& e : Ehat) e = std::max(e, floor_err);
    for (double& e : Eup) e = std::max(e, floor_err);
  }

  // Where the grid hands over to the far field: the last settling check whose
  // recursions stay within kHandOverWork (at least the calibration's), for a
  // kind that allows it (RenewalLawInfo::far_field: a finite variance, so
  // that M - t/mu settles and the far field stops where it has, and no point
  // mass after 0, whose multiples make M jump where no cubic follows). The
  // far field starts at the largest multiple of eight of its first step
  // below that check.
  void plan_hand_over() {
    hand = 0;
    if (!info.far_field || !std::isfinite(C)) return;
    std::size_t best = kFirstCheck;
    for (std::size_t c = kFirstCheck;; c += std::max<std::size_t>(1, c / 4)) {
      double w = 0.0;
      for (std::size_t l = 0; l < levels.size(); ++l) w += levels[l].work_to((c + 12) << l);
      if (!(w <= kHandOverWork)) break;
      best = c;
    }
    std::size_t g = 1;
    while (best / (2 * g) >= kFarOctaveNodes) g *= 2;
    hand = best;
    far_g1 = g;
    far_n0 = best / (8 * g) * (8 * g);
    if (far_n0 < 8 * g) hand = 0;
  }

  // Runs the grid to the hand-over check (settling on the way where it can);
  // a law not settled by then continues on the far field.
  void run_to_hand(double tau) {
    while (!settled && computed() < hand) {
      extend_to(std::min(hand, next_check), tau);
      settle_check();
    }
    if (settled || far) return;
    extend_to(hand + margin(), tau);
    FarFieldStart st;
    st.sf = [this](double t) { return tail->S(t); };
    st.cdf = [this](double t) { return checked(cdf(t)); };
    st.mu = mu;
    st.h0 = h0;
    st.n0 = far_n0;
    st.g1 = far_g1;
    st.nD = far_n0 / 2;
    st.M.assign(Mhat.begin(), Mhat.begin() + static_cast<std::ptrdiff_t>(far_n0 + 1));
    // the moments of M over the grid's cells: the trapezoid sums of every
    // level, extrapolated like the values (the same error exponents)
    const std::size_t L = levels.size() - 1, count = 4 * far_n0;
    std::vector<std::vector<double>> sums(L + 1, std::vector<double>(count));
    for (std::size_t l = 0; l <= L; ++l) {
      const std::size_t sub = std::size_t(1) << l;
      const double inv = 1.0 / static_cast<double>(sub);
      for (std::size_t c = 0; c < far_n0; ++c) {
        check.poll();
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t p = 0; p <= sub; ++p) {
          const double w = (p == 0 || p == sub) ? 0.5 : 1.0;
          const double th = static_cast<double>(p) * inv;
          double v = w * levels[l].M(c * sub + p);
          for (std::size_t q = 0; q < 4; ++q) {
            acc[q] += v;
            v *= th;
          }
        }
        for (std::size_t q = 0; q < 4; ++q) sums[l][4 * c + q] = acc[q] * inv;
      }
    }
    std::vector<const double*> ptr;
    for (const auto& v : sums) ptr.push_back(v.data());
    std::vector<double> out(count), err(count);
    richardson(ptr, count, ex.e, out.data(), err.data());
    st.nu.resize(far_n0);
    double moment_err = 0.0;
    for (std::size_t c = 0; c < far_n0; ++c) {
      for (std::size_t q = 0; q < 4; ++q) st.nu[c][q] = out[4 * c + q];
      moment_err += err[4 * c] * h0;
    }
    // carried in: the grid's own estimate where the far field reads its values
    // (from T0/2 on; the transient before enters through the moments), and
    // what the moments' errors can add through the law's tail beyond T0/2
    double E0 = 0.0;
    for (std::size_t c = far_n0 / 4; c <= far_n0; ++c) E0 = std::max(E0, Ehat[c]);
    E0 += tail->S(0.5 * static_cast<double>(far_n0) * h0) / mu * moment_err;
    st.E0 = E0;
    st.tail_bound = [this](double t) { return tail_bound(t); };  // C is finite here
    st.settle_tol = kSettleTol;
    st.accept_tol = kRenewalAcceptTol;
    far = std::make_unique<FarField>(std::move(st));
  }

  void start(double h) {
    h0 = h;
    levels.clear();
    for (std::size_t l = 0; l <= ex.eliminate; ++l) levels.emplace_back(std::ldexp(h, -static_cast<int>(l)));
    Mhat.assign(1, 0.0);
    Ehat.assign(1, 0.0);
    Mup.assign(1, 0.0);
    Eup.assign(1, 0.0);
    floor_err = 0.0;
    work = 0.0;
    next_check = kFirstCheck;
    settled = 0;
  }

  // Extends every level to n coarse cells, then extrapolates the new points.
  void extend_to(std::size_t n, double tau) {
    const std::size_t n0 = computed();
    if (n <= n0) return;
    const std::size_t L = levels.size() - 1;
    const std::size_t fine = n << L;
    double more = 0.0;
    for (std::size_t l = 0; l <= L; ++l) more += levels[l].work_to(n << l);
    if (static_cast<long long>(fine) > kRenewalPlanCellsMax || work + more > kRenewalPlanWorkMax) {
      renewal_not_resolved(tau);
    }
    // cdf at the finest level's new points, in increasing order; the coarser
    // levels take every 2^(L-l)-th of them (the same doubles)
    const Level& finest = levels[L];
    std::vector<double> Ff;
    Ff.reserve(fine - finest.cells());
    for (std::size_t k = finest.cells() + 1; k <= fine; ++k) Ff.push_back(checked(cdf(static_cast<double>(k) * finest.h())));
    for (std::size_t l = 0; l <= L; ++l) {
      const std::size_t stride = std::size_t(1) << (L - l);
      std::vector<double> mine;
      const std::size_t from = levels[l].cells() + 1, to = n << l;
      const std::size_t base = finest.cells() + 1;
      for (std::size_t k = from; k <= to; ++k) mine.push_back(Ff[k * stride - base]);
      levels[l].extend(mine, check);
    }
    work += more;
    std::vector<std::vector<double>> cols(L + 1, std::vector<double>(n - n0));
    std::vector<const double*> ptr;
    for (std::size_t l = 0; l <= L; ++l) {
      for (std::size_t i = n0 + 1; i <= n; ++i) cols[l][i - n0 - 1] = levels[l].M(i << l);
      ptr.push_back(cols[l].data());
    }
    Mhat.resize(n + 1);
    Ehat.resize(n + 1);
    richardson(ptr, n - n0, ex.e, &Mhat[n0 + 1], &Ehat[n0 + 1]);
    Mup.resize(n + 1);
    Eup.resize(n + 1);
    for (std::size_t i = n0 + 1; i <= n; ++i) {
      Ehat[i] = std::max(Ehat[i], floor_err);
      Mup[i] = std::max(Mup[i - 1], Mhat[i]);
      Eup[i] = std::max(Eup[i - 1], Ehat[i]);
    }
  }

  // The bound on the later drift of M - t/mu that the law's tail gives from
  // a on (the second test of settling).
  double tail_bound(double a) const {
    const auto [j1, j2] = tail->beyond(a);
    return j2 / (mu * mu) + (2.0 + std::fabs(C)) * j1 / mu + (1.0 + std::fabs(C)) * tail->S(a);
  }

  // The first T (by doublings from the mean life) where the tail bound
  // meets the settling tolerance; +inf when none within 1e300.
  double tail_settling() const {
    if (!(std::isfinite(mu) && std::isfinite(C))) return kInf;
    for (double T = mu; std::isfinite(T); T *= 2.0)
      if (tail_bound(T) <= kSettleTol * (T / mu)) return T;
    return kInf;
  }

  // The settling test at the current end (a check point).
  void settle_check() {
    const std::size_t c = computed();
    if (settled || c != next_check) return;
    next_check = c + std::max<std::size_t>(1, c / 4);
    if (!(std::isfinite(mu) && std::isfinite(C))) return;
    const double T = static_cast<double>(c) * h0;
    const double tol = kSettleTol * (T / mu);
    if (!(Ehat[c] <= kRenewalAcceptTol * Mhat[c])) return;
    double lo = kInf, hi = -kInf;
    for (std::size_t i = c / 2; i <= c; ++i) {
      const double r = Mhat[i] - (static_cast<double>(i) * h0) / mu;
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
    if (!(hi - lo <= tol)) return;
    const double bound = tail_bound(T);
    if (!(bound <= tol)) return;
    settled = c;
  }

  // M(tau) on a grid anchored at tau: the trapezoid pass with n·2^l cells,
  // l = 0 .. levels, extrapolated; more levels while the estimate is too
  // large and the caps allow.
  double anchored(double tau, long long n_grid) {
    std::size_t L = ex.eliminate;
    std::vector<double> Ff;  // cdf at the finest grid
    std::size_t fine = 0;
    // the caller's cell count, kept within [64, 1024] (the levels above it
    // refine it further)
    const std::size_t base = static_cast<std::size_t>(std::min<long long>(std::max<long long>(n_grid, 64), 1024));
    // the plan's floor of the error (check_estimates), at the plan's finest
    // step; taken as falling no faster than the step
    const double finest = std::ldexp(h0, -static_cast<int>(ex.eliminate));
    while (true) {
      const std::size_t want = base << L;
      const double w = static_cast<double>(want);
      if (static_cast<long long>(want) > kRenewalPlanCellsMax || w * w * (2.0 / 3.0) > kRenewalPlanWorkMax ||
          L >= ex.e.size())
        renewal_not_resolved(tau);
      const double hf = tau / static_cast<double>(want);
      if (fine == 0) {
        Ff.assign(want + 1, 0.0);
        for (std::size_t k = 1; k <= want; ++k) Ff[k] = checked(cdf(static_cast<double>(k) * hf));
      } else {
        // the new grid halves the old: keep the old values at the even points
        std::vector<double> G(want + 1, 0.0);
        for (std::size_t k = 1; k <= want; ++k) G[k] = (k % 2 == 0) ? Ff[k / 2] : checked(cdf(static_cast<double>(k) * hf));
        Ff.swap(G);
      }
      fine = want;
      std::vector<double> last(L + 1);
      for (std::size_t l = 0; l <= L; ++l) {
        const std::size_t stride = std::size_t(1) << (L - l);
        const std::size_t cells = base << l;
        Level lv(tau / static_cast<double>(cells));
        std::vector<double> mine(cells);
        for (std::size_t k = 1; k <= cells; ++k) mine[k - 1] = Ff[k * stride];
        lv.extend(mine, check);
        last[l] = lv.M(cells);
      }
      std::vector<const double*> ptr;
      for (std::size_t l = 0; l <= L; ++l) ptr.push_back(&last[l]);
      double v, e;
      richardson(ptr, 1, ex.e, &v, &e);
      e = std::max(e, floor_err * (hf / finest));
      if (e <= kRenewalAcceptTol * std::fabs(v)) return v;
      ++L;
    }
  }

  double interpolate(double tau, std::size_t i, bool& ok) {
    ok = false;
    std::size_t lo = i - 3;
    if (aligned()) {
      // keep the stencil on one side of the kinks at the multiples of the
      // aligned point
      const double g = std::round(info.align / h0);
      if (g >= 8.0) {
        const std::size_t G = static_cast<std::size_t>(g);
        const std::size_t k = ((lo / G) + 1) * G;  // first multiple after lo
        if (k < lo + 7) lo = (static_cast<double>(k) * h0 <= tau) ? k : k - 7;
      }
    }
    if (lo < kInterpFrom / 2 || lo + 7 > computed()) return 0.0;
    double x[8], y[8];
    double emax = 0.0;
    for (std::size_t j = 0; j < 8; ++j) {
      x[j] = static_cast<double>(lo + j) * h0;
      y[j] = Mhat[lo + j] - x[j] / mu;
      emax = std::max(emax, Ehat[lo + j]);
    }
    const double r8 = lagrange(x, y, 8, tau), r6 = lagrange(x + 1, y + 1, 6, tau);
    const double v = r8 + tau / mu;
    if (!(std::fabs(r8 - r6) <= kInterpTol * std::fabs(v) && emax <= kRenewalAcceptTol * std::fabs(v))) return 0.0;
    ok = true;
    return v;
  }

  // Coarse points needed after the one below tau: half a stencil, or a whole
  // one where stencils step aside from the kinks at multiples of the aligned point.
  std::size_t margin() const { return (aligned() && std::round(info.align / h0) >= 8.0) ? 12 : 4; }

  // Whether the levels can be extended to n coarse cells within the caps,
  // and the time the caps let them reach (without a cell where F is 1).
  bool reachable(std::size_t n) const {
    const double cells = std::ldexp(static_cast<double>(n), static_cast<int>(ex.eliminate));
    return cells <= static_cast<double>(kRenewalPlanCellsMax) && cells * cells * (2.0 / 3.0) <= kRenewalPlanWorkMax;
  }
  double reach_time() const {
    const double cells = std::min(static_cast<double>(kRenewalPlanCellsMax), std::sqrt(1.5 * kRenewalPlanWorkMax));
    return std::ldexp(cells, -static_cast<int>(ex.eliminate)) * h0;
  }

  bool aligned() const { return info.align > 0.0 && std::isfinite(info.align); }

  // M(tau) on the lattices in time; where they refuse tau, for a law that
  // allows it (RenewalLawInfo::transform, its survival function given), from
  // the Laplace transform of M (renewal_laplace.hpp), which refuses in turn
  // where its two inversions disagree.
  double value(double tau, long long n_grid) {
    // No mass in (0, tau] (F the same at the least positive age and at tau):
    // every renewal falls at the start, their number is geometric, and
    // M(tau) = F/(1 - F) exactly, at once (0 without a point mass at 0). Such
    // a law (a Weibull shape so small that (t/eta)^beta rounds to 1 at every
    // age) leaves mass at infinity, which no lattice and no transform
    // resolves cheaply.
    const double F_tau = cdf(tau);
    if (F_tau >= 0.0 && F_tau < 1.0 && cdf(std::numeric_limits<double>::denorm_min()) == F_tau)
      return F_tau / sf(tau);
    if (!lattice_refused) {
      try {
        return on_lattices(tau, n_grid);
      } catch (const Refusal& r) {
        if (!(info.transform && info.survival) || r.key != "estimate.durnop.renewal_not_resolved") throw;
        // a set-up refused is refused for every horizon (it reads the law alone)
        if (!ready) lattice_refused = true;
      }
    }
    return renewal_by_transform(info.survival, tau, check);
  }

  double on_lattices(double tau, long long n_grid) {
    if (!ready) setup(tau);
    // no finite mean: no asymptote and no interpolation of M - t/mu; the
    // grid anchored at tau alone
    if (!std::isfinite(mu)) return anchored(tau, n_grid);
    if (!hand || tau < static_cast<double>(far_n0) * h0) return on_grid(tau, n_grid);
    // the far field only where the grid's caps refuse tau: every value the
    // grid gives stays the grid's own
    try {
      return on_grid(tau, n_grid);
    } catch (const Refusal& r) {
      if (r.key != "estimate.durnop.renewal_not_resolved") throw;
    }
    run_to_hand(tau);
    if (settled) return on_grid(tau, n_grid);
    return far->value(tau, check);
  }

  // M(tau) on the grid (the levels, their settling and interpolation, or the
  // grid anchored at tau); refuses where the caps do not reach tau.
  double on_grid(double tau, long long n_grid) {
    const double pos = tau / h0;
    const std::size_t i = pos < 1e18 ? static_cast<std::size_t>(pos) : std::numeric_limits<std::size_t>::max() / 4;
    while (true) {
      if (settled && tau >= static_cast<double>(settled) * h0) {
        const double Ts = static_cast<double>(settled) * h0;
        return Mup[settled] + (tau - Ts) / mu;
      }
      if (i < kInterpFrom || computed() >= i + margin()) break;
      if (!settled && !reachable(i + margin()) && T_tail > 2.0 * reach_time()) renewal_not_resolved(tau);
      const std::size_t target = settled ? i + margin() : std::min(i + margin(), next_check);
      extend_to(target, tau);
      settle_check();
    }
    if (i >= kInterpFrom) {
      bool ok = false;
      const double v = interpolate(tau, i, ok);
      if (ok) return monotone(tau, i, v);
    }
    return monotone(tau, i, anchored(tau, n_grid));
  }

  // M is non-decreasing. A value in the cell [i h0, (i + 1) h0] is kept
  // between the running maxima of the grid values at the cell's ends, so that
  // no later age gets less than an earlier one, and on a cell where those
  // differ by at most kFlatTol of M it is their linear interpolation. This
  // only where the grid values up to the cell's end are accepted: the value
  // then moves by no more than their errors.
  double monotone(double tau, std::size_t i, double v) const {
    if (i + 1 > computed()) return v;
    const double a = Mup[i], b = Mup[i + 1];
    if (!(Eup[i + 1] <= kRenewalAcceptTol * std::fabs(b))) return v;
    if (b - a <= kFlatTol * std::fabs(b)) {
      const double f = std::clamp((tau - static_cast<double>(i) * h0) / h0, 0.0, 1.0);
      return a + (b - a) * f;
    }
    return std::clamp(v, a, b);
  }
};

RenewalPlan::RenewalPlan(Curve cdf, const RenewalLawInfo& info) : impl_(std::make_unique<Impl>(std::move(cdf), info)) {}
RenewalPlan::~RenewalPlan() = default;

double RenewalPlan::value(double tau, long long n_grid) { return impl_->value(tau, n_grid); }

// ---------------------------------------------------------------------------

RenewalLawInfo renewal_info(const Durnop& law) {
  RenewalLawInfo info;
  auto param = [&](const char* name) -> double {
    if (!law.params.has(name)) return kNaN;
    try {
      return law.params.at(name);
    } catch (const std::exception&) {
      return kNaN;
    }
  };
  auto mean = [&]() -> double {
    try {
      const double m = law.mttf();
      return (std::isfinite(m) && m > 0.0) ? m : kNaN;
    } catch (const std::exception&) {
      return kNaN;
    }
  };
  switch (law.family()) {
    case Kind::Weibull:
      info.power = param("beta");
      info.mean = mean();
      info.far_field = true;
      info.transform = true;
      break;
    case Kind::Gamma:
      info.power = param("k");
      info.mean = mean();
      info.far_field = true;
      info.transform = true;
      break;
    case Kind::Lognormal:
      info.power = kInf;
      info.mean = mean();
      info.far_field = true;
      info.transform = true;
      break;
    case Kind::Lindhove: {
      const double g = param("gamma"), b = param("beta");
      info.mean = mean();
      info.transform = true;
      if (std::isfinite(g) && g > 0.0) {
        info.power = kInf;  // F = 0 up to the location
        info.align = g;
        info.align_power = (b > 0.0) ? b : kNaN;
      } else {
        info.power = b;
        info.far_field = true;  // a Weibull law
      }
      break;
    }
    case Kind::Nonconst: {
      // survivors a t^2 + b t + c, ending at t_stop: a polynomial start, and
      // the survivors left at t_stop fail there at once (a point mass)
      const double T = param("t_stop");
      info.power = kNaN;
      bool mass = false;
      try {
        mass = std::isfinite(T) && T > 0.0 && law.reliability(std::nextafter(T, 0.0)) > 0.0;
      } catch (const std::exception&) {
      }
      if (mass) {
        info.align = T;
        info.align_power = 0.0;
      }
      break;
    }
    case Kind::Loglogistic: {
      const double s = param("s");
      if (std::isfinite(s) && s > 0.0) info.power = 1.0 / s;
      info.transform = true;
      break;
    }
    default:
      break;
  }
  if (!(info.power > 0.0) && !std::isnan(info.power) && info.power != kInf) info.power = kNaN;
  if (!(info.align_power >= 0.0)) info.align_power = kNaN;
  return info;
}

double renewal_refined(const Curve& cdf, double tau, long long n_grid, const RenewalLawInfo& info,
                       RenewalPlan* shared) {
  if (shared) return shared->value(tau, n_grid);
  RenewalPlan plan(cdf, info);
  return plan.value(tau, n_grid);
}

}  // namespace qcore::life
