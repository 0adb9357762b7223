// Location-scale life families on one axis: the smallest extreme value (SEV,
// the Gumbel-minimum law) and the logistic law, fitted by maximum likelihood
// to exact and right-censored values, the numeric covariance of (mu, ln s),
// the bare model builders (the loglogistic law is the logistic law of ln t),
// the grouped (interval) fits, and the percentiles and bands of their records.
#pragma once
#include <cstddef>
#include <limits>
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
  // The same at the scale s itself, each failure's term taking ln_s_term in
  // place of ln s: with s = d s' and ln_s_term = ln s', the likelihood of
  // the values divided by d (the data's own unit), exactly as that
  // likelihood rounds, without dividing the values.
  double negll_at(double mu, double s, double ln_s_term, double* size = nullptr) const;
  // The value, gradient and Hessian of the negative log-likelihood in the
  // coordinates (mu', ln s') of a frame y = a + d y' (mu = a + d mu',
  // s = d s'), exact, from one pass. Used to check a search's point.
  struct Derivatives {
    double f = 0.0, size = 0.0;
    std::vector<double> gradient;
    std::vector<std::vector<double>> hessian;
  };
  Derivatives derivatives(double a, double d, double mu_c, double s_c) const;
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

// A frame of the fitting axis, y = a + d y': the searches, tolerances,
// floors and difference steps of a fit act on y', so that the same data in
// another unit (or, on a log axis, shifted) give the same answer carried
// over.
struct Frame {
  double a = 0.0, d = 1.0;
};

// The uncertainty of (mu, ln s) held so that no unit can over- or
// underflow it: the covariance of (mu', ln s') on a frame y = a + d y', and
// d.
struct Spread {
  Matrix c = {{0.0, 0.0}, {0.0, 0.0}};
  double d = 1.0;
  // The 2x2 covariance of (mu, ln s) in the caller's unit; entries that
  // leave the double range or fall below its normal numbers there come out
  // NaN, never a wrong number.
  Matrix matrix() const;
  // Whether every entry of matrix() is a number.
  bool representable() const;
  // The standard errors of mu and ln s: the square roots of matrix()'s
  // diagonal (a negative entry counting as 0), or, where that entry cannot
  // be held, d sqrt(c[0][0]) (representable where the variance is not).
  double se_mu() const;
  double se_ln_s() const;
};
// The spread of a covariance of (mu', ln s') on a frame.
Spread spread_of(const Matrix& cov_c, const Frame& frame);

// A maximum-likelihood fit and the exact covariance of its estimates (the
// inverse of the exact Hessian at the point).
struct CheckedLsFit {
  LsFit fit;
  Spread spread;
  double median = 0.0;  // the failures' median (the start's location)
};

// The display name of a family in refusals: family when non-empty, else "SEV"
// for kind "sev", else the kind itself.
std::string display_name(const std::string& kind, const std::string& family);

// Maximum likelihood on the values divided by the size of the failures'
// median: spread gate, start (median, population SD floored at 1e-6, in
// that unit), Nelder-Mead on (mu, ln s) with xatol = fatol = 1e-11, maxiter
// 40000, the tolerances floored at four units of the rounding of the value
// and of the estimates (num::nelder_mead_floored). The point is then checked
// on the exact derivatives (num::check_derivatives); where it is no maximum
// the search goes on by Newton steps from it, then from a start on all the
// values (median and spread of failures and censored values together), which
// reaches maxima far from the failures alone (heavy late censoring).
// Refusal "estimate.mabrick.the_fit_did_not" (display name) for failure
// values without spread and nothing censored above them (the likelihood
// rises without bound as the scale goes to 0), or where no maximum is found.
// median: the failures' median where the caller has it (NaN: taken here).
CheckedLsFit fit_ls_checked(Values yf, Values yc, Law law, const std::string& name,
                            double median = std::numeric_limits<double>::quiet_NaN());
LsFit fit_ls(Values yf, Values yc, Law law, const std::string& name);

// The frame of the covariance: the median of the failures, and their
// spread (population SD; that of all values, or the median's size, where
// the failures have none), so that its steps are the same in every unit and
// on a log axis at any shift.
// median: the failures' median where the caller has it (NaN: taken here).
Frame covariance_frame(Values yf, Values yc, double median = std::numeric_limits<double>::quiet_NaN());

