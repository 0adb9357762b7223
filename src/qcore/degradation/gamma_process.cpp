#include "qcore/degradation/gamma_process.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include "qcore/degradation/on_scale.hpp"
#include "qcore/degradation/power_search.hpp"
#include "qcore/degradation/scales.hpp"
#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/pyround.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::degradation::gamma {

namespace {
const char* const kFam = "estimate.felgor.";
Refusal refusal(const char* slug, std::vector<Field> args = {}) { return Refusal(std::string(kFam) + slug, std::move(args)); }
Refusal plain(const char* slug) { return Refusal::unformatted(std::string(kFam) + slug); }
}  // namespace

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(std::vector<double> times) : times_(std::move(times)), builder_(times_.size()) {
  bool ok = times_.size() >= 2;
  for (std::size_t i = 0; ok && i < times_.size(); ++i) {
    if (!std::isfinite(times_[i])) ok = false;
    if (ok && i > 0 && !(times_[i] - times_[i - 1] > 0.0)) ok = false;
  }
  if (!ok) throw plain("need_a_strictly_increasing");
  if (times_[0] < 0.0) throw plain("inspection_times_cannot_be");
}

void Reader::begin_unit() {
  ++unit_;
  prev_index_ = -1;
  prev_t_ = 0.0;
  prev_x_ = 0.0;
  count_ = 0;
}

void Reader::reading(std::size_t j, double x) {
  const double t = times_[j];
  if (!std::isfinite(x)) throw refusal("unit_reading_not_finite", {unit_, t});
  if (x < prev_x_) throw refusal("unit_reading_g_at", {unit_, x, t, prev_x_});
  // Every unit starts at level 0 at age 0: a reading of 0 there is that
  // origin itself and adds nothing, as if the cell were blank.
  if (t == 0.0 && x == 0.0) return;
  const double d = x - prev_x_;
  if (d == 0.0) throw refusal("unit_zero_increment_at", {unit_, t});
  // A rise at age 0 spans no time: its likelihood has no finite value.
  if (t == 0.0) throw refusal("unit_reading_at_age_zero", {unit_, x});
  builder_.add(prev_index_, j, prev_t_, t, d);
  prev_index_ = static_cast<long long>(j);
  prev_t_ = t;
  prev_x_ = x;
  ++count_;
}

void Reader::end_unit() {
  if (count_ == 0) throw refusal("unit_no_readings", {unit_});
  last_.push_back(Last{prev_t_, prev_x_});
}

Increments Reader::finish() {
  if (builder_.size() < 4) throw plain("need_at_least_increments");
  return builder_.finish(true);
}

// ---------------------------------------------------------------------------
// Estimation

std::vector<Group> groups_at_power(const Increments& inc, double b) {
  std::vector<Group> out;
  out.reserve(inc.groups.size());
  for (const SpanGroup& s : inc.groups) {
    // the groups' ages lie in (0, 1): no power of them leaves the doubles
    const double gap = b == 1.0 ? s.t_curr - s.t_prev : std::pow(s.t_curr, b) - std::pow(s.t_prev, b);
    out.push_back(Group{gap, s.n, s.sum, s.sum_log});
  }
  return out;
}

std::vector<Group> groups_of(const double* gaps, const double* dx, std::size_t n) {
  std::vector<Group> out;
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t key;
    const double g = gaps[i] == 0.0 ? 0.0 : gaps[i];  // -0.0 and 0.0 are one gap
    std::memcpy(&key, &g, sizeof key);
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (fresh) out.push_back(Group{gaps[i]});
    Group& grp = out[it->second];
    grp.n += 1.0;
    grp.sum_dx += dx[i];
    grp.sum_log += std::log(dx[i]);
  }
  return out;
}

namespace {

struct Sums {
  double n = 0.0, s_t = 0.0, s_x = 0.0;
};
Sums sums_of(const std::vector<Group>& groups) {
  Sums s;
  for (const Group& g : groups) {
    s.n += g.n;
    s.s_t += g.n * g.gap;
    s.s_x += g.sum_dx;
  }
  return s;
}

// A group's sum of ln(change) less n ln S_x: the logarithms of the changes
// as fractions of their total, which carry no unit of the readings.
double relative_log(const Group& g, double ln_sx) { return g.sum_log - g.n * ln_sx; }

}  // namespace

Estimate fit_mle(const std::vector<Group>& groups) {
  const Sums s = sums_of(groups);
  auto u_of = [&](double v) { return v * s.s_t / s.s_x; };
  // ln u + ln dx taken as ln(v S_t) + ln(dx / S_x): the readings enter as
  // fractions of their total, and ln u and the logarithms of the changes,
  // large and of opposite sign when the readings are in a small or large
  // unit, do not cancel in the score.
  const double ln_sx = std::log(s.s_x);
  auto score_v = [&](double v) {
    const double log_vs = std::log(v * s.s_t);
    double total = 0.0;
    for (const Group& g : groups)
      total += g.gap * (g.n * log_vs + relative_log(g, ln_sx) - g.n * sf::digamma(v * g.gap));
    return total;
  };
  // The shape per mean gap does not depend on the unit of the clock: on an
  // hour-scale wear clock v itself can lie far below any fixed bracket end.
  auto v_of = [&](double w) { return w * s.n / s.s_t; };
  auto score_w = [&](double w) { return score_v(v_of(w)); };
  double hi = 1.0;
  while (score_w(hi) > 0.0 && hi < 1e8) hi *= 2.0;
  // The score still rising at the bracket's cap: the increments grow in
  // proportion to their gaps (exactly, or to within a part in some 10^8),
  // and the likelihood keeps rising as the shape grows, so the process's
  // scatter has no estimate. NaN (a change of 0) meets the same refusal
  // rather than the root finder's text.
  if (!(score_w(hi) <= 0.0)) throw plain("increments_proportional_to_gaps");
  num::BrentqOptions o;
  o.xtol = 1e-13;
  const double w = num::brentq(score_w, 1e-8, hi, o).root;
  const double v = v_of(w);
  return Estimate{v, u_of(v)};
}

