// Root searches and minimisations of the degradation answers on a scale of
// the data. Their stated tolerances, bracket ends and floors are absolute
// numbers; here they act on the variable divided by a scale (ages by the
// fleet's mean life, readings by the threshold), so that each stands for the
// same fraction of that scale whatever the unit of the ages or readings, and
// the answer is carried back to the caller's unit.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

#include "qcore/numerics/grid_minimum.hpp"
#include "qcore/numerics/optimize.hpp"

namespace qcore::degradation {

// s times the root of u -> g(s u) on [lo_u, hi / s], found with the root
// finder's default tolerances (on u). The root finder's errors pass through.
template <class G>
double root_on_scale(const G& g, double s, double lo_u, double hi) {
  return s * num::brentq([&](double u) { return g(s * u); }, lo_u, hi / s).root;
}

// How far apart two roots of one equation, each found by root_on_scale on
// scale s near x, may lie: twice the root finder's default tolerance there
// (absolute 2e-12 on the scaled variable, relative four machine epsilons).
// An inspection that falls on the end age by construction (a risk per look
// of 1 - target) is then at the end age in every unit, not on one side of it
// or the other as rounding goes.
inline double same_root_on_scale(double s, double x) {
  return 2.0 * (2e-12 * s + 8.881784197001252e-16 * (x < 0.0 ? -x : x));
}

// fn at every age of grid (into values, in grid order), then the bounded
// minimisation between the grid ages on either side of the smallest value
// (numpy's argmin), with the minimiser's tolerance on t / s.
template <class F>
double grid_minimum_on_scale(const F& fn, const std::vector<double>& grid, std::vector<double>& values, double s) {
  values.resize(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k) values[k] = fn(grid[k]);
  const std::size_t i = num::argmin(values);
  const double lo = grid[i == 0 ? 0 : i - 1], hi = grid[std::min<std::size_t>(i + 1, grid.size() - 1)];
  return s * num::minimize_scalar_bounded([&](double u) { return fn(s * u); }, lo / s, hi / s).x;
}

}  // namespace qcore::degradation
