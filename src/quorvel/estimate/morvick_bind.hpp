// The morvick module (Wiener-process degradation) is bound from two files:
// the records with the law's methods and the two fleet entry points, and the
// reader and the fit.
#pragma once
#include "bind/records.hpp"
#include "qcore/degradation/wiener.hpp"

namespace morvick_bind {
namespace nb = nanobind;

struct ResultData {
  double nu = 0.0, sigma = 0.0;
  nb::object ci_nu, ci_sigma;
  double se_nu = 0.0, se_sigma = 0.0;
  long long n_units = 0, n_increments = 0, neg_increments = 0;
  nb::object d_threshold;
  double mean_life = 0.0;
  nb::object times, paths, unit_names, ci_level, t_star, t_star_lower, target_r, r_ladder, rul, cost, projections,
      schedule, alarm;
  double beta = 1.0;
  nb::object beta_hat, ci_beta, lr_stat, lr_p;
  bool accelerated = false;
  nb::object trend_msg, warnings;
};

struct RulData {
  nb::object x0;
  double t0 = 0.0, margin = 0.0, b10 = 0.0, median = 0.0, b90 = 0.0;
  nb::object ladder, name;
  bool exceeded = false;
  nb::object next_inspection, insp_risk;
};

struct CostData {
  nb::object t_star, g_star, t_star_cons, g_star_cons, cp, cf, curve, g_at_target, target_age;
};

struct ScheduleData {
  nb::object risk, rows;
  double end_age = 0.0;
};

struct AlarmData {
  nb::object lead, conf, x_alarm, margin;
  double fresh_risk = 0.0;
  bool achievable = false;
};

struct ComparisonData {
  double nu_a = 0.0, nu_b = 0.0, sigma_a = 0.0, sigma_b = 0.0, z_stat = 0.0, z_p = 0.0, f_stat = 0.0, f_p = 0.0;
  bool drift_changed = false, vol_changed = false;
  nb::object clock_warning, names_a, names_b;
};

struct ProjectionData {
  nb::object name;
  double t_last = 0.0, x_last = 0.0, rate = 0.0;
  nb::object t_cross, remaining;
};

qb::Record<ResultData>& result_record();
qb::Record<RulData>& rul_record();
qb::Record<CostData>& cost_record();
qb::Record<ScheduleData>& schedule_record();
qb::Record<AlarmData>& alarm_record();
qb::Record<ComparisonData>& comparison_record();
qb::Record<ProjectionData>& projection_record();

// The law as a record's fields give it now.
qcore::degradation::wiener::Law law_of(nb::handle result);

// The five companion records and the two fleet entry points.
void register_companions(nb::module_& m);
// WienerProjection and WienerResult with its methods.
void register_result(nb::module_& m);
// _ig_cdf, _increments and fit_morvick.
void register_fit(nb::module_& m);

}  // namespace morvick_bind
