#include "qcore/probit/probit.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/regression/column_scale.hpp"
#include "qcore/numerics/exact_newton.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/vexp.hpp"
#include "qcore/numerics/newton_start.hpp"

namespace qcore::probit {

namespace {
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

double clip(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// numpy.clip keeps NaN; std::min/max above would too for this argument order.
double clip12(double v) { return clip(v, 1e-12, 1.0 - 1e-12); }

// The binomial kernel log-likelihood sum over rows, as numpy sums it.
double kernel_loglik(const std::vector<double>& y, const std::vector<double>& n, const std::vector<double>& p) {
  std::vector<double> terms(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) terms[i] = y[i] * std::log(p[i]) + (n[i] - y[i]) * std::log(1.0 - p[i]);
  return npy::sum(terms);
}

// Half of one row's deviance term: y ln(y / (n p)) + (n - y) ln((n - y) /
// (n (1 - p))), each half 0 where its count is 0.
double half_deviance(double y, double n, double p) {
  const double d1 = y > 0 ? y * std::log(y / (n * p)) : 0.0;
  const double d2 = n - y > 0 ? (n - y) * std::log((n - y) / (n * (1.0 - p))) : 0.0;
  return d1 + d2;
}

// Deviance and Pearson statistic over the rows, one by one.
void gof(const std::vector<double>& y, const std::vector<double>& n, const std::vector<double>& p, double* deviance,
         double* pearson) {
  const std::size_t m = y.size();
  std::vector<double> d(m), c(m);
  for (std::size_t i = 0; i < m; ++i) {
    d[i] = half_deviance(y[i], n[i], p[i]);
    const double r = y[i] - n[i] * p[i];
    c[i] = r * r / (n[i] * p[i] * (1.0 - p[i]));
    // trials of 1e154 or more: the square overflows where the term does not
    if (!std::isfinite(c[i])) {
      const double u = y[i] / n[i] - p[i];
      c[i] = n[i] * (u * (u / (p[i] * (1.0 - p[i]))));
    }
  }
  *deviance = 2.0 * npy::sum(d);
  *pearson = npy::sum(c);
}

// The deviance the goodness-of-fit test reads: rows that share a stress (and
// a level, where given) pooled into one binomial row, their trials and
// events summed, at their common fitted probability. The fit is the same
// (the likelihood of the pooled row differs by a constant), and the test
// compares the curve with one observed fraction per distinct stress, on as
// many degrees of freedom as distinct stresses less parameters. The row
// deviance (`rows`) adds the spread of replicate rows about their stress's
// pooled fraction, which those degrees of freedom do not count; without
// replicates it is the pooled deviance itself.
double pooled_deviance(const std::vector<double>& s, const std::vector<int>* level, const std::vector<double>& y,
                       const std::vector<double>& n, const std::vector<double>& p, double rows) {
  const std::size_t m = s.size();
  auto key = [&](std::size_t i) { return std::make_pair(level ? (*level)[i] : 0, s[i]); };
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<double> d;
  for (std::size_t k = 0; k < m;) {
    const std::size_t first = order[k];
    double Y = 0.0, N = 0.0;
    for (; k < m && key(order[k]) == key(first); ++k) Y += y[order[k]], N += n[order[k]];
    d.push_back(half_deviance(Y, N, p[first]));
  }
  if (d.size() == m) return rows;
  return 2.0 * npy::sum(d);
}

double chi2_sf(double x, double dof) { return sf::chdtrc(dof, x); }

}  // namespace

double F(Link link, double z) {
  switch (link) {
    case Link::Probit: return sf::ndtr(z);
    case Link::Logit: return 1.0 / (1.0 + std::exp(-z));
    case Link::Cloglog: return -std::expm1(-std::exp(z));
  }
  return kNan;
}

double S(Link link, double z) {
  switch (link) {
    case Link::Probit: return sf::ndtr(-z);
    case Link::Logit: return 1.0 / (1.0 + std::exp(z));
    case Link::Cloglog: return std::exp(-std::exp(z));
  }
  return kNan;
}

double f(Link link, double z) {
  switch (link) {
    case Link::Probit: return std::exp(-(z * z) / 2.0) / std::sqrt(2.0 * M_PI);
    case Link::Logit: {
      const double p = 1.0 / (1.0 + std::exp(-z));
      return p * (1.0 - p);
    }
    case Link::Cloglog: return std::exp(z - std::exp(z));
  }
  return kNan;
}

double Finv(Link link, double p) {
  switch (link) {
    case Link::Probit: return sf::ndtri(p);
    case Link::Logit: return std::log(p / (1.0 - p));
    case Link::Cloglog: return std::log(-std::log1p(-p));
  }
  return kNan;
}

double z50(Link link) { return link == Link::Cloglog ? std::log(std::log(2.0)) : 0.0; }

long long distinct_count(const std::vector<double>& v) { return static_cast<long long>(npy::unique(v).size()); }

bool separated(const std::vector<double>& x, const std::vector<double>& n, const std::vector<double>& y) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double ev_lo = inf, ev_hi = -inf;        // rows with events: eta >= 0
  double surv_lo = inf, surv_hi = -inf;    // rows with survivors: eta <= 0
  double mixed_lo = inf, mixed_hi = -inf;  // rows with both: eta = 0
  for (std::size_t i = 0; i < x.size(); ++i) {
    const bool ev = y[i] > 0.0, surv = y[i] < n[i];
    if (ev) ev_lo = std::min(ev_lo, x[i]), ev_hi = std::max(ev_hi, x[i]);
    if (surv) surv_lo = std::min(surv_lo, x[i]), surv_hi = std::max(surv_hi, x[i]);
    if (ev && surv) mixed_lo = std::min(mixed_lo, x[i]), mixed_hi = std::max(mixed_hi, x[i]);
  }
  if (mixed_lo <= mixed_hi) {
    // eta = 0 at every mixed row: a line other than 0 passes through one x only
    if (mixed_lo != mixed_hi) return false;
    const double x0 = mixed_lo;
    return (ev_lo >= x0 && surv_hi <= x0) || (ev_hi <= x0 && surv_lo >= x0);
  }
  if (ev_lo > ev_hi || surv_lo > surv_hi) return true;  // no events, or no survivors
  return surv_hi <= ev_lo || ev_hi <= surv_lo;
}

namespace {

bool all_finite(const npy::Matrix& m) {
  for (const auto& row : m)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

// The inverse of a Hessian where it has finite entries throughout, else
// empty (singular, or not finite).
npy::Matrix finite_inverse(const npy::Matrix& H) {
  if (!all_finite(H)) return {};
  npy::Matrix inv;
  try {
    inv = npy::inv(H);
  } catch (const LinAlgError&) {
    return {};
  }
  if (!all_finite(inv)) return {};
  return inv;
}

}  // namespace

namespace {

// The binomial kernel y ln p + (n - y) ln(1 - p) of Y events in N trials at
// one probability, clipped as the fits clip theirs.
double kernel(double Y, double N, double p) {
  p = clip12(p);
  return Y * std::log(p) + (N - Y) * std::log(1.0 - p);
}

}  // namespace

namespace {

// The canonical stress: divided by its standard deviation and measured from
// the lowest stress (not from the mean: the intercepts are then the linear
// predictor at the lowest stress, away from 0, where the search's first
// simplex, 5 % of each start value, has the scale of the data).
regression::ColumnScale stress_scale(const std::vector<double>& x) {
  regression::ColumnScale s = regression::column_scale(x.data(), x.size());
  double lo = std::numeric_limits<double>::infinity();
  for (double v : x) lo = std::min(lo, v / s.unit);
  if (std::isfinite(lo)) s.centre = lo;
  return s;
}

// The fit with a natural response, on the standardised stress.
struct NaturalFit {
  std::vector<double> th;  // (a0, a1[, logit theta]) where the fit ends
  npy::Matrix cov;         // their covariance, with positive variances
  bool boundary = false;   // an estimated theta at 0: the fit without it stands
  bool separated = false;  // the susceptible part is separated: th is where the search stopped
};

// The inverse of a Hessian when it is finite with positive variances, else
// empty.
npy::Matrix positive_inverse(const npy::Matrix& H) {
  npy::Matrix inv = finite_inverse(H);
  for (std::size_t i = 0; i < inv.size(); ++i)
    if (!(inv[i][i] > 0.0)) return {};
  return inv;
}

// The natural response of a parameter vector: fixed, or the logistic of its
// third entry when estimated.
double natural_theta(const FitInput& in, const std::vector<double>& th) {
  return in.natural_est ? 1.0 / (1.0 + std::exp(-th[2])) : in.theta_fixed;
}

// The Fisher information of (a0, a1[, logit theta]): sum of n grad(pi)
// grad(pi)' / (pi (1 - pi)) over the rows, with the floors of the
// iterations without a natural response (density at least 1e-12,
// probabilities within 1e-10 of 0 and 1), so that it is positive definite
// also where a separated search stopped.
npy::Matrix fisher(const FitInput& in, const std::vector<double>& xs, const std::vector<double>& th) {
  const std::size_t p = th.size();
  const double t = natural_theta(in, th);
  npy::Matrix I(p, std::vector<double>(p, 0.0));
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double eta = th[0] + th[1] * xs[i];
    const double pi = clip(t + (1.0 - t) * F(in.link, eta), 1e-10, 1.0 - 1e-10);
    const double fe = (1.0 - t) * std::max(f(in.link, eta), 1e-12);
    const double g[3] = {fe, fe * xs[i], (1.0 - F(in.link, eta)) * t * (1.0 - t)};
    const double w = in.n[i] / (pi * (1.0 - pi));
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t c = 0; c < p; ++c) I[a][c] += w * g[a] * g[c];
  }
  return I;
}

// The derivative of the link's density, f'(z).
double f_prime(Link link, double z) {
  switch (link) {
    case Link::Probit: return -z * f(link, z);
    case Link::Logit: return f(link, z) * (1.0 - 2.0 * F(link, z));
    case Link::Cloglog: return f(link, z) * (1.0 - std::exp(z));
  }
  return kNan;
}

// The first and second derivatives of one row's negative log-likelihood
// kernel, -(y ln pi + (n - y) ln(1 - pi)) with pi = t + (1 - t) F(eta), in
// eta and in tau = logit t. A row whose pi the likelihood clips contributes
// nothing, as to the likelihood.
struct RowDerivatives {
  double e = 0.0, t = 0.0;             // d/d eta, d/d tau
  double ee = 0.0, et = 0.0, tt = 0.0;  // second derivatives
};

RowDerivatives row_derivatives(Link link, double eta, double t, double y, double n) {
  RowDerivatives d;
  const double Fe = F(link, eta), fe = f(link, eta);
  const double pi = t + (1.0 - t) * Fe;
  if (!(pi > 1e-12 && pi < 1.0 - 1e-12)) return d;
  const double q = 1.0 - pi;
  const double d1 = y / pi - (n - y) / q;              // d l / d pi
  const double d2 = -y / (pi * pi) - (n - y) / (q * q);  // d2 l / d pi2
  const double tt = t * (1.0 - t);
  const double p_e = (1.0 - t) * fe, p_ee = (1.0 - t) * f_prime(link, eta);
  const double p_t = (1.0 - Fe) * tt, p_tt = p_t * (1.0 - 2.0 * t), p_et = -fe * tt;
  d.e = -d1 * p_e;
  d.t = -d1 * p_t;
  d.ee = -(d2 * p_e * p_e + d1 * p_ee);
  d.et = -(d2 * p_e * p_t + d1 * p_et);
  d.tt = -(d2 * p_t * p_t + d1 * p_tt);
  return d;
}

// The gradient of the negative log-likelihood with a natural response in
// (a0, a1[, logit theta]) on the standardised stress, summed with the
// rounding errors carried (its terms cancel near the maximum).
std::vector<double> natural_gradient(const FitInput& in, const std::vector<double>& xs,
                                     const std::vector<double>& th) {
  const std::size_t p = th.size();
  const double t = natural_theta(in, th);
  std::vector<double> terms[3];
  for (std::size_t a = 0; a < p; ++a) terms[a].assign(xs.size(), 0.0);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const RowDerivatives d = row_derivatives(in.link, th[0] + th[1] * xs[i], t, in.y[i], in.n[i]);
    terms[0][i] = d.e;
    terms[1][i] = d.e * xs[i];
    if (p == 3) terms[2][i] = d.t;
  }
  std::vector<double> g(p);
  for (std::size_t a = 0; a < p; ++a) g[a] = num::accurate_sum(terms[a].data(), terms[a].size());
  return g;
}

