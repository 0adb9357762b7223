// quorvel.estimate.cox: Cox proportional hazards on right-censored units with
// fixed covariates: the partial likelihood, the Newton-Raphson fit with its
// likelihood-ratio tests, the Breslow baseline, residuals and the
// proportional-hazards check, and the survival curve of a covariate vector.
#include <cmath>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/location_scale.hpp"
#include "bind/proportional_hazards.hpp"
#include "bind/records.hpp"
#include "qcore/numerics/checks.hpp"
#include "quorvel/estimate/cox_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace rg = qcore::regression;

namespace {

// Carries one fit's results to the Python record. A default nb::object holds no Python object at
// all, not even None, so fit_cox fills the fields before it converts the struct.
struct ResultData {
  nb::object ties, coefs, ses, hrs, hr_los, hr_his;
  double loglik = 0.0, loglik_null = 0.0;
  nb::object cov, lr_tests, ph_tests, baseline, x_mean;
  long long n_events = 0, n_cens = 0;
  nb::object warnings, cs_resids, mart_resids, dev_resids, times, events;
};

// Ties the struct's fields to the attribute names seen from Python. The same static object defines
// the class at import and converts each result, so the two cannot drift apart.
qb::Record<ResultData>& result_record() {
  using D = ResultData;
  // Members up to cov have no default and those after it do, the order a Python signature needs.
  // Lists use list_default and the counts a plain 0.
  static qb::Record<D> rec("CoxResult", {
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
                                            qb::member("n_events", &D::n_events, qb::dflt(0)),
                                            qb::member("n_cens", &D::n_cens, qb::dflt(0)),
                                            qb::member("warnings", &D::warnings, qb::list_default()),
                                            qb::member("cs_resids", &D::cs_resids, qb::list_default()),
                                            qb::member("mart_resids", &D::mart_resids, qb::list_default()),
                                            qb::member("dev_resids", &D::dev_resids, qb::list_default()),
                                            qb::member("times", &D::times, qb::list_default()),
                                            qb::member("events", &D::events, qb::list_default()),
                                        });
  return rec;
}

// Filled by position, so the order must follow the fields of qb::ph::Keys. The entries are all
// strings: two that were swapped would still compile and would raise the wrong refusal.
constexpr qb::ph::Keys kKeys{
    "estimate.cox.ties_method_must_be",          "estimate.cox.confidence_level_must_be",
    "estimate.cox.need_at_least_events",         "estimate.cox.too_few_units_for",
    "estimate.cox.covariate_is_constant_remove", "estimate.cox.no_covariate_columns",
    "estimate.cox.covariate_not_finite",         "estimate.cox.perfect_separation_a_covariate",
    "estimate.cox.one_x_value_per",              "estimate.cox.x_value_not_finite",
    "CoxResult",                               "estimate.cox.record_lengths_differ",
    "estimate.cox.record_value_not_finite",      "estimate.cox.baseline_hazard_invalid",
};

// Evaluates the objective at a given beta without fitting, which lets the likelihood be checked on
// its own.
double partial_nll(nb::handle beta, nb::handle t, nb::handle d, nb::handle X, nb::handle ties) {
  const std::vector<double> b = qb::to_reals(beta, "beta");
  const std::vector<double> tt = qb::to_reals(t, "t");
  const std::vector<double> dd = qb::to_reals(d, "d");
  const qb::FloatTable x = qb::covariate_table(X, "X");
  // Times, events and covariate rows are matched by index, so their lengths must agree before the
  // likelihood is evaluated.
  if (tt.size() != x.rows || dd.size() != x.rows)
    throw qcore::ValueError("t, d and the rows of X must have the same length");
  if (b.size() != x.cols)
    throw qcore::ValueError("beta must hold one coefficient per column of X (" + std::to_string(x.cols) + ")");
  if (!qcore::num::all_finite(tt.data(), tt.size()))
    throw qcore::Refusal::unformatted("estimate.cox.times_must_be_finite");
  // A plain comparison and not a validated option: a misspelt method gives false and so Breslow's
  // form, with no refusal.
  return qb::ph::partial_nll(b, {}, tt, dd, x, qb::py_equal(ties, "efron"));
}

// Reads the options, then times, flags and covariates, and checks lengths before contents. That
// order settles which refusal a caller sees when several inputs are bad.
nb::object fit_cox(nb::handle times, nb::handle flags, nb::handle x_rows, nb::handle ties, nb::handle ci) {
  rg::CoxInput in;
  qb::ph::read_options(ties, ci, kKeys, in);
  in.stop = qb::float_values(times, "times");
  in.d = qb::cox_events(flags, "flags");
  qb::FloatTable X = qb::covariate_table(x_rows, "x_rows");
  // Taken now because X is moved into the fit further down and must not be used afterwards.
  const std::size_t n = X.rows;
  if (in.stop.size() != n || in.d.size() != n)
    throw qcore::Refusal::unformatted("estimate.cox.times_flags_and_covariates");
  qb::ph::check_rows(in, X, kKeys);
  if (!qcore::num::all_finite(in.stop.data(), n)) throw qcore::Refusal::unformatted("estimate.cox.times_must_be_finite");
  qb::ph::check_finite(X, kKeys);
  // in is still needed after the fit: its times and events are copied into the result below.
  const rg::CoxOutput o = qb::ph::fit(in, std::move(X), rg::CoxForm::Plain);

  ResultData r;
  qb::ph::fill_common(r, o, ties, n);
  // Each pass makes a new list, so the five fields do not share one. They start empty and are
  // filled through the record at the end.
  for (nb::object* f : {&r.cs_resids, &r.mart_resids, &r.dev_resids, &r.times, &r.events}) *f = nb::list();
  // The record is made before its rows, because append_rows and the loop below add to the lists it
  // already holds.
  nb::object rec = result_record().to_py(r);
  qb::ph::append_rows(rec, o, kKeys);
  // the residuals of each unit, in the caller's order
  nb::list cs = nb::borrow<nb::list>(rec.attr("cs_resids")), mart = nb::borrow<nb::list>(rec.attr("mart_resids")),
           dev = nb::borrow<nb::list>(rec.attr("dev_resids")), ts = nb::borrow<nb::list>(rec.attr("times")),
           evs = nb::borrow<nb::list>(rec.attr("events"));
  // Index i means the same unit in the fit's residuals and in the input, so the five lists stay
  // aligned.
  for (std::size_t i = 0; i < n; ++i) {
    cs.append(o.cs[i]);
    mart.append(o.mart[i]);
    dev.append(o.dev[i]);
    ts.append(in.stop[i]);
    // The cast makes the event show up in Python as an int, whatever type in.d uses.
    evs.append(static_cast<long long>(in.d[i]));
  }
  return rec;
}

// Fixes this module's refusal keys, leaving the two arguments that Python passes.
nb::list survival_at(nb::handle res, nb::handle x_star) { return qb::ph::survival_at(res, x_star, kKeys); }

}  // namespace

