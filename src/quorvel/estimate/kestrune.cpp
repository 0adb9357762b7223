// quorvel.estimate.kestrune: the loglogistic analysis of exact and
// right-censored times, its grouped fit (the grouped logistic fit of the
// rows carried to ln t), and the record LoglogisticFit with percentile bounds
// and a reliability band.
#include <cmath>
#include <limits>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/passes.hpp"
#include "qcore/pymath.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ls = qcore::ls;
namespace py = qcore::py;

namespace {

// Shared by both fits through check_level, so a bad level gives the same refusal from either.
const char* const kConfidence = "estimate.kestrune.confidence_must_be_strictly";

// The common location-scale record under this law's names: the scale appears as s and its standard
// error as se_s. Module setup and both fits go through this function, so they all work with one
// class.
qb::Record<qb::LsFitData>& record() { return qb::ls_fit_record("LoglogisticFit", "s", "se_s"); }

// The negated form also refuses NaN, which fails both comparisons. A level of 0.95 passes; 95, 0
// and 1 are refused.
void check_level(double level) {
  if (!(0.0 < level && level < 1.0)) throw qcore::Refusal::unformatted(kConfidence);
}

// A percentile (or one of its bounds) of the fraction p whose natural
// logarithm ln_t lies past the doubles: the OverflowError of math.exp, in
// the engine's words.
[[noreturn]] void time_beyond_range(double p, double ln_t) {
  // Both p and the logarithm go into the message, because the time itself cannot be written as a
  // double.
  throw qcore::Refusal("estimate.kestrune.time_beyond_range", {p, ln_t}).as(qcore::Refusal::Type::Overflow);
}

// Takes the exponential and raises only when a finite logarithm overflows, which starts a little
// above 709.78. An x of 710 raises, an infinite x comes back as infinity, NaN stays NaN, and a
// very negative x such as -800 quietly gives 0.
double time_of_log(double x, double p) {
  const double t = std::exp(x);
  if (std::isinf(t) && std::isfinite(x)) time_beyond_range(p, x);
  return t;
}

// Works from the record's attributes at the time of the call, so edited values of mu or s take
// effect. The quantile is formed on the ln t axis and carried back at the end. With mu = 5, s =
// 0.5 and p = 0.9 the logistic quantile is ln 9 = 2.197, so the logarithm is 6.099 and the time
// about 445.2, which is exp(5) times 3.
double b_life(nb::handle self, nb::handle p) {
  const double pv = qb::fraction_arg(p);
  const double mu = qb::to_real(self.attr("mu"), "mu");
  const double s = qb::to_real(self.attr("s"), "s");
  // Stops a record edited to values that describe no law before they enter the quantile.
  qb::check_fit_law(mu, s);
  return time_of_log(mu + s * ls::w_logistic(pv), pv);
}

// Builds the interval on the ln t axis, where the delta method is applied, and carries it to time
// as a factor on either side of b_life. The fraction is read first, so a bad p is refused before
// the record is looked at.
nb::tuple b_life_ci(nb::handle self, nb::handle p) {
  const double pv = qb::fraction_arg(p);
  const qb::LsFitView v = qb::ls_fit_view(self, "s");
  const double z = ls::z_of(v.ci_level);
  const double w = ls::w_logistic(pv);
  // This half-width is in units of ln t, not of time. It depends on p through w, the derivative of
  // the log quantile with respect to s, so the interval widens or narrows with the fraction asked
  // for.
  const double half = ls::delta_half_width(v.cov, v.scale, w, z);
  // Calls b_life through the Python object, so the bounds are centred on exactly what the caller
  // would get from it, and its refusals, overflow included, come out here unchanged.
  const double t = qb::to_real(self.attr("b_life")(p), "b_life");
  // Adding and subtracting half on the log axis becomes multiplying and dividing here. With t =
  // 100 and half = 0.2 the bounds are about 81.87 and 122.14, lopsided around t but with a product
  // of 10000.
  const double lo = t * std::exp(-half), hi = t * std::exp(half);
  // An upper bound past the doubles: its logarithm says by how much.
  if (std::isinf(hi) && std::isfinite(t) && std::isfinite(half)) time_beyond_range(pv, std::log(t) + half);
  return nb::make_tuple(nb::float_(lo), nb::float_(hi));
}

// Gives the bounds on reliability at one time, at the level stored in the record rather than one
// chosen per call.
nb::tuple r_band(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  // No unit has failed by time 0, so both bounds are 1. The early return also keeps times without
  // a real logarithm from the band formula. The record is not read on this path, and a NaN time
  // does not take it.
  if (tv <= 0.0) return nb::make_tuple(1.0, 1.0);
  const qb::LsFitView v = qb::ls_fit_view(self, "s");
  const auto [lo, hi] = ls::loglogistic_r_band(tv, v.mu, v.scale, v.cov, v.ci_level);
  return nb::make_tuple(nb::float_(lo), nb::float_(hi));
}

// Handles exact and right-censored times: checks the level, reads the data, runs the engine, then
// wraps the model and its spread in the record.
nb::object fit_loglogistic_analysis(nb::handle times, nb::handle censored, nb::handle ci) {
  const double level = qb::to_real(ci, "ci");
  // Comes ahead of reading the data, so a bad level is reported even when the times are bad too.
  check_level(level);
  // The Python sequences are read here, while the GIL is held; the block below works on the values
  // already taken out.
  const qb::ValuesArg tf(times, "times"), tc(censored, "censored", true);
  ls::LsAnalysis a;
  {
    // Held only around the numerical work. The result lives in a, declared outside, so that the
    // record can be built once the GIL is back.
    nb::gil_scoped_release unlocked;
    // The fit and the covariance on the axis of the fit itself, ln t.
    a = ls::loglogistic_analysis(tf.values(), tc.values());
  }
  // The location and scale are taken from the fitted model's own parameters, so the record and the
  // model inside it cannot disagree at creation.
  return qb::ls_fit_result(record(), a.model, "s", a.model.params.at("mu"), a.model.params.at("s"), a.spread, level);
}

// Does no fitting of its own: it moves the interval ends to ln t, lets the grouped logistic fit do
// the work, and relabels the outcome as a loglogistic model and record.
nb::object fit_loglogistic_grouped(nb::handle intervals, nb::handle ci) {
  const double level = qb::to_real(ci, "ci");
  check_level(level);
  // Row checks happen here, on the time axis, so refusals speak of the rows as the caller gave
  // them and not of their logarithms.
  const qcore::life::GroupedData data =
      qb::checked_grouped_rows_py(intervals, "estimate.kestrune.interval_row_needs_four");
  // The row reader has its own lower minimum and refuses first; data with exactly 2 failures get
  // past it and stop here.
  if (data.r_failures < 3.0) throw qcore::Refusal::unformatted("estimate.kestrune.loglogistic_fit_needs_at");
  // The logistic module is reached at every call, not when this one loads.
  nb::object grouped = nb::module_::import_("quorvel.estimate.nolvace").attr("fit_logistic_grouped");
  // Binned probabilities are the same on the time and ln t axes. A start of 0
  // is the open left end of the time axis, F = 0 exactly: its logarithm
  // -inf is where the logistic law has F = 0, so the log-likelihood is the
  // likelihood at the fit's own parameters whatever the scale.
  nb::list log_rows;
  // Only the two ends change; the counts pass through as they are. A row (0, 100, 2, 1) becomes
  // (-inf, 4.605, 2, 1), and an end of infinity stays infinite.
  for (const auto& r : data.rows) {
    const double b = std::log(r.end);
    const double a = r.start > 0.0 ? std::log(r.start) : -std::numeric_limits<double>::infinity();
    log_rows.append(nb::make_tuple(nb::float_(a), nb::float_(b), nb::float_(r.failed), nb::float_(r.censored)));
  }
  // Passes the caller's own ci object on, not the double read from it; the level was already
  // checked above.
  nb::object lf = grouped(log_rows, "ci"_a = ci);
  nb::object lf_model = lf.attr("model");
  nb::object s = lf.attr("s");
  // The model's parameters are the same Python objects that go into the record below, so the two
  // carry identical values.
  nb::dict params;
  params["mu"] = lf.attr("mu");
  params["s"] = s;
  // The logistic fit's model is not reused, since its kind and parameters describe ln t. A new one
  // is made with shape 1 / s, so s = 0.5 gives a shape of 2, while the likelihood and the counts
  // are carried over unchanged.
  nb::object model = qb::adopt_durnop().cls()(
      "kind"_a = "loglogistic", "params"_a = params, "shape"_a = py::div(1.0, qb::to_real(s, "s")),
      "ci"_a = lf.attr("ci"), "loglik"_a = lf_model.attr("loglik"), "n_units"_a = lf_model.attr("n_units"),
      "r_failures"_a = lf_model.attr("r_failures"));
  // The arguments are positional and must keep the order of the record's members: model, mu, s,
  // their standard errors, covariance, level, bounds, warnings. The bounds are the same mapping
  // object that the model received, as the class docstring promises.
  return record().cls()(model, lf.attr("mu"), s, lf.attr("se_mu"), lf.attr("se_s"), lf.attr("cov"),
                        nb::float_(level), lf.attr("ci"), lf.attr("warnings"));
}

// This text and the ones after it are shown to Python users at run time, so a change to a refusal
// key, a default or the order of checks in the functions above has to be made here as well.
const char* const kRecordDoc = R"(Fit of the loglogistic law (the logistic law of ln t): the fitted
model, the estimates on the ln t axis with their standard errors, the
covariance of (mu, ln s), two-sided bounds and cautions.

Parameters
----------
model : Durnop
    Kind "loglogistic"; its ``ci`` is the same mapping object as this
    record's.
mu : float
    Location of ln t; the median life is exp(mu).
s : float
    Scale of ln t, above 0.
se_mu : float
    Standard error of mu.
se_s : float
    Standard error of s by the delta method: s * se(ln s).
cov : numpy.ndarray
    2 x 2 covariance on (mu, ln s).
ci_level : float, optional
    Two-sided level of the bounds (default 0.95).
ci : dict, optional
    "mu" and "s" mapped to (lower, upper).
warnings : list of str, optional
    Cautions of the fit (default empty).
)";

