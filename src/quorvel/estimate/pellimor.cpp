// quorvel.estimate.pellimor: location-scale life regression on transformed
// covariates (Weibull or lognormal life), its fit with likelihood-ratio tests,
// and the prediction of life at new covariate values.
#include <cmath>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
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

// Turns Python arguments into regression data, fits the model and wraps the estimates in a record,
// then reads such a record back to predict life at new covariate values. fit_pellimor checks its
// input in a fixed order, builds a design matrix each for failures and censored units, runs the
// search without the interpreter lock and fills this struct, which result_record converts to the
// Python object. predict checks that object's fields again before using them. Raw covariates stay
// row-major in a FloatTable, while transformed ones are column-major in an rg::Table. The
// underscore functions expose single steps to Python.
struct ResultData {
  // A default nb::object holds a null pointer, not None, so fit_pellimor assigns each object
  // member before it calls to_py.
  nb::object dist, transforms, coefs, ses;
  double shape = 0.0, se_shape = 0.0, loglik = 0.0;
  nb::object cov, lr_tests;
  long long n_fail = 0, n_cens = 0;
  nb::object x_ranges, warnings;
};

// The function-local static gives one shared Record: module initialisation calls define on it and
// fit_pellimor later calls to_py on the same object. Members with a default follow those without
// one, the order Python needs for positional parameters.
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

// Covariate rows of unequal length.
constexpr const char* kRaggedRows = "estimate.pellimor.covariate_rows_ragged";

// Names are compared exactly, so "Log" is refused. Nothing is returned after the last call, so
// refuse_with has to throw.
rg::Transform transform_of(nb::handle name) {
  if (qb::py_equal(name, "linear")) return rg::Transform::Linear;
  if (qb::py_equal(name, "log")) return rg::Transform::Log;
  if (qb::py_equal(name, "inverse")) return rg::Transform::Inverse;
  qb::refuse_with("estimate.pellimor.unknown_transform", {name});
}

// Copies one column out of the row-major table, so that a transform can work in place without
// touching the caller's data. The bound is checked first because design takes j from the list of
// names: two columns with three names fail here at index 2.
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
  // The width comes from the names and not from the table, so table columns beyond the last name
  // are left out of the design.
  g.cols = names.size();
  g.a.reserve(g.rows * g.cols);
  for (std::size_t j = 0; j < names.size(); ++j) {
    const rg::Transform tr = transform_of(names[j]);
    std::vector<double> c = column(t, j);
    rg::apply_transform(tr, c);
    // Appending whole columns gives the column-major layout, with element (i, j) at a[j * rows +
    // i]. Filling by rows would scramble what column(j) returns.
    g.a.insert(g.a.end(), c.begin(), c.end());
  }
  return g;
}

// The items of a sequence argument; a text (a sequence of letters) or
// anything not iterable is a TypeError naming it.
std::vector<nb::object> items_of(nb::handle h, const char* what) {
  std::string msg = std::string(what) + " must be a sequence, not " + nb::type_name(h.type()).c_str();
  // A text is itself iterable, so without this test "log" would be taken as the three names "l",
  // "o" and "g".
  if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) throw qcore::TypeError(msg);
  nb::object seq = qb::stable_items(h, msg.c_str());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<nb::object> out;
  out.reserve(static_cast<std::size_t>(n));
  // The items pointer belongs to seq, which must stay alive through the loop. Each borrow takes a
  // reference of its own, so the returned objects outlive seq.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(items[i]));
  return out;
}

// A FloatTable (row-major) as a column-major regression table.
rg::Table as_columns(const qb::FloatTable& t) {
  rg::Table g;
  g.rows = t.rows;
  g.cols = t.cols;
  g.a.resize(t.rows * t.cols);
  // Row i, column j moves from i * cols + j to j * rows + i. In a table of 2 rows and 3 columns,
  // element (0, 1) goes from position 1 to position 2.
  for (std::size_t i = 0; i < t.rows; ++i)
    for (std::size_t j = 0; j < t.cols; ++j) g.a[j * t.rows + i] = t.at(i, j);
  return g;
}

