// quorvel.estimate.probit: binomial dose-response analysis. The gates read
// the caller's values with Python's rules (comparisons, float(), int()); the
// fits run in C++ (qcore/probit) and the records are Python dataclasses with
// the transform and failure-probability methods bound from C++.
#include <cmath>
#include <limits>

#include <nanobind/ndarray.h>

#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"
#include "bind/location_scale.hpp"
#include "bind/records.hpp"
#include "bind/regression.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/probit/probit.hpp"

namespace nb = nanobind;
namespace pb = qcore::probit;
using namespace nb::literals;

namespace {

nb::handle result_cls, factor_cls, links_tuple;
nb::handle link_members[3];  // (F, f, Finv, z50) per link

[[noreturn]] void refuse(const char* key) {
  PyErr_SetObject(PyExc_ValueError, qb::tx(key).ptr());
  throw nb::python_error();
}
[[noreturn]] void refuse_with(const char* key, nb::handle field) {
  PyErr_SetObject(PyExc_ValueError, qb::tx(key).attr("format")(field).ptr());
  throw nb::python_error();
}

bool compare(nb::handle a, int op, nb::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool is_array(nb::handle v) {
  const int r = PyObject_IsInstance(v.ptr(), qb::pyrefs().np_ndarray.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// v == text as Python compares, for a value that names something (a link, a
// transform): an array, whose comparison is elementwise, is named in a
// TypeError.
bool equals_text(nb::handle v, const char* text, const std::string& what) {
  if (is_array(v)) throw qcore::TypeError(what + " must be a str, not numpy.ndarray");
  return compare(v, Py_EQ, nb::str(text));
}

// A level such as ci or p, read as a real number for its gate (an integer
// past the doubles stands for the infinity of its sign, a bool for no level):
// None, text and other non-numbers are TypeErrors naming it.
double level_of(nb::handle v, const char* what) {
  if (qb::is_bool(v)) return std::numeric_limits<double>::quiet_NaN();
  return qb::gate_real(v, what);
}

// The link a name selects, compared for equality as Python compares.
pb::Link link_of(nb::handle link, const std::string& what = "link") {
  if (equals_text(link, "probit", what)) return pb::Link::Probit;
  if (equals_text(link, "logit", what)) return pb::Link::Logit;
  if (equals_text(link, "cloglog", what)) return pb::Link::Cloglog;
  refuse_with("estimate.probit.unknown_link", link);
}

// Whether a transform name is "log" rather than "linear"; any other name is
// refused.
bool transform_is_log(nb::handle transform) {
  const bool log_tf = equals_text(transform, "log", "transform");
  if (!log_tf && !equals_text(transform, "linear", "transform")) refuse("estimate.probit.transform_must_be_linear");
  return log_tf;
}

// ---- the link members: one number gives a float, anything else an array ----

nb::object apply(nb::handle x, double (*fn)(pb::Link, double), pb::Link link) {
  if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) return nb::float_(fn(link, qb::to_real(x, "x")));
  nb::module_ np = nb::module_::import_("numpy");
  nb::object arr = np.attr("array")(x, "dtype"_a = "float64", "copy"_a = true);
  if (nb::cast<long>(arr.attr("ndim")) == 0) return nb::float_(fn(link, nb::cast<double>(arr.attr("item")())));
  nb::object flat = arr.attr("reshape")(-1);
  auto view = nb::cast<nb::ndarray<double, nb::ndim<1>>>(flat);
  double* data = view.data();
  const std::size_t n = view.shape(0);
  const long long stride = view.stride(0);
  for (std::size_t i = 0; i < n; ++i) data[i * stride] = fn(link, data[i * stride]);
  return arr;
}

nb::tuple make_members(pb::Link link, const char* name) {
  auto member = [&](double (*fn)(pb::Link, double), const char* what, const char* doc) {
    std::string fname = std::string("_") + name + "_" + what;
    return nb::cpp_function([fn, link](nb::handle x) { return apply(x, fn, link); }, nb::name(fname.c_str()),
                            "x"_a.none(), doc);
  };
  return nb::make_tuple(member(pb::F, "F", "Distribution function of the link, element by element."),
                        member(pb::f, "f", "Density of the link, element by element."),
                        member(pb::Finv, "Finv", "Quantile function of the link, element by element."),
                        nb::float_(pb::z50(link)));
}

nb::object link_py(nb::handle link) { return nb::borrow(link_members[static_cast<int>(link_of(link))]); }

double quantile(nb::handle link, nb::handle p) { return pb::Finv(link_of(link), qb::to_real(p, "p")); }

// ---- the records' fields ----

// The fields of a probit record (a ProbitResult or a ProbitFactorResult) as
// its methods and the functions that take it read them, each through one
// checked reading: a value of the wrong type is a TypeError naming the
// record's field; a value outside its domain is refused by key (a
// coefficient that is not finite, a confidence level outside (0, 1), a
// natural response outside [0, 1), a covariance of another order than the
// parameters', intercepts that are not one per group). A field is read when
// it is used, so that a method that needs only the transform does not judge
// the covariance.
class Fields {
 public:
  Fields(nb::handle rec, const char* record) : rec_(rec), record_(record) {}

  pb::Link link() const { return link_of(rec_.attr("link"), name("link")); }
  // Whether the transform is "log"; any other value is the identity.
  bool log() const { return equals_text(rec_.attr("transform"), "log", name("transform")); }
  // b0 or b1: a finite real number.
  double coef(const char* field) const { return finite(rec_.attr(field), field); }
  double natural() const {
    const double v = real(rec_.attr("natural"), "natural");
    if (!(0.0 <= v && v < 1.0)) throw qcore::Refusal("estimate.probit.record_natural_out_of_range", {v});
    return v;
  }
  // The two-sided normal critical value of the record's confidence level.
  double zc() const {
    const double ci = real(rec_.attr("ci"), "ci");
    if (!(0.0 < ci && ci < 1.0)) throw qcore::Refusal("estimate.probit.record_ci_out_of_range", {ci});
    return qcore::sf::ndtri(0.5 + ci / 2.0);
  }
  // The covariance of the record's `order` parameters (its entries may be
  // NaN or infinite: such a variance gives NaN or unbounded limits).
  pb::Matrix cov(std::size_t order) const {
    const qb::FloatTable t = qb::float_table(rec_.attr("cov"), name("cov").c_str());
    if (!(t.ndim == 2 && t.rows == order && t.cols == order))
      throw qcore::Refusal("estimate.probit.record_cov_order", {static_cast<long long>(order)});
    pb::Matrix m(order, std::vector<double>(order));
    for (std::size_t i = 0; i < order; ++i)
      for (std::size_t j = 0; j < order; ++j) m[i][j] = t.at(i, j);
    return m;
  }
  // The level labels of a factor record, as a tuple.
  nb::tuple groups() const {
    nb::object g = rec_.attr("groups");
    const std::string not_labels =
        name("groups") + " must be a sequence of level labels, not " + nb::type_name(g.type()).c_str();
    if (PyUnicode_Check(g.ptr()) || PyBytes_Check(g.ptr()) || !PySequence_Check(g.ptr()))
      throw qcore::TypeError(not_labels);
    return nb::borrow<nb::tuple>(qb::stable_items(g, not_labels.c_str()));
  }
  // The intercepts of a factor record, one finite number per group.
  std::vector<double> intercepts(std::size_t ng) const {
    std::vector<double> b0s = qb::to_reals(rec_.attr("b0s"), name("b0s").c_str());
    if (b0s.size() != ng) throw qcore::Refusal("estimate.probit.record_b0s_per_group", {static_cast<long long>(ng)});
    for (std::size_t k = 0; k < ng; ++k)
      if (!std::isfinite(b0s[k]))
        throw qcore::Refusal("estimate.probit.record_field_not_finite", {"b0s[" + std::to_string(k) + "]", b0s[k]});
    return b0s;
  }

 private:
  std::string name(const char* field) const { return std::string(record_) + "." + field; }
  // A real number (an integer past the doubles stands for the infinity of
  // its sign); a bool or a non-number is a TypeError naming the field.
  double real(nb::handle v, const char* field) const {
    if (qb::is_bool(v)) throw qcore::TypeError(name(field) + " must be a real number, not bool");
    return qb::gate_real(v, name(field).c_str());
  }
  double finite(nb::handle v, const char* field) const {
    const double x = real(v, field);
    if (!std::isfinite(x)) throw qcore::Refusal("estimate.probit.record_field_not_finite", {std::string(field), x});
    return x;
  }

  nb::handle rec_;
  const char* record_;
};

// ---- the result record's methods ----

// g(s) of a record: ln s under "log" (refusing s <= 0), else s as a float.
double transformed(const Fields& rec, nb::handle s) {
  const double x = qb::float_like(s, "s");
  if (!rec.log()) return x;
  if (x <= 0.0) refuse("estimate.probit.log_transform_needs_positive.2");
  return qcore::py::log(x);
}

double result_g(nb::handle self, nb::handle s) { return transformed(Fields(self, "ProbitResult"), s); }

// exp of a log stress; beyond the double range its limit (inf, or 0), not
// math.exp's OverflowError.
double exp_limit(double x) { return std::exp(x); }

nb::object g_inv(const Fields& rec, nb::handle x) {
  if (rec.log()) return nb::float_(exp_limit(qb::float_like(x, "x")));
  return nb::borrow(x);
}

nb::object result_g_inv(nb::handle self, nb::handle x) { return g_inv(Fields(self, "ProbitResult"), x); }

double result_p_fail(nb::handle self, nb::handle s) {
  const Fields rec(self, "ProbitResult");
  const pb::Link link = rec.link();
  const double gs = transformed(rec, s);
  const double base = pb::F(link, rec.coef("b0") + rec.coef("b1") * gs);
  const double natural = rec.natural();
  return natural + (1.0 - natural) * base;
}

// ---- the fit ----

// The test rows of a fit, each value read as float() reads it.
struct Rows {
  std::vector<double> s, n, y;
};

// The gates and the fit of fit_probit, after the link, the transform and the
// rows were read, before the record is built.
struct ProbitRun {
  pb::FitInput in;
  pb::FitOutput out;
};

// events is whole (its whole-number part exists): NaN is a ValueError and an
// infinity an OverflowError, the types of int()'s refusals, in the engine's
// words.
void check_events_finite(double y) {
  if (std::isnan(y)) throw qcore::Refusal("estimate.probit.events_not_finite", {y});
  if (std::isinf(y)) {
    PyErr_SetObject(PyExc_OverflowError,
                    qb::tx("estimate.probit.events_not_finite").attr("format")(nb::float_(y)).ptr());
    throw nb::python_error();
  }
}

ProbitRun run_probit(pb::Link lk, bool log_tf, Rows rows, nb::handle ci, nb::handle natural) {
  pb::FitInput in;
  in.link = lk;
  in.s = std::move(rows.s);
  in.n = std::move(rows.n);
  in.y = std::move(rows.y);
  const std::size_t m = in.s.size();
  if (in.n.size() != m || in.y.size() != m) refuse("estimate.probit.stress_trials_and_events");
  for (double t : in.n)
    if (!(t > 0.0) || !std::isfinite(t)) refuse("estimate.probit.trials_must_be_positive");
  for (double y : in.y) {
    check_events_finite(y);
    if (y != std::trunc(y)) refuse("estimate.probit.events_must_be_whole");
  }
  for (std::size_t i = 0; i < m; ++i)
    if (in.y[i] < 0.0 || in.y[i] > in.n[i]) refuse("estimate.probit.events_must_satisfy_events");
  if (log_tf)
    for (double s : in.s)
      if (!(s > 0.0)) refuse("estimate.probit.log_transform_needs_positive");
  for (double s : in.s)
    if (!std::isfinite(s)) refuse("estimate.probit.stress_must_be_finite");
  if (pb::distinct_count(in.s) < 2) refuse("estimate.probit.need_at_least_distinct");
  const double ci_v = level_of(ci, "ci");
  if (!(0.5 < ci_v && ci_v < 0.999)) refuse("estimate.probit.confidence_level_must_be");
  if (!natural.is_none()) {
    if (equals_text(natural, "estimate", "natural")) {
      in.natural_on = in.natural_est = true;
    } else {
      const double th = qb::float_like(natural, "natural");
      if (!(th >= 0.0 && th < 1.0)) refuse("estimate.probit.natural_response_must_be");
      in.theta_fixed = th;
      in.natural_on = th > 0.0;
    }
  }
  for (double s : in.s) in.x.push_back(log_tf ? std::log(s) : s);

  pb::FitOutput out;
  {
    nb::gil_scoped_release unlocked;
    out = pb::fit(in);
  }
  return {std::move(in), std::move(out)};
}

nb::object fit_probit(nb::handle stress, nb::handle trials, nb::handle events, nb::handle link, nb::handle transform,
                      nb::handle ci, nb::handle natural) {
  const pb::Link lk = link_of(link);
  const bool log_tf = transform_is_log(transform);
  Rows rows{qb::floats_like(stress, "stress"), qb::floats_like(trials, "trials"), qb::floats_like(events, "events")};
  const ProbitRun run = run_probit(lk, log_tf, std::move(rows), ci, natural);
  const pb::FitInput& in = run.in;
  const pb::FitOutput& out = run.out;
  const std::size_t m = in.s.size();
  nb::list levels;
  for (std::size_t i = 0; i < m; ++i)
    levels.append(nb::make_tuple(nb::float_(in.s[i]), nb::float_(in.n[i]), nb::float_(in.y[i]),
                                 nb::float_(in.y[i] / in.n[i]), nb::float_(out.p_hat[i])));
  nb::dict kw;
  kw["link"] = link;
  kw["transform"] = transform;
  kw["b0"] = nb::float_(out.b0);
  kw["b1"] = nb::float_(out.b1);
  kw["se_b0"] = nb::float_(std::sqrt(qcore::py::max(out.cov[0][0], 0.0)));
  kw["se_b1"] = nb::float_(std::sqrt(qcore::py::max(out.cov[1][1], 0.0)));
  kw["cov"] = qb::matrix_array(out.cov);
  kw["loglik"] = nb::float_(out.loglik);
  kw["deviance"] = nb::float_(out.deviance);
  kw["pearson"] = nb::float_(out.pearson);
  kw["gof_dof"] = nb::int_(out.gof_dof);
  kw["gof_p"] = nb::float_(out.gof_p);
  kw["n_levels"] = nb::int_(out.n_levels);
  kw["ci"] = ci;
  kw["natural"] = nb::float_(out.theta);
  kw["natural_se"] = nb::float_(out.theta_se);
  kw["natural_est"] = nb::bool_(in.natural_est);
  kw["levels"] = levels;
  nb::object res = nb::borrow(result_cls)(**kw);
  nb::setattr(res, "replicated", nb::bool_(out.replicated));
  nb::list warnings = nb::borrow<nb::list>(res.attr("warnings"));
  if (std::fabs(out.corr) < 0.2)
    warnings.append(qb::tx("estimate.probit.the_failure_fraction_barely").attr("format")(nb::float_(out.corr)));
  if (out.gof_dof == 0)
    warnings.append(qb::tx(out.replicated ? "estimate.probit.distinct_levels_with_replicate"
                                          : "estimate.probit.exactly_levels_the_curve"));
  if (out.boundary) warnings.append(qb::tx("estimate.probit.natural_response_at_boundary"));
  if (out.separated) warnings.append(qb::tx("estimate.probit.separated_response"));
  if (out.separated_natural) warnings.append(qb::tx("estimate.probit.separated_beyond_natural"));
  return res;
}

// ---- percentiles and survival ----

// grad' cov grad for a gradient with the given nonzero entries (positions
// within the covariance, which Fields::cov sized to the parameters).
double quad_form(const pb::Matrix& cov, const std::vector<std::pair<std::size_t, double>>& grad) {
  double var = 0.0;
  for (const auto& [i, gi] : grad) {
    double row = 0.0;
    for (const auto& [j, gj] : grad) row += cov[i][j] * gj;
    var += gi * row;
  }
  return var;
}

double half_width(double zc, double var) { return zc * std::sqrt(qcore::py::max(var, 0.0)); }

// p of a percentile, strictly between 0 and 1.
double percentile_p(nb::handle p) {
  const double v = level_of(p, "p");
  if (!(0.0 < v && v < 1.0)) refuse("estimate.probit.percentile_must_be_in");
  return v;
}

double back(bool log_tf, double x) { return log_tf ? exp_limit(x) : x; }

// A slope of exactly 0 answers no stress: the division by it fails, as a
// division by zero, with the catalogue's text.
void check_slope(double b1) {
  if (b1 != 0.0) return;
  PyErr_SetObject(PyExc_ZeroDivisionError, qb::tx("estimate.probit.record_slope_zero").ptr());
  throw nb::python_error();
}

nb::tuple stress_percentile(nb::handle res, nb::handle p) {
  const double pv = percentile_p(p);
  const Fields rec(res, "ProbitResult");
  const double zp = pb::Finv(rec.link(), pv);
  const double b0 = rec.coef("b0"), b1 = rec.coef("b1");
  check_slope(b1);
  const double g_sp = qcore::py::div(zp - b0, b1);
  const double var = quad_form(rec.cov(2), {{0, -1.0 / b1}, {1, -(zp - b0) / (b1 * b1)}});
  const double half = half_width(rec.zc(), var);
  const bool lg = rec.log();
  return nb::make_tuple(back(lg, g_sp), back(lg, g_sp - half), back(lg, g_sp + half));
}

nb::tuple survival_at(nb::handle res, nb::handle s_star) {
  const Fields rec(res, "ProbitResult");
  const double gs = transformed(rec, s_star);
  const double b0 = rec.coef("b0"), b1 = rec.coef("b1");
  const double eta = b0 + b1 * gs;
  const double var = quad_form(rec.cov(2), {{0, 1.0}, {1, gs}});
  const pb::Link link = rec.link();
  const double k = 1.0 - rec.natural();
  const double half = half_width(rec.zc(), var);
  return nb::make_tuple(k * pb::S(link, eta), k * pb::S(link, eta + half), k * pb::S(link, eta - half));
}

// ---- the common-slope factor fit ----

// The label of a group value: its text form (a float as repr shows it).
nb::object label_of(nb::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

nb::object factor_g(nb::handle self, nb::handle s) {
  const Fields rec(self, "ProbitFactorResult");
  if (rec.log()) return nb::float_(transformed(rec, s));
  return nb::borrow(s);
}

nb::object factor_g_inv(nb::handle self, nb::handle x) { return g_inv(Fields(self, "ProbitFactorResult"), x); }

nb::object fit_probit_factor(nb::handle stress, nb::handle trials, nb::handle events, nb::handle groups,
                             nb::handle link, nb::handle transform, nb::handle ci) {
  const Rows all{qb::floats_like(stress, "stress"), qb::floats_like(trials, "trials"),
                 qb::floats_like(events, "events")};
  const std::string not_groups =
      std::string("groups must be a sequence of level values, not ") + nb::type_name(groups.type()).c_str();
  if (PyUnicode_Check(groups.ptr()) || PyBytes_Check(groups.ptr())) throw qcore::TypeError(not_groups);
  nb::tuple G = nb::borrow<nb::tuple>(qb::stable_items(groups, not_groups.c_str()));
  const std::size_t m = all.s.size();
  if (all.n.size() != m || all.y.size() != m || G.size() != m) refuse("estimate.probit.factor_lengths_differ");

  nb::list labels;
  for (nb::handle g : G) labels.append(label_of(g));
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::object distinct = builtins.attr("list")(builtins.attr("dict").attr("fromkeys")(labels));
  bool numeric = true;
  for (nb::handle l : distinct) {
    PyObject* v = PyFloat_FromString(l.ptr());
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
      PyErr_Clear();
      numeric = false;
      break;
    }
    Py_DECREF(v);
  }
  nb::list lev = numeric ? nb::borrow<nb::list>(builtins.attr("sorted")(distinct, "key"_a = builtins.attr("float")))
                         : nb::borrow<nb::list>(builtins.attr("sorted")(distinct));
  const int ng = static_cast<int>(lev.size());
  if (ng < 2) refuse("estimate.probit.factor_has_a_single");

  std::vector<int> gidx(m, -1);
  std::vector<double> seed;
  std::vector<double> slopes, ll_terms;
  for (int k = 0; k < ng; ++k) {
    Rows level;
    for (std::size_t i = 0; i < m; ++i)
      if (compare(labels[i], Py_EQ, lev[k])) {
        gidx[i] = k;
        level.s.push_back(all.s[i]);
        level.n.push_back(all.n[i]);
        level.y.push_back(all.y[i]);
      }
    if (level.s.size() < 2) refuse_with("estimate.probit.factor_level_needs_at", lev[k]);
    const ProbitRun sep = run_probit(link_of(link), transform_is_log(transform), std::move(level), ci, nb::none());
    // A separated level has no finite estimates of its own; its separate
    // fit's coefficients are where the iterations stopped, far from any
    // common-slope maximum: the common fit starts from that level's
    // least-squares start instead.
    seed.push_back(sep.out.separated ? sep.out.start_b0 : sep.out.b0);
    slopes.push_back(sep.out.separated ? sep.out.start_b1 : sep.out.b1);
    ll_terms.push_back(sep.out.loglik);
  }
  // sums in level order, as Python's sum() adds floats
  const double ll_sep = qcore::py::sum(ll_terms.data(), ll_terms.size());
  seed.push_back(qcore::py::sum(slopes.data(), slopes.size()) / ng);

  pb::FactorInput in;
  in.n_g = ng;
  in.link = link_of(link);
  in.gidx = gidx;
  in.seed = seed;
  in.slopes = slopes;
  const bool lg = transform_is_log(transform);
  in.s = all.s;
  in.n = all.n;
  in.y = all.y;
  for (double s : in.s) in.x.push_back(lg ? std::log(s) : s);
  nb::set pairs;
  for (std::size_t i = 0; i < m; ++i) pairs.add(nb::make_tuple(labels[i], nb::float_(in.s[i])));
  const long long n_distinct = static_cast<long long>(pairs.size());
  if (n_distinct <= ng + 1) refuse_with("estimate.probit.too_few_levels_for", nb::int_(ng));

  pb::FactorOutput out;
  {
    nb::gil_scoped_release unlocked;
    out = pb::fit_factor(in);
  }
  const long long gof_dof = n_distinct - (ng + 1);
  const double gof_p = qcore::sf::chdtrc(static_cast<double>(gof_dof), out.gof_deviance);
  const double diff = 2.0 * (ll_sep - out.loglik);
  const double lr = diff > 0.0 ? diff : 0.0;
  const double par_p = qcore::sf::chdtrc(static_cast<double>(ng - 1), lr);

  nb::list b0s, se_b0s, levels;
  for (int k = 0; k < ng; ++k) {
    b0s.append(nb::float_(out.th[k]));
    se_b0s.append(nb::float_(out.se[k]));
  }
  for (std::size_t i = 0; i < m; ++i)
    levels.append(nb::make_tuple(labels[i], nb::float_(in.s[i]), nb::float_(in.n[i]), nb::float_(in.y[i]),
                                 nb::float_(in.y[i] / in.n[i]), nb::float_(out.p_hat[i])));
  nb::object res = nb::borrow(factor_cls)(link, transform, lev, b0s, se_b0s, nb::float_(out.th[ng]),
                                           nb::float_(out.se[ng]), qb::matrix_array(out.cov), nb::float_(out.loglik),
                                           nb::float_(out.deviance), nb::float_(out.pearson), nb::int_(gof_dof),
                                           nb::float_(gof_p), nb::float_(lr), nb::float_(par_p), ci, levels);
  if (par_p < 0.05)
    nb::borrow<nb::list>(res.attr("warnings"))
        .append(qb::tx("estimate.probit.non_parallel_the_factor").attr("format")(nb::float_(lr), nb::float_(par_p)));
  return res;
}

nb::tuple factor_percentile(nb::handle res, nb::handle g_i, nb::handle p) {
  const double pv = percentile_p(p);
  const Fields rec(res, "ProbitFactorResult");
  const nb::tuple groups = rec.groups();
  const std::size_t ng = groups.size();
  if (!qb::is_int(g_i) || compare(g_i, Py_LT, nb::int_(0)) || compare(g_i, Py_GE, nb::int_(ng)))
    refuse_with("estimate.probit.factor_position_out_of_range", g_i);
  const std::size_t gi = static_cast<std::size_t>(qb::to_int(g_i, "g_i"));
  const double zp = pb::Finv(rec.link(), pv);
  const double b0 = rec.intercepts(ng)[gi];
  const double b1 = rec.coef("b1");
  check_slope(b1);
  const double g_sp = qcore::py::div(zp - b0, b1);
  const double var = quad_form(rec.cov(ng + 1), {{gi, -1.0 / b1}, {ng, -(zp - b0) / (b1 * b1)}});
  const double half = half_width(rec.zc(), var);
  const bool lg = rec.log();
  return nb::make_tuple(back(lg, g_sp), back(lg, g_sp - half), back(lg, g_sp + half));
}

nb::list relative_potency(nb::handle res) {
  const Fields rec(res, "ProbitFactorResult");
  if (!rec.log()) refuse("estimate.probit.relative_potency_needs_the");
  const nb::tuple groups = rec.groups();
  const std::size_t ng = groups.size();
  const double b1 = rec.coef("b1");
  if (ng > 1) check_slope(b1);
  const std::vector<double> b0s = rec.intercepts(ng);
  const pb::Matrix cov = rec.cov(ng + 1);
  const double zc = rec.zc();
  const double ref = ng > 0 ? b0s[0] : 0.0;
  nb::list out;
  for (std::size_t k = 1; k < ng; ++k) {
    const double bk = b0s[k];
    const double u = qcore::py::div(bk - ref, b1);
    const double var = quad_form(cov, {{k, 1.0 / b1}, {0, -1.0 / b1}, {ng, -(bk - ref) / (b1 * b1)}});
    const double half = half_width(zc, var);
    out.append(nb::make_tuple(groups[k], exp_limit(u), exp_limit(u - half), exp_limit(u + half)));
  }
  return out;
}

#include "quorvel/estimate/probit_docs.hpp"

}  // namespace

NB_MODULE(probit, m) {
  qb::init_module(m);
  links_tuple = nb::make_tuple("probit", "logit", "cloglog").release();
  m.attr("LINKS") = nb::borrow(links_tuple);
  link_members[0] = make_members(pb::Link::Probit, "probit").release();
  link_members[1] = make_members(pb::Link::Logit, "logit").release();
  link_members[2] = make_members(pb::Link::Cloglog, "cloglog").release();

  result_cls = qb::make_dataclass(m, "ProbitResult",
                                  {{"link", qb::required()},       {"transform", qb::required()},
                                   {"b0", qb::required()},         {"b1", qb::required()},
                                   {"se_b0", qb::required()},      {"se_b1", qb::required()},
                                   {"cov", qb::required()},        {"loglik", qb::required()},
                                   {"deviance", qb::required()},   {"pearson", qb::required()},
                                   {"gof_dof", qb::required()},    {"gof_p", qb::required()},
                                   {"replicated", qb::dflt(false)}, {"natural", qb::dflt(0.0)},
                                   {"natural_se", qb::dflt(0.0)},  {"natural_est", qb::dflt(false)},
                                   {"levels", qb::list_default()}, {"n_levels", qb::dflt(0)},
                                   {"ci", qb::dflt(0.95)},         {"warnings", qb::list_default()}})
                   .release();
  nb::setattr(result_cls, "__doc__", nb::str(docs::result_cls));
  qb::add_method(result_cls, "g", &result_g, "s"_a.none(), nb::sig(docs::g_sig), docs::g);
  qb::add_method(result_cls, "g_inv", &result_g_inv, "x"_a.none(), nb::sig(docs::g_inv_sig), docs::g_inv);
  qb::add_method(result_cls, "p_fail", &result_p_fail, "s"_a.none(), nb::sig(docs::p_fail_sig), docs::p_fail);

  factor_cls = qb::make_dataclass(m, "ProbitFactorResult",
                                  {{"link", qb::required()},        {"transform", qb::required()},
                                   {"groups", qb::required()},      {"b0s", qb::required()},
                                   {"se_b0s", qb::required()},      {"b1", qb::required()},
                                   {"se_b1", qb::required()},       {"cov", qb::required()},
                                   {"loglik", qb::required()},      {"deviance", qb::required()},
                                   {"pearson", qb::required()},     {"gof_dof", qb::required()},
                                   {"gof_p", qb::required()},       {"parallel_lr", qb::required()},
                                   {"parallel_p", qb::required()},  {"ci", qb::required()},
                                   {"levels", qb::list_default()},  {"warnings", qb::list_default()}})
                   .release();
  nb::setattr(factor_cls, "__doc__", nb::str(docs::factor_cls));
  qb::add_method(factor_cls, "g", &factor_g, "s"_a.none(), nb::sig(docs::factor_g_sig), docs::factor_g);
  qb::add_method(factor_cls, "g_inv", &factor_g_inv, "x"_a.none(), nb::sig(docs::factor_g_inv_sig),
                 docs::factor_g_inv);

  m.def("_link", &link_py, "link"_a.none(), "The four members (F, f, Finv, z50) of a link.");
  m.def("_quantile", &quantile, "link"_a.none(), "p"_a.none(), "The link's quantile Finv(p) as a float.");
  m.def("fit_probit", &fit_probit, "stress"_a.none(), "trials"_a.none(), "events"_a.none(),
        "link"_a.none() = "probit", "transform"_a.none() = "linear", "ci"_a.none() = 0.95,
        "natural"_a.none() = nb::none(), nb::sig(docs::fit_sig), docs::fit);
  m.def("stress_percentile", qb::record_first("res", "ProbitResult", &stress_percentile), "res"_a.none(), "p"_a.none(), nb::sig(docs::percentile_sig),
        docs::percentile);
  m.def("survival_at", qb::record_first("res", "ProbitResult", &survival_at), "res"_a.none(), "s_star"_a.none(), nb::sig(docs::survival_sig), docs::survival);
  m.def("fit_probit_factor", &fit_probit_factor, "stress"_a.none(), "trials"_a.none(), "events"_a.none(),
        "groups"_a.none(), "link"_a.none() = "probit", "transform"_a.none() = "linear", "ci"_a.none() = 0.95,
        nb::sig(docs::factor_sig), docs::factor);
  m.def("factor_percentile", qb::record_first("res", "ProbitFactorResult", &factor_percentile), "res"_a.none(), "g_i"_a.none(), "p"_a.none(),
        nb::sig(docs::factor_percentile_sig), docs::factor_percentile);
  m.def("relative_potency", qb::record_first("res", "ProbitFactorResult", &relative_potency), "res"_a.none(), nb::sig(docs::potency_sig), docs::potency);
}
