// quorvel.estimate.pellimor: location-scale life regression on transformed
// covariates (Weibull or lognormal life), its fit with likelihood-ratio tests,
// and the prediction of life at new covariate values.
#include <cmath>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/pyrefs.hpp"
#include "bind/records.hpp"
#include "bind/regression.hpp"
#include "qcore/numerics/checks.hpp"
#include "qcore/regression/pellimor.hpp"
#include "quorvel/estimate/pellimor_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace rg = qcore::regression;

namespace {

struct ResultData {
  nb::object dist, transforms, coefs, ses;
  double shape = 0.0, se_shape = 0.0, loglik = 0.0;
  nb::object cov, lr_tests;
  long long n_fail = 0, n_cens = 0;
  nb::object x_ranges, warnings;
};

qb::Record<ResultData>& result_record() {
  using D = ResultData;
  static qb::Record<D> rec("LifeRegResult", {
                                                qb::member("dist", &D::dist),
                                                qb::member("transforms", &D::transforms),
                                                qb::member("coefs", &D::coefs),
                                                qb::member("ses", &D::ses),
                                                qb::member("shape", &D::shape),
                                                qb::member("se_shape", &D::se_shape),
                                                qb::member("loglik", &D::loglik),
                                                qb::member("cov", &D::cov),
                                                qb::member("lr_tests", &D::lr_tests, qb::list_default()),
                                                qb::member("n_fail", &D::n_fail, qb::dflt(0)),
                                                qb::member("n_cens", &D::n_cens, qb::dflt(0)),
                                                qb::member("x_ranges", &D::x_ranges, qb::list_default()),
                                                qb::member("warnings", &D::warnings, qb::list_default()),
                                            });
  return rec;
}

rg::Transform transform_of(nb::handle name) {
  if (qb::py_equal(name, "linear")) return rg::Transform::Linear;
  if (qb::py_equal(name, "log")) return rg::Transform::Log;
  if (qb::py_equal(name, "inverse")) return rg::Transform::Inverse;
  qb::refuse_with("estimate.pellimor.unknown_transform", {name});
}

std::vector<double> column(const qb::FloatTable& t, std::size_t j) {
  if (j >= t.cols)
    throw qcore::IndexError("index " + std::to_string(j) + " is out of bounds for axis 1 with size " +
                            std::to_string(t.cols));
  std::vector<double> c(t.rows);
  for (std::size_t i = 0; i < t.rows; ++i) c[i] = t.at(i, j);
  return c;
}

// The design matrix of a table under the given transforms (column j of the
// table transformed by the j-th name), columns in order.
rg::Table design(const qb::FloatTable& t, const std::vector<nb::object>& names) {
  rg::Table g;
  g.rows = t.rows;
  g.cols = names.size();
  g.a.reserve(g.rows * g.cols);
  for (std::size_t j = 0; j < names.size(); ++j) {
    const rg::Transform tr = transform_of(names[j]);
    std::vector<double> c = column(t, j);
    rg::apply_transform(tr, c);
    g.a.insert(g.a.end(), c.begin(), c.end());
  }
  return g;
}

std::vector<nb::object> items_of(nb::handle h, const char* what) {
  std::string msg = std::string(what) + " must be a sequence, not " + nb::type_name(h.type()).c_str();
  nb::object seq = qb::stable_items(h, msg.c_str());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<nb::object> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(items[i]));
  return out;
}

// True when h is a sequence whose items are rows of different lengths (or
// rows mixed with single numbers): a table numpy cannot make rectangular.
bool ragged(nb::handle h) {
  if (PyObject_IsInstance(h.ptr(), qb::pyrefs().np_ndarray.ptr()) == 1 || PyUnicode_Check(h.ptr()) ||
      !PySequence_Check(h.ptr()))
    return false;
  nb::object seq = nb::steal(PySequence_Fast(h.ptr(), ""));
  if (!seq.is_valid()) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  Py_ssize_t first = -2;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    Py_ssize_t len = -1;  // a single value
    if (!PyUnicode_Check(item) && !PyBytes_Check(item) && PySequence_Check(item)) {
      len = PySequence_Size(item);
      if (len < 0) {
        PyErr_Clear();
        return false;
      }
    }
    if (first == -2) first = len;
    else if (len != first) return true;
  }
  return false;
}