const char* const kBLifeDoc = R"(Time by which the fraction p of units has failed.

Parameters
----------
p : float
    Fraction failed, strictly between 0 and 1.

Returns
-------
float
    t_p = exp(mu + s * ln(p / (1 - p))), in the time unit of the data.

Raises
------
ValueError
    p outside the open interval (0, 1), NaN included
    ("estimate.mabrick.fraction_p_must_be"); a record whose location or
    scale was edited to no law ("estimate.mabrick.fit_law_must_be").
ZeroDivisionError
    p = 1 (the same key).
OverflowError
    t_p beyond the double range ("estimate.kestrune.time_beyond_range").
TypeError
    p that is not a real number (a bool included).
)";

const char* const kBLifeCiDoc = R"(Delta-method bounds on the time by which the fraction p has failed.

Parameters
----------
p : float
    Fraction failed, strictly between 0 and 1.

Returns
-------
tuple of float
    (t exp(-half), t exp(half)) with t = self.b_life(p),
    half = z * sqrt(max(g' cov g, 0)), g = (1, s ln(p / (1 - p))) and z the
    standard normal quantile at 0.5 + ci_level / 2; the bounds multiply to
    t squared.

Raises
------
ValueError
    p outside the open interval (0, 1), NaN included
    ("estimate.mabrick.fraction_p_must_be"), before any bound is formed; a
    record whose location or scale was edited to no law
    ("estimate.mabrick.fit_law_must_be").
ZeroDivisionError
    p = 1 (the same key).
OverflowError
    A bound beyond the double range ("estimate.kestrune.time_beyond_range").
TypeError
    p that is not a real number (a bool included), or a covariance that is
    not a 2 x 2 matrix of real numbers.
)";

const char* const kRBandDoc = R"(Delta-method band on the reliability R(t) = 1 / (1 + exp((ln t - mu) / s)).

Parameters
----------
t : float
    Time, in the unit of the data.

Returns
-------
tuple of float
    (lower, upper) at the record's ci_level, from the standard error of
    z_t = (ln t - mu) / s; (1.0, 1.0) for t <= 0. A bound whose exponential
    leaves the double range is 0 (its limit).

Raises
------
ZeroDivisionError
    s = 0.
)";

