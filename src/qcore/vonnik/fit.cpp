#include "qcore/vonnik/fit.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/weibull/censored.hpp"

namespace qcore::vonnik {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void refuse(const char* key) { throw Refusal::unformatted(std::string("estimate.vonnik.") + key); }

bool any_of(const Vec& v, bool (*bad)(double)) {
  for (double x : v)
    if (bad(x)) return true;
  return false;
}
bool not_positive_finite(double x) { return !(x > 0.0 && x < kInf); }
bool not_above_zero(double x) { return x <= 0.0; }

// The distinct values of the given lists, ascending (exact equality).
Vec distinct(std::initializer_list<const Vec*> lists) {
  Vec all;
  for (const Vec* v : lists) all.insert(all.end(), v->begin(), v->end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

Vec shifted(const Vec& s, double off) {
  Vec out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = s[i] + off;
  return out;
}

num::NelderMeadOptions nm_options(double tol, double maxiter) {
  num::NelderMeadOptions o;
  o.xatol = tol;
  o.fatol = tol;
  o.maxiter = maxiter;
  return o;
}
}  // namespace

Vec Groups::values(const Vec& v, std::size_t l) const {
  Vec out;
  out.reserve(count(l));
  for (std::size_t k = start[l]; k < start[l + 1]; ++k) out.push_back(v[idx[k]]);
  return out;
}

Groups group_by(const Vec& keys, const Vec& levels) {
  Groups g;
  g.start.assign(levels.size() + 1, 0);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> id(keys.size(), kNone);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto it = std::lower_bound(levels.begin(), levels.end(), keys[i]);
    if (it == levels.end() || !(*it == keys[i])) continue;
    id[i] = static_cast<std::size_t>(it - levels.begin());
    ++g.start[id[i] + 1];
  }
  for (std::size_t l = 0; l < levels.size(); ++l) g.start[l + 1] += g.start[l];
  g.idx.resize(g.start.back());
  std::vector<std::size_t> next(g.start.begin(), g.start.end() - 1);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (id[i] != kNone) g.idx[next[id[i]]++] = i;
  return g;
}

double median(Vec v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  for (double x : v)
    if (std::isnan(x)) return x;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n % 2) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void check_settings(const std::string& model, const std::string& dist, double ci) {
  if (!find_model(model)) throw Refusal("estimate.vonnik.unknown_life_stress_model", {model});
  if (!find_dist(dist)) throw Refusal("estimate.vonnik.unknown_life_distribution", {dist});
  // The Eyring law is one of log life, ln L = a + b / S - ln S. On a raw-time
  // family's location, a time, its -ln S term would be taken in the
  // caller's unit of time, and the fitted law would change with that unit.
  if (*find_model(model) == Model::Eyring && raw_time(*find_dist(dist))) refuse("eyring_needs_log_time");
  if (!(0.5 < ci && ci < 0.999)) refuse("confidence_level_must_be");
}

void check_pairs(const FitData& d) {
  if (d.failures.size() != d.fail_stress.size()) refuse("each_failure_time_needs");
  if (d.censored.size() != d.cens_stress.size()) refuse("each_censored_time_needs");
}

namespace {

// Gates 6 to 16; returns the effective kelvin offset.
double check_data(const FitSettings& st, Model model, const FitData& d) {
  if (d.int_lo.size() != d.int_hi.size() || d.int_lo.size() != d.int_stress.size()) refuse("each_interval_needs_start");
  const bool intervals = !d.int_lo.empty();
  const bool power = model == Model::Power;
  if (intervals) {
    // An end of +inf is an open-ended interval (lo, +inf]: the unit was
    // still working at lo. NaN fails every test and is refused here.
    for (std::size_t i = 0; i < d.int_lo.size(); ++i)
      if (!(d.int_lo[i] >= 0.0) || !(d.int_hi[i] > 0.0)) refuse("interval_times_must_be");
    for (std::size_t i = 0; i < d.int_lo.size(); ++i)
      if (!(d.int_lo[i] < d.int_hi[i])) refuse("interval_start_must_be");
    if (power && any_of(d.int_stress, not_above_zero)) refuse("power_model_stresses_must");
  }
  if (d.failures.size() + d.int_lo.size() < 3) refuse("need_at_least_failures");
  if (any_of(d.failures, not_positive_finite) || any_of(d.censored, not_positive_finite))
    refuse("times_must_be_positive");
  if (power && (any_of(d.fail_stress, not_above_zero) || any_of(d.cens_stress, not_above_zero)))
    refuse("power_model_stresses_must");
  if (not_positive_finite(st.use_stress)) refuse("use_stress_must_be");
  if (not_positive_finite(st.mission)) refuse("mission_time_must_be");
  const bool kelvin = st.kelvin && (model == Model::Arrhenius || model == Model::Eyring);
  const double off = kelvin ? kCelsiusOffset : 0.0;
  auto bad_fitted = [off](const Vec& s) {
    for (double x : s)
      if (not_positive_finite(x + off)) return true;
    return false;
  };
  if (bad_fitted(d.fail_stress) || bad_fitted(d.cens_stress) || not_positive_finite(st.use_stress + off) ||
      (intervals && bad_fitted(d.int_stress)))
    refuse("stress_must_be_positive");
  if (distinct({&d.fail_stress, &d.int_stress}).size() < 2) refuse("life_stress_fitting_needs");
  return off;
}

struct Line {
  Vec xs, ys;
};

// One point (x(S), ln eta or the median) per level of the pool with at least
// two times whose own Weibull fit succeeds. pool: the pool's times grouped by
// the levels; cens: the suspensions grouped by the same levels.
Line starts(const Vec& t_s, const Groups& pool, const Vec& levels_raw, const Groups& cens, Model model, bool raw,
            double off, const FitData& d, InterruptCheck& check) {
  Line line;
  for (std::size_t l = 0; l < levels_raw.size(); ++l) {
    check.poll();
    if (pool.count(l) < 2) continue;
    const double s = levels_raw[l];
    const Vec times = pool.values(t_s, l);
    double eta;
    try {
      eta = weibull::fit_2p(times, cens.values(d.censored, l), 0.95).params.at("eta");
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }
    const double x = transform(model, s + off);
    double y;
    if (raw) {
      y = median(times);
    } else {
      y = std::log(eta);
      if (model == Model::Eyring) y = y + std::log(s + off);
    }
    line.xs.push_back(x);
    line.ys.push_back(y);
  }
  return line;
}

// The location scale of a time: ln t for the log-time families, t itself
// for the raw-time ones (ln 0 = -inf, ln inf = inf).
double loc_of_time(bool raw, double t) { return raw ? t : std::log(t); }

// Whether the exact failures leave the spread without a maximum: at every
// stress their times are tied, the level points lie on one life-stress
// line, and no suspension or interval rules out a spread shrinking to 0 on
// that line. Along that path each failure's density grows without bound; a
// suspension beyond the line's life at its stress, or an interval that
// misses it, pulls the likelihood of the data down faster and keeps the
// maximum finite. (The normal and logistic forms floor an interval's
// probability at 1e-300 to keep their sums finite; that guard is no
// evidence for the line, and the search finds the maximum the interval
// makes.) The exponential family has its shape fixed and is never refused.
// fails: the failures grouped by levels_raw.
bool spread_has_no_maximum(Model model, Dist dist, double off, const FitData& d, const Vec& levels_raw,
                           const Groups& fails) {
  if (dist == Dist::Exponential || d.failures.empty()) return false;
  const bool raw = raw_time(dist);
  const bool eyring = model == Model::Eyring;
  constexpr double kTol = 64.0 * std::numeric_limits<double>::epsilon();
  // The line is a + b x(S); the location at S is that less ln S for eyring.
  // A failure level's point: (x(S), location of its time + the eyring term).
  Vec xs, ys;
  for (std::size_t l = 0; l < levels_raw.size(); ++l) {
    if (fails.count(l) == 0) continue;
    const double t0 = d.failures[fails.idx[fails.start[l]]];
    for (std::size_t k = fails.start[l]; k < fails.start[l + 1]; ++k)
      if (d.failures[fails.idx[k]] != t0) return false;
    const double s = levels_raw[l];
    xs.push_back(transform(model, s + off));
    ys.push_back(loc_of_time(raw, t0) + (eyring ? std::log(s + off) : 0.0));
  }
  // One constraint: lower <= a + b x <= upper, at a stress.
  struct Bound {
    double x, lower, upper;
  };
  std::vector<Bound> bounds;
  for (std::size_t i = 0; i < d.censored.size(); ++i) {
    const double s = d.cens_stress[i] + off;
    const double e = eyring ? std::log(s) : 0.0;
    bounds.push_back({transform(model, s), loc_of_time(raw, d.censored[i]) + e, kInf});
  }
  for (std::size_t i = 0; i < d.int_lo.size(); ++i) {
    const double s = d.int_stress[i] + off;
    const double e = eyring ? std::log(s) : 0.0;
    const double lo = raw || d.int_lo[i] > 0.0 ? loc_of_time(raw, d.int_lo[i]) : -kInf;
    bounds.push_back({transform(model, s), lo + e, loc_of_time(raw, d.int_hi[i]) + e});
  }
  auto slack = [&](double a, double b, double x, double y) {
    return kTol * (std::fabs(a) + std::fabs(b * x) + (std::isfinite(y) ? std::fabs(y) : 0.0));
  };
  if (xs.size() >= 2) {
    // The line through the extreme points; every point must lie on it.
    const double b = (ys.back() - ys.front()) / (xs.back() - xs.front());
    const double a = ys.front() - b * xs.front();
    for (std::size_t k = 0; k < xs.size(); ++k)
      if (std::fabs(ys[k] - (a + b * xs[k])) > slack(a, b, xs[k], ys[k])) return false;
    for (const Bound& c : bounds) {
      const double y = a + b * c.x;
      if (c.lower > y + slack(a, b, c.x, c.lower) || c.upper < y - slack(a, b, c.x, c.upper)) return false;
    }
    return true;
  }
  // Failures at one stress: any line through its point whose slope meets
  // every constraint at another stress.
  const double x0 = xs[0], y0 = ys[0];
  double b_lo = -kInf, b_hi = kInf;
  for (const Bound& c : bounds) {
    const double dx = c.x - x0;
    if (dx == 0.0) {
      if (c.lower > y0 + slack(0.0, 0.0, 0.0, y0) || c.upper < y0 - slack(0.0, 0.0, 0.0, y0)) return false;
      continue;
    }
    double lo = (c.lower - y0) / dx, hi = (c.upper - y0) / dx;
    if (dx < 0.0) std::swap(lo, hi);
    if (lo == lo) b_lo = py::max(b_lo, lo);
    if (hi == hi) b_hi = py::min(b_hi, hi);
  }
  return b_lo <= b_hi + kTol * py::max(std::fabs(b_lo), std::fabs(b_hi));
}

// The start of a raw-time Arrhenius or Eyring fit whose levels gave fewer
// than two points: the least-squares line through the median time of each
// stress of the pool (plus ln S for eyring) on x(S). The location of these
// models is a time whose slope on 1/S runs to 1e6 or more, where the
// fallback's slope of 0 puts the first simplex step near 2.5e-4. False when
// the pool spans fewer than two stresses.
bool median_line(const Vec& t_s, const Groups& pool, const Vec& levels_raw, Model model, double off, double& a0,
                 double& b0) {
  Vec xs, ys;
  for (std::size_t l = 0; l < levels_raw.size(); ++l) {
    if (pool.count(l) == 0) continue;
    const double s = levels_raw[l];
    const double m = median(pool.values(t_s, l));
    xs.push_back(transform(model, s + off));
    ys.push_back(model == Model::Eyring ? m + std::log(s + off) : m);
  }
  if (xs.size() < 2) return false;
  Vec p;
  try {
    p = npy::polyfit(xs, ys, 1);
  } catch (const LinAlgError&) {
    return false;
  }
  if (!(std::isfinite(p[0]) && std::isfinite(p[1]))) return false;
  b0 = p[0];
  a0 = p[1];
  return true;
}

// Nelder-Mead from x0 with its absolute tolerances floored at four units of
// the rounding of the objective (the sum of the magnitudes of its terms at
// x0) and of the coordinates (num::nelder_mead_floored): past some 10^5
// units the stated 1e-10 lies below the objective's last digit, and a
// search held to it runs to its iteration limit.
num::NelderMeadResult floored_search(const num::Objective& f, const Vec& x0, const num::NelderMeadOptions& o,
                                     const std::function<double(const Vec&)>& size_at) {
  return num::nelder_mead_floored(f, x0, o, size_at(x0));
}

// The point a search returned, checked: a small gradient and a positive
// definite Hessian from derivatives whose steps follow the curvature (not
// the size of the coordinates, which is too coarse against a sharp peak: a
// shape of 1,000 or times clustered within a part in 10^6). Where the check
// fails, Newton steps from the point go on to the maximum; where none is
// reached the fit is refused. The covariance is the inverse of that
// Hessian. size: the sum of the magnitudes of the objective's terms at x.
num::PolishResult confirmed(const num::Objective& f, const Vec& x, double size) {
  num::CheckOptions o;
  o.curvature.size = size;
  num::PolishResult p = num::polish_minimum(f, x, o);
  if (!p.converged) refuse("the_life_stress_fit");
  return p;
}

// The coordinates the fit searches and checks in: times divided by a scale
// of the data, tau, and the life-stress variable x(S) centred and divided by
// its spread over the units, (x - xbar) / sx. The search's absolute
// tolerances, its restart test and the check's steps then mean the same in
// any unit of time and of stress, and the line's intercept and slope are
// not tied together by a variable far from 0. (alpha, beta, lambda): the
// location at xbar, its change per spread of x, the log shape, all on the
// canonical time scale. A raw-time Eyring location carries -ln S in the
// caller's time unit, which a time scale would change: it keeps tau = 1.
struct Canonical {
  bool raw = false;
  double tau = 1.0, ln_tau = 0.0, xbar = 0.0, sx = 1.0;

