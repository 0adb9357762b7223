// The mixed-data lognormal fit: exact failure times, right-censored times and
// interval rows (one unit failed in (lo, hi]; lo = 0 for a unit already
// failed at its first inspection) in one likelihood.
#pragma once
#include <vector>

#include "qcore/lognormal/fit.hpp"

namespace qcore::lognormal {

// ln[Phi(z_hi) - Phi(z_lo)] for z_lo < z_hi, kept finite and accurate in
// both tails: log_ndtr(z_hi) when z_lo is infinite; the lower-tail and the
// reflected upper-tail log-difference; the erf difference across 0. A mass
// that rounds to zero gives -inf (not an error), so a search steps away.
double lm_interval(double z_lo, double z_hi);

// _loglik of the exact and right-censored times plus one lm_interval term per
// row (z_lo = -inf where lo is exactly 0). lo and hi in hours. A row bound
// not above 0 (other than lo = 0) is the logarithm's domain error.
double mixed_loglik(double mu, double sigma, const Vec& yf, const Vec& yc, const Vec& lo, const Vec& hi);

// True when the exact times and interval rows admit one common failure time
// and no right-censored time lies beyond the largest such time.
bool mixed_degenerate(const Vec& f, const Vec& c, const Vec& lo, const Vec& hi);

// Refuses the first row (numbered from 1) without 0 <= lo < hi, hi finite.
void row_gate(const Vec& lo, const Vec& hi);

struct RowMass {
  long long row;
  double lo, hi, p;
};

struct MixedFit {
  Fit fit;
  long long n_ex = 0, n_rc = 0, n_int = 0;
  std::vector<RowMass> row_masses;
  double aicc = 0.0;
};

// The fit with at least one interval row, after the row, data and level
// gates: positivity, count and degeneracy gates, Nelder-Mead on
// (mu, ln sigma), Fisher errors, cautions, AICc and row masses.
MixedFit fit_mixed(const Vec& f, const Vec& c, const Vec& lo, const Vec& hi, double ci);

}  // namespace qcore::lognormal