const char* const kAnalysisDoc = R"(Maximum-likelihood analysis of the loglogistic law on failure and
right-censored times: the bare fit (fit_loglogistic), the covariance of
(mu, ln s) of the censored logistic likelihood of ln t, standard errors and
bounds at level ci.

Parameters
----------
times : sequence of float
    Failure times, positive, in any time unit.
censored : sequence of float or None
    Right-censored (suspension) times in the same unit; None for none.
ci : float
    Two-sided confidence level of the bounds, strictly between 0 and 1.

Returns
-------
LoglogisticFit
    The record; its ci mapping is the model's ci mapping. The model's
    loglik is on the time axis; it keeps cov None and ci_level 0.95.

Raises
------
ValueError
    ci not strictly between 0 and 1
    ("estimate.kestrune.confidence_must_be_strictly"), before the data are
    read; the refusals of fit_loglogistic (a time not above 0, fewer than 3
    failures, times that are not finite, no spread, no maximum).
)";

const char* const kGroupedDoc = R"(Maximum-likelihood fit of the loglogistic law to grouped inspection rows.

The rows are carried to the ln t axis, (ln a, ln b, d, c), a start of 0
becoming -inf (the open left end, where F = 0 exactly), an end of inf
staying inf (an interval open at its end), and fitted by
quorvel.estimate.nolvace.fit_logistic_grouped, imported at each call.
Binned probabilities are the same on both axes, so the log-likelihood needs
no correction.

