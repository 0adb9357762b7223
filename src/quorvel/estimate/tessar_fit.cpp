// The profile fit at a fixed restoration factor, and the joint fit of
// (beta, eta, q) with its record and inference.
#include <cmath>

#include "qcore/tessar/profile.hpp"
#include "quorvel/estimate/tessar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ts = qcore::tessar;

namespace tessar_bind {

namespace {

nb::tuple point_py(const ts::ProfilePoint& p) { return nb::make_tuple(p.beta, p.eta, p.loglik); }

ts::ProfilePoint run_profile(const ts::Fleet& f, double q, bool one, std::array<double, 2> start) {
  return guarded([&] {
    nb::gil_scoped_release unlocked;
    return ts::profile_fit(f, q, one, start);
  });
}

nb::tuple profile_fit_py(nb::handle fleet, nb::handle q, nb::handle kijima, nb::handle start) {
  const ts::Fleet& f = fleet_of(fleet).fleet;
  const double qq = qb::to_real(q, "q");
  const bool one = kijima_one(kijima);
  std::vector<double> s = qb::to_reals(start, "start");
  if (s.size() != 2) throw qcore::ValueError("start must be a pair (ln beta, ln eta)");
  return point_py(run_profile(f, qq, one, {s[0], s[1]}));
}

nb::tuple start_py(nb::handle fleet) {
  auto s = ts::profile_start(fleet_of(fleet).fleet);
  return nb::make_tuple(s[0], s[1]);
}

// q of the fixed-q fit: an int or float by Python type (a bool counts as an
// int), within [0, 1]; NaN fails.
double restoration_arg(nb::handle q) {
  const auto refuse = [] { raise_refusal(qcore::Refusal::unformatted("estimate.tessar.restoration_q_must_be")); };
  if (PyBool_Check(q.ptr())) return q.ptr() == Py_True ? 1.0 : 0.0;
  if (PyLong_Check(q.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(q.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || v < 0 || v > 1) refuse();
    return static_cast<double>(v);
  }
  if (!PyFloat_Check(q.ptr())) refuse();
  const double v = PyFloat_AsDouble(q.ptr());
  if (!(0.0 <= v && v <= 1.0)) refuse();
  return v;
}

nb::tuple fit_fixed_q(nb::handle units, nb::handle q, nb::handle kijima) {
  gate_kijima(kijima);
  const double qq = restoration_arg(q);
  nb::object fleet = prepare(units, true);
  const ts::Fleet& f = fleet_of(fleet).fleet;
  return point_py(run_profile(f, qq, kijima_one(kijima), ts::profile_start(f)));
}

}  // namespace

void register_fit(nb::module_& m) {
  m.def("_profile_fit", &profile_fit_py, "fleet"_a.none(), "q"_a.none(), "kijima"_a.none(), "start"_a.none(),
        nb::sig("def _profile_fit(fleet: _Fleet, q: float, kijima: str, start: collections.abc.Sequence[float], /) "
                "-> tuple[float, float, float]"),
        "The profile point at q: (beta, eta, loglik) maximising the fleet likelihood\n"
        "from start = (ln beta, ln eta); the non-convergence text when no admissible\n"
        "optimum is reached.");
  m.def("_start", &start_py, "fleet"_a.none(), nb::sig("def _start(fleet: _Fleet) -> tuple[float, float]"),
        "(0.0, ln eta0), eta0 the observed hours per event (at least 1e-6).");
  m.def("fit_tessar_fixed_q", &fit_fixed_q, "units"_a.none(), "q"_a.none(), "kijima"_a.none() = "I",
        nb::sig("def fit_tessar_fixed_q(units: collections.abc.Mapping[typing.Any, tuple[collections.abc.Sequence[float], "
                "float]], q: float, kijima: str = 'I') -> tuple[float, float, float]"),
        "Maximum-likelihood Weibull shape and scale of a fleet at a fixed restoration factor.\n\n"
        "Each unit's life law is H(t) = (t/eta)**beta run on a virtual age that every\n"
        "repair moves by Kijima's rule (type I: V + q X; type II: q (V + X), X the run just\n"
        "ended). At q = 0 this is the pooled Weibull fit of the inter-failure times with\n"
        "each unit's censored tail (renewal); at q = 1 the power-law process (minimal\n"
        "repair). The search runs on (ln beta, ln eta): Nelder-Mead, then a BFGS polish.\n\n"
        "Parameters\n----------\nunits : mapping\n"
        "    Unit id -> (cumulative operating hours of each failure, in order;\n"
        "    observation end in operating hours).\n"
        "q : float\n    Restoration factor in [0, 1] (an int or a float; True and False count as 1 and 0).\n"
        "kijima : str\n    \"I\" or \"II\".\n\n"
        "Returns\n-------\ntuple of float\n    (beta, eta, loglik): the fit and the fleet log-likelihood there.\n\n"
        "Raises\n------\nValueError\n"
        "    For a Kijima type other than \"I\" and \"II\"; for a q that is not a number in\n"
        "    [0, 1]; for an event log refused by the data gates (times not increasing,\n"
        "    an observation end before the last event, too few units or events, no repeat\n"
        "    failure); when the search reaches no admissible optimum.");
}

}  // namespace tessar_bind