// A covariate argument read as numpy reads it; rows of unequal length are
// refused with the module's key instead of numpy's text.
template <class Read>
qb::FloatTable read_rows(nb::handle h, Read read) {
  try {
    return read();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ValueError) && ragged(h))
      throw qcore::Refusal::unformatted("estimate.pellimor.covariate_rows_ragged");
    throw;
  }
}

// A FloatTable (row-major) as a column-major regression table.
rg::Table as_columns(const qb::FloatTable& t) {
  rg::Table g;
  g.rows = t.rows;
  g.cols = t.cols;
  g.a.resize(t.rows * t.cols);
  for (std::size_t i = 0; i < t.rows; ++i)
    for (std::size_t j = 0; j < t.cols; ++j) g.a[j * t.rows + i] = t.at(i, j);
  return g;
}

// The arrays of the private likelihood routines: times and design matrices
// of failures and censored units, as the fit passes them.
rg::LsData core_data(nb::handle dist, nb::handle t_f, nb::handle G_f, nb::handle t_c, nb::handle G_c) {
  const bool weibull = qb::py_equal(dist, "weibull");
  std::vector<double> tf = qb::to_reals(t_f, "t_f");
  qb::FloatTable gf = qb::covariate_table(G_f, "G_f");
  if (gf.rows != tf.size())
    throw qcore::ValueError("G_f must have one row per failure time (" + std::to_string(tf.size()) + ")");
  std::vector<double> tc = qb::to_reals_or_empty(t_c, "t_c");
  rg::Table gc;
  gc.cols = gf.cols;
  if (!G_c.is_none()) {
    qb::FloatTable t = qb::covariate_table(G_c, "G_c");
    if (!t.data.empty() || t.rows) {
      if (t.rows != tc.size())
        throw qcore::ValueError("G_c must have one row per censored time (" + std::to_string(tc.size()) + ")");
      if (t.rows && t.cols != gf.cols)
        throw qcore::ValueError("G_c must have as many columns as G_f (" + std::to_string(gf.cols) + ")");
      if (t.rows) gc = as_columns(t);
    }
  }
  if (gc.rows != tc.size())
    throw qcore::ValueError("G_c must have one row per censored time (" + std::to_string(tc.size()) + ")");
  return rg::make_data(weibull, tf, as_columns(gf), tc, std::move(gc));
}

// ---- the private core, callable with arrays ----

nb::object g_py(nb::handle transform, nb::handle x) {
  const rg::Transform tr = transform_of(transform);
  std::vector<double> v = qb::to_reals(x, "x");
  rg::apply_transform(tr, v);
  return qb::float_array(std::move(v));
}

nb::object design_py(nb::handle x_rows, nb::handle transforms) {
  qb::FloatTable t = qb::covariate_table(x_rows, "x_rows");
  std::vector<nb::object> names = items_of(transforms, "transforms");
  if (names.empty()) throw qcore::Refusal::unformatted("estimate.pellimor.no_covariate_values");
  rg::Table g = design(t, names);
  return qb::columns_array(g.rows, g.cols, g.a.data());
}

double neg_loglik_py(nb::handle theta, nb::handle dist, nb::handle t_f, nb::handle G_f, nb::handle t_c,
                     nb::handle G_c) {
  std::vector<double> th = qb::to_reals(theta, "theta");
  rg::LsData d = core_data(dist, t_f, G_f, t_c, G_c);
  rg::Workspace ws;
  nb::gil_scoped_release unlocked;
  return rg::neg_loglik(d, th.data(), th.size(), ws);
}

nb::object hessian_py(nb::handle fun, nb::handle x, nb::handle rel) {
  const double r = qb::to_real(rel, "rel");
  std::vector<double> xv = qb::to_reals(x, "x");
  qcore::num::Objective f = [&](const std::vector<double>& v) {
    nb::object out = fun(qb::float_array(v));
    return qb::to_real(out, "the value of fun");
  };
  return qb::square_array(rg::hessian(f, xv, r));
}

nb::object fit_core_py(nb::handle dist, nb::handle t_f, nb::handle G_f, nb::handle t_c, nb::handle G_c,
                       nb::handle x0) {
  rg::LsData d = core_data(dist, t_f, G_f, t_c, G_c);
  std::vector<double> start = qb::to_reals(x0, "x0");
  if (start.size() != d.k + 2)
    throw qcore::ValueError("x0 must hold k + 2 = " + std::to_string(d.k + 2) + " values");
  qcore::num::NelderMeadResult r;
  {
    nb::gil_scoped_release unlocked;
    r = rg::fit_core(d, start);
  }
  return nb::module_::import_("types").attr("SimpleNamespace")(
      "x"_a = qb::float_array(r.x), "fun"_a = r.fun, "nit"_a = r.nit, "nfev"_a = r.nfev, "status"_a = r.status,
      "success"_a = r.success, "message"_a = r.message);
}

