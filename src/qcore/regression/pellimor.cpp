#include "qcore/regression/pellimor.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/numerics/vexp.hpp"
#include "qcore/pymath.hpp"
#include "qcore/regression/ls_kernel.hpp"

namespace qcore::regression {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLnSqrt2Pi = 0.91893853320467274178;  // ln sqrt(2 pi)
constexpr double kSqrtHalf = 0.70710678118654752440;

std::vector<double> logs(const std::vector<double>& t) {
  std::vector<double> out(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = std::log(t[i]);
  return out;
}

}  // namespace

void apply_transform(Transform t, std::vector<double>& x) {
  switch (t) {
    case Transform::Linear:
      return;
    case Transform::Log:
      for (double v : x)
        if (v <= 0.0) throw Refusal::unformatted("estimate.pellimor.log_transform_needs_positive");
      for (double& v : x) v = std::log(v);
      return;
    case Transform::Inverse:
      for (double v : x)
        if (v == 0.0) throw Refusal::unformatted("estimate.pellimor.inverse_transform_hit_a");
      for (double& v : x) v = 1.0 / v;
      return;
  }
}

LsData make_data(bool weibull, const std::vector<double>& t_f, Table G_f, const std::vector<double>& t_c,
                 Table G_c) {
  LsData d;
  d.weibull = weibull;
  d.k = G_f.cols;
  d.lt_f = logs(t_f);
  d.lt_c = logs(t_c);
  d.G_f = std::move(G_f);
  d.G_c = std::move(G_c);
  d.G_c.cols = d.k;
  d.sum_lt_f = num::accurate_sum(d.lt_f.data(), d.lt_f.size());
  return d;
}

LsData drop_covariate(const LsData& d, std::size_t j) {
  LsData r;
  r.weibull = d.weibull;
  r.k = d.k - 1;
  r.lt_f = d.lt_f;
  r.lt_c = d.lt_c;
  r.sum_lt_f = d.sum_lt_f;
  auto drop = [&](const Table& g) {
    Table out;
    out.rows = g.rows;
    out.cols = r.k;
    out.a.reserve(g.rows * r.k);
    for (std::size_t c = 0; c < g.cols; ++c)
      if (c != j) out.a.insert(out.a.end(), g.column(c), g.column(c) + g.rows);
    return out;
  };
  r.G_f = drop(d.G_f);
  r.G_c = drop(d.G_c);
  return r;
}

double norm_logsf(double z) {
  if (z > 30.0 || std::isnan(z)) return sf::log_ndtr(-z);
  if (z < -6.0) return std::log1p(-0.5 * std::erfc(-z * kSqrtHalf));
  return std::log(0.5 * std::erfc(z * kSqrtHalf));
}

double neg_loglik(const LsData& d, const double* theta, std::size_t len, Workspace& ws) {
  const std::size_t k = d.k;
  if (len != k + 2) throw ValueError("theta must hold k + 2 = " + std::to_string(k + 2) + " values");
  const double log_shape = theta[k + 1];
  if (std::isnan(log_shape)) return kNaN;
  const double shape = std::exp(log_shape);
  if (!(shape > 0.0) || std::isinf(shape)) return kInf;
  const double ln_shape = std::log(shape);
  const std::size_t nf = d.lt_f.size(), nc = d.lt_c.size();
  ws.cols_f.resize(k);
  ws.cols_c.resize(k);
  for (std::size_t j = 0; j < k; ++j) {
    ws.cols_f[j] = d.G_f.column(j);
    ws.cols_c[j] = d.G_c.column(j);
  }
  double ll;
  if (d.weibull) {
    ll = (static_cast<double>(nf) * ln_shape - d.sum_lt_f) +
         ls_pass(LsTerm::WeibullFailure, d.lt_f.data(), nf, ws.cols_f.data(), k, theta, shape, nullptr);
    if (nc) ll -= ls_pass(LsTerm::WeibullCensored, d.lt_c.data(), nc, ws.cols_c.data(), k, theta, shape, nullptr);
  } else {
    ll = -0.5 * ls_pass(LsTerm::NormalFailure, d.lt_f.data(), nf, ws.cols_f.data(), k, theta, shape, nullptr) -
         static_cast<double>(nf) * (kLnSqrt2Pi + ln_shape) - d.sum_lt_f;
    if (nc) {
      if (ws.z.size() < nc) ws.z.resize(nc);
      double* z = ws.z.data();
      ls_pass(LsTerm::NormalZ, d.lt_c.data(), nc, ws.cols_c.data(), k, theta, shape, z);
      for (std::size_t i = 0; i < nc; ++i) z[i] = norm_logsf(z[i]);
      ll += num::accurate_sum(z, nc);
    }
  }
  return -ll;
}

double design_collinearity(const Table& G_f, const Table& G_c) {
  const std::size_t k = G_f.cols, nf = G_f.rows, nc = G_c.rows, n = nf + nc;
  if (k < 2 || n == 0) return 1.0;
  std::vector<std::vector<double>> z(k, std::vector<double>(n));
  for (std::size_t j = 0; j < k; ++j) {
    std::copy(G_f.column(j), G_f.column(j) + nf, z[j].begin());
    if (nc) std::copy(G_c.column(j), G_c.column(j) + nc, z[j].begin() + static_cast<long>(nf));
    const double mean = num::accurate_sum(z[j].data(), n) / static_cast<double>(n);
    double ss = 0.0;
    for (double& v : z[j]) {
      v -= mean;
      ss += v * v;
    }
    const double norm = std::sqrt(ss);
    for (double& v : z[j]) v /= norm;
  }
  std::vector<std::vector<double>> r(k, std::vector<double>(k));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < k; ++j) {
      double c = 0.0;
      for (std::size_t p = 0; p < n; ++p) c += z[i][p] * z[j][p];
      r[i][j] = r[j][i] = c;
    }
  return npy::cond(r);
}

