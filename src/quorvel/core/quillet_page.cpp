// The wear-out page of quorvel.core.quillet: the four methods side by side
// over one mission, a thin sequence of calls. The solver, the stage chain,
// the renewal transient and the virtual-age run are looked up on the module
// when the page runs (as a Python module's globals are), and nothing is
// caught: the first error of any step ends the call.
#include <cmath>
#include <string>
#include <vector>

#include "qcore/numerics/npy.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/core/quillet_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ql = qcore::quillet;

namespace quillet_bind {
namespace {

nb::object module_fn(const char* name) { return nb::getattr(nb::handle(loaded().module), name); }

double m1_at(nb::handle beta, nb::handle eta, nb::handle mttr, nb::handle t) {
  nb::object res = module_fn("solve_wearout")(beta, eta, mttr, nb::float_(real(t, "t")));
  return real(res.attr("m1_a_mission"), "m1_a_mission");
}

double at(nb::handle grid_t, nb::handle grid_a, nb::handle t) {
  const std::vector<double> xp = qb::to_reals(grid_t, "grid_t"), fp = qb::to_reals(grid_a, "grid_a");
  return qcore::npy::interp(real(t, "t"), xp, fp);
}

// Python's a == b and a != b.
bool py_equal(nb::handle a, nb::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// k given and outside 1..K_MAX (NaN among them); a k that is neither None
// nor a real number (a bool included) is a TypeError.
bool stages_out_of_range(nb::handle k) {
  if (k.is_none()) return false;
  if (!qb::is_real(k)) throw qcore::TypeError(std::string("k must be a whole number or None, not ") +
                                              nb::type_name(k.type()).c_str());
  if (qb::is_int(k)) {
    nb::int_ lo(1), hi(kKMax);
    const int below = PyObject_RichCompareBool(k.ptr(), lo.ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    const int above = PyObject_RichCompareBool(k.ptr(), hi.ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    return below == 1 || above == 1;
  }
  const double v = real(k, "k");
  return !(v >= 1.0 && v <= static_cast<double>(kKMax));
}

bool skipped(nb::handle run) { return qb::truth(nb::getattr(run, "skipped", nb::none())); }

nb::object solve_wearout_full(nb::handle beta, nb::handle eta, nb::handle mttr, nb::handle mission,
                              nb::handle hours_yr, nb::handle k, nb::handle j, nb::handle sigma, nb::handle rho,
                              nb::handle repair_law, nb::handle sigma_log, nb::handle q, nb::handle clock,
                              nb::handle n_hist, nb::handle seed, nb::handle lam_desc, nb::handle mu_desc) {
  const Loaded& L = loaded();
  // Gates, in order. The repair mean is checked for every law (an
  // exponential mean of 0 or below, or not a number, would reach the solver
  // and the chains), and a mean or sigma_log that is not a number fails too.
  if (!is_repair_law(repair_law)) refuse("core.quillet.unknown_repair_law", {repair_law});
  nb::object seed_int = qb::int_object(seed, "seed");
  // j and q are compared below: wrong types are named here, before the work.
  if (!qb::is_int(j)) throw qcore::TypeError(std::string("j must be an integer, not ") + nb::type_name(j.type()).c_str());
  (void)real(q, "q");
  if (stages_out_of_range(k)) refuse("core.quillet.stages_k_must_be", {nb::int_(kKMax)});
  const Repair repair = repair_of(repair_law, mttr, sigma_log, "mttr");
  const double mttr_v = repair.mean;

  nb::object base = module_fn("solve_wearout")(beta, eta, mttr, mission, "hours_yr"_a = hours_yr, "k"_a = k,
                                                "lam_desc"_a = lam_desc, "mu_desc"_a = mu_desc);
  // The gates of the later steps, in the order in which those steps would
  // meet them, before any of their work: the stage chain's (when the solver
  // gave a chain) and the runs' (the clock, the histories, the seed). The
  // caller's q is the chosen run's own: the spectrum runs first with its own
  // q values, and a q outside [0, 1] is refused when the chosen run starts.
  const double T = real(mission, "mission");
  if (!base.attr("m2_chain").is_none()) (void)chain_gates(base.attr("k"), j, sigma, rho);
  // Method 3's first pair of lattices must divide the mission.
  for (long long cells : {kGridCells0, 2 * kGridCells0}) (void)lattice_step(T, cells);
  bool operating_clock = true;
  const std::size_t n_runs = run_gates(clock, n_hist, &operating_clock);
  (void)seed_of(seed);
  // Method 4 draws every life through eta**beta: where that passes the range
  // of floats the page is refused now, not after Methods 2 and 3 have run;
  // and its failures per year must fit in floats.
  (void)ql::NextLife(real(beta, "beta"), real(eta, "eta"));
  (void)per_year(real(hours_yr, "hours_yr"), T, real(nb::handle(L.jump_budget4), "jump_budget"), n_runs);
  const double mu = qcore::py::div(1.0, mttr_v);
  nb::object mttf = base.attr("mttf");
  const double mttf_v = real(mttf, "mttf");
  nb::object report_t = module_fn("report_times")(mission);
  nb::list grid = qb::to_pylist(page_grid(T));
  const double factor = ql::weibull_hazard(real(beta, "beta"), real(eta, "eta"), T) * mttf_v;
  const double a10k = T == 10000.0 ? real(base.attr("m1_a_mission"), "m1_a_mission")
                                   : real(module_fn("_m1_at")(beta, eta, mttr, 10000.0), "m1_a_10k");

  nb::object m2 = nb::none(), m2_plain = nb::none();
  const bool armed = !py_equal(j, nb::int_(1)) || !sigma.is_none() || !rho.is_none();
  nb::object base_chain = base.attr("m2_chain");
  if (!base_chain.is_none()) {
    nb::object desc = base_chain.attr("source_desc");
    nb::object stage_chain = module_fn("stage_chain");
    m2_plain = stage_chain(base.attr("k"), nb::float_(mttf_v), nb::float_(mu), mission, hours_yr, "grid_t"_a = grid,
                           "source_desc"_a = desc);
    if (armed) {
      m2 = stage_chain(base.attr("k"), nb::float_(mttf_v), nb::float_(mu), mission, hours_yr, "j"_a = j,
                       "sigma"_a = sigma, "rho"_a = rho, "grid_t"_a = grid, "source_desc"_a = desc);
      nb::object chain = m2.attr("chain");
      nb::setattr(base, "m2_chain", chain);
      nb::setattr(base, "m2_a_mission", chain.attr("a_mission"));
      nb::setattr(base, "m2_a_inf", chain.attr("a_inf"));
    } else {
      m2 = m2_plain;
    }
  } else if (armed) {
    base.attr("warnings").attr("append")(qb::tx("core.quillet.repair_destination_and_pm"));
  }

  nb::object m3 = module_fn("renewal_transient")(beta, eta, repair_law, mttr, sigma_log, mission, "grid_t"_a = grid);

  nb::object run_fn = module_fn("virtual_age_run");
  auto run = [&](nb::handle qq, nb::handle cl) {
    return run_fn(beta, eta, repair_law, mttr, sigma_log, qq, cl, mission, "n_hist"_a = n_hist, "seed"_a = seed,
                  "hours_yr"_a = hours_yr, "grid_t"_a = grid);
  };
  nb::list spectrum;
  nb::tuple spectrum_q = nb::borrow<nb::tuple>(nb::getattr(nb::handle(L.module), "SPECTRUM_Q"));
  for (nb::handle sq : spectrum_q) spectrum.append(run(sq, clock));
  nb::object chosen;
  for (nb::handle r : spectrum)
    if (py_equal(r.attr("q"), q)) {
      chosen = nb::borrow(r);
      break;
    }
  if (!chosen.is_valid()) chosen = run(q, clock);
  const bool operating = PyUnicode_Check(clock.ptr()) && py_equal(clock, nb::str("operating"));
  const bool calendar = PyUnicode_Check(clock.ptr()) && py_equal(clock, nb::str("calendar"));
  nb::str other(operating ? "calendar" : "operating");
  nb::object arm_q0 = operating ? nb::object(spectrum[0]) : run(nb::float_(0.0), nb::str("operating"));
  nb::object arm_q1c = calendar ? nb::object(spectrum[4]) : run(nb::float_(1.0), nb::str("calendar"));
  nb::object q1_other = run(nb::float_(1.0), other);

  // Validation of the arms at the report times: q = 0 on the operating
  // clock against Method 3, q = 1 on the calendar clock against Method 1.
  nb::object validated = nb::bool_(true), first_miss = nb::none();
  if (skipped(arm_q0) || skipped(arm_q1c) || skipped(m3)) {
    validated = nb::none();
  } else {
    nb::object at_fn = module_fn("_at");
    for (nb::handle t : report_t) {
      for (int arm_i = 0; arm_i < 2; ++arm_i) {
        nb::handle arm = arm_i == 0 ? arm_q0 : arm_q1c;
        const double ref = arm_i == 0 ? real(at_fn(m3.attr("grid_t"), m3.attr("grid_a"), t), "reference")
                                      : real(at_fn(base.attr("m1_grid_t"), base.attr("m1_grid_a"), t), "reference");
        const double a = real(at_fn(arm.attr("grid_t"), arm.attr("grid_a"), t), "a");
        const double h = real(at_fn(arm.attr("grid_t"), arm.attr("grid_half"), t), "h");
        if (std::fabs(a - ref) > h && first_miss.is_none()) {
          validated = nb::bool_(false);
          first_miss = nb::make_tuple(t, a, h, ref);
        }
      }
    }
  }

  nb::object n_int = nb::steal(PyNumber_Long(n_hist.ptr()));
  if (!n_int.is_valid()) throw nb::python_error();
  nb::dict v;
  v["base"] = base;
  v["mttf"] = nb::float_(mttf_v);
  v["mu"] = nb::float_(mu);
  v["repair_law"] = repair_law;
  v["repair_mean"] = nb::float_(mttr_v);
  v["sigma_log"] = sigma_log;
  v["hours_yr"] = hours_yr;
  v["report_t"] = report_t;
  v["m1_a_10k"] = nb::float_(a10k);
  v["m1_factor"] = nb::float_(factor);
  v["m2"] = m2;
  v["m2_plain"] = m2_plain;
  v["m3"] = m3;
  v["q"] = q;
  v["clock"] = clock;
  v["n_hist"] = n_int;
  v["seed"] = seed_int;
  v["m4_chosen"] = chosen;
  v["m4_arm_q0"] = arm_q0;
  v["m4_arm_q1c"] = arm_q1c;
  v["m4_q1_other"] = q1_other;
  v["m4_spectrum"] = spectrum;
  v["m4_validated"] = validated;
  v["m4_first_miss"] = first_miss;
  nb::object warnings = nb::steal(PySequence_List(base.attr("warnings").ptr()));  // a new list
  if (!warnings.is_valid()) throw nb::python_error();
  v["warnings"] = warnings;
  return make_record(L.page_cls, v);
}

std::string page_sig;

}  // namespace

void def_page(nb::module_& m) {
  const Loaded& L = loaded();
  m.def("_m1_at", &m1_at, "beta"_a.none(), "eta"_a.none(), "mttr"_a.none(), "t"_a.none(),
        nb::sig("def _m1_at(beta: float, eta: float, mttr: float, t: float) -> float"),
        "Method 1's availability at time t: the solver's m1_a_mission for a mission of t hours.");
  m.def("_at", &at, "grid_t"_a.none(), "grid_a"_a.none(), "t"_a.none(),
        nb::sig("def _at(grid_t: collections.abc.Sequence[float], grid_a: collections.abc.Sequence[float], t: float) "
                "-> float"),
        "The curve grid_a over ascending grid_t at t, as numpy.interp (end values beyond the ends).");
  page_sig = "def solve_wearout_full(beta: float, eta: float, mttr: float, mission: float, hours_yr: float = 8760.0, "
             "k: int | None = None, j: int = 1, sigma: float | None = None, rho: float | None = None, "
             "repair_law: str = 'exponential', sigma_log: float = 0.5, q: float = 0.5, clock: str = 'operating', "
             "n_hist: int = 30000, seed: int = " +
             std::string(nb::repr(nb::handle(L.house_seed)).c_str()) +
             ", lam_desc: str = " + std::string(nb::repr(nb::handle(L.manual_weibull)).c_str()) +
             ", mu_desc: str = " + std::string(nb::repr(nb::handle(L.manual_mttr)).c_str()) +
             ") -> quorvel.core.quillet.WearoutFullResult";
  m.def("solve_wearout_full", &solve_wearout_full, "beta"_a.none(), "eta"_a.none(), "mttr"_a.none(),
        "mission"_a.none(), "hours_yr"_a.none() = 8760.0, "k"_a.none() = nb::none(), "j"_a.none() = 1,
        "sigma"_a.none() = nb::none(), "rho"_a.none() = nb::none(), "repair_law"_a.none() = "exponential",
        "sigma_log"_a.none() = 0.5, "q"_a.none() = 0.5, "clock"_a.none() = "operating",
        "n_hist"_a.none() = kNHistDefault, "seed"_a.none() = nb::handle(L.house_seed),
        "lam_desc"_a.none() = nb::handle(L.manual_weibull), "mu_desc"_a.none() = nb::handle(L.manual_mttr),
        nb::sig(page_sig.c_str()),
        "The wear-out page: four availability methods for one wearing repairable machine.\n\n"
        "Method 1 and the plain stage chain come from the Markov solver (solve_wearout), with the\n"
        "validity factor lambda(T) * MTTF and Method 1 at 10,000 h; Method 2 is the stage chain on\n"
        "the page grid, armed with j, sigma and rho when given (the armed chain then replaces the\n"
        "solver's in base); Method 3 is the renewal transient; Method 4 is the virtual-age\n"
        "simulation: the spectrum of SPECTRUM_Q on the caller's clock, the caller's q, q = 1 on the\n"
        "other clock, and two arms validated at the report times (q = 0 operating against\n"
        "Method 3, q = 1 calendar against Method 1). Every run shares the seed.\n\n"
        "Parameters\n----------\nbeta : float\n    Weibull shape.\neta : float\n    Weibull scale, hours.\n"
        "mttr : float\n    Mean time to repair, hours: the mean of the repair law (> 0).\n"
        "mission : float\n    Mission T, hours.\nhours_yr : float\n    Hours per year.\n"
        "k : int or None\n    Erlang stages of Method 2 (1 to 100); None lets the solver choose.\n"
        "j : int\n    Stage to which a repair returns the machine (Method 2).\n"
        "sigma : float or None\n    Detection rate of the worn stage, per hour (Method 2 maintenance).\n"
        "rho : float or None\n    Maintenance completion rate, per hour.\n"
        "repair_law : str\n    \"exponential\", \"lognormal\" or \"fixed\" (Methods 3 and 4).\n"
        "sigma_log : float\n    Log-sigma of the lognormal law.\n"
        "q : float\n    Restoration factor of the chosen Method 4 run.\n"
        "clock : str\n    \"operating\" or \"calendar\": the clock of the spectrum and the chosen run.\n"
        "n_hist : int\n    Histories per Method 4 run.\nseed : int\n    Seed of every Method 4 run.\n"
        "lam_desc : str\n    Description of the failure-rate source, passed to the solver.\n"
        "mu_desc : str\n    Description of the repair-rate source, passed to the solver.\n\n"
        "Returns\n-------\nWearoutFullResult\n    The solver's record (as base, changed in place when Method 2 is armed)\n"
        "    and the four methods' answers with the validation verdict.\n\n"
        "Raises\n------\nValueError\n    \"core.quillet.unknown_repair_law\", \"core.quillet.stages_k_must_be\",\n"
        "    \"core.quillet.repair_mean_must_be\" (any law; mttr not a finite number > 0),\n"
        "    \"core.quillet.lognormal_must_be_a\" (sigma_log not a finite number > 0 for that law), in\n"
        "    this order, before the solver runs; then the refusals of the solver (among them beta, eta,\n"
        "    the mission and hours_yr that are not finite numbers > 0); then, before any method runs,\n"
        "    the stage chain's gates (when the solver gave a chain), Method 3's\n"
        "    \"core.quillet.mission_too_short\" (a mission its first lattices cannot divide), the runs'\n"
        "    (\"core.quillet.unknown_aging_clock\", \"core.quillet.histories_must_be_a\",\n"
        "    \"core.quillet.histories_too_many\", \"core.quillet.seed_must_be\",\n"
        "    \"core.quillet.scale_power_out_of_range\", \"core.quillet.mission_too_short_per_year\");\n"
        "    \"core.quillet.restoration_q_must_be\" for a q outside [0, 1]\n"
        "    when the chosen run starts, after the spectrum.\n"
        "RenewalMassError\n    When Method 3's cycle density loses mass.\n"
        "TypeError\n    For a seed that is not an int, or a k that is neither None nor a number.");
}

}  // namespace quillet_bind