  // The line (a, b) on the canonical time scale, for the likelihood of the
  // scaled times.
  double a_scaled(double alpha, double beta) const { return alpha - beta * xbar / sx; }
  double b_scaled(double beta) const { return beta / sx; }
  // The caller's a, b and shape.
  double a(double alpha, double beta) const {
    const double v = a_scaled(alpha, beta);
    return raw ? tau * v : v + ln_tau;
  }
  double b(double beta) const { return raw ? tau * b_scaled(beta) : b_scaled(beta); }
  double shape(double lambda) const { return raw ? tau * std::exp(lambda) : std::exp(lambda); }
  // The canonical coordinates of the caller's (a, b, shape).
  Vec of(double a0, double b0, double shape0) const {
    const double as = raw ? a0 / tau : a0 - ln_tau, bs = raw ? b0 / tau : b0;
    return {as + bs * xbar, bs * sx, raw ? std::log(shape0 / tau) : std::log(shape0)};
  }
  // d(a, b, ln shape) / d(alpha, beta, lambda), row by row.
  std::vector<Vec> jacobian() const {
    const double t = raw ? tau : 1.0;
    return {{t, -t * xbar / sx, 0.0}, {0.0, t / sx, 0.0}, {0.0, 0.0, 1.0}};
  }
};

// Times on the canonical scale, divided by tau.
Vec scaled(const Vec& t, double tau) {
  if (tau == 1.0) return t;
  Vec out(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i] / tau;
  return out;
}

// The k-th smallest of v (0-based), without sorting all of it.
double order_statistic(Vec v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The maximum of the likelihood of the scaled data, in canonical
// coordinates from c0: the exponential fit searches (alpha, beta) with
// lambda held at 0, every other family all three, with up to two restarts
// from where the last search ended; then the point is confirmed (above).
// Refusal "estimate.vonnik.the_life_stress_fit" when the search does not
// succeed or no maximum with a positive definite information matrix is
// found from its point.
struct Maximum {
  Vec theta;                // canonical (alpha, beta, lambda)
  std::vector<Vec> cov;     // their covariance (lambda's row and column 0 for exponential)
  double fun = 0.0;         // minus the log-likelihood of the scaled data there
};

Maximum maximise(const Prepared& prepared, const Canonical& cn, bool exponential, const Vec& c0,
                 InterruptCheck& check) {
  Maximum m;
  m.cov.assign(3, Vec(3, 0.0));
  auto nll = [&](const Vec& th, double lambda, double* size) {
    return prepared.neg_loglik(cn.a_scaled(th[0], th[1]), cn.b_scaled(th[1]), lambda, size);
  };
  if (exponential) {
    num::Objective nll2 = [&](const Vec& th) {
      check.poll();
      return nll(th, 0.0, nullptr);
    };
    auto size2 = [&](const Vec& th) {
      double size = 0.0;
      nll(th, 0.0, &size);
      return size;
    };
    const auto res = floored_search(nll2, {c0[0], c0[1]}, nm_options(1e-10, 20000), size2);
    if (!res.success) refuse("the_life_stress_fit");
    const auto at = confirmed(nll2, res.x, size2(res.x));
    m.theta = {at.x[0], at.x[1], 0.0};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) m.cov[i][j] = at.check.covariance[i][j];
    m.fun = at.f;
    return m;
  }
  num::Objective obj = [&](const Vec& th) {
    check.poll();
    return nll(th, th[2], nullptr);
  };
  auto size3 = [&](const Vec& th) {
    double size = 0.0;
    nll(th, th[2], &size);
    return size;
  };
  const auto opts = nm_options(1e-10, 40000);
  auto res = floored_search(obj, c0, opts, size3);
  for (int restarts = 0; !res.success && restarts < 2; ++restarts) {
    const double f0 = res.fun;
    auto again = floored_search(obj, res.x, opts, size3);
    const double f1 = again.fun;
    if (std::fabs(f0 - f1) <= 1e-9 * py::max(std::fabs(f1), 1.0)) again.success = true;
    res = std::move(again);
  }
  if (!res.success) refuse("the_life_stress_fit");
  // The check's steps may reach a shape beyond the double range, where the
  // objective has no value: they are shortened there.
  const num::Objective bounded = [&](const Vec& th) {
    return std::isfinite(std::exp(th[2])) ? obj(th) : kInf;
  };
  const auto at = confirmed(bounded, res.x, size3(res.x));
  m.theta = at.x;
  m.cov = at.check.covariance;
  m.fun = at.f;
  return m;
}

}  // namespace

FitResult fit(const FitSettings& st, const FitData& d) {
  check_settings(st.model, st.dist, st.ci);
  check_pairs(d);
  const Model model = *find_model(st.model);
  const Dist dist = *find_dist(st.dist);
  const double off = check_data(st, model, d);
  const bool kelvin = off != 0.0;
  const bool raw = raw_time(dist);
  const bool intervals = !d.int_lo.empty();
  const Vec levels_raw = distinct({&d.fail_stress, &d.cens_stress, &d.int_stress});
  const double use_fit = st.use_stress + off;
  InterruptCheck check(8);
  // Every unit's level, found once.
  const Groups g_f = group_by(d.fail_stress, levels_raw);
  const Groups g_c = group_by(d.cens_stress, levels_raw);
  const Groups g_i = group_by(d.int_stress, levels_raw);

  if (spread_has_no_maximum(model, dist, off, d, levels_raw, g_f)) refuse("failure_times_are_tied");

  // ---- starting values ----
  Line line = starts(d.failures, g_f, levels_raw, g_c, model, raw, off, d, check);
  Vec t_st = d.failures, s_st = d.fail_stress;
  if (line.xs.size() < 2 && intervals) {
    for (std::size_t i = 0; i < d.int_lo.size(); ++i) {
      const double lo = d.int_lo[i], hi = d.int_hi[i];
      // An open-ended interval stands in at its start, where the unit was
      // last seen working; (0, +inf] says nothing and stays out.
      double t;
      if (hi == kInf) {
        if (!(lo > 0)) continue;
        t = lo;
      } else {
        t = lo > 0 ? (lo + hi) / 2.0 : hi / 2.0;
      }
      t_st.push_back(t);
      s_st.push_back(d.int_stress[i]);
    }
    line = starts(t_st, group_by(s_st, levels_raw), levels_raw, g_c, model, raw, off, d, check);
  }
  double a0, b0;
  // The least-squares line through the levels' points; none where their
  // x values are so small or so large that the regression's column norms
  // leave the doubles (numpy's solver then fails): the flat line stands in.
  bool have_line = false;
  if (line.xs.size() >= 2) {
    try {
      const Vec p = npy::polyfit(line.xs, line.ys, 1);
      b0 = p[0];
      a0 = p[1];
      have_line = true;
    } catch (const LinAlgError&) {
    }
  }
  if (!have_line) {
    // A flat line through the middle time: its logarithm for a log-time
    // family, the time itself for a raw-time one (whose location is a time).
    const double mid = median(t_st.empty() ? d.failures : t_st);
    a0 = raw ? mid : std::log(mid);
    b0 = 0.0;
    if (raw && (model == Model::Arrhenius || model == Model::Eyring))
      median_line(t_st, group_by(s_st, levels_raw), levels_raw, model, off, a0, b0);
  }
  // ---- the canonical coordinates ----
  // The time scale: the middle failure time (the middle interval end where
  // there are no failures).
  double time_scale = 1.0;
  {
    Vec pool = d.failures;
    if (pool.empty())
      for (std::size_t i = 0; i < d.int_lo.size(); ++i) {
        const double t = d.int_hi[i] < kInf ? d.int_hi[i] : d.int_lo[i];
        if (t > 0.0) pool.push_back(t);
      }
    if (!pool.empty()) time_scale = order_statistic(pool, pool.size() / 2);
  }
  // The spread's start for a raw-time family: 0.6 times the failures'
  // standard deviation; where the failures are tied, that of the start's
  // pool (the failures and the intervals' representative times) when it has
  // more; floored at a millionth of the time scale. A start at the floor
  // sits where tied failures make the likelihood rise without bound, and a
  // search from there follows it.
  double shape0;
  if (raw) {
    const double floor = 1e-6 * time_scale;
    shape0 = 0.6 * npy::std(d.failures.size() >= 2 ? d.failures : t_st);
    if (!(shape0 > floor) && t_st.size() > d.failures.size()) shape0 = 0.6 * npy::std(t_st);
    shape0 = py::max(shape0, floor);
  } else
    shape0 = dist == Dist::Lognormal ? 0.8 : 1.2;
  Canonical cn;
  cn.raw = raw;
  if (!(raw && model == Model::Eyring)) {
    cn.tau = time_scale;
    cn.ln_tau = std::log(cn.tau);
  }
  {
    // The mean and spread of x(S) over every unit, from the levels' counts.
    double n = 0.0, sum = 0.0, ss = 0.0;
    Vec xl(levels_raw.size());
    Vec nl(levels_raw.size());
    for (std::size_t l = 0; l < levels_raw.size(); ++l) {
      xl[l] = transform(model, levels_raw[l] + off);
      nl[l] = static_cast<double>(g_f.count(l) + g_c.count(l) + g_i.count(l));
      n += nl[l];
      sum += nl[l] * xl[l];
    }
    const double mean = sum / n;
    for (std::size_t l = 0; l < levels_raw.size(); ++l) ss += nl[l] * (xl[l] - mean) * (xl[l] - mean);
    const double spread = std::sqrt(ss / n);
    if (std::isfinite(mean) && spread > 0.0 && std::isfinite(spread)) {
      cn.xbar = mean;
      cn.sx = spread;
    }
  }

  // ---- the search ----
  Sample sample;
  sample.t_f = scaled(d.failures, cn.tau);
  sample.s_f = shifted(d.fail_stress, off);
  sample.t_c = scaled(d.censored, cn.tau);
  sample.s_c = shifted(d.cens_stress, off);
  sample.has_intervals = intervals;
  sample.t_il = scaled(d.int_lo, cn.tau);
  sample.t_ih = scaled(d.int_hi, cn.tau);
  sample.s_i = shifted(d.int_stress, off);
  const Prepared prepared(model, form_of(dist), std::move(sample));

  FitResult r;
  r.model = st.model;
  r.dist = st.dist;
  r.kelvin = kelvin;
  const bool exponential = dist == Dist::Exponential;
  Maximum best;
  try {
    best = maximise(prepared, cn, exponential, cn.of(a0, b0, exponential ? 1.0 : shape0), check);
  } catch (const OverflowError&) {
    // The search reached a shape beyond the double range: it has found no
    // maximum, like a search that does not succeed.
    refuse("the_life_stress_fit");
  }
  const Vec& theta = best.theta;
  r.a = cn.a(theta[0], theta[1]);
  r.b = cn.b(theta[1]);
  r.shape = exponential ? 1.0 : cn.shape(theta[2]);
  // The covariance of (a, b, ln shape): J C J' from the canonical one. It
  // is positive definite (confirmed above): every variance is above 0.
  const auto jac = cn.jacobian();
  r.cov.assign(3, Vec(3, 0.0));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0.0;
      for (int k = 0; k < 3; ++k)
        for (int q = 0; q < 3; ++q) v += jac[i][k] * best.cov[k][q] * jac[j][q];
      r.cov[i][j] = v;
    }
  auto se = [&](int k) { return std::sqrt(r.cov[k][k]); };
  r.se_a = se(0);
  r.se_b = se(1);
  r.se_shape = exponential ? 0.0 : se(2) * r.shape;
  // The scaled times' likelihood is the caller's plus ln tau per exact failure.
  const double fun = best.fun + static_cast<double>(d.failures.size()) * cn.ln_tau;
  r.loglik = -fun;
  if (model == Model::Arrhenius && kelvin && !raw) {
    double ea = r.b * kBoltzmannEv;
    if (std::fabs(ea) < 0.0005) ea = std::fabs(ea);
    r.ea_ev = ea;
  }
  r.use_stress = st.use_stress;
  r.use_stress_fit = use_fit;
  r.mission = st.mission;
  r.ci = st.ci;

