#include "qcore/degradation/wiener.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "qcore/degradation/on_scale.hpp"
#include "qcore/degradation/power_search.hpp"
#include "qcore/degradation/scales.hpp"
#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/pyround.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::degradation::wiener {

namespace {
const char* const kFam = "estimate.morvick.";
Refusal refusal(const char* slug, std::vector<Field> args) { return Refusal(std::string(kFam) + slug, std::move(args)); }
Refusal plain(const char* slug) { return Refusal::unformatted(std::string(kFam) + slug); }
constexpr double kLn2Pi = 1.8378770664093453;  // ln(2 pi)
}  // namespace

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(std::vector<double> times, double d_threshold)
    : times_(std::move(times)), d_(d_threshold), builder_(times_.size()) {
  bool ok = times_.size() >= 2;
  for (std::size_t i = 0; ok && i < times_.size(); ++i) {
    if (!std::isfinite(times_[i])) ok = false;
    if (ok && i > 0 && !(times_[i] - times_[i - 1] > 0.0)) ok = false;
  }
  if (!ok) throw plain("need_a_strictly_increasing");
  if (times_[0] < 0.0) throw plain("inspection_times_cannot_be");
}

void Reader::reserve_units(std::size_t n) {
  const std::size_t cap = std::size_t{1} << 24;
  builder_.reserve(n > cap / times_.size() ? cap : n * times_.size());
}

void Reader::begin_unit() {
  ++unit_;
  prev_index_ = -1;
  prev_t_ = prev_x_ = 0.0;
  seen_ = 0;
  current_ = Unit{};
}

void Reader::reading(std::size_t j, double x) {
  const double t = times_[j];
  if (!std::isfinite(x)) throw refusal("unit_reading_not_finite", {unit_, t});
  if (t == 0.0) {
    // Every unit starts at level 0 at age 0: a 0.0 there restates the origin
    // and is skipped like a missed reading (the unit reads as if the cell
    // were blank); anything else would rise over a span of no length.
    if (x != 0.0) throw refusal("unit_reading_at_age_zero", {unit_, x});
    return;
  }
  builder_.add(prev_index_, j, prev_t_, t, x - prev_x_);
  prev_index_ = static_cast<long long>(j);
  prev_t_ = t;
  prev_x_ = x;
  ++seen_;
  current_.t_last = t;
  current_.x_last = x;
  if (!current_.crossed && x >= d_) current_.crossed = t;
}

void Reader::end_unit() {
  if (seen_ == 0) throw refusal("unit_no_readings", {unit_});
  units_.push_back(current_);
}

Increments Reader::finish() {
  if (builder_.size() < 4) throw plain("need_at_least_increments");
  return builder_.finish(false);
}

// ---------------------------------------------------------------------------
// The law

double ig_cdf(double t, double nu, double sigma, double d) {
  if (t <= 0.0) return 0.0;
  const double s = std::sqrt(t);
  const double a = (nu * t - d) / (sigma * s);
  const double b = -(nu * t + d) / (sigma * s);
  const double L = 2.0 * nu * d / (sigma * sigma) + sf::log_ndtr(b);
  const double F = sf::ndtr(a) + std::exp(L);
  return F < 1.0 ? F : 1.0;
}

double z_two(double ci) {
  const double key = num::py_round(ci, 2);
  if (key == 0.9) return 1.6448536269514722;
  if (key == 0.95) return 1.959963984540054;
  if (key == 0.99) return 2.5758293035489004;
  return sf::ndtri(0.5 + ci * 0.5);
}

double z_one(double ci) {
  const double key = num::py_round(ci, 2);
  if (key == 0.9) return 1.2815515655446004;
  if (key == 0.95) return 1.6448536269514722;
  if (key == 0.99) return 2.3263478740408408;
  return sf::ndtri(ci);
}

