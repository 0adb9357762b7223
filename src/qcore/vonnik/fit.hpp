// The life-stress fit: one relationship with one common shape fitted by
// maximum likelihood to failures, suspensions and intervals at several
// stresses, with its covariance, and the answers at the use stress (the
// per-level table, B10 with delta-method bounds, the quantile ladder, mean
// life, mission reliability and acceleration factors).
//
// Stresses are taken as the caller gives them; an Arrhenius or Eyring fit of
// temperatures (kelvin) adds 273.15 to every stress itself. Levels are the
// distinct stresses, matched by exact equality.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qcore/life/data.hpp"
#include "qcore/vonnik/likelihood.hpp"

namespace qcore::vonnik {

using Vec = std::vector<double>;

struct FitSettings {
  std::string model = "arrhenius";
  std::string dist = "weibull";
  bool kelvin = true;
  double use_stress = 0.0;
  double mission = 0.0;
  double ci = 0.95;
};

// The caller's data, stresses in the caller's units. Intervals take part
// when int_lo is non-empty.
struct FitData {
  Vec failures, fail_stress, censored, cens_stress;
  Vec int_lo, int_hi, int_stress;
};

// The refusals of the fit, in their order (the first failing wins):
//  1 model not one of the four (formatted with the model), 2 dist not one of
//  the seven (formatted with the dist), 2b "eyring" with a raw-time family
//  ("estimate.vonnik.eyring_needs_log_time": the Eyring term -ln S is one of
//  log life, and on a location in hours it would change with the unit of
//  time), 3 ci not in (0.5, 0.999);
//  4-6 lists of unequal length; 7 an interval start not at or above 0 or an
//  end not above 0 (NaN included; an end of +inf is an open-ended interval,
//  a unit last seen working at its start); 8 a start not below its end;
//  9 power model and an interval stress not above 0; 10 fewer than 3
//  failures and intervals;
//  11 a failure or suspension time not finite or not above 0; 12 power model
//  and a failure or suspension stress not above 0; 13 use stress not finite
//  or not above 0; 14 mission not finite or not above 0; 15 after the kelvin
//  offset, a failure, suspension or interval stress or the use stress not
//  finite or not above 0; 16 fewer than 2 distinct stresses carrying
//  failures or intervals. Then "estimate.vonnik.failure_times_are_tied":
//  at every stress the failure times are equal (or single) and lie on one
//  life-stress line that no suspension nor interval contradicts, so that
//  the spread has no maximum (never for exponential).
//  All but 1 and 2 unformatted.
// Gates 1 to 3, which come before any list is read:
void check_settings(const std::string& model, const std::string& dist, double ci);
// Gates 4 and 5, which come once failures and suspensions are read and
// before the intervals are:
void check_pairs(const FitData& data);

struct LevelRow {
  double stress = 0.0, stress_fit = 0.0;
  long long n_fail = 0, n_cens = 0;
  double eta_model = 0.0;
  std::vector<life::PlotPoint> points;
  long long n_int = 0;
};

struct FitResult {
  std::string model, dist;
  bool kelvin = false;
  double a = 0.0, b = 0.0, shape = 0.0, se_a = 0.0, se_b = 0.0, se_shape = 0.0, loglik = 0.0;
  std::optional<double> ea_ev;
  std::vector<LevelRow> levels;
  double use_stress = 0.0, use_stress_fit = 0.0, mission = 0.0, ci = 0.95;
  double eta_use = 0.0, b10 = 0.0;
  std::vector<std::array<double, 4>> use_ladder;
  double b10_lo = 0.0, b10_hi = 0.0, b50 = 0.0, mttf = 0.0, r_mission = 0.0;
  std::vector<std::pair<double, double>> af_rows;
  std::vector<std::vector<double>> cov;  // 3 x 3, of (a, b, ln shape)
  // Cautions, in the order they go into the warnings: the levels' own
  // spreads (stress, spread) and their ratio when it is above 3 (raw-time
  // families); the use stress above every tested stress; an Arrhenius line
  // on stresses not converted to kelvin.
  bool spread_warning = false;
  std::vector<std::pair<double, double>> spreads;
  double spread_ratio = 0.0;
  bool use_above = false;
  bool arrhenius_raw = false;
  // Raw-time families: the fitted law at the use stress is not cut at age 0.
  // mass_below_zero is its F(0) there; lives_below_zero is set when that mass
  // is at least kMassCaution or some life figure (eta_use, b10 and its
  // bounds, b50, mttf, a ladder quantile or bound, a level's eta_model)
  // lies below 0 (the record gives such a figure as None, with the
  // caution); and
  // life_rises_with_stress when the fitted line gives a longer life at the
  // highest tested stress than at the lowest.
  double mass_below_zero = 0.0;
  bool lives_below_zero = false;
  bool life_rises_with_stress = false;
};

// The mass below age 0 at the use stress from which a raw-time fit carries
// its caution even where every life figure it reports is above 0.
constexpr double kMassCaution = 1e-3;

// Every gate, the fit, its answers and cautions. The search and the check of
// its point run on canonical coordinates (times over a scale of the data,
// the life-stress variable centred and scaled), so that units change
// nothing; the searches' absolute tolerances are floored at four units of
// the rounding of the objective and of the estimates. A raw-time Arrhenius
// or Eyring fit whose levels give fewer than two Weibull starting points
// starts from the line through the per-stress median times. The point is
// confirmed a maximum by a curvature-scaled numeric Hessian (Newton steps
// on from a point that is not one), whose inverse is the covariance.
// Errors: the refusals above; "estimate.vonnik.the_life_stress_fit" when the
// search does not succeed, reaches a shape beyond the double range, or no
// maximum with a positive definite information matrix is found from its
// point. Answers Ctrl-C (Interrupted).
FitResult fit(const FitSettings& settings, const FitData& data);

// numpy.median of values (NaN for none).
double median(Vec v);

// The units of each stress level, grouped once: level l holds the indices
// idx[start[l]] .. idx[start[l + 1] - 1] of the keys equal to levels[l], in
// input order. A pass over the units and a binary search each, so that work
// per level stays linear in the units however many levels there are.
struct Groups {
  std::vector<std::size_t> start, idx;
  std::size_t count(std::size_t l) const { return start[l + 1] - start[l]; }
  // The values of level l's units, in input order.
  Vec values(const Vec& v, std::size_t l) const;
};
// levels: ascending and distinct. A key equal to none of them (NaN) is in no
// group.
Groups group_by(const Vec& keys, const Vec& levels);

}  // namespace qcore::vonnik
