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
// Largest accepted correction of the renewal transient relative to the
// largest unavailability 1 - A on the report grid (the absolute GRID_TOL
// alone would pass a whole unavailability below it). A quarter of it, as a
// fraction of a law's mean, is the coarse cell that resolves a law narrower
// than a cell (the fixed law), whose extrapolated error is up to one coarse
// cell of its time.
constexpr double kGridTolRel = 0.1;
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

// ValueError(tx(key).format(*fields)) and ValueError(tx(key)).
[[noreturn]] void refuse(const char* key, std::initializer_list<nb::handle> fields);
[[noreturn]] void refuse_raw(const char* key);
// ZeroDivisionError(tx(key).format(field)): a division by zero of the
// arithmetic, in the engine's words.
[[noreturn]] void zero_division(const char* key, nb::handle field);

// ---- The checks of the module's inputs: one per kind of input, shared by
// every entry point and called before any work. ----

// The report times of a method: the page grid of the mission for None, else
// the caller's times, which must hold at least one time
// ("core.quillet.report_times_empty") and only finite ones
// ("core.quillet.report_times_must_be", naming the first that is not); then
// every time must lie from 0 (the same key for a time below 0) or, with
// `within_mission`, from 0 to the mission ("core.quillet.report_times_within"):
// a method that follows the machine over [0, mission] only has no answer
// beyond it.
std::vector<double> report_grid(nb::handle grid_t, double mission, bool within_mission = false);
// A mission and hours per year as finite numbers above 0, refused by key
// otherwise (a TypeError for what is not a number).
double mission_hours(nb::handle mission);
double hours_per_year(nb::handle hours_yr);
// The cell width mission / n of a lattice, refused by
// "core.quillet.mission_too_short" where it falls below the normal floats
// (the report times' cell numbers would pass the range of floats).
double lattice_step(double mission, long long n);
// hours_yr / mission, the factor from failures over the mission to failures
// per year of a virtual-age run, refused by
// "core.quillet.mission_too_short_per_year" where it, times the most failures
// a history can count on average within the jump budget (a completed walk
// counts at most four times the budget, taken at most at its hard cap), passes
// the range of floats: the mean and its standard error stay below that.
double per_year(double hours_yr, double mission, double jump_budget, std::size_t n_hist);
// One age of the machine: a finite number >= 0 hours, else the refusal
// "core.quillet.age_must_be" naming the argument and the value.
double age_of(nb::handle t, const char* what);

// The Weibull life law: a shape beta and a scale eta, each a finite number
// > 0. A beta of 0 raises ZeroDivisionError with the text of
// "core.quillet.weibull_shape_must_be" where the entry point divides by beta
// (`divides`: its mean life, its next life), else that key's ValueError; any
// other beta that is not a finite number > 0 is that key's ValueError, an eta
// that is not one "core.quillet.weibull_scale_must_be". Shape first.
struct Weibull {
  double beta, eta;
};
Weibull weibull_law(nb::handle beta, nb::handle eta, bool divides);
// The mean life eta * Gamma(1/beta + 1) of a checked law; refused by
// "core.quillet.weibull_mean_out_of_range" where it passes the range of
// floats (beta below about 0.0059, or eta near the largest float).
double weibull_mean(const Weibull& law);

// A repair law: its name one of REPAIR_LAWS ("core.quillet.unknown_repair_law"
// naming the caller's value), its mean a finite number > 0 hours for every
// law ("core.quillet.repair_mean_must_be") and, for the lognormal law only,
// sigma_log a finite number > 0 ("core.quillet.lognormal_must_be_a") whose
// square stays within the floats ("core.quillet.lognormal_sigma_out_of_range");
// in that order. sigma_log is not read by the other laws.
struct Repair {
  qcore::quillet::RepairLaw kind;
  double mean;
  double sigma_log;  // 0 unless lognormal
  double mu_log;     // ln(mean) - sigma_log**2/2 (lognormal only, else 0)
};
// mean_name names the mean in a TypeError (the page calls it mttr).
Repair repair_of(nb::handle law, nb::handle mean, nb::handle sigma_log, const char* mean_name = "mean");
// Whether `law` is a str equal to one of REPAIR_LAWS.
bool is_repair_law(nb::handle law);

// The restoration factor q: a number from 0 to 1, NaN refused
// ("core.quillet.restoration_q_must_be").
double restoration(nb::handle q);

// The gates of the stage chain, in this order: k a whole number from 1 to
// K_MAX ("core.quillet.stages_k_must_be"), j from 1 to k
// ("core.quillet.repair_destination_must_be") and, when maintenance is armed
// (sigma or rho given), both rates given and finite numbers > 0
// ("core.quillet.detection_and_pm_rates"). A k or j that is no int is a
// TypeError.
struct ChainGates {
  long long k = 0, j = 0;
  bool armed = false;
  double sigma = 0.0, rho = 0.0;
};
ChainGates chain_gates(nb::handle k, nb::handle j, nb::handle sigma, nb::handle rho);

// The gates of a virtual-age run that do not concern the laws, in this
// order: the clock one of CLOCKS ("core.quillet.unknown_aging_clock"),
// n_hist a whole number >= N_HIST_MIN ("core.quillet.histories_must_be_a")
// and at most the cap ("core.quillet.histories_too_many"). Returns n_hist;
// *operating tells the clock.
std::size_t run_gates(nb::handle clock, nb::handle n_hist, bool* operating);
// A seed as numpy's seed sequences take it: an int >= 0 ("core.quillet.seed_must_be";
// a TypeError for what is no int).
nb::object seed_of(nb::handle seed);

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
