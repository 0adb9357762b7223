// A block diagram compiled for evaluation: a flat array of nodes keyed by
// position, built afresh from the caller's tree for each call (the binding
// layer walks the Python objects once, by identity, so a node object that
// stands at several places is compiled once and referred to from each).
//
// Laws the engine knows are evaluated here without Python: a life model
// (qcore::life::Durnop, through the very function its own reliability method
// uses), a law left-truncated at age 0 and a constant terminal. Anything else
// is a Foreign object that the binding layer calls back. An error that the
// caller's objects raised while the tree was compiled is kept as an Error
// node and rethrown when, and only when, evaluation reaches that node, so
// errors surface where a recursive evaluation of the objects would raise them.
#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qcore/life/durnop.hpp"

extern "C" {
struct bitgen;
}

namespace qcore::diagram {

class StandbyTable;

// A law or node that only the binding layer can evaluate.
struct Foreign {
  virtual ~Foreign() = default;
  virtual double reliability(double t) = 0;
  virtual double pdf(double t) = 0;
};

enum class Op : std::uint8_t {
  Const,      // r
  Life,       // lives[ext]
  Truncated,  // base a, r0 in r
  Foreign,    // foreign[ext]
  Error,      // errors[ext]
  Block,      // law a
  Series,
  Parallel,
  KofN,       // k, kids
  Pivot,      // kids = pivot, upper, lower
  Standby,    // groups[ext]
};

struct Node {
  Op op = Op::Const;
  double r = 0.0;
  int a = -1;
  int ext = -1;
  std::vector<int> kids;
  // KofN: k as given; k_int false when it is not an integer (it is then
  // refused or fails as a slice index would).
  double k = 0.0;
  long long k_ll = 0;
  bool k_int = true;
  std::string name;  // group or block name, for refusals
};

// A law's answer at age t for the block (or standby unit) named `name`:
// refused unless it is a probability, NaN included
// ("core.prumel.law_value_not_a_probability": name, value, age).
double checked_law_value(const std::string& name, double r, double t);

// A cold-standby group as compiled: the switch, the unit laws and what the
// route choice reads of them, and the two caches.
struct StandbyGroup {
  std::string name;
  double switch_r = 1.0;            // NaN when not a number
  std::vector<int> laws;            // law node per unit, -1 for none
  std::vector<int> draw;            // node each unit's life is drawn from
  std::vector<std::string> unit_names;  // the units' block names, for refusals
  std::exception_ptr exp_error;     // raised by the closed-form test
  std::optional<double> exp_rate;   // the common constant rate
  bool conv = false;                // two or three units with densities
  std::vector<std::vector<double>> kinks;  // break points per unit law
  std::exception_ptr kinks_error;   // raised while reading them
  // caches: filled by evaluation; *_new says this call filled them
  std::shared_ptr<const StandbyTable> table;
  std::shared_ptr<const std::vector<double>> mc;
  bool table_new = false, mc_new = false;
  // generator for the Monte Carlo fill, prepared by the binding layer
  bitgen* rng = nullptr;
};

class Tree {
 public:
  std::vector<Node> nodes;
  std::deque<life::Durnop> lives;
  std::vector<std::shared_ptr<Foreign>> foreign;
  std::vector<std::exception_ptr> errors;
  std::deque<StandbyGroup> groups;
  int root = -1;

  // R(t) of node i, by the node's algebra.
  double reliability(int i, double t);
  double reliability(double t) { return reliability(root, t); }
  // The density of a law node (Life, Truncated or Foreign).
  double pdf(int i, double t);
  // A tree whose evaluation may call back into Python or rethrow a Python
  // error must keep the GIL.
  bool needs_python() const;

  int add(Node n) {
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size()) - 1;
  }

 private:
  double standby(StandbyGroup& g, double t);
};

// The drawing of a life by inversion (the engine's one quantile route): the
// age at which R falls to 1 - u, by doubling an upper bound from 1 h (at most
// to 2^40 h) and 80 halvings. R is asked only at ages above 0. With settle
// set (for a law that is a pure function evaluated without Python), the
// halvings stop once the midpoint reaches an end of the bracket: every later
// step would keep the bracket as it is, so the answer is the same.
template <class R>
double inverse_life(R&& reliability, double u, bool settle = false) {
  double target = 1.0 - u;
  if (0.999999999999 < target) target = 0.999999999999;
  if (1e-12 > target) target = 1e-12;
  double hi = 1.0;
  while (true) {
    double r = reliability(hi);
    if (r > target && hi < 1e12)
      hi = 2.0 * hi;
    else
      break;
  }
  double lo = 0.0;
  for (int i = 0; i < 80; ++i) {
    double mid = (lo + hi) * 0.5;
    const bool last = settle && (mid == lo || mid == hi);
    if (reliability(mid) > target)
      lo = mid;
    else
      hi = mid;
    if (last) break;
  }
  return (lo + hi) * 0.5;
}

// The number of cold-standby Monte Carlo lives and their seed.
constexpr int kStandbySims = 20000;
constexpr long long kStandbySeed = 20260810;

}  // namespace qcore::diagram
