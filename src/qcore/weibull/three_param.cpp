#include "qcore/weibull/three_param.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "qcore/interrupt.hpp"
#include "qcore/life/data.hpp"
#include "qcore/numerics/dist.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/pairwise.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/weibull/censored.hpp"
#include "qcore/weibull/shifted_logs.hpp"

namespace qcore::weibull {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// The two-parameter log-likelihood of the times less a location g, in
// units of `unit` (e the scale in that unit):
//   sum_f [ln(b/e) + (b - 1) ln(t/e) - (t/e)^b] - sum_c (t/e)^b,
// from the logarithms of the shifted times, taken once; each sum is numpy's
// pairwise sum of its terms, formed block by block.
class ShiftedLoglik {
 public:
  ShiftedLoglik(const double* f, std::size_t nf, const double* c, std::size_t nc, double g, double unit = 1.0)
      : lf_(nf), lc_(nc) {
    for (std::size_t i = 0; i < nf; ++i) lf_[i] = std::log((f[i] - g) / unit);
    for (std::size_t i = 0; i < nc; ++i) lc_[i] = std::log((c[i] - g) / unit);
  }

  double operator()(double b, double e) const {
    const double le = std::log(e), lbe = std::log(b / e);
    double s = num::pairwise_sum_of(lf_.size(), [&](std::size_t i, std::size_t k, double* out) {
      for (std::size_t j = 0; j < k; ++j) {
        const double l = lf_[i + j] - le;
        out[j] = lbe + (b - 1.0) * l - std::exp(b * l);
      }
    });
    if (!lc_.empty())
      s -= num::pairwise_sum_of(lc_.size(), [&](std::size_t i, std::size_t k, double* out) {
        for (std::size_t j = 0; j < k; ++j) out[j] = std::exp(b * (lc_[i + j] - le));
      });
    return s;
  }

 private:
  std::vector<double> lf_, lc_;
};

// The three-parameter log-likelihood on the times divided by t_min, at
// shape b, scale e and location g (both in units of t_min), with its exact
// gradient and Hessian in (b, e, g), from one pass over the sorted times:
//   l = r ln b - r ln e + (b - 1) sum_f ln(x/e) - sum_all (x/e)^b,
// x = t/t_min - g. Every term is of the size of the data's own spread, so
// nothing over- or underflows in any unit. `size` is the sum of the sizes
// of the terms. Not finite where a time lies at or below the location.
struct Loglik3 {
  double ll = 0.0, size = 0.0;
  double grad[3] = {0.0, 0.0, 0.0};
  double hess[3][3] = {};
};

Loglik3 loglik3(const std::vector<double>& fs, const std::vector<double>& cs, double tmin, double b, double e,
                double g, bool derivatives) {
  Loglik3 out;
  const double r = static_cast<double>(fs.size());
  const double ln_e = std::log(e);
  // sums over failures: l, 1/x, 1/x^2; over all: w, w l, w l^2, w/x, w l/x, w/x^2
  double a1 = 0.0, a2 = 0.0, a3 = 0.0, w0 = 0.0, w1 = 0.0, w2 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0, sz = 0.0;
  auto add = [&](double t, bool failure) {
    const double x = t / tmin - g;
    const double l = std::log(x) - ln_e;
    const double w = std::exp(b * l);
    if (failure) {
      a1 += l;
      sz += std::fabs((b - 1.0) * l);
    }
    w0 += w;
    if (!derivatives) return;
    const double ix = 1.0 / x;
    if (failure) {
      a2 += ix;
      a3 += ix * ix;
    }
    w1 += w * l;
    w2 += w * l * l;
    v1 += w * ix;
    v2 += w * l * ix;
    v3 += w * ix * ix;
  };
  for (double t : fs) add(t, true);
  for (double t : cs) add(t, false);
  const double ln_b = std::log(b);
  out.ll = r * ln_b - r * ln_e + (b - 1.0) * a1 - w0;
  out.size = std::fabs(r * ln_b) + std::fabs(r * ln_e) + sz + w0;
  if (!derivatives) return out;
  out.grad[0] = r / b + a1 - w1;
  out.grad[1] = (b * w0 - r * b) / e;
  out.grad[2] = -(b - 1.0) * a2 + b * v1;
  out.hess[0][0] = -r / (b * b) - w2;
  out.hess[0][1] = (-r + w0 + b * w1) / e;
  out.hess[0][2] = -a2 + v1 + b * v2;
  out.hess[1][1] = (r * b - b * (b + 1.0) * w0) / (e * e);
  out.hess[1][2] = -b * b * v1 / e;
  out.hess[2][2] = -(b - 1.0) * a3 + b * (1.0 - b) * v3;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < i; ++j) out.hess[i][j] = out.hess[j][i];
  return out;
}