// The exact Hessian of that negative log-likelihood (the observed
// information): one pass over the rows, the same numbers in every unit of
// the stress, where differences of the likelihood with a fixed step carry
// the rounding of its values into weakly determined directions.
npy::Matrix natural_hessian(const FitInput& in, const std::vector<double>& xs, const std::vector<double>& th) {
  const std::size_t p = th.size();
  const double t = natural_theta(in, th);
  npy::Matrix H(p, std::vector<double>(p, 0.0));
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    const RowDerivatives d = row_derivatives(in.link, th[0] + th[1] * x, t, in.y[i], in.n[i]);
    H[0][0] += d.ee;
    H[0][1] += d.ee * x;
    H[1][1] += d.ee * x * x;
    if (p == 3) {
      H[0][2] += d.et;
      H[1][2] += d.et * x;
      H[2][2] += d.tt;
    }
  }
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < a; ++b) H[a][b] = H[b][a];
  return H;
}

// The search (Nelder-Mead from the seed) and the shared check of its
// point, then the likelihood decides where the maximum lies:
// * inside, when the check confirms a maximum (after a polish where needed)
//   that is higher than both limits below: its exact Hessian (the observed
//   information that differences with absolute steps 1e-5 approximate)
//   gives the covariance;
// * at the boundary theta = 0 (estimated theta), when the fit without a
//   natural response is as good as anything the search found;
// * at a separated limit, when the likelihood rises to the value of a step
//   of the susceptible part (separated_limit) and nothing the search found
//   is higher: the record carries the caution, with the numbers where the
//   search stopped;
// otherwise the data do not determine the parameters (a refusal).
NaturalFit fit_natural(const num::Objective& nll, const std::vector<double>& seed, const FitInput& in,
                       const std::vector<double>& xs, const std::vector<double>& b_irls) {
  num::NelderMeadOptions opt;
  opt.xatol = 1e-10;
  opt.fatol = 1e-10;
  opt.maxiter = 40000;
  // the kernel's terms are all <= 0: the value at the seed is their size
  const num::NelderMeadResult r = num::nelder_mead_floored(nll, seed, opt, std::fabs(nll(seed)));
  num::CheckOptions check;
  check.curvature.size = std::fabs(r.fun);
  const num::PolishResult pol = num::polish_minimum(nll, r.x, check);
  const bool polished = pol.f < r.fun;
  const std::vector<double>& end = polished ? pol.x : r.x;
  const double ll_end = -(polished ? pol.f : r.fun);
  const double tol = 1e-9 * py::max(1.0, std::fabs(ll_end));
  const double ll_lim = separated_limit(xs, in.n, in.y, in.natural_est, in.theta_fixed);
  const double ll_zero = in.natural_est ? -nll({b_irls[0], b_irls[1], -std::numeric_limits<double>::infinity()})
                                        : -std::numeric_limits<double>::infinity();
  // the exact gradient confirms a point the check's differences cannot
  // resolve (a natural response of a few per cent is weakly determined) and
  // brings the estimates to the maximum itself
  num::ExactNewton en;
  if (pol.check.definite)
    en = num::exact_newton(
        nll, [&](const std::vector<double>& th) { return natural_gradient(in, xs, th); }, pol.x, pol.f,
        pol.check, check.curvature.size);
  NaturalFit out;
  if (pol.check.definite && (pol.converged || en.ok) && -en.f > py::max(ll_lim, ll_zero) + tol) {
    out.th = en.x;
    out.cov = positive_inverse(natural_hessian(in, xs, out.th));
    if (out.cov.empty()) out.cov = pol.check.covariance;
    return out;
  }
  if (in.natural_est && ll_zero >= ll_lim - tol && ll_zero >= ll_end - tol) {
    out.boundary = true;
    return out;
  }
  if (ll_lim >= ll_end - tol) {
    out.separated = true;
    out.th = end;
    out.cov = positive_inverse(natural_hessian(in, xs, out.th));
    if (out.cov.empty()) out.cov = positive_inverse(fisher(in, xs, out.th));
    if (!out.cov.empty()) return out;
  }
  throw Refusal::unformatted("estimate.probit.information_matrix_singular");
}

}  // namespace

