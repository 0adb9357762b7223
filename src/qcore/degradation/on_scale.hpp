// Root searches and minimisations of the degradation answers on a scale of
// the data. Their stated tolerances, bracket ends and floors are absolute
// numbers; here they act on the variable divided by a scale (ages by the
// fleet's mean life, readings by the threshold), so that each stands for the
// same fraction of that scale whatever the unit of the ages or readings, and
// the answer is carried back to the caller's unit.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/numerics/grid_minimum.hpp"
#include "qcore/numerics/kronrod.hpp"
#include "qcore/numerics/optimize.hpp"

namespace qcore::degradation {

// The ages the answers of a fit search run over, in mean lives: from the
// lower ends of their brackets (down to 1e-12 of the life) to the caps of
// their widening brackets (up to some 10^6 lives, doubled once past the
// cap). Both ends must be normal doubles for a search to resolve its root.
constexpr double kSearchFloor = 1e-12;
constexpr double kSearchReach = 1e7;

// The mean life ratio ** (1 / beta), ratio being the threshold over the mean
// rate (D / rate, the age at which the mean path rate * t ** beta reaches D;
// both above 0). A life whose searched ages leave the normal doubles, which
// no answer of the fit could be resolved on, is refused with D: above them
// (D far above the readings) with `above_key`, below them (D far below the
// readings, down to a life that underflows to 0) with `below_key`. The gate
// comes before any answer, so no search starts on such a scale.
inline double mean_life(double ratio, double beta, double d_threshold, const char* above_key,
                        const char* below_key) {
  const double life = std::pow(ratio, 1.0 / beta);
  if (!(life <= std::numeric_limits<double>::max() / kSearchReach)) throw Refusal(above_key, {d_threshold});
  if (!(life >= std::numeric_limits<double>::min() / kSearchFloor)) throw Refusal(below_key, {d_threshold});
  return life;
}

// The wear-clock span (t + tau)^b - t^b after an age t >= 0 (tau >= 0),
// without the cancellation of that difference where tau is small beside t
// (a unit far into its life): tau itself on the calendar clock, else
// t^b expm1(b log1p(tau / t)) for tau < t. A span past the doubles is +inf,
// where the laws read their limit.
inline double wear_span(double t, double tau, double b) {
  if (b == 1.0 || tau == 0.0) return tau;
  const double tb = std::pow(t, b);
  if (std::isinf(tb)) return tb;
  if (tau >= t) return std::pow(t + tau, b) - tb;
  return tb * std::expm1(b * std::log1p(tau / t));
}

// The time after age t >= 0 in which the wear clock runs on by c >= 0, the
// x with (t + x)^b - t^b = c, that is (t^b + c)^(1/b) - t, taken without the
// cancellation where c is small beside t^b: t expm1(log1p(c / t^b) / b).
inline double wear_time(double t, double c, double b) {
  if (b == 1.0) return c;
  const double tb = std::pow(t, b);
  if (c >= tb) return std::pow(tb + c, 1.0 / b) - t;
  return t * std::expm1(std::log1p(c / tb) / b);
}

// The root of g on [a, b] by Brent's method with the root finder's default
// tolerances, where the ends bracket one (a zero at either end, or values of
// opposite signs); else the refusal outside() gives, in the engine's words
// (the root finder's "f(a) and f(b) must have different signs", or its NaN
// text, never reaches a caller).
//
// A value that is not a number inside the bracket (a law taken past the
// range of its special function), or a search that has not settled when the
// root finder's iterations run out, yields no root either: the same refusal,
// not the root finder's own text.
template <class G, class Outside>
double bracketed_root(const G& g, double a, double b, const Outside& outside) {
  const double ga = g(a), gb = g(b);
  const bool brackets = ga == 0.0 || gb == 0.0 || (ga < 0.0 && gb > 0.0) || (ga > 0.0 && gb < 0.0);
  if (!brackets) throw outside();
  struct NotANumber {};
  auto checked = [&g](double x) {
    const double v = g(x);
    if (std::isnan(v)) throw NotANumber{};
    return v;
  };
  num::BrentqOptions o;
  o.disp = false;
  num::RootResult r;
  try {
    r = num::brentq(checked, a, b, o);
  } catch (const NotANumber&) {
    throw outside();
  }
  if (!r.converged) throw outside();
  return r.root;
}

// s times the root of u -> g(s u) on [lo_u, hi / s], found with the root
// finder's default tolerances (on u); outside() as bracketed_root.
template <class G, class Outside>
double root_on_scale(const G& g, double s, double lo_u, double hi, const Outside& outside) {
  return s * bracketed_root([&](double u) { return g(s * u); }, lo_u, hi / s, outside);
}

// How far apart two roots of one equation, each found by root_on_scale on
// scale s near x, may lie: twice the root finder's default tolerance there
// (absolute 2e-12 on the scaled variable, relative four machine epsilons).
// An inspection that falls on the end age by construction (a risk per look
// of 1 - target) is then at the end age in every unit, not on one side of it
// or the other as rounding goes.
inline double same_root_on_scale(double s, double x) {
  return 2.0 * (2e-12 * s + 8.881784197001252e-16 * (x < 0.0 ? -x : x));
}

// fn at every age of grid (into values, in grid order), then the bounded
// minimisation between the grid ages on either side of the smallest value
// (numpy's argmin), with the minimiser's tolerance on t / s.
template <class F>
double grid_minimum_on_scale(const F& fn, const std::vector<double>& grid, std::vector<double>& values, double s) {
  values.resize(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k) values[k] = fn(grid[k]);
  const std::size_t i = num::argmin(values);
  const double lo = grid[i == 0 ? 0 : i - 1], hi = grid[std::min<std::size_t>(i + 1, grid.size() - 1)];
  return s * num::minimize_scalar_bounded([&](double u) { return fn(s * u); }, lo / s, hi / s).x;
}

// The age-replacement verdict. The long-run cost per unit time of replacing
// at age T, C(T) = (cp + (cf - cp) F(T)) / int_0^T R, tends to the
// run-to-failure rate cf / MTTF as T grows; planned replacement pays only
// where C has a minimum below that limit. With cf <= cp it never has (C(T)
// >= cf / int_0^T R > cf / MTTF), and with cf a little above cp the curve
// may only fall toward the limit, the grid's smallest value sitting at its
// last age or in a dip of its quadrature. The verdict is taken on C at the
// grid's optimum and on MTTF, both integrals by adaptive quadrature on ages
// in mean lives (to 1e-12 of a mean life), so the trapezoid rule of the grid curve
// has no say: replacement pays when the grid's smallest value is not at its
// last age and C there lies below the run-to-failure rate by more than 1e-7
// of it. rel gives R and unrel F, the law's own left tail (1 - R would carry
// R's rounding into F, times cf / cp in C).
struct ReplacementVerdict {
  bool pays = true;
  double run_to_failure = 0.0;  // cf / MTTF
};

// The verdict's integrals together evaluate R on at most this many panels
// of 15 points.
constexpr long long kVerdictPanels = 1LL << 16;

template <class Rel, class Unrel, class Poll>
ReplacementVerdict replacement_verdict(const Rel& rel, const Unrel& unrel, double cp, double cf, double t_star,
                                       const std::vector<double>& grid, const std::vector<double>& values,
                                       double ml, const Poll& poll) {
  long long calls = 0;
  auto r_of = [&](double u) {
    poll();
    ++calls;
    return rel(ml * u);
  };
  // Each integral to 1e-12 of a mean life (or a part in 10^11), but not
  // below four units of the rounding of R over its width (R = 1 - F carries
  // F's rounding, some 1e-16): a piece of the far tail, where R is that
  // rounding, would otherwise halve its panels to the last. Each integral
  // halves its panels at most 20 times and never more than the panels left
  // of the verdict's allowance could hold; none is started once that
  // allowance is spent (the tail is then cut there).
  auto depth_left = [&] {
    const long long left = kVerdictPanels - calls / 15;
    int d = -1;
    while (d < 20 && (2LL << (d + 1)) - 1 <= left) ++d;
    return d;
  };
  auto integral = [&](double a, double b) {
    const double tol = std::max(1e-12, 4.0 * std::numeric_limits<double>::epsilon() * (b - a));
    return ml * num::kronrod15(r_of, a, b, tol, 1e-11, std::max(depth_left(), 0));
  };
  // MTTF: to the grid's end, then doubling panels until the reliability has
  // fallen below a part in 10^17 (or 2^60 ends have passed, or the ages
  // leave the doubles).
  const double u_end = grid.back() / ml;
  double mttf = integral(0.0, u_end);
  const double c_den = integral(0.0, t_star / ml);
  for (double a = u_end, k = 0; k < 60 && std::isfinite(2.0 * a * ml) && depth_left() >= 0 && !(r_of(a) < 1e-17);
       a *= 2.0, ++k)
    mttf += integral(a, 2.0 * a);
  ReplacementVerdict v;
  v.run_to_failure = cf / mttf;
  const bool interior = num::argmin(values) + 1 < values.size();
  const double c_star = (cp + (cf - cp) * unrel(t_star)) / c_den;
  v.pays = interior && c_star < v.run_to_failure * (1.0 - 1e-7);
  return v;
}

// The optimum of a cost curve g on the grid (into c.g) with its verdict:
// c.pays and c.run_to_failure, and c.t_star and c.g_star where replacement
// pays (left empty otherwise). Cost: either module's cost record.
template <class Cost, class G, class Rel, class Unrel, class Poll>
void point_optimum(Cost& c, const G& g, const Rel& rel, const Unrel& unrel, double cp, double cf,
                   const std::vector<double>& grid, double ml, const Poll& poll) {
  const double t_star = grid_minimum_on_scale(g, grid, c.g, ml);
  const ReplacementVerdict verdict = replacement_verdict(rel, unrel, cp, cf, t_star, grid, c.g, ml, poll);
  c.pays = verdict.pays;
  c.run_to_failure = verdict.run_to_failure;
  if (!c.pays) return;
  c.t_star = t_star;
  c.g_star = g(t_star);
}

}  // namespace qcore::degradation