// The law with its readings divided by 2^j, the power of two at D (D = m
// 2^j, m in [0.5, 1)), and its wear clock multiplied by 2^e, the even power
// of two that brings sigma to [0.5, 1) there: every quantity of the
// first-passage law (nu tau - D, sigma sqrt(tau), 2 nu D / sigma^2, the
// steps of the band) is the same number to the last digit wherever the
// law's own numbers are normal doubles, and stays a number where one of
// them alone (t^beta, sigma^2, nu D) would leave the doubles: a law in a
// very large or very small unit of time or of readings.
PreparedLaw::PreparedLaw(const Law& l) : m_(l), clock_(l.beta, 0) {
  int j = 0, i = 0;
  if (l.d > 0.0 && std::isfinite(l.d)) std::frexp(l.d, &j);
  const double s = std::ldexp(l.sigma, -j);
  if (s > 0.0 && std::isfinite(s)) std::frexp(s, &i);
  clock_ = WearClock(l.beta, 2 * i);
  m_.d = std::ldexp(l.d, -j);
  m_.sigma = std::ldexp(l.sigma, -i - j);
  m_.se_sigma = std::ldexp(l.se_sigma, -i - j);
  m_.nu = std::ldexp(l.nu, -2 * i - j);
  m_.se_nu = std::ldexp(l.se_nu, -2 * i - j);
}

double PreparedLaw::cdf(double t) const {
  if (t <= 0.0) return 0.0;
  return ig_cdf(clock_(t), m_.nu, m_.sigma, m_.d);
}

std::pair<double, double> PreparedLaw::r_band(double t, bool one_sided) const {
  if (t <= 0.0) return {1.0, 1.0};
  return m_.band_on_clock(clock_(t), one_sided);
}

double Law::cdf(double t) const { return PreparedLaw(*this).cdf(t); }

double Law::reliability(double t) const { return 1.0 - cdf(t); }

namespace {

// Below this failure probability the band is formed from ln F: 1 - R would
// carry R's rounding as a relative error of F.
constexpr double kTailF = 1e-3;

// ln F of ig_cdf, its two terms taken in log space, so that it stays finite
// where F itself underflows (a span far below the life).
double ig_logcdf(double t, double nu, double sigma, double d) {
  const double s = std::sqrt(t);
  const double a = (nu * t - d) / (sigma * s);
  const double b = -(nu * t + d) / (sigma * s);
  const double la = sf::log_ndtr(a);
  const double lb = 2.0 * nu * d / (sigma * sigma) + sf::log_ndtr(b);
  const double hi = py::max(la, lb), lo = py::min(la, lb);
  return hi + std::log1p(std::exp(lo - hi));
}

}  // namespace

std::pair<double, double> Law::r_band(double t, bool one_sided) const { return PreparedLaw(*this).r_band(t, one_sided); }