// The arrays of the private likelihood routines: times and design matrices
// of failures and censored units, as the fit passes them.
rg::LsData core_data(nb::handle dist, nb::handle t_f, nb::handle G_f, nb::handle t_c, nb::handle G_c) {
  // Any value other than "weibull" selects normal errors here without a refusal. fit_pellimor, in
  // contrast, checks the name before it builds its data.
  const bool weibull = qb::py_equal(dist, "weibull");
  std::vector<double> tf = qb::to_reals(t_f, "t_f");
  qb::FloatTable gf = qb::covariate_table(G_f, "G_f");
  if (gf.rows != tf.size())
    throw qcore::ValueError("G_f must have one row per failure time (" + std::to_string(tf.size()) + ")");
  std::vector<double> tc = qb::to_reals_or_empty(t_c, "t_c");
  rg::Table gc;
  // With no censored units the matrix still gets the failures' width, so both matrices agree on
  // the number of covariates.
  gc.cols = gf.cols;
  if (!G_c.is_none()) {
    qb::FloatTable t = qb::covariate_table(G_c, "G_c");
    // A table with neither data nor rows counts as not given. One that has rows but no columns
    // still goes through the shape checks below.
    if (!t.data.empty() || t.rows) {
      if (t.rows != tc.size())
        throw qcore::ValueError("G_c must have one row per censored time (" + std::to_string(tc.size()) + ")");
      if (t.rows && t.cols != gf.cols)
        throw qcore::ValueError("G_c must have as many columns as G_f (" + std::to_string(gf.cols) + ")");
      if (t.rows) gc = as_columns(t);
    }
  }
  // Catches censored times that came without a matrix: with three times and G_c None, gc still has
  // no rows, and 0 differs from 3.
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
  // Without this check an empty list of names would give a design with no columns, because design
  // takes its width from the names.
  if (names.empty()) throw qcore::Refusal::unformatted("estimate.pellimor.no_covariate_values");
  rg::Table g = design(t, names);
  return qb::columns_array(g.rows, g.cols, g.a.data());
}

double neg_loglik_py(nb::handle theta, nb::handle dist, nb::handle t_f, nb::handle G_f, nb::handle t_c,
                     nb::handle G_c) {
  std::vector<double> th = qb::to_reals(theta, "theta");
  rg::LsData d = core_data(dist, t_f, G_f, t_c, G_c);
  rg::Workspace ws;
  // All Python arguments have been converted to C++ values by now, so the likelihood can run
  // without the interpreter lock. The lock is taken back when this guard is destroyed on return,
  // before the binding builds the Python float.
  nb::gil_scoped_release unlocked;
  return rg::neg_loglik(d, th.data(), th.size(), ws);
}

