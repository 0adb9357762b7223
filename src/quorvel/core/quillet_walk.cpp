// Method 4 of quorvel.core.quillet: the seeded virtual-age simulation. The
// walk is C++ (qcore/quillet/walk), drawing from numpy generators made here
// (default_rng(seed + 1) for the pilot, default_rng(seed) for the run) with
// the GIL released; starts and failures are counted onto the grid as they
// happen, so memory stays O(histories + grid) however long the walk.
#include <cmath>
#include <string>
#include <vector>

#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/quillet/walk.hpp"
#include "quorvel/core/quillet_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ql = qcore::quillet;

namespace quillet_bind {
namespace {

// Simulates many machine histories and turns their counts into availability and failure figures
// with error bars. virtual_age_run checks its arguments, walks a small pilot to estimate the work,
// and only then walks the full run and summarises it; _walk does one walk on the caller's
// generator and returns raw counts. Both go through walk_grid, run_walk and up_counts, and the
// order vector filled by walk_grid must reach up_counts unchanged, since it maps sorted times back
// to the caller's. A run that is too large yields a record with a skipped text, not an exception,
// whereas _walk raises.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double half_width1(double p, double n, double floor3) {
  const double v = p * (1.0 - p);
  const double w = 1.96 * std::sqrt((std::isnan(v) ? v : (v > 1e-12 ? v : 1e-12)) / n);
  return std::isnan(w) ? w : (w > floor3 ? w : floor3);
}

nb::object half_width(nb::handle p, nb::handle n) {
  Reals pp(p, "p");
  const double nn = real(n, "n");
  const double floor3 = qcore::py::div(3.0, nn);
  // The result takes the shape of p, while the loop runs over the flat data, so an input of more
  // dimensions keeps its layout.
  Reals out = Reals::empty(pp.array.attr("shape"));
  for (std::size_t i = 0; i < pp.size; ++i) out.data[i] = half_width1(pp.data[i], nn, floor3);
  return out.array;
}

// The walk's model from checked laws (the refusal
// "core.quillet.scale_power_out_of_range" where eta**beta overflows).
ql::WalkModel model_of(const Weibull& life, const Repair& repair, double q, bool operating, double mission) {
  // The fields are set by position, so this list must follow the member order of WalkModel;
  // several neighbours are doubles and a swap would still compile.
  return ql::WalkModel{ql::NextLife(life.beta, life.eta), repair.kind, repair.mean, repair.mu_log, repair.sigma_log,
                       q, operating, mission};
}

// The caller's times may be unsorted, but the counting needs them ascending, so order records
// where each sorted time came from. Times {10, 0, 5} give order {1, 2, 0} and t {0, 5, 10}.
ql::WalkGrid walk_grid(const std::vector<double>& grid, std::vector<std::size_t>& order) {
  order = qcore::npy::argsort(grid);
  ql::WalkGrid g;
  g.t.resize(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) g.t[i] = grid[order[i]];
  // The sort puts NaN last, as numpy's does, so the first NaN ends the usable times. Both t and
  // finite are set before prepare() is called on the grid.
  g.finite = 0;
  while (g.finite < g.t.size() && !std::isnan(g.t[g.finite])) ++g.finite;
  g.prepare();
  return g;
}

// Runs one walk on a generator, the GIL released.
ql::WalkResult run_walk(const qb::Generator& gen, const ql::WalkModel& model, std::size_t n, double cap,
                        const ql::WalkGrid* grid) {
  qcore::sf::load_table();  // before the generator's lock is taken
  // The callback runs without the GIL, so it may use only C++ data. It captures by reference,
  // which holds because the result is returned from this same call while the arguments are still
  // alive.
  return qb::draw_without_gil(gen, [&] {
    ql::WalkResult r;
    ql::walk(model, n, gen.rng(), cap, grid, r);
    return r;
  });
}

// Histories up at each grid time, in the caller's order.
std::vector<std::int64_t> up_counts(const ql::WalkResult& r, const std::vector<std::size_t>& order) {
  std::vector<std::int64_t> up(order.size());
  std::int64_t running = 0;
  for (std::size_t g = 0; g < order.size(); ++g) {
    // Each slot holds the starts and failures newly counted at that sorted time, so the running
    // difference is the number of histories up. With the order {1, 2, 0}, starts {100, 4, 6} and
    // fails {0, 7, 5} the sum runs 100, 97, 98, and up becomes {98, 100, 97} for the caller's
    // times 10, 0 and 5. The slots must be visited in sorted order; only the write goes through
    // order.
    running += r.starts_at[g] - r.fails_at[g];
    up[order[g]] = running;
  }
  return up;
}

// A caller's number as the texts show it: a Python int or float as given,
// anything else (a number of the caller's own class) by its float value, so
// that a format spec such as {:g} or {:,} always applies.
nb::object shown(nb::handle x, double value) {
  if (PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr())) return nb::borrow(x);
  return nb::float_(value);
}

