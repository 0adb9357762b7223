// quorvel.estimate.mabrick: the censored location-scale likelihood of the
// SEV and logistic laws, its fit and covariance, and the bare SEV, logistic
// and loglogistic fitters. Thin: arguments are converted here, the algorithms
// live in qcore/location_scale.
#include <cmath>
#include <memory>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/life_records.hpp"
#include "bind/location_scale.hpp"
#include "bind/passes.hpp"
#include "qcore/location_scale/location_scale.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ls = qcore::ls;

namespace {

// Converts Python failure and suspension values, runs a likelihood fit or covariance on them with
// the GIL released, and wraps the result for Python. The underscore functions and ls_cov take the
// law as a kind argument and work on values already on the fitting axis. The three named fitters
// share fit_with, which hands back a Durnop record instead of bare numbers. Checks run in a fixed
// order, values before parameters, so that the same bad call gives the same refusal. NB_MODULE
// adopts the Durnop class first and fills one docstring template for the three fitters.
std::string kind_text(nb::handle kind) { return PyUnicode_Check(kind.ptr()) ? qb::text_of(kind, "kind") : ""; }

// A kind that is not a str raises no type error on this path; kind_text maps it to a text first,
// and law_of makes the choice.
ls::Law law_arg(nb::handle kind) { return ls::law_of(kind_text(kind)); }

// The family shown in refusals: family when given and non-empty (as text),
// else "SEV" for kind "sev", else the kind itself.
std::string family_name(nb::handle kind, nb::handle family) {
  // None skips the truth test; any other object is asked for its Python truth value, so an empty
  // family falls through to the kind.
  int truth = family.is_none() ? 0 : PyObject_IsTrue(family.ptr());
  // A result of -1 means the object's own truth test raised and the Python error is already set.
  // It has to be thrown before the next line, where -1 would count as true.
  if (truth < 0) throw nb::python_error();
  if (truth) return qb::text_of(nb::str(family), "family");
  if (kind_text(kind) == "sev") return "SEV";
  // Goes through str(), so even a kind of None can be shown in a refusal.
  return qb::text_of(nb::str(kind), "kind");
}

// The returned function outlives this call, so the values are read into vectors of its own instead
// of views on the caller's arrays. Changing those arrays later does not change the function, and
// the finiteness check is made once, here, and not at each evaluation.
nb::object negll_builder(nb::handle y_f, nb::handle y_c, nb::handle kind) {
  auto yf = qb::float_values(y_f, "y_f");
  auto yc = qb::float_values_or_empty(y_c, "y_c");
  qcore::ls::check_finite(yf, yc, family_name(kind, nb::none()));
  // The vectors are moved from here on, so the check above has to come first. The shared pointer
  // lets copies of the lambda use one likelihood.
  auto lik = std::make_shared<ls::Likelihood>(std::move(yf), std::move(yc), law_arg(kind));
  return nb::cpp_function(
      [lik](nb::handle theta) {
        // The items read below are borrowed references, so v must stay alive until both are
        // converted. The second entry is a logarithm: theta = (5, 0) means mu = 5 and s = 1.
        nb::object v = qb::unpack(theta, 2);
        const double mu = qb::to_real(PySequence_Fast_GET_ITEM(v.ptr(), 0), "mu");
        const double ln_s = qb::to_real(PySequence_Fast_GET_ITEM(v.ptr(), 1), "ln s");
        return lik->negll(mu, ln_s);
      },
      nb::name("nll"), "theta"_a,
      "Negative log-likelihood at theta = (mu, ln s) of the data this function was built on.");
}

// The display name is worked out before the values are checked, because the refusals of
// check_finite and of the fit both carry it. The tuple holds s itself, not the ln s on which the
// search runs.
nb::tuple fit_ls(nb::handle y_f, nb::handle y_c, nb::handle kind, nb::handle family) {
  const qb::ValuesArg f_arg(y_f, "y_f"), c_arg(y_c, "y_c", true);
  const ls::Values yf = f_arg.values(), yc = c_arg.values();
  const std::string name = family_name(kind, family);
  const ls::Law law = law_arg(kind);
  ls::check_finite(yf, yc, name);
  ls::LsFit f;
  {
    // No Python object may be touched inside this block. The views stay valid because f_arg and
    // c_arg live until the function returns.
    nb::gil_scoped_release unlocked;
    f = ls::fit_ls(yf, yc, law, name);
  }
  return nb::make_tuple(nb::float_(f.mu), nb::float_(f.s), nb::float_(f.loglik));
}

// The scale goes in as s, but the matrix refers to ln s. To carry a variance back to s, multiply
// by s squared: with s = 2 and a variance of 0.04 for ln s, the variance of s is about 4 * 0.04 =
// 0.16.
nb::object ls_cov(nb::handle y_f, nb::handle y_c, nb::handle kind, nb::handle mu, nb::handle s) {
  const qb::ValuesArg f_arg(y_f, "y_f"), c_arg(y_c, "y_c", true);
  const ls::Values yf = f_arg.values(), yc = c_arg.values();
  ls::check_finite(yf, yc, family_name(kind, nb::none()));
  // Read after the values have passed their check, so a time that is not finite is reported before
  // a bad mu or s.
  const double m = qb::to_real(mu, "mu"), sv = qb::to_real(s, "s");
  // The covariance is taken on ln s.
  if (!(sv > 0.0 && std::isfinite(sv))) throw qcore::Refusal("estimate.mabrick.scale_s_must_be", {sv});
  const ls::Law law = law_arg(kind);
  ls::Matrix cov;
  {
    nb::gil_scoped_release unlocked;
    cov = ls::ls_cov(yf, yc, law, m, sv);
  }
  return qb::matrix_array(cov);
}

using Fitter = qcore::life::Durnop (*)(ls::Values, ls::Values);

// Common path of the named fitters. The model is filled in C++ without the GIL and becomes a
// Python object only after the block ends. A refusal thrown by the fitter also leaves the block
// first, so the GIL is held again before the exception reaches the binding layer.
nb::object fit_with(Fitter fitter, nb::handle times, nb::handle censored) {
  const qb::ValuesArg tf(times, "times"), tc(censored, "censored", true);
  qcore::life::Durnop model;
  {
    nb::gil_scoped_release unlocked;
    model = fitter(tf.values(), tc.values());
  }
  // adopt_durnop returns the record that describes the Python class, so the result is built
  // through the same description that was adopted at import.
  return qb::adopt_durnop().to_py(model);
}

// The level is left unnamed and is not even converted, so any object passed as ci is accepted
// without effect. The other two fitters treat it the same way.
nb::object fit_sev(nb::handle times, nb::handle censored, nb::handle) { return fit_with(&ls::fit_sev, times, censored); }
nb::object fit_logistic(nb::handle times, nb::handle censored, nb::handle) {
  return fit_with(&ls::fit_logistic, times, censored);
}
// The times are passed on as they are, not as logarithms; the requirement that they be positive is
// enforced within ls::fit_loglogistic.
nb::object fit_loglogistic(nb::handle times, nb::handle censored, nb::handle) {
  return fit_with(&ls::fit_loglogistic, times, censored);
}

// A printf template with six %s slots, filled in this order: law, domain note, kind, params,
// log-likelihood note, first refusals. A literal percent sign added to the text would have to be
// doubled.
const char* const kFitDoc = R"(Maximum-likelihood fit of the %s law to exact failure times and
right-censored (suspension) times.

Nelder-Mead on (mu, ln s) from the failures' median and spread, on the
values in units of the failures' median size (so that its tolerances give
the same fit in any unit). The point is checked on the exact derivatives of
the likelihood; where it is short of the maximum the search goes on from it,
then from the median and spread of all the values.

