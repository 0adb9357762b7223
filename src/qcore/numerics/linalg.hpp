// numpy.linalg on small dense matrices (row-major vectors of rows).
#pragma once
#include <vector>

namespace qcore::npy {

using Matrix = std::vector<std::vector<double>>;

// numpy.linalg.inv: LU with partial pivoting (LAPACK getrf/getrs order of
// operations) solved against the identity. An exactly zero pivot is
// LinAlgError "Singular matrix", as numpy; NaN or inf entries give NaN/inf
// results, no error. A non-square or empty-row matrix is LinAlgError
// "Last 2 dimensions of the array must be square".
Matrix inv(const Matrix& a);

// numpy.linalg.solve(a, b) for one right-hand side; same errors as inv.
std::vector<double> solve(const Matrix& a, const std::vector<double>& b);

// numpy.linalg.cond(a) (2-norm): largest over smallest singular value, inf
// for a singular matrix (NaN inputs give NaN).
double cond(const Matrix& a);

}  // namespace qcore::npy