std::pair<double, double> Law::band_on_clock(double tau, bool one_sided) const {
  const double f = ig_cdf(tau, nu, sigma, d);
  const double r = 1.0 - f;
  const bool tail = f < kTailF;
  if (r <= 1e-12 || (!tail && r >= 0.999999999999)) return {r, r};
  // The drift's step is 1e-5 of the drift, floored for a drift near or
  // below 0 at 1e-6 of the drift scale sigma^2 / D (the drift whose
  // first-passage exponent 2 nu D / sigma^2 is 2), so that the floor means
  // the same in any unit of readings and of time.
  double drift_scale = sigma * sigma / d;
  if (!(drift_scale > 0.0 && std::isfinite(drift_scale))) drift_scale = 1.0;
  const double h_nu = 1e-5 * py::max(nu, 1e-6 * drift_scale), h_sigma = 1e-5 * sigma;
  const double z = one_sided ? z_one(ci_level) : z_two(ci_level);
  double se_logit, lam;
  if (tail) {
    // Near R = 1 the logit is ln R - ln F and its standard error is sd / (R F),
    // the standard error of ln F over R: the derivatives of F are divided by
    // F before they are squared. Where F and its four shifted values are
    // normal doubles they are the central differences above; further down,
    // where F underflows (and ln F varies by more than 1 over a step, so that
    // differences of F would say nothing), ln F and its central differences
    // are taken in log space. The band thus runs on without a step towards
    // R = 1, and its limit at age 0 is the delta method's own.
    constexpr double kNormal = std::numeric_limits<double>::min();
    const double f_nu_up = ig_cdf(tau, nu + h_nu, sigma, d), f_nu_down = ig_cdf(tau, nu - h_nu, sigma, d);
    const double f_sg_up = ig_cdf(tau, nu, sigma + h_sigma, d), f_sg_down = ig_cdf(tau, nu, sigma - h_sigma, d);
    double d_nu, d_sigma, lf;
    if (py::min(py::min(f, f_nu_up), py::min(f_nu_down, py::min(f_sg_up, f_sg_down))) >= kNormal) {
      d_nu = (f_nu_up - f_nu_down) / (2.0 * h_nu) / f;
      d_sigma = (f_sg_up - f_sg_down) / (2.0 * h_sigma) / f;
      lf = std::log(f);
    } else {
      lf = ig_logcdf(tau, nu, sigma, d);
      d_nu = (ig_logcdf(tau, nu + h_nu, sigma, d) - ig_logcdf(tau, nu - h_nu, sigma, d)) / (2.0 * h_nu);
      d_sigma = (ig_logcdf(tau, nu, sigma + h_sigma, d) - ig_logcdf(tau, nu, sigma - h_sigma, d)) / (2.0 * h_sigma);
    }
    if (!std::isfinite(lf) || !std::isfinite(d_nu) || !std::isfinite(d_sigma)) return {r, r};
    const double a = d_nu * se_nu, b = d_sigma * se_sigma;
    se_logit = std::sqrt(a * a + b * b) / r;
    lam = std::log1p(-f) - lf;
  } else {
    const double d_nu = (ig_cdf(tau, nu + h_nu, sigma, d) - ig_cdf(tau, nu - h_nu, sigma, d)) / (2.0 * h_nu);
    const double d_sigma =
        (ig_cdf(tau, nu, sigma + h_sigma, d) - ig_cdf(tau, nu, sigma - h_sigma, d)) / (2.0 * h_sigma);
    const double a = d_nu * se_nu, b = d_sigma * se_sigma;
    se_logit = std::sqrt(a * a + b * b) / (r * (1.0 - r));
    lam = std::log(r / (1.0 - r));
  }
  const double lower = 1.0 / (1.0 + std::exp(-(lam - z * se_logit)));
  if (one_sided) return {lower, r};
  return {lower, 1.0 / (1.0 + std::exp(-(lam + z * se_logit)))};
}

// ---------------------------------------------------------------------------
// The fit

void check_scalars(double d_threshold, double ci) {
  if (!(d_threshold > 0.0) || !std::isfinite(d_threshold)) throw plain("threshold_d_must_be");
  if (!(0.0 < ci && ci < 1.0)) throw plain("confidence_must_be_strictly");
}

Law Fit::law() const {
  Law l;
  l.nu = nu;
  l.sigma = sigma;
  l.d = d_threshold;
  l.beta = beta;
  l.se_nu = se_nu;
  l.se_sigma = se_sigma;
  l.ci_level = ci;
  return l;
}

namespace {


struct AtPower {
  double nu = 0.0, sigma = 0.0, ell = 0.0, s_tau = 0.0;
  double size = 0.0;  // the sum of the magnitudes of the log-likelihood's terms
};

// The closed-form fit on the wear clock t^b, one pass over the span groups.
// Within a group the squared residuals are the group's own sum of squares
// plus n (mean - nu tau)^2: no cancelling expansion, and exactly 0 when
// every increment lies on the drift line.
AtPower fit_at(const Increments& inc, double b, double n) {
  const auto& groups = inc.groups;
  std::vector<double> tau(groups.size());
  double s_tau = 0.0, s_x = 0.0;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const SpanGroup& g = groups[k];
    // the groups' ages lie in (0, 1): no power of them leaves the doubles
    tau[k] = b == 1.0 ? g.t_curr - g.t_prev : std::pow(g.t_curr, b) - std::pow(g.t_prev, b);
    s_tau += g.n * tau[k];
    s_x += g.n * g.mean;
  }
  const double nu = s_x / s_tau;
  double w = 0.0, log_tau = 0.0, abs_log_tau = 0.0;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const SpanGroup& g = groups[k];
    const double e = g.mean - nu * tau[k];
    w += (g.ss + g.n * (e * e)) / tau[k];
    const double l = g.n * std::log(tau[k]);
    log_tau += l;
    abs_log_tau += std::fabs(l);
  }
  const double s2 = w / n;
  if (!(s2 > 0.0)) throw plain("all_increments_lie_exactly");
  const double ell = -0.5 * (n * (kLn2Pi + std::log(s2)) + log_tau) - w / (2.0 * s2);
  const double size = 0.5 * (n * (kLn2Pi + std::fabs(std::log(s2))) + abs_log_tau) + 0.5 * n;
  return AtPower{nu, std::sqrt(s2), ell, s_tau, size};
}