// Whether (b, e, g) (scale and location in units of t_min) is a maximum of
// the three-parameter likelihood: its exact derivatives through the shared
// check. Where it is not, Newton steps on (ln b, ln e, g) go on from it,
// inside 0 <= g < 1; the point they reach is returned when it passes the
// check there, nothing otherwise.
std::optional<std::array<double, 3>> checked_3p(const std::vector<double>& fs, const std::vector<double>& cs,
                                                double tmin, double b, double e, double g) {
  const Loglik3 d = loglik3(fs, cs, tmin, b, e, g, true);
  num::CheckOptions opts;
  opts.curvature.size = d.size;
  num::Matrix h(3, std::vector<double>(3));
  std::vector<double> grad(3);
  for (int i = 0; i < 3; ++i) {
    grad[i] = -d.grad[i];
    for (int j = 0; j < 3; ++j) h[i][j] = -d.hess[i][j];
  }
  if (num::check_derivatives(-d.ll, grad, h, opts).ok()) return std::array<double, 3>{b, e, g};
  auto negll = [&](const std::vector<double>& x) {
    if (!(x[2] >= 0.0 && x[2] < 1.0)) return std::numeric_limits<double>::infinity();
    const double v = -loglik3(fs, cs, tmin, std::exp(x[0]), std::exp(x[1]), x[2], false).ll;
    return std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
  };
  const num::PolishResult p = num::polish_minimum(negll, {std::log(b), std::log(e), g}, opts);
  if (!p.converged) return std::nullopt;
  return std::array<double, 3>{std::exp(p.x[0]), std::exp(p.x[1]), p.x[2]};
}

// The scan of a profile's negative, neg(u), after a bounded search on
// [0, cap] returned `found`: neg at a few locations toward the cap, where a
// climb to the smallest time shows, and across the interval; where one is
// lower than found by more than the rounding of the value, a bounded search
// between its neighbours of the scan (with the search's tolerance), and the
// lowest point seen is returned. A location whose profile is refused (a value
// error) is passed over. Fits whose search found the maximum keep it as it is.
template <class Neg>
num::ScalarMinResult scanned_profile_maximum(Neg neg, num::ScalarMinResult found, double cap,
                                             const IsValueError& value_error) {
  static constexpr double kScan[] = {0.25, 0.5, 0.75, 0.9, 0.97, 0.99};
  std::vector<double> us(std::begin(kScan), std::end(kScan));
  us.push_back(cap);
  double best_u = found.x, best_v = found.fun;
  std::size_t best_k = us.size();
  for (std::size_t k = 0; k < us.size(); ++k) {
    double v;
    try {
      v = neg(us[k]);
    } catch (...) {
      if (!value_error(std::current_exception())) throw;
      continue;
    }
    if (v < best_v - 1e-9 * std::max(1.0, std::fabs(best_v))) {
      best_u = us[k];
      best_v = v;
      best_k = k;
    }
  }
  if (best_k == us.size()) return found;
  const double lo = best_k == 0 ? 0.0 : us[best_k - 1];
  const double hi = best_k + 1 < us.size() ? us[best_k + 1] : cap;
  num::ScalarMinResult local = num::minimize_scalar_bounded(neg, lo, hi, num::BoundedOptions{1e-5, 500});
  if (!(local.fun <= best_v)) {
    local.x = best_u;
    local.fun = best_v;
  }
  return local;
}

}  // namespace

bool is_value_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Refusal&) {
    return true;
  } catch (const ValueError&) {
    return true;
  } catch (const LinAlgError&) {
    return true;  // numpy's LinAlgError is a ValueError
  } catch (...) {
    return false;
  }
}

