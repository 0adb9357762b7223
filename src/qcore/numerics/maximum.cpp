#include "qcore/numerics/maximum.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

namespace qcore::num {

namespace {
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rounding of one value of an objective whose terms add up to `size`.
double rounding_of(double size) { return 4.0 * kEps * size; }

struct Probe {
  const Objective& f;
  const std::vector<double>& x;
  CurvatureHessian& out;
  std::vector<double> y;

  Probe(const Objective& f_, const std::vector<double>& x_, CurvatureHessian& o) : f(f_), x(x_), out(o), y(x_) {}

  // f at x + a e_i + b e_j (j may equal i only with b == 0).
  double at(std::size_t i, double a, std::size_t j, double b) {
    y = x;
    y[i] += a;
    if (b != 0.0) y[j] += b;
    const double v = f(y);
    ++out.evaluations;
    if (std::isfinite(v) && v < out.lowest_f) {
      out.lowest_f = v;
      out.lowest = y;
    }
    return v;
  }
};

// The step of coordinate i whose second difference is near `target`; false
// when none is found within the limits (out.descent set when one side fell).
bool find_step(Probe& p, std::size_t i, double h, double f0, double noise, double target, double& step,
               double& grad, double& curv, bool& descent) {
  const double xi = std::fabs(p.x[i]);
  const double hmin = std::max(4.0 * kEps * xi, 1e-300);
  const double hmax = 1e10 * std::max(xi, 1.0);
  if (!(h > 0.0) || !std::isfinite(h)) h = 1e-3 * std::max(xi, 1.0);
  h = std::clamp(h, hmin, hmax);
  bool fell = false;
  double h_short = 0.0, h_long = kInf;
  for (int it = 0; it < 80; ++it) {
    const double fp = p.at(i, h, i, 0.0);
    const double fm = p.at(i, -h, i, 0.0);
    if (!std::isfinite(fp) || !std::isfinite(fm)) {
      if (h <= hmin) break;
      h = std::max(h / 8.0, hmin);
      continue;
    }
    if (fp < f0 - noise || fm < f0 - noise) fell = true;
    const double d = (fp - f0) + (fm - f0);
    if (d >= 0.1 * target && d <= 10.0 * target) {
      step = h;
      grad = (fp - fm) / (2.0 * h);
      curv = d / (h * h);
      return true;
    }
    if (d > 1e3 * noise) {
      // Positive and resolved, but too large or too small: the curvature
      // seen at this step sets the next one, inside the bracket of steps
      // already seen too short and too long (where the objective is far from
      // quadratic the curvature's own guess may jump across the band and
      // back; the bracket then halves in ratio).
      if (d < target) h_short = std::max(h_short, h);
      else h_long = std::min(h_long, h);
      double next = h * std::clamp(std::sqrt(target / d), 1e-3, 1e3);
      if (h_short > 0.0 && std::isfinite(h_long) && !(next > h_short && next < h_long))
        next = std::sqrt(h_short * h_long);
      h = next;
    } else if (d < -1e3 * noise) {
      // Falling curvature at this step: look closer for the local one.
      if (h <= hmin) break;
      h = std::max(h / 10.0, hmin);
    } else {
      // Flat within the rounding at this step: look further.
      if (h >= hmax) break;
      h = std::min(h * 10.0, hmax);
    }
  }
  descent = fell;
  step = h;
  return false;
}

bool cholesky_inverse(const Matrix& H, Matrix& inv) {
  const std::size_t n = H.size();
  Eigen::MatrixXd a(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a(i, j) = H[i][j];
  if (!a.allFinite()) return false;
  Eigen::LLT<Eigen::MatrixXd> llt(a);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::MatrixXd b = llt.solve(Eigen::MatrixXd::Identity(n, n));
  if (!b.allFinite()) return false;
  inv.assign(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    if (!(b(i, i) > 0.0)) return false;
    for (std::size_t j = 0; j < n; ++j) inv[i][j] = 0.5 * (b(i, j) + b(j, i));
  }
  return true;
}

double size_at(const CurvatureOptions& o, double f0) {
  return o.size > 0.0 ? std::max(o.size, std::fabs(f0)) : std::max(std::fabs(f0), 1.0);
}
}  // namespace

CurvatureHessian curvature_hessian(const Objective& f, const std::vector<double>& x, const CurvatureOptions& o) {
  const std::size_t n = x.size();
  CurvatureHessian out;
  out.f = f(x);
  out.evaluations = 1;
  out.lowest_f = out.f;
  out.lowest = x;
  out.steps.assign(n, kNaN);
  out.gradient.assign(n, kNaN);
  out.hessian.assign(n, std::vector<double>(n, kNaN));
  if (!std::isfinite(out.f)) {
    out.failed = 0;
    out.lowest_f = kInf;
    return out;
  }
  const double noise = rounding_of(size_at(o, out.f));
  const double target = std::max(o.target, 1e6 * noise);
  Probe p(f, x, out);
  for (std::size_t i = 0; i < n; ++i) {
    const double h0 = i < o.first_steps.size() ? std::fabs(o.first_steps[i]) : 0.0;
    double step = 0.0, grad = kNaN, curv = kNaN;
    bool descent = false;
    if (find_step(p, i, h0, out.f, noise, target, step, grad, curv, descent)) {
      out.steps[i] = step;
      out.gradient[i] = grad;
      out.hessian[i][i] = curv;
    } else {
      out.steps[i] = step;
      if (out.failed < 0) {
        out.failed = static_cast<int>(i);
        out.descent = descent;
      }
    }
  }
  if (out.failed >= 0) return out;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      double hi = out.steps[i], hj = out.steps[j], v = kNaN;
      for (int k = 0; k < 6 && !std::isfinite(v); ++k) {
        const double fpp = p.at(i, hi, j, hj), fpm = p.at(i, hi, j, -hj);
        const double fmp = p.at(i, -hi, j, hj), fmm = p.at(i, -hi, j, -hj);
        v = ((fpp - fpm) - (fmp - fmm)) / (4.0 * hi * hj);
        hi *= 0.5;
        hj *= 0.5;
      }
      if (!std::isfinite(v)) {
        out.failed = static_cast<int>(i);
        return out;
      }
      out.hessian[i][j] = out.hessian[j][i] = v;
    }
  return out;
}

namespace {
// The slope and curvature of each coordinate refined by Richardson's rule on
// the half and quarter steps. Along a weakly determined direction the
// objective is far from quadratic over the step that resolves its curvature
// (its third and fourth derivatives are large on the scale of a standard
// error): the central difference then misjudges the slope at the minimum
// itself by more than the gain tolerance, and a true minimum would fail the
// check. The extrapolated slope drops the h^2 term; the curvature drops it
// too where that leaves it positive. Where a half or quarter step is not
// finite the values at the step stand. It costs four evaluations per
// coordinate, so the check makes it only for a point the plain differences
// do not pass.
void refine_diagonal(const Objective& f, const std::vector<double>& x, CurvatureHessian& at) {
  Probe p(f, x, at);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double h = at.steps[i];
    const double fp2 = p.at(i, 0.5 * h, i, 0.0), fm2 = p.at(i, -0.5 * h, i, 0.0);
    const double fp4 = p.at(i, 0.25 * h, i, 0.0), fm4 = p.at(i, -0.25 * h, i, 0.0);
    if (!std::isfinite(fp2) || !std::isfinite(fm2) || !std::isfinite(fp4) || !std::isfinite(fm4)) continue;
    const double d2 = (fp2 - fm2) / h, d4 = (fp4 - fm4) / (0.5 * h);
    at.gradient[i] = (4.0 * d4 - d2) / 3.0;
    const double c1 = at.hessian[i][i];
    const double c2 = ((fp2 - at.f) + (fm2 - at.f)) / (0.25 * h * h);
    const double r = (4.0 * c2 - c1) / 3.0;
    if (r > 0.0) at.hessian[i][i] = r;
    else if (c2 > 0.0) at.hessian[i][i] = c2;
  }
}

// Positive definiteness, covariance and Newton gain of the check's derivatives.
void judge(MinimumCheck& c) {
  c.definite = false;
  c.stationary = false;
  c.gain = kInf;
  c.newton.clear();
  if (!cholesky_inverse(c.at.hessian, c.covariance)) {
    c.covariance.clear();
    return;
  }
  c.definite = true;
  const std::size_t n = c.at.gradient.size();
  c.newton.assign(n, 0.0);
  double g_hinv_g = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += c.covariance[i][j] * c.at.gradient[j];
    c.newton[i] = -s;
    g_hinv_g += c.at.gradient[i] * s;
  }
  c.gain = 0.5 * std::max(g_hinv_g, 0.0);
  c.stationary = c.gain <= c.gain_tol;
}
}  // namespace