// Sets *operating only when the text matches and leaves it alone otherwise, so the caller decides
// what an unknown clock means: walk_fn takes it as calendar, run_gates refuses it. The type check
// comes first because the borrow as nb::str does not convert.
bool is_clock(nb::handle clock, bool* operating) {
  if (!PyUnicode_Check(clock.ptr())) return false;
  nb::str s = nb::borrow<nb::str>(clock);
  if (s.equal(nb::str("operating"))) *operating = true;
  else if (s.equal(nb::str("calendar"))) *operating = false;
  else return false;
  return true;
}

// Unlike virtual_age_run it has no pilot and no budget: the cap is taken as given, and zero
// histories are allowed.
nb::tuple walk_fn(nb::handle beta, nb::handle eta, nb::handle law, nb::handle mean, nb::handle sigma_log, nb::handle q,
                  nb::handle clock, nb::handle mission, nb::handle n_hist, nb::handle rng, nb::handle cap,
                  nb::handle grid_t) {
  const long long n = qb::to_int(n_hist, "n_hist");
  if (n < 0) throw qcore::ValueError("n_hist must not be negative");
  if (n > kHistCap) refuse("core.quillet.histories_too_many", {nb::int_(kHistCap)});
  bool operating = true;
  if (!is_clock(clock, &operating)) operating = false;  // any other clock ages by calendar time
  const qb::Generator gen = qb::as_generator(rng);
  const double qv = restoration(q);
  const Repair repair = repair_of(law, mean, sigma_log);
  const Weibull life = weibull_law(beta, eta, true);
  const double T = mission_hours(mission);
  const ql::WalkModel model = model_of(life, repair, qv, operating, T);
  const std::vector<double> grid = report_grid(grid_t, T, true);
  std::vector<std::size_t> order;
  const ql::WalkGrid g = walk_grid(grid, order);
  const ql::WalkResult r = run_walk(gen, model, static_cast<std::size_t>(n), real(cap, "cap"), &g);
  if (r.overflow) {
    // The jump count becomes the exception's value as a Python int, so the caller can read how far
    // the walk had come.
    PyErr_SetObject(PyExc_OverflowError, nb::int_(r.jumps).ptr());
    throw nb::python_error();
  }
  std::vector<double> up(grid.size()), fails(r.n_fail.size());
  const std::vector<std::int64_t> u = up_counts(r, order);
  // Counts are turned into doubles because both arrays are returned as float arrays; whole numbers
  // up to 2^53 survive that exactly.
  for (std::size_t i = 0; i < u.size(); ++i) up[i] = static_cast<double>(u[i]);
  for (std::size_t i = 0; i < fails.size(); ++i) fails[i] = static_cast<double>(r.n_fail[i]);
  return nb::make_tuple(to_array(up), to_array(fails), nb::int_(r.jumps));
}

