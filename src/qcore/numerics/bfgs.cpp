/*
 * Minimizes a function of several variables by BFGS, with the gradient taken from forward
 * differences of the function itself. Each iteration of minimize_bfgs turns the gradient into a
 * direction through the current inverse-Hessian estimate, looks for a step along it with wolfe1,
 * then with wolfe2 if that finds none, and updates the estimate from the step and the change of
 * gradient. One MemoFunction passes through both searches, so a point already evaluated is not
 * paid for twice and the counts cover the whole run. The vector and matrix products go through a
 * file-wide BLAS table, or through plain loops while that table is empty.
 */
#include "qcore/numerics/bfgs.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "qcore/errors.hpp"
#include "qcore/numerics/npy.hpp"

namespace qcore::num {

namespace {

using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared by np_dot, np_matvec and np_matmul, which try the 64-bit entry, then the 32-bit one, then
// a plain loop. Nothing locks it, so it must be set before products run on other threads.
BlasBackend blas;

enum { RowMajor = 101, NoTrans = 111 };

// Python's min(a, b) and max(a, b): the first is kept unless the second
// compares strictly smaller (greater).
double pymin(double a, double b) { return b < a ? b : a; }
// A comparison with NaN is false, so pymax(NaN, 1) is NaN but pymax(1, NaN) is 1. The order of the
// arguments therefore matters at each call, as it does for pymin.
double pymax(double a, double b) { return b > a ? b : a; }
// numpy.clip of a scalar: NaN stays NaN.
double clip(double x, double lo, double hi) {
  if (std::isnan(x)) return x;
  return x < lo ? lo : (x > hi ? hi : x);
}
// NaN is handed back, so a NaN slope in dcstep makes the product of signs NaN, which fails the
// sgnd < 0 test.
double np_sign(double x) {
  if (std::isnan(x)) return x;
  return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
}

// NaN equals nothing, itself included, so MemoFunction evaluates a point with a NaN coordinate
// afresh at each request.
bool array_equal(const Vec& a, const Vec& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// scipy's vecnorm: the largest (inf) or smallest (-inf) |x_i|, else
// sum(|x|**ord)**(1/ord).
double vecnorm(const Vec& x, double ord) {
  if (std::isinf(ord)) {
    if (x.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    double r = std::fabs(x[0]);
    for (std::size_t i = 1; i < x.size(); ++i) {
      const double a = std::fabs(x[i]);
      // Plain comparisons would pass over a NaN, so it is tested first; once r is NaN it stays NaN
      // to the end.
      if (std::isnan(r) || std::isnan(a)) {
        r = kNaN;
      } else if (ord > 0 ? a > r : a < r) {
        r = a;
      }
    }
    return r;
  }
  Vec p(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) p[i] = ord == 2.0 ? x[i] * x[i] : std::pow(std::fabs(x[i]), ord);
  return std::pow(npy::sum(p), 1.0 / ord);
}

// Element-wise operations that report what numpy's errstate(all="raise")
// would turn into an error: an overflow, a division by zero or an invalid
// operation (a NaN made from numbers).
struct Checked {
  // Set but never cleared, so one object covers one whole fit and the flag is read once at its
  // end.
  bool bad = false;
  double check(double r, double x, double y) {
    // An infinity or NaN counts only when the operands did not already carry it, so a bad input
    // that merely propagates does not set the flag here. The fits catch it with their final
    // isfinite test.
    if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) bad = true;
    if (std::isnan(r) && !std::isnan(x) && !std::isnan(y)) bad = true;
    return r;
  }
  double add(double x, double y) { return check(x + y, x, y); }
  double sub(double x, double y) { return check(x - y, x, y); }
  double mul(double x, double y) { return check(x * y, x, y); }
  double div(double x, double y) {
    if (y == 0.0 && !std::isnan(x)) bad = true;
    return check(x / y, x, y);
  }
  double pw(double x, double k) { return check(std::pow(x, k), x, k); }
  double sqrt(double x) {
    if (x < 0.0) bad = true;
    return std::sqrt(x);
  }
};

// Minimum of the cubic A(x-a)^3 + B(x-a)^2 + C(x-a) + fa through three points, with slope fpa at
// a. For x^3 - 3x with a = 0, b = 1, c = 2: C = -3, denom = -4, ab = (-4, 0), so A = 1, B = 0,
// radical = 9 and xmin = 3/3 = 1. Coinciding points make denom 0, and the result is then empty.
std::optional<double> cubicmin(double a, double fa, double fpa, double b, double fb, double c, double fc) {
  Checked k;
  const double C = fpa;
  const double db = k.sub(b, a), dc = k.sub(c, a);
  const double denom = k.mul(k.pw(k.mul(db, dc), 2.0), k.sub(db, dc));
  const Vec d1 = {k.pw(dc, 2.0), -k.pw(db, 2.0), -k.pw(dc, 3.0), k.pw(db, 3.0)};
  const Vec rhs = {k.sub(k.sub(fb, fa), k.mul(C, db)), k.sub(k.sub(fc, fa), k.mul(C, dc))};
  const Vec ab = np_matvec(d1, rhs, 2);
  const double A = k.div(ab[0], denom), B = k.div(ab[1], denom);
  const double radical = k.sub(k.mul(B, B), k.mul(k.mul(3.0, A), C));
  const double xmin = k.add(a, k.div(k.add(-B, k.sqrt(radical)), k.mul(3.0, A)));
  if (k.bad || !std::isfinite(xmin)) return std::nullopt;
  return xmin;
}

// Minimum of the parabola through (a, fa) with slope fpa and through (b, fb). For (x-1)^2 with a =
// 0, fa = 1, fpa = -2, b = 2, fb = 1: B = (1 - 1 + 4)/4 = 1 and xmin = 0 + 2/2 = 1. Points on a
// straight line give B = 0 and an empty result.
std::optional<double> quadmin(double a, double fa, double fpa, double b, double fb) {
  Checked k;
  const double D = fa, C = fpa;
  const double db = k.sub(b, k.mul(a, 1.0));
  const double B = k.div(k.sub(k.sub(fb, D), k.mul(C, db)), k.mul(db, db));
  const double xmin = k.sub(a, k.div(C, k.mul(2.0, B)));
  if (k.bad || !std::isfinite(xmin)) return std::nullopt;
  return xmin;
}

void check_c1_c2(double c1, double c2) {
  // Written as a negated chain so that a NaN constant is refused too.
  if (!(0 < c1 && c1 < c2 && c2 < 1)) throw ValueError("'c1' and 'c2' do not satisfy'0 < c1 < c2 < 1'.");
}

// scipy's MemoFunction for an objective without a gradient: the value at
// the last point asked for is kept, and the gradient there is the forward
// difference with the absolute step eps (scipy's approx_derivative).
class MemoFunction {
 public:
  // Evaluates the value and the gradient at x0 at once, n + 1 calls of the objective; the first
  // fun and grad at that same point then only read them back.
  MemoFunction(const Objective& f, const Vec& x0, double eps) : f_(f), eps_(eps), x_(x0) {
    update_fun();
    update_grad();
  }
  double fun(const Vec& x) {
    if (!array_equal(x, x_)) update_x(x);
    update_fun();
    return fval_;
  }
  // The reference is to the member, which the next gradient at another point overwrites; the
  // callers here copy it.
  const Vec& grad(const Vec& x) {
    if (!array_equal(x, x_)) update_x(x);
    update_grad();
    return g_;
  }
  long long nfev() const { return nfev_ + grad_nfev_; }
  long long ngev() const { return ngev_; }

 private:
  // Both flags fall together with the change of point; otherwise a value or gradient of the old
  // point would be returned for the new one.
  void update_x(const Vec& x) {
    x_ = x;
    f_ok_ = g_ok_ = false;
  }
  void update_fun() {
    if (f_ok_) return;
    fval_ = f_(x_);
    ++nfev_;
    f_ok_ = true;
  }
  void update_grad() {
    if (g_ok_) return;
    // The differences below need the value at x_ itself, which is reused if fun has already asked
    // for it.
    update_fun();
    const std::size_t n = x_.size();
    const double rel = 1.4901161193847656e-08;  // machine epsilon ** 0.5
    Vec h(n);
    for (std::size_t i = 0; i < n; ++i) {
      h[i] = eps_;
      // When eps_ is lost in rounding beside x_[i], the difference would divide by 0, so a step
      // relative to x_[i] replaces it. With eps_ = 1.5e-8 and x_[i] = 1e9, where neighbouring
      // doubles lie about 1.2e-7 apart, the step becomes about 15, pointing away from 0.
      if ((x_[i] + eps_) - x_[i] == 0.0) {
        const double sign = x_[i] >= 0 ? 1.0 : -1.0;
        const double ax = std::fabs(x_[i]);
        h[i] = rel * sign * (std::isnan(ax) ? ax : (ax > 1.0 ? ax : 1.0));
      }
    }
    Vec g(n);
    for (std::size_t i = 0; i < n; ++i) {
      Vec x1 = x_;
      x1[i] = x_[i] + h[i];
      const double fi = f_(x1);
      ++grad_nfev_;
      // Divides by the distance really moved after rounding, which can differ from h[i].
      g[i] = (fi - fval_) / ((x_[i] + h[i]) - x_[i]);
    }
    g_ = std::move(g);
    ++ngev_;
    g_ok_ = true;
  }

  // Held by reference: the objective must outlive this object.
  const Objective& f_;
  double eps_;
  Vec x_;
  double fval_ = 0.0;
  Vec g_;
  bool f_ok_ = false, g_ok_ = false;
  long long nfev_ = 0, grad_nfev_ = 0, ngev_ = 0;
};

Vec along(const Vec& xk, double s, const Vec& pk) {
  Vec x(xk.size());
  for (std::size_t i = 0; i < xk.size(); ++i) x[i] = xk[i] + s * pk[i];
  return x;
}

// MINPACK's dcsrch as scipy writes it (class DCSRCH).
class Dcsrch {
 public:
  Dcsrch(double ftol, double gtol, double xtol, double stpmin, double stpmax)
      : ftol_(ftol), gtol_(gtol), xtol_(xtol), stpmin_(stpmin), stpmax_(stpmax) {}

  // FG asks the caller for the value and slope at the proposed step; the other results of iterate
  // end the search.
  enum Task { Start, FG, Conv, Warn, Error };

  // Alternates between iterate, which proposes a step, and phi and derphi, which evaluate it. The
  // first pass only checks the input and hands alpha1 back for evaluation. On convergence iterate
  // leaves stp alone, so the returned step is the one that phi1_out and the last derphi call
  // belong to.
  template <class Phi, class Derphi>
  std::optional<double> run(double alpha1, double phi0, double derphi0, const Phi& phi, const Derphi& derphi,
                            double& phi1_out, int maxiter = 100) {
    double phi1 = phi0, derphi1 = derphi0;
    Task task = Start;
    std::optional<double> stp_out;
    bool done = false;
    for (int i = 0; i < maxiter; ++i) {
      double stp = alpha1;
      task = iterate(stp, phi1, derphi1, task);
      if (!std::isfinite(stp)) {
        task = Warn;
        done = true;
        stp_out.reset();
        break;
      }
      if (task == FG) {
        alpha1 = stp;
        phi1 = phi(stp);
        derphi1 = derphi(stp);
      } else {
        stp_out = stp;
        done = true;
        break;
      }
    }
    if (!done) {
      stp_out.reset();
      task = Warn;
    }
    phi1_out = phi1;
    // A warning gives no step even where stp_out holds one, which sends minimize_bfgs on to
    // wolfe2.
    if (task == Error || task == Warn) return std::nullopt;
    return stp_out;
  }

 private:
  Task iterate(double& stp, double f, double g, Task task) {
    const double p5 = 0.5, p66 = 0.66, xtrapl = 1.1, xtrapu = 4.0;
    if (task == Start) {
      // A slope at or above 0 at the start is refused: the direction must lead downhill.
      bool error = stp < stpmin_ || stp > stpmax_ || g >= 0 || ftol_ < 0 || gtol_ < 0 || xtol_ < 0 ||
                   stpmin_ < 0 || stpmax_ < stpmin_;
      if (error) return Error;
      brackt_ = false;
      stage_ = 1;
      finit_ = f;
      ginit_ = g;
      gtest_ = ftol_ * ginit_;
      width_ = stpmax_ - stpmin_;
      width1_ = width_ / p5;
      stx_ = 0.0;
      fx_ = finit_;
      gx_ = ginit_;
      sty_ = 0.0;
      fy_ = finit_;
      gy_ = ginit_;
      stmin_ = 0;
      stmax_ = stp + xtrapu * stp;
      return FG;
    }
    // The line of sufficient decrease. With finit_ = 10, ginit_ = -2 and ftol_ = 0.1, a step of 1
    // must reach 10 - 0.2 = 9.8 or less.
    const double ftest = finit_ + stp * gtest_;
    if (stage_ == 1 && f <= ftest && g >= 0) stage_ = 2;
    Task out = FG;
    bool warn = false;
    if (brackt_ && (stp <= stmin_ || stp >= stmax_)) warn = true;
    if (brackt_ && stmax_ - stmin_ <= xtol_ * stmax_) warn = true;
    if (stp == stpmax_ && f <= ftest && g <= gtest_) warn = true;
    if (stp == stpmin_ && (f > ftest || g >= gtest_)) warn = true;
    if (warn) out = Warn;
    // Tested after the warnings so that a step meeting both conditions counts as converged even if
    // a warning also applies.
    if (f <= ftest && std::fabs(g) <= gtol_ * -ginit_) out = Conv;
    if (out == Warn || out == Conv) return out;

    // The trial is no higher than the best point but still above the decrease line. dcstep then
    // works on the function minus that line, and the values and slopes are turned back afterwards,
    // since the members hold those of f itself.
    if (stage_ == 1 && f <= fx_ && f > ftest) {
      const double fm = f - stp * gtest_;
      double fxm = fx_ - stx_ * gtest_;
      double fym = fy_ - sty_ * gtest_;
      const double gm = g - gtest_;
      double gxm = gx_ - gtest_;
      double gym = gy_ - gtest_;
      dcstep(stx_, fxm, gxm, sty_, fym, gym, stp, fm, gm, brackt_, stmin_, stmax_);
      fx_ = fxm + stx_ * gtest_;
      fy_ = fym + sty_ * gtest_;
      gx_ = gxm + gtest_;
      gy_ = gym + gtest_;
    } else {
      dcstep(stx_, fx_, gx_, sty_, fy_, gy_, stp, f, g, brackt_, stmin_, stmax_);
    }
    if (brackt_) {
      // width1_ is the bracket's width two updates back. If it has not shrunk below 0.66 of that,
      // the step is replaced by the midpoint: after widths 1.0 and 0.9, a width of 0.8 forces a
      // bisection.
      if (std::fabs(sty_ - stx_) >= p66 * width1_) stp = stx_ + p5 * (sty_ - stx_);
      width1_ = width_;
      width_ = std::fabs(sty_ - stx_);
    }
    if (brackt_) {
      stmin_ = pymin(stx_, sty_);
      stmax_ = pymax(stx_, sty_);
    } else {
      // Without a bracket the next step must go further the same way: from stx_ = 1 and stp = 2
      // the range is 3.1 to 6.
      stmin_ = stp + xtrapl * (stp - stx_);
      stmax_ = stp + xtrapu * (stp - stx_);
    }
    stp = clip(stp, stpmin_, stpmax_);
    // No useful progress is left, so the best point is proposed. It is an end of the bracket, so
    // the next call stops there, with a warning or as converged.
    if ((brackt_ && (stp <= stmin_ || stp >= stmax_)) || (brackt_ && stmax_ - stmin_ <= xtol_ * stmax_)) stp = stx_;
    return FG;
  }

  // Chooses the next step and updates the interval. stx is the best step so far and sty the other
  // end; stpmin and stpmax are the caller's current stmin_ and stmax_, not the overall limits.
  static void dcstep(double& stx, double& fx, double& dx, double& sty, double& fy, double& dy, double& stp,
                     double fp, double dp, bool& brackt, double stpmin, double stpmax) {
    const double sgnd = np_sign(dp) * np_sign(dx);
    double stpf;
    auto max3 = [](double a, double b, double c) { return pymax(pymax(a, b), c); };
    if (fp > fx) {
      // Higher value: a minimum lies between stx and stp. The cubic step is taken if it is nearer
      // stx than the quadratic one, else their midpoint. From stx = 0, fx = 0, dx = -1 and stp =
      // 1, fp = 1, dp = 4 the two are 1/3 and 1/4, so stpf is about 0.292.
      const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
      const double s = max3(std::fabs(theta), std::fabs(dx), std::fabs(dp));
      double gamma = s * std::sqrt(std::pow(theta / s, 2.0) - (dx / s) * (dp / s));
      if (stp < stx) gamma *= -1;
      const double p = (gamma - dx) + theta;
      const double q = ((gamma - dx) + gamma) + dp;
      const double r = p / q;
      const double stpc = stx + r * (stp - stx);
      const double stpq = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2.0) * (stp - stx);
      if (std::fabs(stpc - stx) <= std::fabs(stpq - stx))
        stpf = stpc;
      else
        stpf = stpc + (stpq - stpc) / 2.0;
      brackt = true;
    } else if (sgnd < 0.0) {
      // Slopes of opposite sign also enclose a minimum. Of the cubic and secant steps, the one
      // farther from stp is taken. With slopes -2 at 0 and 1 at 1, the secant step is 2/3.
      const double theta = 3 * (fx - fp) / (stp - stx) + dx + dp;
      const double s = max3(std::fabs(theta), std::fabs(dx), std::fabs(dp));
      double gamma = s * std::sqrt(std::pow(theta / s, 2.0) - (dx / s) * (dp / s));
      if (stp > stx) gamma *= -1;
      const double p = (gamma - dp) + theta;
      const double q = ((gamma - dp) + gamma) + dx;
      const double r = p / q;
      const double stpc = stp + r * (stx - stp);
      const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
      if (std::fabs(stpc - stp) > std::fabs(stpq - stp))
        stpf = stpc;
      else
        stpf = stpq;
      brackt = true;
    } else if (std::fabs(dp) < std::fabs(dx)) {
      // Same sign, flatter slope: the minimum may lie beyond stp. The cubic may have none that
      // way, so the root's argument is held at 0 and the limit stands in for the cubic step when r
      // is not below 0 or gamma is 0.
      const double theta = 3 * (fx - fp) / (stp - stx) + dx + dp;
      const double s = max3(std::fabs(theta), std::fabs(dx), std::fabs(dp));
      double gamma = s * std::sqrt(pymax(0.0, std::pow(theta / s, 2.0) - (dx / s) * (dp / s)));
      if (stp > stx) gamma = -gamma;
      const double p = (gamma - dp) + theta;
      const double q = (gamma + (dx - dp)) + gamma;
      const double r = p / q;
      double stpc;
      if (r < 0 && gamma != 0)
        stpc = stp + r * (stx - stp);
      else if (stp > stx)
        stpc = stpmax;
      else
        stpc = stpmin;
      const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
      if (brackt) {
        if (std::fabs(stpc - stp) < std::fabs(stpq - stp))
          stpf = stpc;
        else
          stpf = stpq;
        // Keeps the step within 0.66 of the way to sty, so that the bracket shrinks: from stp = 2
        // and sty = 5 it goes no further than 3.98.
        if (stp > stx)
          stpf = pymin(stp + 0.66 * (sty - stp), stpf);
        else
          stpf = pymax(stp + 0.66 * (sty - stp), stpf);
      } else {
        if (std::fabs(stpc - stp) > std::fabs(stpq - stp))
          stpf = stpc;
        else
          stpf = stpq;
        stpf = clip(stpf, stpmin, stpmax);
      }
    } else {
      // The slope has not flattened, so stx says little about the minimum: the cubic uses sty if
      // there is a bracket, else the step jumps to the limit.
      if (brackt) {
        const double theta = 3.0 * (fp - fy) / (sty - stp) + dy + dp;
        const double s = max3(std::fabs(theta), std::fabs(dy), std::fabs(dp));
        double gamma = s * std::sqrt(std::pow(theta / s, 2.0) - (dy / s) * (dp / s));
        if (stp > sty) gamma = -gamma;
        const double p = (gamma - dp) + theta;
        const double q = ((gamma - dp) + gamma) + dy;
        const double r = p / q;
        const double stpc = stp + r * (sty - stp);
        stpf = stpc;
      } else if (stp > stx) {
        stpf = stpmax;
      } else {
        stpf = stpmin;
      }
    }
    // The ends move only after stpf is computed, as the formulas need the old ones. Where the
    // signs differ, sty must take over stx before stx is overwritten.
    if (fp > fx) {
      sty = stp;
      fy = fp;
      dy = dp;
    } else {
      if (sgnd < 0) {
        sty = stx;
        fy = fx;
        dy = dx;
      }
      stx = stp;
      fx = fp;
      dx = dp;
    }
    stp = stpf;
  }

  double ftol_, gtol_, xtol_, stpmin_, stpmax_;
  bool brackt_ = false;
  int stage_ = 0;
  double ginit_ = 0, gtest_ = 0, gx_ = 0, gy_ = 0, finit_ = 0, fx_ = 0, fy_ = 0, stx_ = 0, sty_ = 0, stmin_ = 0,
         stmax_ = 0, width_ = 0, width1_ = 0;
};

struct LineSearch {
  double alpha = 0.0;
  double fval = 0.0;      // the value at the new point
  double old_fval = 0.0;  // the value at xk
  // Gradient at the new point; empty when the search accepted a step without one, and
  // minimize_bfgs then computes it.
  std::optional<Vec> gnew;
};

// Guesses the first step from the previous decrease, at most 1: a fall from 4 to 3 with slope -4
// gives 2.02 * (-1)/(-4) = 0.505. A negative guess becomes 1. An unchanged value gives 0, which
// both searches answer with no step.
double first_step(double phi0, std::optional<double> old_phi0, double derphi0) {
  double alpha1 = 1.0;
  if (old_phi0 && derphi0 != 0) alpha1 = pymin(1.0, 1.01 * 2 * (phi0 - *old_phi0) / derphi0);
  if (alpha1 < 0) alpha1 = 1.0;
  return alpha1;
}

std::optional<LineSearch> wolfe1(MemoFunction& sf, const Vec& xk, const Vec& pk, const Vec& gfk, double old_fval,
                                 double old_old_fval, double c1, double c2, double amax, double amin) {
  Vec gval = gfk;
  auto phi = [&](double s) { return sf.fun(along(xk, s, pk)); };
  auto derphi = [&](double s) {
    // Overwritten by each slope request; the last one is at the accepted step, so gval is the
    // gradient there.
    gval = sf.grad(along(xk, s, pk));
    return np_dot(gval, pk);
  };
  const double derphi0 = np_dot(gfk, pk);
  check_c1_c2(c1, c2);
  const double alpha1 = first_step(old_fval, old_old_fval, derphi0);
  Dcsrch search(c1, c2, 1e-14, amin, amax);
  double phi1 = 0.0;
  std::optional<double> stp = search.run(alpha1, old_fval, derphi0, phi, derphi, phi1);
  if (!stp) return std::nullopt;
  return LineSearch{*stp, phi1, old_fval, gval};
}

struct ZoomResult {
  std::optional<double> a_star;
  double val = 0.0;
};

// Narrows an interval known to hold an acceptable step. a_lo is the end with the lower value, so
// a_hi may lie on either side of it. It gives up with an empty a_star after 11 trials.
template <class Phi, class Derphi>
ZoomResult zoom(double a_lo, double a_hi, double phi_lo, double phi_hi, double derphi_lo, const Phi& phi,
                const Derphi& derphi, double phi0, double derphi0, double c1, double c2) {
  const int maxiter = 10;
  int i = 0;
  const double delta1 = 0.2, delta2 = 0.1;
  double phi_rec = phi0, a_rec = 0;
  double cchk = 0.0;
  while (true) {
    const double dalpha = a_hi - a_lo;
    double a, b;
    if (dalpha < 0) {
      a = a_hi;
      b = a_lo;
    } else {
      a = a_lo;
      b = a_hi;
    }
    std::optional<double> a_j;
    // The cubic needs a third point, the end last discarded (a_rec), which exists only from the
    // second pass on.
    if (i > 0) {
      cchk = delta1 * dalpha;
      a_j = cubicmin(a_lo, phi_lo, derphi_lo, a_hi, phi_hi, a_rec, phi_rec);
    }
    if (i == 0 || !a_j || *a_j > b - cchk || *a_j < a + cchk) {
      const double qchk = delta2 * dalpha;
      a_j = quadmin(a_lo, phi_lo, derphi_lo, a_hi, phi_hi);
      // Last resort: the midpoint. For a_lo = 0 and a_hi = 1 the cubic step is kept within 0.2 to
      // 0.8, the parabola's within 0.1 to 0.9, else the trial is 0.5.
      if (!a_j || *a_j > b - qchk || *a_j < a + qchk) a_j = a_lo + 0.5 * dalpha;
    }
    const double aj = *a_j;
    const double phi_aj = phi(aj);
    if (phi_aj > phi0 + c1 * aj * derphi0 || phi_aj >= phi_lo) {
      phi_rec = phi_hi;
      a_rec = a_hi;
      a_hi = aj;
      phi_hi = phi_aj;
    } else {
      const double derphi_aj = derphi(aj);
      // Returns right after derphi(aj), so that the gradient stored by the caller's lambda belongs
      // to aj.
      if (std::fabs(derphi_aj) <= -c2 * derphi0) return {aj, phi_aj};
      // The function rises from aj towards a_hi, so the old a_lo becomes the far end and the
      // minimum stays enclosed.
      if (derphi_aj * (a_hi - a_lo) >= 0) {
        phi_rec = phi_hi;
        a_rec = a_hi;
        a_hi = a_lo;
        phi_hi = phi_lo;
      } else {
        phi_rec = phi_lo;
        a_rec = a_lo;
      }
      a_lo = aj;
      phi_lo = phi_aj;
      derphi_lo = derphi_aj;
    }
    ++i;
    if (i > maxiter) return {std::nullopt, 0.0};
  }
}

// Doubles the step until the function rises or its slope turns, then lets zoom search the interval
// between the last two steps. A step that meets both conditions on the way is taken at once.
std::optional<LineSearch> wolfe2(MemoFunction& sf, const Vec& xk, const Vec& pk, const Vec& gfk, double old_fval,
                                 double old_old_fval, double c1, double c2, double amax) {
  std::optional<Vec> gval;
  auto phi = [&](double a) { return sf.fun(along(xk, a, pk)); };
  auto derphi = [&](double a) {
    gval = sf.grad(along(xk, a, pk));
    return np_dot(*gval, pk);
  };
  const double derphi0 = np_dot(gfk, pk);
  check_c1_c2(c1, c2);
  const double phi0 = old_fval;
  double alpha0 = 0;
  double alpha1 = first_step(phi0, old_old_fval, derphi0);
  alpha1 = pymin(alpha1, amax);
  double phi_a1 = phi(alpha1);
  double phi_a0 = phi0, derphi_a0 = derphi0;
  std::optional<double> alpha_star;
  double phi_star = 0.0;
  bool have_slope = false;
  const int maxiter = 10;
  int i = 0;
  for (; i < maxiter; ++i) {
    if (alpha1 == 0 || alpha0 > amax) return std::nullopt;
    const bool not_first = i > 0;
    if (phi_a1 > phi0 + c1 * alpha1 * derphi0 || (phi_a1 >= phi_a0 && not_first)) {
      ZoomResult z = zoom(alpha0, alpha1, phi_a0, phi_a1, derphi_a0, phi, derphi, phi0, derphi0, c1, c2);
      alpha_star = z.a_star;
      phi_star = z.val;
      have_slope = true;
      break;
    }
    const double derphi_a1 = derphi(alpha1);
    if (std::fabs(derphi_a1) <= -c2 * derphi0) {
      alpha_star = alpha1;
      phi_star = phi_a1;
      have_slope = true;
      break;
    }
    if (derphi_a1 >= 0) {
      // The ends are swapped: alpha1 has the lower value here, so it is passed as a_lo although it
      // is the larger step.
      ZoomResult z = zoom(alpha1, alpha0, phi_a1, phi_a0, derphi_a1, phi, derphi, phi0, derphi0, c1, c2);
      alpha_star = z.a_star;
      phi_star = z.val;
      have_slope = true;
      break;
    }
    double alpha2 = 2 * alpha1;
    alpha2 = pymin(alpha2, amax);
    alpha0 = alpha1;
    alpha1 = alpha2;
    phi_a0 = phi_a1;
    phi_a1 = phi(alpha1);
    derphi_a0 = derphi_a1;
  }
  if (i == maxiter) {
    // No strong-Wolfe step in maxiter tries: the last step is taken, without
    // a gradient.
    alpha_star = alpha1;
    phi_star = phi_a1;
    have_slope = false;
  }
  if (!alpha_star) return std::nullopt;
  LineSearch out{*alpha_star, phi_star, phi0, std::nullopt};
  if (have_slope) out.gnew = gval;
  return out;
}

}  // namespace

void set_blas_backend(const BlasBackend& backend) { blas = backend; }

// Reads a.size() elements of both vectors without checking b, which must be at least as long.
double np_dot(const Vec& a, const Vec& b) {
  const std::size_t n = a.size();
  if (n == 1) return b[0] * a[0];
  if (n == 0) return 0.0;
  double r;
  if (blas.ddot64)
    r = blas.ddot64(static_cast<std::int64_t>(n), a.data(), 1, b.data(), 1);
  else if (blas.ddot32)
    r = blas.ddot32(static_cast<int>(n), a.data(), 1, b.data(), 1);
  else {
    r = 0.0;
    for (std::size_t i = 0; i < n; ++i) r += a[i] * b[i];
  }
  // Adding 0.0 turns a result of -0.0 into 0.0.
  return 0.0 + r;
}

// a is n x n in row-major order and x has n elements; neither size is checked.
std::vector<double> np_matvec(const Vec& a, const Vec& x, std::size_t n) {
  Vec y(n, 0.0);
  if (n == 1) {
    y[0] = x[0] * a[0];
    return y;
  }
  if (n == 0) return y;
  if (blas.dgemv64)
    blas.dgemv64(RowMajor, NoTrans, static_cast<std::int64_t>(n), static_cast<std::int64_t>(n), 1.0, a.data(),
                 static_cast<std::int64_t>(n), x.data(), 1, 0.0, y.data(), 1);
  else if (blas.dgemv32)
    blas.dgemv32(RowMajor, NoTrans, static_cast<int>(n), static_cast<int>(n), 1.0, a.data(), static_cast<int>(n),
                 x.data(), 1, 0.0, y.data(), 1);
  else
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * x[j];
      y[i] = s;
    }
  return y;
}

