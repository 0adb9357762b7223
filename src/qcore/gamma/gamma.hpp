// Two-parameter gamma life law T ~ Gamma(k, theta): the right-censored
// log-likelihood on precomputed sums, the complete-data profile estimate, the
// two-parameter maximum-likelihood fit with Fisher-matrix bounds, and the
// answers of a fit record (B-life, its bounds, the reliability band).
//
// Stable C++ entry points for the other gamma analyses (grouped fit, plots,
// projections, contour grid):
//
//   qcore::gamma::Sample s = qcore::gamma::sample(f, nf, c, nc);
//   double ll = qcore::gamma::loglik(k, theta, s);
//   qcore::gamma::Fit fit = qcore::gamma::fit_2p(f, nf, c, nc, 0.95);
#pragma once
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/life/durnop.hpp"
#include "qcore/numerics/fsum.hpp"

namespace qcore::gamma {

// The exact times enter the log-likelihood only through their count, their
// sum and the sum of their logarithms, so a likelihood evaluation costs O(1)
// in them; the censored times enter through their distinct values and how
// often each occurs, so Q is evaluated once per distinct value (a test that
// suspends all survivors at one time costs one evaluation).
struct Sample {
  double n_f = 0.0;                // number of exact times
  double sum_f = 0.0;              // their sum
  double sum_ln_f = 0.0;           // the sum of their natural logarithms
  bool f_all_equal = true;         // every exact time is the same value
  double f_equal_time = 0.0;       // that value, when they are all equal
  // ln(mean) - mean(ln t) of the exact times taken from the times themselves
  // where it is below 1e-3 (the sums leave it to rounding there); NaN where
  // the sums give it.
  double spread = std::numeric_limits<double>::quiet_NaN();
  std::size_t n_c = 0;             // number of censored times
  std::vector<double> c_distinct;  // their distinct values, ascending (NaN last)
  std::vector<double> c_count;     // how often each occurs
  // Ctrl-C polling across every likelihood evaluation on this sample (one
  // evaluation may be shorter than the polling interval, a search is not).
  mutable InterruptCheck check{64};
};

// Sum and sum of logarithms of n exact times, in one pass. Positive normal
// finite values take a fast path (the logarithm of the product of their
// mantissas plus their exponents, which needs no logarithm per value); any
// other value makes the sums those of the plain formulas (NaN, -inf, ...).
void exact_sums(const double* t, std::size_t n, double* sum, double* sum_ln);

// The sums above and the censored times, unchecked.
Sample sample(const double* f, std::size_t nf, const double* c, std::size_t nc);

// The input gate of the gamma fits, in order: fewer than 2 exact times
// ("estimate.brastel.gamma_fit_needs_at"); an exact or censored time that is
// not a positive finite number ("estimate.brastel.all_times_must_be").
void validate(const double* f, std::size_t nf, const double* c, std::size_t nc);

// The log-likelihood of the sample under Gamma(k, theta):
//   sum over exact t of (k - 1) ln t - t/theta - ln Gamma(k) - k ln theta
//   + sum over censored x of ln(max(Q(k, x/theta), 1e-300)),
// the censored terms summed as count times term over the distinct values.
// k and theta are the caller's to keep positive. Polls for Ctrl-C.
double loglik(double k, double theta, const Sample& s);

// The largest shape the fits estimate: beyond it (a coefficient of
// variation of the times below about 0.001 %) the scatter of the times is
// too close to their rounding for a shape to mean anything.
constexpr double kMaxShape = 1e10;

// The complete-data profile estimate (k, theta) from n >= 2 positive exact
// times with the given sums: k is the root of ln k - digamma(k) = s on
// [1e-6, 10000] (brentq, default tolerances), s = ln(mean) - mean(ln t), and
// theta = mean / k. all_equal: the times are all the same value, refused
// with "estimate.brastel.times_are_all_identical" (as is s <= 0). A root
// above 10000 is searched on [10000, kMaxShape]; one beyond kMaxShape is
// refused ("estimate.brastel.shape_beyond_range", with kMaxShape).
// spread: s itself where the caller has it from the times (Sample::spread),
// NaN to take it from the sums.
std::pair<double, double> fit_complete(double n, double sum_f, double sum_ln_f, bool all_equal,
                                       double spread = std::numeric_limits<double>::quiet_NaN());
// The same from the times themselves.
std::pair<double, double> fit_complete(const double* f, std::size_t n);

// The unit a fit works in: the power of two at or above `typical` (a time of
// the data), 1 where typical is not a positive finite number. Dividing times
// by it changes none of their digits (barring results below the normal
// range), so a fit on them meets its stated tolerances, floors and steps on
// numbers of order 1 whatever the caller's unit.
double canonical_scale(double typical);
// The sample with every time divided by scale (its sums carried over).
Sample scaled_sample(const Sample& s, double scale);

// A sum of likelihood terms added exactly and rounded once (num::ExactSum),
// so that its rounding does not grow with the number of terms and a search's
// tolerance on it can be a few units of that rounding; a term that is not
// finite makes the value the plain sum.
class TermSum {
 public:
  void add(double x) {
    plain_ += x;
    if (!std::isfinite(x)) finite_ = false;
    if (finite_) exact_.add(x);
  }
  double value() const { return finite_ && std::isfinite(plain_) ? exact_.value() : plain_; }

