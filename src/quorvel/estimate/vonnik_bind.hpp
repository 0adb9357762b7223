// The vonnik module is bound from four files: the module set-up with the
// constants, records and the likelihood routines; the life-stress fit; the
// diagnostics (common-shape test, extrapolation metrics, seeded refit
// check); and the test planning. What they share: the four record types and
// the reading of names and records handed back by the caller.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "qcore/vonnik/fit.hpp"

namespace vonnik_bind {
namespace nb = nanobind;

struct LevelData {
  double stress = 0.0, stress_fit = 0.0;
  long long n_fail = 0, n_cens = 0;
  nb::object eta_model;
  nb::object points;
  long long n_int = 0;
};

struct ResultData {
  std::string model, dist;
  bool kelvin = false;
  double a = 0.0, b = 0.0, shape = 0.0, se_a = 0.0, se_b = 0.0, se_shape = 0.0, loglik = 0.0;
  std::optional<double> ea_ev;
  nb::object levels;
  double use_stress = 0.0, use_stress_fit = 0.0, mission = 0.0, ci = 0.95;
  // Life figures: None where a raw-time family puts them below age 0.
  nb::object eta_use, b10;
  nb::object use_ladder;
  nb::object b10_lo, b10_hi, b50, mttf;
  double r_mission = 0.0;
  nb::object af_rows, warnings, cov;
};

// The numbers are objects: a skipped test holds the plain integers 0 and 1.
struct ShapeTestData {
  nb::object level_shapes, ll_free, ll_common, shape_common, ll_line, lr_shape, p_shape, lr_line, p_line;
  std::string skipped;
};

struct DesignRowData {
  std::string label;
  nb::object fractions;
  std::optional<double> se_lnb10;
  double exp_failures = 0.0, cost = 0.0;
  bool best = false;
};

qb::Record<LevelData>& level_record();
qb::Record<ResultData>& result_record();
qb::Record<ShapeTestData>& shape_test_record();
qb::Record<DesignRowData>& design_row_record();

// A model or family name as Python compares it with the names it knows: a
// str is its text; anything else is str(h), which the refusal then shows.
std::string name_arg(nb::handle h);

// The VonnikResult of a fit as a record.
nb::object result_to_py(const qcore::vonnik::FitResult& r);

// Reads a record handed back: a real field (float() of it), a name field.
double real_field(nb::handle rec, const char* name);
std::string name_field(nb::handle rec, const char* name);
// The stress_fit of every level of rec.levels, in order.
std::vector<double> level_stresses(nb::handle rec);

// numpy's default_rng(seed) for a seeded call: a seed numpy refuses as a
// value (a negative integer) is "estimate.vonnik.seed_must_be_a"; one it
// refuses as a type is a TypeError naming the seed.
qb::Generator seeded_rng(nb::handle seed);

void register_fit(nb::module_& m);
void register_diagnostics(nb::module_& m);
void register_design(nb::module_& m);
void register_trust(nb::module_& m);

}  // namespace vonnik_bind