double loglik(double v, double u, const std::vector<Group>& groups) {
  const double log_u = std::log(u);
  double total = 0.0;
  for (const Group& g : groups) {
    const double a = v * g.gap;
    total += g.n * a * log_u - g.n * sf::gammaln(a) + (a - 1.0) * g.sum_log - u * g.sum_dx;
  }
  return total;
}

Moments moment_start(const double* gaps, const double* dx, std::size_t n) {
  Moments m;
  bool equal = true;
  const double first = n ? gaps[0] : 0.0;
  // Gaps are compared in units of the mean gap: the absolute part 1e-8 of
  // the tolerance is that fraction of it, in any unit of time.
  double mean_gap = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean_gap += gaps[i];
  mean_gap = n ? std::fabs(mean_gap) / static_cast<double>(n) : 0.0;
  for (std::size_t i = 0; i < n && equal; ++i)
    if (!(std::fabs(gaps[i] - first) <= 1e-8 * mean_gap + 1e-5 * std::fabs(first))) equal = false;
  m.equal_dt = equal;
  // numpy's mean and var(ddof=1): pairwise sums of the values and of the
  // squared deviations.
  npy::Vec buf(n);
  auto mean_var = [&](const double* x, double& mean, double& var) {
    mean = npy::sum(x, n) / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double e = x[i] - mean;
      buf[i] = e * e;
    }
    var = npy::sum(buf.data(), n) / static_cast<double>(n - 1);
  };
  mean_var(dx, m.xbar, m.s2);
  if (equal && m.s2 > 0.0) {
    m.u_mom = m.xbar / m.s2;
    m.v_mom = m.xbar * m.xbar / (m.s2 * first);
    m.branch = Moments::Branch::EqualGaps;
  } else {
    npy::Vec rho(n);
    for (std::size_t i = 0; i < n; ++i) rho[i] = dx[i] / gaps[i];
    double mr, sr;
    mean_var(rho.data(), mr, sr);
    m.u_mom = sr > 0.0 ? mr / sr : 1.0;
    m.v_mom = mr * m.u_mom;
    m.branch = sr > 0.0 ? Moments::Branch::Rates : Moments::Branch::OneRate;
  }
  return m;
}

// ---------------------------------------------------------------------------
// The life law

double z_two(double ci) { return sf::ndtri(0.5 + ci * 0.5); }

double z_one(double ci_level) {
  const double key = num::py_round(ci_level, 2);
  if (key == 0.9) return 1.2815515655446004;
  if (key == 0.95) return 1.6448536269514722;
  if (key == 0.99) return 2.3263478740408408;
  return sf::ndtri(ci_level);
}

namespace {

int exponent_of(double x) {
  int e = 0;
  if (x > 0.0 && std::isfinite(x)) std::frexp(x, &e);
  return e;
}

// Below this failure probability the bounds are formed from F = 1 - R itself:
// R - 1 cancels there, so differences of R would leave the gradient to noise
// and 1 - R would carry R's rounding as a relative error of F.
constexpr double kTailF = 1e-3;

bool in_tail(double f) { return f >= std::numeric_limits<double>::min() && f < kTailF; }

// g^T C g, as (g @ C) @ g.
double quadratic(const Cov& c, double gv, double gu) {
  const double a0 = gv * c[0][0] + gu * c[1][0];
  const double a1 = gv * c[0][1] + gu * c[1][1];
  return a0 * gv + a1 * gu;
}

}  // namespace

// The law with its shape rate v divided by 2^e, the power of two at v (v =
// m 2^e, m in [0.5, 1)), and its wear clock t^beta multiplied by it; its
// rate u divided by 2^f, the power of two at u, and its threshold D
// multiplied by it; the covariance in those units. The shapes v t^beta, the
// rates u D, their steps and the variances are the same numbers to the last
// digit wherever the law's own numbers are normal doubles, and stay numbers
// where one of them alone would leave the doubles (t^beta, or the gradient
// of a small F over the step of a large u): a law in a very large or very
// small unit of time or of readings. Made once for a law that many ages
// meet.
PreparedLaw::PreparedLaw(const Law& l)
    : e_(exponent_of(l.v)), clock_(l.beta, e_), z_one_(z_one(l.ci_level)), ci_level_(l.ci_level) {
  const int f = exponent_of(l.u);
  v_ = std::ldexp(l.v, -e_);
  u_ = std::ldexp(l.u, -f);
  d_ = std::ldexp(l.d, f);
  if (l.cov) {
    Cov m = *l.cov;
    m[0][0] = std::ldexp(m[0][0], -2 * e_);
    m[0][1] = std::ldexp(m[0][1], -e_ - f);
    m[1][0] = std::ldexp(m[1][0], -e_ - f);
    m[1][1] = std::ldexp(m[1][1], -2 * f);
    cov_ = m;
  }
}

double PreparedLaw::cdf(double t) const {
  if (t <= 0.0) return 0.0;
  return sf::gammaincc(v_ * clock_(t), u_ * d_);
}

double PreparedLaw::reliability(double t) const {
  if (t <= 0.0) return 1.0;
  return 1.0 - cdf(t);
}

// The central-difference gradient of R in (v, u) at wear-clock age tau, where
// F(tau) = f; in the tail that of F (the same with its sign changed), from
// differences of F, which keep its relative accuracy however small it is.
std::array<double, 2> PreparedLaw::gradient(double tau, double f) const {
  const double v = v_, u = u_, d = d_;
  const double hv = 1e-5 * v, hu = 1e-5 * u;
  if (in_tail(f)) {
    auto q = [&](double a, double b) { return sf::gammaincc(a * tau, b * d); };
    return {(q(v + hv, u) - q(v - hv, u)) / (2.0 * hv), (q(v, u + hu) - q(v, u - hu)) / (2.0 * hu)};
  }
  auto r = [&](double a, double b) { return 1.0 - sf::gammaincc(a * tau, b * d); };
  return {(r(v + hv, u) - r(v - hv, u)) / (2.0 * hv), (r(v, u + hu) - r(v, u - hu)) / (2.0 * hu)};
}

