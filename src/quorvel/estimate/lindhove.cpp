// quorvel.estimate.lindhove: the three-parameter Weibull fit, its record and
// the shape-scale contour grid. The algorithms are in qcore/weibull.
#include <nanobind/ndarray.h>

#include <cmath>
#include <optional>
#include <utility>

#include "bind/passes.hpp"
#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/life_records.hpp"
#include "bind/location_scale.hpp"
#include "qcore/weibull/three_param.hpp"
#include "quorvel/estimate/lindhove_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace weibull = qcore::weibull;

namespace {

// Carries a fit from Python arguments to a Python record and back. The times and the level are
// converted and checked, the qcore search runs either natively or by calling a Python
// two-parameter fitter for each trial, and the outcome is copied into this struct, which
// lindhove_record turns into the object the caller gets. The methods and contour_grid go the other
// way: they read attributes from that object again on each call. Two module-level handles, set
// while the module is initialised, decide which route a fit takes, so they have to be in place
// before the first fit.
struct LindhoveData {
  nb::object model, model3, model2;
  double gamma = 0.0;
  std::pair<double, double> ci_gamma;
  double beta = 0.0, eta = 0.0, lr_stat = 0.0, lr_p = 1.0;
  bool ff_confirmed = false, boundary = false;
  std::optional<double> gamma_rr, r_rr, r_rr0, beta_rr, eta_rr;
  double ci_level = 0.95, se_beta = 0.0, se_eta = 0.0, cov_be = 0.0;
  nb::object warnings;
};

// One description shared by the whole module: it is built on the first call, which is the define
// step in NB_MODULE, and fit_weibull_3p later converts through the same instance. Members without
// a default stand before those with one, the order Python asks of parameters; keep it so when
// adding a field.
qb::Record<LindhoveData>& lindhove_record() {
  using L = LindhoveData;
  static qb::Record<L> rec("LindhoveFit", {
      qb::member("model", &L::model),
      qb::member("model3", &L::model3),
      qb::member("model2", &L::model2),
      qb::member("gamma", &L::gamma),
      qb::member("ci_gamma", &L::ci_gamma),
      qb::member("beta", &L::beta),
      qb::member("eta", &L::eta),
      qb::member("lr_stat", &L::lr_stat),
      qb::member("lr_p", &L::lr_p),
      qb::member("ff_confirmed", &L::ff_confirmed),
      qb::member("boundary", &L::boundary),
      qb::member("gamma_rr", &L::gamma_rr, qb::dflt_none()),
      qb::member("r_rr", &L::r_rr, qb::dflt_none()),
      qb::member("r_rr0", &L::r_rr0, qb::dflt_none()),
      qb::member("beta_rr", &L::beta_rr, qb::dflt_none()),
      qb::member("eta_rr", &L::eta_rr, qb::dflt_none()),
      qb::member("ci_level", &L::ci_level, qb::dflt(0.95)),
      qb::member("se_beta", &L::se_beta, qb::dflt_nan()),
      qb::member("se_eta", &L::se_eta, qb::dflt_nan()),
      qb::member("cov_be", &L::cov_be, qb::dflt(0.0)),
      qb::member("warnings", &L::warnings, qb::list_default()),
  });
  return rec;
}

// This module, and hestrel's own fit_weibull_2p as it was bound at import:
// a caller may replace the module's fit_weibull_2p, and the fit then uses the
// replacement through Python.
nb::handle self_module;
// Holds a reference that NB_MODULE releases into it and that is not dropped again. The function
// therefore stays alive even after a caller replaces the module attribute, and the identity test
// in fit_weibull_3p cannot match some later object placed at the same address.
nb::handle original_fit_2p;

// Times are read as float() reads them: numbers, and numeric text.
double t_min(nb::handle failures, nb::handle censored) {
  return weibull::t_min(qb::float_values(failures, "failures"), qb::float_values_or_empty(censored, "censored"));
}

// Settles the data and the level first, then searches by one of two routes, and both fill the same
// ThreeParamFit, so everything from model3 onwards is common code. Work on the result belongs
// after the branch, where it serves both routes.
nb::object fit_weibull_3p(nb::handle failures, nb::handle censored, nb::handle ci) {
  // Large float64 arrays are read where they lie; the fit sorts copies of
  // its own.
  const qb::ValuesArg f_arg(failures, "failures"), c_arg(censored, "censored", true);
  // f and c are pointer-and-size views, so f_arg and c_arg must stay in scope until fit_3p has
  // returned.
  const qcore::ls::Values f = f_arg.values(), c = c_arg.values();
  // The level is tested after the data: a level that is not a number at all
  // loses to a refusal of the times.
  double level = 0.0;
  try {
    level = qb::to_real(ci, "ci");
  } catch (...) {
    // 0.5 lies inside (0, 1), so this call can refuse only the times. When they pass, the
    // conversion error of the level itself goes on to the caller.
    weibull::check_3p(f.data, f.size, c.data, c.size, 0.5);
    throw;
  }
  weibull::check_3p(f.data, f.size, c.data, c.size, level);

  // Looked up anew for each fit rather than kept, so an assignment to the module attribute takes
  // effect at the next call.
  nb::object fit2p = nb::getattr(self_module, "fit_weibull_2p");
  weibull::ThreeParamFit out;
  nb::object model2;
  // The test is identity: even a thin wrapper around the built-in function takes the Python route
  // below. The native route touches no Python object, which is what lets it run without the GIL.
  if (fit2p.is(original_fit_2p)) {
    nb::gil_scoped_release unlocked;
    out = weibull::fit_3p(f.data, f.size, c.data, c.size, level);
  } else {
    // A caller's replacement: called with the shifted times as lists and
    // the level by keyword, its model read back field by field; the model of
    // the unshifted times is kept as the object it returned.
    auto shifted_fit = [&](double g, bool keep) {
      // Fresh lists for each trial, so whatever the replacement does to them reaches neither the
      // next trial nor the caller's data. Failures and suspensions move by the same g: with g =
      // 20, times 120 and 150 become 100 and 130.
      nb::list fs, cs;
      for (std::size_t i = 0; i < f.size; ++i) fs.append(f.data[i] - g);
      for (std::size_t i = 0; i < c.size; ++i) cs.append(c.data[i] - g);
      nb::object model = fit2p(fs, cs, "ci"_a = level);
      if (keep) model2 = model;
      return qb::durnop_record().from_py(model);
    };
    // Tells fit_3p whether a failed trial counts as a ValueError. The exception has to be rethrown
    // to learn its type: a Python error is matched against ValueError and its subclasses, and
    // anything else is left to is_value_error.
    auto value_error = [](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (nb::python_error& err) {
        return err.matches(PyExc_ValueError);
      } catch (...) {
        return weibull::is_value_error(e);
      }
    };
    // The GIL stays held on this route, because both callbacks work on Python objects.
    out = weibull::fit_3p(f.data, f.size, c.data, c.size, level, shifted_fit, value_error);
  }
  // model2 is still unset after the native route, since only shifted_fit assigns it; it is then
  // made from the C++ result.
  if (!model2.is_valid()) model2 = qb::durnop_record().to_py(out.model2);
  nb::object model3 = qb::durnop_record().to_py(out.model3);

  LindhoveData d;
  // Assigns a reference and makes no copy, so model and the chosen one of model3 and model2 are
  // one object.
  d.model = out.ff_confirmed ? model3 : model2;
  d.model3 = model3;
  d.model2 = model2;
  d.gamma = out.gamma;
  d.ci_gamma = out.ci_gamma;
  d.beta = out.beta;
  d.eta = out.eta;
  d.lr_stat = out.lr_stat;
  d.lr_p = out.lr_p;
  d.ff_confirmed = out.ff_confirmed;
  d.boundary = out.boundary;
  d.gamma_rr = out.gamma_rr;
  d.r_rr = out.r_rr;
  d.r_rr0 = out.r_rr0;
  d.beta_rr = out.beta_rr;
  d.eta_rr = out.eta_rr;
  d.ci_level = level;
  d.se_beta = out.se_beta;
  d.se_eta = out.se_eta;
  d.cov_be = out.cov_be;
  nb::list warnings;
  for (const auto& caution : out.cautions) warnings.append(qb::refusal_text(caution));
  d.warnings = warnings;
  return lindhove_record().to_py(d);
}

// Goes through the Python attributes, so the reported model's own b_life decides how q is checked
// and whether a location enters.
nb::object m_b_life(nb::handle self, nb::handle q) { return self.attr("model").attr("b_life")(q); }

// Shape, scale and location come from the reported model, while their standard errors, covariance
// and level come from the fit record. Both must describe the same model for the bounds to mean
// anything.
nb::tuple m_b_life_ci(nb::handle self, nb::handle q) {
  const double qq = qb::to_real(q, "q");
  qcore::life::Durnop m = qb::durnop_view(self.attr("model"));
  const bool three = m.kind == "lindhove";
  auto attr = [&](const char* name) { return qb::to_real(self.attr(name), name); };
  // Read one after the other, shape first, so a missing entry is named as
  // the shape, scale, location order finds it.
  const double beta = m.params.at("beta");
  const double eta = m.params.at("eta");
  // The kind decides whether gamma is looked up at all, because at() throws on an absent key. With
  // location 0 the shifted quantile is the age itself.
  const double gamma = three ? m.params.at("gamma") : 0.0;
  const double se_beta = attr("se_beta"), se_eta = attr("se_eta"), cov_be = attr("cov_be");
  const double level = attr("ci_level");
  auto [lo, hi] = weibull::b_life_ci_3p(qq, beta, eta, gamma, se_beta, se_eta, cov_be, level);
  return nb::make_tuple(lo, hi);
}

// Copies the rows into one row-major block: with 50 columns, row 2 column 3 lands at 2 * 50 + 3 =
// 103. The row lengths are not checked, so each row must hold at least cols values.
nb::object as_array_2d(const std::vector<std::vector<double>>& rows, std::size_t cols) {
  const std::size_t n = rows.size();
  auto* data = new double[n * cols > 0 ? n * cols : 1];
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < cols; ++i) data[j * cols + i] = rows[j][i];
  // The array keeps this capsule as its owner, and the block is freed with delete[] once the
  // capsule is released. It must match the new[] above.
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<2>>(data, {n, cols}, owner));
}

