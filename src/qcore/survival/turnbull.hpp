// Turnbull's self-consistent estimate of the failure-time distribution of
// interval-censored units, and the pieces of its percentile bootstrap.
//
// Unit i failed in (L_i, R_i]; R_i = +inf marks a unit still running at L_i.
// The points are the distinct left bounds and finite right bounds; a support
// interval (p, q] joins two neighbouring points whose upper end is some unit's
// finite right bound; one tail interval lies above the largest point. Every
// unit contains a contiguous run of support intervals (and the tail when it is
// right-censored), so the expectation-maximisation works on index runs
// (compensated running sums for long runs) instead of a dense containment
// matrix; units with the same run are pooled with their count as weight.
#pragma once
#include <cstdint>
#include <exception>
#include <vector>

#include "qcore/interrupt.hpp"

namespace qcore::survival {

// Most units one Turnbull estimate takes, most iterations, most bootstrap
// replicates, and the largest replicate matrix (replicates x support points).
constexpr long long kMaxTurnbullUnits = 100000;
constexpr long long kMaxTurnbullIter = 100000;
constexpr long long kMaxBootstrapReplicates = 100000;
constexpr long long kMaxReplicateCells = 50000000;

// The iteration's log-likelihood fell: the estimate is not trustworthy.
struct LikelihoodDrop : std::exception {
  const char* what() const noexcept override { return "estimate.zandrik.turnbull_em_log_likelihood"; }
};

struct TurnbullRow {
  double t_right = 0.0;   // right end of the support interval
  double survival = 0.0;  // survival just after it, clipped at 0
  double mass = 0.0;      // probability mass on it
};

// The first unit with L < 0 or R <= L (NaN bounds included) is refused with
// "estimate.zandrik.need_l_r_on".
void check_units(const std::vector<double>& lefts, const std::vector<double>& rights);

// Support intervals and the pooled units of checked data (fewer than 2^30
// units: a unit's run is packed into one 64-bit sort key).
class TurnbullProblem {
 public:
  // Refuses data without a finite right bound
  // ("estimate.zandrik.no_failure_information_every").
  TurnbullProblem(const std::vector<double>& lefts, const std::vector<double>& rights);
  // The units idx[0..n) of lefts/rights (a bootstrap resample), which hold at
  // least one finite right bound.
  TurnbullProblem(const std::vector<double>& lefts, const std::vector<double>& rights, const std::uint64_t* idx,
                  std::size_t n);

  // The EM from equal masses; at most max_iter iterations, stopping when no
  // mass moves by tol or more. Refusal "estimate.zandrik.a_unit_s_interval"
  // for a unit left without mass; LikelihoodDrop when the log-likelihood
  // falls by more than tol + 1e-9.
  std::vector<TurnbullRow> solve(double tol, long long max_iter, InterruptCheck& check) const;

 private:
  void build(const std::vector<double>& lefts, const std::vector<double>& rights, const std::uint64_t* idx,
             std::size_t n);

  std::vector<double> p_, q_;  // support intervals (p_j, q_j], ascending
  // Pooled units: support range [lo, hi), right-censored flag, count.
  std::vector<std::uint32_t> lo_, hi_;
  std::vector<double> cens_, weight_;
  double n_units_ = 0.0;
};

// The type-7 percentile of ascending xs[0..m) at probability q (m >= 1).
double q7(const double* xs, std::size_t m, double q);

// A replicate's survival read at the ascending points ts: 1 minus the masses of its rows
// whose right end is at or below the point.
std::vector<double> survival_at(const std::vector<TurnbullRow>& rows, const std::vector<double>& ts);

}  // namespace qcore::survival
