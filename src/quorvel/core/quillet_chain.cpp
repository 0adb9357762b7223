// The Erlang-stage chain of quorvel.core.quillet: the chain's labels and
// transitions, the Markov solver's steady state, and the transient
// p0 * expm(Q t) on a grid by the solver's own matrix exponential
// (qcore/markov), one per grid time.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "qcore/markov/chain.hpp"
#include "quorvel/core/quillet_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace quillet_bind {
namespace {

// An int argument checked against [lo, hi]: the value, or nullopt when it is
// out of range (also beyond 64 bits). Anything but an int is a TypeError.
std::optional<long long> int_within(nb::handle h, const char* what, long long lo, long long hi) {
  if (!qb::is_int(h)) throw qcore::TypeError(std::string(what) + " must be an integer, not " +
                                             nb::type_name(h.type()).c_str());
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

ChainGates chain_gates(nb::handle k_, nb::handle j_, nb::handle sigma_, nb::handle rho_) {
  ChainGates g;
  const auto kk = int_within(k_, "k", 1, kKMax);
  if (!kk) refuse("core.quillet.stages_k_must_be", {nb::int_(kKMax)});
  g.k = *kk;
  const auto jj = int_within(j_, "j", 1, g.k);
  if (!jj) refuse("core.quillet.repair_destination_must_be", {nb::int_(g.k)});
  g.j = *jj;
  g.armed = !sigma_.is_none() || !rho_.is_none();
  if (g.armed) {
    if (sigma_.is_none() || rho_.is_none()) refuse_raw("core.quillet.detection_and_pm_rates");
    g.sigma = real(sigma_, "sigma");
    g.rho = real(rho_, "rho");
    if (!(g.sigma > 0.0 && g.rho > 0.0 && std::isfinite(g.sigma) && std::isfinite(g.rho)))
      refuse_raw("core.quillet.detection_and_pm_rates");
  }
  return g;
}

namespace {

nb::object stage_chain(nb::handle k_, nb::handle mttf_, nb::handle mu_, nb::handle mission, nb::handle hours_yr,
                       nb::handle j_, nb::handle sigma_, nb::handle rho_, nb::handle grid_t, nb::handle source_desc) {
  const Loaded& L = loaded();
  // Gates, in order.
  const ChainGates gates = chain_gates(k_, j_, sigma_, rho_);
  const long long k = gates.k, j = gates.j;
  const bool armed = gates.armed;
  const double sigma = gates.sigma, rho = gates.rho;
  // nu = k / mttf, named by the caller's mttf: 0 divides by zero, and a
  // mean below 0, infinite or NaN (or one so small that the rate overflows)
  // would give a rate the solver could only name by its own value, or none.
  const double mttf = real(mttf_, "mttf");
  if (mttf == 0.0) zero_division("core.quillet.mean_up_time_must_be", nb::float_(mttf));
  if (!(mttf > 0.0 && std::isfinite(mttf))) refuse("core.quillet.mean_up_time_must_be", {nb::float_(mttf)});
  const double nu = static_cast<double>(k) / mttf;
  if (std::isinf(nu)) refuse("core.quillet.stage_rate_out_of_range", {nb::int_(k), nb::float_(mttf)});
  // The repair rate: a machine never repaired (0), or repaired at a rate
  // that is not a finite number, has no repair law.
  const double mu = real(mu_, "mu");
  if (!(mu > 0.0 && std::isfinite(mu))) refuse("core.quillet.repair_rate_must_be", {nb::float_(mu)});
  // The caller's report times, checked before the solver runs; the page grid
  // of the mission once the solver has taken the mission.
  std::vector<double> grid;
  if (!grid_t.is_none()) grid = report_grid(grid_t, 0.0);

  // Labels from the catalogue as it stands now; they index the generator, so
  // they must be distinct.
  nb::object stage_tmpl = qb::tx("core.quillet.stage_n");
  nb::list states;
  for (long long i = 1; i <= k; ++i) states.append(stage_tmpl.attr("format")(i));
  states.append(qb::tx("core.quillet.down_repair"));
  if (armed) states.append(nb::str("PM"));
  const std::size_t n = nb::len(states);
  {
    nb::dict seen;
    for (nb::handle label : states) {
      if (seen.contains(label)) refuse("core.quillet.stage_labels_not_distinct", {label});
      seen[label] = nb::none();
    }
  }
  const std::size_t F = static_cast<std::size_t>(k), PM = F + 1;

  struct Arrow {
    std::size_t from, to;
    double rate;
  };
  std::vector<Arrow> arrows;
  for (std::size_t i = 0; i + 1 < F; ++i) arrows.push_back({i, i + 1, nu});
  arrows.push_back({F - 1, F, nu});
  arrows.push_back({F, static_cast<std::size_t>(j - 1), mu});
  if (armed) {
    arrows.push_back({F - 1, PM, sigma});
    arrows.push_back({PM, 0, rho});
  }
  nb::list transitions;
  for (const Arrow& a : arrows) transitions.append(nb::make_tuple(states[a.from], states[a.to], a.rate));
  nb::list up_states;
  for (std::size_t i = 0; i < F; ++i) up_states.append(states[i]);

  nb::object chain = nb::getattr(nb::handle(L.module), "solve_chain")(states, transitions, up_states, mission,
                                                                       hours_yr, "source_desc"_a = source_desc);

  // The generator: rates of repeated pairs add, each diagonal entry is minus
  // the sum of its row.
  std::vector<double> Q(n * n, 0.0);
  for (const Arrow& a : arrows) Q[a.from * n + a.to] += a.rate;
  for (std::size_t r = 0; r < n; ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < n; ++c) s += Q[r * n + c];
    Q[r * n + r] = -s;
  }

  if (grid_t.is_none()) grid = page_grid(real(mission, "mission"));
  // Each exponential squares once per doubling of (fastest exit rate x |t|),
  // which the solver's cap bounds for the mission: the report times too.
  double lam = 0.0;
  for (std::size_t r = 0; r < n; ++r) lam = std::max(lam, -Q[r * n + r]);
  for (double t : grid)
    if (!(lam * std::fabs(t) <= L.max_transitions))
      refuse("core.quillet.report_time_too_long",
             {nb::float_(lam * std::fabs(t)), nb::float_(t), nb::float_(L.max_transitions)});
  // p(t) = p0 expm(Q t) with p0 = e_1: the first row of each exponential,
  // computed afresh for each time (in C++, without the GIL: no BLAS threads
  // spinning over matrices of a few states).
  std::vector<std::vector<double>> rows;
  {
    nb::gil_scoped_release unlocked;
    rows = qcore::markov::transient_rows(Q, n, grid);
  }
  // A: the stages' probability, from the smaller side (within [0, 1])
  std::vector<char> up(n, 0);
  std::fill(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(F), 1);
  nb::list grid_a, grid_p;
  for (const std::vector<double>& row : rows) {
    grid_p.append(qb::to_pylist(row));
    grid_a.append(nb::float_(qcore::markov::up_probability(row, up)));
  }

  nb::dict pi;
  nb::object chain_pi = chain.attr("pi");
  pi.update(chain_pi);
  const double pi_k = real(chain_pi[states[F - 1]], "pi");
  const double hy = real(hours_yr, "hours_yr");
  nb::dict v;
  v["k"] = nb::int_(k);
  v["nu"] = nb::float_(nu);
  v["j"] = nb::int_(j);
  v["sigma"] = armed ? nb::object(nb::float_(sigma)) : nb::none();
  v["rho"] = armed ? nb::object(nb::float_(rho)) : nb::none();
  v["states"] = states;
  v["pi"] = pi;
  v["a_inf"] = nb::float_(real(chain.attr("a_inf"), "a_inf"));
  v["fail_yr"] = nb::float_(pi_k * nu * hy);
  v["pm_yr"] = nb::float_(armed ? pi_k * sigma * hy : 0.0);
  v["grid_t"] = qb::to_pylist(grid);
  v["grid_a"] = grid_a;
  v["grid_p"] = grid_p;
  v["chain"] = chain;
  return make_record(L.stage_chain_cls, v);
}

std::string chain_sig;

}  // namespace

void def_chain(nb::module_& m) {
  const Loaded& L = loaded();
  chain_sig = "def stage_chain(k: int, mttf: float, mu: float, mission: float, hours_yr: float, j: int = 1, "
              "sigma: float | None = None, rho: float | None = None, grid_t: numpy.typing.ArrayLike | None "
              "= None, source_desc: str = " +
              std::string(nb::repr(nb::handle(L.erlang_default)).c_str()) + ") -> quorvel.core.quillet.StageChain";
  m.def("stage_chain", &stage_chain, "k"_a.none(), "mttf"_a.none(), "mu"_a.none(), "mission"_a.none(),
        "hours_yr"_a.none(), "j"_a.none() = 1, "sigma"_a.none() = nb::none(), "rho"_a.none() = nb::none(),
        "grid_t"_a.none() = nb::none(), "source_desc"_a.none() = nb::handle(L.erlang_default),
        nb::sig(chain_sig.c_str()),
        "Method 2: the Erlang-stage availability chain of a wearing machine.\n\n"
        "The up time is k exponential stages U1 -> ... -> Uk of rate nu = k/mttf; Uk fails into\n"
        "the down state F, and repair at rate mu returns the machine to stage Uj. With sigma and\n"
        "rho, detection of the worn stage Uk leads to a maintenance state PM at rate sigma, and\n"
        "maintenance returns the machine to U1 at rate rho. The Markov solver gives the steady\n"
        "state; the transient p0 * expm(Q t) from U1 is computed on the grid by the solver's\n"
        "exponential, each state's probability to its relative digits, and A(t) from the\n"
        "smaller side (the stages' sum, or 1 minus the down states' where that is smaller).\n\n"
        "Parameters\n----------\nk : int\n    Number of stages, 1 to K_MAX (100).\n"
        "mttf : float\n    Mean up time, hours (finite, > 0).\nmu : float\n    Repair rate, per hour (finite, > 0).\n"
        "mission : float\n    Mission time, hours (passed to the solver).\nhours_yr : float\n    Hours per year.\n"
        "j : int\n    Stage to which a repair returns the machine, 1 to k.\n"
        "sigma : float or None\n    Detection rate of Uk, per hour; arms maintenance with rho.\n"
        "rho : float or None\n    Maintenance completion rate, per hour.\n"
        "grid_t : sequence of float or None\n    Transient times, hours (finite, >= 0); None gives 241 points from 0 to the mission.\n"
        "source_desc : str\n    Description of the chain's source, passed to the solver.\n\n"
        "Returns\n-------\nStageChain\n    The chain, its steady state, transient and figures per year.\n\n"
        "Raises\n------\nValueError\n    In this order, before the solver runs: \"core.quillet.stages_k_must_be\" for k\n"
        "    outside 1..100, \"core.quillet.repair_destination_must_be\" for j outside 1..k,\n"
        "    \"core.quillet.detection_and_pm_rates\" when maintenance is armed without both rates finite\n"
        "    and > 0, \"core.quillet.mean_up_time_must_be\" for an mttf below 0, infinite or NaN,\n"
        "    \"core.quillet.stage_rate_out_of_range\" for an mttf so small that k/mttf overflows,\n"
        "    \"core.quillet.repair_rate_must_be\" for a mu that is not a finite number > 0, and\n"
        "    \"core.quillet.report_times_empty\" or \"core.quillet.report_times_must_be\" for a grid_t\n"
        "    without times or with a time that is not a finite number >= 0; then\n"
        "    \"core.quillet.stage_labels_not_distinct\" when the catalogue's labels coincide, the\n"
        "    solver's own refusals (among them a mission or hours per year that is not a finite number\n"
        "    > 0), and \"core.quillet.report_time_too_long\" for a time in which the fastest state would\n"
        "    make more transitions than the solver's MAX_TRANSITIONS.\n"
        "ZeroDivisionError\n    For mttf = 0, with the text of \"core.quillet.mean_up_time_must_be\".\n"
        "TypeError\n    For k or j that are not integers.");
}

// Defined by the binding files of the later methods.
}  // namespace quillet_bind
