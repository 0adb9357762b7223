// quorvel.core.quillet: availability of one repairable machine whose failure
// rate grows with age, by four methods side by side: the Markov solver's
// two-state machine, the Erlang-stage chain, the renewal transient on a
// refined lattice, and a seeded virtual-age simulation.
//
// Loading the module imports the Markov solver (quorvel.core.markov), the
// simulation's HOUSE_SEED and the catalogue, in that order, defines the
// constants, fetches four catalogue texts once and defines the record types.
// The algorithms live in qcore/quillet; the binding files quillet_*.cpp
// convert arguments, run them and build the records.
#include "quorvel/core/quillet_bind.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bind/records.hpp"
#include "qcore/numerics/npy.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace quillet_bind {

// The one Loaded is built on the first call and shared by the binding files. Its members are plain
// handles, so its destruction at process exit drops no Python reference.
Loaded& loaded() {
  static Loaded l;
  return l;
}

namespace {
// release() hands over the reference without dropping it, so the object's count never falls back
// and the bare handle stays valid after the nb::object is gone. Use it once per object at load
// time, since nothing gives the reference back.
nb::handle keep(nb::object o) { return o.release(); }

// Reads the address and element count of an array through the buffer protocol. The count covers
// all dimensions: a 3 by 4 array gives 96 / 8 = 12, a 0-d array 1. No writable buffer is asked
// for, so read-only arrays are accepted too.
double* buffer_of(nb::handle array, std::size_t* size) {
  Py_buffer view;
  // On failure Python has already set the error, and python_error carries that one on.
  if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) throw nb::python_error();
  double* data = static_cast<double*>(view.buf);
  *size = static_cast<std::size_t>(view.len) / sizeof(double);
  // The array object is held by the caller for as long as the pointer is used.
  PyBuffer_Release(&view);
  return data;
}
}  // namespace

// np.asarray returns the caller's own array when it is already float64 and C-contiguous, so
// writing through data could change the caller's values. Write only to arrays made by empty().
Reals::Reals(nb::handle x) {
  const Loaded& L = loaded();
  array = nb::handle(L.np_asarray)(x, "dtype"_a = nb::handle(L.np_float64), "order"_a = "C");
  data = buffer_of(array, &size);
}

// buffer_of runs in the body, after the default member initialisers. Called from the initialiser
// list to set data, its count would be overwritten by size's own default of 0, as size is declared
// after data.
Reals::Reals(nb::handle x, const char* what) : array(qb::real_array(x, what)) { data = buffer_of(array, &size); }

// The new array already has the type and order the constructor asks for, so np.asarray passes it
// through without a copy and data points into the array that is returned. Its contents are
// arbitrary until every element has been written.
Reals Reals::empty(nb::handle shape) {
  const Loaded& L = loaded();
  Reals r(nb::handle(L.np_empty)(shape, "dtype"_a = nb::handle(L.np_float64)));
  return r;
}

// The count becomes a one-element shape, so n = 0 gives a valid array of length 0.
Reals Reals::empty(std::size_t n) { return empty(nb::make_tuple(n)); }

// The values are copied, so the array does not depend on the life of v. An empty vector gives an
// empty array.
nb::object to_array(const std::vector<double>& v) {
  Reals r = Reals::empty(v.size());
  std::copy(v.begin(), v.end(), r.data);
  return r.array;
}

// n counts points, not intervals: the default 241 points make 240 steps, so a mission of 2400
// hours is reported every 10 hours.
std::vector<double> page_grid(double mission, long long n) { return qcore::npy::linspace(0.0, mission, n); }

// The caller's order and any repeated times are kept, as nothing here sorts or merges them. With
// None the mission is used unchecked, so it should have passed mission_hours first.
std::vector<double> report_grid(nb::handle grid_t, double mission, bool within_mission) {
  if (grid_t.is_none()) return page_grid(mission);
  std::vector<double> grid = qb::to_reals(grid_t, "grid_t");
  if (grid.empty()) refuse_raw("core.quillet.report_times_empty");
  // Finiteness is tested over the whole grid before any range, so for the times -1 and NaN the
  // refusal names the NaN although -1 comes first.
  for (double t : grid)
    if (!std::isfinite(t)) refuse("core.quillet.report_times_must_be", {nb::float_(t)});
  for (double t : grid) {
    // With a mission of 100, the times 50 and 120 are refused at 120. A negative time is caught
    // here as well when within_mission is set, and so gets the key that names the mission.
    if (within_mission && !(t >= 0.0 && t <= mission))
      refuse("core.quillet.report_times_within", {nb::float_(t), nb::float_(mission)});
    // Reached with a failing time only when within_mission is off; times past the mission then
    // pass.
    if (!(t >= 0.0)) refuse("core.quillet.report_times_must_be", {nb::float_(t)});
  }
  return grid;
}

