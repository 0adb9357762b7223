// The profile fit at a fixed restoration factor, and the joint fit of
// (beta, eta, q) with its record and inference.
#include <cmath>

#include "qcore/tessar/joint.hpp"
#include "qcore/tessar/profile.hpp"
#include "quorvel/estimate/tessar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ts = qcore::tessar;

namespace tessar_bind {

namespace {

nb::tuple point_py(const ts::ProfilePoint& p) { return nb::make_tuple(p.beta, p.eta, p.loglik); }

// Both fixed-q entry points end here. The lock release lives inside the lambda, so it is undone
// when the lambda returns or throws, and guarded has the interpreter lock again by the time it
// sees the result or the exception. Between those points no Python object may be touched, which is
// why the callers convert q, the type flag and the start to plain C++ values first.
ts::ProfilePoint run_profile(const ts::Fleet& f, double q, bool one, std::array<double, 2> start) {
  return guarded([&] {
    nb::gil_scoped_release unlocked;
    return ts::profile_fit(f, q, one, start);
  });
}

// The low-level entry takes a fleet that is already packed and a start chosen by the caller. It
// makes no range test of q itself, unlike fit_fixed_q, which sends q through restoration_arg.
nb::tuple profile_fit_py(nb::handle fleet, nb::handle q, nb::handle kijima, nb::handle start) {
  const ts::Fleet& f = fleet_of(fleet).fleet;
  const double qq = qb::to_real(q, "q");
  const bool one = kijima_one(kijima);
  std::vector<double> s = qb::to_reals(start, "start");
  // Tested before s[0] and s[1] are read below; a shorter sequence would be indexed past its end.
  if (s.size() != 2) throw qcore::ValueError("start must be a pair (ln beta, ln eta)");
  return point_py(run_profile(f, qq, one, {s[0], s[1]}));
}

// Hands out the same start that fit_fixed_q uses, as a pair that can go straight back in as the
// start of profile_fit_py.
nb::tuple start_py(nb::handle fleet) {
  auto s = ts::profile_start(fleet_of(fleet).fleet);
  return nb::make_tuple(s[0], s[1]);
}

// q of the fixed-q fit: an int or a float (numpy's integer and floating
// scalars included; a bool counts as an int, 0 or 1), within [0, 1]; NaN
// fails.
double restoration_arg(nb::handle q) {
  // this fit looks its text up at the call (the forward card uses the text
  // fixed at import)
  const auto refuse = [] {
    nb::object text = qb::tx("estimate.tessar.restoration_q_must_be");
    // The error has to be set before the throw, because nb::python_error takes over whatever
    // Python error is pending when it is constructed.
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
  };
  // Taken ahead of the integer branch because Python's bool is a subclass of int; True gives 1.0
  // and False 0.0 with no further test.
  if (qb::is_bool(q)) return qb::truth(q) ? 1.0 : 0.0;
  if (qb::is_int(q)) {
    nb::object i = qb::int_object(q, "q");
    int overflow = 0;
    // An integer too large for long long sets the overflow flag and raises no Python error. So q =
    // 2**70 reaches the refusal two lines down and gets the same text as q = 2, not an
    // OverflowError.
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is both a legal result and the failure mark of the conversion, and a pending error tells
    // them apart. A plain q = -1 has none, passes here and is refused by the range test that
    // follows.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || v < 0 || v > 1) refuse();
    return static_cast<double>(v);
  }
  // Stops whatever is not a number before to_real could try to convert it, so the caller reads the
  // message about q and not one about a conversion.
  if (!tessar_bind::is_number(q)) refuse();
  const double v = qb::to_real(q, "q");
  // Written as the negation of the accepted range because comparisons with NaN are false: NaN
  // makes the inner test false and is refused, while a test for v < 0 or v > 1 would let it
  // through. Both ends, 0.0 and 1.0, are accepted.
  if (!(0.0 <= v && v <= 1.0)) refuse();
  return v;
}

// The order of the steps decides which fault is reported when several arguments are bad: the
// Kijima type, then q, then the event log. The local fleet object owns the data behind f, so it
// must stay in scope until run_profile has returned, the more so as the interpreter lock is
// released meanwhile.
nb::tuple fit_fixed_q(nb::handle units, nb::handle q, nb::handle kijima) {
  gate_kijima(kijima);
  const double qq = restoration_arg(q);
  nb::object fleet = prepare(units, true);
  const ts::Fleet& f = fleet_of(fleet).fleet;
  return point_py(run_profile(f, qq, kijima_one(kijima), ts::profile_start(f)));
}

// The TessarFit class, empty until register_fit fills it at import. A handle does not count
// references, so the one reference released into it is kept for the life of the process and no
// destructor touches Python at shutdown.
nb::handle fit_cls;

// ci: an int or a float (numpy's integer and floating scalars included; a
// bool counts as an int) strictly between 0 and 1.
double level_arg(nb::handle ci) {
  const auto refuse = [] { raise_refusal(qcore::Refusal::unformatted("estimate.tessar.confidence_level_must_be")); };
  if (qb::is_bool(ci)) refuse();  // 0 or 1, never strictly inside
  if (qb::is_int(ci)) refuse();   // no integer lies strictly between 0 and 1
  if (!is_number(ci)) refuse();
  const double v = qb::to_real(ci, "ci");
  // The range is open, so 0.0 and 1.0 are refused as well as what lies outside, and NaN fails both
  // comparisons and is refused too.
  if (!(0.0 < v && v < 1.0)) refuse();
  return v;
}

nb::object pair(const std::pair<double, double>& p) { return nb::make_tuple(p.first, p.second); }

// Goes through Python's own format, so the digits are those a Python caller gets from the same
// value: 0.5 becomes "0.500". The result is text, ready to drop into a message template.
nb::object fmt3(double x) { return nb::module_::import_("builtins").attr("format")(x, ".3f"); }

// Checks the arguments and the log, runs the joint fit on the packed fleet, then collects the
// result as keyword arguments for the record class. The Kijima type is judged before the level and
// the level before the log, so a call with several faults reports them in that order.
nb::object fit_tessar(nb::handle units, nb::handle kijima, nb::handle ci) {
  gate_kijima(kijima);
  const double level = level_arg(ci);
  nb::object fleet = prepare(units, true);
  FleetBox& box = fleet_of(fleet);
  const bool one = kijima_one(kijima);
  // The search runs without the interpreter lock, so the lambda may use nothing but C++ values:
  // the packed fleet, the type flag and the level. The local fleet object keeps box alive
  // meanwhile. Everything after this statement builds Python objects and needs the lock, which is
  // back once the lambda has ended.
  ts::JointFit j = guarded([&] {
    nb::gil_scoped_release unlocked;
    return ts::fit_joint(box.fleet, one, level);
  });
  // The keys have to match the field names listed in register_fit, since the dictionary is
  // unpacked into the constructor at the end. The steps below set 35 of the 36 fields and leave
  // out bayes, which takes its default None.
  nb::dict kw;
  kw["kijima"] = kijima;
  kw["beta"] = j.beta;
  kw["eta"] = j.eta;
  kw["q"] = j.q;
  kw["loglik"] = j.loglik;
  kw["ci_level"] = level;
  kw["se_lnbeta"] = j.se_lnbeta;
  kw["se_lneta"] = j.se_lneta;
  kw["se_beta"] = j.se_beta;
  kw["se_eta"] = j.se_eta;
  kw["ci_beta"] = pair(j.ci_beta);
  kw["ci_eta"] = pair(j.ci_eta);
  kw["q_lo"] = j.q_lo;
  kw["q_hi"] = j.q_hi;
  // The rounded ends, while q_lo and q_hi above keep the unrounded ones. The caution text below
  // quotes these same rounded ends, so the message and the field agree.
  kw["q_interval"] = nb::make_tuple(j.lo3, j.hi3);
  kw["q_width"] = j.q_width;
  // The message is built only when the fit raises the flag; otherwise the field is None, so a
  // caller can test it directly. The template is filled by name with lo, hi and q, each already
  // formatted to three decimals.
  if (j.caution) {
    nb::dict f;
    f["lo"] = fmt3(j.lo3);
    f["hi"] = fmt3(j.hi3);
    f["q"] = fmt3(j.q);
    kw["caution"] = text("estimate.tessar.the_data_cannot_pin").attr("format")(**f);
  } else {
    kw["caution"] = nb::none();
  }
  nb::list profile;
  for (const auto& p : j.profile) profile.append(pair(p));
  kw["profile"] = profile;
  kw["cutoff"] = j.cutoff;
  kw["lr_renewal"] = j.lr_renewal;
  kw["p_renewal"] = j.p_renewal;
  kw["lr_minimal"] = j.lr_minimal;
  kw["p_minimal"] = j.p_minimal;
  // A negative value means that q was not taken on a boundary, and both fields become None.
  // Otherwise 0 gives "0" and another value "1", and the same string goes into the field and into
  // the note.
  if (j.boundary >= 0) {
    nb::str b(j.boundary == 0 ? "0" : "1");
    kw["boundary"] = b;
    kw["boundary_note"] = text("estimate.tessar.lr_test_at_the").attr("format")("b"_a = b);
  } else {
    kw["boundary"] = nb::none();
    kw["boundary_note"] = nb::none();
  }
  nb::dict ages;
  // The ages come as a bare vector, so they are matched to ids by position. This relies on v_end
  // having the order of box.ids, the order in which read_log took the units from the mapping.
  std::size_t i = 0;
  for (nb::handle uid : box.ids) ages[uid] = j.v_end[i++];
  kw["virtual_ages"] = ages;
  kw["v_bar"] = j.v_bar;
  kw["mtbf"] = j.mtbf;
  kw["n_units"] = j.n_units;
  kw["n_failures"] = j.n_failures;
  kw["n_censored"] = j.n_censored;
  // The explicit nb::object gives both arms of the conditional a common type. An empty optional
  // becomes None, so a missing common end cannot be mistaken for an end at 0.
  kw["obs_end_fleet"] = j.obs_end_fleet ? nb::object(nb::float_(*j.obs_end_fleet)) : nb::none();
  kw["pct_preserved"] = j.pct;
  kw["interpretation"] = text("estimate.tessar.repairs_preserve_about_pct").attr("format")("pct"_a = j.pct);
  // A new plain dict in fleet order, whatever kind of mapping the caller passed. It is shallow:
  // for a dict of units, adding or removing a key later does not reach the record, but the stored
  // values are the caller's own objects, so changing an event list in place does.
  nb::dict copy;
  for (nb::handle uid : box.ids) copy[uid] = nb::steal(PyObject_GetItem(units.ptr(), uid.ptr()));
  kw["units"] = copy;
  return fit_cls(**kw);
}

// Follows Python's int() in its result and its errors. With floor(x + 0.5) a half moves towards
// plus infinity: 2.5 gives 3 and -2.5 gives -2, where Python's round would give 2 and -2.
nb::object round_half_up_py(nb::handle x) {
  const double v = qb::to_real(x, "x");
  const double r = ts::round_half_up(v);
  // NaN and the infinities have no integer form. PyLong_FromDouble would report them by a null
  // result with an error set, so they are turned into exceptions before it is called.
  if (std::isnan(r)) throw qcore::ValueError("cannot convert float NaN to integer");
  if (std::isinf(r)) throw qcore::OverflowError("cannot convert float infinity to integer");
  return nb::steal(PyLong_FromDouble(r));
}

// The interpreter lock is held throughout, because f is a Python callable that the core calls back
// at its evaluation points. An exception raised by f travels out through the core as a C++
// exception.
nb::object hessian_py(nb::handle f, nb::handle x, nb::handle h) {
  const std::vector<double> xv = qb::to_reals(x, "x");
  const double step = qb::to_real(h, "h");
  auto H = ts::hessian(
      [&](const std::vector<double>& v) { return qb::to_real(f(array1(v)), "f(x)"); }, xv, step);
  // The rows are laid end to end, the row-major layout that the square result array is made from.
  std::vector<double> flat;
  for (const auto& row : H) flat.insert(flat.end(), row.begin(), row.end());
  return array2(std::move(flat), xv.size(), xv.size());
}

// The attribute entries follow the field list in register_fit, and the text states the number of
// fields; a field added there needs an entry here and a new count.
const char* kFitDoc =
    "The joint maximum-likelihood fit of a Kijima virtual-age model, as the report reads it.\n\n"
    "Returned by `fit_tessar`; a plain dataclass (not frozen). Its printable form\n"
    "leaves out `units` and `bayes`; equality compares all 36 fields.\n\n"
    "Attributes\n----------\n"
    "kijima : str\n    \"I\" or \"II\".\n"
    "beta, eta : float\n    Weibull shape and scale (hours) of the fit at q.\n"
    "q : float\n    Restoration factor (exactly 0.0 or 1.0 when taken on a boundary).\n"
    "loglik : float\n    Fleet log-likelihood at (beta, eta, q).\n"
    "ci_level : float\n    Confidence level of the bounds.\n"
    "se_lnbeta, se_lneta : float\n    Standard errors of ln beta and ln eta (NaN for a singular information).\n"
    "se_beta, se_eta : float\n    beta * se_lnbeta and eta * se_lneta.\n"
    "ci_beta, ci_eta : tuple of float\n    (lower, upper) bounds formed on the log scale.\n"
    "q_lo, q_hi : float\n    Ends of the profile-likelihood interval of q.\n"
    "q_interval : tuple of float\n    The two ends rounded to 3 decimals.\n"
    "q_width : float\n    Width of the rounded interval, 3 decimals.\n"
    "caution : str or None\n    The identifiability caution when q is poorly pinned down.\n"
    "profile : list of (float, float)\n    (q, profile log-likelihood) on the grid 0.0, 0.1, ..., 1.0.\n"
    "cutoff : float\n    loglik - chi2_1(ci_level)/2, the interval's threshold.\n"
    "lr_renewal, p_renewal : float\n    Likelihood-ratio test against q = 0 (as good as new).\n"
    "lr_minimal, p_minimal : float\n    Likelihood-ratio test against q = 1 (as bad as old).\n"
    "boundary : str or None\n    \"0\" or \"1\" when q was taken on that boundary.\n"
    "boundary_note : str or None\n    The note of a boundary estimate.\n"
    "virtual_ages : dict\n    Unit id -> virtual age after its last repair, hours.\n"
    "v_bar : float\n    Mean of the virtual ages.\n"
    "mtbf : float\n    Mean time to the next failure from the mean virtual age, hours.\n"
    "n_units, n_failures, n_censored : int\n    Units, failure events, units with a censored run.\n"
    "obs_end_fleet : float or None\n    The common observation end, when every unit shares one.\n"
    "pct_preserved : int\n    100 (1 - q) rounded half up: the share of the ageing a repair takes back.\n"
    "interpretation : str\n    The plain-language reading of q.\n"
    "units : dict\n    A copy of the event log fitted (left out of the printable form).\n"
    "bayes : object or None\n    Free for the caller (a `BayesQ`, say); never set here.\n";

}  // namespace

void register_fit(nb::module_& m) {
  // The none() on an argument lets Python's None through to the function. Without it nanobind
  // would reject the call with its generic message about incompatible arguments, before the
  // function's own checks could name the argument at fault.
  m.def("_profile_fit", &profile_fit_py, "fleet"_a.none(), "q"_a.none(), "kijima"_a.none(), "start"_a.none(),
        nb::sig("def _profile_fit(fleet: _Fleet, q: float, kijima: str, start: collections.abc.Sequence[float], /) "
                "-> tuple[float, float, float]"),
        "The profile point at q: (beta, eta, loglik) maximising the fleet likelihood\n"
        "from start = (ln beta, ln eta); the non-convergence text when no admissible\n"
        "optimum is reached.");
  m.def("_start", &start_py, "fleet"_a.none(), nb::sig("def _start(fleet: _Fleet) -> tuple[float, float]"),
        "(0.0, ln eta0), eta0 the observed hours per event (at least 1e-6).");
  m.def("fit_tessar_fixed_q", qb::record_first("units", "mapping of unit ids to (failure times, observation end)", &fit_fixed_q), "units"_a.none(), "q"_a.none(), "kijima"_a.none() = "I",
        nb::sig("def fit_tessar_fixed_q(units: collections.abc.Mapping[typing.Any, tuple[numpy.typing.ArrayLike, "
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

  // A default of None for the field bayes. Its reference is released into the field list below,
  // after which this variable is empty.
  nb::object none = nb::none();
  // Fields without a default come first, as a dataclass requires, so a new field without one
  // belongs above units. The dict default of units is made by a factory, since a dataclass refuses
  // one dict shared by its instances. The closing false of the last two entries goes with their
  // absence from the printable form.
  std::vector<FieldSpec> fields = {
      {"kijima", "str"}, {"beta", "float"}, {"eta", "float"}, {"q", "float"}, {"loglik", "float"},
      {"ci_level", "float"}, {"se_lnbeta", "float"}, {"se_lneta", "float"}, {"se_beta", "float"},
      {"se_eta", "float"}, {"ci_beta", "tuple[float, float]"}, {"ci_eta", "tuple[float, float]"},
      {"q_lo", "float"}, {"q_hi", "float"}, {"q_interval", "tuple[float, float]"}, {"q_width", "float"},
      {"caution", "str | None"}, {"profile", "list[tuple[float, float]]"}, {"cutoff", "float"},
      {"lr_renewal", "float"}, {"p_renewal", "float"}, {"lr_minimal", "float"}, {"p_minimal", "float"},
      {"boundary", "str | None"}, {"boundary_note", "str | None"}, {"virtual_ages", "dict"},
      {"v_bar", "float"}, {"mtbf", "float"}, {"n_units", "int"}, {"n_failures", "int"}, {"n_censored", "int"},
      {"obs_end_fleet", "float | None"}, {"pct_preserved", "int"}, {"interpretation", "str"},
      {"units", "dict", FieldSpec::DictFactory, nb::handle(), false},
      {"bayes", "typing.Any", FieldSpec::Default, none.release(), false},
  };
  // Fills the handle that fit_tessar calls to build its result, so it must have run before the
  // first fit; registering everything at import ensures that.
  fit_cls = make_record(m, "TessarFit", fields, kFitDoc).release();

  m.def("_hessian", &hessian_py, "f"_a.none(), "x"_a.none(), "h"_a.none(),
        nb::sig("def _hessian(f: collections.abc.Callable[[numpy.ndarray], float], x: collections.abc.Sequence[float], "
                "h: float) -> numpy.ndarray"),
        "Central-difference Hessian of f at x with one step h for every coordinate.");
  m.def("_round_half_up", &round_half_up_py, "x"_a.none(), nb::sig("def _round_half_up(x: float) -> int"),
        "floor(x + 0.5): halves go up.");
  // The defaults "I" and 0.95 pass through gate_kijima and level_arg like values given by the
  // caller.
  m.def("fit_tessar", qb::record_first("units", "mapping of unit ids to (failure times, observation end)", &fit_tessar), "units"_a.none(), "kijima"_a.none() = "I", "ci"_a.none() = 0.95,
        nb::sig("def fit_tessar(units: collections.abc.Mapping[typing.Any, tuple[numpy.typing.ArrayLike, "
                "float]], kijima: str = 'I', ci: float = 0.95) -> TessarFit"),
        "Joint maximum-likelihood fit of a Kijima virtual-age (generalized renewal) model.\n\n"
        "Each unit's failures follow the Weibull cumulative hazard H(t) = (t/eta)**beta run\n"
        "on a virtual age that every repair moves by Kijima's rule with the restoration\n"
        "factor q (type I: V + q X; type II: q (V + X), X the operating hours of the run\n"
        "just ended). q = 0 is a renewal process (as good as new), q = 1 minimal repair\n"
        "(as bad as old). q is found on the profile likelihood: the grid 0, 0.1, ..., 1,\n"
        "then a bounded Brent search around the grid maximum; a boundary is taken\n"
        "exactly when it holds the maximum. Bounds on beta and eta come from the\n"
        "observed information on the log scale, the interval of q from the profile\n"
        "likelihood, and the record holds likelihood-ratio tests against q = 0 and\n"
        "q = 1, each unit's virtual age, and the mean time between failures.\n\n"
        "Parameters\n----------\nunits : mapping\n"
        "    Unit id -> (cumulative operating hours of each failure, in order;\n"
        "    observation end in operating hours).\n"
        "kijima : str\n    \"I\" or \"II\".\n"
        "ci : float\n    Confidence level, strictly between 0 and 1.\n\n"
        "Returns\n-------\nTessarFit\n    The fit with its inference.\n\n"
        "Raises\n------\nValueError\n"
        "    For a Kijima type other than \"I\" and \"II\" (tested first); for a level that\n"
        "    is not a number strictly inside (0, 1); for an event log refused by the\n"
        "    data gates; when a profile fit does not converge or the shape leaves\n"
        "    (0.2, 20).");
}

}  // namespace tessar_bind