 private:
  num::ExactSum exact_;
  double plain_ = 0.0;
  bool finite_ = true;
};

// The covariance of (ln k, ln theta) from that of the shape and log mean
// (ln k, ln k + ln theta), the coordinates the fits check their maximum in
// (nearly uncorrelated where k and theta are almost perfectly so):
// var ln theta = C_uu - 2 C_uw + C_ww, cov = C_uw - C_uu.
struct LogCov {
  double var_ln_k, var_ln_theta, cov;
};
LogCov log_shape_scale_cov(const std::vector<std::vector<double>>& c);

// A caution of a fit: a catalogue key and its fields.
struct Caution {
  std::string key;
  std::vector<Field> args;
};

struct Fit {
  life::Durnop model;  // kind "gamma", params {k, theta}, shape, ci, loglik, counts
  double k = 0.0, theta = 0.0;
  double se_k = 0.0, se_theta = 0.0, cov_kt = 0.0;
  const char* method_key = "";
  std::vector<Caution> warnings;
};

// Maximum likelihood on exact times f and right-censored times c.
// Complete data: the profile estimate. Censored data: failures all at one
// time with no suspension beyond it are refused
// ("estimate.brastel.times_are_all_identical": the likelihood grows without
// bound as k goes to infinity); otherwise Newton steps and Nelder-Mead on
// (k, ln theta) from the profile estimate of the failures, searched again
// from a start of all the units (data_start) where that estimate cannot be
// formed, where the search ends with suspensions on the survival floor, or
// where its end point is not confirmed as a maximum; the higher likelihood is
// kept. The end point is checked (num::polish_minimum); the covariance is the
// inverse of the check's curvature-scaled Hessian on (k, ln theta), carried
// to (k, theta); bounds on the log scale at level ci (a factor past the
// double range gives an infinite bound). Cautions in order: a maximum not
// confirmed ("estimate.brastel.maximum_not_confirmed"), no covariance
// ("estimate.brastel.fisher_bounds_not_available"), a standard error of
// theta past the double range ("estimate.brastel.covariance_out_of_range":
// se_theta NaN, cov_kt 0), a shape above 100.
// Refusals in order: ci not strictly inside (0, 1)
// ("estimate.brastel.confidence_must_be_strictly"), then those of validate
// and of fit_complete on the complete arm, then a maximum whose theta lies
// beyond the largest double or below the smallest in the caller's unit
// ("estimate.brastel.estimate_beyond_range": k, ln theta, log10 theta).
Fit fit_2p(const double* f, std::size_t nf, const double* c, std::size_t nc, double ci);
// The same in two steps: the gates and one pass over the caller's times
// (which need not outlive it), then the search on the sample alone.
Sample prepare_2p(const double* f, std::size_t nf, const double* c, std::size_t nc, double ci);
Fit fit_2p(const Sample& s, double ci);

// ---- the answers of a fit record ----

struct Estimate {
  double k, theta, se_k, se_theta, cov_kt, ci_level;
};

// theta * P^-1(k, q); no range check (q = 0 gives 0).
double b_life(double k, double theta, double q);
// Delta-method bounds on the B-life at failed fraction q, on the log scale.
// An exponential factor past the double range is an OverflowError.
std::pair<double, double> b_life_ci(const Estimate& e, double q);
// Delta-method bounds on R(t) on the logit scale, given R = R(t). An end far
// in a tail is 0.0 or 1.0 (the logistic form never overflows).
std::pair<double, double> r_band(const Estimate& e, double t, double r);

}  // namespace qcore::gamma