std::vector<double> lstsq_start(const std::vector<double>& y, const Table& G) {
  const Eigen::Index n = static_cast<Eigen::Index>(y.size());
  const Eigen::Index p = static_cast<Eigen::Index>(G.cols) + 1;
  Eigen::MatrixXd A(n, p);
  A.col(0).setOnes();
  for (Eigen::Index j = 1; j < p; ++j)
    A.col(j) = Eigen::Map<const Eigen::VectorXd>(G.column(static_cast<std::size_t>(j - 1)), n);
  Eigen::Map<const Eigen::VectorXd> b(y.data(), n);
  Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::ColPivHouseholderQRPreconditioner> svd(A, Eigen::ComputeThinU |
                                                                                            Eigen::ComputeThinV);
  svd.setThreshold(std::numeric_limits<double>::epsilon() * static_cast<double>(n > p ? n : p));
  Eigen::VectorXd x = svd.solve(b);
  return std::vector<double>(x.data(), x.data() + x.size());
}

num::NelderMeadResult fit_core(const LsData& d, const std::vector<double>& x0) {
  Workspace ws;
  InterruptCheck interrupt(16);
  num::Objective f = [&](const std::vector<double>& th) {
    interrupt.poll();
    return neg_loglik(d, th.data(), th.size(), ws);
  };
  num::NelderMeadOptions opt;
  opt.xatol = 1e-10;
  opt.fatol = 1e-10;
  opt.maxiter = 60000.0;
  num::NelderMeadResult r = num::minimize_nelder_mead(f, x0, opt);
  if (!r.success) throw Refusal::unformatted("estimate.pellimor.the_pellimor_did");
  return r;
}

std::vector<std::vector<double>> hessian(const num::Objective& f, const std::vector<double>& x, double rel) {
  std::vector<double> h(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) h[i] = rel * py::max(1.0, std::fabs(x[i]));
  return num::hessian_four_point(f, x, h, true);
}

