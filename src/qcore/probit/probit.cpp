#include "qcore/probit/probit.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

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

// Deviance and Pearson statistic over the rows, one by one.
void gof(const std::vector<double>& y, const std::vector<double>& n, const std::vector<double>& p, double* deviance,
         double* pearson) {
  const std::size_t m = y.size();
  std::vector<double> d(m), c(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double d1 = y[i] > 0 ? y[i] * std::log(y[i] / (n[i] * p[i])) : 0.0;
    const double d2 = n[i] - y[i] > 0 ? (n[i] - y[i]) * std::log((n[i] - y[i]) / (n[i] * (1.0 - p[i]))) : 0.0;
    d[i] = d1 + d2;
    const double r = y[i] - n[i] * p[i];
    c[i] = r * r / (n[i] * p[i] * (1.0 - p[i]));
  }
  *deviance = 2.0 * npy::sum(d);
  *pearson = npy::sum(c);
}

double chi2_sf(double x, double dof) { return sf::chdtrc(dof, x); }

}  // namespace

double F(Link link, double z) {
  switch (link) {
    case Link::Probit: return sf::ndtr(z);
    case Link::Logit: return 1.0 / (1.0 + std::exp(-z));
    case Link::Cloglog: return 1.0 - std::exp(-std::exp(z));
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
    case Link::Cloglog: return std::log(-std::log(1.0 - p));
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

  // Start: ordinary least squares of the link-transformed empirical fractions.
  Eigen::MatrixXd X(m, 2);
  Eigen::VectorXd target(m);
  for (std::size_t i = 0; i < m; ++i) {
    X(i, 0) = 1.0;
    X(i, 1) = in.x[i];
    const double p_emp = clip((in.y[i] + 0.5) / (in.n[i] + 1.0), 0.01, 0.99);
    target(i) = Finv(link, p_emp);
  }
  Eigen::VectorXd start = X.colPivHouseholderQr().solve(target);
  std::vector<double> b = {start(0), start(1)};
  FitOutput out;
  out.start_b0 = b[0];
  out.start_b1 = b[1];

  // Iteratively reweighted least squares.
  npy::Matrix info(2, std::vector<double>(2, 0.0));
  std::vector<double> w(m), z(m);
  for (int pass = 0; pass < 500; ++pass) {
    interrupt.poll();
    double a00 = 0, a01 = 0, a11 = 0, r0 = 0, r1 = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const double eta = b[0] + b[1] * in.x[i];
      const double p = clip(F(link, eta), 1e-10, 1.0 - 1e-10);
      const double fw = std::max(f(link, eta), 1e-12);
      const double wi = in.n[i] * fw * fw / (p * (1.0 - p));
      const double zi = eta + (in.y[i] / in.n[i] - p) / fw;
      a00 += wi;
      a01 += wi * in.x[i];
      a11 += wi * in.x[i] * in.x[i];
      r0 += wi * zi;
      r1 += wi * in.x[i] * zi;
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
  out.cov = finite_inverse(info);
  if (out.cov.empty()) throw no_finite_fit();

  double theta = 0.0;
  int n_par = 2;
  if (in.natural_on) {
    auto nll = [&](const std::vector<double>& th) {
      const double t = in.natural_est ? 1.0 / (1.0 + std::exp(-th[2])) : in.theta_fixed;
      std::vector<double> terms(m);
      for (std::size_t i = 0; i < m; ++i) {
        const double pi = clip12(t + (1.0 - t) * F(link, th[0] + th[1] * in.x[i]));
        terms[i] = in.y[i] * std::log(pi) + (in.n[i] - in.y[i]) * std::log(1.0 - pi);
      }
      interrupt.poll();
      return -npy::sum(terms);
    };
    std::vector<double> seed = b;
    if (in.natural_est) {
      double lo = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < m; ++i) lo = std::min(lo, in.y[i] / in.n[i]);
      const double t0 = std::min(std::max(0.5 * lo, 0.001), 0.4);
      seed.push_back(std::log(t0 / (1.0 - t0)));
    }
    num::NelderMeadOptions opt;
    opt.xatol = 1e-10;
    opt.fatol = 1e-10;
    opt.maxiter = 40000;
    num::NelderMeadResult r = num::minimize_nelder_mead(num::Objective(nll), seed, opt);
    n_par = in.natural_est ? 3 : 2;
    std::vector<double> steps(r.x.size(), 1e-5);
    npy::Matrix hinv = finite_inverse(num::hessian_four_point(num::Objective(nll), r.x, steps, true));
    const bool flat_theta = in.natural_est && !hinv.empty() && !(hinv[2][2] > 0.0);
    if (hinv.empty() || flat_theta) {
      // The likelihood is flat in some direction where the search ended.
      // With theta estimated and the fit without a natural response as good
      // (to the search's tolerance), the maximum lies on the boundary
      // theta = 0, where the logit of theta runs off: that fit is the
      // answer. Anything else leaves the parameters undetermined.
      const double at_zero = in.natural_est ? nll({b_irls[0], b_irls[1], -std::numeric_limits<double>::infinity()})
                                            : std::numeric_limits<double>::infinity();
      if (!(at_zero <= r.fun + 1e-9 * py::max(1.0, std::fabs(r.fun))))
        throw Refusal::unformatted("estimate.probit.information_matrix_singular");
      out.boundary = true;
    } else {
      b = {r.x[0], r.x[1]};
      theta = in.natural_est ? 1.0 / (1.0 + std::exp(-r.x[2])) : in.theta_fixed;
      out.cov = {{hinv[0][0], hinv[0][1]}, {hinv[1][0], hinv[1][1]}};
      if (in.natural_est) out.theta_se = std::sqrt(py::max(hinv[2][2], 0.0)) * theta * (1.0 - theta);
    }
  }
  if (!in.natural_on || out.boundary) out.separated = separated(in.x, in.n, in.y);
  out.b0 = b[0];
  out.b1 = b[1];
  out.theta = theta;

  out.p_hat.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double base = clip12(F(link, b[0] + b[1] * in.x[i]));
    out.p_hat[i] = clip12(theta + (1.0 - theta) * base);
  }
  out.loglik = kernel_loglik(in.y, in.n, out.p_hat);
  gof(in.y, in.n, out.p_hat, &out.deviance, &out.pearson);
  out.n_levels = distinct_count(in.s);
  out.gof_dof = out.n_levels - n_par;
  out.gof_p = out.gof_dof > 0 ? chi2_sf(out.deviance, static_cast<double>(out.gof_dof)) : kNan;
  out.replicated = out.n_levels < static_cast<long long>(m);

  std::vector<double> frac(m);
  for (std::size_t i = 0; i < m; ++i) frac[i] = in.y[i] / in.n[i];
  const double corr = npy::corrcoef(in.s, frac);
  out.corr = std::isfinite(corr) ? corr : 0.0;
  if (!std::isfinite(out.b0) || !std::isfinite(out.b1) || !std::isfinite(out.loglik) || !all_finite(out.cov))
    throw no_finite_fit();
  return out;
}

