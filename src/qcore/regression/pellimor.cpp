#include "qcore/regression/pellimor.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/exact_newton.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/numerics/vexp.hpp"
#include "qcore/pymath.hpp"
#include "qcore/regression/column_scale.hpp"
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
  // standardised columns (divided by their largest value first, so that no
  // sum of squares overflows), whose mean products are the correlations
  std::vector<std::vector<double>> z(k, std::vector<double>(n));
  for (std::size_t j = 0; j < k; ++j) {
    const ColumnScale s = column_scale(G_f.column(j), nf, nc ? G_c.column(j) : nullptr, nc);
    for (std::size_t i = 0; i < nf; ++i) z[j][i] = s.standard(G_f.at(i, j));
    for (std::size_t i = 0; i < nc; ++i) z[j][nf + i] = s.standard(G_c.at(i, j));
  }
  std::vector<std::vector<double>> r(k, std::vector<double>(k));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < k; ++j) {
      double c = 0.0;
      for (std::size_t p = 0; p < n; ++p) c += z[i][p] * z[j][p];
      r[i][j] = r[j][i] = c / static_cast<double>(n);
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

// The inverse of the Hessian of the negative log-likelihood where it is a
// covariance: every value, parameter and Hessian entry finite, the inverse
// finite with positive variances. False otherwise (the check's covariance
// then serves).
bool covariance(const std::vector<std::vector<double>>& H, const std::vector<double>& theta, double loglik,
                std::size_t k, std::vector<std::vector<double>>& cov) {
  bool finite = std::isfinite(loglik);
  for (double v : theta) finite = finite && std::isfinite(v);
  for (const auto& row : H)
    for (double v : row) finite = finite && std::isfinite(v);
  if (!finite) return false;
  try {
    cov = npy::inv(H);
  } catch (const LinAlgError&) {
    return false;
  }
  for (std::size_t i = 0; i < k + 2; ++i) {
    for (double v : cov[i])
      if (!std::isfinite(v)) return false;
    if (!(cov[i][i] > 0.0)) return false;
  }
  return true;
}

// Coefficients whose correlation matrix is near-singular: collinear
// covariates (condition number above 1e5, the limit of the
// proportional-hazards fits, taken on the correlations so that the
// covariates' units and the intercept do not enter).
bool collinear(const std::vector<std::vector<double>>& cov, std::size_t k) {
  if (k < 2) return false;
  std::vector<std::vector<double>> r(k, std::vector<double>(k));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      r[i][j] = cov[1 + i][1 + j] / std::sqrt(cov[1 + i][1 + i] * cov[1 + j][1 + j]);
  return !(npy::cond(r) <= 1e5);
}

// The data on the canonical scale: every design column standardised over all
// units (ColumnScale), and the log times measured from one residual spread
// below the least-squares intercept in units of that spread, z = (ln t -
// shift) / spread, the spread being the root mean square of the failures'
// least-squares residuals. The model is the same; its parameters
// (a0, a1, ..., ak, ln shape') map to the caller's by
//   b_j = spread a_j / (spread_j unit_j),
//   b0 = shift + spread (a0 - sum_j a_j centre_j / spread_j),
//   ln shape = ln shape' - ln spread (Weibull: beta is 1 / sigma),
//              ln shape' + ln spread (lognormal sigma).
// On this scale the residuals spread about 1 whatever the scatter of the
// lives: the search sees a shape of about 1 for data that fit their
// covariates to a part in 10^4 as for data that scatter by a factor of e (a
// Weibull shape of 10^4 is a canonical shape of about 1.3), and the
// intercept starts at 1, where the search's first simplex (5 % of each
// start value) is a twentieth of a spread.
struct Canonical {
  LsData d;
  std::vector<ColumnScale> cols;
  double shift = 0.0, spread = 1.0;
  // the least-squares line of the canonical log times of the failures on
  // their design matrix (a0 = 1, up to rounding)
  std::vector<double> line;
  // the caller's log-likelihood at the carried-back parameters is the
  // canonical one plus this, less the sum of the failures' ln t
  double loglik_offset = 0.0;
};

// The root mean square of the residuals of the least-squares line of y on
// [1 | G] at its solution b.
double residual_rms(const std::vector<double>& y, const Table& G, const std::vector<double>& b) {
  std::vector<double> sq(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    double r = y[i] - b[0];
    for (std::size_t j = 0; j < G.cols; ++j) r -= b[1 + j] * G.at(i, j);
    sq[i] = r * r;
  }
  return std::sqrt(num::accurate_sum(sq.data(), sq.size()) / static_cast<double>(y.size()));
}

Canonical canonical(const LsData& raw) {
  Canonical c;
  const std::size_t k = raw.k, nf = raw.lt_f.size(), nc = raw.lt_c.size();
  c.d = raw;
  LsData& d = c.d;
  d.G_c.cols = k;
  for (std::size_t j = 0; j < k; ++j) {
    const ColumnScale s = column_scale(raw.G_f.column(j), nf, nc ? raw.G_c.column(j) : nullptr, nc);
    c.cols.push_back(s);
    for (std::size_t i = 0; i < nf; ++i) d.G_f.a[j * nf + i] = s.standard(raw.G_f.at(i, j));
    for (std::size_t i = 0; i < nc; ++i) d.G_c.a[j * nc + i] = s.standard(raw.G_c.at(i, j));
  }
  // The spread: the failures' residual spread; where the line fits the
  // failures to within rounding (as many failures as coefficients, or equal
  // failure times whose scale only later censored units bound), the spread
  // of all log times; where they are all equal, 1.
  const std::vector<double> b = lstsq_start(raw.lt_f, d.G_f);
  std::vector<double> all(raw.lt_f);
  all.insert(all.end(), raw.lt_c.begin(), raw.lt_c.end());
  const double all_spread = residual_rms(all, Table{all.size(), 0, {}},
                                         {num::accurate_sum(all.data(), all.size()) / static_cast<double>(all.size())});
  double spread = residual_rms(raw.lt_f, d.G_f, b);
  if (!(spread > 1e-9 * all_spread) || !std::isfinite(spread)) spread = all_spread;
  if (!(spread > 0.0) || !std::isfinite(spread)) spread = 1.0;
  c.spread = spread;
  c.shift = std::isfinite(b[0]) ? b[0] - spread : 0.0;
  for (double& v : d.lt_f) v = (v - c.shift) / spread;
  for (double& v : d.lt_c) v = (v - c.shift) / spread;
  c.line = b;
  c.line[0] = (b[0] - c.shift) / spread;
  for (std::size_t j = 0; j < k; ++j) c.line[1 + j] = b[1 + j] / spread;
  d.sum_lt_f = num::accurate_sum(d.lt_f.data(), nf);
  c.loglik_offset = d.sum_lt_f - static_cast<double>(nf) * std::log(spread);
  return c;
}

// d theta / d theta' from the canonical parameters to the caller's.
std::vector<std::vector<double>> back_jacobian(const Canonical& c) {
  const std::size_t k = c.d.k;
  std::vector<std::vector<double>> J(k + 2, std::vector<double>(k + 2, 0.0));
  J[0][0] = c.spread;
  for (std::size_t j = 0; j < k; ++j) {
    J[0][1 + j] = c.spread * c.cols[j].shift();
    J[1 + j][1 + j] = c.cols[j].slope(c.spread);
  }
  J[k + 1][k + 1] = 1.0;
  return J;
}

// The log shape on the caller's scale of a canonical one.
double raw_log_shape(const Canonical& c, double log_shape) {
  return c.d.weibull ? log_shape - std::log(c.spread) : log_shape + std::log(c.spread);
}

std::vector<double> carried_back(const Canonical& c, const std::vector<double>& a) {
  const std::size_t k = c.d.k;
  std::vector<double> b(a);
  double b0 = a[0];
  for (std::size_t j = 0; j < k; ++j) {
    b[1 + j] = c.cols[j].slope(c.spread * a[1 + j]);
    b0 += a[1 + j] * c.cols[j].shift();
  }
  b[0] = c.shift + c.spread * b0;
  b[k + 1] = raw_log_shape(c, a[k + 1]);
  return b;
}

// The outcome of a search for the maximum of the likelihood: the point and
// its negative log-likelihood, and whether the shared check confirmed a
// maximum there (with the check's covariance).
struct Maximum {
  bool ok = false;
  std::vector<double> x;
  double fun = 0.0;
  num::MinimumCheck check;
};

// True when the objective does not rise on both sides of the point along
// every principal axis of the check's Hessian: a likelihood that stays level
// as a coefficient runs off (a covariate value that only censored units
// carry, far beyond the times, whose survival probabilities are 1 to
// rounding) shows the check a curvature from one side alone. Along axis i
// (eigenvalue l) the step sqrt(target / l) raises a quadratic by target / 2
// on each side, and a confirmed maximum's gradient shifts that by at most a
// third of it; a side that rises by less than a tenth of it is level.
bool flat_side(const num::Objective& f, const std::vector<double>& x, double f0, const num::MinimumCheck& c,
               double size) {
  const std::size_t n = x.size();
  Eigen::MatrixXd H(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) H(i, j) = c.at.hessian[i][j];
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H);
  if (es.info() != Eigen::Success) return true;
  const double noise = 4.0 * std::numeric_limits<double>::epsilon() * py::max(size, std::fabs(f0));
  const double target = py::max(1e-4, 1e6 * noise);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double l = es.eigenvalues()(static_cast<Eigen::Index>(i));
    if (!(l > 0.0)) return true;
    const double t = std::sqrt(target / l);
    for (double sign : {-1.0, 1.0}) {
      for (std::size_t j = 0; j < n; ++j)
        y[j] = x[j] + sign * t * es.eigenvectors()(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i));
      if (!(f(y) - f0 > 0.05 * target)) return true;
    }
  }
  return false;
}