nb::object hessian_py(nb::handle fun, nb::handle x, nb::handle rel) {
  const double r = qb::to_real(rel, "rel");
  std::vector<double> xv = qb::to_reals(x, "x");
  // The interpreter lock stays held here because each evaluation calls the Python function. Its
  // result goes through to_real, so a return value that is no real number is reported as the value
  // of fun.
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
  // The start holds the intercept, k slopes and ln shape, so two covariates need four values. The
  // count can be checked only after core_data has fixed k.
  if (start.size() != d.k + 2)
    throw qcore::ValueError("x0 must hold k + 2 = " + std::to_string(d.k + 2) + " values");
  qcore::num::NelderMeadResult r;
  {
    // The inner block ends the unlocked stretch before the namespace is built, since creating
    // Python objects needs the lock. r is declared outside it so that the result survives.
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
  // lo and hi are both input and output, so calls can be chained over several arrays: starting
  // from +inf and -inf, {1, 4} gives 1 and 4, and a following {0, 2} gives 0 and 4. An empty array
  // leaves them as they were, and a NaN sets both to NaN and ends the scan.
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
  std::vector<double> tf = qb::floats_like(failures, "failures");
  std::vector<double> tc = censored.is_none() ? std::vector<double>{} : qb::floats_like(censored, "censored");
  // 3, 4
  if (tf.size() < 3) throw qcore::Refusal::unformatted("estimate.pellimor.need_at_least_failures");
  if (!qcore::num::all_positive_finite(tf.data(), tf.size()) ||
      !qcore::num::all_positive_finite(tc.data(), tc.size()))
    throw qcore::Refusal::unformatted("estimate.pellimor.times_must_be_positive");
  // 5. the failures' covariates fix k
  qb::FloatTable fx = qb::covariate_table(fail_x, "fail_x", kRaggedRows);
  if (fx.rows != tf.size()) throw qcore::Refusal::unformatted("estimate.pellimor.each_failure_needs_covariate");
  const std::size_t k = fx.cols;
  if (k == 0) throw qcore::Refusal::unformatted("estimate.pellimor.no_covariate_values");
  // 6. transforms
  std::vector<nb::object> names;
  // The default is written out as k names, so the later steps need no special case and the record
  // lists one transform per covariate.
  if (transforms.is_none()) names.assign(k, nb::str("linear"));
  else names = items_of(transforms, "transforms");
  if (names.size() != k) throw qcore::Refusal::unformatted("estimate.pellimor.one_transform_per_covariate");
  // 7. the censored units' covariates: one row of (at least) k values each
  qb::FloatTable cx;
  cx.cols = k;
  if (!cens_x.is_none()) {
    qb::FloatTable t = qb::float_table(cens_x, "cens_x", kRaggedRows);
    // An empty table is treated like None: cx keeps zero rows, and the row count below decides
    // whether that fits the censored times.
    if (!t.data.empty()) {
      if (t.ndim == 1) {
        // In a flat list cols is the number of values. With k = 2, six values become three rows of
        // two, while seven cannot be cut evenly and are refused.
        if (t.cols % k != 0) throw qcore::Refusal::unformatted("estimate.pellimor.each_censored_time_needs");
        t.rows = t.cols / k;
        t.cols = k;
        t.ndim = 2;
      } else if (t.ndim != 2) {
        throw qcore::ValueError("cens_x must be a table: one row of numbers per censored time");
      } else if (t.cols < k) {
        throw qcore::Refusal::unformatted("estimate.pellimor.each_censored_time_needs");
      }
      // A table wider than k is accepted as it is. design and column are asked for the first k
      // columns only, so the further ones have no effect.
      cx = std::move(t);
    }
  }
  // This works in both directions: censored times without covariates are refused, and so are
  // covariate rows without censored times.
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
    // A covariate may be constant among the failures if the censored units differ: 20 for every
    // failure and 40 for a censored unit gives a spread of 20. A NaN, or a column of infinities,
    // makes the difference NaN, which is not equal to 0, so such a column passes on to the
    // finiteness check below.
    if (hi - lo == 0.0)
      throw qcore::Refusal("estimate.pellimor.covariate_is_constant_it", {static_cast<long long>(j + 1)});
  }
  // finite covariate values, as given and as transformed
  std::vector<std::pair<double, double>> ranges(k);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> raw = column(fx, j);
    std::vector<double> rawc = tc.empty() ? std::vector<double>{} : column(cx, j);
    // Both forms are tested because a finite value can leave the double range when transformed:
    // 1e-310 under "inverse" becomes infinite.
    if (!all_finite(raw) || !all_finite(rawc) || !qcore::num::all_finite(gf.column(j), gf.rows) ||
        !qcore::num::all_finite(gc.column(j), gc.rows))
      throw qcore::Refusal("estimate.pellimor.covariate_not_finite", {static_cast<long long>(j + 1)});
    double lo = INFINITY, hi = -INFINITY;
    range_of(raw.data(), raw.size(), lo, hi);
    range_of(rawc.data(), rawc.size(), lo, hi);
    // The range kept is that of the untransformed values over failures and censored units
    // together, because predict compares it with untransformed x values.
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
  // With every failure at 100, a unit censored at 150 lets the fit go on, while units censored at
  // 80 or at exactly 100 do not.
  if (all_equal && !later) throw qcore::Refusal::unformatted("estimate.pellimor.failure_times_all_equal");

  // gf and gc are moved from here and must not be read afterwards. The checks and ranges that need
  // them come earlier, while tf and tc are still used below for the counts.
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
  // theta holds k + 2 values with ln shape last, so the first k + 1 are the intercept and the
  // slopes. For k = 2 these are entries 0 to 2, and the standard errors are cut the same way.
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
  // The rows are appended to the list fetched back from the finished record, so this relies on the
  // attribute handing out the record's own list and not a copy.
  nb::list lr = nb::borrow<nb::list>(rec.attr("lr_tests"));
  for (const auto& t : fit.lr_tests) lr.append(nb::make_tuple(t.j, t.lr, t.p));
  return rec;
}