nb::object virtual_age_run(nb::handle beta, nb::handle eta, nb::handle law, nb::handle mean, nb::handle sigma_log,
                           nb::handle q, nb::handle clock, nb::handle mission, nb::handle n_hist, nb::handle seed,
                           nb::handle hours_yr, nb::handle grid_t, nb::handle jump_budget) {
  const Loaded& L = loaded();
  // Gates, in order: q, the clock, the histories; then the laws (a law that
  // no life or repair can be drawn from is never walked), the mission, the
  // hours per year, the report times (the walk follows the machine over
  // [0, mission] only) and the seed; all before anything is drawn.
  const double qv = restoration(q);
  bool operating = true;
  // n_hist is settled here, before the laws are looked at, and n is at least kNHistMin from now
  // on. The divisions by n and the standard deviation below rely on that.
  const std::size_t n = run_gates(clock, n_hist, &operating);
  const Repair repair = repair_of(law, mean, sigma_log);
  const Weibull life = weibull_law(beta, eta, true);
  const double T = mission_hours(mission);
  const ql::WalkModel model = model_of(life, repair, qv, operating, T);
  const double hy = hours_per_year(hours_yr);
  const std::vector<double> grid = report_grid(grid_t, T, true);
  nb::object seed_int = seed_of(seed);
  nb::dict v;
  v["q"] = q;
  v["clock"] = clock;
  v["n_hist"] = nb::int_(static_cast<long long>(n));
  v["seed"] = seed_int;
  v["grid_t"] = qb::to_pylist(grid);
  // The record is built before any walk with only its inputs filled in. Both skip paths return it
  // with just the skipped text added, and the answers are set at the very end, so a partly
  // finished run never shows in it.
  nb::object rec = make_record(L.run_cls, v);

  nb::object label = qb::tx("core.quillet.q_g_clock").attr("format")(shown(q, qv), clock);
  // The budget bounds the run's work: one above the hard cap is taken as the
  // cap (a run that needs more is skipped by name, as any run over its
  // budget), and one that is not a number is refused.
  double budget = real(jump_budget, "jump_budget");
  // A NaN budget would make est > budget false and let the run start without a limit from the
  // pilot, hence its own refusal.
  if (std::isnan(budget)) refuse_raw("core.quillet.jump_budget_must_be");
  nb::object budget_shown = shown(jump_budget, budget);
  if (budget > static_cast<double>(kJumpBudgetCap)) {
    budget = static_cast<double>(kJumpBudgetCap);
    // The text must name the limit that was really applied, so the shown number is replaced
    // together with the budget.
    budget_shown = nb::int_(kJumpBudgetCap);
  }
  // The pilot only estimates the work, so the run may go past the budget by a factor of four
  // before it is stopped.
  const double cap = 4.0 * budget;
  // Computed before the first draw because it can refuse a mission too short for the yearly rate;
  // the refusal then costs no simulation.
  const double per_yr = per_year(hy, T, budget, n);
  // The pilot's cap: the budget's share of the pilot's histories, truncated,
  // and at least 1 (a budget of 0 or below, however large, gives 1).
  const double pilot_share = 4.0 * budget * static_cast<double>(kPilotHist) / static_cast<double>(n);
  const double pilot_cap = pilot_share > 1.0 ? std::trunc(pilot_share) : 1.0;

  // The sum is made on Python integers, which have no upper limit, so a seed too large for 64 bits
  // still gets a correct successor.
  nb::object seed1 = nb::steal(PyNumber_Add(seed_int.ptr(), nb::int_(1).ptr()));
  if (!seed1.is_valid()) throw nb::python_error();
  const qb::Generator pilot_gen = qb::default_rng(seed1);
  // No grid is passed, since only the jump count matters here. The overflow flag need not be read:
  // a pilot stopped for passing its cap has more jumps than its share of four budgets, so the
  // estimate below exceeds the budget and the run is skipped.
  const ql::WalkResult pilot = run_walk(pilot_gen, model, static_cast<std::size_t>(kPilotHist), pilot_cap, nullptr);
  // Scales the pilot to the full run: 1,200 jumps in 300 histories become 120,000 in 30000.
  const double est = static_cast<double>(pilot.jumps) * static_cast<double>(n) / static_cast<double>(kPilotHist);
  // An estimate equal to the budget still runs.
  if (est > budget) {
    nb::setattr(rec, "skipped",
                qb::tx("core.quillet.method_run_skipped_expected").attr("format")(label, nb::float_(est), budget_shown));
    return rec;
  }

  std::vector<std::size_t> order;
  const ql::WalkGrid g = walk_grid(grid, order);
  // A fresh generator on the seed itself, so the run's draws do not depend on how many the pilot
  // used, and the same seed gives the same run.
  const qb::Generator gen = qb::default_rng(seed);
  const ql::WalkResult r = run_walk(gen, model, n, cap, &g);
  // The pilot can underestimate, so the real walk may still pass its cap. Its partial counts are
  // dropped, because histories cut short would bias the availability.
  if (r.overflow) {
    nb::setattr(rec, "skipped", qb::tx("core.quillet.method_run_skipped_the").attr("format")(label, budget_shown));
    return rec;
  }

  const std::vector<std::int64_t> up = up_counts(r, order);
  const double nd = static_cast<double>(n), floor3 = 3.0 / nd;
  nb::list grid_a, grid_half;
  // After the loop these keep the values of the last report time in the caller's order, which
  // become a_mission and half_mission.
  double a_last = kNaN, h_last = kNaN;
  for (std::size_t i = 0; i < up.size(); ++i) {
    a_last = static_cast<double>(up[i]) / nd;
    h_last = half_width1(a_last, nd, floor3);
    grid_a.append(nb::float_(a_last));
    grid_half.append(nb::float_(h_last));
  }
  std::int64_t total = 0;
  std::vector<double> counts(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The total is summed in whole numbers and is exact; the copy in doubles serves the standard
    // deviation.
    total += r.n_fail[i];
    counts[i] = static_cast<double>(r.n_fail[i]);
  }
  const double mean_f = static_cast<double>(total) / nd;
  // The 1.0 is the degree of freedom taken off, giving the sample deviation with divisor n - 1, as
  // suits a spread estimated around its own mean.
  const double sd = qcore::npy::std(counts, 1.0);
  nb::setattr(rec, "grid_a", grid_a);
  nb::setattr(rec, "grid_half", grid_half);
  nb::setattr(rec, "a_mission", nb::float_(a_last));
  nb::setattr(rec, "half_mission", nb::float_(h_last));
  // With 45,000 failures in 30000 histories the mean is 1.5, and a per_yr of 0.5 makes it 0.75
  // failures per year. The standard error of the mean, sd / sqrt(n), is scaled by the same factor.
  nb::setattr(rec, "fail_yr", nb::float_(mean_f * per_yr));
  nb::setattr(rec, "fail_yr_se", nb::float_(sd / std::sqrt(nd) * per_yr));
  nb::setattr(rec, "jumps", nb::int_(r.jumps));
  return rec;
}