// The first and second derivatives of one unit's term of the negative
// log-likelihood in its location mu and in ln shape, at the residual r =
// ln t - mu: a failure's log density or a censored unit's log survival.
struct UnitDerivatives {
  double mu = 0.0, ls = 0.0;                // d/d mu, d/d ln shape
  double mumu = 0.0, muls = 0.0, lsls = 0.0;  // second derivatives
};

UnitDerivatives unit_derivatives(bool weibull, bool failed, double r, double s) {
  UnitDerivatives d;
  if (weibull) {
    // u = beta r, -l = e^u - u - ln beta + ln t (failure) or e^u (censored)
    const double u = s * r, e = std::exp(u);
    if (failed) {
      d.mu = s * (1.0 - e);
      d.ls = -(1.0 + u - e * u);
      d.muls = s * (1.0 - e - u * e);
      d.lsls = -u + u * e + u * u * e;
    } else {
      d.mu = -s * e;
      d.ls = e * u;
      d.muls = -s * e * (1.0 + u);
      d.lsls = u * e * (1.0 + u);
    }
    d.mumu = s * s * e;
  } else {
    // z = r / sigma, -l = z^2 / 2 + ln sigma + const (failure) or -ln(1 - Phi(z))
    const double z = r / s;
    if (failed) {
      d.mu = -z / s;
      d.ls = 1.0 - z * z;
      d.mumu = 1.0 / (s * s);
      d.muls = 2.0 * z / s;
      d.lsls = 2.0 * z * z;
    } else {
      // the hazard of the standard normal, phi / (1 - Phi), on the log
      // scale, and its derivative h (h - z)
      const double h = std::exp(-0.5 * z * z - kLnSqrt2Pi - norm_logsf(z));
      const double hp = h * (h - z);
      d.mu = -h / s;
      d.ls = -h * z;
      d.mumu = hp / (s * s);
      d.muls = (hp * z + h) / s;
      d.lsls = hp * z * z + h * z;
    }
  }
  return d;
}

