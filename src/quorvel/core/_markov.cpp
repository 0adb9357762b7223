// quorvel.core._markov: the numerical core of the Markov solver
// (quorvel.core.markov), which checks the chain and builds the records in
// Python. The steady state and the transient run in C++ with the GIL
// released and answer Ctrl-C (qcore/markov).
#include "bind/bind.hpp"
#include "qcore/markov/chain.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::tuple solve(nb::handle q, nb::handle n_states, nb::handle mission) {
  const std::vector<double> qv = qb::to_reals(q, "q");
  const long long n = qb::to_int(n_states, "n");
  if (n < 1 || static_cast<unsigned long long>(n) * static_cast<unsigned long long>(n) != qv.size())
    throw qcore::ValueError("q must hold n * n rates");
  const double t = qb::to_real(mission, "mission");
  qcore::markov::ChainSolution s;
  {
    nb::gil_scoped_release unlocked;
    s = qcore::markov::solve_chain(qv, static_cast<std::size_t>(n), t);
  }
  return nb::make_tuple(qb::to_pylist(s.pi), qb::to_pylist(s.p_t), nb::int_(s.squarings));
}

}  // namespace

NB_MODULE(_markov, m) {
  qb::init_module(m);
  m.def("solve", &solve, "q"_a.none(), "n"_a.none(), "mission"_a.none(),
        nb::sig("def solve(q: collections.abc.Sequence[float], n: int, mission: float) -> "
                "tuple[list[float], list[float], int]"),
        "Steady state and transient of a chain from its generator.\n\n"
        "Parameters\n----------\nq : sequence of float\n    The generator, n * n rates row by row (rows sum to 0).\n"
        "n : int\n    Number of states.\nmission : float\n    Time of the transient, hours.\n\n"
        "Returns\n-------\ntuple\n    (steady state, first row of expm(Q mission), squarings of the exponential).");
}
