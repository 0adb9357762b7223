#include "qcore/kavrel/demo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/kavrel/search.hpp"
#include "qcore/numerics/dist.hpp"
#include "qcore/numerics/sf_loops.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::kavrel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kAbsurdPlus = static_cast<double>(kNAbsurd + 1);

// scipy.stats.norm.ppf: NaN outside [0, 1].
double norm_ppf(double q) {
  if (!(q >= 0.0 && q <= 1.0)) return kNaN;
  return sf::ndtri(q);
}

// scipy.stats.norm.sf.
double norm_sf(double x) { return dist::norm_cdf(-x); }

// 1 / (1 + e^x), e^x taken as infinite beyond the double range.
double logistic_survival(double x) { return 1.0 / (1.0 + std::exp(x)); }

// x ** y with Python's float rules, except that a result beyond the double
// range is infinite rather than an OverflowError.
double pow_or_inf(double x, double y) {
  try {
    return py::pow(x, y);
  } catch (const OverflowError&) {
    return kInf;
  }
}

}  // namespace

bool conf_ok(double conf) { return kConfLo - kRound <= conf && conf <= kConfHi + kRound; }

bool data_axis(Family f) { return f == Family::Normal || f == Family::Logistic || f == Family::Sev || f == Family::Other; }

double survival_at_multiple(Family f, double r, double m, double s, double t) {
  // A law with no failure (or nothing but failures) by the mission time: its
  // standardized point is infinite and the logarithms below have no value.
  if (f != Family::Weibull && (r == 0.0 || r == 1.0) && m > 0.0 && std::isfinite(m)) return r;
  switch (f) {
    case Family::Weibull:
      // the smallest-extreme-value law on ln t with scale 1/s
      return py::pow(r, pow_or_inf(m, s));
    case Family::Lognormal: {
      const double z = norm_ppf(1.0 - r);
      return norm_sf(z + py::div(py::log(m), s));
    }
    case Family::Loglogistic: {
      const double z = py::log(py::div(1.0 - r, r));
      return logistic_survival(z + py::div(py::log(m), s));
    }
    case Family::Normal: {
      const double z = norm_ppf(1.0 - r);
      return norm_sf(z + py::div(t * (m - 1.0), s));
    }
    case Family::Logistic: {
      const double z = py::log(py::div(1.0 - r, r));
      return logistic_survival(z + py::div(t * (m - 1.0), s));
    }
    default: {
      const double z = py::log(-py::log(r));
      return std::exp(-std::exp(z + py::div(t * (m - 1.0), s)));
    }
  }
}

double n_binomial(double r_test, double conf, double c) {
  if (c == 0.0) {
    // r_test^n <= 1 - conf: no n when every unit surely survives, one unit
    // when none can
    if (r_test == 1.0) return kAbsurdPlus;
    if (r_test == 0.0) return 1.0;
    const double q = py::div(py::log(1.0 - conf), py::log(r_test));
    if (std::isnan(q)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(q)) throw OverflowError("cannot convert float infinity to integer");
    return std::ceil(q);
  }
  const double p = 1.0 - r_test;
  const double level = 1.0 - conf;
  auto ok = [&](double n) { return sf::binom_cdf(c, n, p) <= level; };
  double lo = c + 1.0;
  if (ok(lo)) return lo;
  double hi = 2.0 * lo;
  while (!ok(hi)) {
    lo = hi;
    hi = 2.0 * hi;
    if (hi > static_cast<double>(kNAbsurd)) {
      if (!ok(kAbsurdPlus)) return kAbsurdPlus;
      hi = kAbsurdPlus;
      break;
    }
  }
  return bisect_whole(ok, lo, hi);
}

