// quorvel.estimate.yelmund: quadratic regression of a fleet survivor table and
// the mean life by three integration methods.
#include <nanobind/stl/tuple.h>

#include <tuple>

#include "bind/records.hpp"
#include "quorvel/estimate/survivor_bind.hpp"
#include "quorvel/estimate/yelmund_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Binds the quadratic survivor regression to Python. fit_yelmund turns the Python arguments into
// the core's input, runs the core fit, copies the outcome into this struct and has the shared
// record descriptor build the Python result. Module initialisation defines the Python class from
// that same descriptor before it registers the functions. Several fields are Python objects, so
// the struct has to be made and dropped with the GIL held.
struct YelmundData {
  std::vector<double> times, ns;
  double n0 = 0.0;
  std::tuple<double, double, double> coef_ns;
  double r2 = 0.0, mtbf_m1 = 0.0, mtbf_m2 = 0.0, mtbf_m3 = 0.0, stop_t = 0.0;
  nb::object step;
  nb::object r_at_target;
  nb::object target_time;
  nb::object warnings;
  bool capped = false;
};

// The function-local static is built on the first call, and later calls return the same
// descriptor, so the class defined at import is the one results are made from.
qb::Record<YelmundData>& yelmund_record() {
  static qb::Record<YelmundData> rec("YelmundResult", {
      qb::member("times", &YelmundData::times),
      qb::member("ns", &YelmundData::ns),
      qb::member("n0", &YelmundData::n0),
      qb::member("coef_ns", &YelmundData::coef_ns),
      qb::member("r2", &YelmundData::r2),
      qb::member("mtbf_m1", &YelmundData::mtbf_m1),
      qb::member("mtbf_m2", &YelmundData::mtbf_m2),
      qb::member("mtbf_m3", &YelmundData::mtbf_m3),
      qb::member("stop_t", &YelmundData::stop_t),
      qb::member("step", &YelmundData::step),
      qb::member("r_at_target", &YelmundData::r_at_target, qb::dict_default()),
      qb::member("target_time", &YelmundData::target_time, qb::dflt_none()),
      qb::member("warnings", &YelmundData::warnings, qb::list_default()),
      qb::member("capped", &YelmundData::capped, qb::dflt(false)),
  });
  return rec;
}

// Arguments are converted in order, so with several bad ones the first is reported. The fit uses
// converted doubles, while step and target_time are stored as the caller's own objects.
nb::object fit_yelmund(nb::handle times, nb::handle ns, nb::handle n0, nb::handle step, nb::handle target_time) {
  qcore::yelmund::Input in;
  in.times = qb::to_reals(times, "times");
  in.ns = qb::to_reals(ns, "ns");
  in.n0 = survivor_bind::opt_real(n0, "n0");
  in.step = qb::to_real(step, "step");
  in.target_time = survivor_bind::opt_real(target_time, "target_time");
  // Guarded because an absent target has no value to dereference.
  if (in.target_time) in.target_field = survivor_bind::number_field(target_time, *in.target_time);

  qcore::yelmund::Result r = qcore::yelmund::fit(in);

  YelmundData d;
  d.times = r.times;
  d.ns = r.ns;
  d.n0 = r.n0;
  d.coef_ns = {r.fit.a, r.fit.b, r.fit.c};
  d.r2 = r.r2;
  // The first two methods share one core value, which is why they agree exactly.
  d.mtbf_m1 = d.mtbf_m2 = r.mtbf12;
  d.mtbf_m3 = r.mtbf3;
  d.stop_t = r.stop_t;
  d.step = nb::borrow(step);
  // Stays an empty dict when the core returns no reliability at a target.
  nb::dict at;
  if (r.r_at_target) {
    at[qb::tx("estimate.yelmund.methods_yelmund")] = nb::float_(r.r_at_target->first);
    at[qb::tx("estimate.yelmund.method_hazard_path")] = nb::float_(r.r_at_target->second);
  }
  d.r_at_target = at;
  d.target_time = nb::borrow(target_time);
  d.warnings = survivor_bind::caution_texts(r.warnings);
  d.capped = r.capped;
  return yelmund_record().to_py(d);
}

double r2(nb::handle y, nb::handle y_fit) {
  std::vector<double> a = qb::to_reals(y, "y");
  std::vector<double> b = qb::to_reals(y_fit, "y_fit");
  // Lengths must be equal, with no stretching of a single value: sizes 3 and 1 are refused with
  // "(3,) (1,)" in the message.
  if (a.size() != b.size())
    throw qcore::ValueError("operands could not be broadcast together with shapes (" + std::to_string(a.size()) +
                            ",) (" + std::to_string(b.size()) + ",)");
  return qcore::yelmund::r2(a, b);
}

}  // namespace

NB_MODULE(yelmund, m) {
  qb::init_module(m);
  nb::setattr(yelmund_record().define(m), "__doc__", nb::str(yelmund_docs::result_class));
  // These defaults are the ones in force; the signature text repeats them and must be changed
  // along with them.
  m.def("fit_yelmund", &fit_yelmund, "times"_a, "ns"_a, "n0"_a = nb::none(), "step"_a = 2.0,
        "target_time"_a = nb::none(), nb::sig(yelmund_docs::fit_sig), yelmund_docs::fit);
  m.def("_r2", &r2, "y"_a, "y_fit"_a, "Coefficient of determination of fitted values against observations.");
}
