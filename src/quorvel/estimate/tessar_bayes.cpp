// The profile posterior of the restoration factor and the covariate form of q.
#include <cmath>

#include "qcore/numerics/special.hpp"
#include "qcore/tessar/posterior.hpp"
#include "quorvel/estimate/tessar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ts = qcore::tessar;

namespace tessar_bind {

namespace {

// register_bayes fills these with references it never gives back. bayes_q and fit_covariate build
// their results by calling the classes, so both need the registration to have run.
nb::handle bayes_cls, cov_cls;

nb::tuple floats(const std::vector<double>& v) {
  nb::list out;
  for (double x : v) out.append(nb::float_(x));
  return nb::tuple(out);
}

// The cheap arguments are judged before the event log: first the Kijima type, then the prior, then
// the units through prepare. A call with several wrong arguments therefore reports the first of
// these.
nb::object bayes_q(nb::handle units, nb::handle kijima, nb::handle prior) {
  gate_kijima(kijima);
  // This is Python's prior != "uniform", whose result may be any object, so its truth is asked in
  // a separate step. A null result means the comparison itself raised, and that error is passed
  // on.
  nb::object differs = nb::steal(PyObject_RichCompare(prior.ptr(), nb::str("uniform").ptr(), Py_NE));
  if (!differs.is_valid()) throw nb::python_error();
  if (qb::truth(differs)) {
    // repr keeps the quotes of a text, so the message reads unknown prior 'flat' for "flat" and
    // unknown prior None for None.
    nb::object msg = nb::str("unknown prior ") + nb::repr(prior);
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
  }
  nb::object fleet = prepare(units, true);
  // f refers into the box reached through the Python object fleet, so fleet has to stay in scope
  // until the posterior has been computed.
  const ts::Fleet& f = fleet_of(fleet).fleet;
  // Read here because it calls the Python API, which is not allowed once the lambda below has
  // given up the GIL.
  const bool one = kijima_one(kijima);
  ts::Posterior p = guarded([&] {
    // The computation gets only C++ data. The release sits inside the lambda, so the GIL is held
    // again before an exception reaches guarded.
    nb::gil_scoped_release unlocked;
    return ts::bayes_posterior(f, one);
  });
  nb::dict kw;
  kw["prior"] = prior;
  kw["grid"] = floats(p.grid);
  kw["loglik"] = floats(p.loglik);
  kw["posterior"] = floats(p.posterior);
  kw["lmax"] = p.lmax;
  kw["mode"] = p.mode;
  kw["mean"] = p.mean;
  kw["median"] = p.median;
  kw["cri"] = nb::make_tuple(p.cri_lo, p.cri_hi);
  // The keywords must match the field names given to make_record in register_bayes. BayesQ has no
  // defaults, so a missing or misspelt key is a TypeError at this call.
  return nb::handle(bayes_cls)(**kw);
}

// Tells best_of which failures of the objective count as ignorable: the C++ ValueError, and
// Python's ValueError and FloatingPointError with their subclasses. Others, such as a TypeError or
// KeyboardInterrupt raised in f, answer false.
bool ignorable_py(const std::exception& e) {
  if (dynamic_cast<const qcore::ValueError*>(&e)) return true;
  if (auto* pe = dynamic_cast<const nb::python_error*>(&e))
    return pe->matches(PyExc_ValueError) || pe->matches(PyExc_FloatingPointError);
  return false;
}

nb::tuple best_of_py(nb::handle f, nb::handle starts) {
  std::vector<std::vector<double>> s;
  // All starts are converted before the first search, so a malformed one raises before f has been
  // called.
  for (nb::handle item : starts) s.push_back(qb::to_reals(item, "start"));
  // the value at a start doubles as the size of the objective for the
  // searches' tolerance floors; it is kept for the search's first evaluation
  // there, so f sees the calls the search alone makes
  std::vector<double> last_x;
  double last_f = 0.0;
  qcore::num::Objective obj = [&](const std::vector<double>& x) {
    // The kept value serves once: clearing last_x makes a later evaluation at the same point call
    // f again. If size_at got -3.5 from f at (1, 2), it returned 3.5, and the next objective call
    // at exactly (1, 2) returns -3.5 without calling f. An empty last_x means nothing is kept.
    if (!last_x.empty() && x == last_x) {
      last_x.clear();
      return last_f;
    }
    // array1 receives a copy of x, so f may change its argument without moving the search's own
    // point.
    return qb::to_real(f(array1(x)), "f(x)");
  };
  const ts::SizeAt size_at = [&](const std::vector<double>& x) {
    // last_f keeps the sign and only the returned size is absolute. If f raises, neither last_f
    // nor last_x is assigned, so the two still belong together.
    last_f = qb::to_real(f(array1(x)), "f(x)");
    last_x = x;
    return std::fabs(last_f);
  };
  // Unlike the fits in this module that run without the GIL, this one keeps it, because each
  // evaluation calls back into Python.
  auto [x, fx] = guarded([&] { return ts::best_of(obj, s, ignorable_py, size_at); });
  return nb::make_tuple(array1(std::move(x)), fx);
}

nb::object expit_py(nb::handle z) {
  // These checks accept subclasses, so a bool and a numpy float64 scalar take this short way too
  // and come back as a plain float.
  if (PyFloat_Check(z.ptr()) || PyLong_Check(z.ptr())) return nb::float_(qcore::sf::expit(qb::to_real(z, "z")));
  nb::object np = nb::module_::import_("numpy");
  nb::object arr = np.attr("array")(z, "dtype"_a = "float64");
  // The values are handled as one flat row and the first shape is put back at the end: a 2 x 3
  // input becomes 6 values and then 2 x 3 again.
  nb::object flat = arr.attr("reshape")(-1);
  const std::size_t n = nb::len(flat);
  std::vector<double> out(n);
  // tolist on a float64 array yields Python floats, so PyFloat_AsDouble below has nothing to
  // convert that could fail.
  nb::list vals = nb::borrow<nb::list>(flat.attr("tolist")());
  for (std::size_t i = 0; i < n; ++i) out[i] = qcore::sf::expit(PyFloat_AsDouble(nb::handle(vals[i]).ptr()));
  nb::object shape = arr.attr("shape");
  nb::object res = array1(std::move(out)).attr("reshape")(shape);
  // An input without dimensions, such as a float32 scalar or a 0-d array, has the empty shape and
  // is returned as a number rather than as an array.
  if (nb::len(shape) == 0) return nb::float_(qb::to_real(res.attr("item")(), "z"));
  return res;
}

// Checks run from the general to the particular: type, event log, mapping, missing unit,
// non-finite value, constant covariate, thin levels. Only then does the fit start. The covariate
// values are gathered in the order of box.ids, and the fit receives them as a bare vector without
// ids, so that order must not be disturbed.
nb::object fit_covariate(nb::handle units, nb::handle x, nb::handle name, nb::handle kijima) {
  gate_kijima(kijima);
  nb::object fleet = prepare(units, true);
  FleetBox& box = fleet_of(fleet);
  // x is read by unit id: only a mapping has a value for each.
  const int keyed = PyObject_HasAttrStringWithError(x.ptr(), "keys");
  // A missing attribute gives 0; a negative result means that looking it up raised some other
  // error, which is passed on unchanged.
  if (keyed < 0) throw nb::python_error();
  if (!keyed)
    throw qcore::TypeError(std::string("x must be a mapping of unit ids to covariate values, not ") +
                           nb::type_name(x.type()).c_str());
  std::vector<double> xv;
  for (nb::handle uid : box.ids) {
    // The lookup goes through the object's own __getitem__, so a defaultdict supplies its default
    // for an absent unit and that unit does not count as missing.
    nb::object v = nb::steal(PyObject_GetItem(x.ptr(), uid.ptr()));
    if (!v.is_valid()) {
      // Only a KeyError means that the unit is absent. Any other error from the lookup reaches the
      // caller as it was raised.
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
      // the lookup's own KeyError, in a sentence naming the unit
      nb::object msg = text("tessar.cov_missing").attr("format")("name"_a = name, "u"_a = uid);
      PyErr_SetObject(PyExc_KeyError, msg.ptr());
      throw nb::python_error();
    }
    xv.push_back(log_float(v, uid, "covariate value"));
  }
  // A covariate that is not a finite number would turn every objective into
  // its penalty; it is refused by name before the level checks.
  std::size_t i = 0;
  for (nb::handle uid : box.ids) {
    // i advances with every unit, which keeps xv[i] beside the id it was read for; the refusal
    // names the first unit whose value is NaN or infinite.
    if (!std::isfinite(xv[i++])) {
      nb::dict kw;
      kw["name"] = name;
      kw["u"] = uid;
      raise_named("tessar.cov_not_finite", kw);
    }
  }
  // Both flags start true and are cleared by the first value that contradicts them. The
  // comparisons are exact, and NaN has been refused already; it would equal nothing, itself
  // included, and pass as variation.
  bool constant = true, binary = true;
  long long n0 = 0, n1 = 0;
  for (double v : xv) {
    constant = constant && v == xv[0];
    binary = binary && (v == 0.0 || v == 1.0);
    n0 += v == 0.0;
    n1 += v == 1.0;
  }
  nb::dict named;
  named["name"] = name;
  // Comes before the level check because an all-zero covariate is both constant and binary, and is
  // to be reported as constant. With no units the flag also stays true, so an empty list is
  // refused here.
  if (constant) raise_named("tessar.cov_constant", named);
  // Values 0, 0, 0, 1 give n0 = 3 and n1 = 1 and are refused; 0, 0, 1, 1 pass. The rule holds for
  // pure 0/1 covariates only: 0, 1, 2 is not binary and goes on to the fit.
  if (binary && (n0 < 2 || n1 < 2)) raise_named("tessar.cov_levels", named);
  const bool one = kijima_one(kijima);
  ts::CovariateFit c = guarded([&] {
    // box.fleet and xv are C++ data, and the Kijima flag was read beforehand, so nothing in this
    // lambda needs the interpreter.
    nb::gil_scoped_release unlocked;
    return ts::fit_covariate(box.fleet, xv, one);
  });
  nb::dict kw;
  kw["name"] = name;
  kw["beta"] = c.beta;
  kw["eta"] = c.eta;
  kw["a"] = c.a;
  kw["b"] = c.b;
  kw["x_min"] = c.x_min;
  kw["x_max"] = c.x_max;
  kw["q_at_min"] = c.q_at_min;
  kw["q_at_max"] = c.q_at_max;
  kw["ll_cov"] = c.ll_cov;
  kw["q_common"] = c.q_common;
  kw["beta_common"] = c.beta_common;
  kw["eta_common"] = c.eta_common;
  kw["ll_common"] = c.ll_common;
  kw["lr"] = c.lr;
  kw["p"] = c.p;
  kw["significant"] = nb::bool_(c.significant);
  // The verdict is read from the catalogue at each call, not from the texts fixed at import. For
  // example, a log-likelihood gain of 2.5 gives lr = 5.0 and p of about 0.025, which is below 0.05
  // and selects the significant sentence.
  kw["verdict"] = qb::tx(c.significant ? "tessar.cov.sig" : "tessar.cov.nsig").attr("format")("lr"_a = c.lr, "p"_a = c.p);
  return nb::handle(cov_cls)(**kw);
}

const char* kBayesDoc =
    "Profile posterior of the restoration factor q on the grid 0, 0.01, ..., 1.\n\n"
    "Returned by `bayes_q`. At each grid value (beta, eta) sit at their conditional\n"
    "maximum, so this is a profile posterior (uniform prior on [0, 1]).\n\n"
    "Attributes\n----------\n"
    "prior : str\n    The prior, \"uniform\".\n"
    "grid : tuple of float\n    The 101 values of q.\n"
    "loglik : tuple of float\n    Profile log-likelihood at each grid value.\n"
    "posterior : tuple of float\n    Posterior density, trapezoid integral 1 over the grid.\n"
    "lmax : float\n    Largest profile log-likelihood.\n"
    "mode : float\n    Grid value where it is largest (the smallest such q).\n"
    "mean, median : float\n    Posterior mean and median of q.\n"
    "cri : tuple of float\n    The 95 % equal-tailed credible interval.\n";

const char* kCovDoc =
    "Covariate form of the restoration factor: q_j = expit(a + b x_j) per unit.\n\n"
    "Returned by `fit_tessar_covariate`, with the nested common-q fit and the\n"
    "likelihood-ratio test of b = 0.\n\n"
    "Attributes\n----------\n"
    "name : str\n    The covariate's name.\n"
    "beta, eta : float\n    Weibull shape and scale (hours) of the covariate model.\n"
    "a, b : float\n    Intercept and slope on the logit scale of q.\n"
    "x_min, x_max : float\n    Smallest and largest covariate value of the fleet.\n"
    "q_at_min, q_at_max : float\n    q at those two values.\n"
    "ll_cov : float\n    Maximised log-likelihood of the covariate model.\n"
    "q_common, beta_common, eta_common : float\n    The common-q model's estimates.\n"
    "ll_common : float\n    Its maximised log-likelihood.\n"
    "lr : float\n    2 (ll_cov - ll_common), at least 0.\n"
    "p : float\n    Chi-square (1 degree of freedom) upper-tail probability of lr.\n"
    "significant : bool\n    p < 0.05.\n"
    "verdict : str\n    The sentence for the report.\n";

}  // namespace

void register_bayes(nb::module_& m) {
  // release() keeps the class reference in the global handle for the life of the process. A field
  // added here also needs its key in bayes_q.
  bayes_cls = make_record(m, "BayesQ",
                          {{"prior", "str"}, {"grid", "tuple[float, ...]"}, {"loglik", "tuple[float, ...]"},
                           {"posterior", "tuple[float, ...]"}, {"lmax", "float"}, {"mode", "float"},
                           {"mean", "float"}, {"median", "float"}, {"cri", "tuple[float, float]"}},
                          kBayesDoc)
                  .release();
  // none() lets None through to the function's own checks, so kijima=None meets the refusal of
  // gate_kijima instead of an argument error from nanobind. The nb::sig text is written by hand,
  // so a changed argument or default has to be changed there as well.
  m.def("bayes_q", qb::record_first("units", "mapping of unit ids to (failure times, observation end)", &bayes_q), "units"_a.none(), "kijima"_a.none() = "I", "prior"_a.none() = "uniform",
        nb::sig("def bayes_q(units: collections.abc.Mapping[typing.Any, tuple[numpy.typing.ArrayLike, float]], "
                "kijima: str = 'I', prior: str = 'uniform') -> BayesQ"),
        "Profile posterior of the restoration factor of a Kijima virtual-age model.\n\n"
        "The profile likelihood of q (beta and eta at their maximum for each q) is\n"
        "evaluated on the grid 0, 0.01, ..., 1 by 101 fits, each started from its left\n"
        "neighbour's optimum; with the uniform prior the posterior is proportional to\n"
        "it, normalised by the trapezoid rule. Mean, median and the 95 % equal-tailed\n"
        "interval come from the posterior and its cumulative distribution.\n\n"
        "Parameters\n----------\nunits : mapping\n"
        "    Unit id -> (cumulative operating hours of each failure, in order;\n"
        "    observation end in operating hours).\n"
        "kijima : str\n    \"I\" or \"II\".\n"
        "prior : str\n    \"uniform\", the only prior known.\n\n"
        "Returns\n-------\nBayesQ\n    The grid, profile, posterior and its summaries.\n\n"
        "Raises\n------\nValueError\n"
        "    For a Kijima type other than \"I\" and \"II\"; for another prior (\"unknown\n"
        "    prior ...\"); for an event log refused by the data gates; when a profile fit\n"
        "    does not converge.");

  // None of the eighteen fields has a default, so fit_covariate must supply every one of them by
  // name.
  cov_cls = make_record(m, "CovFit",
                        {{"name", "str"}, {"beta", "float"}, {"eta", "float"}, {"a", "float"}, {"b", "float"},
                         {"x_min", "float"}, {"x_max", "float"}, {"q_at_min", "float"}, {"q_at_max", "float"},
                         {"ll_cov", "float"}, {"q_common", "float"}, {"beta_common", "float"},
                         {"eta_common", "float"}, {"ll_common", "float"}, {"lr", "float"}, {"p", "float"},
                         {"significant", "bool"}, {"verdict", "str"}},
                        kCovDoc)
                .release();
  m.def("_expit", &expit_py, "z"_a.none(),
        nb::sig("def _expit(z: float | collections.abc.Sequence[float] | numpy.ndarray) -> float | numpy.ndarray"),
        "scipy's expit, 1/(1 + exp(-z)), of a number or elementwise.");
  m.def("_best_of", &best_of_py, "f"_a.none(), "starts"_a.none(),
        nb::sig("def _best_of(f: collections.abc.Callable[[numpy.ndarray], float], starts: "
                "collections.abc.Sequence[collections.abc.Sequence[float]]) -> tuple[numpy.ndarray, float]"),
        "The best (point, value) of Nelder-Mead searches from each start, each polished by BFGS.");
  m.def("fit_tessar_covariate", qb::record_first("units", "mapping of unit ids to (failure times, observation end)", &fit_covariate), "units"_a.none(), "x"_a.none(), "name"_a.none(),
        "kijima"_a.none() = "I",
        nb::sig("def fit_tessar_covariate(units: collections.abc.Mapping[typing.Any, "
                "tuple[numpy.typing.ArrayLike, float]], x: collections.abc.Mapping[typing.Any, float], "
                "name: str, kijima: str = 'I') -> CovFit"),
        "Does a unit-level covariate move the restoration factor?\n\n"
        "Every unit keeps the Weibull life law (beta, eta) but unit j gets\n"
        "q_j = expit(a + b x_j). The four parameters are fitted by maximum likelihood\n"
        "(three starts of the common model, then three starts of the covariate model\n"
        "from its optimum) and compared with the common-q model by a likelihood-ratio\n"
        "test on one degree of freedom.\n\n"
        "Parameters\n----------\nunits : mapping\n"
        "    Unit id -> (cumulative operating hours of each failure; observation end).\n"
        "x : mapping\n    Unit id -> covariate value (numbers, booleans or numeric text); every\n"
        "    unit must be present, other keys are ignored.\n"
        "name : str\n    The covariate's name, for the texts and the record.\n"
        "kijima : str\n    \"I\" or \"II\".\n\n"
        "Returns\n-------\nCovFit\n    Both fits, the test and its verdict.\n\n"
        "Raises\n------\nValueError\n"
        "    For a Kijima type other than \"I\" and \"II\"; for an event log refused by the\n"
        "    data gates; for a covariate that is not a finite number, constant, or a 0/1\n"
        "    covariate with fewer than 2 units at a level; when a fit does not converge.\n"
        "KeyError\n    For a unit missing from x (the text names the unit).\nTypeError\n"
        "    For a value with no float conversion.");
}

}  // namespace tessar_bind
