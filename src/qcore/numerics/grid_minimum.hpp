// The smallest value of a sampled function as numpy finds it, and the
// minimiser refined between the samples on either side of it.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "qcore/numerics/optimize.hpp"

namespace qcore::num {

// numpy.argmin: the first smallest value, or the first NaN.
inline std::size_t argmin(const std::vector<double>& a) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i])) return i;
    if (a[i] < a[best]) best = i;
  }
  return best;
}

// fn at every point of grid (into values, in grid order), then the bounded
// scalar minimisation of fn between the grid points on either side of the
// smallest value (argmin's choice); returns its minimiser.
template <class F>
double grid_minimum(const F& fn, const std::vector<double>& grid, std::vector<double>& values) {
  values.resize(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) values[i] = fn(grid[i]);
  const std::size_t i = argmin(values);
  const double lo = grid[i == 0 ? 0 : i - 1], hi = grid[std::min<std::size_t>(i + 1, grid.size() - 1)];
  return minimize_scalar_bounded(fn, lo, hi).x;
}

}  // namespace qcore::num
