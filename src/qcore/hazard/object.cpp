#include "qcore/hazard/object.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/bits.hpp"
#include "qcore/numerics/kronrod.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/quad.hpp"

namespace qcore::hazard {

namespace {
using num::bits_of;
using num::double_of;

// Bisection of a bracket 0 <= lo < hi with g(lo) < 0 <= g(hi) (a NaN value
// counts as the upper side) down to the tolerance. The halving is of the
// doubles between the ends, by their bit patterns (which order the
// non-negative doubles), so at most 64 halvings reach neighbouring doubles
// whatever the bracket's width and the shape of g. Returns the end with the
// smaller |g|.
template <class G>
double bisect_doubles(const G& g, double lo, double hi, double glo, double ghi,
                      double xtol, double rtol) {
  while (!(hi - lo < xtol + rtol * hi)) {
    const std::uint64_t a = bits_of(lo), b = bits_of(hi);
    if (b - a <= 1) break;
    const double mid = double_of(a + (b - a) / 2);
    const double gm = g(mid);
    if (gm < 0.0) {
      lo = mid;
      glo = gm;
    } else {
      hi = mid;
      ghi = gm;
    }
  }
  return std::fabs(glo) < std::fabs(ghi) ? lo : hi;
}
}  // namespace

double invert_cumulative(const ScalarFn& H, double v, double T_max, double h_top) {
  if (std::isnan(v)) throw Refusal("core.hazard.renewal_computation_produced_a");
  if (v <= 0.0) return 0.0;
  if (v > h_top) return std::numeric_limits<double>::infinity();
  auto g = [&](double tau) { return H(tau) - v; };
  auto search = [&](double xtol) {
    num::BrentqOptions opt;
    opt.xtol = xtol;
    opt.rtol = 4 * std::numeric_limits<double>::epsilon();
    opt.maxiter = 100;
    opt.disp = false;
    try {
      const num::RootResult found = num::brentq(g, 0.0, T_max, opt);
      // Brent's steps can crawl where H is flat to rounding (a law whose H
      // stays 0 near t = 0 in doubles, asked for a tiny v): bisection then
      // finishes the search, which always ends.
      if (found.converged) return found.root;
      return bisect_doubles(g, 0.0, T_max, g(0.0), h_top - v, opt.xtol, opt.rtol);
    } catch (const ValueError&) {
      // No sign change: H already reaches v at 0 (H(0) a hair above 0), so the
      // time sought is 0; or a NaN value of H, which the residual below refuses.
      return g(0.0) > 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    }
  };
  const double tol = 1e-12 * std::max(1.0, v);
  double r = search(1e-14);
  double residual = std::fabs(H(r) - v);
  // Below 0.01 the absolute step of 1e-14 is more than 1e-12 of the time (a
  // law in small units, a tiny v): the search is repeated on the relative
  // step alone, so that the time keeps its own digits (and its residual).
  if (!(residual <= tol) || r < 0.01) {
    r = search(std::numeric_limits<double>::denorm_min());
    residual = std::fabs(H(r) - v);
  }
  if (!(residual <= tol)) {
    if (std::isfinite(residual)) throw Refusal("core.hazard.h_inversion_residual_e", {residual});
    throw Refusal("core.hazard.renewal_computation_produced_a");
  }
  return r;
}

std::vector<double> scan_grid(double T_max, const std::vector<double>& breaks) {
  std::vector<double> g = npy::linspace(0.0, T_max, 8001);
  g.insert(g.end(), breaks.begin(), breaks.end());
  g = npy::unique(g);
  const std::size_t n = g.size();
  for (std::size_t i = 0; i + 1 < n; ++i) g.push_back((g[i] + g[i + 1]) / 2.0);
  return npy::unique(g);
}

namespace {
// Appends a ranged line for the flagged grid points, if any.
void report(std::vector<CheckLine>& lines, const std::vector<double>& grid, const std::vector<char>& mask,
            const char* key) {
  std::size_t first = mask.size(), last = 0;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) {
      if (first == mask.size()) first = i;
      last = i;
    }
  if (first == mask.size()) return;
  lines.push_back({key, true, grid[first], grid[last]});
}
}  // namespace

