#include "qcore/warranty/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <tuple>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/warranty/lognormal_grouped.hpp"

namespace qcore::warranty {

void check_horizon(long long horizon) {
  if (horizon < 1 || horizon > kMaxHorizon) throw Refusal::unformatted("estimate.warranty.forecast_horizon_must_be");
}

void check_ci(double ci) {
  if (!(0.5 < ci && ci < 0.999)) throw Refusal::unformatted("estimate.warranty.confidence_level_must_be");
}

namespace {

// The decimals that show a fraction 0 < frac < 1 as a percentage to two
// significant figures: 1 for 1.5 %, 2 for 0.20 %, 4 for 0.0034 %; one fewer
// where the rounding carries into the next power of ten (0.0999 % to
// 0.10 %).
long long percent_decimals(double frac) {
  const double pct = 100.0 * frac;
  if (!(pct > 0.0 && pct < 100.0)) return 1;
  long long d = std::max(0LL, 1 - static_cast<long long>(std::floor(std::log10(pct))));
  if (d > 0 && std::round(pct * std::pow(10.0, static_cast<double>(d))) >= 100.0) --d;
  return d;
}

// The record's parameters (p1, p2) of an internal vector.
std::pair<double, double> params_of(Dist dist, const std::vector<double>& th) {
  switch (dist) {
    case Dist::Normal:
    case Dist::Lognormal: return {th[0], py::exp(th[1])};
    default: return {py::exp(th[0]), py::exp(th[1])};
  }
}

struct FitStep {
  double p1 = 0.0, p2 = 0.0, loglik = 0.0;
  std::vector<double> x;
  num::Matrix cov;
  bool on_wall = false;  // a point of the covariance's differences met the wall
  // Minus the log-likelihood on the family's internal vector (for the
  // exponential, the Weibull objective; its ln beta stays at 0).
  std::function<double(double, double)> objective;
};

// The fit's Nelder-Mead search (xatol 1e-10, fatol 1e-10) from x0 on the
// default simplex. Every row adds a term >= 0 to the objective, so its value
// at a start where every cell has probability is the size of its terms; they
// are added one by one, so the tolerances are floored at four units of the
// rounding of such a sum of one term per row and of the coordinates
// (num::nelder_mead_floored with the count of rows), and a search on a large
// fleet or a long triangle, whose value rounds at far more than 1e-10,
// stops at its optimum instead of running to its iteration limit (at four
// units of the value's own rounding, a triangle of 10^4 periods with a
// return in each ran the normal search to its 40,000 iterations, twice).
// Where the start is on the wall the stated tolerances stand.
num::NelderMeadResult search(const std::function<double(double, double)>& f, std::vector<double> x0,
                             double maxiter, std::size_t n_rows) {
  num::NelderMeadOptions opt;
  opt.xatol = 1e-10;
  opt.fatol = 1e-10;
  opt.maxiter = maxiter;
  InterruptCheck check(n_rows > 1000 ? 1 : 64);
  const bool one = x0.size() == 1;
  auto at = [&](const std::vector<double>& v) { return one ? f(0.0, v[0]) : f(v[0], v[1]); };
  const double f0 = at(x0);
  const double size = f0 < kWall ? f0 : 0.0;
  return num::nelder_mead_floored(
      [&](const std::vector<double>& v) {
        check.poll();
        return at(v);
      },
      x0, opt, size, n_rows);
}

// The exponential search's start, ln of the mean life that the rows give
// when each failure is placed at its interval's midpoint and each censored
// unit at its interval's end: failures over exposure, the exponential's own
// estimate for exact times, so the start lies on the data's time scale
// however long the triangle is. ln 20 where the rows give no such mean.
double exponential_start(const std::vector<GroupedRow>& rows) {
  double failed = 0.0, exposure = 0.0;
  for (const auto& r : rows) {
    failed += r.failed;
    exposure += r.failed * (0.5 * r.start + 0.5 * r.end) + r.censored * r.end;
  }
  const double mean = exposure / failed;
  return std::isfinite(mean) && mean > 0.0 ? std::log(mean) : std::log(20.0);
}

// The covariance of every family but the exponential: the inverse of the
// four-point Hessian of the objective at x.
template <class Obj>
void hessian_cov(FitStep& s, const Obj& obj) {
  const num::Matrix h = num_hessian(
      [&](const std::vector<double>& v) {
        const double val = obj(v[0], v[1]);
        if (val == kWall) s.on_wall = true;
        return val;
      },
      s.x);
  s.cov = npy::inv(h);
}

// The normal and loglogistic searches' second start, from the data: the
// stated starts (a mean of twice the last period with a return and a spread
// of one such period; a loglogistic scale of twice it) sit on the wall where
// the returns all lie early in a long triangle, the normal law then giving a
// unit in the field past its oldest age no probability. The normal family
// starts with a mean beyond every observed period and a spread of its size
// (a mean of 2K and a spread of K, K the last row end), where every cell has
// probability; the loglogistic with shape 1 at the exponential start's mean
// life.
std::vector<double> data_start(Dist dist, const std::vector<GroupedRow>& rows) {
  if (dist == Dist::Loglogistic) return {0.0, exponential_start(rows)};
  double k = 0.0;
  for (const auto& r : rows) k = py::max(k, r.end);
  return {2.0 * k, py::log(k)};
}

// from_data: the normal and loglogistic searches start at data_start.
FitStep fit_step(Dist dist, const std::vector<GroupedRow>& rows, double ci, const Fitters& fitters,
                 bool from_data = false) {
  FitStep s;
  const Refusal failed = Refusal::unformatted("estimate.warranty.the_warranty_fit_did");
  try {
    switch (dist) {
      case Dist::Weibull: {
        const FitterResult r = fitters.weibull(rows, ci);
        s.p1 = r.p1;
        s.p2 = r.p2;
        s.loglik = r.loglik;
        s.x = {py::log(s.p1), py::log(s.p2)};
        const WeibullNegll obj(rows);
        hessian_cov(s, obj);
        s.objective = obj;
        break;
      }
      case Dist::Lognormal: {
        const LognormalGroupedNegll negll(rows);
        const LognormalGroupedFit fit = lognormal_grouped(negll);
        s.x = fit.x;
        s.p1 = fit.x[0];
        s.p2 = py::exp(fit.x[1]);
        s.loglik = fit.loglik;
        hessian_cov(s, negll);
        s.objective = negll;
        break;
      }
      case Dist::Exponential: {
        const WeibullNegll w(rows);
        const num::NelderMeadResult res = search(w, {exponential_start(rows)}, 20000, rows.size());
        if (!res.success) throw failed;
        const double th = res.x[0];
        s.p1 = 1.0;
        s.p2 = py::exp(th);
        s.loglik = -res.fun;
        s.x = {0.0, th};
        const double h = 1e-4 * py::max(std::fabs(th), 1.0);
        auto n1 = [&](double v) {
          const double val = w(0.0, v);
          if (val == kWall) s.on_wall = true;
          return val;
        };
        const double f_up = n1(th + h);
        const double f_mid = n1(th);
        const double f_down = n1(th - h);
        const double c = (f_up - 2.0 * f_mid + f_down) / (h * h);
        s.cov = {{0.0, 0.0}, {0.0, 1.0 / c}};
        s.objective = w;
        break;
      }
      case Dist::Gamma: {
        std::vector<GroupedRow> whole = rows;
        for (auto& r : whole) {
          r.failed = std::trunc(r.failed);
          r.censored = std::trunc(r.censored);
        }
        const FitterResult r = fitters.gamma(whole, ci);
        s.p1 = r.p1;
        s.p2 = r.p2;
        s.loglik = r.loglik;
        s.x = {py::log(s.p1), py::log(s.p2)};
        const FamilyNegll obj(rows, Family::Gamma);
        hessian_cov(s, obj);
        s.objective = obj;
        break;
      }
      case Dist::Normal:
      case Dist::Loglogistic: {
        const FamilyNegll obj(rows, dist == Dist::Normal ? Family::Normal : Family::Loglogistic);
        double m = -py::inf;
        bool any = false;
        for (const auto& r : rows)
          if (r.failed != 0.0) {
            m = any ? py::max(m, r.end) : r.end;
            any = true;
          }
        std::vector<double> x0 = from_data              ? data_start(dist, rows)
                                 : dist == Dist::Normal ? std::vector<double>{2.0 * m, py::log(m)}
                                                        : std::vector<double>{0.0, py::log(2.0 * m)};
        const num::NelderMeadResult res = search(obj, std::move(x0), 40000, rows.size());
        if (!res.success) throw failed;
        s.loglik = -res.fun;
        s.x = res.x;
        if (dist == Dist::Loglogistic) {
          s.p1 = py::exp(s.x[0]);
          s.p2 = py::exp(s.x[1]);
        } else {
          s.p1 = s.x[0];
          s.p2 = py::exp(s.x[1]);
        }
        hessian_cov(s, obj);
        s.objective = obj;
        break;
      }
    }
  } catch (const LinAlgError&) {
    throw failed;
  } catch (const OverflowError&) {
    throw failed;
  }
  return s;
}

// Whether the pooled rows (service periods 1 .. K in order) leave a family
// of two parameters without a maximum. The grouped likelihood is at most
// that of the best step function F at the period ends; where that best is
// reached only by a law whose spread runs to 0 or to infinity, the family
// (whose laws put mass in every period) comes ever closer to it and never
// reaches it, whatever the search returns:
// - spread to 0: the law's whole rise sits at the end of one period k, F = 0
//   before it and 1 after the next end. That is the best step function when
//   every return lies in periods k and k + 1 and no unit stays in the field
//   past period k: the returns all in the oldest cohort's last period, say.
// - spread to infinity (every family but the normal, whose F at age 0 is
//   above 0): F runs flat at one level over every age above 0. That is the
//   best step function when every return lies in period 1.
bool no_maximum(const std::vector<GroupedRow>& rows, Dist dist) {
  std::size_t first_failed = 0, last_failed = 0, last_censored = 0;  // 1-based; 0: none
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].failed > 0.0) {
      if (first_failed == 0) first_failed = i + 1;
      last_failed = i + 1;
    }
    if (rows[i].censored > 0.0) last_censored = i + 1;
  }
  if (first_failed == 0) return false;
  if (dist != Dist::Normal && last_failed == 1) return true;
  // a period k with k >= last_censored, k <= first_failed, k + 1 >= last_failed
  return std::max(last_censored + 1, last_failed) <= first_failed + 1;
}