Parameters
----------
times : sequence of float
    Failure times, in hours (any time unit; numbers or numeric text).%s
censored : sequence of float or None
    Right-censored times in the same unit; None or empty for none.
ci : float
    Accepted for a uniform calling convention; it changes nothing (the bare
    fit carries no bounds).

Returns
-------
Durnop
    kind %s, params %s, shape 1/scale, loglik the maximised
    log-likelihood%s, n_units (failures plus censored) and r_failures.

Raises
------
ValueError
    %s; failure values without spread and no censored value above them
    (the likelihood grows without bound as the scale goes to 0), or no
    maximum found ("estimate.mabrick.the_fit_did_not"); a time that is not finite
    ("estimate.mabrick.times_must_be_finite"); a scale so far below 1 that
    the shape 1/s lies beyond the largest double in this time unit
    ("estimate.durnop.fit_not_finite"); a text among the times that
    spells no number (the item named by its index).
TypeError
    times or censored not a sequence of numbers, or an item that is not a
    number (None, a bool, a complex number, a nested sequence).
)";

std::string fit_doc(const char* name, const char* law, const char* domain, const char* kind, const char* params,
                    const char* ll, const char* gates) {
  // Room for 4095 characters and the terminator. snprintf cuts a longer text short instead of
  // writing past the end, so lengthening the template calls for a look at this size.
  char buf[4096];
  // The arguments must follow the slot order of kFitDoc. All of them are strings, so a swap would
  // still compile and would show up only in the finished text.
  std::snprintf(buf, sizeof buf, kFitDoc, law, domain, kind, params, ll, gates);
  (void)name;
  return buf;
}

}  // namespace

