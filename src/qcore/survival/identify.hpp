// Distribution identification: the corrected information criterion, the
// ranking of scored candidates, the closed-form exponential candidate of exact
// data, and the pooling of interval-censored units into inspection bins.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace qcore::survival {

// AICc = (2k - 2*loglik) + 2k(k + 1)/(n - k - 1): the first term in doubles,
// the second an exact integer divided by an integer in double division.
// The caller makes sure that n - k - 1 > 0.
double aicc(double loglik, long long k, long long n);

// Indices 0..keys.size()-1 ordered by ascending key with a stable sort; NaN
// keys compare after every number and keep their order among themselves.
std::vector<std::size_t> rank_by_criterion(const std::vector<double>& keys);

// The censored exponential estimate in closed form: lambda = r/TTT with TTT
// the total time on test (each list added as Python's sum adds floats), and
// its log-likelihood r*ln(lambda) - lambda*TTT. Every time must be a positive
// finite number ("estimate.zandrik.all_times_must_be"); no time at all is a
// ZeroDivisionError. Without failures lambda is 0, which the caller's model
// builder refuses.
struct ExponentialId {
  double lambda = 0.0;
  double loglik = 0.0;
};
ExponentialId exponential_id(const std::vector<double>& fails, const std::vector<double>& cens);

// One inspection bin: units that failed in (start, end], and units last seen
// running at end.
struct PooledRow {
  double start = 0.0;
  double end = 0.0;
  long long failed = 0;
  long long censored = 0;
};

// Units pooled into bins, or the catalogue key of the reason they cannot be.
struct Pooling {
  std::vector<PooledRow> rows;  // ascending in (start, end)
  long long n = 0;              // units the rows carry
  std::string skip_key;         // empty when pooled
};

// Unit i failed in (lefts[i], rights[i]] when rights[i] is finite, and was last
// seen running at lefts[i] otherwise. Failure intervals with the same (start,
// end) share a bin; a censoring age equal to a bin end is carried by the first
// bin (in row order) with that end, so that every unit counts once; an age at
// or below 0 (or NaN) that ends no bin is dropped. A NaN start sorts after
// every number. Skip reasons, in order: no failure interval
// ("estimate.zandrik.no_failure_intervals_nothing"), a positive censoring age
// that ends no bin ("estimate.zandrik.censoring_ages_do_not").
Pooling pool_intervals(const std::vector<double>& lefts, const std::vector<double>& rights);

}  // namespace qcore::survival