// The covariance an inverse Hessian gives is usable: finite, with positive
// variances and a correlation below 1 in size.
bool usable_covariance(const num::Matrix& cov, bool exponential) {
  if (exponential) return cov[1][1] > 0.0 && std::isfinite(cov[1][1]);
  const double a = cov[0][0], b = cov[0][1], c = cov[1][1];
  if (!(a > 0.0 && c > 0.0 && std::isfinite(a) && std::isfinite(b) && std::isfinite(c))) return false;
  return std::fabs(b) / std::sqrt(a) / std::sqrt(c) < 1.0;
}

// The point the fit returned, checked as a minimum of its objective in the
// fit's own coordinates (the internal vector; ln theta alone for the
// exponential): a small Newton gain and a positive definite Hessian from
// differences whose steps follow the curvature. A point that fails is
// polished by Newton steps; one that cannot be brought to a minimum refuses
// the fit. The fit's own covariance (the four-point Hessian, the
// exponential's curvature) stands where the point passed as returned and
// that covariance is usable and met no wall; otherwise the inverse of the
// check's Hessian is the covariance, so that no variance is ever negative.
void confirm(Dist dist, FitStep& s, const Refusal& failed, std::size_t n_rows) {
  const bool one = dist == Dist::Exponential;
  InterruptCheck check(n_rows > 1000 ? 1 : 64);
  // A trial point whose law leaves the double range (a power or an
  // exponential that overflows, a scale of 0) lies outside the objective's
  // domain: NaN, which the check and the polish step back from.
  const num::Objective f = [&](const std::vector<double>& v) {
    check.poll();
    try {
      return one ? s.objective(0.0, v[0]) : s.objective(v[0], v[1]);
    } catch (const OverflowError&) {
      return py::nan;
    } catch (const ZeroDivisionError&) {
      return py::nan;
    }
  };
  const std::vector<double> x0 = one ? std::vector<double>{s.x[1]} : s.x;
  num::CheckOptions o;
  // Every row adds a term >= 0: the value is the size of its terms.
  const double f0 = f(x0);
  o.curvature.size = f0 < kWall ? f0 : 0.0;
  const num::PolishResult p = num::polish_minimum(f, x0, o);
  if (!p.converged) throw failed;
  if (!p.moved && !s.on_wall && usable_covariance(s.cov, one)) return;
  const num::Matrix& v = p.check.covariance;
  s.cov = one ? num::Matrix{{0.0, 0.0}, {0.0, v[0][0]}} : v;
  s.on_wall = false;
  if (!p.moved) return;
  s.x = one ? std::vector<double>{0.0, p.x[0]} : p.x;
  std::tie(s.p1, s.p2) = params_of(dist, s.x);
  if (one) s.p1 = 1.0;
  s.loglik = -p.f;
}