// The location of unit i of a design table.
double location(const std::vector<double>& theta, const Table& G, std::size_t i) {
  double m = theta[0];
  for (std::size_t j = 0; j < G.cols; ++j) m += theta[1 + j] * G.at(i, j);
  return m;
}

// The gradient of the negative log-likelihood in theta, summed with the
// rounding errors carried: near the maximum its terms cancel, and the sum
// must be resolved far below what differences of the likelihood resolve.
std::vector<double> score(const LsData& d, const std::vector<double>& theta) {
  const std::size_t k = d.k, p = k + 2;
  const double s = std::exp(theta[k + 1]);
  std::vector<double> sum(p, 0.0), comp(p, 0.0);
  auto add = [&](std::size_t i, double v) {  // Neumaier's compensated sum
    const double t = sum[i] + v;
    comp[i] += std::fabs(sum[i]) >= std::fabs(v) ? (sum[i] - t) + v : (v - t) + sum[i];
    sum[i] = t;
  };
  // d mu / d theta = (1, g)
  auto units = [&](const std::vector<double>& lt, const Table& G, bool failed) {
    for (std::size_t i = 0; i < lt.size(); ++i) {
      const UnitDerivatives u = unit_derivatives(d.weibull, failed, lt[i] - location(theta, G, i), s);
      add(0, u.mu);
      for (std::size_t j = 0; j < k; ++j) add(1 + j, u.mu * G.at(i, j));
      add(k + 1, u.ls);
    }
  };
  units(d.lt_f, d.G_f, true);
  units(d.lt_c, d.G_c, false);
  for (std::size_t i = 0; i < p; ++i) sum[i] += comp[i];
  return sum;
}