// Kept at namespace scope so that the text behind the pointer given to nb::sig outlives def_walk.
std::string run_sig;

}  // namespace

// Outside the unnamed namespace, so other sources of the module can apply the same gates. The
// clock is judged before the histories, and operating is written only for a known clock.
std::size_t run_gates(nb::handle clock, nb::handle n_hist, bool* operating) {
  if (!is_clock(clock, operating)) refuse("core.quillet.unknown_aging_clock", {clock});
  const double nh = real(n_hist, "n_hist");
  // n_hist is read as a real, so 30000.0 is accepted and 30000.5 is not. NaN fails the negated >=,
  // but infinity passes it and equals its own trunc, which is why it has a test of its own.
  if (!(nh >= static_cast<double>(kNHistMin)) || std::isinf(nh) || std::trunc(nh) != nh)
    refuse_raw("core.quillet.histories_must_be_a");
  // The cap is checked while the number is still a double; casting one outside the range of size_t
  // would be undefined.
  if (nh > static_cast<double>(kHistCap)) refuse("core.quillet.histories_too_many", {nb::int_(kHistCap)});
  return static_cast<std::size_t>(nh);
}

nb::object seed_of(nb::handle seed) {
  // The seed stays a Python integer and is never narrowed to a C++ type, so large seeds keep all
  // their digits.
  nb::object seed_int = qb::int_object(seed, "seed");
  // numpy's seed sequences take whole numbers >= 0 only
  if (seed_int < nb::int_(0)) refuse("core.quillet.seed_must_be", {seed_int});
  return seed_int;
}

