// Insurance spares for a fleet over a horizon with no resupply: the demand is
// Poisson with mean mu; every stock level from 0 to an upper limit is tabled
// (service level, expected shortage, cost), the table is checked against the
// algebraic identities it must satisfy, and the optimum is read from it, by
// service target or by expected cost.
//
// Every Poisson value is scipy's: the cdf through pdtr and the upper tail
// through pdtrc (never 1 - cdf, which cancels near service levels of 1).
#pragma once
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "qcore/errors.hpp"

namespace qcore::cost {

constexpr long long kHardCap = 5000;     // the largest stock level ever tabled
constexpr double kK5Kappa = 8.0;         // tolerance multiplier of the telescope check
constexpr double kServiceFloor = 0.9999; // the table runs past this service level
constexpr double kEps = 2.220446049250313e-16;
// The largest demand mean tabled: up to it the expected shortages
// mu * sf(s - 1) - s * sf(s) of whole stocks stay apart in doubles (from
// 2^53 on, mu - s and mu - s - 1 round to one value).
constexpr double kDemandMax = 4503599627370496.0;  // 2^52

// P(N <= k) and P(N > k) for N Poisson with mean mu, as scipy.stats.poisson
// gives them for a whole k >= 0.
double poisson_cdf(double k, double mu);
double poisson_sf(double k, double mu);
// The expected shortage mu * sf(s - 1) - s * sf(s), sf(-1) being 1, in that
// order of operations.
double poisson_e_short(double mu, double s);

struct StockRow {
  long long s = 0;
  double service = 0.0;
  double e_short = 0.0;
  double cost = 0.0;
};

// A check of the table or of the optimum failed: the run stops with an
// assertion error whose text is the catalogue text of key filled with args.
struct CheckFailed : std::exception {
  std::string key;
  std::vector<Field> args;
  CheckFailed(std::string k, std::vector<Field> a = {}) : key(std::move(k)), args(std::move(a)) {}
  const char* what() const noexcept override { return key.c_str(); }
};

enum class SparesMode { Target, Cost };

struct SparesRun {
  double mu = 0.0;
  std::vector<StockRow> rows;  // the row at index s holds stock level s
  std::vector<double> sf;      // sf(s) for every row
  long long s_upper = 0;
  std::optional<long long> s_star;
  double achieved = 0.0;
  bool capped = false;
  bool tie_fired = false;
  std::optional<double> implied;      // cost mode: max(0, 1 - c_hold / c_short)
  std::optional<double> implied_raw;  // cost mode: 1 - c_hold / c_short
};

// The table, its checks (service nondecreasing, shortage falling, the loss-
// function telescope) and the optimum of the mode. Target mode reads target
// only; cost mode reads c_hold and c_short (both > 0, finite). Throws
// CheckFailed when a check fails, and in cost mode the refusal
// "core.crendal.the_cost_optimum_lies" when the cost still falls at the cap.
SparesRun spares_table(double mu, SparesMode mode, double target, double c_hold, double c_short);

}  // namespace qcore::cost
