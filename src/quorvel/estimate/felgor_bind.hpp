// The felgor module (gamma-process degradation) is bound from two files:
// the records with the life law's methods, and the reader and the fit.
#pragma once
#include "bind/records.hpp"
#include "qcore/degradation/gamma_process.hpp"

namespace felgor_bind {
namespace nb = nanobind;

struct ResultData {
  double v = 0.0, u = 0.0;
  nb::object ci_v, ci_u;
  double v_mom = 0.0, u_mom = 0.0, loglik = 0.0, loglik_mom = 0.0;
  long long n_units = 0, n_increments = 0;
  double xbar = 0.0, s2 = 0.0;
  bool equal_dt = false;
  nb::object d_threshold;
  double mean_rate = 0.0, mean_life = 0.0;
  nb::object times, paths, unit_names, t_star, target_r, r_ladder, rul, cost, ci_level, cov, t_star_lower;
  double beta = 1.0;
  nb::object beta_hat, ci_beta, lr_stat, lr_p;
  bool accelerated = false;
  double loglik_linear = 0.0;
  nb::object trend_msg, projections, inspection, condition, warnings;
};

struct RulData {
  double x0 = 0.0, t0 = 0.0, margin = 0.0, rate_own = 0.0, rate_post = 0.0, v_post = 0.0, u_margin = 0.0,
         weight = 0.0;
  nb::object ladder;
  double b10 = 0.0, median = 0.0, b90 = 0.0;
  nb::object weight_mode;
  bool exceeded = false;
  nb::object next_inspection, insp_risk;
  double beta = 1.0;
  nb::object label, var_own, var_fleet, history;
};

struct CostData {
  nb::object t_star, g_star, cp, cf, curve, g_at_target, target_age, t_star_cons, g_star_cons;
};

struct ProjectionData {
  nb::object name;
  double t_last = 0.0, x_last = 0.0, rate = 0.0, t_cross = 0.0, remaining = 0.0;
};

struct InspectionData {
  nb::object risk, times;
  double end_age = 0.0;
  bool truncated = false;
};

struct ConditionData {
  nb::object period, risk, rows;
  bool age_dependent = false;
};

qb::Record<ResultData>& result_record();
qb::Record<RulData>& rul_record();
qb::Record<CostData>& cost_record();
qb::Record<ProjectionData>& projection_record();
qb::Record<InspectionData>& inspection_record();
qb::Record<ConditionData>& condition_record();

// Defines the six records, Z_ONE and the life law's methods.
void register_records(nb::module_& m);
// The reader, the estimation helpers and fit_felgor.
void register_fit(nb::module_& m);

}  // namespace felgor_bind