std::vector<CheckLine> rate_checks(const std::vector<double>& grid, const std::vector<double>& lam,
                                   const std::vector<double>& H, double h0, bool& divergent_at_zero) {
  const std::size_t n = grid.size();
  std::vector<CheckLine> lines;
  std::vector<char> bad(n, 0);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(lam[i])) {
      bad[i] = 1;
      ++count;
    }
  const bool h0_zero = std::fabs(h0) <= 1e-12;
  if (count == 1 && bad[0] && h0_zero && std::all_of(H.begin(), H.end(), [](double h) { return std::isfinite(h); })) {
    divergent_at_zero = true;
    bad[0] = 0;
  }
  report(lines, grid, bad, "core.hazard.t_finite");
  std::vector<char> negative(n, 0);
  for (std::size_t i = 0; i < n; ++i) negative[i] = std::isfinite(lam[i]) && lam[i] < 0.0;
  report(lines, grid, negative, "core.hazard.t");
  return lines;
}

std::vector<CheckLine> cumulative_checks(const std::vector<double>& grid, const std::vector<double>& H, double h0) {
  const std::size_t n = grid.size();
  std::vector<CheckLine> lines;
  if (!(std::fabs(h0) <= 1e-12)) lines.push_back({"core.hazard.block_rejected_h_fails", false, 0.0, 0.0});

  std::vector<char> mask(n, 0);
  for (std::size_t i = 0; i < n; ++i) mask[i] = !std::isfinite(H[i]);
  report(lines, grid, mask, "core.hazard.h_t_finite");

  double hmax = std::numeric_limits<double>::quiet_NaN();
  for (double h : H)
    if (!std::isnan(h) && !(h <= hmax)) hmax = h;
  const double tol = hmax > 1.0 ? 1e-12 * hmax : 1e-12;

  std::fill(mask.begin(), mask.end(), 0);
  for (std::size_t i = 1; i < n; ++i)
    mask[i] = std::isnan(H[i]) || std::isnan(H[i - 1]) || H[i] - H[i - 1] < -tol;
  report(lines, grid, mask, "core.hazard.h_t_nondecreasing");

  std::fill(mask.begin(), mask.end(), 0);
  double prev = n ? std::exp(-H[0]) : 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double r = std::exp(-H[i]);
    mask[i] = std::isnan(r) || std::isnan(prev) || r - prev > tol;
    prev = r;
  }
  report(lines, grid, mask, "core.hazard.r_t_nonincreasing");
  return lines;
}

std::vector<double> scale_cuts(const ScalarFn& H, double T_max, double h_top, double median) {
  std::vector<double> cuts;
  if (!(median < T_max / 1024.0)) return cuts;
  double level = 0.6931471805599453;
  for (int k = 0; k <= 10 && level <= h_top; ++k, level *= 2.0)
    cuts.push_back(invert_cumulative(H, level, T_max, h_top));
  return cuts;
}

double preview_mttf(const ScalarFn& H, double T_max, const std::vector<double>& breaks, double median) {
  num::QuadOptions qo;
  qo.epsabs = 1e-13 * std::min({1.0, T_max, median});
  qo.epsrel = 1e-13;
  for (double b : breaks)
    if (0.0 < b && b < T_max) qo.points.push_back(b);
  qo.limit = static_cast<int>(std::max<std::size_t>(200, 2 * qo.points.size() + 2));
  return num::quad([&](double tau) { return std::exp(-H(tau)); }, 0.0, T_max, qo).value;
}

double piecewise_mttf(const Law& law, double T_max, const std::vector<double>& breaks) {
  std::vector<double> cuts{0.0};
  for (double b : breaks)
    if (0.0 < b && b < T_max) cuts.push_back(b);
  cuts.push_back(T_max);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  auto r = [&law](double t) {
    double h = 0.0;
    law.cumulative(&t, &h, 1);
    return std::exp(-h);
  };
  // Neumaier's compensated sum of the pieces.
  double sum = 0.0, carry = 0.0;
  InterruptCheck interrupt(64);
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    interrupt.poll();
    const double v = num::kronrod15(r, cuts[i], cuts[i + 1], 0.0, 1e-14, 20);
    const double t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  return sum + carry;
}

}  // namespace qcore::hazard
