// Redundancy allocation over a block diagram: the exhaustive table of designs
// (copy counts per variable, lexicographic order, the last variable fastest),
// the added cost of a design, the optimum by budget or by target, the
// efficient frontier, the greedy walk and the cross-checks. The reliability
// of each design is the binding layer's business (the diagram's own algebra);
// everything here reads the table's doubles and compares them exactly, as
// Python compares floats and tuples of floats (NaN fails every comparison).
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

struct Optimum {
  std::optional<std::size_t> optimum, best_reachable;
  bool tie_fired = false;
};

// Budget mode: the most reliable row within the budget, the cheaper on equal
// reliability, the lexicographically smaller on exact ties (recorded).
// Target mode: the cheapest row reaching the target, the more reliable on
// equal cost, the same tie rule; when none reaches it, the most reliable row
// overall (the cheaper, then the earlier) as best_reachable.
Optimum optimum(const std::vector<double>& r, const std::vector<double>& cost, Objective mode, double budget_le,
                double target);

// The efficient frontier from the rows sorted by (cost, -r, vector), given
// that order: a row joins when its r exceeds every earlier r (from -1.0).
std::vector<std::size_t> frontier(const std::vector<double>& r, const std::vector<std::size_t>& swept);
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
Greedy greedy(const std::vector<double>& r, const std::vector<double>& cost, const std::vector<Variable>& vars,
              const DesignIndex& index, Objective mode, double budget_le, double target);

// One more copy never lowers r and always costs more, over every row and
// position; and the frontier rises strictly in both r and cost.
bool monotone(const std::vector<double>& r, const std::vector<double>& cost, const std::vector<Variable>& vars,
              const DesignIndex& index);
bool frontier_rises(const std::vector<double>& r, const std::vector<double>& cost,
                    const std::vector<std::size_t>& front);

}  // namespace qcore::cost
