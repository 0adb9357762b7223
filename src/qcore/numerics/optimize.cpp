// Ports of scipy.optimize's Nelder-Mead, bounded Brent, bracketed Brent and
// brentq. The order of floating-point operations follows scipy's code line by
// line (numpy's element-wise array arithmetic is the same scalar arithmetic),
// so iterates agree bit for bit.
#include "qcore/numerics/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "qcore/errors.hpp"
#include "qcore/numerics/pyformat.hpp"

namespace qcore::num {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// np.clip(x, lo, hi) for one element: NaN stays NaN.
double clip(double x, double lo, double hi) {
  if (std::isnan(x)) return x;
  // std::max and std::min return their first argument when a comparison involves NaN, so without
  // this test a NaN bound would be ignored instead of spreading to the result.
  if (std::isnan(lo) || std::isnan(hi)) return kNaN;
  return std::min(std::max(x, lo), hi);
}

void clip(std::vector<double>& x, const Bounds& b) {
  for (size_t i = 0; i < x.size(); ++i) x[i] = clip(x[i], b.lb[i], b.ub[i]);
}

// np.max of |values| with NaN propagation.
double nan_max(double acc, double v) {
  // std::max(acc, NaN) would return acc and hide the NaN. It has to survive so that the
  // convergence test on the spread comes out false.
  if (std::isnan(acc) || std::isnan(v)) return kNaN;
  return std::max(acc, v);
}

// Ascending order, NaN last, ties keep their order.
bool less_nan_last(double a, double b) {
  // NaN is less than nothing, not even another NaN, which keeps this a strict weak ordering as
  // std::stable_sort requires. A bare a < b would make NaN equivalent to every number and break
  // that.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Thrown by the counting wrapper inside minimize_nelder_mead when the evaluation limit is reached,
// and caught there. It is a type of its own so that exceptions from the objective are not
// swallowed with it.
struct MaxFevReached {};

// While this is null, sort_simplex uses the stable sort even for ties and NaN.
ArgsortBackend g_argsort = nullptr;

bool has_tie_or_nan(const std::vector<double>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) return true;
    for (size_t j = i + 1; j < v.size(); ++j)
      if (v[i] == v[j]) return true;
  }
  return false;
}

}  // namespace

void set_argsort_backend(ArgsortBackend backend) { g_argsort = backend; }