double MinimumCheck::se(std::size_t i) const {
  if (!definite || i >= covariance.size()) return kNaN;
  return std::sqrt(covariance[i][i]);
}

MinimumCheck check_minimum(const Objective& f, const std::vector<double>& x, const CheckOptions& o) {
  MinimumCheck c;
  c.at = curvature_hessian(f, x, o.curvature);
  c.gain = kInf;
  c.gain_tol = std::max(o.gain_tol, 16.0 * rounding_of(size_at(o.curvature, std::isfinite(c.at.f) ? c.at.f : 0.0)));
  if (!c.at.ok()) return c;
  judge(c);
  if (!c.ok()) {
    refine_diagonal(f, x, c.at);
    judge(c);
  }
  return c;
}

MinimumCheck check_derivatives(double f, const std::vector<double>& gradient, const Matrix& hessian,
                               const CheckOptions& o) {
  MinimumCheck c;
  c.at.f = f;
  c.at.evaluations = 0;
  c.at.lowest_f = f;
  c.at.gradient = gradient;
  c.at.hessian = hessian;
  c.gain = kInf;
  c.gain_tol = std::max(o.gain_tol, 16.0 * rounding_of(size_at(o.curvature, std::isfinite(f) ? f : 0.0)));
  const std::size_t n = gradient.size();
  bool finite = std::isfinite(f) && hessian.size() == n;
  for (std::size_t i = 0; finite && i < n; ++i) {
    finite = std::isfinite(gradient[i]) && hessian[i].size() == n;
    for (std::size_t j = 0; finite && j < n; ++j) finite = std::isfinite(hessian[i][j]);
  }
  if (!finite) {
    c.at.failed = 0;
    return c;
  }
  judge(c);
  return c;
}