// ---- prediction ----

// The transform names of a LifeRegResult, one per covariate.
std::vector<nb::object> record_transforms(nb::handle res) {
  return items_of(res.attr("transforms"), "LifeRegResult.transforms");
}

// The other fields of a LifeRegResult that a prediction reads, each through its
// checked conversion: a value of the wrong type is a TypeError naming the
// record's field. The values are judged against the record's covariates by
// the prediction itself (too few or non-finite coefficients, a shape that is
// not a finite number above 0 and a covariance of another order are refused
// by key), and the ranges pair by pair as they are used (range_of_record).
struct ResultView {
  bool lognormal = false;
  std::vector<double> coefs;
  double shape = 0.0;
  std::vector<std::vector<double>> cov;
  std::vector<nb::object> ranges;
};

ResultView read_result(nb::handle res) {
  ResultView v;
  // Only "lognormal" sets the flag, and any other dist value is predicted as Weibull.
  v.lognormal = qb::py_equal(res.attr("dist"), "lognormal");
  v.coefs = qb::to_reals(res.attr("coefs"), "LifeRegResult.coefs");
  v.shape = qb::real_value(res.attr("shape"), "LifeRegResult.shape");
  const qb::FloatTable c = qb::float_table(res.attr("cov"), "LifeRegResult.cov");
  // a matrix that is not square has no order: refused as one of the wrong order
  const std::size_t order = c.ndim == 2 && c.rows == c.cols ? c.rows : 0;
  v.cov.assign(order, std::vector<double>(order));
  for (std::size_t i = 0; i < order; ++i)
    for (std::size_t j = 0; j < order; ++j) v.cov[i][j] = c.at(i, j);
  // The pairs are only collected here. predict parses one when it reaches that covariate, so
  // entries beyond the number of covariates are never examined.
  v.ranges = items_of(res.attr("x_ranges"), "LifeRegResult.x_ranges");
  return v;
}

// One (lo, hi) pair of the record's x_ranges, both ends real numbers (an
// integer past the doubles stands for the infinity of its sign).
struct Range {
  nb::object lo, hi;  // as the record holds them, for the warning's text
  double lo_v, hi_v;
};

Range range_of_record(nb::handle pair, std::size_t j) {
  const std::string what = "LifeRegResult.x_ranges[" + std::to_string(j) + "]";
  const std::string not_pair = what + " must be a (lo, hi) pair of numbers, not " + nb::type_name(pair.type()).c_str();
  if (PyUnicode_Check(pair.ptr()) || PyBytes_Check(pair.ptr())) throw qcore::TypeError(not_pair);
  nb::object items = qb::stable_items(pair, not_pair.c_str());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  if (n != 2)
    throw qcore::TypeError(what + " must be a (lo, hi) pair of numbers; it holds " + std::to_string(n) + " values");
  Range r{nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 0)), nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 1)),
          0.0, 0.0};
  // Python's bool is a subclass of int, so True could otherwise be read as the number 1. Both ends
  // are tested before either is converted.
  for (nb::handle end : {r.lo, r.hi})
    if (qb::is_bool(end)) throw qcore::TypeError(what + " must hold real numbers, not bool");
  r.lo_v = qb::gate_real(r.lo, what.c_str());
  r.hi_v = qb::gate_real(r.hi, what.c_str());
  return r;
}