double PreparedLaw::r_var(double t) const {
  if (!cov_ || t <= 0.0) return 0.0;
  const double tau = clock_(t);
  const auto g = gradient(tau, sf::gammaincc(v_ * tau, u_ * d_));
  return quadratic(*cov_, g[0], g[1]);
}

double PreparedLaw::bound(double t, double z) const {
  if (t <= 0.0) return 1.0;
  const double tau = clock_(t);
  const double f = sf::gammaincc(v_ * tau, u_ * d_);
  const double r = 1.0 - f;
  if (!cov_) return r;
  const auto g = gradient(tau, f);
  if (in_tail(f)) {
    // Near R = 1 the logit is ln R - ln F and its standard error sd / (R F),
    // both from F itself (R may round to 1 while F does not); the variance
    // is taken of ln F (the gradient divided by F), which stays in range
    // where that of F underflows. The bound runs on to R = 1 without a step,
    // and a lower bound stays below R however small F is.
    const double var_log = quadratic(*cov_, g[0] / f, g[1] / f);
    if (!(var_log > 0.0)) return r;
    const double se_logit = std::sqrt(var_log) / r;
    return 1.0 / (1.0 + std::exp(std::log(f) - std::log(r) - z * se_logit));
  }
  const double var = quadratic(*cov_, g[0], g[1]);
  if (!(0.0 < r && r < 1.0) || var <= 0.0) return r;
  // Saturated tails: the logit denominator underflows while the numeric
  // gradient is noise, so the bound is the point value.
  if (std::min(r, 1.0 - r) < 1e-9 || std::sqrt(var) < 1e-10) return r;
  const double se_logit = std::sqrt(var) / (r * (1.0 - r));
  return sf::expit(std::log(r / (1.0 - r)) + z * se_logit);
}

std::pair<double, double> PreparedLaw::r_band(double t) const {
  const double z = z_two(ci_level_);
  return {bound(t, -z), bound(t, z)};
}

double PreparedLaw::r_lower(double t) const { return bound(t, -z_one_); }

double Law::cdf(double t) const { return PreparedLaw(*this).cdf(t); }
double Law::reliability(double t) const { return PreparedLaw(*this).reliability(t); }
double Law::r_var(double t) const { return PreparedLaw(*this).r_var(t); }
double Law::bound(double t, double z) const { return PreparedLaw(*this).bound(t, z); }
std::pair<double, double> Law::r_band(double t) const { return PreparedLaw(*this).r_band(t); }
double Law::r_lower(double t) const { return PreparedLaw(*this).r_lower(t); }

Law Fit::law(double ci_level) const {
  Law l;
  l.v = v;
  l.u = u;
  l.d = d_threshold;
  l.beta = beta;
  l.ci_level = ci_level;
  l.cov = cov;
  return l;
}

// ---------------------------------------------------------------------------
// The fit

void check_scalars(double d_threshold, double ci) {
  if (!(d_threshold > 0.0) || !std::isfinite(d_threshold)) throw plain("threshold_d_must_be");
  if (!(0.0 < ci && ci < 1.0)) throw plain("confidence_must_be_strictly");
}