bool rises_as_modelled(const Objective& f, const std::vector<double>& x, const MinimumCheck& check, double reach,
                       double fraction, double max_move) {
  if (!check.definite || check.covariance.size() != x.size() || x.empty()) return false;
  const std::size_t n = x.size();
  Eigen::MatrixXd c(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) c(i, j) = check.covariance[i][j];
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(c);
  if (eig.info() != Eigen::Success) return false;
  // The eigenvectors scaled to one standard error each, the least
  // determined last.
  std::vector<Eigen::VectorXd> dir(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double lambda = eig.eigenvalues()(static_cast<Eigen::Index>(k));
    if (!(lambda > 0.0) || !std::isfinite(lambda)) return false;
    dir[k] = eig.eigenvectors().col(static_cast<Eigen::Index>(k)) * std::sqrt(lambda);
  }
  const Eigen::VectorXd& v = dir[n - 1];
  auto at = [&](const Eigen::VectorXd& p) {
    std::vector<double> y(x);
    for (std::size_t i = 0; i < n; ++i) y[i] += p(static_cast<Eigen::Index>(i));
    const double fy = f(y);
    return std::isfinite(fy) ? fy : kInf;
  };
  const double f0 = check.at.f;
  const double noise = rounding_of(std::max(std::fabs(f0), 1.0));
  for (const double side : {1.0, -1.0}) {
    double t = std::min(reach, max_move / v.cwiseAbs().maxCoeff());
    Eigen::VectorXd p = side * t * v;
    double fy = at(p);
    for (int k = 0; k < 40 && !std::isfinite(fy); ++k) {
      t *= 0.5;
      p = side * t * v;
      fy = at(p);
    }
    // A rise the model puts below the rounding of the objective cannot be
    // told from a plateau.
    const double need = fraction * 0.5 * t * t;
    if (!std::isfinite(fy) || !(need > 1e3 * noise)) return false;
    // The profile there: the objective minimised over the other directions
    // (within four standard errors each), so that a valley that curves away
    // from the straight line is followed, not climbed out of.
    for (int round = 0; round < 2; ++round)
      for (std::size_t k = 0; k + 1 < n; ++k) {
        const Eigen::VectorXd base = p;
        const ScalarMinResult m = minimize_scalar_bounded(
            [&](double s) { return at(base + s * dir[k]); }, -4.0, 4.0, BoundedOptions{1e-4, 100});
        if (m.fun < fy) {
          fy = m.fun;
          p = base + m.x * dir[k];
        }
      }
    if (!(fy - f0 >= need)) return false;
  }
  return true;
}