double separated_limit(const std::vector<double>& x, const std::vector<double>& n, const std::vector<double>& y,
                       bool estimated, double theta) {
  // rows grouped by distinct stress, in ascending order
  std::vector<std::size_t> order(x.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  std::vector<double> N, Y;
  std::vector<bool> all;  // every unit of the group responded
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (k == 0 || x[i] != x[order[k - 1]]) {
      N.push_back(0.0);
      Y.push_back(0.0);
      all.push_back(true);
    }
    N.back() += n[i];
    Y.back() += y[i];
    all.back() = all.back() && y[i] == n[i];
  }
  const std::size_t L = N.size();
  double best = -std::numeric_limits<double>::infinity();
  for (int dir = 0; dir < 2; ++dir) {
    // dir 0: the groups above the step respond with certainty; dir 1: those below
    for (std::size_t at = 0; at < L; ++at) {
      double Nr = 0.0, Yr = 0.0, Nc = 0.0;  // the rest (at theta), the certain side
      bool ok = true;
      for (std::size_t g = 0; g < L; ++g) {
        if (g == at) continue;
        const bool certain = dir == 0 ? g > at : g < at;
        if (certain) {
          ok = ok && all[g];
          Nc += N[g];
        } else {
          Nr += N[g];
          Yr += Y[g];
        }
      }
      if (!ok) continue;
      const double f_at = Y[at] / N[at];
      double t = theta, p_at;
      if (estimated) {
        t = Nr > 0.0 ? Yr / Nr : f_at;
        if (f_at < t) t = (Yr + Y[at]) / (Nr + N[at]);
      }
      p_at = std::max(t, f_at);
      // a limit with no step (every group at theta) is no dose response at
      // all, not a separation
      if (Nc == 0.0 && !(p_at > t)) continue;
      const double ll = kernel(Yr, Nr, t) + kernel(Y[at], N[at], p_at) + kernel(Nc, Nc, 1.0);
      best = std::max(best, ll);
    }
  }
  return best;
}