NB_MODULE(mabrick, m) {
  qb::init_module(m);
  // Neither module object is kept; the imports make a failure to load them appear when this module
  // is imported and not at the first call.
  nb::module_::import_("math");
  nb::module_::import_("numpy");
  qb::adopt_durnop();
  m.attr("Durnop") = nb::module_::import_("quorvel.estimate.durnop").attr("Durnop");
  qb::add_pass_counter(m);

  // y_c and kind may be None but have no default, so callers must pass both.
  m.def("_negll_builder", &negll_builder, "y_f"_a, "y_c"_a.none(), "kind"_a.none(),
        "The censored negative log-likelihood of y_f (failures) and y_c (right-censored) for kind "
        "'sev' (any other kind: logistic), as a function of theta = (mu, ln s).");
  m.def("_fit_ls", &fit_ls, "y_f"_a, "y_c"_a.none(), "kind"_a.none(), "family"_a.none() = nb::none(),
        "Maximum-likelihood (mu, s, loglik) of the censored location-scale likelihood by Nelder-Mead.");

  // The twelve evaluations are four for each of the three distinct entries of a symmetric 2x2
  // Hessian. The step rule in numbers: mu within one spread of the median uses a step of 1e-4, and
  // mu three spreads away uses 3e-4.
  m.def("ls_cov", &ls_cov, "y_f"_a, "y_c"_a.none(), "kind"_a.none(), "mu"_a, "s"_a,
        nb::sig("def ls_cov(y_f: collections.abc.Iterable[float], y_c: collections.abc.Iterable[float] | None, "
                "kind: str | None, mu: float, s: float) -> numpy.typing.NDArray[numpy.float64]"),
        R"(Covariance of (mu, ln s) of the censored location-scale likelihood.

The inverse of the four-point numeric Hessian of the negative log-likelihood
at (mu, ln s), steps 1e-4 * max(|x'|, 1) on the values less the failures'
median in units of their spread, x' = ((mu - median) / spread, ln s), and
carried back (twelve evaluations): the same covariance in any unit.

Parameters
----------
y_f : sequence of float
    Failure values on the fitting axis (times, or their logarithms).
y_c : sequence of float or None
    Right-censored values on the same axis; None or empty for none.
kind : str
    "sev" for the smallest extreme value law; any other text selects the
    logistic law.
mu : float
    Location at which the Hessian is taken, in the unit of the values.
s : float
    Scale (not its logarithm), in the unit of the values; must be positive.

Returns
-------
numpy.ndarray
    2x2 covariance of (mu, ln s): [0, 0] variance of mu, [1, 1] variance of
    ln s, [0, 1] = [1, 0] their covariance.

Raises
------
ValueError
    s not a finite number above 0 ("estimate.mabrick.scale_s_must_be"); a
    value that is not finite ("estimate.mabrick.times_must_be_finite"); a
    text among the values that spells no number (the item named by its
    index).
numpy.linalg.LinAlgError
    A singular Hessian: the likelihood has no curvature along some
    direction at (mu, s) ("estimate.mabrick.covariance_singular"; a
    ValueError too).
TypeError
    Values that are not a sequence of numbers, or mu or s not a real
    number.
)");

  const char* count_sev = "Fewer than 3 failure times (\"estimate.mabrick.sev_fit_needs_at\")";
  const char* count_log = "Fewer than 3 failure times (\"estimate.mabrick.logistic_fit_needs_at\")";
  // The order of the two refusals matters: two failure times of which one is 0 are refused for the
  // zero, not for the count. The text begins with a capital because it opens the sentence in its
  // template slot.
  const char* gates_ll =
      "A failure or censored time not above 0\n    (\"estimate.mabrick.loglogistic_needs_strictly_positive\"), "
      "then fewer\n    than 3 failure times (\"estimate.mabrick.loglogistic_fit_needs_at\")";
  // Static, so that the c_str pointers handed to m.def below remain valid after this function
  // returns.
  static const std::string doc_sev =
      fit_doc("fit_sev", "smallest extreme value (Gumbel minimum)",
              "\n    Zero and negative times are accepted.", "\"sev\"", "{\"mu\", \"sigma\"}", "", count_sev);
  static const std::string doc_log = fit_doc("fit_logistic", "logistic", "\n    Zero and negative times are accepted.",
                                             "\"logistic\"", "{\"mu\", \"s\"}", "", count_log);
  // mu and s describe ln t, so a fitted mu of 7 puts the median life at e^7, about 1097 time
  // units.
  static const std::string doc_ll =
      fit_doc("fit_loglogistic", "loglogistic (the logistic law of ln t)", "\n    Times must be positive.",
              "\"loglogistic\"", "{\"mu\", \"s\"} (location and scale of ln t)",
              "\n    moved to the time axis (minus the sum of ln t over the failures)", gates_ll);
  // times is also marked as accepting None, so that None is judged by ValuesArg, which knows the
  // argument's name, and not by nanobind's general message about incompatible arguments.
  m.def("fit_sev", &fit_sev, "times"_a.none(), "censored"_a.none() = nb::none(), "ci"_a.none() = 0.95,
        nb::sig("def fit_sev(times: collections.abc.Iterable[float], censored: collections.abc.Iterable[float] | None = None, "
                "ci: float = 0.95) -> quorvel.estimate.durnop.Durnop"),
        doc_sev.c_str());
  m.def("fit_logistic", &fit_logistic, "times"_a.none(), "censored"_a.none() = nb::none(), "ci"_a.none() = 0.95,
        nb::sig("def fit_logistic(times: collections.abc.Iterable[float], censored: collections.abc.Iterable[float] | None = None, "
                "ci: float = 0.95) -> quorvel.estimate.durnop.Durnop"),
        doc_log.c_str());
  m.def("fit_loglogistic", &fit_loglogistic, "times"_a.none(), "censored"_a.none() = nb::none(),
        "ci"_a.none() = 0.95,
        nb::sig("def fit_loglogistic(times: collections.abc.Iterable[float], censored: collections.abc.Iterable[float] | "
                "None = None, ci: float = 0.95) -> quorvel.estimate.durnop.Durnop"),
        doc_ll.c_str());
}