namespace {

// The covariance of a full fit: the inverse of the Hessian of the negative
// log-likelihood where the search ended at a finite maximum that determines
// every parameter. Otherwise the reason: a value, a parameter or a Hessian
// entry that is not finite (a log-likelihood that grows without bound, so
// that the scale shrinks to 0 or a coefficient that only censored units pin
// down runs off), a Hessian that is singular or not positive definite (the
// search stopped short of a maximum, or on a ridge), or a correlation matrix
// of the coefficients that is near-singular (collinear covariates: condition
// number above 1e5, the limit of the proportional-hazards fits, taken on the
// correlations so that the covariates' units and the intercept do not enter).
enum class CovStatus { Ok, NotFinite, NotPositive, Collinear };

CovStatus covariance(const std::vector<std::vector<double>>& H, const std::vector<double>& theta, double loglik,
                     std::size_t k, std::vector<std::vector<double>>& cov) {
  bool finite = std::isfinite(loglik);
  for (double v : theta) finite = finite && std::isfinite(v);
  for (const auto& row : H)
    for (double v : row) finite = finite && std::isfinite(v);
  if (!finite) return CovStatus::NotFinite;
  try {
    cov = npy::inv(H);
  } catch (const LinAlgError&) {
    return CovStatus::NotPositive;
  }
  for (std::size_t i = 0; i < k + 2; ++i) {
    for (double v : cov[i])
      if (!std::isfinite(v)) return CovStatus::NotPositive;
    if (!(cov[i][i] > 0.0)) return CovStatus::NotPositive;
  }
  if (k >= 2) {
    std::vector<std::vector<double>> r(k, std::vector<double>(k));
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j)
        r[i][j] = cov[1 + i][1 + j] / std::sqrt(cov[1 + i][1 + i] * cov[1 + j][1 + j]);
    if (!(npy::cond(r) <= 1e5)) return CovStatus::Collinear;
  }
  return CovStatus::Ok;
}

}  // namespace

Fit fit(const LsData& d) {
  const std::size_t k = d.k;
  Fit out;
  std::vector<double> x0 = lstsq_start(d.lt_f, d.G_f);
  x0.push_back(std::log(d.weibull ? 1.2 : 0.8));
  num::NelderMeadResult full = fit_core(d, x0);

  Workspace ws;
  InterruptCheck interrupt(1);
  num::Objective nll = [&](const std::vector<double>& th) {
    interrupt.poll();
    return neg_loglik(d, th.data(), th.size(), ws);
  };
  CovStatus status = covariance(hessian(nll, full.x), full.x, -full.fun, k, out.cov);
  // A simplex can collapse and meet its tolerances short of the maximum (the
  // Hessian there is not positive definite): the search is run again from
  // where it stopped, on a fresh simplex, while that gains.
  for (int again = 0; again < 3 && status == CovStatus::NotPositive; ++again) {
    num::NelderMeadResult next = fit_core(d, full.x);
    if (!(next.fun < full.fun)) break;
    full = std::move(next);
    status = covariance(hessian(nll, full.x), full.x, -full.fun, k, out.cov);
  }
  if (status == CovStatus::Collinear) throw Refusal::unformatted("estimate.pellimor.covariates_collinear");
  if (status != CovStatus::Ok) throw Refusal::unformatted("estimate.pellimor.no_finite_maximum");
  out.theta = full.x;
  out.loglik = -full.fun;
  out.ses.resize(k + 2);
  for (std::size_t i = 0; i < k + 2; ++i) out.ses[i] = std::sqrt(py::max(out.cov[i][i], 0.0));
  out.shape = std::exp(out.theta[k + 1]);
  out.se_shape = out.ses[k + 1] * out.shape;

  for (std::size_t j = 0; j < k; ++j) {
    LsData r = drop_covariate(d, j);
    std::vector<double> start = lstsq_start(r.lt_f, r.G_f);
    start.push_back(out.theta[k + 1]);
    num::NelderMeadResult red = fit_core(r, start);
    const double llr = -red.fun;
    const double diff = 2.0 * (out.loglik - llr);
    const double lr = diff > 0.0 ? diff : 0.0;
    out.lr_tests.push_back({static_cast<long long>(j), lr, sf::chdtrc(1.0, lr)});
  }
  return out;
}