FitOutput fit(const FitInput& in) {
  const std::size_t m = in.x.size();
  const Link link = in.link;
  InterruptCheck interrupt(16);
  // Where no finite numbers come out: separated rows leave the parameters
  // undetermined (the iterations run off until a matrix is singular to
  // rounding); otherwise the stresses or trials are beyond floating point.
  auto no_finite_fit = [&]() {
    return Refusal::unformatted(separated(in.x, in.n, in.y) ? "estimate.probit.information_matrix_singular"
                                                            : "estimate.probit.fit_not_finite");
  };

  // Every step runs on the standardised stress xs (centred on its mean and
  // divided by its standard deviation): the same numbers in any unit of the
  // stress. The coefficients (a0, a1) on xs are (b0, b1) on x carried over:
  // b1 = a1 / spread, b0 = a0 - a1 centre / spread.
  const regression::ColumnScale scale = stress_scale(in.x);
  std::vector<double> xs(m);
  for (std::size_t i = 0; i < m; ++i) xs[i] = scale.standard(in.x[i]);

  // Start: ordinary least squares of the link-transformed empirical fractions.
  Eigen::MatrixXd X(m, 2);
  Eigen::VectorXd target(m);
  for (std::size_t i = 0; i < m; ++i) {
    X(i, 0) = 1.0;
    X(i, 1) = xs[i];
    const double p_emp = clip((in.y[i] + 0.5) / (in.n[i] + 1.0), 0.01, 0.99);
    target(i) = Finv(link, p_emp);
  }
  Eigen::VectorXd start = X.colPivHouseholderQr().solve(target);
  std::vector<double> b = {start(0), start(1)};
  FitOutput out;
  out.start_b0 = b[0] + b[1] * scale.shift();
  out.start_b1 = scale.slope(b[1]);

  // Iteratively reweighted least squares.
  npy::Matrix info(2, std::vector<double>(2, 0.0));
  for (int pass = 0; pass < 500; ++pass) {
    interrupt.poll();
    double a00 = 0, a01 = 0, a11 = 0, r0 = 0, r1 = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const double eta = b[0] + b[1] * xs[i];
      const double p = clip(F(link, eta), 1e-10, 1.0 - 1e-10);
      const double fw = std::max(f(link, eta), 1e-12);
      const double wi = in.n[i] * fw * fw / (p * (1.0 - p));
      const double zi = eta + (in.y[i] / in.n[i] - p) / fw;
      a00 += wi;
      a01 += wi * xs[i];
      a11 += wi * xs[i] * xs[i];
      r0 += wi * zi;
      r1 += wi * xs[i] * zi;
    }
    info = {{a00, a01}, {a01, a11}};
    std::vector<double> b_new;
    try {
      b_new = npy::solve(info, {r0, r1});
    } catch (const LinAlgError&) {
      throw no_finite_fit();
    }
    const double change = std::max(std::fabs(b_new[0] - b[0]), std::fabs(b_new[1] - b[1]));
    b = b_new;
    if (change < 1e-12) break;
  }
  const std::vector<double> b_irls = b;
  npy::Matrix cov = finite_inverse(info);
  if (cov.empty()) throw no_finite_fit();

  // The binomial negative log-likelihood with a natural response, on the
  // standardised stress; th = (a0, a1) with a fixed theta, (a0, a1, logit
  // theta) with an estimated one.
  auto nll = [&](const std::vector<double>& th) {
    const double t = natural_theta(in, th);
    std::vector<double> terms(m);
    for (std::size_t i = 0; i < m; ++i) {
      const double pi = clip12(t + (1.0 - t) * F(link, th[0] + th[1] * xs[i]));
      terms[i] = in.y[i] * std::log(pi) + (in.n[i] - in.y[i]) * std::log(1.0 - pi);
    }
    interrupt.poll();
    return -npy::sum(terms);
  };

  double theta = 0.0;
  int n_par = 2;
  if (in.natural_on) {
    std::vector<double> seed = b;
    if (in.natural_est) {
      double lo = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < m; ++i) lo = std::min(lo, in.y[i] / in.n[i]);
      const double t0 = std::min(std::max(0.5 * lo, 0.001), 0.4);
      seed.push_back(std::log(t0 / (1.0 - t0)));
    }
    n_par = in.natural_est ? 3 : 2;
    const NaturalFit nf = fit_natural(num::Objective(nll), seed, in, xs, b_irls);
    out.boundary = nf.boundary;
    out.separated_natural = nf.separated;
    if (!nf.boundary) {
      b = {nf.th[0], nf.th[1]};
      theta = in.natural_est ? 1.0 / (1.0 + std::exp(-nf.th[2])) : in.theta_fixed;
      cov = {{nf.cov[0][0], nf.cov[0][1]}, {nf.cov[1][0], nf.cov[1][1]}};
      if (in.natural_est) out.theta_se = std::sqrt(nf.cov[2][2]) * theta * (1.0 - theta);
    }
    // an estimate at its boundary has no standard error
    if (nf.boundary) out.theta_se = kNan;
  }
  if (!in.natural_on || out.boundary) out.separated = separated(in.x, in.n, in.y);

  // Back to the caller's stress.
  out.b0 = b[0] + b[1] * scale.shift();
  out.b1 = scale.slope(b[1]);
  const npy::Matrix J = {{1.0, scale.shift()}, {0.0, scale.slope(1.0)}};
  out.cov = regression::sandwich(J, cov);
  out.theta = theta;

  out.p_hat.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double base = clip12(F(link, b[0] + b[1] * xs[i]));
    out.p_hat[i] = clip12(theta + (1.0 - theta) * base);
  }
  out.loglik = kernel_loglik(in.y, in.n, out.p_hat);
  gof(in.y, in.n, out.p_hat, &out.deviance, &out.pearson);
  out.n_levels = distinct_count(in.s);
  out.gof_dof = out.n_levels - n_par;
  out.replicated = out.n_levels < static_cast<long long>(m);
  const double tested = out.replicated ? pooled_deviance(in.s, nullptr, in.y, in.n, out.p_hat, out.deviance)
                                       : out.deviance;
  out.gof_p = out.gof_dof > 0 ? chi2_sf(tested, static_cast<double>(out.gof_dof)) : kNan;

  std::vector<double> frac(m);
  for (std::size_t i = 0; i < m; ++i) frac[i] = in.y[i] / in.n[i];
  const double corr = npy::corrcoef(in.s, frac);
  out.corr = std::isfinite(corr) ? corr : 0.0;
  // Estimates and variances that floating point cannot carry in the
  // caller's unit (a variance of a slope on stresses of 1e300 underflows to
  // 0) are refused, not shown as a standard error of 0.
  if (!std::isfinite(out.b0) || !std::isfinite(out.b1) || !std::isfinite(out.loglik) || !all_finite(out.cov) ||
      !(out.cov[0][0] > 0.0) || !(out.cov[1][1] > 0.0))
    throw no_finite_fit();
  return out;
}

