// The structure function of a diagram whose units are forced up or down: the
// compiled tree with every unit's blocks reading a constant 1 or 0, as a
// boolean circuit. With every law a 0 or a 1 the tree's algebra is exact
// (series and parallel give 0 or 1, k-out-of-n counts, a pivot picks a
// branch, a standby group of forced units takes its largest), so "the root's
// reliability exceeds 0.5" is the circuit's answer, without logarithms.
//
// A circuit without pivots is monotone and built of min, max and order
// statistics; fed the units' lives instead of their states it gives the age
// at which the system goes down, the first age at which killing the units in
// order of their lives leaves it down.
#pragma once
#include <limits>
#include <optional>
#include <vector>

#include "qcore/diagram/tree.hpp"

namespace qcore::diagram {

class Structure {
 public:
  // The circuit of tree's root with unit j read at node unit_nodes[j] (a
  // constant the caller sets); nothing when some part of the tree is not one
  // the circuit reproduces exactly (a law or a constant other than 0 and 1,
  // a group whose evaluation would raise, a caller's own node): the tree is
  // then evaluated as it is.
  static std::optional<Structure> compile(const Tree& tree, const std::vector<int>& unit_nodes);

  // Whether the system is up with unit j up exactly when states[j].
  bool up(const char* states) const;
  // Whether lifetime() is available (no pivot).
  bool monotone() const { return monotone_; }
  // The age at which the system goes down given each unit's life: -inf when
  // it is down with every unit up, +inf when no set of dead units brings it
  // down.
  double lifetime(const double* life) const;

 private:
  enum class GateOp : unsigned char { Unit, True, False, All, Any, AtLeast, Pivot };
  struct Gate {
    GateOp op;
    int arg;            // unit index (Unit), k (AtLeast)
    int first, count;   // kids[first .. first + count)
  };
  std::vector<Gate> gates_;  // children before parents; the root last
  std::vector<int> kids_;    // gate indices
  bool monotone_ = true;
  mutable std::vector<char> bits_;
  mutable std::vector<double> ages_, scratch_;
};

}  // namespace qcore::diagram
