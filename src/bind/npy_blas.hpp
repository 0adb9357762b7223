// Points qcore's numpy-faithful products (qcore/numerics/bfgs.hpp) at the BLAS
// routines numpy's own multiarray module calls for numpy.dot: ddot, dgemv and
// dgemm. A module that runs the BFGS port calls this once when it is
// imported; where numpy's library cannot be reached, portable loops serve.
#pragma once

namespace qb {
void load_npy_blas();
}  // namespace qb