namespace {

// The gradient of the common-slope negative log-likelihood in (a_0, ...,
// a_{n_g - 1}, a1) on the standardised stress, summed with the rounding
// errors carried; with H, also its exact Hessian (the observed information).
std::vector<double> factor_derivatives(const FactorInput& in, const std::vector<double>& xs,
                                       const std::vector<double>& th, npy::Matrix* H) {
  const std::size_t m = xs.size(), ng = static_cast<std::size_t>(in.n_g);
  std::vector<std::vector<double>> terms(ng + 1, std::vector<double>(m, 0.0));
  if (H) H->assign(ng + 1, std::vector<double>(ng + 1, 0.0));
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t g = static_cast<std::size_t>(in.gidx[i]);
    const double x = xs[i];
    const RowDerivatives d = row_derivatives(in.link, th[g] + th[ng] * x, 0.0, in.y[i], in.n[i]);
    terms[g][i] = d.e;
    terms[ng][i] = d.e * x;
    if (H) {
      (*H)[g][g] += d.ee;
      (*H)[g][ng] += d.ee * x;
      (*H)[ng][ng] += d.ee * x * x;
    }
  }
  if (H)
    for (std::size_t g = 0; g < ng; ++g) (*H)[ng][g] = (*H)[g][ng];
  std::vector<double> grad(ng + 1);
  for (std::size_t a = 0; a <= ng; ++a) grad[a] = num::accurate_sum(terms[a].data(), m);
  return grad;
}