double mission_hours(nb::handle mission) {
  const double t = real(mission, "mission");
  // The condition is written as a negated success so that NaN, which fails every comparison, is
  // refused with the rest. The other checks here use the same form, and turning one round to t <=
  // 0.0 would let NaN through.
  if (!(t > 0.0 && std::isfinite(t))) refuse_raw("core.quillet.mission_must_be");
  return t;
}

double hours_per_year(nb::handle hours_yr) {
  const double h = real(hours_yr, "hours_yr");
  if (!(h > 0.0 && std::isfinite(h))) refuse_raw("core.quillet.hours_per_year_must_be");
  return h;
}

// For example, 8760 hours over 8000 cells gives a step of 1.095 hours. n must be above 0, as it is
// the divisor.
double lattice_step(double mission, long long n) {
  const double h = mission / static_cast<double>(n);
  // min() is the smallest positive normal double, about 2.2e-308, not the most negative value. A
  // mission of 1e-305 over 8000 cells would give 1.25e-309 and is refused.
  if (!(h >= std::numeric_limits<double>::min()))
    refuse("core.quillet.mission_too_short", {nb::float_(mission), nb::int_(n)});
  return h;
}

// With hours_yr 8760 and a mission of 87600 the factor is 0.1. A budget of 3,000,000 over 30,000
// histories bounds the average count at 4 * 100 = 400 failures, so the value tested is 0.1 * 400 =
// 40. Only the factor is returned. n_hist must be above 0.
double per_year(double hours_yr, double mission, double jump_budget, std::size_t n_hist) {
  const double f = hours_yr / mission;
  // The cap is applied before multiplying by 4, so a budget of 5e9 counts as 1e9.
  const double most = 4.0 * std::min(jump_budget, static_cast<double>(kJumpBudgetCap)) / static_cast<double>(n_hist);
  // The floor of 1 makes the factor itself pass the test even when the average bound is below one
  // failure per history. A factor that overflowed to infinity fails the comparison and is refused.
  if (!(f * std::max(most, 1.0) <= std::numeric_limits<double>::max()))
    refuse("core.quillet.mission_too_short_per_year", {nb::float_(mission), nb::float_(hours_yr)});
  return f;
}

// Age 0 is accepted, unlike a mission of 0. The argument's name goes into the text because one key
// serves several arguments.
double age_of(nb::handle t, const char* what) {
  const double a = real(t, what);
  if (!(a >= 0.0 && std::isfinite(a))) refuse("core.quillet.age_must_be", {nb::str(what), nb::float_(a)});
  return a;
}

Weibull weibull_law(nb::handle beta, nb::handle eta, bool divides) {
  // Both numbers are converted before either is judged, so an eta that is no number raises its
  // TypeError even when beta is also out of range.
  const double b = real(beta, "beta"), e = real(eta, "eta");
  // This must come before the general shape test, which would also catch 0 but raise a ValueError.
  // A beta of -0.0 compares equal to 0 and takes this path too.
  if (b == 0.0 && divides) zero_division("core.quillet.weibull_shape_must_be", nb::float_(b));
  if (!(b > 0.0 && std::isfinite(b))) refuse("core.quillet.weibull_shape_must_be", {nb::float_(b)});
  if (!(e > 0.0 && std::isfinite(e))) refuse("core.quillet.weibull_scale_must_be", {nb::float_(e)});
  return {b, e};
}

// For beta 2 and eta 1000 the mean is 1000 * Gamma(1.5), about 886.2 hours; for beta 1 it is eta
// itself. The law must already have passed weibull_law.
double weibull_mean(const Weibull& law) {
  // Starting from infinity lets an overflow thrown by the gamma function and an overflow in the
  // product with eta end in the same refusal below. Other exceptions pass through.
  double mean = HUGE_VAL;
  try {
    mean = qcore::quillet::weibull_mttf(law.beta, law.eta);
  } catch (const qcore::OverflowError&) {
    // Gamma(1/beta + 1) passes the range of floats (beta below about 0.0059)
  }
  if (!std::isfinite(mean))
    refuse("core.quillet.weibull_mean_out_of_range", {nb::float_(law.beta), nb::float_(law.eta)});
  return mean;
}