double chi2_ppf(double q, double df) { return 2.0 * sf::gammaincinv(df / 2.0, q); }

// The mean life of a law, (D / nu)^(1 / beta), taken where D / nu alone
// leaves the doubles too; 1 where it is no positive number (a law built by
// hand). It only sets the scale of a search.
double life_scale(const Law& law) {
  double m = std::pow(law.d / law.nu, 1.0 / law.beta);
  if (!(m > 0.0 && std::isfinite(m))) m = std::exp((std::log(law.d) - std::log(law.nu)) / law.beta);
  return m > 0.0 && std::isfinite(m) ? m : 1.0;
}

// The record's law at ages on the data's scale (2^t of them to a caller's
// age): past the doubles the law's limit.
struct LawOnScale {
  PreparedLaw law;
  PowerOfTwo age;
  double cdf(double a) const { return law.cdf(age(a)); }
  double reliability(double a) const { return law.reliability(age(a)); }
  std::pair<double, double> r_band(double a, bool one_sided) const { return law.r_band(age(a), one_sided); }
};

// The age at which the one-sided lower reliability bound falls to the
// target, on [1e-9 m, hi]; none when the bound at 1e-9 m (an age near 0
// on the life's scale) is not above the target. out_age gives an age in
// the caller's units for the refusal.
template <class L, class Out>
std::optional<double> lower_root(const L& law, double target, double m, double hi, const Out& out_age) {
  auto lo_curve = [&](double t) { return law.r_band(t, true).first - target; };
  if (lo_curve(1e-9 * m) <= 0.0) return std::nullopt;
  return root_on_scale(lo_curve, m, 1e-9, hi, [&] {
    return refusal("target_time_out_of_range", {target, out_age(1e-9 * m), out_age(hi)});
  });
}

// ---- the answers ----
//
// Every answer is searched for on the data's scale (the canonical fit c:
// brackets, caps, floors and tolerances act there) and stored in the
// caller's units in f, each carried by its own unit (scales.hpp). The law
// that the searches meet is the record's own, taken at the caller's age of
// each age searched; the ages the record shows beside a value of the law
// (the ladder, the schedule's rows) are the caller's.
struct Answering {
  Fit& f;                 // the record, in the caller's units
  const Fit& c;           // the fit in use, on the data's scale
  const LawOnScale& law;  // the record's law at ages on the data's scale
  const Law& shown;       // the record's law, in the caller's units
  const Options& opt;     // the caller's options
  const Carrier& k;
};

// The ladder, then the time to target and its lower bound; the canonical
// time to target.
std::optional<double> ladder_and_target(Answering& a) {
  Fit& f = a.f;
  const LawOnScale& law = a.law;
  const Scales& sc = a.k.scales();
  for (double fac : {0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 1.0, 1.25, 1.5}) {
    const double t = num::py_round(fac * f.mean_life, 6);
    f.ladder.push_back({t, a.shown.reliability(t), a.shown.r_band(t, true).first});
  }
  if (!a.opt.target_r) return std::nullopt;
  const double target = *a.opt.target_r;
  if (!(0.0 < target && target < 1.0)) throw plain("target_reliability_must_be");
  f.target_r = target;
  const double m = a.c.mean_life;
  double hi = m;
  while (law.reliability(hi) > target && hi < 200.0 * m) hi *= 2.0;
  const double t_star = root_on_scale([&](double t) { return law.reliability(t) - target; }, m, 1e-9, hi, [&] {
    return refusal("target_time_out_of_range", {target, sc.age_out(1e-9 * m), sc.age_out(hi)});
  });
  f.t_star = a.k.age(t_star, "t_star");
  // The lower bound never exceeds R, so t_star brackets the root; the
  // doubling only guards a bound that equals R there to rounding.
  auto lo_curve = [&](double t) { return law.r_band(t, true).first - target; };
  double hi2 = t_star;
  while (lo_curve(hi2) > 0.0 && hi2 < 200.0 * m) hi2 *= 2.0;
  const std::optional<double> lower = lower_root(law, target, m, hi2, [&](double x) { return sc.age_out(x); });
  if (lower) f.t_star_lower = a.k.age(*lower, "t_star_lower");
  f.no_lower_time = !lower;
  return t_star;
}

