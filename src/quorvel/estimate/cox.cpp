// quorvel.estimate.cox: Cox proportional hazards on right-censored units with
// fixed covariates: the partial likelihood, the Newton-Raphson fit with its
// likelihood-ratio tests, the Breslow baseline, residuals and the
// proportional-hazards check, and the survival curve of a covariate vector.
#include <cmath>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/records.hpp"
#include "bind/regression.hpp"
#include "qcore/numerics/checks.hpp"
#include "qcore/pymath.hpp"
#include "qcore/regression/cox.hpp"
#include "quorvel/estimate/cox_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace rg = qcore::regression;

namespace {

struct ResultData {
  nb::object ties, coefs, ses, hrs, hr_los, hr_his;
  double loglik = 0.0, loglik_null = 0.0;
  nb::object cov, lr_tests, ph_tests, baseline, x_mean;
  long long n_events = 0, n_cens = 0;
  nb::object warnings, cs_resids, mart_resids, dev_resids, times, events;
};

qb::Record<ResultData>& result_record() {
  using D = ResultData;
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

// numpy.ptp of a column: NaN when it holds a NaN.
double column_range(const qb::FloatTable& t, std::size_t j) {
  double lo = INFINITY, hi = -INFINITY;
  for (std::size_t i = 0; i < t.rows; ++i) {
    const double v = t.at(i, j);
    if (std::isnan(v)) return v;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  return hi - lo;
}

double partial_nll(nb::handle beta, nb::handle t, nb::handle d, nb::handle X, nb::handle ties) {
  const std::vector<double> b = qb::to_reals(beta, "beta");
  const std::vector<double> tt = qb::to_reals(t, "t");
  const std::vector<double> dd = qb::to_reals(d, "d");
  const qb::FloatTable x = qb::covariate_table(X, "X");
  if (tt.size() != x.rows || dd.size() != x.rows)
    throw qcore::ValueError("t, d and the rows of X must have the same length");
  if (b.size() != x.cols)
    throw qcore::ValueError("beta must hold one coefficient per column of X (" + std::to_string(x.cols) + ")");
  if (!qcore::num::all_finite(tt.data(), tt.size()))
    throw qcore::Refusal::unformatted("estimate.cox.times_must_be_finite");
  const bool efron = qb::py_equal(ties, "efron");
  std::vector<unsigned char> ev(dd.size());
  for (std::size_t i = 0; i < dd.size(); ++i) ev[i] = dd[i] == 1.0;
  nb::gil_scoped_release unlocked;
  const rg::RiskSets rs = rg::make_risk_sets({}, tt, ev, x.data.data(), x.cols);
  std::vector<std::size_t> cols(x.cols);
  for (std::size_t j = 0; j < cols.size(); ++j) cols[j] = j;
  rg::CoxWork work;
  return rg::partial_nll(rs, b.data(), cols.data(), cols.size(), efron, work);
}

nb::list pairs_to_py(const std::vector<std::pair<double, double>>& rows) {
  nb::list out;
  for (const auto& [a, b] : rows) out.append(nb::make_tuple(a, b));
  return out;
}

nb::object fit_cox(nb::handle times, nb::handle flags, nb::handle x_rows, nb::handle ties, nb::handle ci) {
  const bool efron = qb::py_equal(ties, "efron");
  if (!efron && !qb::py_equal(ties, "breslow")) throw qcore::Refusal::unformatted("estimate.cox.ties_method_must_be");
  const double level = qb::to_real(ci, "ci");
  if (!(0.5 < level && level < 0.999)) throw qcore::Refusal::unformatted("estimate.cox.confidence_level_must_be");
  rg::CoxInput in;
  in.stop = qb::float_values(times, "times");
  in.d = qb::cox_events(flags, "flags");
  qb::FloatTable X = qb::covariate_table(x_rows, "x_rows");
  const std::size_t n = X.rows, k = X.cols;
  if (in.stop.size() != n || in.d.size() != n)
    throw qcore::Refusal::unformatted("estimate.cox.times_flags_and_covariates");
  long long events = 0;
  for (unsigned char e : in.d) events += e;
  if (events < 3) throw qcore::Refusal::unformatted("estimate.cox.need_at_least_events");
  if (n < k + 3) throw qcore::Refusal("estimate.cox.too_few_units_for", {static_cast<long long>(k)});
  for (std::size_t j = 0; j < k; ++j)
    if (column_range(X, j) == 0.0)
      throw qcore::Refusal("estimate.cox.covariate_is_constant_remove", {static_cast<long long>(j + 1)});
  if (k == 0) throw qcore::Refusal::unformatted("estimate.cox.no_covariate_columns");
  if (!qcore::num::all_finite(in.stop.data(), n)) throw qcore::Refusal::unformatted("estimate.cox.times_must_be_finite");
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(X.at(i, j)))
        throw qcore::Refusal("estimate.cox.covariate_not_finite", {static_cast<long long>(j + 1)});
  in.X = std::move(X.data);
  in.k = k;
  in.efron = efron;
  in.ci = level;

  rg::CoxOutput o;
  {
    nb::gil_scoped_release unlocked;
    o = rg::fit_cox(in, rg::CoxForm::Plain);
  }
  ResultData r;
  r.ties = nb::borrow(ties);
  r.coefs = qb::to_pylist(o.coefs);
  r.ses = qb::to_pylist(o.ses);
  r.hrs = qb::to_pylist(o.hrs);
  r.hr_los = qb::to_pylist(o.hr_los);
  r.hr_his = qb::to_pylist(o.hr_his);
  r.loglik = o.loglik;
  r.loglik_null = o.loglik_null;
  r.cov = qb::square_array(o.cov);
  r.lr_tests = nb::list();
  r.ph_tests = nb::list();
  r.baseline = nb::list();
  r.x_mean = qb::to_pylist(o.x_mean);
  r.n_events = o.n_events;
  r.n_cens = static_cast<long long>(n) - o.n_events;
  for (nb::object* f : {&r.warnings, &r.cs_resids, &r.mart_resids, &r.dev_resids, &r.times, &r.events})
    *f = nb::list();
  nb::object rec = result_record().to_py(r);
  if (o.caution)
    nb::borrow<nb::list>(rec.attr("warnings")).append(qb::tx("estimate.cox.perfect_separation_a_covariate"));
  nb::list lr = nb::borrow<nb::list>(rec.attr("lr_tests"));
  for (const auto& t : o.lr_tests) lr.append(nb::make_tuple(t.j, t.lr, t.p));
  // the closing steps' rows, in their order
  nb::list base = nb::borrow<nb::list>(rec.attr("baseline"));
  for (const auto& [tv, h] : o.baseline) base.append(nb::make_tuple(tv, h));
  nb::list cs = nb::borrow<nb::list>(rec.attr("cs_resids")), mart = nb::borrow<nb::list>(rec.attr("mart_resids")),
           dev = nb::borrow<nb::list>(rec.attr("dev_resids")), ts = nb::borrow<nb::list>(rec.attr("times")),
           evs = nb::borrow<nb::list>(rec.attr("events"));
  for (std::size_t i = 0; i < n; ++i) {
    cs.append(o.cs[i]);
    mart.append(o.mart[i]);
    dev.append(o.dev[i]);
    ts.append(in.stop[i]);
    evs.append(static_cast<long long>(in.d[i]));
  }
  nb::list ph = nb::borrow<nb::list>(rec.attr("ph_tests"));
  for (const auto& row : o.ph_tests) ph.append(nb::make_tuple(row.j, row.corr, row.p));
  return rec;
}

// ---- survival curve ----

nb::list survival_at(nb::handle res, nb::handle x_star) {
  nb::object coefs_obj = res.attr("coefs");
  if (qb::length_of(x_star) != qb::length_of(coefs_obj))
    throw qcore::Refusal::unformatted("estimate.cox.one_x_value_per");
  const std::vector<double> x = qb::float_values(x_star, "x_star");
  for (std::size_t j = 0; j < x.size(); ++j)
    if (!std::isfinite(x[j])) throw qcore::Refusal("estimate.cox.x_value_not_finite", {static_cast<long long>(j + 1)});
  const std::vector<double> coefs = qb::float_values(coefs_obj, "coefs");
  const std::vector<double> mean = qb::float_values(res.attr("x_mean"), "x_mean");
  if (mean.size() != x.size() || coefs.size() != x.size())
    throw qcore::ValueError("coefs, x_mean and x_star must have the same length");
  double lp = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) lp += coefs[j] * (x[j] - mean[j]);
  nb::list out;
  nb::object rows = qb::stable_items(res.attr("baseline"), "baseline must be a sequence of (time, H0) rows");
  const Py_ssize_t nrows = PySequence_Fast_GET_SIZE(rows.ptr());
  if (nrows == 0) return out;
  const double hr = qcore::py::exp(lp);
  for (Py_ssize_t i = 0; i < nrows; ++i) {
    nb::object row = qb::unpack(PySequence_Fast_GET_ITEM(rows.ptr(), i), 2);
    nb::handle t = PySequence_Fast_GET_ITEM(row.ptr(), 0);
    const double h0 = qb::to_real(PySequence_Fast_GET_ITEM(row.ptr(), 1), "H0");
    out.append(nb::make_tuple(t, qcore::py::exp(-h0 * hr)));
  }
  return out;
}

}  // namespace

NB_MODULE(cox, m) {
  qb::init_module(m);
  result_record().define(m).attr("__doc__") = cox_docs::record;
  m.def("fit_cox", &fit_cox, "times"_a.none(), "flags"_a.none(), "x_rows"_a.none(), "ties"_a.none() = "breslow",
        "ci"_a.none() = 0.95, nb::sig(cox_docs::fit_sig), cox_docs::fit);
  m.def("survival_at", &survival_at, "res"_a.none(), "x_star"_a.none(), nb::sig(cox_docs::survival_sig),
        cox_docs::survival);
  m.def("_partial_nll", &partial_nll, "beta"_a.none(), "t"_a.none(), "d"_a.none(), "X"_a.none(), "ties"_a.none(),
        "Negative Cox log partial likelihood of beta: risk set of t every unit with time >= t; 'efron' selects "
        "Efron's handling of tied events, anything else Breslow's.");
}
