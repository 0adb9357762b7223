// The warranty triangle (build_cohorts, _pool_intervals,
// preprocess_warranty), the objective builders of the families, the record
// WarrantyResult with its distribution function, and analyze_warranty.
#include <nanobind/stl/function.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/pyrefs.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/warranty/analysis.hpp"
#include "quorvel/estimate/warranty_bind.hpp"
#include "quorvel/estimate/warranty_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace warranty_bind {

// The record is a function-local static, so it is built on the first call and the same object
// serves every later one. register_fit defines the Python class through it, and cohorts_to_py
// makes instances of that class through the same object.
qb::Record<CohortData>& cohort_record() {
  using C = CohortData;
  static qb::Record<C> rec("Cohort", {
                                         qb::member("index", &C::index),
                                         qb::member("shipped", &C::shipped),
                                         qb::member("returns", &C::returns),
                                         qb::member("age", &C::age),
                                         qb::member("in_field", &C::in_field),
                                     });
  return rec;
}

// One shared record, as for the cohorts. The members without a default come first and those with
// one follow, the order that result_class documents; the defaults let a result be made from its
// first seven values.
qb::Record<ResultData>& result_record() {
  using R = ResultData;
  static qb::Record<R> rec("WarrantyResult", {
                                                 qb::member("dist", &R::dist),
                                                 qb::member("p1", &R::p1),
                                                 qb::member("p2", &R::p2),
                                                 qb::member("se_p1", &R::se_p1),
                                                 qb::member("se_p2", &R::se_p2),
                                                 qb::member("loglik", &R::loglik),
                                                 qb::member("cov", &R::cov),
                                                 qb::member("cohorts", &R::cohorts, qb::list_default()),
                                                 qb::member("intervals", &R::intervals, qb::list_default()),
                                                 qb::member("n_returns", &R::n_returns, qb::dflt(0)),
                                                 qb::member("in_field_total", &R::in_field_total, qb::dflt(0.0)),
                                                 qb::member("horizon", &R::horizon, qb::dflt(4)),
                                                 qb::member("ci", &R::ci, qb::dflt(0.95)),
                                                 qb::member("period_label", &R::period_label, qb::dflt("period")),
                                                 qb::member("n_periods", &R::n_periods, qb::dflt(0)),
                                                 qb::member("periods_given", &R::periods_given, qb::dflt(true)),
                                                 qb::member("forecast_rows", &R::forecast_rows, qb::list_default()),
                                                 qb::member("next_detail", &R::next_detail, qb::list_default()),
                                                 qb::member("warnings", &R::warnings, qb::list_default()),
                                             });
  return rec;
}

// build_cohorts and analyze_warranty both end here, so their cohorts reach Python as the same kind
// of record. An empty vector gives an empty list.
nb::list cohorts_to_py(const std::vector<wr::Cohort>& cohorts) {
  nb::list out;
  for (const auto& c : cohorts) {
    CohortData d;
    d.index = c.index;
    d.shipped = c.shipped;
    // The returns become a Python list of their own, which ties the record to no C++ storage once
    // the vector is gone.
    d.returns = qb::to_pylist(c.returns);
    d.age = c.age;
    d.in_field = c.in_field;
    out.append(cohort_record().to_py(d));
  }
  return out;
}

namespace {

// The entries of a sequence, each converted as float() converts a number:
// ints and floats, and also Fraction, Decimal and any other number type
// that converts itself to a float. Text, None and other objects are a
// TypeError.
std::vector<double> entries_as_reals(nb::handle seq, const char* what) {
  // items must stay alive through the loop, because PySequence_Fast_GET_ITEM hands out borrowed
  // references without a bounds check. The size is read once, so the loop also relies on that
  // length holding while to_real runs an entry's own conversion.
  const nb::object items = qb::stable_items(seq, "a row of returns must be a sequence of numbers");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(qb::to_real(PySequence_Fast_GET_ITEM(items.ptr(), i), what));
  return out;
}

// A row of returns: lists and tuples entry by entry as above; arrays,
// Series and other sequences through the shared reader, falling back to the
// entries one by one where it finds numbers of a type it does not read (an
// array of Fraction objects, say).
std::vector<double> returns_row(nb::handle row) {
  if (PyList_Check(row.ptr()) || PyTuple_Check(row.ptr())) return entries_as_reals(row, "a return");
  try {
    return qb::to_reals(row, "a row of returns");
  } catch (const qcore::TypeError&) {
    // Text and bytes are sequences too, so they are kept out of the fallback: entry by entry, the
    // bytes b"12" would read as the returns 49 and 50. For these and for objects that are no
    // sequence the shared reader's error stands. Errors other than TypeError never reach this
    // handler.
    if (PyUnicode_Check(row.ptr()) || PyBytes_Check(row.ptr()) || !PySequence_Check(row.ptr())) throw;
    return entries_as_reals(row, "a return");
  }
}

}  // namespace