Repair repair_of(nb::handle law, nb::handle mean, nb::handle sigma_log, const char* mean_name) {
  namespace ql = qcore::quillet;
  // The name is tested before it is read as text, so a value that is not a str gets this refusal
  // too. The test also guarantees a known name for repair_law_of, whose result is not looked at.
  if (!is_repair_law(law)) refuse("core.quillet.unknown_repair_law", {law});
  Repair r{ql::RepairLaw::exponential, 0.0, 0.0, 0.0};
  ql::repair_law_of(qb::text_of(law, "law"), &r.kind);
  r.mean = real(mean, mean_name);
  if (!(r.mean > 0.0 && std::isfinite(r.mean))) refuse_raw("core.quillet.repair_mean_must_be");
  if (r.kind == ql::RepairLaw::lognormal) {
    r.sigma_log = real(sigma_log, "sigma_log");
    if (!(r.sigma_log > 0.0 && std::isfinite(r.sigma_log))) refuse_raw("core.quillet.lognormal_must_be_a");
    // For a mean of 8 hours and sigma_log 0.5 the location is ln 8 - 0.125, about 1.954. Its
    // exponential, about 7.06 hours, is the median; the subtraction is what keeps the mean at 8.
    r.mu_log = ql::lognormal_location(r.mean, r.sigma_log);
  }
  return r;
}

double restoration(nb::handle q) {
  const double v = real(q, "q");
  // Both ends are allowed: 0 and 1 are valid factors, and both occur in SPECTRUM_Q.
  if (!(0.0 <= v && v <= 1.0)) refuse_raw("core.quillet.restoration_q_must_be");
  return v;
}