// Builds N + 1 vertices, evaluates them, then repeatedly replaces the worst one by a reflected,
// expanded or contracted point, or shrinks all of them towards the best. Between passes the
// simplex is sorted by value: sim[0] is the best vertex, sim[N] the worst, and fsim[k] belongs to
// sim[k]. Code that moves a vertex must keep that pairing. Evaluations go through func, which
// enforces the limit.
NelderMeadResult minimize_nelder_mead(const Objective& f, const std::vector<double>& x0_in,
                                      const NelderMeadOptions& opt) {
  std::vector<double> x0 = x0_in;
  const bool have_bounds = opt.bounds.has_value();
  Bounds bounds;
  if (have_bounds) {
    bounds = *opt.bounds;
    // minimize's own checks, which come before the method's: crossed bounds,
    // then their number.
    for (size_t i = 0; i < std::min(bounds.lb.size(), bounds.ub.size()); ++i)
      if (bounds.ub[i] < bounds.lb[i])
        throw ValueError("An upper bound is less than the corresponding lower bound.");
    // One pair of bounds serves every coordinate (numpy broadcasting).
    if (bounds.lb.size() == 1) bounds.lb.assign(x0.size(), bounds.lb[0]);
    if (bounds.ub.size() == 1) bounds.ub.assign(x0.size(), bounds.ub[0]);
    // Past this check lb and ub have one entry per coordinate, which clip relies on when it
    // indexes them by position in x.
    if (bounds.lb.size() != x0.size() || bounds.ub.size() != x0.size())
      throw ValueError("The number of bounds is not compatible with the length of `x0`.");
    clip(x0, bounds);
  }

  double rho, chi, psi, sigma;
  if (opt.adaptive) {
    const double dim = static_cast<double>(x0.size());
    rho = 1;
    // Two dimensions reproduce the fixed set below (2, 0.5, 0.5); four give expansion 1.5,
    // contraction 0.625 and shrink 0.75.
    chi = 1 + 2 / dim;
    psi = 0.75 - 1 / (2 * dim);
    sigma = 1 - 1 / dim;
  } else {
    rho = 1;
    chi = 2;
    psi = 0.5;
    sigma = 0.5;
  }
  const double nonzdelt = 0.05;
  const double zdelt = 0.00025;

  std::vector<std::vector<double>> sim;
  size_t N;
  if (opt.initial_simplex.empty()) {
    N = x0.size();
    sim.push_back(x0);
    for (size_t k = 0; k < N; ++k) {
      std::vector<double> y = x0;
      // x0 = (2, 0) gives the vertices (2, 0), (2.1, 0) and (2, 0.00025). A relative step from
      // zero would leave the vertex equal to x0 and the simplex flat.
      if (y[k] != 0)
        y[k] = (1 + nonzdelt) * y[k];
      else
        y[k] = zdelt;
      sim.push_back(y);
    }
  } else {
    sim = opt.initial_simplex;
    const size_t rows = sim.size();
    const size_t cols = sim[0].size();
    for (const auto& r : sim)
      if (r.size() != cols) throw ValueError("`initial_simplex` should be an array of shape (N+1,N)");
    if (rows != cols + 1) throw ValueError("`initial_simplex` should be an array of shape (N+1,N)");
    // With a given simplex x0 supplies only its length; its values do not enter the search.
    if (x0.size() != cols) throw ValueError("Size of `initial_simplex` is not consistent with `x0`");
    N = cols;
  }
  const double Nd = static_cast<double>(N);

  // The limits are doubles so that +inf can mean unlimited; the integer counters are converted
  // before each comparison.
  double maxiter, maxfun;
  if (!opt.maxiter && !opt.maxfev) {
    maxiter = maxfun = Nd * 200;
  } else if (!opt.maxiter) {
    maxfun = *opt.maxfev;
    // maxfev = 100 leaves the iterations unlimited, while maxfev = +inf with N = 3 sets maxiter to
    // 600, so that one finite limit remains.
    maxiter = (maxfun == kInf) ? Nd * 200 : kInf;
  } else if (!opt.maxfev) {
    maxiter = *opt.maxiter;
    maxfun = (maxiter == kInf) ? Nd * 200 : kInf;
  } else {
    maxiter = *opt.maxiter;
    maxfun = *opt.maxfev;
  }

  if (have_bounds) {
    for (auto& v : sim)
      for (size_t i = 0; i < N; ++i) {
        // With x0 on an upper bound of 1, the 5% step to 1.05 is reflected to 0.95; clipping alone
        // would put it back on x0 and flatten the simplex. The clip afterwards handles reflections
        // that overshoot the lower bound.
        if (v[i] > bounds.ub[i]) v[i] = 2 * bounds.ub[i] - v[i];
        v[i] = clip(v[i], bounds.lb[i], bounds.ub[i]);
      }
  }

  // Vertices that are never evaluated keep +inf and so sort behind finite values.
  std::vector<double> fsim(N + 1, kInf);
  long long fcalls = 0;
  auto func = [&](const std::vector<double>& x) {
    // Tested before the count rises: maxfun = 5 permits five calls and throws on the sixth.
    if (static_cast<double>(fcalls) >= maxfun) throw MaxFevReached{};
    ++fcalls;
    return f(x);
  };
  // Reordering buffers, allocated once: the vertices are moved (their
  // storage swapped), never copied.
  std::vector<size_t> order(N + 1);
  std::vector<std::vector<double>> sim2(N + 1);
  std::vector<double> fsim2(N + 1);
  auto sort_simplex = [&]() {
    if (g_argsort && has_tie_or_nan(fsim)) {
      g_argsort(fsim.data(), fsim.size(), order.data());
    } else {
      std::iota(order.begin(), order.end(), size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return less_nan_last(fsim[a], fsim[b]); });
    }
    for (size_t k = 0; k <= N; ++k) {
      // Relies on order being a permutation, so that each vertex is swapped out exactly once. A
      // repeated index would fetch a stale buffer from sim2.
      sim2[k].swap(sim[order[k]]);
      fsim2[k] = fsim[order[k]];
    }
    sim.swap(sim2);
    fsim.swap(fsim2);
  };

  try {
    // If the limit is hit here, the remaining values stay +inf, the main loop is skipped and the
    // result has status 1.
    for (size_t k = 0; k < N + 1; ++k) fsim[k] = func(sim[k]);
  } catch (const MaxFevReached&) {
  }
  // scipy sorts the first simplex twice (once in a finally clause, once
  // after it); numpy's unstable sort may reorder ties the second time.
  sort_simplex();
  sort_simplex();

  // Starts at 1, so maxiter = 10 allows at most nine passes, and nit is one more than the number
  // of completed passes.
  long long iterations = 1;
  std::vector<double> xbar(N), xr(N), xe(N), xc(N), xcc(N);
  // Each trial point combines the centroid and the worst vertex. The fixed coefficients give xr =
  // 2*xbar - worst, xe = 3*xbar - 2*worst, xc = 1.5*xbar - 0.5*worst and xcc = 0.5*xbar +
  // 0.5*worst.
  const double c_r1 = 1 + rho, c_r2 = rho;
  const double c_e1 = 1 + rho * chi, c_e2 = rho * chi;
  const double c_c1 = 1 + psi * rho, c_c2 = psi * rho;
  const double c_cc1 = 1 - psi, c_cc2 = psi;

  while (static_cast<double>(fcalls) < maxfun && static_cast<double>(iterations) < maxiter) {
    try {
      // Both spreads are measured from vertex 0, which is the best one only because the simplex
      // was sorted beforehand.
      double dx = -kInf;
      for (size_t j = 1; j <= N; ++j)
        for (size_t i = 0; i < N; ++i) dx = nan_max(dx, std::fabs(sim[j][i] - sim[0][i]));
      double df = -kInf;
      for (size_t j = 1; j <= N; ++j) df = nan_max(df, std::fabs(fsim[0] - fsim[j]));
      if (N == 0)  // the convergence test takes numpy's max of empty arrays
        throw ValueError("zero-size array to reduction operation maximum which has no identity");
      if (dx <= opt.xatol && df <= opt.fatol) break;

      // The centroid leaves out the worst vertex, row N.
      for (size_t i = 0; i < N; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < N; ++j) s += sim[j][i];
        xbar[i] = s / Nd;
      }
      // This is a reference into the simplex, so trial points must be computed before sim[N] is
      // overwritten.
      const std::vector<double>& worst = sim[N];
      for (size_t i = 0; i < N; ++i) xr[i] = c_r1 * xbar[i] - c_r2 * worst[i];
      if (have_bounds) clip(xr, bounds);
      const double fxr = func(xr);
      bool doshrink = false;

      // With sorted values 1, 3, 7, a reflected value of 0.5 tries the expansion, 2 is accepted as
      // it is, 5 tries a contraction on the reflected side and 8 one on the worst vertex's side. A
      // NaN fails each comparison and also ends in that last case.
      if (fxr < fsim[0]) {
        for (size_t i = 0; i < N; ++i) xe[i] = c_e1 * xbar[i] - c_e2 * worst[i];
        if (have_bounds) clip(xe, bounds);
        const double fxe = func(xe);
        // The expansion must beat the reflected point, not merely the best vertex; on a tie xr is
        // kept.
        if (fxe < fxr) {
          sim[N] = xe;
          fsim[N] = fxe;
        } else {
          sim[N] = xr;
          fsim[N] = fxr;
        }
      } else {
        if (fxr < fsim[N - 1]) {
          sim[N] = xr;
          fsim[N] = fxr;
        } else {
          if (fxr < fsim[N]) {
            for (size_t i = 0; i < N; ++i) xc[i] = c_c1 * xbar[i] - c_c2 * worst[i];
            if (have_bounds) clip(xc, bounds);
            const double fxc = func(xc);
            if (fxc <= fxr) {
              sim[N] = xc;
              fsim[N] = fxc;
            } else {
              doshrink = true;
            }
          } else {
            for (size_t i = 0; i < N; ++i) xcc[i] = c_cc1 * xbar[i] + c_cc2 * worst[i];
            if (have_bounds) clip(xcc, bounds);
            const double fxcc = func(xcc);
            if (fxcc < fsim[N]) {
              sim[N] = xcc;
              fsim[N] = fxcc;
            } else {
              doshrink = true;
            }
          }
          if (doshrink) {
            for (size_t j = 1; j <= N; ++j) {
              // sim[0] stays fixed and keeps its value, so a full shrink costs N evaluations.
              for (size_t i = 0; i < N; ++i) sim[j][i] = sim[0][i] + sigma * (sim[j][i] - sim[0][i]);
              if (have_bounds) clip(sim[j], bounds);
              fsim[j] = func(sim[j]);
            }
          }
        }
      }
      iterations += 1;
    } catch (const MaxFevReached&) {
    }
    // Also runs after an interrupted iteration, so sim[0] is the best vertex when the loop ends.
    // The convergence break skips it, but the order from the previous sort still holds then.
    sort_simplex();
  }

  NelderMeadResult r;
  r.x = sim[0];
  // One NaN among the vertex values makes fun NaN, even when sim[0] itself has a finite value.
  double fval = kInf;
  for (double v : fsim) {
    if (std::isnan(v)) {
      fval = kNaN;
      break;
    }
    fval = std::min(fval, v);
  }
  r.fun = fval;
  // The convergence break occurs only while both counters are below their limits, so it ends in
  // status 0. When both limits are reached, status 1 wins.
  if (static_cast<double>(fcalls) >= maxfun) {
    r.status = 1;
    r.message = "Maximum number of function evaluations has been exceeded.";
  } else if (static_cast<double>(iterations) >= maxiter) {
    r.status = 2;
    r.message = "Maximum number of iterations has been exceeded.";
  } else {
    r.status = 0;
    r.message = "Optimization terminated successfully.";
  }
  r.success = r.status == 0;
  r.nit = iterations;
  r.nfev = fcalls;
  r.final_simplex = sim;
  r.final_values = fsim;
  return r;
}