// True when a row's probability sits at a clip against its data: at
// 1 - 1e-12 (or above) with survivors, or at 1e-12 (or below) with events.
// The binomial likelihood of these links is concave in the coefficients, so
// its only stationary points other than the maximum are those the clip
// makes, where such a row's slope is hidden; the maximum itself never puts a
// row there.
bool clipped_against_data(const FactorInput& in, const std::vector<double>& xs, const std::vector<double>& th) {
  const std::size_t ng = static_cast<std::size_t>(in.n_g);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double p = F(in.link, th[static_cast<std::size_t>(in.gidx[i])] + th[ng] * xs[i]);
    if ((p >= 1.0 - 1e-12 && in.y[i] < in.n[i]) || (p <= 1e-12 && in.y[i] > 0.0)) return true;
  }
  return false;
}

// The common-slope coefficients from the data, as the single fit finds its
// own: ordinary least squares of the link-transformed empirical fractions on
// the level indicators and the standardised stress, then iteratively
// reweighted least squares (at most 500 passes, until no coefficient moves
// by 1e-12). Where the common model has no finite maximum the passes run
// off and the caller's check refuses the point.
std::vector<double> factor_irls(const FactorInput& in, const std::vector<double>& xs, InterruptCheck& interrupt) {
  const std::size_t m = xs.size(), ng = static_cast<std::size_t>(in.n_g);
  const Eigen::Index q = static_cast<Eigen::Index>(ng + 1);
  Eigen::MatrixXd X = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), q);
  Eigen::VectorXd target(static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i) {
    const Eigen::Index r = static_cast<Eigen::Index>(i);
    X(r, in.gidx[i]) = 1.0;
    X(r, q - 1) = xs[i];
    target(r) = Finv(in.link, clip((in.y[i] + 0.5) / (in.n[i] + 1.0), 0.01, 0.99));
  }
  Eigen::VectorXd b = X.colPivHouseholderQr().solve(target);
  for (int pass = 0; pass < 500; ++pass) {
    interrupt.poll();
    Eigen::VectorXd w(static_cast<Eigen::Index>(m)), z(static_cast<Eigen::Index>(m));
    const Eigen::VectorXd eta = X * b;
    for (Eigen::Index i = 0; i < eta.size(); ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const double p = clip(F(in.link, eta(i)), 1e-10, 1.0 - 1e-10);
      const double fw = std::max(f(in.link, eta(i)), 1e-12);
      w(i) = in.n[k] * fw * fw / (p * (1.0 - p));
      z(i) = eta(i) + (in.y[k] / in.n[k] - p) / fw;
    }
    const Eigen::MatrixXd info = X.transpose() * w.asDiagonal() * X;
    const Eigen::VectorXd b_new = info.ldlt().solve(X.transpose() * w.asDiagonal() * z);
    if (!b_new.allFinite()) break;
    const double change = (b_new - b).cwiseAbs().maxCoeff();
    b = b_new;
    if (change < 1e-12) break;
  }
  return std::vector<double>(b.data(), b.data() + b.size());
}

}  // namespace

