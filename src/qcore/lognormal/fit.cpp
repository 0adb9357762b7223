#include "qcore/lognormal/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/interrupt.hpp"
#include "qcore/lognormal/likelihood.hpp"
#include "qcore/numerics/curvature_steps.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/pairwise.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::lognormal {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool positive_finite(double t) { return t > 0.0 && t < std::numeric_limits<double>::infinity(); }

}  // namespace

double z_of(double ci) { return sf::ndtri(0.5 + ci * 0.5); }

void check_fit_law(double mu, double sigma) {
  if (!(std::isfinite(mu) && sigma > 0.0 && std::isfinite(sigma)))
    throw Refusal("estimate.selvane.fit_law_must_be", {mu, sigma});
}

void ci_gate(double ci) {
  if (!(0.0 < ci && ci < 1.0)) throw Refusal::unformatted("estimate.selvane.confidence_must_be_strictly");
}

void validate(const Vec& failures, const Vec& censored) {
  validate(failures.data(), failures.size(), censored.data(), censored.size());
}

void validate(const double* failures, std::size_t nf, const double* censored, std::size_t nc) {
  if (nf < 2) throw Refusal::unformatted("estimate.selvane.lognormal_fit_needs_at");
  // NaN fails every comparison, so "not above 0" alone would let it through.
  if (!std::all_of(failures, failures + nf, positive_finite) || !std::all_of(censored, censored + nc, positive_finite))
    throw Refusal::unformatted("estimate.selvane.all_times_must_be");
}

double loglik(double mu, double sigma, const Vec& yf, const Vec& yc) {
  num::count_pass();
  const double ls = py::log(sigma);
  // Each sum is numpy's pairwise sum of its terms, formed block by block.
  double ll = num::pairwise_sum_of(yf.size(), [&](std::size_t i, std::size_t k, double* out) {
    for (std::size_t j = 0; j < k; ++j) {
      const double z = (yf[i + j] - mu) / sigma;
      out[j] = -0.5 * (z * z) - ls - kHalfLn2Pi - yf[i + j];
    }
  });
  if (!yc.empty())
    ll += num::pairwise_sum_of(yc.size(), [&](std::size_t i, std::size_t k, double* out) {
      for (std::size_t j = 0; j < k; ++j) out[j] = sf::log_ndtr(-(yc[i + j] - mu) / sigma);
    });
  return ll;
}

std::optional<Caution> sigma_sanity(double sigma) {
  if (sigma <= 3.0) return std::nullopt;
  return Caution{"estimate.selvane.fit_sanity_g_is", {sigma}};
}

std::vector<std::vector<double>> start_simplex(const std::vector<double>& x0) {
  return {x0, {x0[0] + 0.5 * std::exp(x0[1]), x0[1]}, {x0[0], x0[1] + 0.05}};
}

Confirmed confirm_maximum(const num::Objective& negll, double centre, const std::vector<double>& x,
                          const num::CheckOptions& options, Fit& fit) {
  const num::PolishResult p = num::polish_minimum(negll, x, options);
  fit.mu = centre + p.x[0];
  fit.sigma = std::exp(p.x[1]);
  if (!p.converged) fit.warnings.push_back({"estimate.selvane.maximum_not_confirmed", {}});
  // The errors come only from a Hessian that is positive definite at a
  // confirmed maximum: elsewhere its inverse is no covariance of the fit.
  if (p.converged && p.check.definite) {
    const num::Matrix& c = p.check.covariance;
    fit.se_mu = std::sqrt(c[0][0]);
    fit.se_sigma = fit.sigma * std::sqrt(c[1][1]);
    fit.cov_mu_sigma = fit.sigma * c[0][1];
  } else {
    fit.se_mu = fit.se_sigma = kNaN;
    fit.cov_mu_sigma = 0.0;
    fit.warnings.push_back({"estimate.selvane.fisher_bounds_not_available", {}});
  }
  return {p.converged, p.moved, p.f};
}

void build_model(Fit& fit, double ci, double ll, long long n_units, long long r_failures) {
  const double z = z_of(ci);
  life::Durnop& m = fit.model;
  m.kind = "lognormal";
  m.params.set("mu", fit.mu);
  m.params.set("sigma", fit.sigma);
  m.shape = kNaN;
  m.ci = {{"mu", {fit.mu - z * fit.se_mu, fit.mu + z * fit.se_mu}},
          {"sigma",
           {fit.sigma * std::exp(-z * fit.se_sigma / fit.sigma), fit.sigma * std::exp(z * fit.se_sigma / fit.sigma)}}};
  m.loglik = ll;
  m.n_units = n_units;
  m.r_failures = r_failures;
  fit.ci_level = ci;
  life::require_finite_fit(m, /*with_shape=*/false);
}

namespace {
// numpy.std(a, ddof) with its sums taken pairwise block by block, as numpy
// does, without a copy of the values.
double std_of(const Vec& a, double ddof) {
  const double n = static_cast<double>(a.size());
  const double m = npy::sum(a) / n;
  const double ss = num::pairwise_sum_of(a.size(), [&a, m](std::size_t i, std::size_t k, double* out) {
    for (std::size_t j = 0; j < k; ++j) {
      const double d = a[i + j] - m;
      out[j] = d * d;
    }
  });
  double rcount = n - ddof;
  if (!(rcount >= 0)) rcount = std::isnan(rcount) ? rcount : 0.0;
  return std::sqrt(ss / rcount);
}
}  // namespace