void remaining_life(Answering& an) {
  const Options& opt = an.opt;
  if (!opt.x0) return;
  if (!opt.t0 || !(*opt.t0 > 0.0) || !std::isfinite(*opt.t0)) throw plain("rul_needs_the_age");
  const Carrier& k = an.k;
  const Scales& sc = k.scales();
  const double x0_shown = *opt.x0, t0_shown = *opt.t0;
  if (!std::isfinite(x0_shown)) throw plain("current_reading_must_be");
  Rul rul;
  rul.t0 = t0_shown;
  rul.margin = opt.d_threshold - x0_shown;
  if (x0_shown >= opt.d_threshold) {
    rul.exceeded = true;
    an.f.rul = std::move(rul);
    return;
  }
  // On the data's scale from here on.
  const double t0 = sc.age_in(t0_shown), x0 = sc.reading_in(x0_shown);
  const double D = an.c.d_threshold, b = an.c.beta, nu = an.c.nu, sigma = an.c.sigma;
  // The unit's wear clock must be a number: an age so far beyond the
  // fleet's inspection ages that t0^beta passes the doubles has no remaining
  // life to compute. (One that underflows is an age of 0 on the clock, from
  // which the spans are the clock's own.)
  if (!(std::pow(t0, b) <= std::numeric_limits<double>::max())) throw refusal("rul_age_beyond_range", {t0_shown});
  const double m = D - x0;
  auto pf = [&](double tau) { return ig_cdf(wear_span(t0, tau, b), nu, sigma, m); };
  const double med0 = wear_time(t0, m / nu, b);
  // Remaining times are searched in units of the fleet's mean life: the
  // bracket's floor of 1e-6, its cap's constant 1 and the root's lower end
  // and tolerance are fractions of that life.
  const double ml = an.c.mean_life;
  auto q = [&](double p, const char* what) {
    double hi = py::max(med0, 1e-6 * ml);
    while (pf(hi) < p && hi < 1e6 * (med0 + t0 + ml)) hi = 2.0 * hi;
    const double root = root_on_scale([&](double t) { return pf(t) - p; }, ml, 1e-12, hi, [&] {
      return refusal("remaining_life_out_of_range", {p, sc.age_out(1e-12 * ml), sc.age_out(hi)});
    });
    return k.age(root, what);
  };
  // The ladder's remaining times are fractions of the mean-trend time
  // rounded to 6 decimals in the caller's unit.
  const double med0_shown = k.age(med0, "rul.ladder");
  std::vector<double> ages;
  for (double fac : {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0}) ages.push_back(num::py_round(fac * med0_shown, 6));
  if (opt.insp_risk && 0.0 < *opt.insp_risk && *opt.insp_risk < 1.0)
    rul.next_inspection = q(*opt.insp_risk, "rul.next_inspection");
  rul.b10 = q(0.1, "rul.b10");
  rul.median = q(0.5, "rul.median");
  rul.b90 = q(0.9, "rul.b90");
  for (double u : ages) {
    const double p = pf(sc.age_in(u));
    rul.ladder.push_back({u, p, 1.0 - p});
  }
  an.f.rul = std::move(rul);
}

