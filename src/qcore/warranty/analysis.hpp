// The warranty fit and return forecast: one of six families fitted to the
// pooled rows of a triangle by maximum likelihood, the covariance of its
// internal vector from the numeric Hessian (a curvature for the
// exponential), and the expected returns of the units still in the field in
// each of the next periods with a delta-method band.
//
// The Weibull and gamma fits belong to other estimators; the caller hands
// them in as functions (the binding looks them up by name when their branch
// runs). A fitter reports a singular matrix as LinAlgError and an overflow
// as OverflowError; everything else it throws passes through unchanged.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/warranty/objectives.hpp"
#include "qcore/warranty/triangle.hpp"

namespace qcore::warranty {

// The most forecast periods one call gives.
constexpr long long kMaxHorizon = 10000;

struct FitterResult {
  double p1 = 0.0, p2 = 0.0, loglik = 0.0;
};
using GroupedFitter = std::function<FitterResult(const std::vector<GroupedRow>& rows, double ci)>;
struct Fitters {
  GroupedFitter weibull;  // (beta, eta, loglik) of the grouped Weibull fit
  GroupedFitter gamma;    // (k, theta, model loglik) of the grouped gamma fit
};

struct Caution {
  std::string key;
  std::vector<Field> args;
};

struct ForecastRow {
  long long j = 0;
  double expected = 0.0, lo = 0.0, hi = 0.0;
};

struct Analysis {
  Dist dist = Dist::Weibull;
  double p1 = 0.0, p2 = 0.0, se_p1 = 0.0, se_p2 = 0.0, loglik = 0.0;
  num::Matrix cov;  // 2 x 2, on the family's internal vector
  std::vector<Cohort> cohorts;
  std::vector<GroupedRow> rows;
  double n_returns = 0.0;  // a whole number
  double in_field_total = 0.0;
  long long horizon = 4;
  double ci = 0.95;
  long long n_periods = 0;
  bool periods_given = true;
  std::vector<ForecastRow> forecast;
  std::vector<std::pair<long long, double>> next_detail;
  std::vector<Caution> warnings;
};

// The value gates of the fit, in their order after the family's:
// horizon below 1 or above kMaxHorizon ("estimate.warranty.forecast_horizon_must_be"),
// then ci not strictly inside (0.5, 0.999), NaN included
// ("estimate.warranty.confidence_level_must_be").
void check_horizon(long long horizon);
void check_ci(double ci);

// Fit, covariance, forecast, next-period detail and cautions on built
// cohorts (the triangle gates already passed). Rows whose returns all lie in
// period 1, or in the last periods with no unit left in the field after
// them, leave the two-parameter families without a maximum and are refused
// first ("estimate.warranty.returns_do_not_determine", (family)). The fit
// step is one guarded block: LinAlgError and OverflowError raised anywhere
// in it become "estimate.warranty.the_warranty_fit_did"; a search that does
// not succeed gives the same refusal, and so does a returned point that the
// shared maximum check, with Newton polishing, cannot confirm as a maximum.
// The covariance is the four-point inverse Hessian where the point passed as
// returned and that matrix is positive definite and met no wall, else the
// inverse of the check's Hessian. Answers Ctrl-C; touches no Python object
// except through the fitters.
Analysis analyze(std::vector<Cohort> cohorts, Dist dist, long long horizon, double ci, bool periods_given,
                 const Fitters& fitters);

// Expected returns in future period j (>= 1) of the units still in the
// field, under the internal vector th of the family.
double total_at(Dist dist, const std::vector<Cohort>& cohorts, const std::vector<double>& th, long long j);

}  // namespace qcore::warranty