// ---- the fit ----

bool all_finite(const std::vector<double>& v) { return qcore::num::all_finite(v.data(), v.size()); }

// max - min with NaN propagating, as numpy.ptp.
void range_of(const double* a, std::size_t n, double& lo, double& hi) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = a[i];
    if (std::isnan(v)) {
      lo = hi = v;
      return;
    }
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
}

nb::object fit_pellimor(nb::handle failures, nb::handle fail_x, nb::handle censored, nb::handle cens_x,
                         nb::handle dist, nb::handle transforms, nb::handle ci) {
  // 1. the distribution, compared exactly (Python equality)
  const bool weibull = qb::py_equal(dist, "weibull");
  if (!weibull && !qb::py_equal(dist, "lognormal"))
    qb::refuse_with("estimate.pellimor.unknown_life_distribution", {dist});
  (void)ci;
  // 2. times as float() converts them
  std::vector<double> tf = qb::float_values(failures, "failures");
  std::vector<double> tc = qb::float_values_or_empty(censored, "censored");
  // 3, 4
  if (tf.size() < 3) throw qcore::Refusal::unformatted("estimate.pellimor.need_at_least_failures");
  if (!qcore::num::all_positive_finite(tf.data(), tf.size()) ||
      !qcore::num::all_positive_finite(tc.data(), tc.size()))
    throw qcore::Refusal::unformatted("estimate.pellimor.times_must_be_positive");
  // 5. the failures' covariates fix k
  qb::FloatTable fx = read_rows(fail_x, [&] { return qb::covariate_table(fail_x, "fail_x"); });
  if (fx.rows != tf.size()) throw qcore::Refusal::unformatted("estimate.pellimor.each_failure_needs_covariate");
  const std::size_t k = fx.cols;
  if (k == 0) throw qcore::Refusal::unformatted("estimate.pellimor.no_covariate_values");
  // 6. transforms
  std::vector<nb::object> names;
  if (transforms.is_none()) names.assign(k, nb::str("linear"));
  else names = items_of(transforms, "transforms");
  if (names.size() != k) throw qcore::Refusal::unformatted("estimate.pellimor.one_transform_per_covariate");
  // 7. the censored units' covariates: one row of (at least) k values each
  qb::FloatTable cx;
  cx.cols = k;
  if (!cens_x.is_none()) {
    qb::FloatTable t = read_rows(cens_x, [&] { return qb::float_table(cens_x); });
    if (!t.data.empty()) {
      if (t.ndim == 1) {
        if (t.cols % k != 0) throw qcore::Refusal::unformatted("estimate.pellimor.each_censored_time_needs");
        t.rows = t.cols / k;
        t.cols = k;
        t.ndim = 2;
      } else if (t.ndim != 2) {
        throw qcore::ValueError("cens_x must be a table: one row of numbers per censored time");
      } else if (t.cols < k) {
        throw qcore::Refusal::unformatted("estimate.pellimor.each_censored_time_needs");
      }
      cx = std::move(t);
    }
  }
  if (cx.rows != tc.size()) throw qcore::Refusal::unformatted("estimate.pellimor.each_censored_time_needs");
  // 8
  if (tf.size() + tc.size() < k + 3)
    throw qcore::Refusal("estimate.pellimor.too_few_observations_for", {static_cast<long long>(k)});
  // 9. design matrices: the failures' first, columns in order
  rg::Table gf = design(fx, names);
  rg::Table gc;
  gc.cols = k;
  if (!tc.empty()) gc = design(cx, names);
  // 10. spread, on the transformed columns over all units
  for (std::size_t j = 0; j < k; ++j) {
    double lo = INFINITY, hi = -INFINITY;
    range_of(gf.column(j), gf.rows, lo, hi);
    if (!tc.empty() && !std::isnan(lo)) range_of(gc.column(j), gc.rows, lo, hi);
    if (hi - lo == 0.0)
      throw qcore::Refusal("estimate.pellimor.covariate_is_constant_it", {static_cast<long long>(j + 1)});
  }
  // finite covariate values, as given and as transformed
  std::vector<std::pair<double, double>> ranges(k);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> raw = column(fx, j);
    std::vector<double> rawc = tc.empty() ? std::vector<double>{} : column(cx, j);
    if (!all_finite(raw) || !all_finite(rawc) || !qcore::num::all_finite(gf.column(j), gf.rows) ||
        !qcore::num::all_finite(gc.column(j), gc.rows))
      throw qcore::Refusal("estimate.pellimor.covariate_not_finite", {static_cast<long long>(j + 1)});
    double lo = INFINITY, hi = -INFINITY;
    range_of(raw.data(), raw.size(), lo, hi);
    range_of(rawc.data(), rawc.size(), lo, hi);
    ranges[j] = {lo, hi};
  }

  // Collinear covariates leave the coefficients undetermined: refused, as by
  // the fit itself where the estimates come out near-collinear.
  if (!(rg::design_collinearity(gf, gc) <= 1e5))
    throw qcore::Refusal::unformatted("estimate.pellimor.covariates_collinear");

  // Failure times all equal, and no unit censored after them: the model
  // fits the failures exactly as the scale shrinks to 0, where the
  // likelihood grows without bound.
  bool all_equal = true;
  for (double t : tf) all_equal = all_equal && t == tf[0];
  bool later = false;
  for (double t : tc) later = later || t > tf[0];
  if (all_equal && !later) throw qcore::Refusal::unformatted("estimate.pellimor.failure_times_all_equal");

  rg::LsData data = rg::make_data(weibull, tf, std::move(gf), tc, std::move(gc));
  rg::Fit fit;
  {
    nb::gil_scoped_release unlocked;
    fit = rg::fit(data);
  }

  ResultData r;
  r.dist = nb::borrow(dist);
  nb::list used;
  for (const auto& n : names) used.append(n);
  r.transforms = used;
  r.coefs = qb::to_pylist(std::vector<double>(fit.theta.begin(), fit.theta.begin() + static_cast<long>(k + 1)));
  r.ses = qb::to_pylist(std::vector<double>(fit.ses.begin(), fit.ses.begin() + static_cast<long>(k + 1)));
  r.shape = fit.shape;
  r.se_shape = fit.se_shape;
  r.loglik = fit.loglik;
  r.cov = qb::square_array(fit.cov);
  r.lr_tests = nb::list();
  r.n_fail = static_cast<long long>(tf.size());
  r.n_cens = static_cast<long long>(tc.size());
  nb::list xr;
  for (const auto& [lo, hi] : ranges) xr.append(nb::make_tuple(lo, hi));
  r.x_ranges = xr;
  r.warnings = nb::list();
  nb::object rec = result_record().to_py(r);
  nb::list lr = nb::borrow<nb::list>(rec.attr("lr_tests"));
  for (const auto& t : fit.lr_tests) lr.append(nb::make_tuple(t.j, t.lr, t.p));
  return rec;
}