// Where the Weibull, loglogistic or gamma fit found no maximum: whether the
// likelihood has one at a shape near 0 and a scale beyond the doubles (all
// returns but a few in the first period of a long triangle: beta 0.0083,
// ln eta 780). The search runs on (ln k, k ln scale), where that law has
// finite coordinates, from shape 1 at the exponential start's mean life,
// and its point is checked by the shared maximum check; a confirmed
// maximum whose ln scale lies beyond ln of the largest double is refused
// with "estimate.warranty.estimate_beyond_range" (family, shape, ln scale,
// log10 scale), which is returned. Anything else (no maximum there, one in
// range, an error of the search) returns nothing, and the fit's own
// refusal stands.
std::optional<Refusal> beyond_range(Dist dist, const std::vector<GroupedRow>& rows) try {
  const LogScaleNegll obj(rows, dist);
  const double ln_mean = exponential_start(rows);
  const num::NelderMeadResult res = search(obj, {0.0, ln_mean}, 40000, rows.size());
  if (!res.success) return std::nullopt;
  InterruptCheck check(rows.size() > 1000 ? 1 : 64);
  const num::Objective f = [&](const std::vector<double>& v) {
    check.poll();
    return obj(v[0], v[1]);
  };
  num::CheckOptions o;
  o.curvature.size = res.fun < kWall ? res.fun : 0.0;
  const num::PolishResult p = num::polish_minimum(f, res.x, o);
  if (!p.converged) return std::nullopt;
  const double k = std::exp(p.x[0]), ln_scale = p.x[1] / k;
  if (!(ln_scale > std::log(std::numeric_limits<double>::max()))) return std::nullopt;
  return Refusal("estimate.warranty.estimate_beyond_range",
                 {std::string(dist_name(dist)), k, ln_scale, ln_scale / std::log(10.0)});
} catch (const Interrupted&) {
  throw;
} catch (const std::exception&) {
  return std::nullopt;
}