DemoResult demonstration_plan(const DemoInput& in) {
  DemoResult out;
  if (in.quantity == Quantity::Mtbf) {
    // the classical chi-square demonstration with c failures
    out.total_hours = in.target * dist::chi2_ppf(in.conf, 2.0 * in.c + 2.0) / 2.0;
    out.r_test = kNaN;
    return out;
  }
  out.total_hours = kNaN;
  auto n_at = [&](double m, double* r) {
    *r = survival_at_multiple(in.dist, in.r0, m, in.beta, in.t_target);
    return n_binomial(*r, in.conf, in.c);
  };
  out.n = n_at(in.multiple, &out.r_test);
  if (out.n > static_cast<double>(kNAbsurd)) {
    out.not_testable = true;
    return out;
  }
  bool any_chosen = false;
  for (double m : {0.5, 1.0, 1.5, 2.0, 3.0}) {
    TradeRow row;
    row.multiple = m;
    row.n = n_at(m, &row.r_test);
    row.chosen = std::fabs(m - in.multiple) < 1e-12;
    any_chosen = any_chosen || row.chosen;
    out.trade.push_back(row);
  }
  if (!any_chosen) {
    TradeRow row;
    row.multiple = in.multiple;
    row.n = n_at(in.multiple, &row.r_test);
    row.chosen = true;
    out.trade.push_back(row);
    std::stable_sort(out.trade.begin(), out.trade.end(),
                     [](const TradeRow& a, const TradeRow& b) { return a.multiple < b.multiple; });
  }
  return out;
}

std::optional<double> time_for_units(DemoInput in, long long n_avail) {
  InterruptCheck check(8);
  auto fits = [&](double m) {
    check.poll();
    in.multiple = m;
    // n is a whole number below 2^63; compared exactly
    return static_cast<long double>(demonstration_plan(in).n) <= static_cast<long double>(n_avail);
  };
  double lo = 0.001, hi = 1.0;
  bool bracketed = false;
  for (int i = 0; i < 80; ++i) {
    if (fits(hi)) {
      bracketed = true;
      break;
    }
    if (i < 79) hi = 2.0 * hi;
  }
  if (!bracketed) return std::nullopt;
  if (fits(lo)) lo = 1e-6;
  // The floor is a first guess too: where the units suffice even at 1e-6 of
  // the mission time (a Weibull shape of 0.5 with 1e5 units needs 4.8e-8),
  // the bracket moves down ten octaves at a time to a multiple that does not
  // fit. One that fits down to the smallest double has no shortest test.
  if (lo == 1e-6 && fits(lo)) {
    do {
      hi = lo;
      lo = lo / 1024.0;
      if (lo == 0.0) return kAnyLength;
    } while (fits(lo));
  }
  for (int step = 0; step < 200; ++step) {
    if (hi / lo <= 1.000000001) break;
    const double mid = std::sqrt(lo * hi);
    if (fits(mid))
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

double pass_probability(double c, double n, double r_test) { return sf::binom_cdf(c, n, 1.0 - r_test); }

Timeline::Timeline(Family f, double r0, double t, double s) : dist(f), sh(s), at(t), z0(0.0) {
  // z0: the standardized point of the pinned law at the mission time, where
  // the fraction 1 - r0 has failed.
  switch (f) {
    case Family::Weibull:
    case Family::Sev:
    case Family::Other:
      z0 = std::log(-std::log(r0));
      break;
    case Family::Lognormal:
    case Family::Normal:
      z0 = norm_ppf(1.0 - r0);
      break;
    case Family::Loglogistic:
    case Family::Logistic:
      z0 = std::log((1.0 - r0) / r0);
      break;
  }
}

double Timeline::quantile(double q) const {
  // Measured from the mission time in units of the spread (log time for the
  // log families), so that no intermediate leaves the doubles unless the
  // time itself does: that gives inf, 0 or NaN, never an error.
  switch (dist) {
    case Family::Weibull:
      return at * std::exp((std::log(-std::log1p(-q)) - z0) / sh);
    case Family::Lognormal:
      return at * std::exp(sh * (norm_ppf(q) - z0));
    case Family::Loglogistic:
      return at * std::exp(sh * (std::log(q / (1.0 - q)) - z0));
    case Family::Normal:
      return at + sh * (norm_ppf(q) - z0);
    case Family::Logistic:
      return at + sh * (std::log(q / (1.0 - q)) - z0);
    default:
      return at + sh * (std::log(-std::log1p(-q)) - z0);
  }
}

}  // namespace qcore::kavrel