nb::dict predict(nb::handle res, nb::handle x_star, nb::handle mission, nb::handle ci) {
  const double level = qb::gate_real(ci, "ci");
  // The negated form also refuses NaN, for which both comparisons are false. The mission check
  // further down is written the same way for the same reason.
  if (!(0.0 < level && level < 1.0))
    throw qcore::Refusal::unformatted("estimate.pellimor.confidence_must_be_strictly");
  std::vector<nb::object> xs = items_of(x_star, "x_star");
  std::vector<nb::object> names = record_transforms(res);
  if (xs.size() != names.size()) throw qcore::Refusal::unformatted("estimate.pellimor.one_x_value_per");
  const double t_mission = qb::real_value(mission, "mission");
  if (!(t_mission > 0.0)) throw qcore::Refusal::unformatted("estimate.pellimor.mission_time_must_be");
  const ResultView rec = read_result(res);

  const std::size_t k = names.size();
  std::vector<double> values(k), g_star(k);
  for (std::size_t j = 0; j < k; ++j) {
    // apply_transform changes a vector in place, hence the one-element vector. The untransformed
    // value is saved first for the range check: x = 50 under "inverse" leaves 50 in values and
    // 0.02 in g_star.
    std::vector<double> one{qb::float_like(xs[j], "x_star[" + std::to_string(j) + "]")};
    values[j] = one[0];
    rg::apply_transform(transform_of(names[j]), one);
    if (!std::isfinite(values[j]) || !std::isfinite(one[0]))
      throw qcore::Refusal("estimate.pellimor.x_value_not_finite", {static_cast<long long>(j + 1)});
    g_star[j] = one[0];
  }

  const rg::Prediction p = rg::predict(rec.lognormal, rec.coefs, rec.shape, rec.cov, g_star, level, t_mission);

  nb::list warns;
  // The shorter of the two lengths ends the loop, so a record built without x_ranges still
  // predicts and gives no range warnings. Since this follows the prediction, a malformed pair
  // raises its TypeError only after the other fields were accepted.
  for (std::size_t j = 0; j < rec.ranges.size() && j < k; ++j) {
    const Range r = range_of_record(rec.ranges[j], j);
    // Both ends count as inside: with a range of 20 to 80, the value 80 passes and 85 adds a
    // warning. A NaN end also adds one, because the comparison is negated.
    if (!(r.lo_v <= values[j] && values[j] <= r.hi_v))
      warns.append(qb::tx("estimate.pellimor.x_g_lies_outside")
                       .attr("format")(static_cast<long long>(j + 1), xs[j], r.lo, r.hi));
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
  // The record class is defined at import, before a call to fit_pellimor can convert a result with
  // the same Record object.
  result_record().define(m).attr("__doc__") = pellimor_docs::record;

  // Marking the arguments with none() lets None through to the function, whose own checks can then
  // name the argument. Otherwise the binding layer would reject the call with a general signature
  // error.
  m.def("fit_pellimor", &fit_pellimor, "failures"_a.none(), "fail_x"_a.none(), "censored"_a.none() = nb::none(),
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
  // The default rel gives a step of 0.005 at x = 50 and of 0.0001 at x = 0.2, where the floor of 1
  // applies.
  m.def("_hessian", &hessian_py, "fun"_a.none(), "x"_a.none(), "rel"_a.none() = 0.0001,
        "Four-point numeric Hessian of fun at x with steps rel * max(1, |x_i|).");
  m.def("_fit_core", &fit_core_py, "dist"_a.none(), "t_f"_a.none(), "G_f"_a.none(), "t_c"_a.none(),
        "G_c"_a.none(), "x0"_a.none(),
        "Nelder-Mead minimum of the negative log-likelihood from x0 (xatol = fatol = 1e-10, maxiter 60000): "
        "an object with x, fun, nit, nfev, status, success and message.");
}