namespace {
// A direction of descent from the check: Newton's step where the Hessian is
// positive definite, else the step of the Hessian with a growing multiple of
// its diagonal added (Levenberg's damping). Empty when none can be formed.
std::vector<double> descent_direction(const MinimumCheck& c) {
  if (c.definite) return c.newton;
  if (!c.at.ok()) return {};
  const std::size_t n = c.at.gradient.size();
  Matrix damped = c.at.hessian, inv;
  double mu = 1e-3;
  for (int k = 0; k < 12; ++k, mu *= 10.0) {
    for (std::size_t i = 0; i < n; ++i)
      damped[i][i] = c.at.hessian[i][i] + mu * std::fabs(c.at.hessian[i][i]);
    if (cholesky_inverse(damped, inv)) {
      std::vector<double> d(n, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) d[i] -= inv[i][j] * c.at.gradient[j];
      return d;
    }
  }
  return {};
}
}  // namespace

PolishResult polish_minimum(const Objective& f, const std::vector<double>& x0, const CheckOptions& o, int max_steps) {
  PolishResult r;
  r.x = x0;
  CheckOptions opt = o;
  for (;;) {
    r.check = check_minimum(f, r.x, opt);
    r.f = r.check.at.f;
    if (r.check.ok()) {
      r.converged = true;
      return r;
    }
    if (r.steps >= max_steps || !std::isfinite(r.f)) return r;
    // The next check starts from the steps this one found.
    opt.curvature.first_steps = r.check.at.steps;
    const std::vector<double> d = descent_direction(r.check);
    bool stepped = false;
    if (!d.empty()) {
      double t = 1.0;
      std::vector<double> y(r.x.size());
      for (int k = 0; k < 40; ++k, t *= 0.5) {
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = r.x[i] + t * d[i];
        const double v = f(y);
        if (std::isfinite(v) && v < r.f) {
          r.x = y;
          stepped = true;
          break;
        }
      }
    }
    if (!stepped && r.check.at.lowest_f < r.f) {
      // No Newton-like step falls (or none could be formed): the lowest
      // trial point of the derivatives is a step down.
      r.x = r.check.at.lowest;
      stepped = true;
    }
    if (!stepped) return r;
    r.moved = true;
    ++r.steps;
  }
}

}  // namespace qcore::num