Parameters
----------
intervals : sequence of (float, float, float, float)
    Rows (start, end, failed, censored): d units failed in (start, end], c
    removed unfailed at end; times in hours (any one unit), start >= 0.
    A pandas DataFrame is read by its columns start, end, failed and
    censored (others left out; numbered columns 0 to 3 by position).
ci : float
    Two-sided confidence level of the bounds, strictly between 0 and 1.

Returns
-------
LoglogisticFit
    Location, scale, standard errors, covariance, bounds and loglik of the
    logistic fit of the log rows, with a model of kind "loglogistic".

Raises
------
ValueError
    ci not strictly between 0 and 1
    ("estimate.kestrune.confidence_must_be_strictly"); the row refusals
    ("estimate.durnop.*": a negative start, an end not after its start,
    a NaN bound, bad counts, fewer than 2 rows or
    failures); exactly 2 failures ("estimate.kestrune.loglogistic_fit_needs_at");
    the refusals of the grouped logistic fit (among them rows whose
    likelihood keeps rising toward a boundary,
    "estimate.nolvace.grouped_fit_not_determined"); a row of other than four
    values ("estimate.kestrune.interval_row_needs_four", by row number).
TypeError
    intervals not an iterable of rows, a row that is not a sequence, or a
    value that is not a real number (each named by its row).
)";

}  // namespace

NB_MODULE(kestrune, m) {
  qb::init_module(m);
  // Importing these at load means that a missing numpy fails the import of this module instead of
  // a later call.
  nb::module_::import_("math");
  nb::module_::import_("numpy");
  qb::bind_family_imports(m, "fit_loglogistic", false);
  qb::add_pass_counter(m);

  // The class has to exist before its docstring and methods can be attached, so this precedes the
  // add_method calls. b_life_ci also looks up b_life by that name on the record at run time, so
  // renaming the method here would break it.
  nb::object cls = record().define(m);
  cls.attr("__doc__") = kRecordDoc;
  qb::add_method(cls, "b_life", &b_life, "p"_a, nb::sig("def b_life(self, p: float) -> float"), kBLifeDoc);
  qb::add_method(cls, "b_life_ci", &b_life_ci, "p"_a, nb::sig("def b_life_ci(self, p: float) -> tuple[float, float]"),
                 kBLifeCiDoc);
  qb::add_method(cls, "r_band", &r_band, "t"_a, nb::sig("def r_band(self, t: float) -> tuple[float, float]"), kRBandDoc);

  // None is let through for every argument, though only censored has a meaning for it; for the
  // others the refusal is left to the function's own reading. The signature is spelled out by hand
  // and must follow any change to the defaults.
  m.def("fit_loglogistic_analysis", &fit_loglogistic_analysis, "times"_a.none(), "censored"_a.none() = nb::none(),
        "ci"_a.none() = 0.95,
        nb::sig("def fit_loglogistic_analysis(times: collections.abc.Iterable[float], censored: "
                "collections.abc.Iterable[float] | None = None, ci: float = 0.95) -> "
                "quorvel.estimate.kestrune.LoglogisticFit"),
        kAnalysisDoc);
  // QB_ROWS_TYPE expands to a string literal that is joined with its neighbours, so the spaces and
  // the comma around it are part of the signature text.
  m.def("fit_loglogistic_grouped", &fit_loglogistic_grouped, "intervals"_a.none(), "ci"_a.none() = 0.95,
        nb::sig("def fit_loglogistic_grouped(intervals: " QB_ROWS_TYPE ", "
                "ci: float = 0.95) -> quorvel.estimate.kestrune.LoglogisticFit"),
        kGroupedDoc);
}
