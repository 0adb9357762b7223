// Minimisers and a root finder that follow scipy.optimize step for step, so
// that a C++ search visits the same points, takes the same number of steps and
// stops at the same place as the scipy call it replaces.
//
// Objectives are plain C++ callables; an exception thrown by an objective
// passes through unchanged (no partial result). Errors that scipy raises are
// thrown as the qcore class of the same Python type, with scipy's text.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qcore::num {

using Objective = std::function<double(const std::vector<double>&)>;
using ScalarFunction = std::function<double(double)>;

// ---------------------------------------------------------------------------
// Nelder-Mead: scipy.optimize.minimize(f, x0, method="Nelder-Mead", options=...)
//
// * Initial simplex: x0, then for each coordinate k a copy of x0 with x0[k]
//   multiplied by 1.05 (set to 0.00025 where it is 0); or initial_simplex.
// * Coefficients reflection 1, expansion 2, contraction 0.5, shrink 0.5; with
//   adaptive, 1, 1 + 2/n, 0.75 - 1/(2n), 1 - 1/n.
// * Stops when every vertex is within xatol of the best one in every
//   coordinate and every vertex value within fatol of the best value (a NaN
//   value never passes), or when fcalls reaches maxfev or the iteration count
//   reaches maxiter. maxfev stops even in the middle of an iteration: the
//   evaluation that would pass the limit is not made, and that iteration is
//   not counted.
// * Limits: both absent -> 200*n each; one absent -> unlimited (+inf), unless
//   the other one is +inf, then 200*n. Values may be +inf.
// * bounds: x0 is clipped; simplex vertices above an upper bound are reflected
//   inside and clipped; every trial point is clipped. As minimize checks
//   them: ValueError "An upper bound is less than the corresponding lower
//   bound.", then "The number of bounds is not compatible with the length of
//   `x0`." (scipy's warning for an x0 outside the bounds has no counterpart
//   here.)
// * Vertices are ordered by value after every iteration (numpy.argsort), NaN
//   values last. numpy's default sort orders equal values differently on
//   different CPUs (SIMD sorting networks on x86), so when the values hold a
//   tie or a NaN the order is taken from the installed argsort backend, which
//   the binding layer points at numpy.argsort itself; without ties, or with no
//   backend installed, a stable sort gives the same order.
// Result: x (best vertex), fun, nit, nfev, status (0 success, 1 maxfev,
// 2 maxiter), success, message (scipy's text), and the final simplex.
struct Bounds {
  std::vector<double> lb, ub;  // per coordinate (or one for all); -inf/+inf for none
};

struct NelderMeadOptions {
  std::optional<double> maxiter;  // absent: scipy's default rule above
  std::optional<double> maxfev;
  double xatol = 1e-4;
  double fatol = 1e-4;
  bool adaptive = false;
  std::optional<Bounds> bounds;
  std::vector<std::vector<double>> initial_simplex;  // empty: built from x0
};

struct NelderMeadResult {
  std::vector<double> x;
  double fun = 0.0;
  long long nit = 0;
  long long nfev = 0;
  int status = 0;
  bool success = false;
  std::string message;
  std::vector<std::vector<double>> final_simplex;
  std::vector<double> final_values;
};

// The order numpy.argsort gives to values[0..n) (default kind), written to
// order. Installed by the binding layer; called only when values tie.
using ArgsortBackend = void (*)(const double* values, std::size_t n, std::size_t* order);
void set_argsort_backend(ArgsortBackend backend);

NelderMeadResult minimize_nelder_mead(const Objective& f, const std::vector<double>& x0,
                                      const NelderMeadOptions& options = {});

// ---------------------------------------------------------------------------
// Scalar minimisation results (minimize_scalar): x, fun, nit, nfev, status,
// success and scipy's message.
struct ScalarMinResult {
  double x = 0.0;
  double fun = 0.0;
  long long nit = 0;
  long long nfev = 0;
  int status = 0;
  bool success = false;
  std::string message;
};

// scipy.optimize.minimize_scalar(f, bounds=(lo, hi), method="bounded",
// options={"xatol": xatol, "maxiter": maxiter}): Brent's bounded search
// (golden section with parabolic steps). The first point is
// lo + 0.381966...*(hi - lo). Stops when |x - mid| <= 2*tol1 - (b - a)/2 with
// tol1 = sqrt(2.2e-16)*|x| + xatol/3, or after maxiter evaluations (status 1).
// status 2 when the end point or a value is NaN. nit = nfev = evaluations.
// ValueError "Optimization bounds must be finite scalars." for a non-finite
// bound and "The lower bound exceeds the upper bound." for lo > hi.
struct BoundedOptions {
  double xatol = 1e-5;
  long long maxiter = 500;
};
ScalarMinResult minimize_scalar_bounded(const ScalarFunction& f, double lo, double hi,
                                        const BoundedOptions& options = {});

// scipy.optimize.minimize_scalar(f, bracket=(xa, xb, xc), options={"xtol": xtol})
// (method "brent", or tol=xtol): Brent's method from a three-point bracket.
// The ends may come in either order; the three values are evaluated in the
// order xa, xb, xc (after ordering the ends), 3 evaluations. ValueError with
// scipy's texts when xa < xb < xc fails or f(xb) is not below both f(xa) and
// f(xc); ValueError "tolerance should be >= 0, got <xtol>" for a negative xtol.
// Convergence: |x - mid| < 2*tol1 - (b - a)/2 with tol1 = xtol*|x| + 1e-11.
// nit counts iterations, nfev evaluations (including the 3 of the bracket).
// success: nit < maxiter and neither x nor fun is NaN.
struct BrentOptions {
  double xtol = 1.48e-8;
  long long maxiter = 500;
};
ScalarMinResult minimize_scalar_brent(const ScalarFunction& f, double xa, double xb, double xc,
                                      const BrentOptions& options = {});

// ---------------------------------------------------------------------------
// scipy.optimize.brentq(f, a, b, xtol, rtol, maxiter, full_output=True, disp):
// Brent's root finder on a sign-change bracket (inverse quadratic / secant
// steps, bisection fall-back). Evaluates f(a) then f(b); a zero value at either
// end is returned at once (iterations 0). Errors, in scipy's order and texts:
//   ValueError "xtol too small (<xtol:g> <= 0)", "rtol too small (<rtol:g> < <4eps:g>)",
//   "maxiter must be >= 0";
//   ValueError "The function value at x=<x> is NaN; solver cannot continue."
//   at the first NaN value;
//   ValueError "f(a) and f(b) must have different signs" when the signs
//   (sign bits) of f(a) and f(b) agree;
//   RuntimeError "Failed to converge after <n> iterations." when maxiter
//   iterations pass without convergence and disp is true (with disp false the
//   last iterate is returned with converged false).
// Convergence: f(x) == 0 or half the bracket below (xtol + rtol*|x|)/2.
struct BrentqOptions {
  double xtol = 2e-12;
  double rtol = 8.881784197001252e-16;  // 4 * machine epsilon
  long long maxiter = 100;
  bool disp = true;
};
struct RootResult {
  double root = 0.0;
  long long iterations = 0;
  long long function_calls = 0;
  bool converged = false;
  std::string flag;  // "converged" or "convergence error"
};
RootResult brentq(const ScalarFunction& f, double a, double b, const BrentqOptions& options = {});

}  // namespace qcore::num
