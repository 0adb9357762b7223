// Points qcore's numpy-loop table (qcore/numerics/npy_loops.hpp) at numpy's
// float64 loops of log1p and power. A module that uses them calls this once
// when it is imported.
#pragma once

namespace qb {
void load_npy_loops();
}  // namespace qb