// The exact Hessian of the negative log-likelihood in theta (the observed
// information), in one pass over the units.
std::vector<std::vector<double>> information(const LsData& d, const std::vector<double>& theta) {
  const std::size_t k = d.k, p = k + 2;
  const double s = std::exp(theta[k + 1]);
  std::vector<std::vector<double>> H(p, std::vector<double>(p, 0.0));
  std::vector<double> g(k + 1, 1.0);  // d mu / d (b0, ..., bk)
  auto units = [&](const std::vector<double>& lt, const Table& G, bool failed) {
    for (std::size_t i = 0; i < lt.size(); ++i) {
      const UnitDerivatives u = unit_derivatives(d.weibull, failed, lt[i] - location(theta, G, i), s);
      for (std::size_t j = 0; j < k; ++j) g[1 + j] = G.at(i, j);
      for (std::size_t a = 0; a <= k; ++a) {
        for (std::size_t b = a; b <= k; ++b) H[a][b] += u.mumu * g[a] * g[b];
        H[a][k + 1] += u.muls * g[a];
      }
      H[k + 1][k + 1] += u.lsls;
    }
  };
  units(d.lt_f, d.G_f, true);
  units(d.lt_c, d.G_c, false);
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < a; ++b) H[a][b] = H[b][a];
  return H;
}