// The default seed and jump budget come from loaded(), which therefore has to be usable when the
// module registers its functions.
void def_walk(nb::module_& m) {
  const Loaded& L = loaded();
  m.def("_half_width", &half_width, "p"_a.none(), "n"_a.none(),
        nb::sig("def _half_width(p: float | numpy.typing.ArrayLike, n: float) -> numpy.ndarray"),
        "95 % half-width of a proportion with the rule-of-three floor: max(1.96 sqrt(max(p(1-p), 1e-12)/n), 3/n).");
  m.def("_walk", &walk_fn, "beta"_a.none(), "eta"_a.none(), "law"_a.none(), "mean"_a.none(), "sigma_log"_a.none(),
        "q"_a.none(), "clock"_a.none(), "mission"_a.none(), "n_hist"_a.none(), "rng"_a.none(), "cap"_a.none(),
        "grid_t"_a.none(),
        nb::sig("def _walk(beta: float, eta: float, law: str, mean: float, sigma_log: float, q: float, clock: str, "
                "mission: float, n_hist: int, rng: numpy.random.Generator, cap: float, "
                "grid_t: collections.abc.Sequence[float]) -> tuple[numpy.ndarray, numpy.ndarray, int]"),
        "The lockstep walk of n_hist histories on rng: (histories up at each grid time, failures before the\n"
        "mission per history, jumps). OverflowError(jumps) when the count passes cap. The laws, q, the\n"
        "mission and the grid (from 0 to the mission) are checked as virtual_age_run checks them.");
  // The signature is assembled at run time so that the two defaults printed in it are the very
  // objects used as defaults below. The 30000 and 8760.0 are plain text and must be kept in step
  // with kNHistDefault and the hours_yr default by hand.
  run_sig = "def virtual_age_run(beta: float, eta: float, law: str, mean: float, sigma_log: float, q: float, "
            "clock: str, mission: float, n_hist: int = 30000, seed: int = " +
            std::string(nb::repr(nb::handle(L.house_seed)).c_str()) +
            ", hours_yr: float = 8760.0, grid_t: numpy.typing.ArrayLike | None = None, jump_budget: int = " +
            std::string(nb::repr(nb::handle(L.jump_budget4)).c_str()) + ") -> quorvel.core.quillet.VirtualAgeRun";
  m.def("virtual_age_run", &virtual_age_run, "beta"_a.none(), "eta"_a.none(), "law"_a.none(), "mean"_a.none(),
        "sigma_log"_a.none(), "q"_a.none(), "clock"_a.none(), "mission"_a.none(), "n_hist"_a.none() = kNHistDefault,
        "seed"_a.none() = nb::handle(L.house_seed), "hours_yr"_a.none() = 8760.0, "grid_t"_a.none() = nb::none(),
        "jump_budget"_a.none() = nb::handle(L.jump_budget4), nb::sig(run_sig.c_str()),
        "Method 4: a seeded virtual-age (Kijima type I) simulation of a repairable machine.\n\n"
        "n_hist histories of a machine with a Weibull life run in lockstep over [0, mission]: each\n"
        "cycle draws the next life from the virtual age and a repair time; after a repair the\n"
        "virtual age grows by q times the life just lived (operating clock) or by that and the\n"
        "repair time (calendar clock). A pilot of PILOT_HIST histories on default_rng(seed + 1)\n"
        "estimates the run's jumps first; a run over its jump budget is skipped by name.\n\n"
        "Parameters\n----------\nbeta : float\n    Weibull shape.\neta : float\n    Weibull scale, hours.\n"
        "law : str\n    Repair law: \"exponential\", \"lognormal\" or \"fixed\".\nmean : float\n    Mean repair time, hours.\n"
        "sigma_log : float\n    Log-sigma of the lognormal law.\nq : float\n    Restoration factor, 0 (as good as new) to 1.\n"
        "clock : str\n    \"operating\" or \"calendar\".\nmission : float\n    Mission T, hours.\n"
        "n_hist : int\n    Histories, a whole number from 1000 to 10,000,000.\n"
        "seed : int\n    Seed of the run (the pilot uses seed + 1).\nhours_yr : float\n    Hours per year.\n"
        "grid_t : sequence of float or None\n    Times of A(t), from 0 to the mission; None gives 241 points from 0 to the mission.\n"
        "jump_budget : int\n    Events the run may simulate; the walk stops past four times it. A budget above\n"
        "    1,000,000,000 is taken as that hard cap.\n\n"
        "Returns\n-------\nVirtualAgeRun\n    A(t) with 95 % half-widths, failures per year with its standard error\n"
        "    and the jumps, or the record skipped by name with its answers empty.\n\n"
        "Raises\n------\nValueError\n    In this order, before anything is drawn: \"core.quillet.restoration_q_must_be\",\n"
        "    \"core.quillet.unknown_aging_clock\", \"core.quillet.histories_must_be_a\",\n"
        "    \"core.quillet.histories_too_many\" (above 10,000,000 histories); the repair law's refusals\n"
        "    (\"core.quillet.unknown_repair_law\", \"core.quillet.repair_mean_must_be\" for a mean that is not\n"
        "    a finite number > 0, \"core.quillet.lognormal_must_be_a\" for a lognormal sigma_log that is\n"
        "    not one, \"core.quillet.lognormal_sigma_out_of_range\"); the Weibull law's\n"
        "    (\"core.quillet.weibull_shape_must_be\", \"core.quillet.weibull_scale_must_be\": not a finite\n"
        "    number > 0); \"core.quillet.mission_must_be\"; \"core.quillet.scale_power_out_of_range\" where\n"
        "    eta**beta passes the range of floats; \"core.quillet.hours_per_year_must_be\";\n"
        "    \"core.quillet.report_times_empty\", \"core.quillet.report_times_must_be\" (a time that is not\n"
        "    finite) and \"core.quillet.report_times_within\" (a time outside [0, mission], where the walk\n"
        "    has no answer); \"core.quillet.seed_must_be\" (a seed below 0);\n"
        "    \"core.quillet.jump_budget_must_be\" for a budget that is not a number; and\n"
        "    \"core.quillet.mission_too_short_per_year\" for a mission so short that hours_yr / mission,\n"
        "    times the most failures a history can count within the budget (4 * budget / n_hist),\n"
        "    passes the range of floats.\n"
        "TypeError\n    For a seed that is not an int.\n"
        "ZeroDivisionError\n    For beta = 0, with the text of \"core.quillet.weibull_shape_must_be\".");
}

}  // namespace quillet_bind