namespace {


// The log-likelihood at (v, u = v S_t / S_x) plus the sum of ln(change)
// over all increments, which is the same on every clock: the sum over the
// groups of n a ln(v S_t) + a (S_log - n ln S_x) - n ln Gamma(a), less
// v S_t, with a = v gap the shape of an increment. The readings enter only
// as fractions of their total and the ages only through the shapes, so the
// trend search compares the same numbers in any unit; the log-likelihood
// itself holds terms of the size of n ln u, whose rounding moved the
// search's steps (and the power it found, by up to its tolerance) from one
// unit of the readings to another.
// size (when given) receives the sum of the magnitudes of its terms.
double profile_loglik(double v, const std::vector<Group>& groups, double* size = nullptr) {
  const Sums s = sums_of(groups);
  const double ln_sx = std::log(s.s_x);
  const double vs = v * s.s_t, log_vs = std::log(vs);
  double total = 0.0, magnitude = vs;
  for (const Group& g : groups) {
    const double a = v * g.gap;
    const double t1 = g.n * a * log_vs, t2 = a * relative_log(g, ln_sx), t3 = g.n * sf::gammaln(a);
    total += t1 + t2 - t3;
    magnitude += std::fabs(t1) + std::fabs(t2) + std::fabs(t3);
  }
  if (size) *size = magnitude;
  return total - vs;
}

struct AtPower {
  double profile = 0.0, size = 0.0;
  Estimate est;
  std::vector<Group> groups;
};

AtPower fit_at(const Increments& inc, double b) {
  AtPower out;
  out.groups = groups_at_power(inc, b);
  out.est = fit_mle(out.groups);
  out.profile = profile_loglik(out.est.v, out.groups, &out.size);
  return out;
}

void time_power_test(const Increments& inc, const std::vector<Group>& calendar, Fit& f, std::vector<Group>& spans,
                     double ci, InterruptCheck& ic) {
  if (inc.distinct_ends < 4) return;
  f.trend_computed = true;
  PowerProfile profile([&](double b) {
    ic.poll();
    const AtPower a = fit_at(inc, b);
    return std::make_pair(a.profile, a.size);
  });
  const double bh = profile.search();
  f.beta_hat = bh;
  AtPower best = fit_at(inc, bh);
  // the statistic from the profiles: the sums of ln(change) cancel
  const double lr = py::max(2.0 * (best.profile - profile_loglik(f.v, calendar)), 0.0);
  f.lr_stat = lr;
  f.lr_p = std::erfc(std::sqrt(lr / 2.0));
  const double h = PowerProfile::curvature_step(bh);
  const double c = (profile.at(bh + h) - 2.0 * best.profile + profile.at(bh - h)) / (h * h);
  if (c < 0.0) {
    const double se = 1.0 / std::sqrt(-c);
    const double z = z_two(ci);
    f.ci_beta = std::make_pair(bh - z * se, bh + z * se);
  }
  f.accelerated = *f.lr_p < 0.05;
  if (f.accelerated) {
    f.beta = bh;
    f.v = best.est.v;
    f.u = best.est.u;
    spans = std::move(best.groups);
  }
}

// psi'(x), x > 0: the recurrence psi'(x) = psi'(x + 1) + 1 / x^2 up to
// x >= 20, then the asymptotic series 1/x + 1/(2 x^2) + sum B_2k / x^(2k+1)
// to B_10 (the next term is below 1e-16 of the sum there).
double trigamma(double x) {
  double head = 0.0;
  while (x < 20.0) {
    head += 1.0 / (x * x);
    x += 1.0;
  }
  const double r = 1.0 / x, r2 = r * r;
  const double tail =
      r + r2 * (0.5 + r * (1.0 / 6.0 + r2 * (-1.0 / 30.0 + r2 * (1.0 / 42.0 + r2 * (-1.0 / 30.0 + r2 * (5.0 / 66.0))))));
  return head + tail;
}

void fisher_bounds(Fit& f, const std::vector<Group>& spans, double ci) {
  f.ci_v = f.ci_u = {py::nan, py::nan};
  f.cov.reset();
  const double v = f.v, u = f.u;
  const double hv = 1e-5 * v, hu = 1e-5 * u;
  // The log-likelihood's second differences over these steps, evaluated
  // term by term rather than as differences of the whole sum. Its terms
  // linear in v (v gap ln u, (v gap - 1) sum ln dx) or in u (u sum dx) have
  // none. ln u enters as v S_t ln u, whose differences over u +- hu are
  // log1p of the relative step. The last term, -ln Gamma(v gap) per
  // increment, has the second difference (gap hv)^2 psi'(v gap) to 1e-10 of
  // itself (the next term of its series is (gap hv)^4 psi'''(v gap) / 12).
  // The differences of the whole sum cancelled terms far larger than the
  // curvature (ln u and ln dx grow with the unit of the readings, ln Gamma
  // with the shape), and their rounding, 1e-6 to 1e-4 of each entry, was
  // multiplied in the inverse by the correlation of v and u (a factor of
  // about twice the shape per increment): covariances moved by up to 1e-3
  // from one unit to another, and on fleets of nearly one rate the matrix
  // seemed not definite where it is.
  double hvv = 0.0, s_t = 0.0;
  for (const Group& g : spans) {
    hvv -= g.n * g.gap * g.gap * trigamma(v * g.gap);
    s_t += g.n * g.gap;
  }
  const double up = std::log1p(hu / u), down = std::log1p(-hu / u);
  const double huu = v * s_t * (up + down) / (hu * hu);
  const double hvu = s_t * (up - down) / (2.0 * hu);
  npy::Matrix c;
  try {
    c = npy::inv({{-hvv, -hvu}, {-hvu, -huu}});
  } catch (const LinAlgError&) {
    f.fisher_failed = true;
    return;
  }
  // A negative (or undefined) variance: no bounds.
  if (!(c[0][0] >= 0.0) || !(c[1][1] >= 0.0)) {
    f.fisher_failed = true;
    return;
  }
  const double se_v = std::sqrt(c[0][0]), se_u = std::sqrt(c[1][1]);
  const double z = z_two(ci);
  f.ci_v = {v * std::exp(-z * se_v / v), v * std::exp(z * se_v / v)};
  f.ci_u = {u * std::exp(-z * se_u / u), u * std::exp(z * se_u / u)};
  f.cov = Cov{{{c[0][0], c[0][1]}, {c[1][0], c[1][1]}}};
}

// ---- the answers ----
//
// Every answer is searched for on the data's scale (the canonical fit c and
// the options o in those units: brackets, caps, floors and tolerances act
// there) and stored in the caller's units in f, each carried by its own
// unit (scales.hpp). The law that the searches meet is the record's own,
// taken at the caller's age of each age searched: an answer is what the
// record's law gives, and the ages and readings the record shows beside a
// value of the law (the ladders, the inspection rows) are the caller's.

// The record's law at ages on the data's scale (2^t of them to a caller's
// age): past the doubles the law's limit.
struct LawOnScale {
  PreparedLaw law;
  PowerOfTwo age;
  double cdf(double a) const { return law.cdf(age(a)); }
  double reliability(double a) const { return law.reliability(age(a)); }
  double r_lower(double a) const { return law.r_lower(age(a)); }
};

struct Answering {
  Fit& f;                 // the record, in the caller's units
  const Fit& c;           // the fit in use, on the data's scale
  const LawOnScale& law;  // the record's law at ages on the data's scale
  const Law& shown;       // the record's law, in the caller's units
  const Options& opt;     // the caller's options
  const Options& o;       // the same on the data's scale
  const Carrier& k;
};

void projections(Answering& a, const std::vector<Reader::Last>& last, std::size_t n_named) {
  const Scales& sc = a.k.scales();
  const double D = a.c.d_threshold, b = a.c.beta;
  const std::size_t n = std::min(n_named, last.size());
  const Carrier::By rate_out = a.k.by(-b, 1.0, "projections");
  for (std::size_t j = 0; j < n; ++j) {
    const Reader::Last& l = last[j];
    const double t = sc.age_in(l.t), x = sc.reading_in(l.x);
    const double tb = std::pow(t, b);
    const double rate = x / tb;
    const double shown_rate = rate_out(rate);
    if (l.x >= a.opt.d_threshold) {
      a.f.projections.push_back(Projection{j, l.t, l.x, shown_rate, l.t, 0.0});
    } else {
      const double tc = std::pow(tb + (D - x) / rate, 1.0 / b);
      a.f.projections.push_back(
          Projection{j, l.t, l.x, shown_rate, a.k.age(tc, "projections"), a.k.age(tc - t, "projections")});
    }
  }
  std::stable_sort(a.f.projections.begin(), a.f.projections.end(),
                   [](const Projection& p, const Projection& q) { return p.t_cross < q.t_cross; });
}

const double kLadder[] = {0.4, 0.5, 0.6, 0.7, 0.75, 0.8, 0.9, 1.0, 1.2};

// The ladder at fractions of the mean life rounded to 6 decimals in the
// caller's unit, each row the record's law there; then the time to target.
// Returns the canonical time to target.
std::optional<double> ladder_and_target(Answering& a) {
  Fit& f = a.f;
  const LawOnScale& law = a.law;
  for (double fac : kLadder) {
    const double t = num::py_round(fac * f.mean_life, 6);
    f.ladder.push_back({t, a.shown.reliability(t), a.shown.r_lower(t)});
  }
  if (!a.opt.target_r) return std::nullopt;
  const double target = *a.opt.target_r;
  if (!(0.0 < target && target < 1.0)) throw plain("target_reliability_must_be");
  f.target_r = target;
  const double ml = a.c.mean_life;
  double hi = ml;
  while (law.reliability(hi) > target && hi < 100.0 * ml) hi *= 2.0;
  // Both times are solved on the age in mean lives, u = t / ml: the
  // brackets' lower end 1e-9 and the root finder's tolerances are fractions
  // of the life in any unit of time.
  const Scales& sc = a.k.scales();
  auto outside = [&, hi] {
    return refusal("target_time_out_of_range", {target, sc.age_out(1e-9 * ml), sc.age_out(hi)});
  };
  const double t_star = root_on_scale([&](double t) { return law.reliability(t) - target; }, ml, 1e-9, hi, outside);
  f.t_star = a.k.age(t_star, "t_star");
  if (!a.c.cov) return t_star;
  auto lo_curve = [&](double t) { return law.r_lower(t) - target; };
  // The lower bound never exceeds R, so it is at or below the target at
  // t_star. Where it is so already at the youngest age (a fit so uncertain
  // that the bound falls below the target within a split second: the
  // logit's standard error grows with u D), no conservative time exists.
  if (lo_curve(1e-9 * ml) > 0.0)
    f.t_star_lower = a.k.age(root_on_scale(lo_curve, ml, 1e-9, t_star + 1e-9 * ml, outside), "t_star_lower");
  else
    f.lower_below_target = true;
  return t_star;
}

// ---- remaining life of one unit ----

struct AtReading {
  double w = 0.0;
  WeightMode mode = WeightMode::Fallback;
  double r = 0.0, r_post = 0.0, v_post = 0.0, s2 = 0.0;
  double t = 0.0, m = 0.0;
};

void remaining_life(Answering& an, InterruptCheck& ic) {
  const Options& opt = an.opt;
  const Fit& cf = an.c;
  const Carrier& k = an.k;
  const Scales& sc = k.scales();
  std::optional<double> x0 = opt.x0, t0 = opt.t0;
  const auto& hist = opt.rul_history;
  if (!hist.empty()) {
    for (std::size_t j = 0; j < hist.size(); ++j)
      if (!std::isfinite(hist[j].first) || (j > 0 && hist[j].first <= hist[j - 1].first))
        throw plain("rul_history_times_must");
    for (std::size_t j = 0; j < hist.size(); ++j)
      if (!std::isfinite(hist[j].second) || (j > 0 && hist[j].second < hist[j - 1].second))
        throw plain("rul_history_readings_must");
    t0 = hist.back().first;
    x0 = hist.back().second;
  }
  if (!x0) return;
  if (opt.own_weight && !(0.0 <= *opt.own_weight && *opt.own_weight <= 1.0)) throw plain("own_data_weight_must");
  if (!std::isfinite(*x0)) throw plain("current_reading_x_must");
  const double D_shown = opt.d_threshold;
  Rul rul;
  rul.from_history = !hist.empty();
  if (*x0 >= 0.0 && *x0 >= D_shown) {
    rul.x0 = *x0;
    rul.t0 = t0 ? *t0 : 0.0;
    rul.margin = D_shown - *x0;
    rul.exceeded = true;
    rul.mode = WeightMode::NotApplicable;
    an.f.rul = std::move(rul);
    return;
  }
  if (!t0 || !(*t0 > 0.0) || !std::isfinite(*t0)) throw plain("rul_needs_the_age");
  if (*x0 < 0.0) throw plain("current_reading_x_must");

  // On the data's scale from here on.
  const double D = cf.d_threshold, b = cf.beta, v = cf.v, u = cf.u;
  const double rbar = v / u;
  std::optional<double> var_fleet;
  if (cf.cov) {
    const Cov& c = *cf.cov;
    const double g0 = 1.0 / u, g1 = -v / (u * u);
    const double a0 = g0 * c[0][0] + g1 * c[1][0];
    const double a1 = g0 * c[0][1] + g1 * c[1][1];
    var_fleet = a0 * g0 + a1 * g1;
  }
  // The automatic weight (1 / s2) / (1 / s2 + 1 / var_fleet) = 1 / (1 + s2
  // / var_fleet) in the caller's units: s2 = rbar / (u^2 tau) carries one
  // more power of the reading unit than var_fleet, so their ratio on the
  // data's scale is multiplied by that unit. An own-rate variance that
  // vanishes beside the fleet's gives the weight its limit 1, one that
  // dwarfs it the limit 0.
  auto rul_at = [&](double tk, double xk, double tk_shown) {
    AtReading a;
    a.t = tk;
    const double tau = std::pow(tk, b);
    a.r = xk / tau;
    // The unit's wear clock and own rate must be numbers: an age so far
    // beyond (or below) the fleet's inspection ages that tk^beta or the
    // rate leaves the doubles has no remaining life to compute.
    if (!(tau >= std::numeric_limits<double>::min() && tau <= std::numeric_limits<double>::max()) ||
        (xk > 0.0 && !(a.r >= std::numeric_limits<double>::min() && a.r <= std::numeric_limits<double>::max())))
      throw refusal("rul_age_beyond_range", {tk_shown});
    a.s2 = rbar / (u * u * tau);
    if (opt.own_weight) {
      a.w = *opt.own_weight;
      a.mode = WeightMode::Manual;
    } else if (var_fleet && *var_fleet > 0.0) {
      const double ratio = std::ldexp(a.s2 / *var_fleet, sc.y);
      a.w = 1.0 / (1.0 + ratio);
      a.mode = WeightMode::Auto;
    } else {
      a.w = 0.7;
      a.mode = WeightMode::Fallback;
    }
    a.r_post = a.w * a.r + (1.0 - a.w) * rbar;
    // A unit that has not moved, weighted wholly on its own data, has no
    // rate: its remaining life is not defined.
    if (!(a.r_post > 0.0)) throw plain("unit_rate_is_zero");
    a.v_post = a.r_post * u;
    a.m = D - xk;
    return a;
  };
  auto p_fail = [&](const AtReading& a, double tau) {
    return sf::gammaincc(a.v_post * wear_span(a.t, tau, b), u * a.m);
  };
  // Remaining times are searched in units of the fleet's mean life: the
  // cap's constant 1e6 and the root's lower end and tolerances are fractions
  // of that life.
  const double ml = cf.mean_life;
  auto q = [&](const AtReading& a, double p) {
    double hi = wear_time(a.t, u * a.m / a.v_post, b);
    // The mean-trend time is lost in the rounding of an old unit's age (a
    // small margin, or a unit far past the fleet's life): the bracket then
    // widens from the root's own lower end rather than doubling 0 for ever.
    if (!(hi >= 1e-12 * ml)) hi = 1e-12 * ml;
    while (p_fail(a, hi) < p && hi < a.t * 1e6 + 1e6 * ml) hi = 2.0 * hi;
    return root_on_scale([&](double tau) { return p_fail(a, tau) - p; }, ml, 1e-12, hi, [&] {
      return refusal("remaining_life_out_of_range", {p, sc.age_out(1e-12 * ml), sc.age_out(hi)});
    });
  };

  const double t0c = sc.age_in(*t0), x0c = sc.reading_in(*x0);
  const AtReading a0 = rul_at(t0c, x0c, *t0);
  const double m = D - x0c;
  // The ladder's remaining times are fractions of the mean-trend time
  // rounded to 6 decimals in the caller's unit.
  const double tm = k.age(wear_time(t0c, u * m / a0.v_post, b), "rul.ladder");
  for (double fac : {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0}) {
    const double tau = num::py_round(fac * tm, 6);
    const double F = p_fail(a0, sc.age_in(tau));
    rul.ladder.push_back({tau, F, 1.0 - F});
  }
  for (const auto& [tk, xk] : hist) {
    ic.poll();
    if (xk >= D_shown || tk <= 0.0) continue;
    const AtReading ak = rul_at(sc.age_in(tk), sc.reading_in(xk), tk);
    const double b10 = k.age(q(ak, 0.1), "rul.history");
    const double med = k.age(q(ak, 0.5), "rul.history");
    rul.history.push_back({tk, xk, ak.w, b10, med});
  }
  if (opt.insp_risk && 0.0 < *opt.insp_risk && *opt.insp_risk < 1.0)
    rul.next_inspection = k.age(q(a0, *opt.insp_risk), "rul.next_inspection");
  rul.b10 = k.age(q(a0, 0.1), "rul.b10");
  rul.median = k.age(q(a0, 0.5), "rul.median");
  rul.b90 = k.age(q(a0, 0.9), "rul.b90");
  rul.x0 = *x0;
  rul.t0 = *t0;
  rul.margin = D_shown - *x0;
  rul.rate_own = k.out(a0.r, -b, 1.0, "rul.rate_own");
  rul.rate_post = k.out(a0.r_post, -b, 1.0, "rul.rate_post");
  rul.v_post = k.out(a0.v_post, -b, 0.0, "rul.v_post");
  rul.u_margin = u * m;
  rul.weight = a0.w;
  rul.mode = a0.mode;
  rul.insp_risk = opt.insp_risk;
  rul.beta = b;
  rul.var_own = k.out(a0.s2, -2.0 * b, 3.0, "rul.var_own");
  if (var_fleet) rul.var_fleet = k.out(*var_fleet, -2.0 * b, 2.0, "rul.var_fleet");
  an.f.rul = std::move(rul);
}

// ---- inspection schedule and replace-at-reading rule ----

// The age where R falls to q, solved in mean lives (the lower end 1e-9 and
// the tolerances are fractions of the life).
double r_inv(const LawOnScale& law, double mean_life, double q, const Scales& sc) {
  double hi = mean_life;
  while (law.reliability(hi) > q && hi < 100.0 * mean_life) hi = 2.0 * hi;
  return root_on_scale([&](double t) { return law.reliability(t) - q; }, mean_life, 1e-9, hi, [&] {
    return refusal("inspection_age_out_of_range", {q, sc.age_out(1e-9 * mean_life), sc.age_out(hi)});
  });
}

void inspection_and_rule(Answering& a, const std::optional<double>& t_star) {
  Fit& f = a.f;
  const Fit& c = a.c;
  const LawOnScale& law = a.law;
  const Scales& sc = a.k.scales();
  std::vector<double> look_ages;  // on the data's scale
  if (a.opt.insp_risk) {
    const double p = *a.opt.insp_risk;
    if (!(0.0 < p && p < 1.0)) throw plain("inspection_risk_must_be");
    Inspection plan;
    plan.risk = p;
    const double end_age = t_star ? *t_star : r_inv(law, c.mean_life, 0.1, sc);
    plan.end_age = a.k.age(end_age, "inspection.end_age");
    for (long long j = 1;; ++j) {
      if (j > 30) {
        plan.truncated = true;
        break;
      }
      const double tk = r_inv(law, c.mean_life, py::pow(1.0 - p, static_cast<double>(j)), sc);
      if (tk > end_age) {
        plan.truncated = false;
        break;
      }
      look_ages.push_back(tk);
      const double shown = a.k.age(tk, "inspection.times");
      plan.rows.emplace_back(j, shown, a.shown.reliability(shown));
    }
    f.inspection = std::move(plan);
  }
  if (!a.opt.insp_period) return;
  const double P_shown = *a.opt.insp_period;
  if (!(P_shown > 0.0) || !std::isfinite(P_shown)) throw plain("inspection_period_must_be");
  if (!a.opt.insp_risk) throw plain("the_condition_rule_needs");
  const double P = *a.o.insp_period;
  const double p = *a.opt.insp_risk, D = c.d_threshold, b = c.beta, v = c.v, u = c.u;
  Condition rule;
  auto x_rule = [&](double age) -> std::optional<double> {
    const double span = wear_span(age, P, b);
    auto fm = [&](double m) { return sf::gammaincc(v * span, u * m) - p; };
    if (fm(D) > 0.0) return std::nullopt;
    // The margin is searched as a fraction of the threshold, from 1e-12 D.
    // Even that smallest margin carries less than p over one period (a short
    // period or a large risk): every reading below the threshold is safe
    // for the period, and the replace-at reading is the threshold itself.
    if (fm(1e-12 * D) < 0.0) {
      rule.at_threshold = true;
      return a.opt.d_threshold;
    }
    const double m = root_on_scale(fm, D, 1e-12, D, [&] {
      return refusal("rule_reading_out_of_range", {sc.age_out(age), P_shown});
    });
    return a.k.reading(D - m, "condition.rows");
  };
  rule.period = P_shown;
  rule.risk = p;
  if (std::fabs(b - 1.0) < 1e-12) {
    rule.rows.emplace_back(std::nullopt, x_rule(0.0));
    rule.age_dependent = false;
  } else {
    std::vector<double> ages = look_ages;
    if (ages.empty()) ages = {0.5 * c.mean_life, 0.75 * c.mean_life, c.mean_life};
    for (double age : ages) {
      const std::optional<double> x = x_rule(age);
      rule.rows.emplace_back(a.k.age(age, "condition.rows"), x);
    }
    rule.age_dependent = true;
  }
  f.condition = std::move(rule);
}

// ---- age-replacement cost ----

void replacement_cost(Answering& a, const std::optional<double>& t_star, InterruptCheck& ic) {
  if (!a.opt.cp || !a.opt.cf) return;
  const double cp = *a.opt.cp, cf = *a.opt.cf;
  if (!(cp > 0.0) || !(cf > 0.0) || !std::isfinite(cp) || !std::isfinite(cf)) throw plain("costs_cp_and_cf");
  const LawOnScale& law = a.law;
  const Carrier& k = a.k;
  const double ml = a.c.mean_life;
  const npy::Vec grid = npy::linspace(0.05 * ml, 2.0 * ml, 240);
  auto g = [&](double T) {
    const npy::Vec ts = npy::linspace(0.0, T, 300);
    npy::Vec rs(ts.size());
    for (std::size_t j = 0; j < ts.size(); ++j) {
      ic.poll();
      rs[j] = law.reliability(ts[j]);
    }
    const double den = npy::trapezoid(rs, ts);
    return (cp + (cf - cp) * law.cdf(T)) / den;
  };
  auto g_lo = [&](double T) {
    const npy::Vec ts = npy::linspace(0.0, T, 200);
    npy::Vec rs(ts.size());
    for (std::size_t j = 0; j < ts.size(); ++j) {
      ic.poll();
      rs[j] = law.r_lower(ts[j]);
    }
    const double den = npy::trapezoid(rs, ts);
    return (cp + (cf - cp) * (1.0 - law.r_lower(T))) / den;
  };
  // Both optima are refined on the age in mean lives: the minimiser's
  // tolerance is that fraction of the life in any unit of time.
  Cost c;
  c.cp = cp;
  c.cf = cf;
  point_optimum(
      c, g, [&](double t) { return law.reliability(t); }, [&](double t) { return law.cdf(t); }, cp, cf, grid, ml,
      [&] { ic.poll(); });
  if (a.c.cov && c.pays) {
    std::vector<double> lows;
    c.t_star_cons = grid_minimum_on_scale(g_lo, grid, lows, ml);
    c.g_star_cons = g_lo(*c.t_star_cons);
  }
  if (t_star && *t_star != 0.0) c.g_at_target = g(*t_star);
  // To the caller's units: ages, and costs per unit of time.
  auto age = [&](std::optional<double>& x) {
    if (x) x = k.age(*x, "cost");
  };
  auto per_time = [&](std::optional<double>& x) {
    if (x) x = k.out(*x, -1.0, 0.0, "cost");
  };
  age(c.t_star);
  age(c.t_star_cons);
  per_time(c.g_star);
  per_time(c.g_star_cons);
  per_time(c.g_at_target);
  c.run_to_failure = k.out(c.run_to_failure, -1.0, 0.0, "cost");
  c.ages.resize(grid.size());
  for (std::size_t j = 0; j < grid.size(); ++j) c.ages[j] = k.age(grid[j], "cost.curve");
  const Carrier::By rate_out = k.by(-1.0, 0.0, "cost.curve");
  for (double& x : c.g) x = rate_out(x);
  c.target_age = a.f.t_star;
  a.f.cost = std::move(c);
}

// ---- the estimates in the caller's units ----

// Moves the estimates of the fit on the data's scale c to the caller's
// units in f: v per unit of wear clock, u per reading, and what rests on
// them; the log-likelihoods less n ln of the reading unit (densities of
// the changes).
void carry_estimates(Fit& f, const Fit& c, const Moments& mom, const Carrier& k, double d_threshold, double n) {
  const Scales& sc = k.scales();
  const double b = c.beta;
  f = c;
  f.v = k.out(c.v, -b, 0.0, "v");
  f.u = k.out(c.u, 0.0, -1.0, "u");
  f.ci_v = {k.out(c.ci_v.first, -b, 0.0, "ci_v"), k.out(c.ci_v.second, -b, 0.0, "ci_v")};
  f.ci_u = {k.out(c.ci_u.first, 0.0, -1.0, "ci_u"), k.out(c.ci_u.second, 0.0, -1.0, "ci_u")};
  if (c.cov) {
    const Cov& m = *c.cov;
    Cov o;
    o[0][0] = k.out(m[0][0], -2.0 * b, 0.0, "cov");
    o[0][1] = k.out(m[0][1], -b, -1.0, "cov");
    o[1][0] = k.out(m[1][0], -b, -1.0, "cov");
    o[1][1] = k.out(m[1][1], 0.0, -2.0, "cov");
    f.cov = o;
  }
  // The moment start on the calendar clock, by its branch: on equal gaps v
  // per hour and u per reading; on the rates (reading per hour) u carries
  // hours per reading and v none; without a spread of the rates u is 1.
  switch (mom.branch) {
    case Moments::Branch::EqualGaps:
      f.v_mom = k.out(c.v_mom, -1.0, 0.0, "v_mom");
      f.u_mom = k.out(c.u_mom, 0.0, -1.0, "u_mom");
      break;
    case Moments::Branch::Rates:
      f.u_mom = k.out(c.u_mom, 1.0, -1.0, "u_mom");
      break;
    case Moments::Branch::OneRate:
      f.v_mom = k.out(c.v_mom, -1.0, 1.0, "v_mom");
      break;
  }
  f.xbar = k.out(c.xbar, 0.0, 1.0, "xbar");
  f.s2 = k.out(c.s2, 0.0, 2.0, "s2");
  const double shift = n * static_cast<double>(sc.y) * 0.69314718055994530942;
  f.loglik = c.loglik - shift;
  f.loglik_linear = c.loglik_linear - shift;
  f.d_threshold = d_threshold;
  f.mean_rate = f.v / f.u;
  k.check(c.mean_rate, f.mean_rate, "mean_rate");
  f.mean_life = k.age(c.mean_life, "mean_life");
}

// The calendar groups in the caller's units.
std::vector<Group> shown_groups(const std::vector<Group>& calendar, const Scales& sc) {
  std::vector<Group> out = calendar;
  const double shift = static_cast<double>(sc.y) * 0.69314718055994530942;
  for (Group& g : out) {
    g.gap = sc.age_out(g.gap);
    g.sum_dx = sc.reading_out(g.sum_dx);
    g.sum_log += g.n * shift;
  }
  return out;
}

}  // namespace

