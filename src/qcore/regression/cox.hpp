// Proportional-hazards fits: Cox regression of right-censored units with
// fixed covariates, and its counting-process form on (start, stop] episodes.
// Both work on a canonical scale of the covariates (centred, divided by
// their spreads and made uncorrelated; set by the units beside which the
// others do not look constant), decide from the data whether the partial
// likelihood has a finite maximum (separation.hpp), maximise the log partial
// likelihood (Breslow or Efron ties) by Newton-Raphson with numeric
// derivatives (central differences, absolute step 1e-5) and step halving,
// check the point reached (curvature-scaled derivatives, a polish where it
// is not a maximum, Newton-Raphson on exact derivatives where a finite
// maximum is reached only to within the check) or return a separated
// likelihood's estimates with the caution; they refit the model without
// each covariate by Nelder-Mead for the likelihood-ratio tests, and close
// with the Breslow baseline and a proportional-hazards check on Schoenfeld
// residuals; the plain form adds Cox-Snell, martingale and deviance
// residuals per unit.
// Every answer is carried back to the caller's covariates.
#pragma once
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qcore/regression/pellimor.hpp"
#include "qcore/regression/risk_sets.hpp"

namespace qcore::regression {

// The two forms fit alike; they differ in their catalogue keys and in the
// residuals per unit, which only the plain form gives.
enum class CoxForm {
  Plain,     // units: refusals "estimate.cox.*", residuals per unit
  Counting,  // episodes: refusals "estimate.wendral.*"
};

struct CoxInput {
  std::vector<double> start;  // empty for CoxForm::Plain
  std::vector<double> stop;
  std::vector<unsigned char> d;  // 1 event, 0 censored
  std::vector<double> X;         // row-major n x k, raw (not centred)
  std::size_t k = 0;
  bool efron = false;
  double ci = 0.95;
  bool closing = true;  // the baseline, residuals and proportional-hazards check
};

struct PhRow {
  long long j;
  double corr, p;
};

struct CoxOutput {
  std::vector<double> coefs, ses, hrs, hr_los, hr_his, x_mean;
  double loglik = 0.0, loglik_null = 0.0;
  std::vector<std::vector<double>> cov;
  bool caution = false;  // a likelihood rising towards a flat limit: the last finite estimates
  std::vector<LrTest> lr_tests;
  std::vector<std::pair<double, double>> baseline;
  std::vector<PhRow> ph_tests;
  std::vector<double> cs, mart, dev;  // CoxForm::Plain only, in the caller's order
  long long n_events = 0;
};

// Everything after the gates: the canonical scale (refusing covariates whose
// spread leaves [1e-100, 1e100], collinear covariates and a partial
// likelihood flat in some direction), the test for separation,
// Newton-Raphson and the check of its point, covariance, bounds,
// likelihood-ratio refits, baseline, residuals and the proportional-hazards
// check. Answers Ctrl-C.
CoxOutput fit_cox(const CoxInput& in, CoxForm form);

// The proportional-hazards row of a covariate from its Schoenfeld residuals
// and the event times: (j, 0.0, 1.0) when the residuals have no spread, else
// the Pearson correlation and its two-sided normal p-value.
PhRow ph_row(long long j, const std::vector<double>& times, const std::vector<double>& resid);

// The survival at covariates x of a fit with coefficients b, centred on
// mean, at each baseline cumulative hazard h0 (finite, at least 0):
// exp(-h0 exp(b . (x - mean))), all values finite. A relative hazard past
// the doubles gives the survival's limit (0 where h0 > 0, 1 where h0 = 0),
// and a linear predictor whose terms overflow is formed again on a scale
// where they do not, so that it keeps its sign.
std::vector<double> survival_curve(const std::vector<double>& b, const std::vector<double>& mean,
                                   const std::vector<double>& x, const std::vector<double>& h0);

}  // namespace qcore::regression
