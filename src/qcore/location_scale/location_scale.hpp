// Location-scale life families on one axis: the smallest extreme value (SEV,
// the Gumbel-minimum law) and the logistic law, fitted by maximum likelihood
// to exact and right-censored values, the numeric covariance of (mu, ln s),
// the bare model builders (the loglogistic law is the logistic law of ln t),
// the grouped (interval) fits, and the percentiles and bands of their records.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "qcore/life/durnop.hpp"
#include "qcore/life/grouped.hpp"

namespace qcore::ls {

using Vec = std::vector<double>;
using Matrix = std::vector<std::vector<double>>;

enum class Law { Sev, Logistic };
// "sev" selects the SEV law; every other kind the logistic law.
Law law_of(const std::string& kind);

// Standard-law log density and log survival at score z (numpy's overflow-safe
// logaddexp for the logistic law; the SEV terms go to -inf for a large z).
double log_density(Law law, double z);
double log_survival(Law law, double z);

// Values of one kind on the fitting axis, read where they lie.
struct Values {
  const double* data = nullptr;
  std::size_t size = 0;
  Values() = default;
  Values(const double* d, std::size_t n) : data(d), size(n) {}
  Values(const Vec& v) : data(v.data()), size(v.size()) {}  // NOLINT: a vector is its values
};

// The censored negative log-likelihood of failure values yf and right-censored
// values yc at (mu, ln s): -[sum(logpdf(z_f) - ln s) + sum(logsf(z_c))], each
// sum a numpy pairwise sum of its terms (computed block by block, not held).
// A scale that leaves the double range (exp(ln s) infinite or 0) has no
// likelihood: +inf, so a search steps back from it. Each evaluation is one
// pass over the values, counted by num::count_pass.
class Likelihood {
 public:
  // Reads the caller's values, which must outlive the likelihood.
  Likelihood(Values yf, Values yc, Law law) : yf_(yf), yc_(yc), law_(law) {}
  // Keeps its own copies.
  Likelihood(Vec yf, Vec yc, Law law)
      : own_f_(std::move(yf)), own_c_(std::move(yc)), yf_(own_f_), yc_(own_c_), law_(law) {}
  Likelihood(const Likelihood&) = delete;
  Likelihood& operator=(const Likelihood&) = delete;

  // size: where given, receives the sum of the sizes of the terms (the size
  // that sets the rounding of the value), from the same pass.
  double negll(double mu, double ln_s, double* size = nullptr) const;
  Values failures() const { return yf_; }
  Law law() const { return law_; }

 private:
  Vec own_f_, own_c_;
  Values yf_, yc_;
  Law law_;
};

struct LsFit {
  double mu = 0.0;
  double s = 0.0;
  double loglik = 0.0;
};

// The display name of a family in refusals: family when non-empty, else "SEV"
// for kind "sev", else the kind itself.
std::string display_name(const std::string& kind, const std::string& family);

// Maximum likelihood: spread gate, start (median, population SD floored at
// 1e-6), Nelder-Mead on (mu, ln s) with xatol = fatol = 1e-11, maxiter 40000,
// the tolerances floored at four units of the rounding of the value and of
// the estimates (num::nelder_mead_floored).
// Refusal "estimate.mabrick.the_fit_did_not" (display name) for failure
// values without spread or a search that does not converge.
LsFit fit_ls(Values yf, Values yc, Law law, const std::string& name);

// The covariance of (mu, ln s): the inverse of the four-point numeric
// Hessian of the same likelihood at (mu, ln s) (twelve evaluations; a point
// that the steps reach twice is evaluated once).
Matrix ls_cov(Values yf, Values yc, Law law, double mu, double s);

// Refuses a failure or censored value that is not finite
// ("estimate.mabrick.times_must_be_finite", display name).
void check_finite(Values yf, Values yc, const std::string& name);

// The bare fitters: gates, fit and the model (kind, params, shape 1/s,
// loglik, counts). fit_loglogistic fits the logistic law to ln t and moves
// its log-likelihood back to the time axis (minus the sum of ln t over the
// failures).
life::Durnop fit_sev(Values times, Values censored);
life::Durnop fit_logistic(Values times, Values censored);
life::Durnop fit_loglogistic(Values times, Values censored);

// fit_loglogistic and the covariance of (mu, ln s) of the same logistic
// likelihood of ln t (ls_cov on the logarithms), from one set of logarithms.
struct LoglogisticAnalysis {
  life::Durnop model;
  Matrix cov;
};
LoglogisticAnalysis loglogistic_analysis(Values times, Values censored);

// ---- analyses ----

// z for a two-sided level: the standard normal quantile at 0.5 + ci/2.
double z_of(double ci);

// Standard errors of (mu, ln s) from a covariance: sqrt of the diagonal, a
// negative entry counting as 0 (NaN stays NaN).
std::pair<double, double> standard_errors(const Matrix& cov);

// The bounds of an estimate: mu +- z se_mu and s exp(+-z se_ln_s).
struct Bounds {
  double mu_lo, mu_hi, s_lo, s_hi;
};
Bounds parameter_bounds(double mu, double s, double se_mu, double se_ln_s, double z);

// The half width z sqrt(max(g' cov g, 0)) of a delta-method band with
// gradient g = (1, s w) on (mu, ln s).
double delta_half_width(const Matrix& cov, double s, double w, double z);

// Standardised quantiles: SEV ln(-ln(1 - p)), logistic ln(p / (1 - p)), with
// Python's domain and division errors outside 0 < p < 1 (NaN is a domain
// error too).
double w_sev(double p);
double w_logistic(double p);

// The loglogistic reliability band at t: (lower, upper), (1, 1) for t <= 0.
// exp saturates (a bound of 0 or 1) where it would leave the double range.
std::pair<double, double> loglogistic_r_band(double t, double mu, double s, const Matrix& cov, double ci_level);

// ---- grouped fits ----

// The distribution function at t of the law with location m and scale s,
// SEV -expm1(-exp((t - m)/s)), logistic 1/(1 + exp(-(t - m)/s)). Where the
// exponential would overflow it saturates at 0 or 1.
double grouped_cdf(Law law, double t, double m, double s);

struct GroupedFit {
  double mu = 0.0, s = 0.0, loglik = 0.0;
  Matrix cov;
  long long n_units = 0, r_failures = 0;
};

// Checks after the row validation: fewer than 3 failures is the family's
// too-few key. Then start values from the failure midpoints, Nelder-Mead on
// (mu, ln s), the search-failure key, and the covariance of the same
// objective. Rows are the validated kept rows; negative bounds enter F.
GroupedFit fit_grouped(const life::GroupedData& data, Law law, const char* too_few_key, const char* search_key);

// The start of a grouped search from the failure midpoints (each row's
// midpoint counted once per failed unit): the median and the population SD.
// A row open on one side stands at its finite bound; one open on both sides
// adds nothing (NaN when no row is left).
std::pair<double, double> midpoint_start(const std::vector<life::GroupedRow>& rows);

}  // namespace qcore::ls
