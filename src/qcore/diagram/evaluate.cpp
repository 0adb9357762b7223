/*
 * Reads mission reliability, mean life and ages at given levels off the tree's curve; mean_life
 * must run before the searches, which need its horizon.
 */
#include "qcore/diagram/evaluate.hpp"

#include "qcore/diagram/horizon.hpp"
#include "qcore/interrupt.hpp"

namespace qcore::diagram {

SystemAnswer evaluate_system(Tree& tree, double mission, std::optional<double> target_r) {
  InterruptCheck check(16);
  // Without Python a search stops once its bracket cannot narrow; otherwise it makes at least 200
  // halvings.
  const bool settle = !tree.needs_python();
  SystemAnswer a;
  a.r_mission = tree.point_reliability(mission);
  const MeanLife life = mean_life(tree, mission, mission * 10000000.0, kGridPoints, check);
  a.horizon = life.horizon;
  a.mtbf = life.value;
  // every search starts from the horizon, where R is known
  auto age = [&](double level) { return age_at_level(tree, level, life.horizon, settle, check, &life.r_horizon); };
  if (target_r) a.t_star = age(*target_r);
  // Levels from 0.5 up are sought on the unreliability, so r_horizon spares no evaluation here.
  a.b10 = age(0.9);
  a.median = age(0.5);
  return a;
}

double block_reliability(Tree& tree, int i, double t) {
  const Node& n = tree.nodes[static_cast<std::size_t>(i)];
  // Only a block with its own law node gets the named check below.
  if (n.op != Op::Block || n.a < 0) return tree.reliability(i, t);
  return checked_law_value(n.name, tree.reliability(n.a, t), t);
}

double t_at_reliability(Tree& tree, double r, double hi_start) {
  InterruptCheck check(16);
  return age_at_level(tree, r, hi_start, !tree.needs_python(), check);
}

}  // namespace qcore::diagram
