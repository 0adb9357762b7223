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

// Standard errors from the observed information on (mu, sigma): the numeric
// Hessian of ll with steps 1e-5 max(|mu|, 1) and 1e-5 sigma, inverted. When
// it cannot be inverted or a variance is negative or not finite, both errors
// are NaN, the covariance 0.0, and the "fisher bounds not available" caution
// is added to `warnings`.
struct FisherErrors {
  double se_mu, se_sigma, cov_mu_sigma;
};
FisherErrors fisher_errors(const std::function<double(double, double)>& ll, double mu, double sigma,
                           std::vector<Caution>& warnings);

// Fills the Durnop of a lognormal fit (kind, params, NaN shape, delta-method
// bounds at level ci, loglik and the counts) from the estimates in `fit`.
void build_model(Fit& fit, double ci, double loglik, long long n_units, long long r_failures);

// The two-parameter fit. Complete data (no suspensions): the closed form.
// With suspensions: Nelder-Mead on (mu, ln sigma) and the numeric Hessian.
Fit fit_2p(const Vec& failures, const Vec& censored, double ci);
// The same on the caller's arrays (nf failure and nc suspension times, read
// where they lie); the fit holds the logarithms of the times and nothing
// else of their size.
Fit fit_2p(const double* failures, std::size_t nf, const double* censored, std::size_t nc, double ci);

}  // namespace qcore::lognormal