  // ---- the per-level table ----
  for (std::size_t l = 0; l < levels_raw.size(); ++l) {
    check.poll();
    LevelRow row;
    row.stress = levels_raw[l];
    row.stress_fit = row.stress + off;
    row.n_fail = static_cast<long long>(g_f.count(l));
    row.n_cens = static_cast<long long>(g_c.count(l));
    const double mu = log_eta(model, r.a, r.b, row.stress_fit);
    row.eta_model = raw ? mu : std::exp(mu);
    if (row.n_fail >= 2) row.points = life::median_ranks(g_f.values(d.failures, l), g_c.values(d.censored, l));
    row.n_int = static_cast<long long>(g_i.count(l));
    r.levels.push_back(std::move(row));
  }

  // ---- use-level answers ----
  const double x_use = transform(model, use_fit);
  const double le_use = log_eta(model, r.a, r.b, use_fit);
  r.eta_use = raw ? le_use : std::exp(le_use);
  // A life at the use stress past the largest double, or below the smallest
  // (a line extrapolated over hundreds of orders of magnitude of stress), is
  // no answer in this time unit: refused, rather than stored as inf or 0.
  if (!std::isfinite(r.eta_use) || (!raw && !(r.eta_use > 0.0)))
    throw Refusal("estimate.vonnik.use_life_beyond_range", {st.use_stress, le_use, le_use / std::log(10.0)});
  const double z = sf::ndtri(0.5 + st.ci / 2);
  const double shape = r.shape;
  auto w_of = [&](double p) {
    switch (dist) {
      case Dist::Lognormal:
      case Dist::Normal: return sf::ndtri(p);
      case Dist::Loglogistic:
      case Dist::Logistic: return std::log(p / (1 - p));
      default: return std::log(-std::log(1 - p));
    }
  };
  auto t_p = [&](double p) {
    const double w = w_of(p);
    if (dist == Dist::Weibull || dist == Dist::Exponential) return std::exp(le_use + w / shape);
    if (raw) return le_use + shape * w;
    return std::exp(le_use + shape * w);
  };
  auto g_of = [&](double p) {
    if (dist == Dist::Weibull) return -w_of(p) / shape;
    if (dist == Dist::Exponential) return 0.0;
    return shape * w_of(p);
  };
  // The variance of a quantile's location, on the canonical coordinates:
  // its gradient there is J' (1, x_use, g_p), with x_use - xbar taken as
  // such rather than through a and b, which cancel.
  const double t_unit = raw ? cn.tau : 1.0;
  auto band = [&](double p) {
    const double gp[3] = {t_unit, t_unit * (x_use - cn.xbar) / cn.sx, 0.0 + g_of(p)};
    double v = 0.0;
    for (int j = 0; j < 3; ++j) {
      double col = 0.0;
      for (int i = 0; i < 3; ++i) col += gp[i] * best.cov[i][j];
      v += col * gp[j];
    }
    const double half = z * std::sqrt(py::max(v, 0.0));
    const double tp = t_p(p);
    if (raw) return std::array<double, 3>{tp, tp - half, tp + half};
    // A quantile past the doubles (0 or inf) has its bounds from its
    // logarithm, at their own limits, not 0 * inf.
    if (!(tp > 0.0 && std::isfinite(tp))) {
      const double ltp = le_use + (dist == Dist::Weibull || dist == Dist::Exponential ? w_of(p) / shape : shape * w_of(p));
      return std::array<double, 3>{tp, std::exp(ltp - half), std::exp(ltp + half)};
    }
    return std::array<double, 3>{tp, tp * std::exp(-half), tp * std::exp(half)};
  };
  r.b50 = t_p(0.5);
  const auto b10 = band(0.1);
  r.b10 = b10[0];
  r.b10_lo = b10[1];
  r.b10_hi = b10[2];
  for (double p : {0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99}) {
    const auto bp = band(p);
    r.use_ladder.push_back({p, bp[0], bp[1], bp[2]});
  }
  const double mu = le_use, t = st.mission;
  switch (dist) {
    case Dist::Lognormal:
      r.mttf = std::exp(mu + 0.5 * shape * shape);
      r.r_mission = sf::ndtr(-((std::log(t) - mu) / shape));
      break;
    case Dist::Loglogistic: {
      r.mttf = shape < 1.0 ? std::exp(mu) * M_PI * shape / std::sin(M_PI * shape) : kInf;
      const double zz = (std::log(t) - mu) / shape;
      r.r_mission = zz < 700 ? 1 / (1 + std::exp(zz)) : 0.0;
      break;
    }
    case Dist::Sev: {
      r.mttf = mu - 0.5772156649015329 * shape;
      const double zz = (t - mu) / shape;
      r.r_mission = zz <= 700 ? std::exp(-std::exp(zz)) : 0.0;
      break;
    }
    case Dist::Normal:
      r.mttf = mu;
      r.r_mission = sf::ndtr(-((t - mu) / shape));
      break;
    case Dist::Logistic: {
      r.mttf = mu;
      const double zz = (t - mu) / shape;
      r.r_mission = zz < 700 ? 1 / (1 + std::exp(zz)) : 0.0;
      break;
    }
    default: {
      r.mttf = r.eta_use * sf::gamma(1 + 1 / shape);
      const double zz = shape * (std::log(t) - mu);
      r.r_mission = zz <= 700.0 ? std::exp(-std::exp(zz)) : 0.0;
      break;
    }
  }
  if (!raw)
    for (const auto& row : r.levels)
      r.af_rows.emplace_back(row.stress, std::exp(le_use - log_eta(model, r.a, r.b, row.stress_fit)));