double t_min(const std::vector<double>& f, const std::vector<double>& c) {
  return t_min(f.data(), f.size(), c.data(), c.size());
}

double t_min(const double* f, std::size_t nf, const double* c, std::size_t nc) {
  double m = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < nf; ++i) m = py::min(m, f[i]);
  for (std::size_t i = 0; i < nc; ++i) m = py::min(m, c[i]);
  return m;
}

void check_3p(const std::vector<double>& f, const std::vector<double>& c, double ci) {
  check_3p(f.data(), f.size(), c.data(), c.size(), ci);
}

void check_3p(const double* f, std::size_t nf, const double* c, std::size_t nc, double ci) {
  if (nf < 3) throw Refusal::unformatted("estimate.lindhove.weibull_p_needs_at");
  // Every time is checked, so NaN and infinity are refused with the same key
  // as a time that is not above 0.
  auto bad = [](double t) { return !(t > 0.0 && std::isfinite(t)); };
  if (std::any_of(f, f + nf, bad) || std::any_of(c, c + nc, bad))
    throw Refusal::unformatted("estimate.lindhove.all_times_must_be");
  if (!(0.0 < ci && ci < 1.0)) throw Refusal::unformatted("estimate.lindhove.confidence_must_be_strictly");
}

ThreeParamFit fit_3p(const std::vector<double>& f, const std::vector<double>& c, double ci,
                     const ShiftedFit& fit_in, const IsValueError& value_error) {
  return fit_3p(f.data(), f.size(), c.data(), c.size(), ci, fit_in, value_error);
}

