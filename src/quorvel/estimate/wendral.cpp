// quorvel.estimate.wendral: Cox proportional hazards on (start, stop]
// episodes (delayed entry, time-varying covariates, recurrent events): the
// partial likelihood, the Newton-Raphson fit with likelihood-ratio tests, the
// Breslow baseline and the proportional-hazards check, and the survival
// curve of a covariate vector.
#include <cmath>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/records.hpp"
#include "bind/regression.hpp"
#include "qcore/pymath.hpp"
#include "qcore/regression/cox.hpp"
#include "quorvel/estimate/wendral_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace rg = qcore::regression;

namespace {

struct ResultData {
  nb::object ties, coefs, ses, hrs, hr_los, hr_his;
  double loglik = 0.0, loglik_null = 0.0;
  nb::object cov, lr_tests, ph_tests, baseline, x_mean;
  long long n_episodes = 0, n_events = 0, n_cens = 0;
  nb::object warnings;
};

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

// The first episode whose start is not a finite number below a finite stop.
void check_episodes(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::isfinite(a[i]) && std::isfinite(b[i]) && a[i] < b[i]))
      throw qcore::Refusal("estimate.wendral.episode_start_must_be", {static_cast<long long>(i + 1)});
}

double partial_nll(nb::handle beta, nb::handle a, nb::handle b, nb::handle d, nb::handle X, nb::handle ties) {
  const std::vector<double> bb = qb::to_reals(beta, "beta");
  const std::vector<double> start = qb::to_reals(a, "a");
  const std::vector<double> stop = qb::to_reals(b, "b");
  const std::vector<double> dd = qb::to_reals(d, "d");
  const qb::FloatTable x = qb::covariate_table(X, "X");
  if (start.size() != x.rows || stop.size() != x.rows || dd.size() != x.rows)
    throw qcore::ValueError("a, b, d and the rows of X must have the same length");
  if (bb.size() != x.cols)
    throw qcore::ValueError("beta must hold one coefficient per column of X (" + std::to_string(x.cols) + ")");
  check_episodes(start, stop);
  const bool efron = qb::py_equal(ties, "efron");
  std::vector<unsigned char> ev(dd.size());
  for (std::size_t i = 0; i < dd.size(); ++i) ev[i] = dd[i] == 1.0;
  nb::gil_scoped_release unlocked;
  const rg::RiskSets rs = rg::make_risk_sets(start, stop, ev, x.data.data(), x.cols);
  std::vector<std::size_t> cols(x.cols);
  for (std::size_t j = 0; j < cols.size(); ++j) cols[j] = j;
  rg::CoxWork work;
  return rg::partial_nll(rs, bb.data(), cols.data(), cols.size(), efron, work);
}

nb::object fit_wendral(nb::handle starts, nb::handle stops, nb::handle flags, nb::handle x_rows, nb::handle ties,
                       nb::handle ci) {
  const bool efron = qb::py_equal(ties, "efron");
  if (!efron && !qb::py_equal(ties, "breslow"))
    throw qcore::Refusal::unformatted("estimate.wendral.ties_method_must_be");
  const double level = qb::to_real(ci, "ci");
  if (!(0.5 < level && level < 0.999))
    throw qcore::Refusal::unformatted("estimate.wendral.confidence_level_must_be");
  rg::CoxInput in;
  in.start = qb::float_values(starts, "starts");
  in.stop = qb::float_values(stops, "stops");
  in.d = qb::cox_events(flags, "flags");
  qb::FloatTable X = qb::covariate_table(x_rows, "x_rows");
  const std::size_t n = X.rows, k = X.cols;
  if (in.start.size() != n || in.stop.size() != n || in.d.size() != n)
    throw qcore::Refusal::unformatted("estimate.wendral.start_stop_flags_and");
  check_episodes(in.start, in.stop);
  long long events = 0;
  for (unsigned char e : in.d) events += e;
  if (events < 3) throw qcore::Refusal::unformatted("estimate.wendral.need_at_least_events");
  if (n < k + 3) throw qcore::Refusal("estimate.wendral.too_few_episodes_for", {static_cast<long long>(k)});
  for (std::size_t j = 0; j < k; ++j)
    if (column_range(X, j) == 0.0)
      throw qcore::Refusal("estimate.wendral.covariate_is_constant_remove", {static_cast<long long>(j + 1)});
  if (k == 0) throw qcore::Refusal::unformatted("estimate.wendral.no_covariate_columns");
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(X.at(i, j)))
        throw qcore::Refusal("estimate.wendral.covariate_not_finite", {static_cast<long long>(j + 1)});
  in.X = std::move(X.data);
  in.k = k;
  in.efron = efron;
  in.ci = level;

  rg::CoxOutput o;
  {
    nb::gil_scoped_release unlocked;
    o = rg::fit_cox(in, rg::CoxForm::Counting);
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
  r.n_episodes = static_cast<long long>(n);
  r.n_events = o.n_events;
  r.n_cens = static_cast<long long>(n) - o.n_events;
  r.warnings = nb::list();
  nb::object rec = result_record().to_py(r);
  if (o.caution)
    nb::borrow<nb::list>(rec.attr("warnings")).append(qb::tx("estimate.wendral.perfect_separation_a_covariate"));
  nb::list lr = nb::borrow<nb::list>(rec.attr("lr_tests"));
  for (const auto& t : o.lr_tests) lr.append(nb::make_tuple(t.j, t.lr, t.p));
  nb::list base = nb::borrow<nb::list>(rec.attr("baseline"));
  for (const auto& [tv, h] : o.baseline) base.append(nb::make_tuple(tv, h));
  nb::list ph = nb::borrow<nb::list>(rec.attr("ph_tests"));
  for (const auto& row : o.ph_tests) ph.append(nb::make_tuple(row.j, row.corr, row.p));
  return rec;
}

nb::list survival_at(nb::handle res, nb::handle x_star) {
  nb::object coefs_obj = res.attr("coefs");
  if (qb::length_of(x_star) != qb::length_of(coefs_obj))
    throw qcore::Refusal::unformatted("estimate.wendral.one_x_value_per");
  const std::vector<double> x = qb::float_values(x_star, "x_star");
  for (std::size_t j = 0; j < x.size(); ++j)
    if (!std::isfinite(x[j]))
      throw qcore::Refusal("estimate.wendral.x_value_not_finite", {static_cast<long long>(j + 1)});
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

NB_MODULE(wendral, m) {
  qb::init_module(m);
  result_record().define(m).attr("__doc__") = wendral_docs::record;
  m.def("fit_wendral", &fit_wendral, "starts"_a.none(), "stops"_a.none(), "flags"_a.none(), "x_rows"_a.none(),
        "ties"_a.none() = "breslow", "ci"_a.none() = 0.95, nb::sig(wendral_docs::fit_sig), wendral_docs::fit);
  m.def("survival_at", &survival_at, "res"_a.none(), "x_star"_a.none(), nb::sig(wendral_docs::survival_sig),
        wendral_docs::survival);
  m.def("_partial_nll", &partial_nll, "beta"_a.none(), "a"_a.none(), "b"_a.none(), "d"_a.none(), "X"_a.none(),
        "ties"_a.none(),
        "Negative Cox log partial likelihood of beta on (start, stop] episodes: the risk set of t holds the "
        "episodes with start < t <= stop; 'efron' selects Efron's handling of tied events, anything else "
        "Breslow's.");
}