FactorOutput fit_factor(const FactorInput& in) {
  const std::size_t m = in.x.size();
  const int ng = in.n_g;
  InterruptCheck interrupt(16);
  // The search, its check and the Hessian run on the standardised stress
  // (the same numbers in any unit of the stress), with the intercepts
  // a_g = b_g + b1 unit centre and the slope a1 = b1 unit spread.
  const regression::ColumnScale scale = stress_scale(in.x);
  std::vector<double> xs(m);
  for (std::size_t i = 0; i < m; ++i) xs[i] = scale.standard(in.x[i]);
  // each level's intercept from its own line at the lowest stress (with the
  // common slope it would depend on the unit of the stress under "log")
  std::vector<double> seed(in.seed);
  for (int g = 0; g < ng; ++g) seed[g] += in.slopes[g] * scale.unit * scale.centre;
  seed[ng] = in.seed[ng] * scale.unit * scale.spread;

  auto probs = [&](const std::vector<double>& th, std::vector<double>& p) {
    for (std::size_t i = 0; i < m; ++i) p[i] = clip12(F(in.link, th[in.gidx[i]] + th[ng] * xs[i]));
  };
  std::vector<double> p(m);
  auto nll = [&](const std::vector<double>& th) {
    probs(th, p);
    interrupt.poll();
    return -kernel_loglik(in.y, in.n, p);
  };
  num::NelderMeadOptions opt;
  opt.xatol = 1e-10;
  opt.fatol = 1e-10;
  opt.maxiter = 60000;
  const num::Objective f(nll);
  num::NelderMeadResult r = num::nelder_mead_floored(f, seed, opt, std::fabs(f(seed)));
  // the shared check of the search's point (and a polish where it falls
  // short). A point it cannot confirm, or one that a clip makes stationary,
  // is no maximum: the coefficients are sought again from the data (where
  // the seed, a line of each level's own fit, starts the search among
  // clipped rows). A likelihood that still rises has no finite maximum.
  num::CheckOptions check;
  check.curvature.size = std::fabs(r.fun);
  num::PolishResult pol = num::polish_minimum(f, r.x, check);
  if (!pol.converged || clipped_against_data(in, xs, pol.x))
    pol = num::polish_minimum(f, factor_irls(in, xs, interrupt), check);
  if (!pol.converged || clipped_against_data(in, xs, pol.x))
    throw Refusal::unformatted("estimate.probit.information_matrix_singular");

  // Newton steps on the exact gradient bring the point to the maximum
  // itself; the exact Hessian there gives the covariance.
  const num::ExactNewton en = num::exact_newton(
      f, [&](const std::vector<double>& th) { return factor_derivatives(in, xs, th, nullptr); }, pol.x, pol.f,
      pol.check, check.curvature.size);
  FactorOutput out;
  const std::vector<double>& th = en.x;
  out.loglik = -en.f;
  npy::Matrix H;
  factor_derivatives(in, xs, th, &H);
  npy::Matrix cov = finite_inverse(H);
  if (cov.empty() || !std::isfinite(out.loglik))
    throw Refusal::unformatted("estimate.probit.information_matrix_singular");
  // back to the caller's stress
  npy::Matrix J(ng + 1, std::vector<double>(ng + 1, 0.0));
  out.th = th;
  for (int g = 0; g < ng; ++g) {
    J[g][g] = 1.0;
    J[g][ng] = scale.shift();
    out.th[g] = th[g] + th[ng] * scale.shift();
  }
  J[ng][ng] = scale.slope(1.0);
  out.th[ng] = scale.slope(th[ng]);
  out.cov = regression::sandwich(J, cov);
  for (std::size_t i = 0; i < out.cov.size(); ++i) {
    const double v = out.cov[i][i];
    out.se.push_back(std::sqrt(std::isnan(v) ? v : std::max(v, 0.0)));
  }
  out.p_hat.resize(m);
  probs(th, out.p_hat);
  gof(in.y, in.n, out.p_hat, &out.deviance, &out.pearson);
  out.gof_deviance = pooled_deviance(in.s, &in.gidx, in.y, in.n, out.p_hat, out.deviance);
  return out;
}

}  // namespace qcore::probit