// ---- prediction ----

nb::dict predict(nb::handle res, nb::handle x_star, nb::handle mission, nb::handle ci) {
  const double level = qb::to_real(ci, "ci");
  if (!(0.0 < level && level < 1.0))
    throw qcore::Refusal::unformatted("estimate.pellimor.confidence_must_be_strictly");
  std::vector<nb::object> xs = items_of(x_star, "x_star");
  std::vector<nb::object> names = items_of(res.attr("transforms"), "transforms");
  if (xs.size() != names.size()) throw qcore::Refusal::unformatted("estimate.pellimor.one_x_value_per");
  const double t_mission = qb::to_real(mission, "mission");
  if (!(t_mission > 0.0)) throw qcore::Refusal::unformatted("estimate.pellimor.mission_time_must_be");

  const std::size_t k = names.size();
  std::vector<double> values(k), g_star(k);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> one = qb::float_values(nb::make_tuple(xs[j]), "x_star");
    values[j] = one[0];
    rg::apply_transform(transform_of(names[j]), one);
    if (!std::isfinite(values[j]) || !std::isfinite(one[0]))
      throw qcore::Refusal("estimate.pellimor.x_value_not_finite", {static_cast<long long>(j + 1)});
    g_star[j] = one[0];
  }
  const bool lognormal = qb::py_equal(res.attr("dist"), "lognormal");
  std::vector<double> coefs = qb::to_reals(res.attr("coefs"), "coefs");
  const double shape = qb::to_real(res.attr("shape"), "shape");
  qb::FloatTable c = qb::float_table(qb::real_array(res.attr("cov"), "cov"));
  if (c.ndim != 2 || c.rows != c.cols) throw qcore::ValueError("cov must be a square matrix");
  std::vector<std::vector<double>> cov(c.rows, std::vector<double>(c.cols));
  for (std::size_t i = 0; i < c.rows; ++i)
    for (std::size_t j = 0; j < c.cols; ++j) cov[i][j] = c.at(i, j);

  const rg::Prediction p = rg::predict(lognormal, coefs, shape, cov, g_star, level, t_mission);

  nb::list warns;
  std::vector<nb::object> ranges = items_of(res.attr("x_ranges"), "x_ranges");
  for (std::size_t j = 0; j < ranges.size() && j < k; ++j) {
    nb::object pair = qb::unpack(ranges[j], 2);
    nb::handle lo = PySequence_Fast_GET_ITEM(pair.ptr(), 0), hi = PySequence_Fast_GET_ITEM(pair.ptr(), 1);
    nb::float_ v(values[j]);
    nb::object le1 = nb::steal(PyObject_RichCompare(lo.ptr(), v.ptr(), Py_LE));
    if (!le1.is_valid()) throw nb::python_error();
    bool inside = qb::truth(le1);
    if (inside) {
      nb::object le2 = nb::steal(PyObject_RichCompare(v.ptr(), hi.ptr(), Py_LE));
      if (!le2.is_valid()) throw nb::python_error();
      inside = qb::truth(le2);
    }
    if (!inside)
      warns.append(qb::tx("estimate.pellimor.x_g_lies_outside")
                       .attr("format")(static_cast<long long>(j + 1), xs[j], lo, hi));
  }
  nb::dict out;
  out["eta"] = p.eta;
  out["b10"] = p.b10;
  out["b10_lo"] = p.b10_lo;
  out["b10_hi"] = p.b10_hi;
  out["b50"] = p.b50;
  out["mttf"] = p.mttf;
  out["r_mission"] = p.r_mission;
  out["warnings"] = warns;
  return out;
}

}  // namespace

