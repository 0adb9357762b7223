// quorvel.core.torvish: maintenance scope by severity class of failure modes.
// The caller's rows are read one at a time with Python's own conversions
// (str(id).strip(), float(), int()); the costing is qcore/cost/torvish.
#include <cmath>

#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"
#include "bind/py_values.hpp"
#include "bind/records.hpp"
#include "bind/spares.hpp"
#include "bind/unpack.hpp"
#include "qcore/cost/torvish.hpp"
#include "qcore/interrupt.hpp"
#include "quorvel/core/torvish_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cost = qcore::cost;

namespace {

struct ModeRowData {
  nb::object mode, r;
  double downtime = 0.0, cost_visit = 0.0, mdt = 0.0, expected = 0.0, mtbf = 0.0, exp_down = 0.0, lost = 0.0;
};

struct LevelRowData {
  nb::object name, modes, n_failures, visits, mtbf;
  double threshold = 0.0, cost_visit = 0.0, maint_yr = 0.0, breakdown_yr = 0.0, total = 0.0;
};

struct ResultData {
  nb::object modes, levels, best, hours_yr, loss_hr, conf, saving_vs_next, warnings;
};

qb::Record<ModeRowData>& mode_row_record() {
  using R = ModeRowData;
  static qb::Record<R> rec("ModeRow", {
                                          qb::member("mode", &R::mode),
                                          qb::member("downtime", &R::downtime),
                                          qb::member("r", &R::r),
                                          qb::member("cost_visit", &R::cost_visit),
                                          qb::member("mdt", &R::mdt, qb::dflt(0.0)),
                                          qb::member("expected", &R::expected, qb::dflt(0.0)),
                                          qb::member("mtbf", &R::mtbf, qb::dflt(0.0)),
                                          qb::member("exp_down", &R::exp_down, qb::dflt(0.0)),
                                          qb::member("lost", &R::lost, qb::dflt(0.0)),
                                      });
  return rec;
}

qb::Record<LevelRowData>& level_row_record() {
  using R = LevelRowData;
  static qb::Record<R> rec("LevelRow", {
                                           qb::member("name", &R::name),
                                           qb::member("threshold", &R::threshold),
                                           qb::member("modes", &R::modes, qb::list_default()),
                                           qb::member("n_failures", &R::n_failures, qb::dflt(0)),
                                           qb::member("visits", &R::visits, qb::dflt_none()),
                                           qb::member("mtbf", &R::mtbf, qb::dflt_none()),
                                           qb::member("cost_visit", &R::cost_visit, qb::dflt(0.0)),
                                           qb::member("maint_yr", &R::maint_yr, qb::dflt(0.0)),
                                           qb::member("breakdown_yr", &R::breakdown_yr, qb::dflt(0.0)),
                                           qb::member("total", &R::total, qb::dflt(0.0)),
                                       });
  return rec;
}

qb::Record<ResultData>& result_record() {
  using R = ResultData;
  static qb::Record<R> rec("TorvishResult", {
                                                qb::member("modes", &R::modes),
                                                qb::member("levels", &R::levels),
                                                qb::member("best", &R::best),
                                                qb::member("hours_yr", &R::hours_yr),
                                                qb::member("loss_hr", &R::loss_hr),
                                                qb::member("conf", &R::conf),
                                                qb::member("saving_vs_next", &R::saving_vs_next),
                                                qb::member("warnings", &R::warnings, qb::list_default()),
                                            });
  return rec;
}

// The class names, kept for the process lifetime (a handle: never released).
nb::handle g_class_names;

nb::object steal_checked(PyObject* p) {
  if (!p) throw nb::python_error();
  return nb::steal(p);
}

// A value's name in the texts, "thresholds[2]" or "the downtime of
// modes[0]", built only when a text needs it.
struct Named {
  const char* list;
  std::size_t index;
  const char* field = nullptr;
  std::string text() const {
    const std::string at = std::string(list) + "[" + std::to_string(index) + "]";
    return field ? std::string("the ") + field + " of " + at : at;
  }
};

[[noreturn]] void value_error(PyObject* type, const char* tmpl, const Named& what, nb::handle detail) {
  nb::object text = nb::str(tmpl).format(nb::str(what.text().c_str()), detail);
  PyErr_SetObject(type, text.ptr());
  throw nb::python_error();
}

// float(x), as Python converts it (a text such as "2.5" converts), with
// texts that name the value: a text that is no number is a ValueError,
// anything else that is no real number a TypeError.
double as_float(nb::handle x, const Named& what) {
  if (PyFloat_CheckExact(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
  if (PyUnicode_Check(x.ptr()) || PyBytes_Check(x.ptr())) {
    PyObject* f = PyNumber_Float(x.ptr());
    if (!f) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
      PyErr_Clear();
      value_error(PyExc_ValueError, "{} must be a number or numeric text, not {!r}", what, x);
    }
    nb::object held = nb::steal(f);
    return PyFloat_AS_DOUBLE(f);
  }
  return qb::to_real(x, what.text().c_str());
}

// int(x), as Python converts it (a float is truncated), with texts that
// name the value.
nb::object as_count(nb::handle x, const Named& what) {
  if (PyLong_CheckExact(x.ptr())) return nb::borrow(x);
  if (qb::is_complex(x)) value_error(PyExc_TypeError, "{} must be a whole number, not {}", what, nb::type_name(x.type()));
  PyObject* n = PyNumber_Long(x.ptr());
  if (!n) {
    // a type that int() does not take; a text, NaN or infinity that it refuses
    PyObject* type = PyErr_ExceptionMatches(PyExc_TypeError)       ? PyExc_TypeError
                     : PyErr_ExceptionMatches(PyExc_ValueError)    ? PyExc_ValueError
                     : PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                                                                   : nullptr;
    if (!type) throw nb::python_error();
    PyErr_Clear();
    if (type == PyExc_TypeError) value_error(type, "{} must be a whole number, not {}", what, nb::type_name(x.type()));
    value_error(type, "{} must be a whole number, not {!r}", what, x);
  }
  return nb::steal(n);
}

// float(x) of a gate value that passed its comparison; an int too large for
// a float is no finite number of hours or currency.
std::optional<double> finite_float(nb::handle x) {
  PyObject* f = PyNumber_Float(x.ptr());
  if (!f) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object held = nb::steal(f);
  const double v = PyFloat_AS_DOUBLE(f);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// 2 * n + 2 for a Python int n, as a double.
double pooled_df(nb::handle n) {
  nb::object twice = steal_checked(PyNumber_Multiply(nb::int_(2).ptr(), n.ptr()));
  nb::object df = steal_checked(PyNumber_Add(twice.ptr(), nb::int_(2).ptr()));
  return qb::to_real(df, "the pooled degrees of freedom");
}

nb::object optimize_torvish(nb::handle modes, nb::handle hours_yr, nb::handle loss_hr, nb::handle conf,
                            nb::handle thresholds) {
  nb::int_ zero(0);
  if (!qb::truth(modes)) throw qcore::Refusal::unformatted("core.torvish.need_at_least_one");
  // Numbers only (a TypeError naming the argument otherwise), judged as
  // doubles: an int beyond the floats is the infinity of its sign.
  const double c = qb::gate_real(conf, "conf");
  if (!(0.0 < c && c < 1.0)) throw qcore::Refusal::unformatted("core.torvish.prediction_confidence_must_be");
  const double hy = qb::gate_real(hours_yr, "hours_yr"), lh = qb::gate_real(loss_hr, "loss_hr");
  if (hy <= 0.0 || lh < 0.0) throw qcore::Refusal::unformatted("core.torvish.operating_hours_must_be");
  // NaN and infinite values pass the comparisons above but give NaN totals.
  if (!std::isfinite(hy) || !std::isfinite(lh)) throw qcore::Refusal::unformatted("core.torvish.operating_hours_must_be");
  const std::optional<double> hours = hy, loss = lh;

  // the thresholds are converted before their count and order are judged
  std::vector<double> th;
  {
    nb::object it = qb::iterator_of(thresholds, "thresholds", "a sequence of four numbers");
    while (PyObject* item = PyIter_Next(it.ptr())) {
      nb::object held = nb::steal(item);
      // float() of each threshold; an array holds no single number
      const int array = PyObject_IsInstance(item, qb::pyrefs().np_ndarray.ptr());
      if (array < 0) throw nb::python_error();
      if (array == 1) throw qcore::TypeError("thresholds must be a sequence of four numbers; one is a numpy.ndarray");
      th.push_back(as_float(held, Named{"thresholds", th.size()}));
    }
    if (PyErr_Occurred()) throw nb::python_error();
  }
  if (!(th.size() == 4 && th[0] > th[1] && th[1] > th[2] && th[2] > th[3]))
    throw qcore::Refusal::unformatted("core.torvish.class_thresholds_must_be");

  // the rows, each read, validated and costed before the next
  std::vector<cost::TorvishMode> rows;
  std::vector<nb::object> ids, counts;
  // Earlier ids: plain texts in a set (one hash look-up a row, not a
  // comparison with every earlier row), any other text kind in a list that
  // is compared one by one, as == compares them.
  nb::object seen_texts = steal_checked(PySet_New(nullptr));
  std::vector<nb::object> seen_other;
  auto repeated = [&](const nb::object& id) {
    if (PyUnicode_CheckExact(id.ptr())) {
      const int in = PySet_Contains(seen_texts.ptr(), id.ptr());
      if (in < 0) throw nb::python_error();
      if (in) return true;
      for (const auto& seen : seen_other)
        if (qb::py_compare(seen, id, Py_EQ)) return true;
      return false;
    }
    for (const auto& seen : ids)
      if (qb::py_compare(seen, id, Py_EQ)) return true;
    return false;
  };
  // Each row is a handful of Python conversions (a million rows take about
  // a second): the loops over the rows poll Ctrl-C.
  qcore::InterruptCheck interrupt;
  nb::object it = qb::iterator_of(modes, "modes", "a sequence of (mode, downtime, failures, cost_visit) rows");
  for (std::size_t i = 0; PyObject* raw = PyIter_Next(it.ptr()); ++i) {
    nb::object row = nb::steal(raw);
    interrupt.poll();
    std::vector<nb::object> v =
        qb::unpack_exact(row, 4, "modes", static_cast<long long>(i), "(mode, downtime, failures, cost_visit)");
    nb::object id = nb::str(v[0]).attr("strip")();
    if (!qb::truth(id) || repeated(id)) qb::refuse("core.torvish.mode_id_is_empty", {id});
    if (PyUnicode_CheckExact(id.ptr())) {
      if (PySet_Add(seen_texts.ptr(), id.ptr()) < 0) throw nb::python_error();
    } else {
      seen_other.push_back(id);
    }
    cost::TorvishMode m;
    m.downtime = as_float(v[1], Named{"modes", i, "downtime"});
    nb::object r = as_count(v[2], Named{"modes", i, "failures"});
    m.cost_visit = as_float(v[3], Named{"modes", i, "cost_visit"});
    if (!(m.downtime > 0) || qb::py_compare(r, nb::int_(1), Py_LT) || m.cost_visit < 0 ||
        !std::isfinite(m.downtime) || !std::isfinite(m.cost_visit))
      qb::refuse("core.torvish.mode_need_downtime_failures", {id});
    // a count beyond the floats is no number of failures to cost
    const std::optional<double> count = finite_float(r);
    if (!count) qb::refuse("core.torvish.mode_need_downtime_failures", {id});
    m.r = *count;
    cost::torvish_cost_mode(m, c, *hours, *loss, pooled_df(r));
    rows.push_back(m);
    ids.push_back(id);
    counts.push_back(r);
  }
  if (PyErr_Occurred()) throw nb::python_error();

  std::vector<cost::TorvishLevel> levels(5);
  std::vector<nb::object> n_failures(5);
  for (std::size_t k = 0; k < 5; ++k) {
    cost::TorvishLevel& level = levels[k];
    level.threshold = k < 4 ? th[k] : 0.0;
    level.modes = cost::torvish_controlled(rows, level.threshold);
    nb::object n = nb::int_(0);
    for (std::size_t i : level.modes) {
      interrupt.poll();
      n = steal_checked(PyNumber_Add(n.ptr(), counts[i].ptr()));
    }
    n_failures[k] = n;
    cost::torvish_price_level(level, rows, c, *hours, level.modes.empty() ? 0.0 : pooled_df(n));
  }
  const std::size_t best = cost::torvish_best(levels);
  const std::optional<double> saving = cost::torvish_saving(levels, best);

  nb::list mode_rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    interrupt.poll();
    const cost::TorvishMode& m = rows[i];
    mode_rows.append(mode_row_record().to_py(
        ModeRowData{ids[i], counts[i], m.downtime, m.cost_visit, m.mdt, m.expected, m.mtbf, m.exp_down, m.lost}));
  }
  nb::list level_rows;
  std::vector<nb::object> idle;
  for (std::size_t k = 0; k < 5; ++k) {
    const cost::TorvishLevel& level = levels[k];
    nb::list names;
    for (std::size_t i : level.modes) {
      interrupt.poll();
      names.append(ids[i]);
    }
    level_rows.append(level_row_record().to_py(LevelRowData{nb::borrow(PyTuple_GET_ITEM(g_class_names.ptr(), k)), names, n_failures[k],
                                                            qb::opt_float(level.visits), qb::opt_float(level.mtbf), level.threshold,
                                                            level.cost_visit, level.maint_yr, level.breakdown_yr,
                                                            level.total}));
    if (level.modes.empty()) idle.push_back(nb::borrow(PyTuple_GET_ITEM(g_class_names.ptr(), k)));
  }
  nb::list warnings;
  if (!idle.empty()) {
    nb::list names;
    for (const auto& n : idle) names.append(n);
    nb::object joined = nb::str(", ").attr("join")(names);
    nb::object text = qb::tx("core.torvish.no_mode_qualifies_for") + joined + qb::tx("core.torvish.at_the_current_thresholds");
    warnings.append(text);
  }
  return result_record().to_py(ResultData{mode_rows, level_rows, nb::int_(best), nb::borrow(hours_yr),
                                          nb::borrow(loss_hr), nb::borrow(conf),
                                          saving ? nb::object(nb::float_(*saving)) : nb::none(), warnings});
}

}  // namespace

NB_MODULE(torvish, m) {
  qb::init_module(m);
  nb::setattr(mode_row_record().define(m), "__doc__", nb::str(torvish_docs::mode_row_class));
  nb::setattr(level_row_record().define(m), "__doc__", nb::str(torvish_docs::level_row_class));
  nb::setattr(result_record().define(m), "__doc__", nb::str(torvish_docs::result_class));

  nb::tuple defaults = nb::make_tuple(9.0, 5.0, 3.0, 1.0);
  m.attr("DEFAULT_THRESHOLDS") = defaults;
  g_class_names = nb::make_tuple(qb::tx("core.torvish.class_i"), qb::tx("core.torvish.class_ii"),
                                 qb::tx("core.torvish.class_iii"), qb::tx("core.torvish.class_iv"),
                                 qb::tx("core.torvish.class_v"))
                      .release();
  m.attr("CLASS_NAMES") = g_class_names;

  m.def("optimize_torvish", &optimize_torvish, "modes"_a.none(), "hours_yr"_a.none() = 8760.0,
        "loss_hr"_a.none() = 10000.0, "conf"_a.none() = 0.6, "thresholds"_a.none() = defaults,
        nb::sig(torvish_docs::optimize_sig), torvish_docs::optimize);
}