void replacement_cost(Answering& a, const std::optional<double>& t_star, InterruptCheck& ic) {
  const Options& opt = a.opt;
  if (!opt.cp || !opt.cf) return;
  const double cp = *opt.cp, cf = *opt.cf;
  if (!(cp > 0.0) || !(cf > 0.0) || !std::isfinite(cp) || !std::isfinite(cf)) throw plain("costs_cp_and_cf");
  const LawOnScale& law = a.law;
  const Carrier& k = a.k;
  // The cycle-length integral starts at 1e-9 mean lives and the optimum is
  // refined on the age in mean lives: in any unit of time the same fractions.
  const double ml = a.c.mean_life;
  const npy::Vec grid = npy::linspace(0.05 * ml, 2.0 * ml, 240);
  // The cost rate at T from R (the integral) and F (the failures' share):
  // the law's F is its left tail, which 1 - R would round to R's last digit,
  // an error that cf / cp magnifies in the rate; the band's lower bound has
  // no such form and takes 1 - R.
  auto g_gen = [&](std::function<double(double)> rel, std::function<double(double)> unrel) {
    return [&ic, rel, unrel, cp, cf, ml](double T) {
      const npy::Vec ts = npy::linspace(1e-9 * ml, T, 300);
      npy::Vec s(ts.size());
      for (std::size_t j = 0; j < ts.size(); ++j) {
        ic.poll();
        s[j] = rel(ts[j]);
      }
      const double integral = npy::trapezoid(s, ts);
      return (cp + (cf - cp) * unrel(T)) / integral;
    };
  };
  const std::function<double(double)> rel = [&law](double t) { return law.reliability(t); };
  const std::function<double(double)> unrel = [&law](double t) { return law.cdf(t); };
  const std::function<double(double)> rel_lo = [&law](double t) { return law.r_band(t, true).first; };
  const auto g = g_gen(rel, unrel);
  const auto g_lo = g_gen(rel_lo, [&rel_lo](double t) { return 1.0 - rel_lo(t); });
  Cost c;
  point_optimum(c, g, rel, unrel, cp, cf, grid, ml, [&] { ic.poll(); });
  if (c.pays) {
    std::vector<double> lows(grid.size());
    for (std::size_t j = 0; j < grid.size(); ++j) lows[j] = g_lo(grid[j]);
    const std::size_t j = num::argmin(lows);
    c.t_star_cons = grid[j];
    c.g_star_cons = lows[j];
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

void schedule(Answering& a, const std::optional<double>& t_star) {
  const Options& opt = a.opt;
  if (!opt.insp_risk) return;
  const double p = *opt.insp_risk;
  if (!(0.0 < p && p < 1.0)) throw plain("inspection_risk_must_be");
  // Ages are searched in mean lives u = t / ml: the end age's lower end
  // 1e-9, each look's step 1e-12 past the last and the root finder's
  // tolerances are fractions of the life.
  const double ml = a.c.mean_life;
  const Scales& sc = a.k.scales();
  const LawOnScale& law = a.law;
  auto cdf = [&law](double t) { return law.cdf(t); };
  Schedule s;
  auto outside = [&](double level, double lo_u, double hi_u) {
    return [&, level, lo_u, hi_u] {
      return refusal("inspection_age_out_of_range", {level, sc.age_out(ml * lo_u), sc.age_out(ml * hi_u)});
    };
  };
  const double end_age = t_star ? *t_star
                                : root_on_scale([&](double t) { return cdf(t) - 0.9; }, ml, 1e-9, 200.0 * ml,
                                                outside(0.1, 1e-9, 200.0));
  s.end_age = a.k.age(end_age, "schedule.end_age");
  double u = 0.0;
  while (s.rows.size() < 40) {
    const double f_prev = cdf(ml * u);
    const double tgt = f_prev + p * (1.0 - f_prev);
    if (tgt >= 0.999) break;
    double hi = py::max(u, 0.05);
    while (cdf(ml * hi) < tgt && hi < 400.0) hi = 1.5 * hi;
    const double lo = u + 1e-12;
    u = bracketed_root([&](double x) { return cdf(ml * x) - tgt; }, lo, hi, outside(1.0 - tgt, lo, hi));
    const double t = ml * u;
    if (t >= end_age - same_root_on_scale(ml, end_age)) break;
    const double shown = a.k.age(t, "schedule.rows");
    s.rows.emplace_back(shown, a.shown.reliability(shown));
  }
  a.f.schedule = std::move(s);
}

void alarm(Answering& a, const std::optional<double>& t_star) {
  const Options& opt = a.opt;
  if (!opt.lead_time) return;
  const double lead_shown = *opt.lead_time;
  // A NaN lead time would come back as an unachievable alarm.
  if (!(lead_shown > 0.0)) throw plain("maintenance_lead_time_must");
  const Fit& c = a.c;
  const double lead = a.k.scales().age_in(lead_shown);
  const double cap = 1.0 - c.ci;
  double span = lead;
  if (c.beta != 1.0) {
    const double base = t_star ? *t_star : c.mean_life;
    span = wear_span(base, lead, c.beta);
  }
  Alarm al;
  al.fresh = ig_cdf(span, c.nu, c.sigma, c.d_threshold);
  if (al.fresh > cap) {
    al.achievable = false;
  } else {
    const double D = c.d_threshold;
    auto excess = [&](double x) { return ig_cdf(span, c.nu, c.sigma, x) - cap; };
    // The margin is searched as a fraction of the threshold, from 1e-9 D.
    // Within a lead span near 0 even that smallest margin crosses with less
    // than the cap: a unit is safe for the lead time at any reading below
    // the threshold, and the alarm level is the threshold itself.
    auto outside = [&] { return refusal("alarm_level_out_of_range", {lead_shown}); };
    const double m = excess(1e-9 * D) < 0.0 ? 0.0 : root_on_scale(excess, D, 1e-9, D, outside);
    al.x_alarm = m == 0.0 ? opt.d_threshold : a.k.reading(D - m, "alarm.x_alarm");
    al.margin = a.k.reading(m, "alarm.margin");
    al.achievable = true;
    al.at_threshold = m == 0.0;
  }
  a.f.alarm = std::move(al);
}

void projections(Answering& a, const std::vector<Reader::Unit>& units, std::size_t n_named) {
  const Fit& c = a.c;
  const Scales& sc = a.k.scales();
  const double D = c.d_threshold, b = c.beta, ml = c.mean_life;
  const std::size_t n = std::min(n_named, units.size());
  const Carrier::By rate_out = a.k.by(-b, 1.0, "projections");
  for (std::size_t j = 0; j < n; ++j) {
    const Reader::Unit& u = units[j];
    Projection p;
    p.unit = j;
    p.t_last = u.t_last;
    p.x_last = u.x_last;
    const double t = sc.age_in(u.t_last), x = sc.reading_in(u.x_last);
    const double rate = t > 0.0 ? x / std::pow(t, b) : 0.0;
    p.rate = rate_out(rate);
    if (u.crossed) {
      p.t_cross = *u.crossed;
      p.remaining = 0.0;
    } else if (rate > 0.0) {
      const double tc = std::pow(std::pow(t, b) + (D - x) / rate, 1.0 / b);
      if (!(tc > 20.0 * ml)) {
        p.t_cross = a.k.age(tc, "projections");
        p.remaining = a.k.age(tc - t, "projections");
      }
    }
    a.f.projections.push_back(p);
  }
  std::stable_sort(a.f.projections.begin(), a.f.projections.end(), [](const Projection& p, const Projection& q) {
    const double kp = p.t_cross ? *p.t_cross : py::inf, kq = q.t_cross ? *q.t_cross : py::inf;
    return kp < kq;
  });
}

}  // namespace

std::optional<double> lower_time_to_target(const Law& law, double target, double hi) {
  return lower_root(PreparedLaw(law), target, life_scale(law), hi, [](double x) { return x; });
}

Fit fit(const Increments& inc, const std::vector<Reader::Unit>& units, std::size_t n_named, const Options& opt) {
  InterruptCheck ic(1);
  const Scales sc{inc.age_exp, inc.reading_exp};
  const Carrier k(sc, std::string(kFam) + "answer_beyond_range");
  // The fit on the data's scale.
  Fit c;
  c.ci = opt.ci;
  c.d_threshold = sc.reading_in(opt.d_threshold);
  const double n = static_cast<double>(inc.dx.size());
  const AtPower cal = fit_at(inc, 1.0, n);
  // the drift quoted per unit of the caller's age and reading
  if (!(cal.nu > 0.0)) throw refusal("mean_drift_g_the", {sc.out(cal.nu, -1.0, 1.0)});
  AtPower use = cal;
  if (inc.distinct_ends >= 4) {
    c.trend_computed = true;
    PowerProfile profile([&](double b) {
      ic.poll();
      const AtPower a = fit_at(inc, b, n);
      return std::make_pair(a.ell, a.size);
    });
    const double bh = profile.search();
    c.beta_hat = bh;
    const AtPower at = fit_at(inc, bh, n);
    const double lr = 2.0 * (at.ell - cal.ell);
    c.lr_stat = lr;
    c.lr_p = std::erfc(std::sqrt(py::max(lr, 0.0) / 2.0));
    const double h = PowerProfile::curvature_step(bh);
    const double d2 = (profile.at(bh + h) - 2.0 * at.ell + profile.at(bh - h)) / (h * h);
    if (d2 < 0.0) {
      const double se = 1.0 / std::sqrt(-d2);
      const double zb = sf::ndtri(0.5 + opt.ci * 0.5);
      c.ci_beta = std::make_pair(bh - zb * se, bh + zb * se);
    }
    c.accelerated = *c.lr_p < 0.05;
    if (c.accelerated && at.nu > 0.0) {
      use = at;
      c.beta = bh;
    }
  }
  c.nu = use.nu;
  c.sigma = use.sigma;
  c.se_nu = use.sigma / std::sqrt(use.s_tau);
  c.se_sigma = use.sigma / std::sqrt(2.0 * n);
  const double z = sf::ndtri(0.5 + opt.ci * 0.5);
  c.ci_nu = {c.nu - z * c.se_nu, c.nu + z * c.se_nu};
  const double a = 1.0 - opt.ci;
  const double q1 = chi2_ppf(1.0 - a / 2.0, n - 1.0), q2 = chi2_ppf(a / 2.0, n - 1.0);
  c.ci_sigma = {c.sigma * std::sqrt(n / q1), c.sigma * std::sqrt(n / q2)};
  c.drift_warning = c.nu / c.se_nu < 1.0;
  c.n_units = static_cast<long long>(units.size());
  c.n_increments = static_cast<long long>(inc.dx.size());
  c.neg_increments = inc.negative;
  c.mean_life = mean_life(c.d_threshold / c.nu, c.beta, opt.d_threshold,
                          "estimate.morvick.mean_life_beyond_range", "estimate.morvick.mean_life_below_range");

  // The record in the caller's units: the drift per unit of wear clock t^beta
  // carries reading / age^beta, the volatility reading / age^(beta / 2).
  Fit f = c;
  const double b = c.beta;
  auto drift = [&](double x, const char* what) { return k.out(x, -b, 1.0, what); };
  auto vol = [&](double x, const char* what) { return k.out(x, -0.5 * b, 1.0, what); };
  f.d_threshold = opt.d_threshold;
  f.nu = drift(c.nu, "nu");
  f.sigma = vol(c.sigma, "sigma");
  f.se_nu = drift(c.se_nu, "se_nu");
  f.se_sigma = vol(c.se_sigma, "se_sigma");
  f.ci_nu = {drift(c.ci_nu.first, "ci_nu"), drift(c.ci_nu.second, "ci_nu")};
  f.ci_sigma = {vol(c.ci_sigma.first, "ci_sigma"), vol(c.ci_sigma.second, "ci_sigma")};
  f.mean_life = k.age(c.mean_life, "mean_life");

  const Law shown = f.law();
  const LawOnScale law{PreparedLaw(shown), PowerOfTwo(sc.t)};
  Answering an{f, c, law, shown, opt, k};
  const std::optional<double> t_star = ladder_and_target(an);
  remaining_life(an);
  replacement_cost(an, t_star, ic);
  schedule(an, t_star);
  alarm(an, t_star);
  projections(an, units, n_named);
  return f;
}

Comparison compare(double nu_a, double se_a, double sigma_a, double n_a, double nu_b, double se_b, double sigma_b,
                   double n_b) {
  Comparison c;
  // Squares that underflow (errors or volatilities below 1e-154) are taken
  // as the hypotenuse and the square of the ratio, the same numbers without
  // a division by a 0 they are not.
  double se = std::sqrt(se_a * se_a + se_b * se_b);
  if (!(se > 0.0) || !std::isfinite(se)) se = std::hypot(se_a, se_b);
  c.z = py::div(nu_a - nu_b, se);
  c.p_z = std::erfc(std::fabs(c.z) / std::sqrt(2.0));
  const double sb2 = sigma_b * sigma_b;
  c.f = sb2 > 0.0 && std::isfinite(sb2) ? sigma_a * sigma_a / sb2 : (sigma_a / sigma_b) * (sigma_a / sigma_b);
  const double dfa = n_a - 1.0, dfb = n_b - 1.0;
  const double s = sf::fdtrc(dfa, dfb, c.f), cdf = sf::fdtr(dfa, dfb, c.f);
  c.p_f = py::min(1.0, 2.0 * py::min(s, cdf));
  return c;
}

}  // namespace qcore::degradation::wiener