ThreeParamFit fit_3p(const double* f_in, std::size_t nf, const double* c_in, std::size_t nc, double ci,
                     const ShiftedFit& fit_in, const IsValueError& value_error) {
  check_3p(f_in, nf, c_in, nc, ci);
  // Shifting keeps the order, so the times are sorted once; every step below
  // works on these sorted copies (the only copies of the times' size that
  // the fit holds beside one working array at a time).
  std::vector<double> fs(f_in, f_in + nf), cs(c_in, c_in + nc);
  npy::native::sort(fs.data(), fs.size());
  npy::native::sort(cs.data(), cs.size());
  ShiftedProfileFit shifted_fit(fs, cs);
  const ShiftedFit fit =
      fit_in ? fit_in : ShiftedFit([&shifted_fit, ci](double g, bool) { return shifted_fit.model(g, ci); });
  InterruptCheck check(1);
  auto pll = [&](double g, bool keep = false) {
    check.poll();
    return fit(g, keep);
  };
  // The profile log-likelihood alone, for the searches. With the built-in
  // engine it skips the bounds, which the searches never read; its value is
  // the very log-likelihood the full fit reports. Each location is fitted
  // once per call (the location search, the interval's root searches and
  // the reported fits meet some points more than once), and the shape
  // search of a new location starts from the shape at the nearest location
  // fitted so far.
  std::vector<std::pair<double, Point2p>> fitted;
  auto profile = [&](double g) {
    if (fit_in) return pll(g).loglik;
    check.poll();
    double start = std::numeric_limits<double>::quiet_NaN(), nearest = std::numeric_limits<double>::infinity();
    for (const auto& [h, p] : fitted) {
      if (h == g) return p.loglik;
      if (std::fabs(h - g) < nearest) {
        nearest = std::fabs(h - g);
        start = p.beta;
      }
    }
    const Point2p p = shifted_fit.at(g, start);
    fitted.emplace_back(g, p);
    return p.loglik;
  };

  ThreeParamFit out;
  out.ci_level = ci;
  out.se_beta = out.se_eta = kNaN;
  const double tmin = t_min(f_in, nf, c_in, nc);
  const double dev_thresh = dist::chi2_ppf(ci, 1.0);
  const double alpha = 1.0 - ci;

  // Every search over the location runs on u = g / t_min, the location in
  // units of the smallest time, where the search interval is [0, 0.999]
  // whatever the caller's unit: the stated tolerances (1e-5 on the
  // location, 1e-9 for the lower end of its interval, the root finder's
  // 2e-12) hold in that unit, so the same data in seconds or in millions of
  // hours give the same location, carried over.
  auto at_u = [tmin](double u) { return u * tmin; };

  // The location: the bounded search of the profile log-likelihood. Times
  // so far from 1 that the two-parameter fit's information matrix is
  // singular in double precision have no fit here: that is this fit's
  // refusal, not numpy's bare "Singular matrix".
  double g_hat = 0.0;
  life::Durnop m3;
  try {
    num::ScalarMinResult best = num::minimize_scalar_bounded(
        [&](double u) { return -profile(at_u(u)); }, 0.0, 0.999, num::BoundedOptions{1e-5, 500});
    // Brent's search settles on one local maximum of the profile. Where the
    // likelihood climbs toward the smallest time from a point the search
    // left behind (it rises steeply only in the last thousandths below it),
    // or peaks elsewhere, the search's point is no maximum of the fit: the
    // profile is scanned up to the search's cap, and a point of the scan
    // that beats the search's answer has its own neighbourhood searched,
    // the best point found standing as the estimate. A climb to the cap so
    // ends at the cap and is flagged as a boundary below.
    best = scanned_profile_maximum([&](double u) { return -profile(at_u(u)); }, best, 0.999, value_error);
    g_hat = at_u(best.x);
    // The point is checked on the full three-parameter likelihood; where it
    // is no maximum (a profile search stopped short of one), Newton steps go
    // on from it, and a maximum they reach inside the interval replaces it.
    // A location at the edge of the interval (a rising profile, the boundary
    // caution below) or at 0 is the search's answer as it stands.
    if (g_hat > 0.0 && !(g_hat > 0.98 * tmin)) {
      m3 = pll(g_hat);
      const double e_u = m3.params.at("eta") / tmin;
      if (const auto p = checked_3p(fs, cs, tmin, m3.params.at("beta"), e_u, g_hat / tmin)) {
        const double g = at_u((*p)[2]);
        if (g != g_hat && (*p)[2] < 0.999) {
          life::Durnop moved = pll(g);
          if (moved.loglik > m3.loglik) {
            g_hat = g;
            m3 = std::move(moved);
          }
        }
      }
    } else {
      m3 = pll(g_hat);
    }
    out.model2 = pll(0.0, true);
  } catch (const LinAlgError&) {
    throw Refusal::unformatted("estimate.lindhove.times_out_of_range");
  }
  const double ll3 = m3.loglik;
  const double ll2 = out.model2.loglik;

  out.lr_stat = 2.0 * (ll3 - ll2);
  out.lr_p = std::erfc(std::sqrt(py::max(out.lr_stat, 0.0) / 2.0));
  out.boundary = g_hat > 0.98 * tmin;
  if (out.boundary) out.cautions.emplace_back("estimate.lindhove.boundary_f_sits_at", std::vector<Field>{g_hat, tmin});
  out.ff_confirmed = out.lr_p < alpha && !out.boundary;

  out.beta = m3.params.at("beta");
  out.eta = m3.params.at("eta");
  out.gamma = g_hat;
  life::Durnop& model3 = out.model3;
  model3.kind = "lindhove";
  model3.params.set("beta", out.beta);
  model3.params.set("eta", out.eta);
  model3.params.set("gamma", g_hat);
  model3.shape = out.beta;
  for (const char* name : {"beta", "eta"})
    for (const auto& entry : m3.ci)
      if (entry.first == name) model3.ci.push_back(entry);
  model3.loglik = ll3;
  model3.n_units = static_cast<long long>(nf + nc);
  model3.r_failures = static_cast<long long>(nf);
  life::require_finite_fit(model3);

  // The location's profile-likelihood interval: where the deviance crosses
  // the chi-square threshold on either side of the estimate. A search that
  // cannot bracket or does not converge leaves a caution, not a failed fit.
  auto dev = [&](double u) { return 2.0 * (ll3 - profile(at_u(u))) - dev_thresh; };
  try {
    const double u_hat = g_hat / tmin;
    double lo = 0.0;
    if (u_hat > 1e-9 && dev(1e-9) > 0.0) lo = at_u(num::brentq(dev, 1e-9, u_hat).root);
    const double edge = 0.9999;
    double hi = at_u(edge);
    if (dev(edge) > 0.0) hi = at_u(num::brentq(dev, u_hat, edge).root);
    out.ci_gamma = {lo, hi};
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    bool convergence = false;
    try {
      std::rethrow_exception(e);
    } catch (const RuntimeError&) {
      convergence = true;
    } catch (...) {
    }
    if (!convergence && !value_error(e)) throw;
    out.ci_gamma = {0.0, tmin};
    out.cautions.emplace_back("estimate.lindhove.profile_interval_could_not");
  }

  shifted_fit.release();

  // The rank-regression location: the shift with the straightest Weibull
  // probability plot. A value error ends the block quietly, keeping what was
  // found before it.
  // The plotting positions depend on the order of the times alone, which a
  // shift keeps (t - g keeps distinct times distinct for 0 <= g < t): they
  // are found once, their ordinates y = ln(-ln(1 - F)) taken and centred
  // once, and each shift takes the logarithms of the shifted failures in one
  // pass with the sums it needs (weibull::shifted_log_sums). The correlation,
  // and at the end the regression line, come from the centred sums (numpy's
  // corrcoef and polyfit of the same points to rounding).
  std::vector<double> rank_yc;
  double my = 0.0, syy = 0.0, mx = 0.0, sxx = 0.0, sxy = 0.0;
  auto rr_corr = [&](double g) {
    check.poll();
    const std::size_t m = fs.size();
    if (m < 3) throw Refusal::unformatted("estimate.durnop.need_at_least_plotted");
    // x = ln(t - g) less that of the middle failure, so that the sums of
    // squares carry no large mean.
    const double centre = shifted_log(fs[m / 2], g);
    double s1 = 0.0, s2 = 0.0;
    shifted_log_sums(fs.data(), rank_yc.data(), m, g, centre, &s1, &s2, &sxy);
    const double md = static_cast<double>(m);
    mx = centre + s1 / md;
    sxx = s2 - s1 * (s1 / md);
    const double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
    return std::isnan(r) ? r : std::min(1.0, std::max(-1.0, r));
  };
  try {
    rank_yc = life::weibull_y(life::median_rank_fractions_sorted(fs, cs));
    my = npy::sum(rank_yc) / static_cast<double>(rank_yc.size());
    for (double& v : rank_yc) v -= my;
    syy = num::pairwise_sum_of(rank_yc.size(), [&rank_yc](std::size_t i, std::size_t k, double* out) {
      for (std::size_t j = 0; j < k; ++j) out[j] = rank_yc[i + j] * rank_yc[i + j];
    });
    out.r_rr0 = rr_corr(0.0);
    out.gamma_rr = at_u(num::minimize_scalar_bounded([&](double u) { return -rr_corr(at_u(u)); }, 0.0, 0.995,
                                                     num::BoundedOptions{1e-5, 500})
                            .x);
    out.r_rr = rr_corr(*out.gamma_rr);
    // The least-squares line y = k x + a through the points shifted by
    // gamma_rr (their sums are those of the last correlation), read as
    // y = k x - k ln c.
    const double k = sxy / sxx;
    const double a = my - k * mx;
    out.beta_rr = k;
    out.eta_rr = std::exp(-a / k);
  } catch (...) {
    if (!value_error(std::current_exception())) throw;
  }

  // Standard errors of the reported shape and scale at its own location.
  double b_rep = out.beta, e_rep = out.eta, g_rep = g_hat;
  if (!out.ff_confirmed) {
    b_rep = out.model2.params.at("beta");
    e_rep = out.model2.params.at("eta");
    g_rep = 0.0;
  }
  std::vector<double>().swap(rank_yc);
  try {
    // The exact observed information of shape and scale at the reported
    // location, on the times in units of t_min (loglik3's sums, one pass):
    // the same figures in every unit, with neither the rounding noise of
    // difference quotients nor entries that over- or underflow; the scale's
    // figures are carried back.
    // Where the times span more than the doubles hold (a smallest time of a
    // few units of the smallest double beside ordinary ones), no unit holds
    // them all: the information is then taken with each time's logarithm
    // ln(t - g) - ln eta formed from the caller's figures, the scale in units
    // of itself; a figure that is not finite even so has no bounds.
    auto covariance = [&](const num::Matrix& neg, double unit) {
      const num::Matrix covm = npy::inv(neg);
      out.se_beta = py::sqrt(covm[0][0]);
      out.se_eta = py::sqrt(covm[1][1]) * unit;
      out.cov_be = covm[0][1] * unit;
      return std::isfinite(out.se_beta) && std::isfinite(out.se_eta) && std::isfinite(out.cov_be);
    };
    bool held = false;
    try {
      const Loglik3 d = loglik3(fs, cs, tmin, b_rep, e_rep / tmin, g_rep / tmin, true);
      held = covariance({{-d.hess[0][0], -d.hess[0][1]}, {-d.hess[1][0], -d.hess[1][1]}}, tmin);
    } catch (...) {
      if (!value_error(std::current_exception())) throw;
    }
    if (!held) {
      double w0 = 0.0, w1 = 0.0, w2 = 0.0;
      const double ln_e = std::log(e_rep);
      for (const auto* v : {&fs, &cs})
        for (double t : *v) {
          const double l = std::log(t - g_rep) - ln_e, w = std::exp(b_rep * l);
          w0 += w;
          if (w != 0.0) {
            w1 += w * l;
            w2 += w * l * l;
          }
        }
      const double r = static_cast<double>(fs.size()), b = b_rep;
      if (!covariance({{r / (b * b) + w2, r - w0 - b * w1}, {r - w0 - b * w1, b * (b + 1.0) * w0 - r * b}}, e_rep))
        throw ValueError("no finite information");
    }
  } catch (...) {
    if (!value_error(std::current_exception())) throw;
    out.se_beta = out.se_eta = kNaN;
    out.cov_be = 0.0;
    out.cautions.emplace_back("estimate.lindhove.b_life_bounds_not");
  }
  return out;
}

