#include "qcore/yelmund/yelmund.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/numerics/npy.hpp"

namespace qcore::yelmund {

namespace {

[[noreturn]] void refuse(const char* key) { throw Refusal::unformatted(key); }

bool all_finite(const Vec& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

double r2(const Vec& y, const Vec& y_fit) {
  const std::size_t n = y.size();
  Vec res(n), dev(n);
  const double m = npy::mean(y);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = y[i] - y_fit[i];
    const double d = y[i] - m;
    res[i] = e * e;
    dev[i] = d * d;
  }
  const double ss_res = npy::sum(res);
  const double ss_tot = npy::sum(dev);
  if (ss_tot > 0) return 1.0 - ss_res / ss_tot;
  return 1.0;
}

Vec survivor_grid(const Quadratic& q, double step, double t_max) {
  Vec grid{0.0};
  const double limit = t_max * 10;
  for (;;) {
    const double g = grid.back();
    if (!(q(g + step) > 0 && g < limit)) break;
    if (grid.size() >= kMaxGridPoints)
      throw Refusal("estimate.yelmund.integration_grid_too_long",
                    {Field{step}, Field{static_cast<long long>(kMaxGridPoints)}});
    grid.push_back(g + step);
  }
  return grid;
}

Result fit(const Input& in) {
  const Vec& t = in.times;
  const Vec& y = in.ns;
  const std::size_t n = t.size();

  if (n != y.size() || n < 4) refuse("estimate.yelmund.need_aligned_time_and");
  // Non-finite times would pass a difference test (an infinite last time) and
  // poison the fit; they are refused with the ordering key.
  if (!all_finite(t)) refuse("estimate.yelmund.times_must_be_strictly");
  for (std::size_t i = 1; i < n; ++i)
    if (!(t[i] - t[i - 1] > 0)) refuse("estimate.yelmund.times_must_be_strictly");
  if (!all_finite(y)) refuse("estimate.yelmund.survivors_must_be_non");
  for (std::size_t i = 0; i < n; ++i)
    if (y[i] < 0) refuse("estimate.yelmund.survivors_must_be_non");
  for (std::size_t i = 1; i < n; ++i)
    if (y[i] - y[i - 1] > 0) refuse("estimate.yelmund.survivors_must_be_non");

  const double y_max = *std::max_element(y.begin(), y.end());
  const double n0 = in.n0 ? *in.n0 : y_max;
  if (!(n0 > 0) || !std::isfinite(n0)) refuse("estimate.yelmund.n_must_be_positive");
  if (n0 < y_max) refuse("estimate.yelmund.n_cannot_be_smaller");
  if (!(in.step > 0) || !std::isfinite(in.step)) refuse("estimate.yelmund.integration_step_must_be");
  if (in.target_time && !(*in.target_time > 0)) refuse("estimate.yelmund.target_time_must_be");

  Result out;
  out.times = t;
  out.ns = y;
  out.n0 = n0;

  // The fit on the times divided by the power of 2 at the largest of them:
  // numpy's own column scaling makes that an exact change of unit (the same
  // digits), while times near the top of the doubles, whose squares
  // overflow, are fitted all the same.
  int e = 0;
  std::frexp(std::max(std::fabs(t.front()), std::fabs(t.back())), &e);
  Vec ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = std::ldexp(t[i], -e);
  const Vec coef = npy::polyfit(ts, y, 2);
  const Quadratic q(coef[0], coef[1], coef[2], e);
  out.fit = q;
  // A fitted count at time 0 that is not positive leaves no reliability to
  // integrate: the hazard path would divide by it at the first grid point.
  if (!(q.c > 0)) throw Refusal("estimate.yelmund.fitted_survivor_count_at", {Field{q.c}});

  Vec y_fit(n);
  for (std::size_t i = 0; i < n; ++i) y_fit[i] = q.horner(t[i]);
  out.r2 = r2(y, y_fit);
  if (out.r2 < 0.6) out.warnings.push_back({"estimate.yelmund.regression_r_f_the", {Field{out.r2}}});

  const double t_max = *std::max_element(t.begin(), t.end());
  Vec grid = survivor_grid(q, in.step, t_max);
  if (grid.size() < 3) refuse("estimate.yelmund.fitted_survivor_curve_dies");
  out.stop_t = grid.back();
  out.capped = q(out.stop_t + in.step) > 0;
  if (out.capped) out.warnings.push_back({"estimate.yelmund.fitted_survivor_curve_never", {Field{out.stop_t}}});

  auto r_fit = [&](double x) { return std::min(q(x) / n0, 1.0); };
  const std::size_t m = grid.size();
  Vec r12(m), r3(m);
  double h = 0.0, lam_prev = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double x = grid[i];
    r12[i] = r_fit(x);
    const double lam = q.rate(x);
    if (i > 0) h = h + (lam + lam_prev) / 2.0 * (grid[i] - grid[i - 1]);
    lam_prev = lam;
    r3[i] = std::exp(-h);
  }
  out.mtbf12 = npy::trapezoid(r12, grid);
  out.mtbf3 = npy::trapezoid(r3, grid);

  if (in.target_time) {
    const double tt = *in.target_time;
    if (tt <= out.stop_t) {
      out.r_at_target = std::make_pair(std::max(r_fit(tt), 0.0), npy::interp(tt, grid, r3));
    } else {
      out.warnings.push_back({"estimate.yelmund.r_g_not_reported", {in.target_field, Field{out.stop_t}}});
    }
  }
  out.grid = std::move(grid);
  out.r3 = std::move(r3);
  return out;
}

}  // namespace qcore::yelmund