std::vector<double> np_matmul(const Vec& a, const Vec& b, std::size_t n) {
  Vec c(n * n, 0.0);
  if (n == 1) {
    c[0] = b[0] * a[0];
    return c;
  }
  if (n == 0) return c;
  const auto N = static_cast<std::int64_t>(n);
  if (blas.dgemm64)
    blas.dgemm64(RowMajor, NoTrans, NoTrans, N, N, N, 1.0, a.data(), N, b.data(), N, 0.0, c.data(), N);
  else if (blas.dgemm32) {
    const int M = static_cast<int>(n);
    blas.dgemm32(RowMajor, NoTrans, NoTrans, M, M, M, 1.0, a.data(), M, b.data(), M, 0.0, c.data(), M);
  } else
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k < n; ++k) s += a[i * n + k] * b[k * n + j];
        c[i * n + j] = s;
      }
  return c;
}

BfgsResult minimize_bfgs(const Objective& f, const std::vector<double>& x0, const BfgsOptions& o) {
  const std::size_t n = x0.size();
  // Without a limit from the caller, 200 iterations per variable: 600 for three.
  const long long maxiter = o.maxiter ? *o.maxiter : static_cast<long long>(n) * 200;
  MemoFunction sf(f, x0, o.eps);
  double old_fval = sf.fun(x0);
  Vec gfk = sf.grad(x0);
  long long k = 0;
  // The estimate starts as the identity, so the first direction is plain steepest descent.
  Vec Hk(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) Hk[i * n + i] = 1.0;
  // There is no previous value yet, so one is made up. first_step then yields 1.01/|g|, at most 1:
  // a first move of length about 1.01 for a gradient longer than that. With |g| = 5 the step is
  // 0.202.
  double old_old_fval = old_fval + std::sqrt(np_dot(gfk, gfk)) / 2;
  Vec xk = x0;
  BfgsResult res;
  if (o.return_all) res.allvecs.push_back(x0);
  int warnflag = 0;
  double gnorm = vecnorm(gfk, o.norm);
  // A NaN norm fails the comparison and ends the loop; the status is settled below.
  while (gnorm > o.gtol && k < maxiter) {
    Vec pk = np_matvec(Hk, gfk, n);
    for (double& p : pk) p = -p;
    std::optional<LineSearch> ls =
        wolfe1(sf, xk, pk, gfk, old_fval, old_old_fval, o.c1, o.c2, 1e100, 1e-100);
    if (!ls) ls = wolfe2(sf, xk, pk, gfk, old_fval, old_old_fval, o.c1, o.c2, 1e100);
    // xk, old_fval and gfk still describe the last accepted point, and that is what is returned.
    if (!ls) {
      warnflag = 2;
      break;
    }
    const double alpha_k = ls->alpha;
    old_fval = ls->fval;
    old_old_fval = ls->old_fval;
    Vec sk(n), xkp1(n);
    for (std::size_t i = 0; i < n; ++i) sk[i] = alpha_k * pk[i];
    for (std::size_t i = 0; i < n; ++i) xkp1[i] = xk[i] + sk[i];
    if (o.return_all) res.allvecs.push_back(xkp1);
    xk = xkp1;
    Vec gfkp1 = ls->gnew ? *ls->gnew : sf.grad(xkp1);
    Vec yk(n);
    // Must come before gfk is replaced, as it needs the old gradient.
    for (std::size_t i = 0; i < n; ++i) yk[i] = gfkp1[i] - gfk[i];
    gfk = gfkp1;
    ++k;
    gnorm = vecnorm(gfk, o.norm);
    if (gnorm <= o.gtol) break;
    // Stops when the move is tiny relative to the point: with xrtol = 1e-3 and |xk| = 10, at a
    // length of about 0.01 or less.
    if (alpha_k * vecnorm(pk, 2.0) <= o.xrtol * (o.xrtol + vecnorm(xk, 2.0))) break;
    if (!std::isfinite(old_fval)) {
      warnflag = 2;
      break;
    }
    const double rhok_inv = np_dot(yk, sk);
    // A zero product would make the factor infinite, so a large finite one takes its place.
    const double rhok = rhok_inv == 0. ? 1000.0 : 1. / rhok_inv;
    // The BFGS update Hk = (I - rho s y^T) Hk (I - rho y s^T) + rho s s^T, after which Hk maps yk
    // to sk. In one dimension with s = 0.5 and y = 2, rho is 1, both outer factors are 0 and Hk
    // becomes 0.25 = s/y.
    Vec A1(n * n), A2(n * n), S(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const double id = i == j ? 1.0 : 0.0;
        A1[i * n + j] = id - sk[i] * yk[j] * rhok;
        A2[i * n + j] = id - yk[i] * sk[j] * rhok;
        S[i * n + j] = rhok * sk[i] * sk[j];
      }
    Vec prod = np_matmul(A1, np_matmul(Hk, A2, n), n);
    for (std::size_t i = 0; i < n * n; ++i) Hk[i] = prod[i] + S[i];
  }
  const double fval = old_fval;
  if (warnflag == 2) {
    res.message = "Desired error not necessarily achieved due to precision loss.";
  } else if (k >= maxiter) {
    warnflag = 1;
    res.message = "Maximum number of iterations has been exceeded.";
  } else {
    // NaN is looked for only when neither a failed search nor the iteration limit has already set
    // the status.
    bool nan_x = false;
    for (double v : xk) nan_x = nan_x || std::isnan(v);
    if (std::isnan(gnorm) || std::isnan(fval) || nan_x) {
      warnflag = 3;
      res.message = "NaN result encountered.";
    } else {
      res.message = "Optimization terminated successfully.";
    }
  }
  res.x = xk;
  res.fun = fval;
  res.jac = gfk;
  res.hess_inv.assign(n, Vec(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) res.hess_inv[i][j] = Hk[i * n + j];
  res.nfev = sf.nfev();
  res.njev = sf.ngev();
  res.nit = k;
  res.status = warnflag;
  res.success = warnflag == 0;
  return res;
}

}  // namespace qcore::num