std::pair<double, double> b_life_ci_3p(double q, double beta, double eta, double gamma, double se_beta,
                                       double se_eta, double cov_be, double ci_level) {
  // A fraction outside [0, 1) has no B-life: below 0 the power of a negative
  // number is complex, at 1 and above the logarithm is undefined.
  if (!(0.0 <= q && q < 1.0)) throw Refusal::unformatted("estimate.lindhove.failed_fraction_must_be");
  const double u = py::neg_log1m(q);
  const double tq = eta * py::pow(u, 1.0 / beta);
  const double d_beta = u > 0.0 ? -tq * py::log(u) / (beta * beta) : 0.0;
  const double d_eta = py::pow(u, 1.0 / beta);
  const double var = d_beta * d_beta * (se_beta * se_beta) + d_eta * d_eta * (se_eta * se_eta) +
                     2.0 * d_beta * d_eta * cov_be;
  if (!(var > 0.0)) return {gamma + tq, gamma + tq};
  const double se = py::sqrt(var);
  const double z = sf::ndtri(0.5 + ci_level / 2.0);
  // A spread too wide for the doubles gives the limits: the location below,
  // no upper bound above.
  return {gamma + tq * std::exp(-z * se / tq), gamma + tq * std::exp(z * se / tq)};
}

ContourGrid contour_grid(const std::vector<double>& f, const std::vector<double>& c, double gamma, double beta,
                         double eta, std::pair<double, double> beta_ci, std::pair<double, double> eta_ci,
                         long long n) {
  const ShiftedLoglik ll(f.data(), f.size(), c.data(), c.size(), gamma);
  const double ll_hat = ll(beta, eta);
  ContourGrid g;
  g.bs = npy::linspace(py::max(0.05, 0.7 * beta_ci.first), 1.3 * beta_ci.second, n);
  g.es = npy::linspace(py::max(1e-6, 0.7 * eta_ci.first), 1.3 * eta_ci.second, n);
  InterruptCheck check(1);
  g.vals.assign(g.es.size(), std::vector<double>(g.bs.size()));
  for (std::size_t j = 0; j < g.es.size(); ++j) {
    check.poll();
    for (std::size_t i = 0; i < g.bs.size(); ++i) g.vals[j][i] = 2.0 * (ll_hat - ll(g.bs[i], g.es[j]));
  }
  return g;
}

}  // namespace qcore::weibull