FactorOutput fit_factor(const FactorInput& in) {
  const std::size_t m = in.x.size();
  const int ng = in.n_g;
  InterruptCheck interrupt(16);
  auto probs = [&](const std::vector<double>& th, std::vector<double>& p) {
    for (std::size_t i = 0; i < m; ++i) p[i] = clip12(F(in.link, th[in.gidx[i]] + th[ng] * in.x[i]));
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
  num::NelderMeadResult r = num::minimize_nelder_mead(num::Objective(nll), in.seed, opt);

  FactorOutput out;
  out.th = r.x;
  out.loglik = -r.fun;
  std::vector<double> steps(r.x.size(), 1e-5);
  out.cov = finite_inverse(num::hessian_four_point(num::Objective(nll), r.x, steps, true));
  if (out.cov.empty() || !std::isfinite(out.loglik))
    throw Refusal::unformatted("estimate.probit.information_matrix_singular");
  for (std::size_t i = 0; i < out.cov.size(); ++i) {
    const double v = out.cov[i][i];
    out.se.push_back(std::sqrt(std::isnan(v) ? v : std::max(v, 0.0)));
  }
  out.p_hat.resize(m);
  probs(out.th, out.p_hat);
  gof(in.y, in.n, out.p_hat, &out.deviance, &out.pearson);
  return out;
}

}  // namespace qcore::probit
