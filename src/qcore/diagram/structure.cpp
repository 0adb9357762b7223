/*
 * Flattens a diagram tree into a list of gates and evaluates that list for given unit states or
 * unit lives. The compile walk appends a gate only after its parts, so every gate refers to
 * earlier ones and the root's gate comes last. Both evaluators rely on that order: one forward
 * pass fills a value per gate, and the last value is the answer. They write into buffers held by
 * the structure although they are const, so calls on one object must not overlap.
 */
#include "qcore/diagram/structure.hpp"

#include <algorithm>
#include <unordered_map>

namespace qcore::diagram {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

std::optional<Structure> Structure::compile(const Tree& tree, const std::vector<int>& unit_nodes) {
  Structure s;
  std::unordered_map<int, int> unit_of, gate_of;
  for (std::size_t j = 0; j < unit_nodes.size(); ++j) unit_of[unit_nodes[j]] = static_cast<int>(j);
  bool ok = true;
  // post-order walk; shared parts become one gate
  struct Builder {
    const Tree& tree;
    std::unordered_map<int, int>& unit_of;
    std::unordered_map<int, int>& gate_of;
    Structure& s;
    bool& ok;
    int depth = 0;

    // The parts must be built before this call: each gate's part indices lie in one contiguous run
    // of kids_, found by its start and count.
    int add(GateOp op, int arg, const std::vector<int>& kids) {
      Gate g{op, arg, static_cast<int>(s.kids_.size()), static_cast<int>(kids.size())};
      s.kids_.insert(s.kids_.end(), kids.begin(), kids.end());
      s.gates_.push_back(g);
      return static_cast<int>(s.gates_.size()) - 1;
    }
    int visit(int i) {
      if (!ok) return -1;
      // A node enters gate_of only once it is built, so a cycle in the tree is never found there
      // and ends at this depth bound.
      if (i < 0 || ++depth > 100000) {
        ok = false;
        return -1;
      }
      auto seen = gate_of.find(i);
      if (seen != gate_of.end()) {
        --depth;
        return seen->second;
      }
      const int g = build(i);
      --depth;
      if (ok) gate_of[i] = g;
      return g;
    }
    std::vector<int> visit_all(const Kids& kids) {
      std::vector<int> out;
      for (int k : kids) out.push_back(visit(k));
      return out;
    }
    int build(int i) {
      const Node& n = tree.nodes[static_cast<std::size_t>(i)];
      switch (n.op) {
        case diagram::Op::Const: {
          // Looked up before the constant's value, so a unit that happens to hold 1 or 0 still
          // follows its state. Other constants strictly between 0 and 1 make the compile fail.
          auto u = unit_of.find(i);
          if (u != unit_of.end()) return add(GateOp::Unit, u->second, {});
          if (n.r == 1.0) return add(GateOp::True, 0, {});
          if (n.r == 0.0) return add(GateOp::False, 0, {});
          break;
        }
        case diagram::Op::Block: return visit(n.a);
        case diagram::Op::Series: {
          auto kids = visit_all(n.kids);
          return add(GateOp::All, 0, kids);
        }
        case diagram::Op::Parallel: {
          auto kids = visit_all(n.kids);
          return add(GateOp::Any, 0, kids);
        }
        case diagram::Op::KofN: {
          const auto size = static_cast<long long>(n.kids.size());
          if (n.k_ll < 1 || n.k_ll > size) break;  // refused when evaluated
          auto kids = visit_all(n.kids);
          return add(GateOp::AtLeast, static_cast<int>(n.k_ll), kids);
        }
        case diagram::Op::Pivot: {
          if (n.kids.size() != 3) break;
          auto kids = visit_all(n.kids);
          // A pivot picks its second or third part by its first, so a failure of the first can
          // bring the result up.
          s.monotone_ = false;
          return add(GateOp::Pivot, 0, kids);
        }
        case diagram::Op::Standby: {
          // every unit forced: the largest of the constants
          const StandbyGroup& grp = tree.groups[static_cast<std::size_t>(n.ext)];
          // Written as a negated range so that a NaN switch_r is refused too.
          if (!(0.0 < grp.switch_r && grp.switch_r <= 1.0) || grp.laws.empty()) break;
          bool consts = true;
          for (int l : grp.laws) consts = consts && l >= 0 && tree.nodes[static_cast<std::size_t>(l)].op == diagram::Op::Const;
          if (!consts) break;
          std::vector<int> kids;
          for (int l : grp.laws) kids.push_back(visit(l));
          return add(GateOp::Any, 0, kids);
        }
        default: break;
      }
      ok = false;
      return -1;
    }
  } b{tree, unit_of, gate_of, s, ok};
  b.visit(tree.root);
  // A failed visit leaves -1 among the part indices; dropping the whole structure here keeps them
  // from being used.
  if (!ok || s.gates_.empty()) return std::nullopt;
  s.bits_.assign(s.gates_.size(), 0);
  s.ages_.assign(s.gates_.size(), 0.0);
  return s;
}

bool Structure::up(const char* states) const {
  char* v = bits_.data();
  const int* kid = kids_.data();
  for (std::size_t g = 0; g < gates_.size(); ++g) {
    const Gate& gt = gates_[g];
    const int* k = kid + gt.first;
    char r = 0;
    switch (gt.op) {
      case GateOp::Unit: r = states[gt.arg] ? 1 : 0; break;
      case GateOp::True: r = 1; break;
      case GateOp::False: r = 0; break;
      case GateOp::All:
        r = 1;
        for (int i = 0; i < gt.count && r; ++i) r = v[k[i]];
        break;
      case GateOp::Any:
        for (int i = 0; i < gt.count && !r; ++i) r = v[k[i]];
        break;
      case GateOp::AtLeast: {
        int n = 0;
        for (int i = 0; i < gt.count; ++i) n += v[k[i]];
        r = n >= gt.arg ? 1 : 0;
        break;
      }
      case GateOp::Pivot: r = v[k[0]] ? v[k[1]] : v[k[2]]; break;
    }
    v[g] = r;
  }
  return v[gates_.size() - 1] != 0;
}

double Structure::lifetime(const double* life) const {
  double* v = ages_.data();
  const int* kid = kids_.data();
  for (std::size_t g = 0; g < gates_.size(); ++g) {
    const Gate& gt = gates_[g];
    const int* k = kid + gt.first;
    double r = 0.0;
    switch (gt.op) {
      case GateOp::Unit: r = life[gt.arg]; break;
      case GateOp::True: r = kInf; break;
      // Minus infinity wins every minimum and loses every maximum, as a part that is down from the
      // start must.
      case GateOp::False: r = -kInf; break;
      case GateOp::All:
        r = kInf;
        for (int i = 0; i < gt.count; ++i) r = std::min(r, v[k[i]]);
        break;
      case GateOp::Any:
        r = -kInf;
        for (int i = 0; i < gt.count; ++i) r = std::max(r, v[k[i]]);
        break;
      case GateOp::AtLeast: {
        // up while k of its n parts are: down at the (n - k + 1)-th death
        scratch_.clear();
        for (int i = 0; i < gt.count; ++i) scratch_.push_back(v[k[i]]);
        // For 2 of 3 with lives 5, 9 and 12 the offset is 1, giving 9: two parts still run until
        // then. Compile holds arg within 1 to count, so the offset stays in range. nth_element
        // reorders, hence the copy.
        const auto nth = scratch_.begin() + (gt.count - gt.arg);
        std::nth_element(scratch_.begin(), nth, scratch_.end());
        r = *nth;
        break;
      }
      case GateOp::Pivot: r = std::numeric_limits<double>::quiet_NaN(); break;
    }
    v[g] = r;
  }
  return v[gates_.size() - 1];
}

}  // namespace qcore::diagram