std::vector<wr::Cohort> build_cohorts_py(nb::handle shipments, nb::handle returns_matrix, nb::handle n_periods) {
  // The -1 is only a placeholder. Either the caller's value or the number of shipments replaces it
  // before the shape check reads it.
  long long periods = -1;
  if (!n_periods.is_none()) {
    // The type is tested before the conversion so that the error can name the type that was
    // passed.
    if (!qb::is_int(n_periods))
      throw qcore::TypeError(std::string("n_periods must be an integer or None, not ") +
                             nb::type_name(n_periods.type()).c_str());
    periods = qb::to_int(n_periods, "n_periods");
  }
  const nb::object ships = qb::stable_items(shipments, "shipments must be a sequence of numbers");
  const nb::object rows = qb::stable_items(returns_matrix, "returns_matrix must be a sequence of rows");
  const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(ships.ptr()));
  const auto n_rows = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(rows.ptr()));
  // The default width can only be set once the shipments have been read, since it is their count.
  // It gives the youngest cohort age n - n + 1 = 1.
  if (n_periods.is_none()) periods = static_cast<long long>(n);
  // This must come before the loop: the loop runs to the number of shipments but also indexes the
  // rows, which is in range only when both counts agree.
  wr::check_triangle_shape(n, n_rows, periods);
  std::vector<wr::Cohort> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto i = static_cast<long long>(k + 1);
    // Each cohort is finished before the next is touched, and its shipment is checked before its
    // row is read. A bad row in cohort 1 therefore wins over a bad shipment in cohort 2, but loses
    // to a bad shipment in cohort 1.
    const double shipped = qb::to_real(PySequence_Fast_GET_ITEM(ships.ptr(), k), "a shipment");
    wr::check_shipment(i, shipped);
    const std::vector<double> row = returns_row(PySequence_Fast_GET_ITEM(rows.ptr(), k));
    out.push_back(wr::make_cohort(i, shipped, row, periods));
  }
  // The total needs every cohort, so this gate comes last and a fault in a single cohort is
  // reported first.
  wr::check_total_returns(out);
  return out;
}

// The Refusal serves only to look up and fill in the catalogue text; it is not thrown, and the
// text ends up in the result's warnings.
nb::object caution_text(const wr::Caution& c) { return qb::refusal_text(qcore::Refusal(c.key, c.args)); }

namespace {

// A sibling module's fitter, looked up when it is called.
nb::object sibling(const char* module, const char* name) { return nb::module_::import_(module).attr(name); }

// Runs a fitter call with the GIL; its overflow and singular-matrix errors
// are handed on as the qcore errors the analysis turns into its refusal.
template <class Call>
wr::FitterResult call_fitter(Call&& call) {
  // analyze_warranty releases the GIL around the analysis that calls back into these fitters, so
  // it is taken again before any Python object is touched. It is acquired outside the try block so
  // that the handlers, which also inspect Python errors, still hold it.
  nb::gil_scoped_acquire gil;
  try {
    return call();
  } catch (nb::python_error& e) {
    // Only these two kinds are translated. Any other Python error, such as a fitter's own
    // ValueError, is rethrown unchanged and reaches the caller as raised.
    if (e.matches(PyExc_OverflowError)) throw qcore::OverflowError("overflow in the grouped fit");
    if (e.matches(qb::pyrefs().linalg_error)) throw qcore::LinAlgError("singular matrix in the grouped fit");
    throw;
  }
}

// Gives the counts as Python ints while the interval ends stay floats. PyLong_FromDouble cuts
// toward zero, so 96.5 becomes 96, and it raises for NaN or infinity, which is why each result is
// tested. Only the gamma fitter gets its rows this way.
nb::list rows_with_int_counts(const std::vector<wr::GroupedRow>& rows) {
  nb::list out;
  for (const auto& r : rows) {
    nb::object f = nb::steal(PyLong_FromDouble(r.failed));
    if (!f.is_valid()) throw nb::python_error();
    nb::object c = nb::steal(PyLong_FromDouble(r.censored));
    if (!c.is_valid()) throw nb::python_error();
    out.append(nb::make_tuple(r.start, r.end, f, c));
  }
  return out;
}

}  // namespace