// The Nelder-Mead search (its tolerances floored at the rounding of a
// likelihood of this many units), then the check that its point is a
// maximum. A point that fails is polished by Newton steps; a positive
// definite Hessian there with a small Newton gain of the exact gradient
// (score) also confirms it, and Newton steps on that gradient end at the
// maximum itself. A point that rises on one side only is no maximum. Where
// none is confirmed, one more search from the lowest point reached (a
// simplex that collapsed short of the maximum starts afresh there) and its
// polish. A
// search that ran to its iteration limit is not repeated: the likelihood
// still rising along its way is the likelihood of no finite maximum.
Maximum search_maximum(const LsData& d, const std::vector<double>& x0) {
  Workspace ws;
  InterruptCheck interrupt(16);
  num::Objective f = [&](const std::vector<double>& th) {
    interrupt.poll();
    return neg_loglik(d, th.data(), th.size(), ws);
  };
  const double units = static_cast<double>(d.lt_f.size() + d.lt_c.size());
  num::NelderMeadOptions opt;
  opt.xatol = 1e-10;
  opt.fatol = 1e-10;
  opt.maxiter = 60000.0;
  num::NelderMeadResult r = num::nelder_mead_floored(f, x0, opt, 4.0 * units);
  num::CheckOptions check;
  Maximum m;
  for (int round = 0; round < 2; ++round) {
    check.curvature.size = std::fabs(r.fun) + units;
    num::PolishResult p = num::polish_minimum(f, r.x, check);
    m.x = p.x;
    m.fun = p.f;
    m.check = std::move(p.check);
    if (m.check.definite) {
      // the exact gradient confirms the point (where the check's own
      // differences cannot resolve a weakly determined direction) and
      // brings the estimates to the maximum itself
      const num::ExactNewton en = num::exact_newton(
          f, [&](const std::vector<double>& th) { return score(d, th); }, m.x, m.fun, m.check,
          check.curvature.size);
      if ((p.converged || en.ok) && !flat_side(f, m.x, m.fun, m.check, check.curvature.size)) {
        m.ok = true;
        m.x = en.x;
        m.fun = en.f;
        return m;
      }
    }
    if (!r.success || round == 1) break;
    num::NelderMeadResult next = num::nelder_mead_floored(f, p.x, opt, 4.0 * units);
    if (!(next.fun < p.f)) break;
    r = std::move(next);
  }
  return m;
}

// The log lives fitted to within their rounding: a scale sigma (1/beta for
// the Weibull) far below the spread of the log times is where the likelihood
// of data that the covariates fit exactly grows without bound, stopped only
// by the rounding of the times.
bool exact_fit(const LsData& raw, double log_shape) {
  double lo = INFINITY, hi = -INFINITY, big = 0.0;
  for (const auto* v : {&raw.lt_f, &raw.lt_c})
    for (double t : *v) {
      lo = std::fmin(lo, t);
      hi = std::fmax(hi, t);
      big = std::fmax(big, std::fabs(t));
    }
  const double sigma = std::exp(raw.weibull ? -log_shape : log_shape);
  return !(sigma > 1e-9 * (hi - lo) + 256.0 * std::numeric_limits<double>::epsilon() * big);
}

}  // namespace

