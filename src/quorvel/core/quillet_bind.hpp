// Shared pieces of quorvel.core.quillet's binding files: the texts and
// objects fetched when the module is loaded, numpy arrays of reals read and
// made in place, refusals by catalogue key, and the registration function of
// each binding file.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "qcore/quillet/laws.hpp"

namespace quillet_bind {
namespace nb = nanobind;

constexpr long long kGridCells0 = 8000;
constexpr long long kGridCellsMax = 64000;
constexpr double kGridTol = 0.0005;
constexpr double kMassTol = 1e-09;
constexpr long long kNHistDefault = 30000;
constexpr long long kNHistMin = 1000;
constexpr long long kPilotHist = 500;
constexpr long long kKMax = 100;
constexpr int kPagePoints = 241;
// Largest lattice a caller may ask of the renewal transient (its solve is
// quadratic in the cells).
constexpr long long kCellsCap = 256000;
// Most histories of one virtual-age run.
constexpr long long kHistCap = 10000000;
// Largest jump budget of one virtual-age run (the walk stops past four times
// the budget: about a minute of work at this cap); a larger budget is taken
// as this one.
constexpr long long kJumpBudgetCap = 1000000000;

// Fetched once while the module is loaded and kept for the process lifetime.
struct Loaded {
  nb::handle module;                       // quorvel.core.quillet itself
  nb::handle erlang_default;               // default source_desc of stage_chain
  nb::handle mass_gate;                    // MASS_GATE_INTERNAL
  nb::handle manual_weibull, manual_mttr;  // defaults of lam_desc, mu_desc
  nb::handle house_seed, jump_budget4;     // HOUSE_SEED; M4_JUMP_BUDGET
  nb::handle renewal_mass_error;           // the class RenewalMassError
  nb::handle np_asarray, np_empty, np_float64, np_broadcast_arrays, np_linspace;
  nb::handle stage_chain_cls, renewal_cls, run_cls, page_cls;
  double max_transitions = 0.0;            // the solver's MAX_TRANSITIONS
};
Loaded& loaded();

// A float64, C-contiguous numpy array: np.asarray(x, dtype=float64,
// order="C") of the caller's value (any shape, a scalar giving a 0-d array),
// or a new uninitialised array of a given shape.
struct Reals {
  nb::object array;
  double* data = nullptr;
  std::size_t size = 0;
  explicit Reals(nb::handle x);
  // A caller's value, named in the TypeError of what numpy cannot read.
  Reals(nb::handle x, const char* what);
  static Reals empty(nb::handle shape);
  static Reals empty(std::size_t n);
};

// A new one-dimensional numpy array holding v.
nb::object to_array(const std::vector<double>& v);
// 241 (or n) equally spaced times from 0 to the mission, both included.
std::vector<double> page_grid(double mission, long long n = kPagePoints);
// The report times of a method: the page grid of the mission for None, else
// the caller's times, which must hold at least one time and only finite ones
// (refused by key otherwise).
std::vector<double> report_grid(nb::handle grid_t, double mission);
// A mission and hours per year as finite numbers above 0, refused by key
// otherwise (a TypeError for what is not a number).
double mission_hours(nb::handle mission);
double hours_per_year(nb::handle hours_yr);

// ValueError(tx(key).format(*fields)) and ValueError(tx(key)).
[[noreturn]] void refuse(const char* key, std::initializer_list<nb::handle> fields);
[[noreturn]] void refuse_raw(const char* key);

// The repair law named by `law` (a str equal to one of REPAIR_LAWS), else the
// "core.quillet.unknown_repair_law" refusal naming the caller's value.
qcore::quillet::RepairLaw repair_law(nb::handle law);
bool is_repair_law(nb::handle law);

// The Weibull mean life eta * Gamma(1/beta + 1) with the caller's values
// checked: beta = 0 raises ZeroDivisionError (the division 1/beta), with the
// text of "core.quillet.weibull_shape_must_be"; a beta below 0 or not a
// number, an eta that is not a finite number > 0 and a mean life beyond the
// range of floats are refused with their keys.
double weibull_mean_checked(double beta, double eta);
// ZeroDivisionError with the text of "core.quillet.weibull_shape_must_be"
// for beta = 0: every 1/beta of the module fails so.
void check_shape_not_zero(double beta);
// ZeroDivisionError(tx(key).format(field)): a division by zero of the
// arithmetic, in the engine's words.
[[noreturn]] void zero_division(const char* key, nb::handle field);

// A record of one of the module's classes from keyword values.
nb::object make_record(nb::handle cls, nb::dict values);

// Python's float(x) for a real argument (bools count as numbers here, as
// Python's arithmetic takes them); a TypeError naming the argument otherwise.
double real(nb::handle x, const char* what);

// numpy's power and exp loops for the walk (quillet_native.cpp).
void load_loops();

// Each binding file registers its own names.
void def_laws(nb::module_& m);
void def_chain(nb::module_& m);
void def_renewal(nb::module_& m);
void def_walk(nb::module_& m);
void def_page(nb::module_& m);

}  // namespace quillet_bind