// The list takes its own reference to each field, so callers may pass temporaries such as
// nb::float_(t). The Python error has to be set before the throw, because python_error picks up
// the error that is current when it is built.
[[noreturn]] void refuse(const char* key, std::initializer_list<nb::handle> fields) {
  nb::list args;
  for (nb::handle f : fields) args.append(f);
  nb::object text = qb::tx(key).attr("format")(*nb::tuple(args));
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// The text is used as it stands, without format, so it suits keys whose text has no fields to
// fill.
[[noreturn]] void refuse_raw(const char* key) {
  nb::object text = qb::tx(key);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// The match is exact and case-sensitive: "Fixed" is not a law. These names, the REPAIR_LAWS tuple
// and the names repair_law_of knows must be changed together.
bool is_repair_law(nb::handle law) {
  if (!PyUnicode_Check(law.ptr())) return false;
  for (const char* name : {"exponential", "lognormal", "fixed"})
    if (nb::borrow<nb::str>(law).equal(nb::str(name))) return true;
  return false;
}

// The dict is unpacked into keyword arguments, so the order of its keys does not matter and a
// field with a default may be left out.
nb::object make_record(nb::handle cls, nb::dict values) { return cls(**values); }

double real(nb::handle x, const char* what) { return qb::to_real(x, what); }

}  // namespace quillet_bind

namespace {
using namespace quillet_bind;

void set_doc(nb::handle cls, const char* doc) { nb::setattr(cls, "__doc__", nb::str(doc)); }

nb::object define_record(nb::module_& m, const char* name, const char* doc,
                         std::vector<std::pair<std::string, qb::Default>> fields) {
  nb::object cls = qb::make_dataclass(m, name, fields);
  set_doc(cls, doc);
  return cls;
}

// Gives a list of fields without defaults. Fields with defaults are appended after these, since a
// Python dataclass refuses a field without a default that follows one with a default.
std::vector<std::pair<std::string, qb::Default>> required(std::initializer_list<const char*> names) {
  std::vector<std::pair<std::string, qb::Default>> out;
  for (const char* n : names) out.emplace_back(n, qb::required());
  return out;
}

}  // namespace

NB_MODULE(quillet, m) {
  qb::init_module(m);
  Loaded& L = loaded();
  L.module = m;
  nb::module_ np = nb::module_::import_("numpy");
  L.np_asarray = keep(np.attr("asarray"));
  L.np_empty = keep(np.attr("empty"));
  L.np_float64 = keep(np.attr("float64"));
  L.np_broadcast_arrays = keep(np.attr("broadcast_arrays"));
  L.np_linspace = keep(np.attr("linspace"));
  load_loops();

  // The Markov solver, the house seed and the catalogue, in this order.
  nb::module_ markov = nb::module_::import_("quorvel.core.markov");
  // The same objects are bound under this module too, so an isinstance test agrees whichever
  // module the class was taken from.
  for (const char* name : {"JUMP_BUDGET", "MarkovResult", "WearoutResult", "solve_chain", "solve_wearout"})
    m.attr(name) = markov.attr(name);
  // The limit is copied as a double at load, so rebinding the solver's attribute later does not
  // reach this value.
  L.max_transitions = real(markov.attr("MAX_TRANSITIONS"), "MAX_TRANSITIONS");
  m.attr("HOUSE_SEED") = nb::module_::import_("quorvel.core.oxbrin").attr("HOUSE_SEED");
  // The extra reference belongs to Loaded, so the seed stays alive even if the module's attribute
  // is rebound; the kept handle then still holds the seed from load time.
  L.house_seed = keep(nb::borrow(m.attr("HOUSE_SEED")));
  m.attr("tx") = nb::module_::import_("quorvel.text").attr("tx");

  // These attributes are Python copies of compile-time constants. Rebinding one from Python leaves
  // the C++ value unchanged.
  m.attr("GRID_TOL") = kGridTol;
  m.attr("GRID_TOL_REL") = kGridTolRel;
  m.attr("GRID_CELLS0") = kGridCells0;
  m.attr("GRID_CELLS_MAX") = kGridCellsMax;
  m.attr("MASS_TOL") = kMassTol;
  m.attr("N_HIST_DEFAULT") = kNHistDefault;
  m.attr("N_HIST_MIN") = kNHistMin;
  m.attr("PILOT_HIST") = kPilotHist;
  // The product is formed by Python, so it stays a Python number and cannot overflow a C++
  // integer: a JUMP_BUDGET of 10,000,000 would give 80,000,000. The call returns a new reference,
  // or null with the error set, hence steal and the test after it.
  nb::object budget = nb::steal(PyNumber_Multiply(nb::int_(8).ptr(), m.attr("JUMP_BUDGET").ptr()));
  if (!budget.is_valid()) throw nb::python_error();
  m.attr("M4_JUMP_BUDGET") = budget;
  L.jump_budget4 = keep(budget);
  m.attr("SPECTRUM_Q") = nb::make_tuple(0.0, 0.25, 0.5, 0.75, 1.0);
  m.attr("K_MAX") = kKMax;
  m.attr("REPAIR_LAWS") = nb::make_tuple("exponential", "lognormal", "fixed");
  m.attr("CLOCKS") = nb::make_tuple("operating", "calendar");
  m.attr("MASS_GATE_INTERNAL") = qb::tx("core.quillet.renewal_density_unstable_the");
  L.mass_gate = keep(nb::borrow(m.attr("MASS_GATE_INTERNAL")));
  L.erlang_default = keep(qb::tx("core.quillet.erlang_stage_model"));
  L.manual_weibull = keep(qb::tx("core.quillet.manual_weibull"));
  L.manual_mttr = keep(qb::tx("core.quillet.manual_mttr"));

  // RenewalMassError: a kind of ValueError carrying one text.
  nb::object err = nb::steal(PyErr_NewExceptionWithDoc(
      "quorvel.core.quillet.RenewalMassError",
      "The renewal transient's cycle density does not have total mass 1.\n\n"
      "A density whose mass departs from 1 by more than MASS_TOL would make the\n"
      "renewal equation supercritical (or lose renewals); it is refused rather\n"
      "than solved. A kind of ValueError; its one argument is the text.",
      PyExc_ValueError, nullptr));
  if (!err.is_valid()) throw nb::python_error();
  {
    nb::module_ inspect = nb::module_::import_("inspect");
    // Gives inspect.signature one positional-only str to report for the exception. It is
    // descriptive only and does not check the arguments of a call.
    nb::object param = inspect.attr("Parameter")("text", inspect.attr("Parameter").attr("POSITIONAL_ONLY"),
                                                 "annotation"_a = nb::handle((PyObject*)&PyUnicode_Type));
    nb::setattr(err, "__signature__", inspect.attr("Signature")(nb::make_tuple(param)));
  }
  m.attr("RenewalMassError") = err;
  L.renewal_mass_error = keep(err);

  // Every field is required, so None has to be passed for sigma and rho when maintenance is not
  // armed. For scale, k = 4 with an mttf of 1000 hours gives nu = 0.004 per hour, four stages of
  // 250 hours on average.
  L.stage_chain_cls = keep(define_record(
      m, "StageChain",
      "Method 2: the Erlang-stage chain U1 -> ... -> Uk -> F -> Uj (plus Uk -> PM -> U1 when\n"
      "maintenance is armed), its steady state, its transient and its figures per year.\n\n"
      "Attributes\n----------\n"
      "k : int\n    Number of stages.\n"
      "nu : float\n    Stage rate k / mttf, per hour.\n"
      "j : int\n    Stage to which a repair returns the machine.\n"
      "sigma : float or None\n    Detection rate of the worn stage Uk (armed only), per hour.\n"
      "rho : float or None\n    Rate at which maintenance returns the machine to U1 (armed only), per hour.\n"
      "states : list of str\n    State labels in index order (k + 1, or k + 2 with \"PM\").\n"
      "pi : dict\n    Steady-state probability of each state, by label.\n"
      "a_inf : float\n    Steady-state availability.\n"
      "fail_yr : float\n    Failures per year pi(Uk) * nu * hours_yr.\n"
      "pm_yr : float\n    Maintenance actions per year pi(Uk) * sigma * hours_yr (0.0 unarmed).\n"
      "grid_t : list of float\n    Transient grid, hours.\n"
      "grid_a : list of float\n    Transient availability at each grid time.\n"
      "grid_p : list of list of float\n    State probabilities at each grid time, in label order.\n"
      "chain : MarkovResult\n    The Markov solver's result for the chain.",
      required({"k", "nu", "j", "sigma", "rho", "states", "pi", "a_inf", "fail_yr", "pm_yr", "grid_t", "grid_a",
                "grid_p", "chain"})));

  // Only skipped has a default, so even a skipped method must pass its NaN, 0 and empty values
  // itself. The steady-state figures hold in both cases: an MTTF of 990 and a mean of 10 hours
  // give rate_inf 0.001 and a_inf 0.99.
  L.renewal_cls = keep(define_record(
      m, "RenewalTransient",
      "Method 3: the renewal transient on the report grid, or its skip by name.\n\n"
      "Attributes\n----------\n"
      "law : str\n    Repair law.\nmean : float\n    Mean repair time, hours.\n"
      "sigma_log : float\n    Log-sigma of the lognormal law.\n"
      "step : float\n    Cell width of the last fine lattice, hours (NaN when skipped).\n"
      "cells : int\n    Cells of the last fine lattice (0 when skipped).\n"
      "mass : float\n    Total cycle mass of the last fine lattice (NaN when skipped).\n"
      "max_correction : float\n    Largest |fine - coarse| of A over the grid, last pair (NaN when skipped).\n"
      "grid_t : list of float\n    Report grid, hours.\n"
      "grid_a : list of float\n    Extrapolated A(t) (empty when skipped).\n"
      "grid_m : list of float\n    Extrapolated renewal density m(t), per hour (empty when skipped).\n"
      "rate_inf : float\n    Steady-state renewal rate 1 / (MTTF + mean), per hour.\n"
      "a_inf : float\n    Steady-state availability MTTF / (MTTF + mean).\n"
      "skipped : str or None\n    The skip text, or None when solved.",
      [] {
        auto f = required({"law", "mean", "sigma_log", "step", "cells", "mass", "max_correction", "grid_t", "grid_a",
                           "grid_m", "rate_inf", "a_inf"});
        f.emplace_back("skipped", qb::dflt_none());
        return f;
      }()));

  // Unlike the renewal record, the defaults here already describe a skipped run, so such a record
  // needs only the first five fields and the skip text. A completed run must set every figure, or
  // it would show NaN or an empty list. At 30,000 histories the smallest half-width, 3/n_hist, is
  // 0.0001.
  L.run_cls = keep(define_record(
      m, "VirtualAgeRun",
      "Method 4: one seeded virtual-age run, or its skip by name.\n\n"
      "Attributes\n----------\n"
      "q : float\n    Restoration factor.\nclock : str\n    Aging clock.\n"
      "n_hist : int\n    Histories.\nseed : int\n    Seed of the run (the pilot used seed + 1).\n"
      "grid_t : list of float\n    Time grid, hours.\n"
      "grid_a : list of float\n    A(t), the fraction of histories up (empty when skipped).\n"
      "grid_half : list of float\n    95 % half-width at each grid time, at least 3/n_hist (empty when skipped).\n"
      "a_mission, half_mission : float\n    A and its half-width at the last grid time (NaN when skipped).\n"
      "fail_yr : float\n    Mean failures per year before the mission (NaN when skipped).\n"
      "fail_yr_se : float\n    Standard error of fail_yr (NaN when skipped).\n"
      "jumps : int\n    Events of the run (0 when skipped).\n"
      "skipped : str or None\n    The skip text, or None when the run completed.",
      [] {
        auto f = required({"q", "clock", "n_hist", "seed", "grid_t"});
        f.emplace_back("grid_a", qb::list_default());
        f.emplace_back("grid_half", qb::list_default());
        for (const char* name : {"a_mission", "half_mission", "fail_yr", "fail_yr_se"}) f.emplace_back(name, qb::dflt_nan());
        f.emplace_back("jumps", qb::dflt(0));
        f.emplace_back("skipped", qb::dflt_none());
        return f;
      }()));

  // m2, m2_plain, m4_validated and m4_first_miss may be None but have no default, so the page must
  // pass them explicitly. A mission of 1600 hours has the report times 100, 200, 400, 800 and
  // 1600. None in m4_validated means not judged and must not be read as False.
  L.page_cls = keep(define_record(
      m, "WearoutFullResult",
      "The wear-out page: the solver's record and the four methods' answers.\n\n"
      "Attributes\n----------\n"
      "base : WearoutResult\n    The solver's record, with the armed chain in place when Method 2 is armed.\n"
      "mttf : float\n    Mean time to failure, hours.\nmu : float\n    Repair rate 1/mttr, per hour.\n"
      "repair_law : str\n    Repair law of Methods 3 and 4.\nrepair_mean : float\n    Mean repair time, hours.\n"
      "sigma_log : float\n    Log-sigma of the lognormal law.\nhours_yr : float\n    Hours per year.\n"
      "report_t : list of float\n    The report times T/16, T/8, T/4, T/2, T.\n"
      "m1_a_10k : float\n    Method 1's availability at 10,000 hours.\n"
      "m1_factor : float\n    The validity factor lambda(T) * MTTF.\n"
      "m2 : StageChain or None\n    The Method 2 chain shown (armed when armed); None without a solver chain.\n"
      "m2_plain : StageChain or None\n    The plain chain (j = 1, no maintenance); None without a solver chain.\n"
      "m3 : RenewalTransient\n    Method 3, or its skip by name with the steady state.\n"
      "q : float\n    The caller's restoration factor.\n"
      "clock : str\n    The caller's aging clock.\nn_hist : int\n    Histories per run.\n"
      "seed : int\n    Seed of every run.\n"
      "m4_chosen : VirtualAgeRun\n    The run at the caller's q and clock.\n"
      "m4_arm_q0 : VirtualAgeRun\n    Validation arm q = 0 on the operating clock.\n"
      "m4_arm_q1c : VirtualAgeRun\n    Validation arm q = 1 on the calendar clock.\n"
      "m4_q1_other : VirtualAgeRun\n    The run at q = 1 on the other clock.\n"
      "m4_spectrum : list of VirtualAgeRun\n    The runs of SPECTRUM_Q on the caller's clock.\n"
      "m4_validated : bool or None\n    True when both arms lie within their half-widths at every report time,\n"
      "    False at a miss, None when an arm or Method 3 was skipped.\n"
      "m4_first_miss : tuple or None\n    (report time, the arm's A, its half-width, the reference A) of the first miss.\n"
      "warnings : list of str\n    The solver's warnings after the page's own.",
      [] {
        auto f = required({"base", "mttf", "mu", "repair_law", "repair_mean", "sigma_log", "hours_yr", "report_t",
                           "m1_a_10k", "m1_factor", "m2", "m2_plain", "m3", "q", "clock", "n_hist", "seed",
                           "m4_chosen", "m4_arm_q0", "m4_arm_q1c", "m4_q1_other", "m4_spectrum", "m4_validated",
                           "m4_first_miss"});
        f.emplace_back("warnings", qb::list_default());
        return f;
      }()));

  // Registration comes last because a Loaded handle is null until it is set: a binding that takes
  // a default text or a record class from loaded() while registering needs it filled by then.
  def_laws(m);
  def_chain(m);
  def_renewal(m);
  def_walk(m);
  def_page(m);
}