// Each entry wraps a Python fitter as a plain C++ call that takes the pooled rows and returns p1,
// p2 and the log-likelihood. The import happens inside the call, so a module that cannot be loaded
// matters only when its family is fitted.
wr::Fitters sibling_fitters() {
  wr::Fitters f;
  f.weibull = [](const std::vector<wr::GroupedRow>& rows, double ci) {
    return call_fitter([&] {
      const nb::object fit = sibling("quorvel.estimate.hestrel", "fit_weibull_grouped")(qb::grouped_rows_to_py(rows),
                                                                                         "ci"_a = ci);
      const nb::object params = fit.attr("params");
      // The values are copied out as doubles while the GIL is still held; the result carries no
      // Python reference back into the unlocked analysis.
      wr::FitterResult r;
      r.p1 = qb::to_real(params["beta"], "beta");
      r.p2 = qb::to_real(params["eta"], "eta");
      r.loglik = qb::to_real(fit.attr("loglik"), "loglik");
      return r;
    });
  };
  f.gamma = [](const std::vector<wr::GroupedRow>& rows, double ci) {
    return call_fitter([&] {
      const nb::object fit = sibling("quorvel.estimate.brastel", "fit_gamma_grouped")(rows_with_int_counts(rows),
                                                                                       "ci"_a = ci);
      wr::FitterResult r;
      r.p1 = qb::to_real(fit.attr("k"), "k");
      r.p2 = qb::to_real(fit.attr("theta"), "theta");
      // Unlike the Weibull fit, which carries loglik itself, the gamma fit has it on its model
      // attribute.
      r.loglik = qb::to_real(fit.attr("model").attr("loglik"), "loglik");
      return r;
    });
  };
  return f;
}