std::pair<double, double> bounds_of(nb::handle ci, const char* name) {
  nb::object pair = ci[name];
  return {qb::to_real(pair[0], name), qb::to_real(pair[1], name)};
}

// The number of points is settled before any time or attribute is read, so a bad n is refused
// first. The times are then copied into vectors, which leaves the unlocked section free of Python
// objects.
nb::tuple contour_grid(nb::handle fit, nb::handle failures, nb::handle censored, nb::handle n) {
  long long points = 0;
  bool ok = true;
  try {
    // True counts as 1 and gives a one-point grid; False counts as 0 and is refused below.
    points = qb::is_bool(n) ? (n.ptr() == Py_True ? 1 : 0) : qb::to_int(n, "n");
  } catch (const qcore::OverflowError&) {
    // An integer too large for long long gets the same refusal as one that is merely out of range.
    ok = false;
  }
  if (!ok || points < 1 || points > weibull::kMaxContourPoints)
    throw qcore::Refusal("estimate.lindhove.contour_points_must_be", {weibull::kMaxContourPoints});
  std::vector<double> f = qb::float_values(failures, "failures");
  std::vector<double> c = qb::float_values_or_empty(censored, "censored");
  const double gamma = qb::to_real(fit.attr("gamma"), "gamma");
  const double beta = qb::to_real(fit.attr("beta"), "beta");
  const double eta = qb::to_real(fit.attr("eta"), "eta");
  nb::object ci = fit.attr("model3").attr("ci");
  const auto b_ci = bounds_of(ci, "beta");
  const auto e_ci = bounds_of(ci, "eta");
  weibull::ContourGrid g;
  {
    nb::gil_scoped_release unlocked;
    g = weibull::contour_grid(f, c, gamma, beta, eta, b_ci, e_ci, points);
  }
  return nb::make_tuple(qb::float_array(g.bs), qb::float_array(g.es), as_array_2d(g.vals, g.bs.size()));
}

}  // namespace