// The covariance of (mu, ln s): the inverse of the four-point numeric
// Hessian of the same likelihood at (mu, ln s) (twelve evaluations; a point
// that the steps reach twice is evaluated once), its steps
// 1e-4 max(|x'|, 1) on the frame's coordinates (mu', ln s'), carried back.
// A singular Hessian is refused ("estimate.mabrick.covariance_singular", mu,
// s) as numpy's LinAlgError.
Matrix ls_cov(Values yf, Values yc, Law law, double mu, double s);
// The same on the frame, not carried back: the covariance of (mu', ln s').
Matrix ls_cov_framed(Values yf, Values yc, Law law, double mu, double s, const Frame& frame);

// The analysis's spread of a fit: the difference covariance of ls_cov where
// it is positive definite, else the exact one of the fit.
Spread analysis_spread(Values yf, Values yc, Law law, const CheckedLsFit& fit);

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

// A bare fitter and the spread of its estimates (analysis_spread on the
// fitting axis): the analyses of the three families.
struct LsAnalysis {
  life::Durnop model;
  Spread spread;
};
LsAnalysis sev_analysis(Values times, Values censored);
LsAnalysis logistic_analysis(Values times, Values censored);
// The covariance on the axis of the fit itself, ln t.
LsAnalysis loglogistic_analysis(Values times, Values censored);

// ---- analyses ----

// z for a two-sided level: the standard normal quantile at 0.5 + ci/2.
double z_of(double ci);

// Standard errors of (mu, ln s) from a covariance: sqrt of the diagonal, a
// negative entry counting as 0 (NaN stays NaN).
std::pair<double, double> standard_errors(const Matrix& cov);

// The cautions of a fitted record's spread: a covariance that the caller's
// unit cannot hold ("estimate.mabrick.covariance_out_of_range").
std::vector<Refusal> spread_cautions(const Spread& spread);

// The bounds of an estimate: mu +- z se_mu and s exp(+-z se_ln_s).
struct Bounds {
  double mu_lo, mu_hi, s_lo, s_hi;
};
Bounds parameter_bounds(double mu, double s, double se_mu, double se_ln_s, double z);

// The half width z sqrt(max(g' cov g, 0)) of a delta-method band with
// gradient g = (1, s w) on (mu, ln s).
double delta_half_width(const Matrix& cov, double s, double w, double z);

// Standardised quantiles: SEV ln(-ln(1 - p)), logistic ln(p / (1 - p)). A p
// outside the open interval (0, 1), NaN included, is refused
// ("estimate.mabrick.fraction_p_must_be", p); for the logistic law p = 1 is
// the same refusal raised as ZeroDivisionError (its division by zero).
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
  Spread spread;
  long long n_units = 0, r_failures = 0;
};

// The refusal keys of a family's grouped fit.
struct GroupedKeys {
  const char* too_few;         // fewer than 3 failures
  const char* search;          // no start at which every cell has probability
  const char* not_determined;  // the likelihood rises toward a boundary
};

// Checks after the row validation: fewer than 3 failures is the family's
// too-few key. Then start values from the failure midpoints, Nelder-Mead on
// (mu, ln s) on the frame of the start (the values less the midpoints'
// median, divided by their spread or by the typical width of the rows with
// failures, the larger), the point checked on curvature-scaled
// derivatives and polished where it is no maximum, and the covariance of the
// same objective. Rows are the validated kept rows; negative bounds enter F,
// and a start of -inf is F = 0 exactly. Rows whose likelihood keeps rising
// toward a boundary (a scale of 0: all mass at a bin edge) are refused with
// keys.not_determined.
GroupedFit fit_grouped(const life::GroupedData& data, Law law, const GroupedKeys& keys);

// The start of a grouped search from the failure midpoints (each row's
// midpoint counted once per failed unit): the median and the population SD.
// A row open on one side stands at its finite bound; one open on both sides
// adds nothing (NaN when no row is left).
std::pair<double, double> midpoint_start(const std::vector<life::GroupedRow>& rows);

}  // namespace qcore::ls