NB_MODULE(cox, m) {
  qb::init_module(m);
  // The class is defined before the functions that return or accept it are registered.
  result_record().define(m).attr("__doc__") = cox_docs::record;
  // With none() on the arguments, a None is handled by the readers in fit_cox and not turned away
  // by nanobind.
  m.def("fit_cox", &fit_cox, "times"_a.none(), "flags"_a.none(), "x_rows"_a.none(), "ties"_a.none() = "breslow",
        "ci"_a.none() = 0.95, nb::sig(cox_docs::fit_sig), cox_docs::fit);
  // The record name comes from kKeys and has to equal the name given to the record in
  // result_record.
  m.def("survival_at", qb::record_first("res", kKeys.record, &survival_at), "res"_a.none(), "x_star"_a.none(), nb::sig(cox_docs::survival_sig),
        cox_docs::survival);
  // With beta = 0 and three units, two failing together first and the third censored later,
  // Breslow's form gives 2 ln 3, about 2.197. Efron's takes half of the tied pair out of the
  // second term: ln 3 + ln 2, about 1.792.
  m.def("_partial_nll", &partial_nll, "beta"_a.none(), "t"_a.none(), "d"_a.none(), "X"_a.none(), "ties"_a.none(),
        "Negative Cox log partial likelihood of beta: risk set of t every unit with time >= t; 'efron' selects "
        "Efron's handling of tied events, anything else Breslow's.");
}