// The durnop class is adopted before the fit functions are bound, because fits and b_life_ci
// convert models through durnop_record.
NB_MODULE(lindhove, m) {
  qb::init_module(m);
  qb::add_pass_counter(m);
  self_module = m;
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  qb::durnop_record().adopt(durnop.attr("Durnop"));
  for (const char* name : {"Durnop", "_weibull_regression", "median_ranks", "plot_correlation"})
    m.attr(name) = durnop.attr(name);
  nb::module_ hestrel = nb::module_::import_("quorvel.estimate.hestrel");
  original_fit_2p = nb::object(hestrel.attr("fit_weibull_2p")).release();
  // Publishes the very object kept for the identity test, so fits take the native route until
  // someone assigns another function here.
  m.attr("fit_weibull_2p") = original_fit_2p;
  m.attr("_CHI2_1_95") = 3.841458820694124;

  nb::object cls = lindhove_record().define(m);
  nb::setattr(cls, "__doc__", nb::str(lindhove_docs::fit_class));
  qb::add_method(cls, "b_life", qb::record_first("self", "LindhoveFit", &m_b_life), "q"_a, nb::sig(lindhove_docs::b_life_sig), lindhove_docs::b_life);
  qb::add_method(cls, "b_life_ci", qb::record_first("self", "LindhoveFit", &m_b_life_ci), "q"_a, nb::sig(lindhove_docs::b_life_ci_sig),
                 lindhove_docs::b_life_ci);
  m.def("_t_min", &t_min, "failures"_a, "censored"_a.none(),
        "The smallest of the failure and suspension times together.");
  // ci is marked as accepting None so that a None level gets as far as fit_weibull_3p, where the
  // times are judged first. Without the mark nanobind would reject the call before the data were
  // looked at.
  m.def("fit_weibull_3p", &fit_weibull_3p, "failures"_a, "censored"_a.none() = nb::none(), "ci"_a.none() = 0.95,
        nb::sig(lindhove_docs::fit_sig), lindhove_docs::fit);
  m.def("contour_grid", qb::record_first("fit", "LindhoveFit", &contour_grid), "fit"_a, "failures"_a, "censored"_a.none() = nb::none(), "n"_a = 50,
        nb::sig(lindhove_docs::contour_sig), lindhove_docs::contour);
}
