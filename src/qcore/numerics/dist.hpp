// Single-value forms of the scipy.stats distribution calls the estimators
// use, built on scipy's own special functions with the wrappers' handling of
// the edge values (q = 0 or 1, infinite x, NaN), so the digits are scipy's.
#pragma once

namespace qcore::dist {

// scipy.stats.chi2.ppf(q, df): 2·gammaincinv(df/2, q).
double chi2_ppf(double q, double df);
// scipy.stats.chi2.cdf(x, df): chdtr(df, x).
double chi2_cdf(double x, double df);
// scipy.stats.norm.cdf(x): ndtr(x).
double norm_cdf(double x);

}  // namespace qcore::dist
