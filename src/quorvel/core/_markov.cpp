// quorvel.core._markov: the numerical core of the Markov solver
// (quorvel.core.markov), which checks the chain and builds the records in
// Python. The steady state and the transient, and Method 1 of the wear-out
// machine, run in C++ with the GIL released and answer Ctrl-C (qcore/markov).
#include "bind/bind.hpp"
#include "qcore/markov/chain.hpp"
#include "qcore/markov/method1.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Turns the Python arguments into plain vectors and numbers, solves without the GIL, then builds
// the result tuple once the lock is back. The steady and the mission availability are read from
// the same mask of up states, applied to the two distributions of one solution.
nb::tuple solve(nb::handle q, nb::handle n_states, nb::handle mission, nb::handle up_states) {
  const std::vector<double> qv = qb::to_reals(q, "q");
  const long long n = qb::to_int(n_states, "n");
  // The sign is tested first because the product is taken unsigned: n = -2 would wrap round to 4
  // and match a q of four rates.
  if (n < 1 || static_cast<unsigned long long>(n) * static_cast<unsigned long long>(n) != qv.size())
    throw qcore::ValueError("q must hold n * n rates");
  const double t = qb::to_real(mission, "mission");
  // One flag per state, so an index given twice counts once and the order of the indices is
  // irrelevant. With n = 3 and up = [2, 0, 2] the mask is 1, 0, 1; an empty iterable leaves all
  // flags at 0.
  std::vector<char> up(static_cast<std::size_t>(n), 0);
  for (nb::handle i : up_states) {
    const long long k = qb::to_int(i, "up");
    // Must precede the write below, which indexes the mask unchecked; a negative index is refused,
    // not counted from the end as Python would.
    if (k < 0 || k >= n) throw qcore::ValueError("up states must be indices of states");
    up[static_cast<std::size_t>(k)] = 1;
  }
  // Declared outside the unlocked block so that the results outlive it.
  qcore::markov::ChainSolution s;
  double a_inf = 0.0, a_t = 0.0;
  {
    // No Python object may be touched until this scope closes; the destructor takes the GIL back,
    // also when the solver throws.
    nb::gil_scoped_release unlocked;
    s = qcore::markov::solve_chain(qv, static_cast<std::size_t>(n), t);
    a_inf = qcore::markov::up_probability(s.pi, up);
    a_t = qcore::markov::up_probability(s.p_t, up);
  }
  return nb::make_tuple(qb::to_pylist(s.pi), qb::to_pylist(s.p_t), nb::int_(s.squarings), nb::float_(a_inf),
                        nb::float_(a_t));
}

// Follows the same pattern as solve: convert under the GIL, compute on C++ data without it,
// convert back.
nb::list method1(nb::handle beta, nb::handle eta, nb::handle mttr, nb::handle grid) {
  const double b = qb::to_real(beta, "beta"), e = qb::to_real(eta, "eta"), r = qb::to_real(mttr, "mttr");
  const std::vector<double> g = qb::to_reals(grid, "grid");
  std::vector<double> a;
  {
    nb::gil_scoped_release unlocked;
    a = qcore::markov::method1(b, e, r, g);
  }
  return qb::to_pylist(a);
}

}  // namespace

NB_MODULE(_markov, m) {
  qb::init_module(m);
  // The none() marks let None through nanobind's own argument check, so the converters in solve
  // receive it and can refuse it under the argument's name.
  m.def("solve", &solve, "q"_a.none(), "n"_a.none(), "mission"_a.none(), "up"_a.none(),
        nb::sig("def solve(q: collections.abc.Sequence[float], n: int, mission: float, "
                "up: collections.abc.Iterable[int]) -> tuple[list[float], list[float], int, float, float]"),
        "Steady state and transient of a chain from its generator.\n\n"
        "Parameters\n----------\nq : sequence of float\n    The generator, n * n rates row by row (rows sum to 0).\n"
        "n : int\n    Number of states.\nmission : float\n    Time of the transient, hours.\n"
        "up : iterable of int\n    Indices of the up states.\n\n"
        "Returns\n-------\ntuple\n    (steady state, first row of expm(Q mission), squarings of the exponential,\n"
        "    steady and mission availability: each the up states' probability from the smaller side, the\n"
        "    up states' sum or 1 minus the others', so within [0, 1]).");
  m.def("method1", &method1, "beta"_a.none(), "eta"_a.none(), "mttr"_a.none(), "grid"_a.none(),
        nb::sig("def method1(beta: float, eta: float, mttr: float, grid: collections.abc.Sequence[float]) -> "
                "list[float]"),
        "Method 1 of the wear-out machine on a grid of times.\n\n"
        "A' = (1 - A)/mttr - lambda(t) A from A(0) = 1, lambda the Weibull hazard (its integral\n"
        "taken from 0 exactly, with no floor, for a shape below 1 too),\n"
        "solved step by step in closed form up to one integral per step.\n\n"
        "Parameters\n----------\nbeta, eta : float\n    Weibull shape and scale (hours), finite and > 0.\n"
        "mttr : float\n    Mean time to repair, hours, finite and > 0.\n"
        "grid : sequence of float\n    Ascending times from 0, hours.\n\n"
        "Returns\n-------\nlist of float\n    A at each time of the grid.");
}
