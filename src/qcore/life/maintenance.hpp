// Maintenance planning on a life law: the renewal function M(t), the cost
// table of a periodic preventive-replacement policy, and the optimal age of an
// age-replacement policy (from a law or from a tabulated reliability curve).
//
// The law is reached through callbacks, so that a law evaluated in C++ and a
// foreign law object of the caller serve alike; the heavy loops (the renewal
// convolution, the grids) touch only plain numbers.
#pragma once
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "qcore/errors.hpp"

namespace qcore::life {

using Curve = std::function<double(double)>;

// ---- renewal function ----

// Upper limit of the coarse grid count: the two passes cost about 2.5·n²
// multiply-adds, so the limit keeps one evaluation near a second.
constexpr long long kRenewalGridMax = 20000;

// Gates of the horizon and of the coarse grid count, in that order.
void check_renewal_horizon(double tau);
void check_renewal_grid(long long n_grid);

// One pass of the Riemann-Stieltjes trapezoid scheme on (0, tau] with n cells:
// n calls of cdf at k·tau/n (k = 1 … n, in order), then the implicit
// recursion. Returns M(tau) of that grid.
double rs_renewal(const Curve& cdf, double tau, long long n);

// M(tau) by Richardson's combination of the passes with n_grid and 2·n_grid
// cells where they resolve the law, else refined (qcore/life/renewal_plan.hpp,
// which also has the form that takes what is known of the law); a non-finite
// outcome is refused.
double renewal_passes(const Curve& cdf, double tau, long long n_grid);

// ---- preventive-maintenance cost table ----

struct PMCostRow {
  double interval = 0.0;
  double reliability = 0.0;
  double renewals = 0.0;
  double services = 0.0;
  double replace_cost = 0.0;
  double expected_failures = 0.0;
  double breakdown_cost = 0.0;
  double total_cost = 0.0;
};

// The rows and the index of the cheapest one, or the refusal that stopped
// the table (then no rows and best -1).
struct PMCostTable {
  std::vector<PMCostRow> rows;
  long long best = -1;
  std::optional<Refusal> refusal;
};

constexpr int kPMCostRowsMax = 60;

// renewal(T) gives M(T) with the default grid, reliability(T) gives R(T).
PMCostTable pm_cost_table(double shape, double period, double machines, double breakdown_cost,
                          double replace_cost, double step, const Curve& renewal, const Curve& reliability);

// ---- age replacement ----

struct AgeReplacement {
  double t_star = 0.0;
  double c_star = 0.0;
  double baseline = 0.0;
  double saving_frac = 0.0;
  double f_at_t = 0.0;
  std::pair<std::vector<double>, std::vector<double>> curve;
  double cp = 0.0;
  double cf = 0.0;
};

struct AgeReplacementOutcome {
  std::optional<AgeReplacement> result;
  std::optional<Refusal> refusal;
};

constexpr int kAgeGridPoints = 600;

// The first gate of both forms: both costs positive and finite.
std::optional<Refusal> age_replacement_cost_refusal(double cp, double cf);

// Law form. shape() is read after the cost gate; scale() gives the grid's
// scale η (called once, after the gates), mttf() the mean life (baseline).
// unreliability gives F (from the law's left tail where it has one, not as
// 1 - R) for the failure share of the cost rate and for F(t*). A grid
// minimum at the grid's first age is followed below the grid (the age
// halved while the cost rate falls) before the refinement.
AgeReplacementOutcome age_replacement(double cp, double cf, const std::function<double()>& shape,
                                      const std::function<double()>& scale, const Curve& reliability,
                                      const Curve& unreliability, const std::function<double()>& mttf);

// Tabulated form: reliability r at the ascending times t.
AgeReplacementOutcome age_replacement_curve(const std::vector<double>& t, const std::vector<double>& r,
                                            double cp, double cf);

}  // namespace qcore::life