// The family's fit and its checked point. A normal or loglogistic search
// whose stated start does not reach a maximum goes on from the data's own
// start (data_start), checked the same way; a Weibull, gamma or loglogistic
// fit that still finds none is tested for a maximum beyond the doubles
// before its refusal passes on.
FitStep fitted(Dist dist, const std::vector<GroupedRow>& rows, double ci, const Fitters& fitters) {
  const Refusal failed = Refusal::unformatted("estimate.warranty.the_warranty_fit_did");
  auto attempt = [&](bool from_data) {
    FitStep s = fit_step(dist, rows, ci, fitters, from_data);
    confirm(dist, s, failed, rows.size());
    return s;
  };
  const bool restartable = dist == Dist::Normal || dist == Dist::Loglogistic;
  std::exception_ptr err;
  try {
    return attempt(false);
  } catch (const Interrupted&) {
    throw;
  } catch (const Refusal& e) {
    if (!restartable || e.key != failed.key) err = std::current_exception();
  } catch (const std::exception&) {
    err = std::current_exception();
  }
  if (!err) {
    try {
      return attempt(true);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
      err = std::current_exception();
    }
  }
  if (dist == Dist::Weibull || dist == Dist::Gamma || dist == Dist::Loglogistic)
    if (const auto beyond = beyond_range(dist, rows)) throw *beyond;
  std::rethrow_exception(err);
}

