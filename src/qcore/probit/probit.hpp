// Binomial dose-response (probit) analysis: the three links, the fit of
// P(fail | s) = theta + (1 - theta) F(b0 + b1 g(s)) by iteratively reweighted
// least squares (or Nelder-Mead with a natural response), and the
// common-slope fit over the levels of a factor. Plain C++ on float arrays;
// the binding layer applies the gates and builds the records.
#pragma once
#include <vector>

namespace qcore::probit {

enum class Link { Probit, Logit, Cloglog };

// F, its density f and its quantile Finv, element by element, unguarded:
// overflow gives inf or 0 as floating point does. F and Finv keep the
// relative digits of a small F (the complementary log-log through expm1 and
// log1p), and S = 1 - F is taken from the upper tail itself, so that a
// survival near 0 is never 1 less a number near 1.
double F(Link link, double z);
double S(Link link, double z);
double f(Link link, double z);
double Finv(Link link, double p);
double z50(Link link);

using Matrix = std::vector<std::vector<double>>;

struct FitInput {
  std::vector<double> s, n, y;  // stresses (as given), trials, events
  std::vector<double> x;        // g(s)
  Link link = Link::Probit;
  bool natural_on = false;      // the Nelder-Mead step runs
  bool natural_est = false;     // theta estimated
  double theta_fixed = 0.0;
};

struct FitOutput {
  double b0 = 0, b1 = 0;
  Matrix cov;
  double loglik = 0, deviance = 0, pearson = 0;
  long long gof_dof = 0;  // distinct stresses less parameters
  // the upper chi-square tail, on gof_dof, of the deviance of the rows
  // pooled by stress (NaN when gof_dof is 0 or less)
  double gof_p = 0;
  long long n_levels = 0;
  bool replicated = false;
  double theta = 0, theta_se = 0;  // theta_se NaN at the boundary (no standard error)
  std::vector<double> p_hat;
  double corr = 0;  // correlation of stress and observed fraction, non-finite as 0
  // The data are separated (Albert and Anderson's condition for grouped
  // rows): no finite maximum without a natural response; b0, b1 and cov are
  // where the iterations stopped.
  bool separated = false;
  // With a natural response: the susceptible part is separated (the
  // likelihood rises toward separated_limit); b0, b1, theta and cov are
  // where the search stopped.
  bool separated_natural = false;
  // theta was estimated at its boundary 0: b0, b1 and cov are those of the
  // fit without a natural response.
  bool boundary = false;
  double start_b0 = 0, start_b1 = 0;  // the least-squares start
};

// True when the rows are separated: some line eta = b0 + b1 x other than 0
// has eta >= 0 at every row with events and eta <= 0 at every row with
// survivors, so that the binomial likelihood without a natural response
// rises towards its supremum as the line is scaled up (no row responding,
// every row responding, or the responding rows all above or all below the
// others in x, with at most one x that mixes both).
bool separated(const std::vector<double>& x, const std::vector<double>& n, const std::vector<double>& y);

// The highest binomial log-likelihood kernel (probabilities clipped to
// [1e-12, 1 - 1e-12]) of a susceptible part separated by a step: with a
// natural response theta (estimated, or fixed at `theta`), the slope runs
// off and the rows on one side of one stress respond with certainty, the
// rows on the other side at theta, the rows at that stress at any rate from
// theta to 1. The likelihood of such data rises toward this value without
// reaching it. -inf when no step fits (a row with survivors on the certain
// side); a limit without a step (every row at theta) is not counted.
double separated_limit(const std::vector<double>& x, const std::vector<double>& n, const std::vector<double>& y,
                       bool estimated, double theta);

// The fit (gates are the caller's), on the standardised stress with the
// estimates and covariance carried back. Refusals:
// "estimate.probit.fit_not_finite" when the estimates, their covariance or
// the log-likelihood are not finite numbers, or a variance is not positive
// (stresses or trials beyond what floating point carries);
// "estimate.probit.information_matrix_singular" when the iterations break
// down on separated rows, or a fit with a natural response finds no maximum
// inside, no boundary (estimated theta at 0: the fit without it, boundary
// set) and no separated step (separated_natural set). Throws Interrupted.
FitOutput fit(const FitInput& in);

// The number of distinct values by exact float equality.
long long distinct_count(const std::vector<double>& v);

struct FactorInput {
  std::vector<double> s;        // stresses as given
  std::vector<double> n, y, x;  // trials, events, transformed stress
  std::vector<int> gidx;        // level position of each row
  int n_g = 0;
  Link link = Link::Probit;
  std::vector<double> seed;     // n_g intercepts, then the slope
  std::vector<double> slopes;   // the slope of each level's own line, whose intercept seed holds
};

struct FactorOutput {
  std::vector<double> th, se;
  Matrix cov;
  double loglik = 0, deviance = 0, pearson = 0;
  // the deviance of the rows pooled by level and stress, which the
  // goodness-of-fit test reads (the row deviance where no pair repeats)
  double gof_deviance = 0;
  std::vector<double> p_hat;
};

// The common-slope fit on the standardised stress: Nelder-Mead from the
// seed (given in the caller's unit: each level's own line taken at the
// lowest stress, so that the start is the same line in every unit of the
// stress, and the seed's slope), the shared maximum check of its point,
// Newton steps on the exact gradient, the exact Hessian (the observed
// information that four-point differences with step 1e-5 approximate) and
// its inverse, carried back; fitted probabilities and statistics. A point
// the check (and its polish) cannot confirm, or a Hessian that cannot be
// inverted to finite numbers, is refused with
// "estimate.probit.information_matrix_singular".
FactorOutput fit_factor(const FactorInput& in);

}  // namespace qcore::probit