Fit fit_2p(const Vec& failures, const Vec& censored, double ci) {
  return fit_2p(failures.data(), failures.size(), censored.data(), censored.size(), ci);
}

Fit fit_2p(const double* f_in, std::size_t nf, const double* c_in, std::size_t nc, double ci) {
  ci_gate(ci);
  validate(f_in, nf, c_in, nc);
  Vec yf(nf), yc(nc);
  npy::native::log(f_in, yf.data(), nf);
  npy::native::log(c_in, yc.data(), nc);
  const double n = static_cast<double>(nf);

  Fit fit;
  fit.s_unbiased = std_of(yf, 1.0);
  double ll_hat = kNaN;  // the log-likelihood at the estimate, once known
  if (nc > 0) {
    // Failures all at one time and no suspension beyond it: the likelihood
    // grows without bound as sigma goes to 0 (every failure density grows,
    // every suspension's survival tends to 1), so no estimate exists.
    const double t0 = f_in[0];
    if (std::all_of(f_in, f_in + nf, [t0](double t) { return t == t0; }) &&
        std::all_of(c_in, c_in + nc, [t0](double t) { return t <= t0; }))
      throw Refusal::unformatted("estimate.selvane.all_failure_information_is");
    const double sd0 = std_of(yf, 0.0);
    // The search runs on x = mu - m, m the failures' mean log time (the
    // stated start of mu), so that its first simplex, its tolerances and the
    // check's steps act on a coordinate that does not move with the unit.
    const double m = npy::mean(yf);
    const std::vector<double> x0{0.0, std::log(std::max(sd0, 1e-6))};
    CensoredLoglik lik(yf, yc);
    // Clock readings between evaluations: every one when an evaluation is
    // a long pass over many suspensions, every 64th when it is short.
    InterruptCheck check(nc > 1000 ? 1 : 64);
    num::NelderMeadOptions opt;
    opt.xatol = 1e-10;
    opt.fatol = 1e-12;
    opt.maxiter = 20000;
    // Newton's steps on the derivatives bring the start to the optimum in a
    // few passes, where the search starts on a simplex of the size of its
    // tolerance (num::nelder_mead_from_newton); where they do not settle the
    // search starts from x0 on start_simplex.
    opt.initial_simplex = start_simplex(x0);
    num::NewtonMinimum newton;
    num::NelderMeadResult res = num::nelder_mead_from_newton(
        [&](const std::vector<double>& x) {
          check.poll();
          return -lik(m + x[0], std::exp(x[1]));
        },
        [&](double a, double th) {
          check.poll();
          return lik.negll_taylor(m + a, th);
        },
        x0, opt, &newton);
    // The search's value at its end point is minus the log-likelihood there
    // (its terms summed exactly): the model's log-likelihood, without
    // another pass.
    ll_hat = -res.fun;
    // The check reads the likelihood as its difference from the value at
    // the end point (the same function less a constant), whose last digits
    // are not lost to the size of the sum; the first trial steps come from
    // the curvature of the last Newton step, so that it costs one Hessian.
    lik.set_reference(m + res.x[0], std::exp(res.x[1]));
    // (those of Newton's last step where it settled and the search stayed
    // there; else, the search having gone on, those at the end point, one
    // more pass).
    const num::Taylor2 at =
        num::newton_holds_at(newton, res.x) ? newton.at : lik.negll_taylor(m + res.x[0], res.x[1]);
    num::CheckOptions copt;
    copt.curvature.size = at.scale;
    copt.curvature.first_steps = num::steps_for_curvature({at.h[0], at.h[2]}, 0.0, copt.curvature);
    const Confirmed kept = confirm_maximum(
        [&](const std::vector<double>& x) {
          check.poll();
          return -lik.shifted(m + x[0], std::exp(x[1]));
        },
        m, res.x, copt, fit);
    if (kept.moved) ll_hat = lik(fit.mu, fit.sigma);
    fit.method_key = "estimate.selvane.numerical_mle_right_censored";
  } else {
    // Identical times are decided on the values themselves: their logarithms'
    // scatter is rounding noise (about 1e-16), not a zero to test for.
    if (std::all_of(f_in, f_in + nf, [&](double t) { return t == f_in[0]; }))
      throw Refusal::unformatted("estimate.selvane.all_failure_times_identical");
    fit.mu = npy::mean(yf);
    fit.sigma = std_of(yf, 0.0);
    if (!(fit.sigma > 0.0)) throw Refusal::unformatted("estimate.selvane.all_failure_times_identical");
    fit.se_mu = fit.sigma / std::sqrt(n);
    fit.se_sigma = fit.sigma / std::sqrt(2.0 * n);
    fit.cov_mu_sigma = 0.0;
    fit.method_key = "estimate.selvane.closed_form_complete_data";
  }
  if (auto c = sigma_sanity(fit.sigma)) fit.warnings.push_back(*c);
  if (!std::isfinite(ll_hat)) ll_hat = loglik(fit.mu, fit.sigma, yf, yc);
  build_model(fit, ci, ll_hat, static_cast<long long>(nf + nc),
              static_cast<long long>(nf));
  return fit;
}

}  // namespace qcore::lognormal
