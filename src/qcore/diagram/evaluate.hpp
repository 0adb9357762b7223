// The system answers of a compiled block diagram: reliability at the mission,
// the integration horizon, the mean life by the trapezoid rule on 4,000
// points, and the ages at which the reliability falls to given levels.
#pragma once
#include <optional>

#include "qcore/diagram/tree.hpp"

namespace qcore::diagram {

struct SystemAnswer {
  double r_mission = 0.0;
  double horizon = 0.0;
  double mtbf = 0.0;
  double b10 = 0.0;
  double median = 0.0;
  std::optional<double> t_star;
};

// Points of the integration grid.
constexpr int kGridPoints = 4000;

// The root's answers at mission (> 0, finite) and, when given, the age of the
// target reliability. The horizon doubles from the mission while R > 1e-6 (at
// most to mission * 1e7); each age search halves [0, horizon] 200 times.
SystemAnswer evaluate_system(Tree& tree, double mission, std::optional<double> target_r);

// Node i's reliability at t; for a block, its own law's (also for a unit of a
// standby group, compiled on its own for its row).
double block_reliability(Tree& tree, int i, double t);

// The age at which the root's reliability falls to r, with a bracket grown
// from hi_start by doubling while R > r (at most to hi_start * 1e9).
double t_at_reliability(Tree& tree, double r, double hi_start);

}  // namespace qcore::diagram
