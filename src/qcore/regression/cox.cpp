#include "qcore/regression/cox.hpp"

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

namespace qcore::regression {

namespace {

using Matrix = std::vector<std::vector<double>>;
constexpr double kStep = 1e-5;  // absolute step of the numeric derivatives

constexpr double kInf = std::numeric_limits<double>::infinity();

// The objective over a set of covariate columns, polling for Ctrl-C. Where
// the weights leave the double range (a risk set whose weights all underflow,
// or overflowing weights that make the value not a number) the coefficients
// lie outside the likelihood's finite region: the value is +inf, so that a
// Newton trial or a simplex point there is rejected.
struct Objective {
  const RiskSets& rs;
  std::vector<std::size_t> cols;
  bool efron;
  CoxWork work;
  InterruptCheck interrupt{4};

  double operator()(const std::vector<double>& b) {
    interrupt.poll();
    const double v = partial_nll(rs, b.data(), cols.data(), cols.size(), efron, work, false);
    return std::isnan(v) ? kInf : v;
  }
};

struct GradHess {
  double f0 = 0.0;
  std::vector<double> g;
  Matrix H;
};

// Value, central-difference gradient and four-point Hessian with the absolute
// step 1e-5: 1 + 2k + 2k(k + 1) evaluations.
GradHess grad_hess(Objective& nll, const std::vector<double>& b) {
  const std::size_t k = b.size();
  GradHess out;
  out.f0 = nll(b);
  out.g.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    std::vector<double> up = b, down = b;
    up[i] += kStep;
    down[i] -= kStep;
    const double fu = nll(up);
    out.g[i] = (fu - nll(down)) / (2.0 * kStep);
  }
  num::Objective f = [&](const std::vector<double>& v) { return nll(v); };
  out.H = num::hessian_four_point(f, b, std::vector<double>(k, kStep), true);
  return out;
}

bool all_finite(const Matrix& m) {
  for (const auto& row : m)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

// The size of a Newton step that is rounding alone: each gradient entry is a
// difference of two values of the objective over 2e-5, so it carries about
// four units of the value's rounding over 1e-5, and the step H^-1 g carries
// that through the inverse information. Where the information is small (few
// events, covariates of small spread) this exceeds the stated step tolerance
// 1e-10, and steps of that size are noise around the maximum, not progress.
double step_noise(const GradHess& gh) {
  Matrix Hinv;
  try {
    Hinv = npy::inv(gh.H);
  } catch (const LinAlgError&) {
    return 0.0;
  }
  const double dg = 4.0 * std::numeric_limits<double>::epsilon() * py::max(std::fabs(gh.f0), 1.0) / kStep;
  double worst = 0.0;
  for (const auto& row : Hinv) {
    double s = 0.0;
    for (double v : row) s += std::fabs(v);
    worst = py::max(worst, s * dg);
  }
  return std::isfinite(worst) ? worst : 0.0;
}

bool all_finite(const GradHess& gh) {
  if (!std::isfinite(gh.f0)) return false;
  for (double v : gh.g)
    if (!std::isfinite(v)) return false;
  return all_finite(gh.H);
}

}  // namespace

PhRow ph_row(long long j, const std::vector<double>& times, const std::vector<double>& resid) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool nan = false;
  for (double r : resid) {
    if (std::isnan(r)) nan = true;
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  if (!nan && hi - lo == 0.0) return {j, 0.0, 1.0};
  const double corr = npy::corrcoef(times, resid);
  const double m = static_cast<double>(resid.size());
  const double z = corr * std::sqrt(py::max(m - 2.0, 1.0)) / std::sqrt(py::max(1.0 - corr * corr, 1e-12));
  return {j, corr, 2.0 * sf::ndtr(-std::fabs(z))};
}

CoxOutput fit_cox(const CoxInput& in, CoxForm form) {
  const bool plain = form == CoxForm::Plain;
  const std::string prefix = plain ? "estimate.cox." : "estimate.wendral.";
  const std::size_t n = in.stop.size(), k = in.k;
  CoxOutput out;

  // centring
  out.x_mean.resize(k);
  std::vector<double> Xc(in.X);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> col(n);
    for (std::size_t i = 0; i < n; ++i) col[i] = in.X[i * k + j];
    out.x_mean[j] = npy::mean(col);
    for (std::size_t i = 0; i < n; ++i) Xc[i * k + j] = in.X[i * k + j] - out.x_mean[j];
  }
  const RiskSets rs = make_risk_sets(in.start, in.stop, in.d, Xc.data(), k);
  out.n_events = static_cast<long long>(rs.n_events);