NB_MODULE(pellimor, m) {
  qb::init_module(m);
  m.attr("TRANSFORMS") = nb::make_tuple("linear", "log", "inverse");
  result_record().define(m).attr("__doc__") = pellimor_docs::record;

  m.def("fit_pellimor", &fit_pellimor, "failures"_a, "fail_x"_a, "censored"_a.none() = nb::none(),
        "cens_x"_a.none() = nb::none(), "dist"_a.none() = "weibull", "transforms"_a.none() = nb::none(),
        "ci"_a.none() = 0.95, nb::sig(pellimor_docs::fit_sig), pellimor_docs::fit);
  m.def("predict", qb::record_first("res", "LifeRegResult", &predict), "res"_a.none(), "x_star"_a.none(), "mission"_a.none(), "ci"_a.none() = 0.95,
        nb::sig(pellimor_docs::predict_sig), pellimor_docs::predict);

  m.def("_g", &g_py, "transform"_a.none(), "x"_a.none(),
        "The covariate transform: x ('linear'), ln x ('log', x > 0) or 1/x ('inverse', x != 0), as a float array.");
  m.def("_design", &design_py, "x_rows"_a.none(), "transforms"_a.none(),
        "The design matrix: column j of the covariate table under the j-th transform, one row per unit.");
  m.def("_neg_loglik", &neg_loglik_py, "theta"_a.none(), "dist"_a.none(), "t_f"_a.none(), "G_f"_a.none(),
        "t_c"_a.none(), "G_c"_a.none(),
        "Censored negative log-likelihood of theta = (b0, ..., bk, ln shape): SEV errors for 'weibull', "
        "normal errors otherwise.");
  m.def("_hessian", &hessian_py, "fun"_a.none(), "x"_a.none(), "rel"_a.none() = 0.0001,
        "Four-point numeric Hessian of fun at x with steps rel * max(1, |x_i|).");
  m.def("_fit_core", &fit_core_py, "dist"_a.none(), "t_f"_a.none(), "G_f"_a.none(), "t_c"_a.none(),
        "G_c"_a.none(), "x0"_a.none(),
        "Nelder-Mead minimum of the negative log-likelihood from x0 (xatol = fatol = 1e-10, maxiter 60000): "
        "an object with x, fun, nit, nfev, status, success and message.");
}
