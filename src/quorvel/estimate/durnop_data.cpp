// quorvel.estimate.durnop: data preparation, median ranks, the probability-
// plot regression and correlation, the exponential wrapper, the MethodFit
// record, and the grouped inspection rows. Thin: arguments are converted
// here, the algorithms live in qcore/life (data, grouped).
#include <cmath>
#include <limits>

#include "bind/bind.hpp"
#include "bind/counts.hpp"
#include "bind/life_data.hpp"
#include "bind/life_records.hpp"
#include "qcore/life/data.hpp"
#include "qcore/life/grouped.hpp"
#include "quorvel/estimate/durnop_bind.hpp"
#include "quorvel/estimate/durnop_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace life = qcore::life;

namespace {

using qb::truth;

// The refusal of a grouped row of another length than four.
constexpr const char* kRowLength = "estimate.durnop.interval_row_needs_four";

nb::object prep(nb::handle failures, nb::handle censored, nb::handle positive) {
  life::Prepared p = life::prep(qb::to_reals(failures, "failures"), qb::to_reals_or_empty(censored, "censored"),
                                truth(positive));
  return nb::make_tuple(qb::float_array(std::move(p.failures)), qb::float_array(std::move(p.censored)));
}

nb::list median_ranks(nb::handle failures, nb::handle censored, nb::handle positive) {
  return qb::points_to_py(life::median_ranks(qb::to_reals(failures, "failures"),
                                             qb::to_reals_or_empty(censored, "censored"), truth(positive)));
}

nb::object exponential_model(nb::handle lam, nb::handle n_units, nb::handle r_failures, nb::handle ci_pair) {
  double l = qb::to_real(lam, "lam");
  // NaN and infinity pass a plain "<= 0" test and would make a model that
  // answers nothing sensible; they are refused with the same key.
  if (!(l > 0.0 && std::isfinite(l))) throw qcore::Refusal::unformatted("estimate.durnop.lambda_must_be_positive");
  nb::dict params;
  params["lambda"] = lam;
  nb::dict ci;
  if (!ci_pair.is_none() && truth(ci_pair)) ci["lambda"] = ci_pair;
  return qb::durnop_record().cls()("kind"_a = "exponential", "params"_a = params, "shape"_a = 1.0, "ci"_a = ci,
                                   "n_units"_a = n_units, "r_failures"_a = r_failures);
}

nb::tuple weibull_regression(nb::handle x, nb::handle y) {
  life::WeibullLine w = life::weibull_regression(qb::to_reals(x, "x"), qb::to_reals(y, "y"));
  return nb::make_tuple(nb::float_(w.k), nb::float_(w.c), nb::float_(w.r));
}

double plot_correlation(nb::handle points) {
  return life::plot_correlation(qb::points_from_py(points, "estimate.durnop.plot_point_needs_two"));
}

double ppcc_critical(nb::handle n, nb::handle alpha, nb::handle sims, nb::handle seed) {
  long long nn = qb::count_arg_clamped(n, "n");
  double a = qb::to_real(alpha, "alpha");
  long long s = qb::count_arg_clamped(sims, "sims");
  life::ppcc_check(nn, a, s);
  qb::Generator g = qb::default_rng(seed);
  // seed may be the caller's Generator (default_rng hands it back as it is).
  return qb::draw_without_gil(g, [&] { return life::ppcc_critical(nn, a, s, g.rng()); });
}

nb::tuple validate_grouped_rows(nb::handle intervals, nb::handle allow_negative) {
  life::GroupedData g = qb::checked_grouped_rows_py(intervals, kRowLength, truth(allow_negative));
  nb::object n = nb::steal(PyLong_FromDouble(g.n_units));
  nb::object r = nb::steal(PyLong_FromDouble(g.r_failures));
  if (!n.is_valid() || !r.is_valid()) throw nb::python_error();
  return nb::make_tuple(qb::grouped_rows_to_py(g.rows), n, r);
}

double grouped_negll(nb::handle rows, nb::handle cdf, nb::handle floor_at_zero) {
  nb::object seq = qb::grouped_row_items(rows, "rows");
  const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr()));
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  // Each row is converted when the walk reaches it: after a cell with no
  // probability the remaining rows are not looked at.
  auto row_at = [items](std::size_t i) {
    return qb::grouped_input_row(items[i], static_cast<long long>(i) + 1, kRowLength).v;
  };
  bool floor = truth(floor_at_zero);
  // The distribution function of a life model is evaluated in C++ directly;
  // any other callable is called back once per needed value.
  // (A bound method of the record class, nanobind's or Python's own kind,
  // both expose __self__ and __func__.)
  if (PyObject_HasAttrString(cdf.ptr(), "__func__") && PyObject_HasAttrString(cdf.ptr(), "__self__")) {
    nb::object self = cdf.attr("__self__");
    nb::handle cls = qb::durnop_record().cls();
    nb::object own = nb::getattr(cls, "cdf", nb::none());
    if (cdf.attr("__func__").is(own) && PyObject_IsInstance(self.ptr(), cls.ptr()) == 1) {
      // The record's own cdf, evaluated as the method itself would: any
      // evaluation it rests on (reliability, _ns) that the object overrides,
      // on the instance or in a subclass, is called back.
      const qb::DurnopSelf model(self);
      if (!model.overrides().reliability) model.check_domain();  // as the method itself refuses
      return life::grouped_negll_each(n, row_at, [&model](double t) { return model.cdf(t); }, floor);
    }
  }
  if (!PyCallable_Check(cdf.ptr()))
    throw qcore::TypeError(std::string("cdf must be a callable taking a time and giving F(t), not ") +
                           nb::type_name(cdf.type()).c_str());
  return life::grouped_negll_each(
      n, row_at, [cdf](double t) { return qb::to_real(cdf(nb::float_(t)), "cdf value"); }, floor);
}

