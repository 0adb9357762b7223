/*
 * Turns each failure mode's recorded downtime into a yearly production loss, then prices control
 * levels that trade visit cost against the losses left uncontrolled. The order of calls matters:
 * torvish_cost_mode fills the mdt that torvish_controlled reads and the lost that
 * torvish_price_level sums. Totals must be set before torvish_best and torvish_saving compare
 * them.
 */
#include "qcore/cost/torvish.hpp"

#include "qcore/numerics/dist.hpp"
#include "qcore/pymath.hpp"

namespace qcore::cost {

// With no recorded failures df is 2 and this equals -ln(1 - conf), about 2.30 at conf 0.9, not
// zero.
double torvish_expected(double conf, double df) { return 0.5 * dist::chi2_ppf(conf, df); }

void torvish_cost_mode(TorvishMode& m, double conf, double hours_yr, double loss_hr, double df) {
  m.mdt = py::div(m.downtime, m.r);
  m.expected = torvish_expected(conf, df);
  m.mtbf = py::div(hours_yr, m.expected);
  m.exp_down = m.expected * m.mdt;
  m.lost = m.exp_down * loss_hr;
}

std::vector<std::size_t> torvish_controlled(const std::vector<TorvishMode>& modes, double threshold) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < modes.size(); ++i)
    if (!(threshold > 0) || modes[i].mdt > threshold) out.push_back(i);
  return out;
}

void torvish_price_level(TorvishLevel& level, const std::vector<TorvishMode>& modes, double conf, double hours_yr,
                         double df) {
  std::vector<bool> controlled(modes.size(), false);
  for (std::size_t i : level.modes) controlled[i] = true;
  // In a fresh level that controls nothing, visits and mtbf stay unset and maint_yr stays 0, so
  // total is breakdown loss alone.
  if (!level.modes.empty()) {
    // one quantile of the pooled failure count, never a sum of the modes'
    // own expected failures
    const double visits = torvish_expected(conf, df);
    level.visits = visits;
    level.mtbf = py::div(hours_yr, visits);
    std::vector<double> costs;
    for (std::size_t i : level.modes) costs.push_back(modes[i].cost_visit);
    level.cost_visit = py::sum(costs.data(), costs.size());
    // Every visit serves all controlled modes: 2 visits at 100 + 50 cost 300.
    level.maint_yr = visits * level.cost_visit;
  }
  std::vector<double> lost;
  for (std::size_t i = 0; i < modes.size(); ++i)
    if (!controlled[i]) lost.push_back(modes[i].lost);
  level.breakdown_yr = py::sum(lost.data(), lost.size());
  level.total = level.maint_yr + level.breakdown_yr;
}

std::size_t torvish_best(const std::vector<TorvishLevel>& levels) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < levels.size(); ++i)
    if (levels[i].total < levels[best].total) best = i;
  return best;
}

std::optional<double> torvish_saving(const std::vector<TorvishLevel>& levels, std::size_t best) {
  std::optional<double> next;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // the controlled sets are index lists in input order, so equal sets are
    // equal lists
    if (levels[i].modes == levels[best].modes) continue;
    // Totals 100, 100 and 130, the first two with equal sets, give a saving of 30, not 0.
    if (!next || levels[i].total < *next) next = levels[i].total;
  }
  if (!next) return std::nullopt;
  return *next - levels[best].total;
}

}  // namespace qcore::cost
