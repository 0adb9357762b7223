// The hazard object's numerical core: the interface of a hazard law built in
// C++ (evaluated elementwise on arrays of times), the inversion of the
// cumulative hazard, and the pieces of the validity gate (scan grid, the
// checks of lambda and H, the MTTF preview). The Python-visible object lives
// in the binding layer; laws given as Python callables reach these routines
// through std::function callbacks.
#pragma once
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qcore::hazard {

// 1 + 1e-12: relative tolerance at the right end of a domain or a table.
constexpr double kEndTolerance = 1.000000000001;

// A hazard law in C++: hazard rate and cumulative hazard, element by element.
// Either may throw a Refusal for times it does not accept.
class Law {
 public:
  virtual ~Law() = default;
  virtual void hazard(const double* t, double* out, std::size_t n) const = 0;
  virtual void cumulative(const double* t, double* out, std::size_t n) const = 0;
  // Reliability: exp(-H), unless the law has a direct one.
  virtual void reliability(const double* t, double* out, std::size_t n) const {
    cumulative(t, out, n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(-out[i]);
  }
};

using ScalarFn = std::function<double(double)>;

// The time r in [0, T_max] with H(r) = v: 0 for v <= 0, +inf for v > h_top
// (h_top = H(T_max)), else brentq on H(r) - v over [0, T_max] (xtol 1e-14,
// rtol 4 eps, 100 iterations; its own errors; repeated on the relative step
// alone for a time below 0.01 or where the residual fails, so that times in
// small units keep their digits), then checks the residual:
// Refusal "core.hazard.h_inversion_residual_e" (residual) above
// 1e-12 * max(1, v), "core.hazard.renewal_computation_produced_a" when the
// residual, or v itself, is NaN or infinite.
double invert_cumulative(const ScalarFn& H, double v, double T_max, double h_top);

// 8001 equally spaced points on [0, T_max] joined with the breaks, sorted
// without duplicates, then joined with every midpoint of neighbours and
// sorted again without duplicates (16001 points without breaks).
std::vector<double> scan_grid(double T_max, const std::vector<double>& breaks);

// A failing check of the gate: the catalogue key of the check and, when
// ranged, the first and last grid point where it fails.
struct CheckLine {
  std::string key;
  bool ranged = true;
  double lo = 0.0, hi = 0.0;
};

// First batch: lambda finite ("core.hazard.t_finite") and lambda >= 0
// ("core.hazard.t"). A lambda that is not finite at t = 0 only, with
// |H(0)| <= 1e-12 and H finite on the grid, is a lawful divergence:
// divergent_at_zero is set and no line is reported for it.
std::vector<CheckLine> rate_checks(const std::vector<double>& grid, const std::vector<double>& lam,
                                   const std::vector<double>& H, double h0, bool& divergent_at_zero);

// Second batch: H(0) = 0 ("core.hazard.block_rejected_h_fails", no range),
// H finite ("core.hazard.h_t_finite"), H non-decreasing
// ("core.hazard.h_t_nondecreasing") and R = exp(-H) non-increasing
// ("core.hazard.r_t_nonincreasing") to within 1e-12 scaled by the largest H
// above 1. A NaN fails every check it takes part in.
std::vector<CheckLine> cumulative_checks(const std::vector<double>& grid, const std::vector<double>& H, double h0);

// Where the curve is over far inside the domain (its median below
// T_max / 1024), the times at which H reaches ln 2 * 2^k, k = 0..10 (up to H
// of 710, past which R is below the doubles), within the domain: break
// points that put the integral of R on the curve's own scale, which a rule
// over the whole domain does not see (a mean life of 1000 h on a domain of
// 1e9 h read 1e-291). Empty otherwise, so that ordinary domains keep their
// integration. median is the time at which H reaches ln 2 (inf when it does
// not within the domain).
std::vector<double> scale_cuts(const ScalarFn& H, double T_max, double h_top, double median);

// The integral of exp(-H) over [0, T_max] by QUADPACK (relative tolerance
// 1e-13, absolute 1e-13 times the smaller of 1 and the curve's scale, the
// least of T_max and the median, so that a mean life in small units keeps its
// digits; max(200, 2n + 2) subintervals), the breaks strictly inside the
// domain, in their order, as break points.
double preview_mttf(const ScalarFn& H, double T_max, const std::vector<double>& breaks, double median);

// The same integral for a law built in C++ whose H is smooth between its
// breaks (the cubic pieces of a table, the segments of a piecewise law):
// an adaptive Gauss-Kronrod rule on each piece between neighbouring breaks
// (relative 1e-14), the pieces added with compensation. Linear in the
// number of breaks, where QUADPACK given them all as break points is
// quadratic (a 10^5-row table took 8 s, 10^6 rows minutes); answers Ctrl-C.
double piecewise_mttf(const Law& law, double T_max, const std::vector<double>& breaks);

}  // namespace qcore::hazard