// Sorts an error by rethrowing it and seeing which handler takes it; the first match wins, so the
// order matters. python_error is itself a std::exception, and below that handler a
// KeyboardInterrupt would count as ordinary.
bool is_ordinary_error(const std::exception_ptr& p) {
  try {
    // The pointer must hold an exception: rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(p);
  } catch (const qcore::Interrupted&) {
    return false;
  } catch (nb::python_error& e) {
    // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
    // give false. The match looks at Python types and needs the GIL.
    return e.matches(PyExc_Exception);
  } catch (const std::exception&) {
    // Every C++ error reaches Python as an Exception subclass.
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// ---- objectives ----

nb::object weibull_negll(nb::handle intervals) {
  // The rows are read once, here. The returned function shares ownership of the objective, so it
  // stays valid after this call returns and each evaluation costs no new parsing.
  auto obj = std::make_shared<const wr::WeibullNegll>(qb::grouped_rows_from_py(intervals));
  return nb::cpp_function(
      [obj](nb::handle th) {
        // v has to outlive items, which points into its storage.
        nb::object v = qb::unpack(th, 2);
        PyObject** items = PySequence_Fast_ITEMS(v.ptr());
        const double t0 = qb::to_real(items[0], "ln beta"), t1 = qb::to_real(items[1], "ln eta");
        return (*obj)(t0, t1);
      },
      nb::name("negll"), "th"_a,
      "Minus the grouped Weibull log-likelihood at th = (ln beta, ln eta); 1e12 where a row has no probability.");
}

nb::object family_negll(nb::handle intervals, nb::handle dist) {
  std::vector<wr::GroupedRow> rows = qb::grouped_rows_from_py(intervals);
  // Only the texts "loglogistic" and "normal" select those families; any
  // other value, text or not, is the gamma likelihood.
  const wr::Family family =
      PyUnicode_Check(dist.ptr()) ? wr::family_of(qb::text_of(dist, "dist")) : wr::Family::Gamma;
  auto obj = std::make_shared<const wr::FamilyNegll>(rows, family);
  return nb::cpp_function(
      [obj](nb::handle th) {
        // Unlike the Weibull objective, this one indexes th directly, so entries after the second
        // are ignored. The two objects own their references while the conversions run.
        const nb::object a = th[0], b = th[1];
        const double t0 = qb::to_real(a, "th[0]"), t1 = qb::to_real(b, "th[1]");
        return (*obj)(t0, t1);
      },
      nb::name("negll"), "th"_a,
      "Minus the grouped log-likelihood of the family at its internal vector th; 1e12 where a row has no "
      "probability.");
}

// ---- the triangle ----

nb::list build_cohorts(nb::handle shipments, nb::handle returns_matrix, nb::handle n_periods) {
  return cohorts_to_py(build_cohorts_py(shipments, returns_matrix, n_periods));
}

std::vector<wr::Cohort> cohorts_from_py(nb::handle cohorts) {
  const nb::object items = qb::stable_items(cohorts, "cohorts must be a sequence of Cohort records");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<wr::Cohort> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    nb::handle c = PySequence_Fast_GET_ITEM(items.ptr(), k);
    out.push_back(qb::read_record(c, "a cohort", "Cohort", [&] {
      wr::Cohort x;
      x.age = qb::to_int(c.attr("age"), "age");
      // A cohort with age below 1 has no service period to pool, so its returns and in_field are
      // not even read. Only age, returns and in_field are taken from a record; index and shipped
      // are left alone.
      if (x.age >= 1) {
        x.returns = qb::to_reals(c.attr("returns"), "returns");
        x.in_field = qb::to_real(c.attr("in_field"), "in_field");
      }
      return x;
    }));
  }
  return out;
}

// None of the triangle's gates run here: the cohorts are pooled as given, so a hand-made list can
// be tried, whereas preprocess_warranty checks its input first.
nb::list pool_intervals(nb::handle cohorts) { return qb::grouped_rows_to_py(wr::pool_intervals(cohorts_from_py(cohorts))); }

nb::list preprocess_warranty(nb::handle shipments, nb::handle returns_matrix, nb::handle n_periods) {
  return qb::grouped_rows_to_py(wr::pool_intervals(build_cohorts_py(shipments, returns_matrix, n_periods)));
}

// ---- the fit ----

// A Python int in [lo, hi], or nothing (not an int, or outside).
bool int_within(nb::handle h, long long lo, long long hi, long long* out) {
  // A false answer leaves out untouched and sets no Python error; the caller chooses the refusal.
  if (!qb::is_int(h)) return false;
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  // -1 is both a valid value and the error mark, so the error state has to be asked as well.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  // An int beyond 64 bits comes back as -1 with overflow set, so the flag is tested beside the
  // range; without it, a range that includes -1 would accept such a number.
  if (overflow != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

nb::object analyze_warranty(nb::handle shipments, nb::handle returns_matrix, nb::handle dist, nb::handle horizon,
                            nb::handle ci, nb::handle period_label, nb::handle n_periods) {
  wr::Dist d;
  // The type test comes first, so text_of is reached only for a str, and None or a number gets the
  // same unknown-family answer.
  if (!PyUnicode_Check(dist.ptr()) || !wr::parse_dist(qb::text_of(dist, "dist"), &d)) {
    // The catalogue text is formatted by Python with the object itself, which lets the message
    // show a dist that is not text.
    nb::object text = qb::tx("estimate.warranty.unknown_distribution").attr("format")(dist);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
  }
  long long h = 0;
  // bool is a subclass of int in Python, so without this line True would pass as a horizon of 1.
  qb::refuse_bool(horizon, "horizon");
  if (!int_within(horizon, 1, wr::kMaxHorizon, &h))
    throw qcore::Refusal::unformatted("estimate.warranty.forecast_horizon_must_be");
  // Family, horizon and level are settled before the triangle is read, so their errors win over
  // any fault in the data.
  const double level = qb::to_real(ci, "ci");
  wr::check_ci(level);
  std::vector<wr::Cohort> cohorts = build_cohorts_py(shipments, returns_matrix, n_periods);
  const wr::Fitters fitters = sibling_fitters();
  wr::Analysis a;
  {
    // The braces bound the unlocked stretch: the cohorts are plain C++ data by now, and the GIL is
    // back, also after an exception, before the result is turned into Python objects. is_none only
    // compares a pointer. cohorts is moved from here, so the code below reads a.cohorts.
    nb::gil_scoped_release unlocked;
    a = wr::analyze(std::move(cohorts), d, h, level, !n_periods.is_none(), fitters);
  }
  ResultData r;
  r.dist = nb::borrow(dist);
  r.p1 = a.p1;
  r.p2 = a.p2;
  r.se_p1 = a.se_p1;
  r.se_p2 = a.se_p2;
  r.loglik = a.loglik;
  r.cov = qb::matrix_array(a.cov);
  r.cohorts = cohorts_to_py(a.cohorts);
  r.intervals = qb::grouped_rows_to_py(a.rows);
  // The analysis holds the count as a double, while the record promises an int; the conversion
  // fails for a value that is not finite, hence the test.
  r.n_returns = nb::steal(PyLong_FromDouble(a.n_returns));
  if (!r.n_returns.is_valid()) throw nb::python_error();
  r.in_field_total = a.in_field_total;
  r.horizon = a.horizon;
  // dist, ci and period_label are stored as the caller's own objects, so a ci given as a Fraction
  // is still one in the result; the analysis itself used the double level.
  r.ci = nb::borrow(ci);
  r.period_label = nb::borrow(period_label);
  r.n_periods = a.n_periods;
  r.periods_given = a.periods_given;
  nb::list rows, detail, warnings;
  for (const auto& f : a.forecast) rows.append(nb::make_tuple(f.j, f.expected, f.lo, f.hi));
  for (const auto& [index, e] : a.next_detail) detail.append(nb::make_tuple(index, e));
  for (const auto& c : a.warnings) warnings.append(caution_text(c));
  r.forecast_rows = rows;
  r.next_detail = detail;
  r.warnings = warnings;
  return result_record().to_py(r);
}

// The fields are read from the record at each call, so cdf follows a record built by hand as well
// as a fitted one. A parameter that is not a number is reported before a bad t.
double m_cdf(nb::handle self, nb::handle t) {
  const nb::object dist = self.attr("dist");
  const double p1 = qb::to_real(self.attr("p1"), "p1");
  const double p2 = qb::to_real(self.attr("p2"), "p2");
  const double tv = qb::to_real(t, "t");
  // A name that is not text is no family: the lognormal formula answers.
  const std::string name = PyUnicode_Check(dist.ptr()) ? qb::text_of(dist, "dist") : std::string();
  // The law is checked before it is evaluated, so the formulas can count on finite parameters and
  // a scale or spread above 0.
  wr::check_result_law(name, p1, p2);
  return wr::result_cdf(name, p1, p2, tv);
}

}  // namespace

void register_fit(nb::module_& m) {
  // The documentation is attached after define, because the class object exists only then.
  nb::setattr(cohort_record().define(m), "__doc__", nb::str(warranty_docs::cohort_class));
  nb::object cls = result_record().define(m);
  nb::setattr(cls, "__doc__", nb::str(warranty_docs::result_class));
  // record_first puts a check of self in front of m_cdf, so calling cdf on some other object can
  // be answered by naming WarrantyResult.
  qb::add_method(cls, "cdf", qb::record_first("self", "WarrantyResult", &m_cdf), "t"_a, nb::sig("def cdf(self, t: float) -> float"), warranty_docs::cdf);

  m.def("build_cohorts", &build_cohorts, "shipments"_a, "returns_matrix"_a, "n_periods"_a.none() = nb::none(),
        nb::sig(warranty_docs::build_cohorts_sig), warranty_docs::build_cohorts);
  m.def("_pool_intervals", &pool_intervals, "cohorts"_a,
        "Pooled grouped rows (j - 1, j, failed, censored), one per service period, of a list of cohorts.");
  m.def("preprocess_warranty", &preprocess_warranty, "shipments"_a, "returns_matrix"_a,
        "n_periods"_a.none() = nb::none(), nb::sig(warranty_docs::preprocess_sig), warranty_docs::preprocess);
  m.def("_weibull_negll", &weibull_negll, "intervals"_a,
        "The grouped Weibull objective of the rows, a function of th = (ln beta, ln eta).");
  // dist is marked as accepting None because family_negll reads any value that is not text as the
  // gamma family.
  m.def("_family_negll", &family_negll, "intervals"_a, "dist"_a.none(),
        "The grouped objective of the rows for 'loglogistic', 'normal' or (any other name) the gamma family.");
  // These are the defaults that take effect, and they must agree with the text of analyze_sig.
  // None is let through for dist, horizon and ci too, so that analyze_warranty's own checks answer
  // it.
  m.def("analyze_warranty", &analyze_warranty, "shipments"_a, "returns_matrix"_a, "dist"_a.none() = "weibull",
        "horizon"_a.none() = 4, "ci"_a.none() = 0.95, "period_label"_a.none() = "period",
        "n_periods"_a.none() = nb::none(), nb::sig(warranty_docs::analyze_sig), warranty_docs::analyze);
}

}  // namespace warranty_bind