Fit fit(const Increments& inc, const std::vector<Reader::Last>& last, std::size_t n_named, const Options& opt) {
  InterruptCheck ic(1);
  const Scales sc{inc.age_exp, inc.reading_exp};
  const Carrier k(sc, std::string(kFam) + "answer_beyond_range");
  // The fit on the data's scale.
  Fit c;
  const std::size_t n = inc.dx.size();
  std::vector<double> dts(n), dxs(n);
  const PowerOfTwo to_age(-sc.t), to_reading(-sc.y);
  for (std::size_t i = 0; i < n; ++i) {
    dts[i] = to_age(inc.t_curr[i] - inc.t_prev[i]);
    dxs[i] = to_reading(inc.dx[i]);
  }
  const Moments mom = moment_start(dts.data(), dxs.data(), n);
  const std::vector<Group> calendar = groups_at_power(inc, 1.0);
  const Estimate e1 = fit_mle(calendar);
  c.loglik_linear = loglik(e1.v, e1.u, calendar);
  c.v = e1.v;
  c.u = e1.u;
  c.beta = 1.0;
  std::vector<Group> spans = calendar;
  time_power_test(inc, calendar, c, spans, opt.ci, ic);
  fisher_bounds(c, spans, opt.ci);

  c.v_mom = mom.v_mom;
  c.u_mom = mom.u_mom;
  c.loglik = loglik(c.v, c.u, spans);
  c.n_units = static_cast<long long>(last.size());
  c.n_increments = static_cast<long long>(n);
  c.xbar = mom.xbar;
  c.s2 = mom.s2;
  c.equal_dt = mom.equal_dt;
  c.d_threshold = sc.reading_in(opt.d_threshold);
  c.mean_rate = c.v / c.u;
  c.mean_life = mean_life(c.u * c.d_threshold / c.v, c.beta, opt.d_threshold,
                          "estimate.felgor.mean_life_beyond_range", "estimate.felgor.mean_life_below_range");

  // The record in the caller's units; the moment start's log-likelihood
  // there (on the rates its shapes v_mom gap carry the unit of time).
  Fit f;
  carry_estimates(f, c, mom, k, opt.d_threshold, static_cast<double>(n));
  f.loglik_mom = loglik(f.v_mom, f.u_mom, shown_groups(calendar, sc));
  k.check(loglik(c.v_mom, c.u_mom, calendar), f.loglik_mom, "loglik_mom");

  Options o = opt;
  o.d_threshold = c.d_threshold;
  if (o.insp_period) o.insp_period = sc.age_in(*o.insp_period);
  const Law shown = f.law(opt.ci);
  const LawOnScale law{PreparedLaw(shown), PowerOfTwo(sc.t)};
  Answering a{f, c, law, shown, opt, o, k};
  projections(a, last, n_named);
  const std::optional<double> t_star = ladder_and_target(a);
  remaining_life(a, ic);
  inspection_and_rule(a, t_star);
  replacement_cost(a, t_star, ic);
  return f;
}

}  // namespace qcore::degradation::gamma