// ---------------------------------------------------------------------------

namespace {
// np.sign
double np_sign(double x) {
  if (std::isnan(x)) return x;
  return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
}
// np.maximum: NaN if either is NaN.
double np_maximum(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  return a >= b ? a : b;
}
}  // namespace

// Narrows [a, b] around xf, the best point so far, with one evaluation per pass. nfc and fulc are
// earlier points kept for the parabola, and fx, fnfc and ffulc are the matching values, so point
// and value must move together. A pass steps to the parabola's minimum if that is acceptable, and
// otherwise takes a golden-section step into the larger side.
ScalarMinResult minimize_scalar_bounded(const ScalarFunction& func, double x1, double x2,
                                        const BoundedOptions& opt) {
  const double xatol = opt.xatol;
  const long long maxfun = opt.maxiter;
  if (!(std::isfinite(x1) && std::isfinite(x2))) throw ValueError("Optimization bounds must be finite scalars.");
  if (x1 > x2) throw ValueError("The lower bound exceeds the upper bound.");

  int flag = 0;
  const double sqrt_eps = std::sqrt(2.2e-16);
  const double golden_mean = 0.5 * (3.0 - std::sqrt(5.0));
  double a = x1, b = x2;
  double fulc = a + golden_mean * (b - a);
  double nfc = fulc, xf = fulc;
  double rat = 0.0, e = 0.0;
  double x = xf;
  double fx = func(x);
  long long num = 1;
  double fu = kInf;

  double ffulc = fx, fnfc = fx;
  double xm = 0.5 * (a + b);
  double tol1 = sqrt_eps * std::fabs(xf) + xatol / 3.0;
  double tol2 = 2.0 * tol1;

  // The test amounts to asking whether the end farther from xf is still more than tol2 away: for a
  // = 0, b = 10 and xf = 4 that distance is |4 - 5| + 5 = 6.
  while (std::fabs(xf - xm) > (tol2 - 0.5 * (b - a))) {
    bool golden = true;
    // e starts at 0, so the first pass is a golden-section step.
    if (std::fabs(e) > tol1) {
      golden = false;
      double r = (xf - nfc) * (fx - ffulc);
      double q = (xf - fulc) * (fx - fnfc);
      // The parabola's minimum lies at xf + p/q. Once q is made non-negative, the acceptance test
      // can multiply by q, and q = 0 fails it before any division.
      double p = (xf - fulc) * q - (xf - nfc) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::fabs(q);
      r = e;
      e = rat;
      // The step must be shorter than half the earlier step held in r and land strictly inside (a,
      // b); otherwise golden section takes over.
      if ((std::fabs(p) < std::fabs(0.5 * q * r)) && (p > q * (a - xf)) && (p < q * (b - xf))) {
        rat = (p + 0.0) / q;
        x = xf + rat;
        if (((x - a) < tol2) || ((b - x) < tol2)) {
          // Too close to an end, the step becomes tol1 towards the middle. The second term turns a
          // sign of 0 into +1, so the step does not vanish.
          double si = np_sign(xm - xf) + ((xm - xf) == 0 ? 1.0 : 0.0);
          rat = tol1 * si;
        }
      } else {
        golden = true;
      }
    }
    if (golden) {
      if (xf >= xm)
        e = a - xf;
      else
        e = b - xf;
      // For a = 0, b = 10 and xf = 3, e is 7 and rat about 2.67, so the next point is about 5.67.
      rat = golden_mean * e;
    }
    double si = np_sign(rat) + (rat == 0 ? 1.0 : 0.0);
    // Moves at least tol1 from xf, since values at closer points could differ by little more than
    // rounding.
    x = xf + si * np_maximum(std::fabs(rat), tol1);
    fu = func(x);
    num += 1;

    // With bracket (0, 10), xf = 4 and x = 6, a value no worse than fx raises a to 4, and a worse
    // one lowers b to 6.
    if (fu <= fx) {
      if (x >= xf)
        a = xf;
      else
        b = xf;
      fulc = nfc;
      ffulc = fnfc;
      nfc = xf;
      fnfc = fx;
      xf = x;
      fx = fu;
    } else {
      if (x < xf)
        a = x;
      else
        b = x;
      // The equality tests let a new point in while the remembered points still coincide, as they
      // do at the start.
      if ((fu <= fnfc) || (nfc == xf)) {
        fulc = nfc;
        ffulc = fnfc;
        nfc = x;
        fnfc = fu;
      } else if ((fu <= ffulc) || (fulc == xf) || (fulc == nfc)) {
        fulc = x;
        ffulc = fu;
      }
    }
    xm = 0.5 * (a + b);
    tol1 = sqrt_eps * std::fabs(xf) + xatol / 3.0;
    tol2 = 2.0 * tol1;
    // Checked before the loop condition, so a search that converges on its last permitted
    // evaluation still reports status 1.
    if (num >= maxfun) {
      flag = 1;
      break;
    }
  }
  // fu starts at +inf, so a search that never enters the loop is not flagged. NaN takes precedence
  // over status 1.
  if (std::isnan(xf) || std::isnan(fx) || std::isnan(fu)) flag = 2;

  ScalarMinResult res;
  res.x = xf;
  res.fun = fx;
  res.status = flag;
  res.success = flag == 0;
  res.message = flag == 0 ? "Solution found."
                : flag == 1 ? "Maximum number of function calls reached."
                            : "NaN result encountered.";
  res.nfev = res.nit = num;
  return res;
}

