#include "bind/life_law.hpp"

#include <cmath>

#include "bind/life_records.hpp"
#include "qcore/life/law.hpp"
#include "qcore/life/maintenance.hpp"

namespace qb {
using qcore::Refusal;

namespace {

// The Durnop class, taken from its module once that is loaded: before that
// no Durnop object can exist.
nb::handle durnop_cls() {
  nb::handle cls = durnop_record().cls();
  if (cls.is_valid()) return cls;
  nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
  if (!modules.contains("quorvel.estimate.durnop")) return nb::handle();
  durnop_record().adopt(modules["quorvel.estimate.durnop"].attr("Durnop"));
  return durnop_record().cls();
}

bool is_native(nb::handle obj) {
  nb::handle cls = durnop_cls();
  if (!cls.is_valid()) return false;
  int inst = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (inst < 0) throw nb::python_error();
  if (!inst) return false;
  DurnopOverrides ov = durnop_overrides(obj);
  return !(ov.cdf || ov.reliability || ov.mttf || ov.ns);
}

}  // namespace

PlanningLaw::PlanningLaw(nb::handle obj) : obj_(obj), native_(is_native(obj)) {}

double PlanningLaw::cdf(double t) { return native_ ? view().cdf(t) : call("cdf", cdf_, t); }

double PlanningLaw::reliability(double t) {
  return native_ ? view().reliability(t) : call("reliability", reliability_, t);
}

double PlanningLaw::mttf() {
  if (native_) return view().mttf();
  return to_real(obj_.attr("mttf")(), "mttf");
}

const qcore::life::Durnop& PlanningLaw::view() {
  if (!view_) {
    view_ = durnop_view(obj_);
    view_->check_domain();
  }
  return *view_;
}

qcore::life::RenewalLawInfo PlanningLaw::renewal_info() {
  if (!native_) return {};
  const qcore::life::Durnop& own = view();
  qcore::life::RenewalLawInfo info = qcore::life::renewal_info(own);
  info.survival = [&own](double t) { return own.reliability(t); };
  return info;
}

double PlanningLaw::call(const char* name, nb::object& method, double t) {
  if (!method.is_valid()) method = obj_.attr(name);
  return to_real(method(t), name);
}

double renewal_value(nb::handle model, PlanningLaw& law, double tau, long long n_grid) {
  if (tau == 0.0) return 0.0;
  nb::object kind = model.attr("kind");
  if (PyUnicode_Check(kind.ptr()) && kind.equal(nb::str("exponential"))) {
    // params a mapping (else a TypeError naming it) that holds the rate
    const double rate = durnop_view(model).param("lambda");
    // the rate read here is refused where a Durnop's evaluations refuse it
    const auto& names = qcore::life::param_names(qcore::life::Kind::Exponential);
    if (!qcore::life::in_domain(names.domains[0], rate))
      qcore::life::refuse_parameter(qcore::life::Kind::Exponential, names.domains[0], names.names[0], rate);
    double m = rate * tau;
    if (!std::isfinite(m)) throw Refusal::unformatted("estimate.durnop.renewal_computation_produced_a");
    return m;
  }
  const qcore::life::RenewalLawInfo info = law.renewal_info();
  if (!law.native())
    return qcore::life::renewal_passes([&](double t) { return law.cdf(t); }, tau, n_grid, info);
  // A Durnop evaluated in C++ touches no Python object: the passes and the
  // plan run without the GIL (the interrupt check takes it to look for a
  // pending signal).
  const qcore::life::Durnop& own = law.own();
  nb::gil_scoped_release unlocked;
  return qcore::life::renewal_passes([&own](double t) { return own.cdf(t); }, tau, n_grid, info);
}

double renewal_default(nb::handle model, double tau) {
  qcore::life::check_renewal_horizon(tau);
  PlanningLaw law(model);
  return renewal_value(model, law, tau, 400);
}

qcore::life::PMCostTable pm_cost_table_of(nb::handle model, double shape, double period, double machines,
                                          double breakdown_cost, double replace_cost, double step) {
  PlanningLaw law(model);
  return qcore::life::pm_cost_table(
      shape, period, machines, breakdown_cost, replace_cost, step,
      [&](double T) { return renewal_value(model, law, T, 400); }, [&](double T) { return law.reliability(T); });
}

}  // namespace qb
