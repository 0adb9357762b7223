// A life law as the maintenance-planning routines see it, and the renewal
// function M(tau) on it. Shared by the life model module (renewal_function,
// pm_cost_table) and by the cost modules that must form the very same M(H).
#pragma once
#include <optional>

#include "bind/bind.hpp"
#include "qcore/life/durnop.hpp"
#include "qcore/life/maintenance.hpp"
#include "qcore/life/renewal_plan.hpp"

namespace qb {

// When the object is a Durnop whose evaluations are the record's own (not
// overridden by a subclass or on the instance), they run in C++ from its kind
// and params; any other law is called back through its Python methods, once
// per evaluation needed.
class PlanningLaw {
 public:
  explicit PlanningLaw(nb::handle obj);

  double cdf(double t);
  double reliability(double t);
  double mttf();
  // The law is a Durnop evaluated in C++ (a pure function of the age).
  bool native() const { return native_; }
  // A native law's kind and params, read once and checked
  // (Durnop::check_domain): its evaluations need no Python object.
  const qcore::life::Durnop& own() { return view(); }
  // What the renewal function may know of the law beyond its cdf: for a
  // Durnop evaluated in C++, its kind's start, mean and survival function;
  // nothing for any other law (only its cdf is read).
  qcore::life::RenewalLawInfo renewal_info();

 private:
  const qcore::life::Durnop& view();
  double call(const char* name, nb::object& method, double t);

  nb::handle obj_;
  bool native_;
  std::optional<qcore::life::Durnop> view_;
  nb::object cdf_, reliability_;
};

// M(tau) after the argument gates (tau finite and >= 0, n_grid checked): 0 at
// tau = 0 without consulting the law, params["lambda"] * tau for a law of
// kind "exponential" (a rate that is not a finite number > 0 refused as a
// Durnop refuses it), else the two Richardson passes on the law's cdf, refined
// where they do not resolve the law (qcore/life/renewal_plan.hpp); for a
// Durnop evaluated in C++ they run without the GIL. A result that is not
// finite is refused ("estimate.durnop.renewal_computation_produced_a").
double renewal_value(nb::handle model, PlanningLaw& law, double tau, long long n_grid);

// renewal_function(model, tau) with the default grid, tau a double: the
// horizon gate, then renewal_value.
double renewal_default(nb::handle model, double tau);

// The preventive-maintenance cost table of a model whose `shape` the caller
// has read (M(T) with the default grid and R(T) per row).
qcore::life::PMCostTable pm_cost_table_of(nb::handle model, double shape, double period, double machines,
                                          double breakdown_cost, double replace_cost, double step);

}  // namespace qb