Prediction predict(bool lognormal, const std::vector<double>& coefs, double s,
                   const std::vector<std::vector<double>>& cov, const std::vector<double>& g_star, double ci,
                   double mission) {
  const std::size_t k = g_star.size();
  if (coefs.size() < k + 1)
    throw IndexError("coefs holds " + std::to_string(coefs.size()) + " values; " + std::to_string(k + 1) +
                     " are needed");
  if (cov.size() != k + 2)
    throw ValueError("cov must be a square matrix of order " + std::to_string(k + 2));
  for (const auto& row : cov)
    if (row.size() != k + 2) throw ValueError("cov must be a square matrix of order " + std::to_string(k + 2));

  double dot = 0.0;
  for (std::size_t j = 0; j < k; ++j) dot += coefs[1 + j] * g_star[j];
  const double mu = coefs[0] + dot;
  // covariate values that put the log life itself beyond the double range
  if (!std::isfinite(mu)) throw Refusal::unformatted("estimate.pellimor.prediction_out_of_range");
  const double z = sf::ndtri(0.5 + ci / 2.0);
  // The lives are exponentials of the log life; beyond the double range they
  // are their limits, inf or 0.
  auto ln_t_p = [&](double p) {
    if (lognormal) return mu + s * sf::ndtri(p);
    return mu + py::div(std::log(-std::log(1.0 - p)), s);
  };
  auto t_p = [&](double p) { return std::exp(ln_t_p(p)); };
  std::vector<double> grad(k + 2);
  grad[0] = 1.0;
  for (std::size_t j = 0; j < k; ++j) grad[1 + j] = g_star[j];
  grad[k + 1] = lognormal ? s * sf::ndtri(0.1) : py::div(-std::log(-std::log(0.9)), s);

  const double ln_mission = py::log(mission);
  double r_mission;
  if (lognormal) r_mission = sf::ndtr(-py::div(ln_mission - mu, s));
  else r_mission = std::exp(-std::exp(s * (ln_mission - mu)));

  double mttf;
  if (lognormal) {
    mttf = std::exp(mu + 0.5 * (s * s));
  } else {
    const double a = 1.0 + py::div(1.0, s);
    const double scale = std::exp(mu);
    // the product as stated where both factors are finite, else its value
    // on the log scale
    if (a < 171.0 && std::isfinite(scale) && scale > 0.0) mttf = scale * py::gamma(a);
    else mttf = std::exp(mu + std::lgamma(a));
  }

  auto quad = [&](const std::vector<double>& g) {
    double var = 0.0;
    for (std::size_t i = 0; i < k + 2; ++i) {
      double row = 0.0;
      for (std::size_t j = 0; j < k + 2; ++j) row += g[j] * cov[j][i];
      var += row * g[i];
    }
    return var;
  };
  const double var = quad(grad);
  double half = z * std::sqrt(py::max(var, 0.0));
  if (!std::isfinite(var)) {
    // covariate values so large that the quadratic form overflows: the same
    // form on the gradient scaled to unit size, the scale taken out
    double m = 0.0;
    for (double g : grad) m = py::max(m, std::fabs(g));
    std::vector<double> unit(grad);
    for (double& g : unit) g /= m;
    const double q = quad(unit);
    if (!std::isnan(q)) half = m * (z * std::sqrt(py::max(q, 0.0)));
  }
  const double b10 = t_p(0.1);
  // b10 exp(-/+ half), or exp(ln b10 -/+ half) where the product has no value
  // (an infinite or zero life against an infinite half-width)
  auto bound = [&](double sign) {
    const double v = b10 * std::exp(sign * half);
    return std::isnan(v) && !std::isnan(half) ? std::exp(ln_t_p(0.1) + sign * half) : v;
  };

  Prediction p;
  p.eta = std::exp(mu);
  p.b10 = b10;
  p.b10_lo = bound(-1.0);
  p.b10_hi = bound(1.0);
  p.b50 = t_p(0.5);
  p.mttf = mttf;
  p.r_mission = r_mission;
  return p;
}

}  // namespace qcore::regression
