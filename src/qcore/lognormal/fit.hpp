// Lognormal estimation (ln T ~ Normal(mu, sigma^2)): the gates, the
// log-likelihood, the two-parameter maximum-likelihood fit to failure and
// suspension times, and the Fisher-matrix step that the numeric fits share.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/life/durnop.hpp"
#include "qcore/numerics/maximum.hpp"

namespace qcore::lognormal {

using Vec = std::vector<double>;

// A non-fatal caution: a catalogue key and its format fields, and text
// appended to the formatted template (a list of row numbers).
struct Caution {
  std::string key;
  std::vector<Field> args;
  std::string suffix;
};

// What every lognormal fit reports beside its Durnop.
struct Fit {
  life::Durnop model;
  double mu = 0.0, sigma = 0.0, s_unbiased = 0.0;
  double se_mu = 0.0, se_sigma = 0.0, cov_mu_sigma = 0.0;
  std::string method_key;
  double ci_level = 0.95;
  std::vector<Caution> warnings;
  bool grouped = false;  // fitted to grouped inspection rows
};

// z_of(ci): the two-sided standard normal quantile ndtri(0.5 + 0.5 ci).
double z_of(double ci);
// A fit record's law: mu finite and sigma a finite number above 0, else the
// refusal "estimate.selvane.fit_law_must_be".
void check_fit_law(double mu, double sigma);

// Refuses a confidence level outside the open interval (0, 1), NaN included.
void ci_gate(double ci);

// The input gate: at least two failure times; every failure time, and every
// suspension time, finite and above 0.
void validate(const Vec& failures, const Vec& censored);
void validate(const double* failures, std::size_t nf, const double* censored, std::size_t nc);

// The log-likelihood of the times themselves (with the -ln t Jacobian):
//   sum_f (-z^2/2 - ln sigma - ln(2 pi)/2 - y) + sum_c log_ndtr(-(y_c - mu)/sigma)
// with yf, yc the natural logarithms; each sum is taken pairwise over its
// terms, as numpy sums an array. A sigma not above 0 is the ValueError of the
// logarithm's domain.
double loglik(double mu, double sigma, const Vec& yf, const Vec& yc);

// The caution for a scatter above 3.0 (a NaN sigma too), or nothing.
std::optional<Caution> sigma_sanity(double sigma);

// The point a search returned, checked and carried into `fit`. negll is the
// objective the search minimised, on (mu - centre, ln sigma): a coordinate
// that does not move with the time unit. The point is confirmed as a minimum
// (num::polish_minimum: a positive-definite curvature-scaled Hessian and a
// Newton gain under tolerance) or polished from where it stands; fit.mu and
// fit.sigma are those of the point kept, and the standard errors come from
// the inverse of that Hessian (se_sigma = sigma se(ln sigma), cov_mu_sigma =
// sigma cov(mu, ln sigma)). Where no maximum is confirmed the caution
// "estimate.selvane.maximum_not_confirmed" is added, and there (as where the
// Hessian is not positive definite) the errors are NaN, the covariance 0.0
// and the caution "estimate.selvane.fisher_bounds_not_available" follows.
// The first simplex of a search on (mu - m, ln sigma) from x0: steps of half
// the start's scatter exp(x0[1]) in mu and 0.05 in ln sigma. A fixed share
// of the coordinates (the usual 5 %, or 0.00025 for a zero) would be a share
// of mu - m, which is 0 at the start: the scatter sets the scale instead.
std::vector<std::vector<double>> start_simplex(const std::vector<double>& x0);

struct Confirmed {
  bool converged = false;  // the point kept is a confirmed minimum
  bool moved = false;      // the polish moved it
  double negll = 0.0;      // the objective there
};
Confirmed confirm_maximum(const num::Objective& negll, double centre, const std::vector<double>& x,
                          const num::CheckOptions& options, Fit& fit);

// Fills the Durnop of a lognormal fit (kind, params, NaN shape, delta-method
// bounds at level ci, loglik and the counts) from the estimates in `fit`.
void build_model(Fit& fit, double ci, double loglik, long long n_units, long long r_failures);

// The two-parameter fit. Complete data (no suspensions): the closed form.
// With suspensions: failures all at one time with no suspension beyond it
// are refused ("estimate.selvane.all_failure_information_is": the likelihood
// grows without bound as sigma goes to 0); otherwise Newton steps and
// Nelder-Mead on (mu - m, ln sigma), m the failures' mean log time, and the
// point confirmed by confirm_maximum, whose Hessian gives the errors.
Fit fit_2p(const Vec& failures, const Vec& censored, double ci);
// The same on the caller's arrays (nf failure and nc suspension times, read
// where they lie); the fit holds the logarithms of the times and nothing
// else of their size.
Fit fit_2p(const double* failures, std::size_t nf, const double* censored, std::size_t nc, double ci);

}  // namespace qcore::lognormal
