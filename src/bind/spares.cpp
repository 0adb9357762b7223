#include "bind/spares.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bind/law_params.hpp"
#include "bind/life_law.hpp"

namespace qb {
namespace cost = qcore::cost;

bool py_compare(nb::handle a, nb::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

void refuse(const char* key, std::initializer_list<nb::handle> args) {
  nb::list fields;
  for (nb::handle a : args) fields.append(a);
  nb::object text = tx(key).attr("format")(*nb::tuple(fields));
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

void assertion(const std::string& key, const std::vector<qcore::Field>& args) {
  nb::list fields;
  for (const auto& a : args) fields.append(field_to_py(a));
  nb::object text = tx(key).attr("format")(*nb::tuple(fields));
  PyErr_SetObject(PyExc_AssertionError, text.ptr());
  throw nb::python_error();
}

double amount(nb::handle h, const char* what) {
  if (is_bool(h)) return std::numeric_limits<double>::quiet_NaN();
  return to_real(h, what);
}

namespace {

enum class Range { Positive, NotNegative, Finite };

struct ParamRule {
  const char* name;
  Range range;
};

// The parameters of each kind that the renewal count reads, with their range.
std::vector<ParamRule> rules_of(const std::string& kind) {
  if (kind == "exponential") return {{"lambda", Range::NotNegative}};
  if (kind == "weibull") return {{"beta", Range::Positive}, {"eta", Range::Positive}};
  if (kind == "gamma") return {{"k", Range::Positive}, {"theta", Range::Positive}};
  if (kind == "lognormal") return {{"mu", Range::Finite}, {"sigma", Range::Positive}};
  if (kind == "lindhove") return {{"beta", Range::Positive}, {"eta", Range::Positive}, {"gamma", Range::Finite}};
  if (kind == "nonconst")
    return {{"a", Range::Finite}, {"b", Range::Finite}, {"c", Range::Finite}, {"t_stop", Range::Finite}};
  return {};
}

}  // namespace

void check_law_params(nb::handle model, nb::handle kind, const char* family) {
  if (!PyUnicode_Check(kind.ptr())) return;
  const std::string k = text_of(kind, "kind");
  const bool exponential = k == "exponential";
  if (!exponential && !PlanningLaw(model).native()) return;
  nb::object params = checked_params(model, kind, family);
  const std::string fam(family);
  for (const ParamRule& rule : rules_of(k)) {
    nb::str name(rule.name);
    const int has = PySequence_Contains(params.ptr(), name.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) refuse((fam + "model_parameter_missing").c_str(), {kind, name});
    nb::object value = params[name];
    const double v = is_real(value) ? to_real(value, rule.name) : std::numeric_limits<double>::quiet_NaN();
    const char* slug = nullptr;
    if (!std::isfinite(v))
      slug = "model_parameter_must_be_finite";
    else if (rule.range == Range::Positive && !(v > 0.0))
      slug = "model_parameter_must_be_positive";
    else if (rule.range == Range::NotNegative && v < 0.0)
      slug = "model_parameter_must_not_be_negative";
    if (slug) refuse((fam + slug).c_str(), {kind, name, value});
  }
}

namespace {

// A real argument for a gate: a bool is NaN (refused by every gate, as True
// would read as 1), anything that is not a number a TypeError naming it.
double gate_value(nb::handle h, const char* what) {
  if (is_bool(h)) return std::numeric_limits<double>::quiet_NaN();
  return to_real(h, what);
}

}  // namespace

double count_as_double(nb::handle m) {
  // a numpy integer is read through its index, as int(m) reads it
  nb::object index = nb::steal(PyNumber_Index(m.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  const double v = PyLong_AsDouble(index.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return std::numeric_limits<double>::infinity();
  }
  return v;
}

SparesCall run_spares(nb::handle model, nb::handle m, nb::handle horizon, nb::handle mode, nb::handle target,
                      nb::handle c_hold, nb::handle c_short, nb::handle supported) {
  SparesCall out;
  out.kind = model.attr("kind");
  // Only a text names a kind (an array's membership test has no answer).
  int known = 0;
  if (PyUnicode_Check(out.kind.ptr())) {
    known = PySequence_Contains(supported.ptr(), out.kind.ptr());
    if (known < 0) throw nb::python_error();
  }
  if (!known) throw qcore::Refusal::unformatted("core.crendal.time_axis_families_sev");
  // a bool is no fleet size, horizon or cost (True would read as 1)
  if (!is_int(m) || py_compare(m, nb::int_(1), Py_LT))
    throw qcore::Refusal::unformatted("core.crendal.machines_in_fleet_must");
  out.horizon = gate_value(horizon, "horizon");
  if (!(out.horizon > 0.0)) throw qcore::Refusal::unformatted("core.crendal.horizon_must_be_a");
  if (!PyUnicode_Check(mode.ptr())) throw qcore::TypeError(std::string("mode must be a str, not ") + nb::type_name(mode.type()).c_str());
  if (py_compare(mode, nb::str("target"), Py_EQ)) {
    out.target = target.is_none() ? std::numeric_limits<double>::quiet_NaN() : gate_value(target, "target");
    if (!(0.0 < out.target && out.target < 1.0))
      throw qcore::Refusal::unformatted("core.crendal.target_service_level_must");
  } else if (py_compare(mode, nb::str("cost"), Py_EQ)) {
    out.cost_mode = true;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.c_hold = c_hold.is_none() ? nan : gate_value(c_hold, "c_hold");
    out.c_short = c_short.is_none() ? nan : gate_value(c_short, "c_short");
    // An infinite cost passes "> 0" but prices nothing: inf * 0 is NaN.
    if (!(out.c_hold > 0.0 && out.c_short > 0.0) || !std::isfinite(out.c_hold) || !std::isfinite(out.c_short))
      throw qcore::Refusal::unformatted("core.crendal.holding_and_shortage_costs");
  } else {
    refuse("core.crendal.unknown_spares_mode_r", {mode});
  }

  check_law_params(model, out.kind, "core.crendal.");
  const double renewals = renewal_default(model, out.horizon);
  out.run.mu = count_as_double(m) * renewals;
  // A demand mean that is negative (a law whose cdf is not a distribution's)
  // or beyond the doubles' resolution of whole stocks has no stock table.
  if (!(out.run.mu >= 0.0 && out.run.mu <= cost::kDemandMax))
    refuse("core.crendal.demand_mean_out_of_range", {nb::float_(out.run.mu), nb::float_(cost::kDemandMax)});
  out.demand_exact = py_compare(out.kind, nb::str("exponential"), Py_EQ);
  try {
    out.run = cost::spares_table(out.run.mu, out.cost_mode ? cost::SparesMode::Cost : cost::SparesMode::Target,
                                 out.target, out.c_hold, out.c_short);
  } catch (const cost::CheckFailed& e) {
    assertion(e.key, e.args);
  }
  return out;
}

}  // namespace qb
