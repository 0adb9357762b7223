// Location-scale regression of log life on transformed covariates:
//   ln T = b0 + b1 g1(x1) + ... + bk gk(xk) + sigma W,
// W standard smallest-extreme-value (Weibull life, sigma = 1/beta) or standard
// normal (lognormal life). The parameter vector is (b0, b1, ..., bk, ln shape),
// shape being the Weibull beta or the lognormal sigma.
//
// The data of a fit are held once, as logarithms of the times and column-major
// design matrices; one evaluation of the censored negative log-likelihood is
// one pass over the failures and one over the censored units.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "qcore/numerics/optimize.hpp"

namespace qcore::regression {

// Covariate transforms: x, ln x, 1/x.
enum class Transform { Linear, Log, Inverse };

// Applies a transform in place. Log refuses a value <= 0
// ("estimate.pellimor.log_transform_needs_positive"), Inverse a value equal
// to 0 ("estimate.pellimor.inverse_transform_hit_a"); NaN passes both.
void apply_transform(Transform t, std::vector<double>& x);

// A column-major table: column j is a[j * rows .. (j + 1) * rows).
struct Table {
  std::size_t rows = 0, cols = 0;
  std::vector<double> a;
  double at(std::size_t i, std::size_t j) const { return a[j * rows + i]; }
  const double* column(std::size_t j) const { return a.data() + j * rows; }
};

struct LsData {
  bool weibull = true;
  std::size_t k = 0;               // covariates
  std::vector<double> lt_f, lt_c;  // ln t of failures and censored units
  Table G_f, G_c;                  // design matrices (n_f x k, n_c x k)
  double sum_lt_f = 0.0;           // sum of ln t over the failures
};

// Takes the times (not their logarithms) and the design matrices.
LsData make_data(bool weibull, const std::vector<double>& t_f, Table G_f, const std::vector<double>& t_c,
                 Table G_c);
// The same data without covariate j.
LsData drop_covariate(const LsData& d, std::size_t j);

// Scratch space of the likelihood, reused between evaluations.
struct Workspace {
  std::vector<double> z;
  std::vector<const double*> cols_f, cols_c;
};

// Negative log-likelihood of theta (length k + 2). No guard: a non-finite
// value comes back as it is, except that a log shape whose exponential leaves
// the double range (shape +inf, or 0) scores +inf. A theta of the wrong
// length is a ValueError.
double neg_loglik(const LsData& d, const double* theta, std::size_t len, Workspace& ws);

// ln sf of the standard normal at z (scipy.stats.norm.logsf), to within a few
// ulp of scipy's digits: ln(erfc(z / sqrt 2) / 2), with log1p in the lower
// tail and scipy's own log_ndtr far in the upper tail.
double norm_logsf(double z);

// The condition number (2-norm) of the correlation matrix of the k columns
// of the design matrices of failures and censored units taken together:
// 1 for uncorrelated covariates, inf for collinear ones. 1 when k < 2.
double design_collinearity(const Table& G_f, const Table& G_c);

// The minimum-norm least-squares solution of [1 | G] b = y (numpy.linalg.lstsq
// with rcond absent: singular values <= eps * max(rows, cols) * the largest
// count as zero).
std::vector<double> lstsq_start(const std::vector<double>& y, const Table& G);

// Nelder-Mead from x0 (xatol = fatol = 1e-10, maxiter 60000); refuses with
// "estimate.pellimor.the_pellimor_did" when the search reports no success.
// Answers Ctrl-C.
num::NelderMeadResult fit_core(const LsData& d, const std::vector<double>& x0);

// The four-point numeric Hessian with steps rel * max(1, |x_i|).
std::vector<std::vector<double>> hessian(const num::Objective& f, const std::vector<double>& x, double rel = 1e-4);

struct LrTest {
  long long j;
  double lr, p;
};

struct Fit {
  std::vector<double> theta;       // b0, ..., bk, ln shape
  double loglik = 0.0;
  std::vector<std::vector<double>> cov;
  std::vector<double> ses;         // of every element of theta
  double shape = 0.0, se_shape = 0.0;
  std::vector<LrTest> lr_tests;
};

// The full fit and one likelihood-ratio refit per covariate, all on the
// standardised design columns (the same numbers in any unit of the
// covariates) and log times in units of their residual spread (the same
// search for a Weibull shape of 10^4 as of 1), estimates and covariance
// carried back: least-squares start values, the Nelder-Mead search, the
// shared maximum check of its point (Newton polish, one more search where
// that does not settle), a test that the likelihood rises on both sides,
// Newton steps on the exact gradient, and the covariance from the exact
// Hessian (the check's where that is not positive definite). A likelihood without a finite maximum (the check
// never passes, a level side, or a scale below 1e-9 of the spread of the
// log times: an exact fit) is refused with
// "estimate.pellimor.no_finite_maximum"; coefficients whose correlation
// matrix is near-singular with "estimate.pellimor.covariates_collinear"; a
// refit that finds no maximum with "estimate.pellimor.the_pellimor_did".
Fit fit(const LsData& d);

struct Prediction {
  double eta, b10, b10_lo, b10_hi, b50, mttf, r_mission;
};

// Life at transformed covariates g_star: coefs (k + 1), shape, cov of order
// k + 2 (row-major), two-sided level ci, mission time. Lives beyond the
// double range are their limits (inf, or 0); covariate values whose log life
// is itself beyond it are refused ("estimate.pellimor.prediction_out_of_range").
Prediction predict(bool lognormal, const std::vector<double>& coefs, double shape,
                   const std::vector<std::vector<double>>& cov, const std::vector<double>& g_star, double ci,
                   double mission);

}  // namespace qcore::regression
