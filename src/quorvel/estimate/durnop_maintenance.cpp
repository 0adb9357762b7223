// quorvel.estimate.durnop: the renewal function, the preventive-maintenance
// cost table and age replacement.
#include <cmath>
#include <optional>

#include "bind/bind.hpp"
#include "bind/life_law.hpp"
#include "bind/life_records.hpp"
#include "bind/maintenance_records.hpp"
#include "qcore/life/maintenance.hpp"
#include "quorvel/estimate/durnop_bind.hpp"
#include "quorvel/estimate/durnop_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using qcore::Refusal;
using qcore::life::Durnop;

namespace {

using Law = qb::PlanningLaw;
using qb::renewal_value;

// Bools count as numbers here, in line with grid_arg, which reads a bool as a count of 0 or 1.
bool is_number(nb::handle h) { return qb::is_real(h) || qb::is_bool(h); }

// A number converted to float; ints too large for a float are refused with
// the caller's key, as they are no finite horizon.
double horizon_arg(nb::handle tau) {
  // The type is tested before conversion, so a non-number gets the horizon's own refusal instead
  // of whatever error to_real would raise.
  if (!is_number(tau)) throw Refusal::unformatted("estimate.durnop.renewal_horizon_must_be");
  double v;
  try {
    v = qb::to_real(tau, "tau");
  } catch (nb::python_error& e) {
    // An overflow is turned into the horizon refusal, and any other Python error goes on
    // unchanged. An int such as 10**400 takes this path, as doubles end near 1.8e308.
    if (!e.matches(PyExc_OverflowError)) throw;
    throw Refusal::unformatted("estimate.durnop.renewal_horizon_must_be");
  }
  // The range is judged on the converted value, so renewal_function needs no horizon check of its
  // own.
  qcore::life::check_renewal_horizon(v);
  return v;
}

// Converts a count without judging its range: a negative or oversized value that fits a long long
// is returned as is, and the caller must check it. The cap merely fills the text of the too-large
// refusal.
long long grid_arg(nb::handle n, long long cap) {
  if (!(qb::is_int(n) || qb::is_bool(n))) throw Refusal::unformatted("estimate.durnop.renewal_grid_count_must");
  // A bool is an integer (0 or 1) here, as in Python.
  if (qb::is_bool(n)) return qb::truth(n) ? 1 : 0;
  long long v;
  try {
    v = qb::to_int(n, "n_grid");
  } catch (const qcore::OverflowError&) {
    // The int does not fit a long long, so its sign has to be found by a Python comparison with 0.
    // For example, -10**30 gets the plain count refusal, while 10**30 gets the one that names the
    // cap.
    const int negative = PyObject_RichCompareBool(n.ptr(), nb::int_(0).ptr(), Py_LT);
    // PyObject_RichCompareBool returns -1 with a Python exception already set, and python_error
    // carries that exception on.
    if (negative < 0) throw nb::python_error();
    if (negative) throw Refusal::unformatted("estimate.durnop.renewal_grid_count_must");
    throw Refusal("estimate.durnop.renewal_grid_count_must.2", {cap});
  }
  return v;
}

double renewal_function(nb::handle model, nb::handle tau, nb::handle n_grid) {
  // Horizon and grid are settled before the model is touched, so a bad tau or n_grid is reported
  // ahead of a bad model.
  double t = horizon_arg(tau);
  long long n = grid_arg(n_grid, qcore::life::kRenewalGridMax);
  qcore::life::check_renewal_grid(n);
  Law law(model);
  return renewal_value(model, law, t, n);
}

double rs_renewal(nb::handle model, nb::handle tau, nb::handle n) {
  double t = qb::to_real(tau, "tau");
  qcore::life::check_renewal_horizon(t);
  // A single pass may use twice as many cells as kRenewalGridMax, so the limits are tested here
  // and not through check_renewal_grid. With n=False grid_arg gives 0 and the call is refused;
  // True gives one cell and passes.
  const long long cap = 2 * qcore::life::kRenewalGridMax;
  long long cells = grid_arg(n, cap);
  if (cells < 1) throw Refusal::unformatted("estimate.durnop.renewal_grid_count_must");
  if (cells > cap) throw Refusal("estimate.durnop.renewal_grid_count_must.2", {cap});
  Law law(model);
  return qcore::life::rs_renewal([&](double x) { return law.cdf(x); }, t, cells);
}

// No refusal becomes an empty string, not None, so Python callers can test the message for truth.
nb::object refusal_message(const std::optional<Refusal>& r) { return r ? qb::refusal_text(*r) : nb::str(""); }

// A refusal found while building the table is not raised: its text comes back as the third
// element, beside the rows and the best entry. The shape is read first, so a model without that
// attribute fails before the other arguments are looked at.
nb::tuple pm_cost_table(nb::handle model, nb::handle period, nb::handle machines, nb::handle breakdown_cost,
                        nb::handle replace_cost, nb::handle step) {
  double shape = qb::to_real(model.attr("shape"), "shape");
  double p = qb::to_real(period, "period"), mach = qb::to_real(machines, "machines");
  double bc = qb::to_real(breakdown_cost, "breakdown_cost"), rc = qb::to_real(replace_cost, "replace_cost");
  double st = qb::to_real(step, "step");
  auto table = qb::pm_cost_table_of(model, shape, p, mach, bc, rc, st);
  nb::list rows;
  for (const auto& row : table.rows) rows.append(qb::pm_cost_row_record().to_py(row));
  return nb::make_tuple(rows, table.best, refusal_message(table.refusal));
}

// The pair is the record or None, then the message or an empty string. fit_exponential_general
// reads it by position, so the order must stay.
nb::tuple outcome_tuple(const qcore::life::AgeReplacementOutcome& out) {
  nb::object rec = out.result ? qb::age_replacement_record().to_py(*out.result) : nb::none();
  return nb::make_tuple(rec, refusal_message(out.refusal));
}

nb::tuple age_replacement(nb::handle model, nb::handle cp, nb::handle cf) {
  double cpv = qb::to_real(cp, "cp"), cfv = qb::to_real(cf, "cf");
  Law law(model);
  // Shape, scale and mean life are handed over as callables, so these model attributes are read
  // when the solver asks for them, not before. They capture law and model by reference and must
  // not outlive this call.
  auto shape = [&] { return qb::to_real(model.attr("shape"), "shape"); };
  // The grid's scale: the model's eta where its params hold one, else its
  // mean life.
  auto scale = [&] {
    nb::object params = model.attr("params");
    // On a dict this looks among the keys and returns -1 on error. With params {"eta": 1000.0} the
    // scale is 1000; without that key it is law.mttf().
    int has = PySequence_Contains(params.ptr(), nb::str("eta").ptr());
    if (has < 0) throw nb::python_error();
    return has ? qb::to_real(params["eta"], "eta") : law.mttf();
  };
  // F(t*) from the record's own left tail; a foreign law serves through its
  // reliability and mttf alone, its F then 1 - R.
  auto unreliability = [&](double t) { return law.native() ? law.own().cdf(t) : 1.0 - law.reliability(t); };
  return outcome_tuple(qcore::life::age_replacement(
      cpv, cfv, shape, scale, [&](double t) { return law.reliability(t); }, unreliability, [&] { return law.mttf(); }));
}

nb::tuple age_replacement_curve(nb::handle t_grid, nb::handle r_grid, nb::handle cp, nb::handle cf) {
  // The costs are judged before the grids are read.
  double cpv = qb::to_real(cp, "cp"), cfv = qb::to_real(cf, "cf");
  // This early return has the same shape as outcome_tuple's, so callers unpack a cost refusal and
  // a finished plan alike.
  if (auto refused = qcore::life::age_replacement_cost_refusal(cpv, cfv))
    return nb::make_tuple(nb::none(), qb::refusal_text(*refused));
  std::vector<double> t = qb::to_reals(t_grid, "t_grid"), r = qb::to_reals(r_grid, "r_grid");
  return outcome_tuple(qcore::life::age_replacement_curve(t, r, cpv, cfv));
}

}  // namespace