// Works like the bounded search, with x, w and v in the roles of xf, nfc and fulc, but starts from
// the middle of a bracket whose three values are already known. The tolerance scales with |x|, and
// mintol keeps it positive when x or xtol is 0.
ScalarMinResult minimize_scalar_brent(const ScalarFunction& func, double xa, double xb, double xc,
                                      const BrentOptions& opt) {
  const double tol = opt.xtol;
  if (tol < 0) throw ValueError("tolerance should be >= 0, got " + float_repr(tol));
  if (xa > xc) std::swap(xa, xc);
  if (!((xa < xb) && (xb < xc)))
    throw ValueError("Bracketing values (xa, xb, xc) do not fulfill this requirement: (xa < xb) and (xb < xc)");
  const double fa = func(xa);
  const double fb = func(xb);
  const double fc = func(xc);
  // Written as a negated conjunction so that a NaN value is rejected as well.
  if (!((fb < fa) && (fb < fc)))
    throw ValueError(
        "Bracketing values (xa, xb, xc) do not fulfill this requirement: (f(xb) < f(xa)) and (f(xb) < f(xc))");
  long long funcalls = 3;

  const double mintol = 1.0e-11;
  const double cg = 0.3819660;
  double x = xb, w = xb, v = xb;
  double fw = fb, fv = fb, fx = fb;
  double a, b;
  if (xa < xc) {
    a = xa;
    b = xc;
  } else {
    a = xc;
    b = xa;
  }
  double deltax = 0.0;
  double rat = 0.0;
  long long iter = 0;
  while (iter < opt.maxiter) {
    const double tol1 = tol * std::fabs(x) + mintol;
    const double tol2 = 2.0 * tol1;
    const double xmid = 0.5 * (a + b);
    if (std::fabs(x - xmid) < (tol2 - 0.5 * (b - a))) break;
    if (std::fabs(deltax) <= tol1) {
      if (x >= xmid)
        deltax = a - x;
      else
        deltax = b - x;
      rat = cg * deltax;
    } else {
      double tmp1 = (x - w) * (fx - fv);
      double tmp2 = (x - v) * (fx - fw);
      double p = (x - v) * tmp2 - (x - w) * tmp1;
      tmp2 = 2.0 * (tmp2 - tmp1);
      if (tmp2 > 0.0) p = -p;
      tmp2 = std::fabs(tmp2);
      // Saves the older step before deltax takes the last one; the acceptance test needs it.
      const double dx_temp = deltax;
      deltax = rat;
      if ((p > tmp2 * (a - x)) && (p < tmp2 * (b - x)) && (std::fabs(p) < std::fabs(0.5 * tmp2 * dx_temp))) {
        rat = p * 1.0 / tmp2;
        const double u = x + rat;
        // This u only tests the distance to the ends; the point actually evaluated is formed below
        // from the possibly changed rat.
        if ((u - a) < tol2 || (b - u) < tol2) {
          if (xmid - x >= 0)
            rat = tol1;
          else
            rat = -tol1;
        }
      } else {
        if (x >= xmid)
          deltax = a - x;
        else
          deltax = b - x;
        rat = cg * deltax;
      }
    }
    double u;
    if (std::fabs(rat) < tol1) {
      if (rat >= 0)
        u = x + tol1;
      else
        u = x - tol1;
    } else {
      u = x + rat;
    }
    const double fu = func(u);
    funcalls += 1;
    // A tie counts as an improvement: u becomes the best point, and the old x and w move down to w
    // and v.
    if (fu > fx) {
      if (u < x)
        a = u;
      else
        b = u;
      if ((fu <= fw) || (w == x)) {
        v = w;
        w = u;
        fv = fw;
        fw = fu;
      } else if ((fu <= fv) || (v == x) || (v == w)) {
        v = u;
        fv = fu;
      }
    } else {
      if (u >= x)
        a = x;
      else
        b = x;
      v = w;
      w = x;
      x = u;
      fv = fw;
      fw = fx;
      fx = fu;
    }
    iter += 1;
  }

  ScalarMinResult res;
  res.x = x;
  res.fun = fx;
  res.nit = iter;
  res.nfev = funcalls;
  const bool nan = std::isnan(x) || std::isnan(fx);
  // A convergence break leaves iter below maxiter, which is how the two exits are told apart.
  res.success = iter < opt.maxiter && !nan;
  if (res.success) {
    res.message = "\nOptimization terminated successfully;\nThe returned value satisfies the termination criteria\n(using xtol = " +
                  float_repr(opt.xtol) + " )";
  } else if (nan) {
    res.message = "NaN result encountered.";
  } else {
    res.message = "\nMaximum number of iterations exceeded";
  }
  res.status = res.success ? 0 : (nan ? 2 : 1);
  return res;
}

