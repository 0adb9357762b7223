// Redundancy allocation over a block diagram: the exhaustive table of designs
// (copy counts per variable, lexicographic order, the last variable fastest),
// the added cost of a design, the optimum by budget or by target, the
// efficient frontier, the greedy walk and the cross-checks. The reliability
// of each design is the binding layer's business (the diagram's own algebra);
// everything here reads the table's doubles. Costs are compared exactly, as
// Python compares floats and tuples of floats (NaN fails every comparison);
// reliabilities through Reliabilities, which reads a design's unreliability
// where its reliability has rounded away the difference.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace qcore::cost {

constexpr long long kDesignCap = 20000;

// One variable: its largest copy count and its cost per copy, either an
// integer (exact, held in 64 bits) or a double.
struct Variable {
  long long n_max = 1;
  bool int_cost = false;
  long long cost_int = 0;
  double cost = 0.0;  // the cost as a double (float(cost) for an integer)
};

// Mixed-radix position of design vectors in the lexicographic table.
class DesignIndex {
 public:
  explicit DesignIndex(const std::vector<Variable>& vars);
  std::size_t size() const { return size_; }
  // The row of a vector of counts (each 1 .. n_max).
  std::size_t row(const std::vector<long long>& counts) const;
  // The vector of a row.
  std::vector<long long> counts(std::size_t row) const;
  // The row reached from `row` by one more copy of variable i (its count
  // must be below n_max).
  std::size_t up(std::size_t row, std::size_t i) const { return row + stride_[i]; }

 private:
  std::vector<long long> n_max_;
  std::vector<std::size_t> stride_;
  std::size_t size_ = 1;
};

// The added cost of a design: the terms (n - 1) * cost in the variables'
// order; integer terms summed exactly up to the first double term, which
// turns the sum into a double; from there double terms added with
// Neumaier's compensation and integer terms added directly; the
// compensation added once at the end when it is non-zero and finite.
double added_cost(const std::vector<Variable>& vars, const std::vector<long long>& counts);

enum class Objective { Budget, Target };

// x <= budget for a budget given as the largest double not above it.
inline bool within(double x, double budget_le) { return x <= budget_le; }

// The designs' reliabilities as the search compares them: r, each design's
// reliability as reported, and q, its unreliability formed from the parts'
// unreliabilities (a parallel group's product of its copies', a life law's
// left tail), which keeps the digits that r rounds away where a design
// almost never fails (r is 1.0 for every design below q = 1.1e-16).
struct Reliabilities {
  // A difference of reliabilities at least this large keeps about 30 of its
  // bits above their rounding; below it r has rounded the difference's
  // digits away. A design whose q is above it may take q = 1 - r.
  static constexpr double kResolved = 0x1p-20;
  static bool needs_q(double r) { return r > 1.0 - kResolved; }

  std::vector<double> r, q;
  // The relative rounding bound of a q: designs that share their parts'
  // values and differ only in the order of the algebra's roundings (copies of
  // equal blocks in another order) stay within it of each other.
  double q_rel = 0.0;

  // +1 when design a is more reliable than design b, -1 when it is less, 0
  // when they are equal: by q where the two differ beyond its rounding, else
  // by r exactly (a NaN r is less than anything, as Python's > finds it).
  int order(std::size_t a, std::size_t b) const;
  // r >= target, decided by q against 1 - target where r rounds too
  // coarsely to tell.
  bool reaches(std::size_t d, double target) const;
  // The reliability gained from design `from` to design `to`: r(to) -
  // r(from) while that difference is resolved (kResolved) or both designs
  // take q = 1 - r, else q(from) - q(to).
  double gain(std::size_t from, std::size_t to) const;
};

struct Optimum {
  std::optional<std::size_t> optimum, best_reachable;
  bool tie_fired = false;
};

// Budget mode: the most reliable row within the budget, the cheaper on equal
// reliability, the lexicographically smaller on exact ties (recorded).
// Target mode: the cheapest row reaching the target, the more reliable on
// equal cost, the same tie rule; when none reaches it, the most reliable row
// overall (the cheaper, then the earlier) as best_reachable.
Optimum optimum(const Reliabilities& rel, const std::vector<double>& cost, Objective mode, double budget_le,
                double target);

// The efficient frontier from the rows sorted by (cost, -r, vector), given
// that order: of each run of equal cost its most reliable row (the first on
// equal reliability), which joins when it is more reliable than every row
// that joined before it (the first joins when its r is above -1.0).
std::vector<std::size_t> frontier(const Reliabilities& rel, const std::vector<double>& cost,
                                  const std::vector<std::size_t>& swept);
// The rows sorted by (cost, -r, row), when no cost or r is NaN.
std::vector<std::size_t> sweep(const std::vector<double>& r, const std::vector<double>& cost);

struct GreedyStep {
  std::size_t variable = 0;
  std::size_t row = 0;
  double gain = 0.0;
};

enum class GreedyStop { TargetReached, NoAffordableAddition, DesignSpaceExhausted };

struct Greedy {
  std::vector<GreedyStep> path;
  std::size_t endpoint = 0;
  GreedyStop stop = GreedyStop::TargetReached;
  bool tie_fired = false;
};

// From the all-ones design, one copy at a time: the variable with the greatest
// (gain / cost per copy, gain, -i), the earlier on equal first two items
// (recorded), whatever the sign of its gain; until the target is reached
// (target mode) or no variable can take a copy (at n_max, or in budget mode
// unaffordable: current added cost + cost per copy above the budget).
Greedy greedy(const Reliabilities& rel, const std::vector<double>& cost, const std::vector<Variable>& vars,
              const DesignIndex& index, Objective mode, double budget_le, double target);

// One more copy never lowers the reliability and always costs more, over
// every row and position; and the frontier rises strictly in both.
bool monotone(const Reliabilities& rel, const std::vector<double>& cost, const std::vector<Variable>& vars,
              const DesignIndex& index);
bool frontier_rises(const Reliabilities& rel, const std::vector<double>& cost, const std::vector<std::size_t>& front);

}  // namespace qcore::cost
