// Pass/fail (attribute) demonstration tests: n units each run for a multiple
// of the mission time, the test passes with at most c failures, and n is the
// smallest count for which a pass demonstrates a reliability floor at a
// confidence. Also the exponential (chi-square) MTBF demonstration, the
// shortest test for the units at hand, and the views of a plan (operating
// characteristic, failure timeline, costing). Plain doubles; the caller's
// Python values are checked and converted by the binding layer.
#pragma once
#include <optional>
#include <vector>

namespace qcore::kavrel {

inline constexpr double kConfLo = 0.5;
inline constexpr double kConfHi = 0.999;
inline constexpr double kRound = 1e-12;
inline constexpr long long kNAbsurd = 1000000;
// The most rows one failure timeline lists: as many as the units of the
// largest plan that is testable.
inline constexpr long long kMaxTimelineRows = kNAbsurd;

// The confidence every planner accepts: kConfLo - kRound <= conf <=
// kConfHi + kRound (NaN fails).
bool conf_ok(double conf);

// The six planning families; Other stands for any other name, which the
// survival rule treats as "sev".
enum class Family { Weibull, Lognormal, Loglogistic, Normal, Logistic, Sev, Other };
bool data_axis(Family f);

// Probability that one unit survives mult * t_mission when its law of family
// f with shape or spread s has reliability r at t_mission. Evaluated with
// Python's float rules (a logarithm of 0 or less is a domain error, a zero
// spread a division by zero); an exponential or power beyond the double range
// is taken as infinite, so extreme shapes give a survival of exactly 0 or 1
// instead of an overflow. A reliability of exactly 0 or 1 keeps that value
// over any finite positive multiple, in every family (its standardized point
// is infinite).
double survival_at_multiple(Family f, double r, double mult, double s, double t_mission);

// The smallest n with P(at most c failures among n | failure probability
// 1 - r_test) <= 1 - conf, as an exact whole number in a double. c = 0 is the
// closed form ceil(ln(1 - conf) / ln(r_test)), with a survival of exactly 1
// needing kNAbsurd + 1 units and a survival of 0 one unit; c >= 1 doubles and
// bisects on scipy.stats.binom.cdf, never beyond kNAbsurd + 1. c must be a
// whole number >= 0.
double n_binomial(double r_test, double conf, double c);

enum class Quantity { Reliability, Blife, Scale, Mtbf };

// Arguments after the gates: r0 and t_target already derived from the
// quantity (unused for Mtbf).
struct DemoInput {
  Quantity quantity = Quantity::Reliability;
  double target = 0.0;  // Mtbf: the MTBF to demonstrate
  double conf = 0.9;
  double c = 0.0;  // failures allowed, a whole number
  double beta = 1.0;
  double multiple = 1.0;
  Family dist = Family::Weibull;
  double r0 = 0.0;
  double t_target = 0.0;
};

struct TradeRow {
  double multiple = 0.0, r_test = 0.0, n = 0.0;
  bool chosen = false;
};

struct DemoResult {
  double n = 0.0;
  double r_test = 0.0;       // NaN for Mtbf
  double total_hours = 0.0;  // NaN except for Mtbf
  bool not_testable = false;
  std::vector<TradeRow> trade;
};

// The plan for arguments that passed the gates.
DemoResult demonstration_plan(const DemoInput& in);

// The shortest test (as a multiple of the mission time) whose plan needs at
// most n_avail units, by bracketing and geometric bisection; `in.multiple` is
// ignored. Empty when no multiple up to 2^79 fits; kAnyLength when every
// multiple down to the smallest positive double fits (an MTBF plan, whose
// units do not depend on the test length). Answers Ctrl-C.
inline constexpr double kAnyLength = 0.0;
std::optional<double> time_for_units(DemoInput in, long long n_avail);

// scipy.stats.binom.cdf(c, n, 1 - r_test): the pass probability of a plan.
double pass_probability(double c, double n, double r_test);

// The quantile map of the failure timeline: the time by which a fraction q
// of units has failed when the family (shape or spread sh) has reliability
// r0 at t, for 0 < r0 < 1 and 0 < q < 1. A time beyond the doubles comes out
// infinite (or 0 for a log family's time too small to hold, NaN where the
// spread itself overflows); callers refuse those.
struct Timeline {
  Family dist;
  double sh, at, z0;
  Timeline(Family f, double r0, double t, double sh);
  double quantile(double q) const;
};

}  // namespace qcore::kavrel
