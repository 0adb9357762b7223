// quorvel.estimate.wendral: Cox proportional hazards on (start, stop]
// episodes (delayed entry, time-varying covariates, recurrent events): the
// partial likelihood, the Newton-Raphson fit with likelihood-ratio tests, the
// Breslow baseline and the proportional-hazards check, and the survival
// curve of a covariate vector.
#include <cmath>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/location_scale.hpp"
#include "bind/proportional_hazards.hpp"
#include "bind/records.hpp"
#include "quorvel/estimate/wendral_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace rg = qcore::regression;

namespace {

// The C++ side of the fitted record. Members of type nb::object hold references to Python objects,
// so creating, copying or destroying this struct needs the GIL.
struct ResultData {
  nb::object ties, coefs, ses, hrs, hr_los, hr_his;
  double loglik = 0.0, loglik_null = 0.0;
  nb::object cov, lr_tests, ph_tests, baseline, x_mean;
  long long n_episodes = 0, n_events = 0, n_cens = 0;
  nb::object warnings;
};

// One static instance serves both NB_MODULE, which defines the class, and fit_wendral, which
// builds the result. The members up to cov have no default and those from lr_tests on have one; a
// new member should keep the required ones ahead of the optional ones.
qb::Record<ResultData>& result_record() {
  using D = ResultData;
  static qb::Record<D> rec("CoxCountResult", {
                                                 qb::member("ties", &D::ties),
                                                 qb::member("coefs", &D::coefs),
                                                 qb::member("ses", &D::ses),
                                                 qb::member("hrs", &D::hrs),
                                                 qb::member("hr_los", &D::hr_los),
                                                 qb::member("hr_his", &D::hr_his),
                                                 qb::member("loglik", &D::loglik),
                                                 qb::member("loglik_null", &D::loglik_null),
                                                 qb::member("cov", &D::cov),
                                                 qb::member("lr_tests", &D::lr_tests, qb::list_default()),
                                                 qb::member("ph_tests", &D::ph_tests, qb::list_default()),
                                                 qb::member("baseline", &D::baseline, qb::list_default()),
                                                 qb::member("x_mean", &D::x_mean, qb::list_default()),
                                                 qb::member("n_episodes", &D::n_episodes, qb::dflt(0)),
                                                 qb::member("n_events", &D::n_events, qb::dflt(0)),
                                                 qb::member("n_cens", &D::n_cens, qb::dflt(0)),
                                                 qb::member("warnings", &D::warnings, qb::list_default()),
                                             });
  return rec;
}

// Entries are matched to the fields of Keys by position alone, so two swapped strings would still
// compile and report the wrong message. The one entry that is not a message key is the record's
// class name; it has to agree with the name given in result_record.
constexpr qb::ph::Keys kKeys{
    "estimate.wendral.ties_method_must_be",          "estimate.wendral.confidence_level_must_be",
    "estimate.wendral.need_at_least_events",         "estimate.wendral.too_few_episodes_for",
    "estimate.wendral.covariate_is_constant_remove", "estimate.wendral.no_covariate_columns",
    "estimate.wendral.covariate_not_finite",         "estimate.wendral.perfect_separation_a_covariate",
    "estimate.wendral.one_x_value_per",              "estimate.wendral.x_value_not_finite",
    "CoxCountResult",                               "estimate.wendral.record_lengths_differ",
    "estimate.wendral.record_value_not_finite",      "estimate.wendral.baseline_hazard_invalid",
};

// The first episode whose start is not a finite number below a finite stop.
void check_episodes(const std::vector<double>& a, const std::vector<double>& b) {
  // Indexes b by the size of a, so callers must compare the lengths first, as both do. An episode
  // (2, 2] is refused because it is empty, and NaN fails the finite test. A negative start is
  // accepted. The position reported counts from 1: a fault at index 2 names episode 3.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::isfinite(a[i]) && std::isfinite(b[i]) && a[i] < b[i]))
      throw qcore::Refusal("estimate.wendral.episode_start_must_be", {static_cast<long long>(i + 1)});
}

// Evaluates the likelihood at the beta given, with no fitting, so a fit's coefficients can be
// compared with other values.
double partial_nll(nb::handle beta, nb::handle a, nb::handle b, nb::handle d, nb::handle X, nb::handle ties) {
  const std::vector<double> bb = qb::to_reals(beta, "beta");
  const std::vector<double> start = qb::to_reals(a, "a");
  const std::vector<double> stop = qb::to_reals(b, "b");
  const std::vector<double> dd = qb::to_reals(d, "d");
  const qb::FloatTable x = qb::covariate_table(X, "X");
  if (start.size() != x.rows || stop.size() != x.rows || dd.size() != x.rows)
    throw qcore::ValueError("a, b, d and the rows of X must have the same length");
  // beta is matched to the columns and the other vectors to the rows: 5 episodes with 2 covariates
  // need 5 starts, stops and events but 2 coefficients.
  if (bb.size() != x.cols)
    throw qcore::ValueError("beta must hold one coefficient per column of X (" + std::to_string(x.cols) + ")");
  check_episodes(start, stop);
  // ties is compared by Python equality and not converted, so a value of another type is simply
  // not equal to the text.
  return qb::ph::partial_nll(bb, start, stop, dd, x, qb::py_equal(ties, "efron"));
}

// Options are read first, then the data, then the checks from lengths to values, and only then the
// fit. The order decides which refusal a caller sees when several things are wrong at once.
nb::object fit_wendral(nb::handle starts, nb::handle stops, nb::handle flags, nb::handle x_rows, nb::handle ties,
                       nb::handle ci) {
  rg::CoxInput in;
  qb::ph::read_options(ties, ci, kKeys, in);
  in.start = qb::float_values(starts, "starts");
  in.stop = qb::float_values(stops, "stops");
  in.d = qb::cox_events(flags, "flags");
  qb::FloatTable X = qb::covariate_table(x_rows, "x_rows");
  // Kept in a local because X is moved into the fit below, yet the row count is still needed
  // afterwards for the record.
  const std::size_t n = X.rows;
  // Must come before check_episodes, which reads stop at every index of start.
  if (in.start.size() != n || in.stop.size() != n || in.d.size() != n)
    throw qcore::Refusal::unformatted("estimate.wendral.start_stop_flags_and");
  check_episodes(in.start, in.stop);
  qb::ph::check_rows(in, X, kKeys);
  qb::ph::check_finite(X, kKeys);
  // Hands the covariate table over instead of copying it; X must not be read after this line.
  // CoxForm::Counting selects the form that uses the start times as well as the stops.
  const rg::CoxOutput o = qb::ph::fit(in, std::move(X), rg::CoxForm::Counting);

  ResultData r;
  qb::ph::fill_common(r, o, ties, n);
  r.n_episodes = static_cast<long long>(n);
  // The record becomes a Python object before append_rows runs, because that step works on the
  // record and not on the struct. Changes made to r after this line would not be carried over by
  // this conversion.
  nb::object rec = result_record().to_py(r);
  qb::ph::append_rows(rec, o, kKeys);
  return rec;
}

// Binds the shared routine to this module's message keys. It receives only the record and the
// covariate vector, so whatever it needs from the fit has to be in the record.
nb::list survival_at(nb::handle res, nb::handle x_star) { return qb::ph::survival_at(res, x_star, kKeys); }

}  // namespace

// The class is defined before the functions are added. Arguments marked none() let a Python None
// reach the function body, where the module's own conversions deal with it, instead of being
// turned away by nanobind's argument matching.
NB_MODULE(wendral, m) {
  qb::init_module(m);
  result_record().define(m).attr("__doc__") = wendral_docs::record;
  m.def("fit_wendral", &fit_wendral, "starts"_a.none(), "stops"_a.none(), "flags"_a.none(), "x_rows"_a.none(),
        "ties"_a.none() = "breslow", "ci"_a.none() = 0.95, nb::sig(wendral_docs::fit_sig), wendral_docs::fit);
  m.def("survival_at", qb::record_first("res", kKeys.record, &survival_at), "res"_a.none(), "x_star"_a.none(), nb::sig(wendral_docs::survival_sig),
        wendral_docs::survival);
  m.def("_partial_nll", &partial_nll, "beta"_a.none(), "a"_a.none(), "b"_a.none(), "d"_a.none(), "X"_a.none(),
        "ties"_a.none(),
        "Negative Cox log partial likelihood of beta on (start, stop] episodes: the risk set of t holds the "
        "episodes with start < t <= stop; 'efron' selects Efron's handling of tied events, anything else "
        "Breslow's.");
}
