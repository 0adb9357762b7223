// Maintenance scope by severity class: which failure modes preventive
// maintenance should control. A mode's severity is its mean downtime per
// failure (MDT); each of five control levels controls the modes whose MDT
// lies strictly above its threshold (every mode for a threshold <= 0), serves
// them by pooled preventive visits and pays the production lost to the
// breakdowns of the others. Closed form: chi-square quantiles and sums.
#pragma once
#include <optional>
#include <vector>

namespace qcore::cost {

// Expected failures (or visits) per year from r recorded failures at
// confidence conf: half the conf-quantile of chi-square with df = 2r + 2.
double torvish_expected(double conf, double df);

struct TorvishMode {
  double downtime = 0.0, r = 0.0, cost_visit = 0.0;
  double mdt = 0.0, expected = 0.0, mtbf = 0.0, exp_down = 0.0, lost = 0.0;
};

// The derived values of one mode (mdt, expected, mtbf, exp_down, lost).
void torvish_cost_mode(TorvishMode& m, double conf, double hours_yr, double loss_hr, double df);

struct TorvishLevel {
  double threshold = 0.0;
  std::vector<std::size_t> modes;  // controlled modes, input order
  std::optional<double> visits, mtbf;
  double cost_visit = 0.0, maint_yr = 0.0, breakdown_yr = 0.0, total = 0.0;
};

// The modes a threshold controls: MDT strictly above a positive threshold,
// every mode otherwise.
std::vector<std::size_t> torvish_controlled(const std::vector<TorvishMode>& modes, double threshold);

// Prices a level whose controlled modes are set, given the chi-square degrees
// of freedom of their pooled failure count (2 * sum(r) + 2).
void torvish_price_level(TorvishLevel& level, const std::vector<TorvishMode>& modes, double conf, double hours_yr,
                         double df);

// The index of the smallest total, the earliest among equals; and the total
// of the cheapest level controlling another set of modes minus the best
// total, none when every level controls the best level's set.
std::size_t torvish_best(const std::vector<TorvishLevel>& levels);
std::optional<double> torvish_saving(const std::vector<TorvishLevel>& levels, std::size_t best);

}  // namespace qcore::cost
