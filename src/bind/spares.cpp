#include "bind/spares.hpp"

#include <cmath>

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

namespace {

// 0.0 < x < 1.0 as Python evaluates the chain.
bool strictly_inside_unit(nb::handle x) {
  nb::float_ zero(0.0), one(1.0);
  return py_compare(zero, x, Py_LT) && py_compare(x, one, Py_LT);
}

}  // namespace

SparesCall run_spares(nb::handle model, nb::handle m, nb::handle horizon, nb::handle mode, nb::handle target,
                      nb::handle c_hold, nb::handle c_short, nb::handle supported) {
  SparesCall out;
  nb::int_ zero(0);
  out.kind = model.attr("kind");
  const int known = PySequence_Contains(supported.ptr(), out.kind.ptr());
  if (known < 0) throw nb::python_error();
  if (!known) throw qcore::Refusal::unformatted("core.crendal.time_axis_families_sev");
  if (!(is_int(m) || is_bool(m)) || py_compare(m, nb::int_(1), Py_LT))
    throw qcore::Refusal::unformatted("core.crendal.machines_in_fleet_must");
  if (!py_compare(horizon, zero, Py_GT)) throw qcore::Refusal::unformatted("core.crendal.horizon_must_be_a");
  if (py_compare(mode, nb::str("target"), Py_EQ)) {
    if (target.is_none() || !strictly_inside_unit(target))
      throw qcore::Refusal::unformatted("core.crendal.target_service_level_must");
    out.target = to_real(target, "target");
  } else if (py_compare(mode, nb::str("cost"), Py_EQ)) {
    out.cost_mode = true;
    if (c_hold.is_none() || c_short.is_none() || !(py_compare(c_hold, zero, Py_GT) && py_compare(c_short, zero, Py_GT)))
      throw qcore::Refusal::unformatted("core.crendal.holding_and_shortage_costs");
    out.c_hold = to_real(c_hold, "c_hold");
    out.c_short = to_real(c_short, "c_short");
    // An infinite cost passes "> 0" but prices nothing: inf * 0 is NaN.
    if (!std::isfinite(out.c_hold) || !std::isfinite(out.c_short))
      throw qcore::Refusal::unformatted("core.crendal.holding_and_shortage_costs");
  } else {
    refuse("core.crendal.unknown_spares_mode_r", {mode});
  }

  out.horizon = to_real(horizon, "horizon");
  const double renewals = renewal_default(model, out.horizon);
  out.run.mu = to_real(m, "m") * renewals;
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