Fit fit(const LsData& raw) {
  const std::size_t k = raw.k;
  const Canonical c = canonical(raw);
  const LsData& d = c.d;
  Fit out;
  std::vector<double> x0 = c.line;
  x0.push_back(std::log(d.weibull ? 1.2 : 0.8));
  const Maximum full = search_maximum(d, x0);
  if (!full.ok || exact_fit(raw, raw_log_shape(c, full.x[k + 1])))
    throw Refusal::unformatted("estimate.pellimor.no_finite_maximum");

  // The covariance: the inverse of the exact Hessian (the observed
  // information) on the canonical parameters, or of the check's where that
  // one is not positive definite, carried back.
  std::vector<std::vector<double>> cov_c;
  if (!covariance(information(d, full.x), full.x, -full.fun, k, cov_c)) cov_c = full.check.covariance;
  if (collinear(cov_c, k)) throw Refusal::unformatted("estimate.pellimor.covariates_collinear");

  out.theta = carried_back(c, full.x);
  out.cov = sandwich(back_jacobian(c), cov_c);
  // The log-likelihood at the carried-back estimates on the caller's data;
  // the canonical value carried over where that is not a number.
  Workspace ws;
  const double ll_full = -full.fun + c.loglik_offset;
  out.loglik = -neg_loglik(raw, out.theta.data(), out.theta.size(), ws);
  if (!std::isfinite(out.loglik)) out.loglik = ll_full - raw.sum_lt_f;
  out.ses.resize(k + 2);
  // Standard errors from the canonical ones (a variance of a coefficient on
  // a covariate of 1e200 underflows; its square root does not).
  out.ses[0] = std::sqrt(py::max(out.cov[0][0], 0.0));
  for (std::size_t j = 0; j < k; ++j)
    out.ses[1 + j] = c.cols[j].slope(c.spread * std::sqrt(cov_c[1 + j][1 + j]));
  out.ses[k + 1] = std::sqrt(cov_c[k + 1][k + 1]);
  out.shape = std::exp(out.theta[k + 1]);
  out.se_shape = out.ses[k + 1] * out.shape;
  bool finite = std::isfinite(out.loglik) && std::isfinite(out.shape) && out.shape > 0.0;
  for (double v : out.theta) finite = finite && std::isfinite(v);
  for (double v : out.ses) finite = finite && std::isfinite(v);
  if (!finite) throw Refusal::unformatted("estimate.pellimor.no_finite_maximum");
  // A covariate whose values lie beyond about 1e150 (or whose spread lies
  // below 1e-150) has a coefficient whose variance leaves the double range
  // in the caller's unit: the covariance cannot be returned.
  for (std::size_t i = 0; i < k + 2; ++i) {
    finite = finite && out.cov[i][i] > 0.0;
    for (double v : out.cov[i]) finite = finite && std::isfinite(v);
  }
  if (!finite) throw Refusal::unformatted("estimate.pellimor.covariance_out_of_range");

  // Likelihood-ratio tests: the model without covariate j, on its own
  // canonical scale (its residual spread, which the dropped covariate may
  // widen by orders of magnitude), started at its least-squares line and
  // the full fit's shape in units of that spread; the statistic is the
  // difference of the two log-likelihoods carried to the caller's scale
  // (the sum of ln t, common to both, left out).
  for (std::size_t j = 0; j < k; ++j) {
    const Canonical rc = canonical(drop_covariate(raw, j));
    std::vector<double> start = rc.line;
    start.push_back(full.x[k + 1]);
    const Maximum red = search_maximum(rc.d, start);
    if (!red.ok) throw Refusal::unformatted("estimate.pellimor.the_pellimor_did");
    const double diff = 2.0 * (ll_full - (-red.fun + rc.loglik_offset));
    const double lr = diff > 0.0 ? diff : 0.0;
    out.lr_tests.push_back({static_cast<long long>(j), lr, sf::chdtrc(1.0, lr)});
  }
  return out;
}

Prediction predict(bool lognormal, const std::vector<double>& coefs, double s,
                   const std::vector<std::vector<double>>& cov, const std::vector<double>& g_star, double ci,
                   double mission) {
  const std::size_t k = g_star.size();
  // A record edited by hand: too few coefficients for its covariates, one
  // that is not finite, a shape that is not a finite number above 0 (it
  // divides the log life), or a covariance of another order than the
  // parameters'.
  if (coefs.size() < k + 1)
    throw Refusal("estimate.pellimor.record_coefs_count",
                  {static_cast<long long>(coefs.size()), static_cast<long long>(k + 1)});
  for (std::size_t j = 0; j <= k; ++j)
    if (!std::isfinite(coefs[j])) throw Refusal("estimate.pellimor.record_coefs_not_finite", {static_cast<long long>(j)});
  if (!(s > 0.0 && std::isfinite(s))) throw Refusal("estimate.pellimor.record_shape_must_be", {s});
  bool square = cov.size() == k + 2;
  for (const auto& row : cov) square = square && row.size() == k + 2;
  if (!square) throw Refusal("estimate.pellimor.record_cov_order", {static_cast<long long>(k + 2)});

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