  std::vector<std::size_t> all(k);
  for (std::size_t j = 0; j < k; ++j) all[j] = j;
  Objective nll{rs, all, in.efron, {}};

  // Newton-Raphson with step halving from beta = 0
  std::vector<double> beta(k, 0.0);
  bool stalled = false, done = false;
  for (int pass = 0; pass < 100 && !done; ++pass) {
    const GradHess gh = grad_hess(nll, beta);
    if (!all_finite(gh)) {
      // The derivatives leave the double range. At the start (every
      // coefficient 0, weights 1) only covariates tens of millions from
      // their mean do that: the steps of the numeric derivatives overflow
      // the weights, and the caller must rescale them. Later it is a
      // likelihood still rising towards a flat limit (monotone likelihood):
      // the fit stops at the last coefficients where it was finite.
      if (pass == 0) throw Refusal::unformatted(prefix + "covariates_too_large");
      stalled = true;
      break;
    }
    if (!plain && k == 1 && std::fabs(gh.H[0][0]) < 1e-12) {
      stalled = true;
      break;
    }
    std::vector<double> step;
    if ((plain || k >= 2) && npy::cond(gh.H) > 1e5)
      throw Refusal::unformatted(prefix + "the_cox_information_matrix");
    try {
      step = npy::solve(gh.H, gh.g);
    } catch (const LinAlgError&) {
      throw Refusal::unformatted(prefix + "the_cox_information_matrix");
    }
    double scale = 1.0;
    std::vector<double> trial(k), moved(k);
    for (;;) {
      for (std::size_t j = 0; j < k; ++j) {
        moved[j] = scale * step[j];
        trial[j] = beta[j] - moved[j];
      }
      if (!(scale > 1e-8 && nll(trial) > gh.f0)) break;
      scale /= 2.0;
    }
    if (scale <= 1e-8) {
      stalled = true;
      break;
    }
    double largest = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      beta[j] = trial[j];
      largest = py::max(largest, std::fabs(moved[j]));
    }
    if (largest < 1e-10 || largest < step_noise(gh)) done = true;
    else if (pass == 99) throw Refusal::unformatted(prefix + "cox_fit_did_not");
  }

  // Covariance, standard errors, hazard ratios. An information matrix that
  // cannot be inverted to finite numbers gives the zero covariance (and so
  // the separation caution) where the iterations stalled or the form says
  // so; a plain fit that converged to it is refused.
  const Matrix H = grad_hess(nll, beta).H;
  bool have_cov = false;
  if (all_finite(H)) {
    try {
      out.cov = npy::inv(H);
      have_cov = all_finite(out.cov);
    } catch (const LinAlgError&) {
    }
  }
  if (!have_cov) {
    if (plain && !stalled) throw Refusal::unformatted(prefix + "the_cox_information_matrix");
    out.cov.assign(k, std::vector<double>(k, 0.0));
  }
  const double z = sf::ndtri(0.5 + in.ci / 2.0);
  out.coefs = beta;
  for (std::size_t j = 0; j < k; ++j) {
    const double v = out.cov[j][j];
    const double se = std::sqrt(v > 0.0 ? v : 0.0);
    out.ses.push_back(se);
    // a ratio beyond the double range is its limit, inf (or 0)
    out.hrs.push_back(std::exp(beta[j]));
    out.hr_los.push_back(std::exp(beta[j] - z * se));
    out.hr_his.push_back(std::exp(beta[j] + z * se));
    if (v <= 0.0) out.caution = true;
  }
  if (stalled) out.caution = true;
  out.loglik = -nll(beta);
  const std::vector<double> zeros(k, 0.0);
  out.loglik_null = -nll(zeros);

  // likelihood-ratio refits without each covariate
  for (std::size_t j = 0; j < k; ++j) {
    double ll_r = out.loglik_null;
    if (k > 1) {
      std::vector<std::size_t> keep;
      for (std::size_t c = 0; c < k; ++c)
        if (c != j) keep.push_back(c);
      Objective reduced{rs, keep, in.efron, {}};
      const std::vector<double> x0(k - 1, 0.0);
      num::NelderMeadOptions opt;
      opt.xatol = 1e-10;
      // 1e-10, or four roundings of the objective where 1e-10 lies below
      // them (large data): a tolerance the search can meet
      opt.fatol = py::max(1e-10, 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(reduced(x0)));
      opt.maxiter = 20000.0;
      num::Objective f = [&](const std::vector<double>& b) { return reduced(b); };
      ll_r = -num::minimize_nelder_mead(f, x0, opt).fun;
    }
    const double diff = 2.0 * (out.loglik - ll_r);
    const double lr = diff > 0.0 ? diff : 0.0;
    out.lr_tests.push_back({static_cast<long long>(j), lr, sf::chdtrc(1.0, lr)});
  }

  if (!in.closing) return out;

  // closing diagnostics on the weights at the final coefficients
  std::vector<double> w(n, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const double* x = rs.X.data() + j * n;
    for (std::size_t p = 0; p < n; ++p) w[p] += beta[j] * x[p];
  }
  num::exp_array(w.data(), w.data(), n);
  const std::size_t G = rs.tv.size();
  const bool check_ph = rs.n_events >= 4;
  std::vector<double> s0;
  std::vector<std::vector<double>> s1;
  risk_sums(rs, w, s0, check_ph ? &s1 : nullptr);

  // Breslow baseline, ascending time: one row per event
  std::vector<double> h_after(G, 0.0);  // cumulative hazard after event time g's events
  double h0 = 0.0;
  for (std::size_t gi = G; gi-- > 0;) {
    // every risk set holds a weight > 0 where the likelihood is finite
    if (!(s0[gi] > 0.0) || std::isinf(s0[gi])) throw Refusal::unformatted(prefix + "the_cox_information_matrix");
    const double inc = 1.0 / s0[gi];
    for (std::size_t r = 0; r < rs.ev_count[gi]; ++r) {
      h0 = h0 + inc;
      out.baseline.emplace_back(rs.tv[gi], h0);
    }
    h_after[gi] = h0;
  }

  if (plain) {
    out.cs.resize(n);
    out.mart.resize(n);
    out.dev.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = in.stop[i];
      // the last event time at or before t (tv is descending)
      const auto it = std::lower_bound(rs.tv.begin(), rs.tv.end(), t, [](double a, double b) { return a > b; });
      const double h = it == rs.tv.end() ? 0.0 : h_after[static_cast<std::size_t>(it - rs.tv.begin())];
      double lp = 0.0;
      for (std::size_t j = 0; j < k; ++j) lp += beta[j] * Xc[i * k + j];
      // a unit at risk at no event time has no hazard, whatever its weight
      const double r_cs = h == 0.0 ? 0.0 : h * std::exp(lp);
      const double m = static_cast<double>(in.d[i]) - r_cs;
      const double sign = std::copysign(1.0, m);
      double dev;
      if (in.d[i]) dev = sign * std::sqrt(py::max(0.0, -2.0 * (m + py::log(py::max(1.0 - m, 1e-300)))));
      else dev = sign * std::sqrt(py::max(0.0, -2.0 * m));
      out.cs[i] = r_cs;
      out.mart[i] = m;
      out.dev[i] = dev;
    }
  }

  if (check_ph) {
    std::vector<double> times, resid;
    times.reserve(rs.n_events);
    resid.reserve(rs.n_events);
    for (std::size_t j = 0; j < k; ++j) {
      times.clear();
      resid.clear();
      const double* x = rs.X.data() + j * n;
      for (std::size_t gi = G; gi-- > 0;) {
        const double xbar = s1[j][gi] / s0[gi];
        for (std::size_t p = rs.ev_begin[gi]; p < rs.ev_begin[gi] + rs.ev_count[gi]; ++p) {
          times.push_back(rs.tv[gi]);
          resid.push_back(x[p] - xbar);
        }
      }
      out.ph_tests.push_back(ph_row(static_cast<long long>(j), times, resid));
    }
  }
  return out;
}

}  // namespace qcore::regression