// ---------------------------------------------------------------------------

RootResult brentq(const ScalarFunction& func, double xa, double xb, const BrentqOptions& opt) {
  const double xtol = opt.xtol, rtol = opt.rtol;
  const double min_rtol = 4 * std::numeric_limits<double>::epsilon();
  if (xtol <= 0) throw ValueError("xtol too small (" + float_g(xtol) + " <= 0)");
  if (rtol < min_rtol) throw ValueError("rtol too small (" + float_g(rtol) + " < " + float_g(min_rtol) + ")");
  if (opt.maxiter < 0) throw ValueError("maxiter must be >= 0");

  long long funcalls = 0;
  auto f = [&](double x) {
    const double fx = func(x);
    ++funcalls;
    if (std::isnan(fx))
      throw ValueError("The function value at x=" + float_repr(x) + " is NaN; solver cannot continue.");
    return fx;
  };

  RootResult r;
  // Reads funcalls at the moment it is called, so it must come after the last evaluation.
  auto done = [&](double root, long long iterations, bool converged) {
    r.root = root;
    r.iterations = iterations;
    r.function_calls = funcalls;
    r.converged = converged;
    r.flag = converged ? "converged" : "convergence error";
    return r;
  };

  // xcur is the current estimate, xpre the one before it and xblk the opposite end of the bracket;
  // spre and scur are the previous and current steps.
  double xpre = xa, xcur = xb;
  double xblk = 0., fblk = 0., spre = 0., scur = 0.;
  double fpre = f(xpre);
  double fcur = f(xcur);
  if (fpre == 0) return done(xpre, 0, true);
  if (fcur == 0) return done(xcur, 0, true);
  // Exact zeros have already returned, so the sign bit of a zero cannot mislead this test.
  if (std::signbit(fpre) == std::signbit(fcur)) throw ValueError("f(a) and f(b) must have different signs");

  long long iterations = 0;
  for (long long i = 0; i < opt.maxiter; ++i) {
    ++iterations;
    // When the last two points straddle the root, xpre becomes the opposite end and the step
    // history restarts. This holds on the first pass, so xblk is set before it is used.
    if (fpre != 0 && fcur != 0 && (std::signbit(fpre) != std::signbit(fcur))) {
      xblk = xpre;
      fblk = fpre;
      spre = scur = xcur - xpre;
    }
    // Keeps the smaller |f| in xcur. The rotation leaves xpre equal to xblk, which selects the
    // two-point formula below.
    if (std::fabs(fblk) < std::fabs(fcur)) {
      xpre = xcur;
      xcur = xblk;
      xblk = xpre;
      fpre = fcur;
      fcur = fblk;
      fblk = fpre;
    }
    const double delta = (xtol + rtol * std::fabs(xcur)) / 2;
    const double sbis = (xblk - xcur) / 2;
    if (fcur == 0 || std::fabs(sbis) < delta) return done(xcur, iterations, true);

    if (std::fabs(spre) > delta && std::fabs(fcur) < std::fabs(fpre)) {
      double stry;
      if (xpre == xblk) {
        // From (0, -4) and (3, 2) the step is -2 * 3 / 6 = -1, which leads to x = 2.
        stry = -fcur * (xcur - xpre) / (fcur - fpre);  // interpolate
      } else {
        const double dpre = (fpre - fcur) / (xpre - xcur);  // extrapolate
        const double dblk = (fblk - fcur) / (xblk - xcur);
        stry = -fcur * (fblk * dblk - fpre * dpre) / (dblk * dpre * (fblk - fpre));
      }
      const double lim_a = std::fabs(spre), lim_b = 3 * std::fabs(sbis) - delta;
      // Accepts the step only if it is under half the previous one and under roughly three
      // quarters of the way to xblk.
      if (2 * std::fabs(stry) < (lim_a < lim_b ? lim_a : lim_b)) {
        spre = scur;  // good short step
        scur = stry;
      } else {
        spre = sbis;  // bisect
        scur = sbis;
      }
    } else {
      spre = sbis;
      scur = sbis;
    }
    xpre = xcur;
    fpre = fcur;
    // A step of at least delta, taken towards xblk when scur is too small, keeps the iteration
    // from stalling.
    if (std::fabs(scur) > delta)
      xcur += scur;
    else
      xcur += (sbis > 0 ? delta : -delta);
    fcur = f(xcur);
  }
  // With maxiter = 0 this is reached straight after the two end evaluations, unless one of them
  // was zero.
  if (opt.disp) throw RuntimeError("Failed to converge after " + std::to_string(iterations) + " iterations.");
  return done(xcur, iterations, false);
}

}  // namespace qcore::num