namespace durnop_bind {
// The .none() marks let None past nanobind's argument check into the function bodies, where the
// conversion helpers answer for it.
void register_maintenance(nb::module_& m) {
  nb::setattr(qb::pm_cost_row_record().define(m), "__doc__", nb::str(durnop_docs::pm_cost_row_class));
  nb::setattr(qb::age_replacement_record().define(m), "__doc__", nb::str(durnop_docs::age_replacement_class));
  m.def("_rs_renewal", &rs_renewal, "model"_a.none(), "tau"_a.none(), "n"_a.none(),
        "One trapezoid Riemann-Stieltjes pass of the renewal equation with n cells on (0, tau].");
  m.def("renewal_function", qb::record_first("model", "Durnop", &renewal_function), "model"_a.none(), "tau"_a.none(), "n_grid"_a.none() = 400,
        nb::sig(durnop_docs::renewal_function_sig), durnop_docs::renewal_function);
  m.def("pm_cost_table", qb::record_first("model", "Durnop", &pm_cost_table), "model"_a.none(), "period"_a.none(), "machines"_a.none(),
        "breakdown_cost"_a.none(), "replace_cost"_a.none(), "step"_a.none(), nb::sig(durnop_docs::pm_cost_table_sig),
        durnop_docs::pm_cost_table);
  m.def("age_replacement", qb::record_first("model", "Durnop", &age_replacement), "model"_a.none(), "cp"_a.none(), "cf"_a.none(),
        nb::sig(durnop_docs::age_replacement_sig), durnop_docs::age_replacement);
  m.def("age_replacement_curve", &age_replacement_curve, "t_grid"_a.none(), "r_grid"_a.none(), "cp"_a.none(),
        "cf"_a.none(), nb::sig(durnop_docs::age_replacement_curve_sig), durnop_docs::age_replacement_curve);
}
}  // namespace durnop_bind
