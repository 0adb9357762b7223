// The gamma fit record GammaDistFit with its four answers, and the
// two-parameter maximum-likelihood fit with its helpers: argument conversion,
// then the algorithms of qcore::gamma.
#include <nanobind/stl/tuple.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "bind/life_data.hpp"
#include "bind/life_records.hpp"
#include "bind/reals_view.hpp"
#include "qcore/numerics/special.hpp"
#include "quorvel/estimate/brastel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gm = qcore::gamma;

namespace brastel_bind {

// Converts Python arguments to C++ values, hands them to the gamma algorithms in qcore, and wraps
// the answers as Python objects. A fit runs from fit_gamma_2p through sample preparation and the
// search to fit_to_py, which builds the record. The record's methods read its attributes again on
// each call, so a field replaced by the caller affects later answers. The record descriptor
// returned here is shared by the files of the module; register_fit defines its Python class at
// import, before callers can reach the functions that create records.
qb::Record<GammaFitData>& gamma_fit_record() {
  using G = GammaFitData;
  // A function-local static is built once, on the first call, and later calls get the same object.
  // Members without a default come before those with one, the order a Python dataclass requires,
  // so a new required field belongs above ci_level.
  static qb::Record<G> rec("GammaDistFit", {
                                               qb::member("model", &G::model),
                                               qb::member("k", &G::k),
                                               qb::member("theta", &G::theta),
                                               qb::member("se_k", &G::se_k),
                                               qb::member("se_theta", &G::se_theta),
                                               qb::member("cov_kt", &G::cov_kt),
                                               qb::member("method", &G::method),
                                               qb::member("ci_level", &G::ci_level, qb::dflt(0.95)),
                                               qb::member("theta_rr", &G::theta_rr, qb::dflt_none()),
                                               qb::member("intercept_rr", &G::intercept_rr, qb::dflt_none()),
                                               qb::member("r_rr", &G::r_rr, qb::dflt_none()),
                                               qb::member("warnings", &G::warnings, qb::list_default()),
                                           });
  return rec;
}

nb::list caution_texts(const std::vector<gm::Caution>& cautions) {
  nb::list out;
  // The Refusal is built only to format the key and arguments through the catalogue; it is not
  // thrown, so a caution never stops the fit.
  for (const auto& c : cautions) out.append(qb::refusal_text(qcore::Refusal(c.key, c.args)));
  return out;
}

// Creates Python objects, so the caller must hold the GIL.
nb::object fit_to_py(const gm::Fit& fit, double ci) {
  GammaFitData d;
  d.model = qb::durnop_record().to_py(fit.model);
  d.k = fit.k;
  d.theta = fit.theta;
  d.se_k = fit.se_k;
  d.se_theta = fit.se_theta;
  d.cov_kt = fit.cov_kt;
  // The text is looked up now, so the record stores the finished wording and not the key.
  d.method = qb::tx(fit.method_key);
  // The level is kept because b_life_ci and r_band read it back later to form their bounds.
  d.ci_level = ci;
  // A default-constructed nb::object is a null handle, not None, so these three need an explicit
  // value before conversion. The fit itself performs no rank regression to fill them.
  d.theta_rr = d.intercept_rr = d.r_rr = nb::none();
  d.warnings = caution_texts(fit.warnings);
  return gamma_fit_record().to_py(d);
}

// The test is written as a negated conjunction so that NaN, which fails every comparison, is
// refused as well. The smallest normal double is about 2.2e-308, so theta must be at least about
// 2.2e-303: 1e-305 is refused although it is itself a normal number. Infinity would pass the step
// test, hence the separate isfinite check on theta.
std::pair<double, double> fit_law(nb::handle fit) {
  const double k = qb::to_real(fit.attr("k"), "k"), theta = qb::to_real(fit.attr("theta"), "theta");
  // theta is also stepped by 1e-5 of itself in the bands' derivatives: the
  // step must stay a normal double.
  if (!(k > 0.0 && std::isfinite(k) && theta * 1e-5 >= std::numeric_limits<double>::min() && std::isfinite(theta)))
    throw qcore::Refusal("estimate.brastel.fit_law_must_be", {k, theta});
  return {k, theta};
}

namespace {

// ---- GammaDistFit methods: each reads the record's fields afresh ----

gm::Estimate estimate_of(nb::handle self) {
  // Checking the law first means an unusable k or theta is refused before the other fields are
  // read. The standard errors get no range check, so a NaN from a fit without a covariance passes
  // on and gives NaN bounds.
  const auto [k, theta] = fit_law(self);
  // The values are matched to the members by position. All six are doubles, so the compiler would
  // not notice two of them swapped.
  return gm::Estimate{k,
                      theta,
                      qb::to_real(self.attr("se_k"), "se_k"),
                      qb::to_real(self.attr("se_theta"), "se_theta"),
                      qb::to_real(self.attr("cov_kt"), "cov_kt"),
                      qb::to_real(self.attr("ci_level"), "ci_level")};
}

// Answers from the stored model and not from k and theta. Replacing k on the record therefore
// moves b_life but leaves reliability as it was until model is replaced too.
double m_reliability(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  return qb::to_real(self.attr("model").attr("reliability")(tv), "reliability");
}

// A failed fraction outside [0, 1] (a percentage typed for a fraction, say)
// has no B-life: refused rather than answered with NaN.
double fraction(nb::handle q) {
  const double qv = qb::to_real(q, "q");
  // Both ends are allowed, so 0 and 1 pass while 10 is refused. The negated form also catches NaN.
  if (!(0.0 <= qv && qv <= 1.0)) throw qcore::Refusal("estimate.brastel.failed_fraction_must_be", {qv});
  return qv;
}

// The fraction is checked before the record, so a bad q is reported first when both are wrong. For
// k = 1 the law is exponential: theta = 1000 and q = 0.10 give 1000 * -ln(0.9), about 105.4 hours.
double m_b_life(nb::handle self, nb::handle q) {
  const double qv = fraction(q);
  const auto [k, theta] = fit_law(self);
  return gm::b_life(k, theta, qv);
}

// Bounds formed on the log scale stay positive and lie at equal ratios from the estimate: a B-life
// of 100 hours with a factor of 1.5 gives about 66.7 and 150.
std::tuple<double, double> m_b_life_ci(nb::handle self, nb::handle q) {
  const double qv = fraction(q);
  auto [lo, hi] = gm::b_life_ci(estimate_of(self), qv);
  return {lo, hi};
}

// Working on the logit scale keeps the bounds between 0 and 1. That transform's derivative divides
// by R(1 - R), which is why values of R extremely near 0 or 1 need the separate treatment the
// method's docstring gives.
std::tuple<double, double> m_r_band(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  // Calls the Python method on self instead of m_reliability, so the band is centred on what the
  // caller sees from reliability, including an override in a subclass. The centre thus comes from
  // the model, while the spread comes from the record's own k, theta and covariance.
  const double r = qb::to_real(self.attr("reliability")(tv), "reliability");
  auto [lo, hi] = gm::r_band(estimate_of(self), tv, r);
  return {lo, hi};
}

// ---- the fit and its helpers ----

nb::tuple validate(nb::handle failures, nb::handle censored) {
  // Uses owned vectors instead of views because the data is handed on to the returned arrays.
  std::vector<double> f = qb::to_reals(failures, "failures");
  std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  // No result is taken from this call, so a refusal can reach the caller only as an exception. It
  // must run before the vectors are moved from on the next line.
  gm::validate(f.data(), f.size(), c.data(), c.size());
  return nb::make_tuple(qb::float_array(std::move(f)), qb::float_array(std::move(c)));
}

double loglik(nb::handle k, nb::handle theta, nb::handle f, nb::handle c) {
  const double kv = qb::to_real(k, "k"), tv = qb::to_real(theta, "theta");
  gm::Sample s;
  {
    // The inner block closes both views while the GIL is still held. The sample is used after they
    // are gone, so it must own its data and not point into them.
    qb::RealsView fv(f, "f"), cv(c, "c", true);
    s = gm::sample(fv.data(), fv.size(), cv.data(), cv.size());
  }
  // From here on only C++ values are used. The guard takes the GIL back on leaving the function,
  // before the double is converted for Python.
  nb::gil_scoped_release unlocked;
  return gm::loglik(kv, tv, s);
}

std::tuple<double, double> fit_complete(nb::handle f) {
  qb::RealsView fv(f, "f");
  auto [k, theta] = gm::fit_complete(fv.data(), fv.size());
  return {k, theta};
}

nb::object fit_gamma_2p(nb::handle failures, nb::handle censored, nb::handle ci) {
  // The confidence level is checked before the times are looked at.
  const double level = qb::to_real(ci, "ci");
  // Unlike a failed fraction, both ends are excluded: 0.95 passes, while 0, 1, 95 and NaN are
  // refused.
  if (!(0.0 < level && level < 1.0)) throw qcore::Refusal::unformatted("estimate.brastel.confidence_must_be_strictly");
  gm::Sample s;
  {
    // As in loglik, the views end with this block, ahead of the GIL release below.
    qb::RealsView f(failures, "failures"), c(censored, "censored", true);
    s = gm::prepare_2p(f.data(), f.size(), c.data(), c.size(), level);
  }
  // Declared outside the block so that the result outlives the GIL guard.
  gm::Fit fit;
  {
    // The search can be long, and releasing the GIL lets other Python threads run meanwhile. If
    // the fit throws, unwinding destroys the guard and so takes the GIL back before the exception
    // is turned into a Python one.
    nb::gil_scoped_release unlocked;
    fit = gm::fit_2p(s, level);
  }
  // Must stay outside the unlocked block because it builds Python objects.
  return fit_to_py(fit, level);
}

const char* kRecordDoc =
    "Two-parameter gamma fit record: T ~ Gamma(k, theta), R(t) = Q(k, t/theta).\n"
    "\n"
    "Returned by the gamma fits; a dataclass whose fields may be read and\n"
    "replaced. Its methods read only model, k, theta, se_k, se_theta, cov_kt and\n"
    "ci_level and change nothing.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "model : Durnop\n"
    "    The fitted life model: kind 'gamma', params {'k', 'theta'}, shape k, ci\n"
    "    bounds at the record's level, loglik, n_units and r_failures.\n"
    "k : float\n"
    "    Fitted shape (dimensionless).\n"
    "theta : float\n"
    "    Fitted scale, hours.\n"
    "se_k, se_theta : float\n"
    "    Standard errors of k and of theta itself; NaN when the covariance\n"
    "    could not be formed.\n"
    "cov_kt : float\n"
    "    Covariance of k and theta; 0.0 when it could not be formed.\n"
    "method : str\n"
    "    The text naming the estimation method.\n"
    "ci_level : float, default 0.95\n"
    "    Two-sided confidence level of every bound of the record.\n"
    "theta_rr, intercept_rr, r_rr : float or None, default None\n"
    "    Slope, intercept and correlation of a rank regression on the\n"
    "    fitted-shape probability plot, when the caller stores them.\n"
    "warnings : list of str, default a new empty list\n"
    "    Cautions of the fit, in the order in which they arose.\n";

}  // namespace

// The class has to be defined first, since the methods are then attached to the object that define
// returns.
void register_fit(nb::module_& m) {
  nb::object cls = gamma_fit_record().define(m);
  cls.attr("__doc__") = nb::str(kRecordDoc);
  // The C++ functions take plain handles, so nanobind's own signature would show object for each
  // argument; the nb::sig text supplies the real types. It is not checked against the function, so
  // the two must be kept in step by hand.
  qb::add_method(cls, "reliability", qb::record_first("self", "GammaDistFit", &m_reliability), "t"_a, nb::sig("def reliability(self, t: float) -> float"),
                 "Probability of surviving to time t.\n\n"
                 "Parameters\n----------\n"
                 "t : float\n    Time, hours.\n\n"
                 "Returns\n-------\nfloat\n"
                 "    The model's reliability at t: 1.0 for t <= 0, else Q(k, t/theta).\n\n"
                 "Raises\n------\nTypeError\n    When t is not a real number.");
  qb::add_method(cls, "b_life", qb::record_first("self", "GammaDistFit", &m_b_life), "q"_a, nb::sig("def b_life(self, q: float) -> float"),
                 "Time by which the fraction q has failed (B-life), theta * P^-1(k, q).\n\n"
                 "Parameters\n----------\n"
                 "q : float\n    Failed fraction in [0, 1], for example 0.10 for B10; q = 0 gives 0.0.\n\n"
                 "Returns\n-------\nfloat\n    The B-life, hours.\n\n"
                 "Raises\n------\nValueError\n    When q lies outside [0, 1] or is NaN (a percentage given for a fraction).\n"
                 "TypeError\n    When q is not a real number.");
  qb::add_method(cls, "b_life_ci", qb::record_first("self", "GammaDistFit", &m_b_life_ci), "q"_a,
                 nb::sig("def b_life_ci(self, q: float) -> tuple[float, float]"),
                 "Two-sided delta-method bounds on the B-life at failed fraction q.\n\n"
                 "The bounds are formed on the log scale at the record's ci_level, from\n"
                 "se_k, se_theta and cov_kt; NaN standard errors give NaN bounds.\n\n"
                 "Parameters\n----------\n"
                 "q : float\n    Failed fraction, in [0, 1].\n\n"
                 "Returns\n-------\ntuple of float\n    (lower, upper), hours.\n\n"
                 "Raises\n------\nValueError\n    When q lies outside [0, 1] or is NaN.\n"
                 "OverflowError\n    When a bound factor exceeds the double range.\n"
                 "TypeError\n    When q is not a real number.");
  qb::add_method(cls, "r_band", qb::record_first("self", "GammaDistFit", &m_r_band), "t"_a, nb::sig("def r_band(self, t: float) -> tuple[float, float]"),
                 "Two-sided delta-method bounds on the reliability at time t.\n\n"
                 "The bounds are formed on the logit scale at the record's ci_level. Where\n"
                 "R(t) <= 1e-12 or R(t) >= 1 - 1e-12 both bounds are R(t); a bound far in a\n"
                 "tail is 0.0 or 1.0.\n\n"
                 "Parameters\n----------\n"
                 "t : float\n    Time, hours.\n\n"
                 "Returns\n-------\ntuple of float\n    (lower, upper) reliabilities.\n\n"
                 "Raises\n------\nTypeError\n    When t is not a real number.");

  // Passing None for censored is allowed and yields an empty array, but there is no default, so
  // the argument must be given. The same holds for c in _loglik.
  m.def("_validate", &validate, "failures"_a, "censored"_a.none(),
        "Input gate of the gamma fits: (f, c) as float64 arrays in the given order.");
  m.def("_loglik", &loglik, "k"_a, "theta"_a, "f"_a, "c"_a.none(),
        "Right-censored gamma log-likelihood of exact times f and censored times c.");
  m.def("_fit_complete", &fit_complete, "f"_a,
        "Complete-data profile estimate (k, theta) of the gamma law from exact times f.");
  // The 0.95 appears both as the real default and inside the signature text, and again as the
  // record's ci_level default; a change must reach each of them. QV_REALS is a string literal
  // macro, so it joins with the literals around it.
  m.def("fit_gamma_2p", &fit_gamma_2p, "failures"_a, "censored"_a.none() = nb::none(), "ci"_a = 0.95,
        nb::sig("def fit_gamma_2p(failures: " QV_REALS ", censored: " QV_REALS
                " | None = None, ci: float = 0.95) -> GammaDistFit"),
        "Two-parameter gamma maximum-likelihood fit with Fisher-matrix bounds.\n\n"
        "The fit works on the times divided by a power of two near their mean, so\n"
        "that its answer does not depend on the unit. Complete data are fitted by\n"
        "the profile likelihood (the shape solves ln k - digamma(k) = ln(mean) -\n"
        "mean(ln t), the scale is mean / k), with the closed-form observed\n"
        "information. With suspensions the likelihood is maximised over\n"
        "(k, ln theta) by Nelder-Mead from the profile estimate of the failures,\n"
        "and again from a start of all the units where that estimate cannot be\n"
        "formed, where the search ends with suspensions on the survival floor\n"
        "1e-300, or where its end is not confirmed; the end point is checked as a\n"
        "maximum (a positive-definite Hessian with steps scaled to the curvature,\n"
        "on the shape and log mean) and polished where it is not one, and the\n"
        "covariance of (k, theta) is the inverse of that Hessian, carried over.\n"
        "Bounds on k and theta are formed on the log scale.\n\n"
        "Parameters\n----------\n"
        "failures : sequence of float\n    Exact failure times, hours, in any order; at least 2.\n"
        "censored : sequence of float or None, default None\n"
        "    Right-censored (suspension) times, hours; None or empty for complete data.\n"
        "ci : float, default 0.95\n    Two-sided confidence level, strictly between 0 and 1.\n\n"
        "Returns\n-------\nGammaDistFit\n"
        "    The fit, its model, standard errors, covariance, method and cautions\n"
        "    (a point not confirmed as a maximum; covariance not available; a\n"
        "    standard error of theta beyond the double range; shape above 100).\n\n"
        "Raises\n------\nValueError\n"
        "    When ci is not strictly between 0 and 1; fewer than 2 failure times;\n"
        "    a time that is not a positive finite number; failure times whose sum\n"
        "    leaves the double range; all failure times equal (with suspensions:\n"
        "    and none beyond them); a shape that would exceed 1e10; a maximum whose\n"
        "    scale lies beyond the largest double (or below the smallest) in this\n"
        "    time unit.\n"
        "TypeError\n    When an argument is not a number or a sequence of numbers.");
}

}  // namespace brastel_bind