  // ---- mass below age 0 at the use stress (raw-time families) ----
  if (raw) {
    const double z0 = -le_use / shape;
    switch (dist) {
      case Dist::Normal: r.mass_below_zero = sf::ndtr(z0); break;
      case Dist::Logistic: r.mass_below_zero = sf::expit(z0); break;
      default: r.mass_below_zero = -std::expm1(-std::exp(py::min(z0, 700.0))); break;
    }
    bool below = r.eta_use < 0.0 || r.b10 < 0.0 || r.b10_lo < 0.0 || r.b10_hi < 0.0 || r.b50 < 0.0 || r.mttf < 0.0;
    for (const auto& q : r.use_ladder) below = below || q[1] < 0.0 || q[2] < 0.0 || q[3] < 0.0;
    for (const auto& row : r.levels) below = below || row.eta_model < 0.0;
    r.lives_below_zero = below || r.mass_below_zero >= kMassCaution;
    const double s_lo = levels_raw.front() + off, s_hi = levels_raw.back() + off;
    r.life_rises_with_stress = log_eta(model, r.a, r.b, s_hi) > log_eta(model, r.a, r.b, s_lo);
  }

  // ---- the levels' own spreads (raw-time families) ----
  if (raw) {
    const Form form = form_of(dist);
    for (std::size_t l = 0; l < levels_raw.size(); ++l) {
      check.poll();
      if (g_f.count(l) < 3) continue;
      const double s = levels_raw[l];
      // On the canonical time scale, as the fit: the search's tolerances
      // and the start's floor (1e-9 of the scale) hold in any unit.
      const Vec tf = scaled(g_f.values(d.failures, l), time_scale);
      Sample one;
      one.t_f = tf;
      one.s_f.assign(tf.size(), 0.0);
      one.t_c = scaled(g_c.values(d.censored, l), time_scale);
      one.s_c.assign(one.t_c.size(), 0.0);
      const Prepared level(Model::Linear, form, std::move(one));
      num::Objective nll_lv = [&](const Vec& v) {
        check.poll();
        return level.neg_loglik(v[0], 0.0, v[1]);
      };
      const Vec v0 = {median(tf), std::log(py::max(0.6 * npy::std(tf), 1e-9))};
      const auto res = floored_search(nll_lv, v0, nm_options(1e-8, 20000), [&](const Vec& v) {
        double size = 0.0;
        level.neg_loglik(v[0], 0.0, v[1], &size);
        return size;
      });
      r.spreads.emplace_back(s, time_scale * std::exp(res.x[1]));
    }
    if (r.spreads.size() >= 2) {
      double hi = r.spreads[0].second, lo = r.spreads[0].second;
      for (const auto& p : r.spreads) {
        hi = py::max(hi, p.second);
        lo = py::min(lo, p.second);
      }
      r.spread_ratio = hi / py::max(lo, 1e-300);
      r.spread_warning = r.spread_ratio > 3.0;
    }
  }

  double top = -kInf;
  bool first = true;
  for (const auto& row : r.levels) {
    top = first ? row.stress_fit : py::max(top, row.stress_fit);
    first = false;
  }
  r.use_above = !r.levels.empty() && use_fit > top;
  r.arrhenius_raw = model == Model::Arrhenius && !kelvin;
  return r;
}

}  // namespace qcore::vonnik
