#include "qcore/diagram/evaluate.hpp"

#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"

namespace qcore::diagram {

namespace {

// 200 halvings of [0, hi] towards the age where R crosses rr from above.
// With settle (a tree that calls no Python), the halvings stop once the
// midpoint reaches an end of the bracket: every later step would keep the
// bracket as it is, so the answer is the same.
double search(Tree& tree, double rr, double hi, InterruptCheck& check, bool settle) {
  double lo = 0.0;
  for (int i = 0; i < 200; ++i) {
    check.poll();
    double mid = (lo + hi) / 2;
    const bool last = settle && (mid == lo || mid == hi);
    if (tree.reliability(mid) > rr)
      lo = mid;
    else
      hi = mid;
    if (last) break;
  }
  return (lo + hi) / 2;
}

}  // namespace

SystemAnswer evaluate_system(Tree& tree, double mission, std::optional<double> target_r) {
  InterruptCheck check(16);
  const bool settle = !tree.needs_python();
  SystemAnswer a;
  a.r_mission = tree.reliability(mission);
  double h = mission;
  while (tree.reliability(h) > 1e-6 && h < mission * 10000000.0) h = h * 2;
  a.horizon = h;
  std::vector<double> x = npy::linspace(0.0, h, kGridPoints), y(x.size());
  if (!tree.reliability_grid(x.data(), x.size(), y.data())) {
    y.clear();
    for (double t : x) {
      check.poll();
      y.push_back(tree.reliability(t));
    }
  }
  a.mtbf = npy::trapezoid(y, x);
  if (target_r) a.t_star = search(tree, *target_r, h, check, settle);
  a.b10 = search(tree, 0.9, h, check, settle);
  a.median = search(tree, 0.5, h, check, settle);
  return a;
}

double block_reliability(Tree& tree, int i, double t) {
  const Node& n = tree.nodes[static_cast<std::size_t>(i)];
  if (n.op != Op::Block || n.a < 0) return tree.reliability(i, t);
  return checked_law_value(n.name, tree.reliability(n.a, t), t);
}

double t_at_reliability(Tree& tree, double r, double hi_start) {
  InterruptCheck check(16);
  double h = hi_start;
  while (tree.reliability(h) > r && h < hi_start * 1e9) h = h * 2;
  return search(tree, r, h, check, !tree.needs_python());
}

}  // namespace qcore::diagram
