// Vector kernels of the proportional-hazards evaluation. The risk weights in
// one fused pass:
// w_p = exp(sum_c beta_c X[cols[c]][p]) for every sorted position p, on the
// widest vectors the processor has (the same value in every lane on every
// code path).
#pragma once
#include <cstddef>
#include <vector>

namespace qcore::regression {

// X: column-major, n rows; w: n values out.
void risk_weights(const double* X, std::size_t n, const double* beta, const std::size_t* cols, std::size_t ncols,
                  double* w);

// sum of ln a[i] over n positive (or NaN) values, to within a few roundings
// of each term: blocks of 128 values that all lie in [2^-60, 2^60] are
// multiplied lane-wise first (eight products of 16 values each, far inside
// the double range), so a block costs eight logarithms instead of 128; other
// blocks and the tail take one logarithm per value. `terms` and `logs` are
// scratch space.
double log_sum(const double* a, std::size_t n, std::vector<double>& terms, std::vector<double>& logs);

// out[r] = risk - q[r] * tie for r < m (the arguments of Efron's logarithms).
void efron_args(double risk, double tie, const double* q, std::size_t m, double* out);

}  // namespace qcore::regression
