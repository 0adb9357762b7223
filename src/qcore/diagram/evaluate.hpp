// The system answers of a compiled block diagram: reliability at the mission,
// the integration horizon, the mean life (the trapezoid rule on 4,000 points
// where that resolves the curve, horizon.hpp) and the ages at which the
// reliability falls to given levels.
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
// most to mission * 1e7) and the grid's trapezoid stands where it resolves
// the curve (mean_life); each age search brackets its crossing from the
// horizon (age_at_level). No answer depends on the mission beyond the grid's
// rounding; a curve that does not fall within the doubles gives inf.
SystemAnswer evaluate_system(Tree& tree, double mission, std::optional<double> target_r);

// Node i's reliability at t; for a block, its own law's (also for a unit of a
// standby group, compiled on its own for its row).
double block_reliability(Tree& tree, int i, double t);

// The age at which the root's reliability falls to r, with a bracket grown
// from hi_start by doubling while R > r (age_at_level: inf when R never falls
// to r within the doubles).
double t_at_reliability(Tree& tree, double r, double hi_start);

}  // namespace qcore::diagram