// The expected returns, in the period (age + j - 1, age + j], of a cohort's
// units still in the field at its age: in_field times the law's mass there
// over its survival at the age. Both are read on the side of the law where
// they are small (result_mass, result_sf), so that a cohort deep in either
// tail keeps its digits; a survival of 0 adds nothing.
double expected_returns(Dist dist, double p1, double p2, const Cohort& c, long long j) {
  const double age = static_cast<double>(c.age), jd = static_cast<double>(j);
  const double R = result_sf(dist, p1, p2, age);
  if (!(R > 0.0)) return 0.0;
  return c.in_field * result_mass(dist, p1, p2, age + jd - 1.0, age + jd) / R;
}

}  // namespace

double total_at(Dist dist, const std::vector<Cohort>& cohorts, const std::vector<double>& th, long long j) {
  const auto [p1, p2] = params_of(dist, th);
  double total = 0.0;
  for (const auto& c : cohorts) total += expected_returns(dist, p1, p2, c, j);
  return total;
}

Analysis analyze(std::vector<Cohort> cohorts, Dist dist, long long horizon, double ci, bool periods_given,
                 const Fitters& fitters) {
  Analysis a;
  a.dist = dist;
  a.rows = pool_intervals(cohorts);
  if (dist != Dist::Exponential && no_maximum(a.rows, dist))
    throw Refusal("estimate.warranty.returns_do_not_determine", {std::string(dist_name(dist))});
  FitStep s = fitted(dist, a.rows, ci, fitters);

  const double s0 = py::sqrt(py::max(s.cov[0][0], 0.0));
  const double s1 = py::sqrt(py::max(s.cov[1][1], 0.0));
  const bool log_first = dist != Dist::Lognormal && dist != Dist::Normal;
  a.p1 = s.p1;
  a.p2 = s.p2;
  a.se_p1 = log_first ? s0 * s.p1 : s0;
  a.se_p2 = s1 * s.p2;
  a.loglik = s.loglik;
  a.cov = s.cov;

  std::vector<double> sums, in_field;
  long long n_periods = 0;
  for (const auto& c : cohorts) {
    sums.push_back(returns_sum(c));
    in_field.push_back(c.in_field);
    n_periods = std::max(n_periods, c.age);
  }
  a.n_returns = std::trunc(py::sum(sums.data(), sums.size()));
  a.in_field_total = py::sum(in_field.data(), in_field.size());
  a.horizon = horizon;
  a.ci = ci;
  a.n_periods = n_periods;
  a.periods_given = periods_given;
  a.cohorts = std::move(cohorts);

  // Forecast with delta-method bands on the internal vector.
  const double z = sf::ndtri(0.5 + ci / 2.0);
  const std::vector<double>& x = s.x;
  const num::Matrix& cov = s.cov;
  double h[2];
  for (int i = 0; i < 2; ++i) h[i] = 1e-05 * py::max(std::fabs(x[i]), 1.0);
  InterruptCheck check(1);
  a.forecast.reserve(static_cast<std::size_t>(horizon));
  for (long long j = 1; j <= horizon; ++j) {
    check.poll();
    const double e = total_at(dist, a.cohorts, x, j);
    double g[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<double> up = x, down = x;
      up[i] = x[i] + h[i];
      down[i] = x[i] - h[i];
      g[i] = (total_at(dist, a.cohorts, up, j) - total_at(dist, a.cohorts, down, j)) / (2.0 * h[i]);
    }
    const double r0 = g[0] * cov[0][0] + g[1] * cov[1][0];
    const double r1 = g[0] * cov[0][1] + g[1] * cov[1][1];
    const double v = r0 * g[0] + r1 * g[1];
    const double sd = std::sqrt(py::max(v, 0.0));
    a.forecast.push_back({j, e, py::max(0.0, e - z * sd), e + z * sd});
  }

  // Next period per cohort, on the record's own parameters.
  for (const auto& c : a.cohorts) a.next_detail.emplace_back(c.index, expected_returns(dist, a.p1, a.p2, c, 1));

  // The fraction returned is shown as a percentage to two significant
  // figures (its second field: the decimals that takes), so that a small
  // fleet share never reads 0.0 %.
  const double frac = a.n_returns / (a.n_returns + a.in_field_total);
  if (frac < 0.02) a.warnings.push_back({"estimate.warranty.only_of_the_fleet", {frac, percent_decimals(frac)}});
  return a;
}

}  // namespace qcore::warranty
