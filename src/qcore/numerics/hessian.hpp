// Numeric Hessians by central differences, in the forms the estimators use.
// Each entry is evaluated on copies of x where the perturbations are added one
// after the other (x_i + d_i, then + d_j), so that on the diagonal of the
// four-point form the coordinate moves by (x_i + d_i) + d_i, exactly as the
// vector sums x + e_i + e_j do. Exceptions of f pass through unchanged.
#pragma once
#include <functional>
#include <vector>

namespace qcore::num {

using Matrix = std::vector<std::vector<double>>;  // row-major, rows of equal length

// Steps h_i = rel * max(|x_i|, floor) (floored relative steps).
std::vector<double> floored_steps(const std::vector<double>& x, double rel, double floor = 1.0);
// Steps h_i = rel * x_i (relative steps with no floor; the sign of x_i is kept).
std::vector<double> relative_steps(const std::vector<double>& x, double rel);

// Both forms take one step per coordinate (ValueError otherwise).
//
// Four-point form:
//   H_ij = [f(x + d_i + d_j) - f(x + d_i - d_j) - f(x - d_i + d_j) + f(x - d_i - d_j)]
//          / (4 * d_i * d_j)
// with the four values evaluated in that order and summed left to right.
// symmetric = true: pairs (i, j) with j >= i, row by row, each stored at
// (i, j) and (j, i) (n(n+1)/2 entries, 4 evaluations each). symmetric = false:
// every entry computed on its own, row by row (H_ij and H_ji not forced equal).
Matrix hessian_four_point(const std::function<double(const std::vector<double>&)>& f,
                          const std::vector<double>& x, const std::vector<double>& steps,
                          bool symmetric = true);

// Three-point diagonal with four-point cross terms:
//   H_ii = [f(x + h_i) - 2 f(x) + f(x - h_i)] / h_i^2     (f(x) evaluated for each i)
//   H_ij = the four-point form above, i < j, stored at (i, j) and (j, i).
// Evaluation order: all diagonal entries (i ascending; +h, centre, -h), then
// the cross terms row by row.
Matrix hessian_three_point(const std::function<double(const std::vector<double>&)>& f,
                           const std::vector<double>& x, const std::vector<double>& steps);

}  // namespace qcore::num