nb::object grouped_ls_cov(nb::handle negll, nb::handle mu, nb::handle s) {
  if (!PyCallable_Check(negll.ptr()))
    throw qcore::TypeError(std::string("negll must be a callable taking [mu, ln s] and giving a number, not ") +
                           nb::type_name(negll.type()).c_str());
  double m = qb::to_real(mu, "mu"), sv = qb::to_real(s, "s");
  std::vector<std::vector<double>> cov;
  try {
    cov = life::grouped_ls_cov(
        [negll](const std::vector<double>& x) { return qb::to_real(negll(qb::float_array(x)), "negll value"); }, m,
        sv);
  } catch (const qcore::LinAlgError&) {
    // No curvature along some direction at the point (a flat likelihood, or
    // steps so large that its values no longer change): no covariance. The
    // error keeps numpy's type, in the engine's words.
    throw qcore::Refusal("estimate.durnop.covariance_singular", {m, sv}).as(qcore::Refusal::Type::LinAlg);
  }
  nb::list rows;
  for (const auto& r : cov) rows.append(qb::to_pylist(r));
  return nb::module_::import_("numpy").attr("array")(rows, "dtype"_a = "float64");
}

// Every row as given (none dropped), each read in the engine's words and
// refused when it holds a value that is not finite.
std::vector<life::GroupedRow> finite_rows(nb::handle intervals) {
  return qb::kept_grouped_rows_py(intervals, kRowLength, [](long long rowno, const life::InputRow& r) {
    life::check_finite_row(rowno, r);
    return true;
  });
}

nb::list life_table_points(nb::handle intervals) {
  return qb::points_to_py(life::life_table_points(finite_rows(intervals)));
}

nb::list grouped_plot_points(nb::handle intervals) {
  return qb::points_to_py(life::grouped_plot_points(finite_rows(intervals)));
}

}  // namespace

namespace durnop_bind {

void register_data(nb::module_& m) {
  m.def("_prep", &prep, "failures"_a, "censored"_a.none(), nb::kw_only(), "positive"_a = true,
        "Validate failure and suspension times and return both sorted as float64 arrays.");
  m.def("median_ranks", &median_ranks, "failures"_a, "censored"_a.none() = nb::none(), nb::kw_only(),
        "positive"_a = true, nb::sig(durnop_docs::median_ranks_sig), durnop_docs::median_ranks);
  m.def("exponential_model", &exponential_model, "lam"_a, "n_units"_a = 0, "r_failures"_a = 0,
        "ci_pair"_a.none() = nb::none(), nb::sig(durnop_docs::exponential_model_sig),
        durnop_docs::exponential_model);
  nb::setattr(qb::method_fit_record().define(m), "__doc__", nb::str(durnop_docs::method_fit_class));
  m.def("_weibull_regression", &weibull_regression, "x"_a, "y"_a,
        "Least squares of y on x on Weibull axes: (shape k, scale c, correlation r).");
  m.def("plot_correlation", &plot_correlation, "points"_a, nb::sig(durnop_docs::plot_correlation_sig),
        durnop_docs::plot_correlation);
  m.def("ppcc_critical", &ppcc_critical, "n"_a, "alpha"_a = 0.05, "sims"_a = 2000, "seed"_a.none() = 20260807,
        nb::sig(durnop_docs::ppcc_critical_sig), durnop_docs::ppcc_critical);
  m.def("validate_grouped_rows", &validate_grouped_rows, "intervals"_a, "allow_negative"_a = false,
        nb::sig(durnop_docs::validate_grouped_rows_sig), durnop_docs::validate_grouped_rows);
  m.def("grouped_negll", &grouped_negll, "rows"_a, "cdf"_a, "floor_at_zero"_a = true,
        nb::sig(durnop_docs::grouped_negll_sig), durnop_docs::grouped_negll);
  m.def("grouped_ls_cov", &grouped_ls_cov, "negll"_a, "mu"_a, "s"_a, nb::sig(durnop_docs::grouped_ls_cov_sig),
        durnop_docs::grouped_ls_cov);
  m.def("life_table_points", &life_table_points, "intervals"_a, nb::sig(durnop_docs::life_table_points_sig),
        durnop_docs::life_table_points);
  m.def("grouped_plot_points", &grouped_plot_points, "intervals"_a, nb::sig(durnop_docs::grouped_plot_points_sig),
        durnop_docs::grouped_plot_points);
}

}  // namespace durnop_bind
