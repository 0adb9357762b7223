// quorvel.estimate.exponential: the Barlow-Proschan test, the general
// exponential flow over a fleet survivor table, and the grouped exponential
// fit.
#include <nanobind/stl/tuple.h>

#include <tuple>

#include "bind/passes.hpp"
#include "bind/records.hpp"
#include "qcore/exponential/exponential.hpp"
#include "qcore/numerics/npy.hpp"
#include "quorvel/estimate/exponential_bind.hpp"
#include "quorvel/estimate/exponential_docs.hpp"
#include "quorvel/estimate/survivor_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace qe = qcore::exponential;

namespace {

// ---- records ----

qb::Record<qe::BarlowProschan>& bp_record() {
  // The static is built on first use and shared by the module's define call and the later to_py
  // calls, so both work on the same record description.
  static qb::Record<qe::BarlowProschan> rec("BarlowProschanResult", {
      qb::member("n", &qe::BarlowProschan::n),
      qb::member("s", &qe::BarlowProschan::s),
      qb::member("mean", &qe::BarlowProschan::mean),
      qb::member("z", &qe::BarlowProschan::z),
      qb::member("p_two", &qe::BarlowProschan::p_two),
      qb::member("ttt_scaled", &qe::BarlowProschan::ttt_scaled),
      qb::member("constant", &qe::BarlowProschan::constant),
  });
  return rec;
}

// Holds live Python references, so it must be created, copied and destroyed with the GIL held. A
// default-built nb::object is a null handle, not None, which is why fit_exponential_general
// assigns every object member before calling to_py.
struct GeneralData {
  std::vector<double> times, ns;
  double n0 = 0.0;
  long long r_failures = 0, n_censored = 0;
  std::tuple<double, double, double> coef_ns, coef_nf;
  double r2 = 0.0, mtbf = 0.0, stop_t = 0.0;
  nb::object step;
  std::vector<double> grid, lam_curve, r_curve;
  nb::object target_time;
  std::optional<double> h_target, r_target;
  bool capped = false;
  nb::object age;
  std::string age_gate;
  nb::object fleet_n, hours_yr, gof, bp, warnings;
};

qb::Record<GeneralData>& general_record() {
  using G = GeneralData;
  // Members up to r_curve must be supplied, while target_time and those after it carry defaults.
  static qb::Record<G> rec("ExponentialGeneralResult", {
      qb::member("times", &G::times),
      qb::member("ns", &G::ns),
      qb::member("n0", &G::n0),
      qb::member("r_failures", &G::r_failures),
      qb::member("n_censored", &G::n_censored),
      qb::member("coef_ns", &G::coef_ns),
      qb::member("coef_nf", &G::coef_nf),
      qb::member("r2", &G::r2),
      qb::member("mtbf", &G::mtbf),
      qb::member("stop_t", &G::stop_t),
      qb::member("step", &G::step),
      qb::member("grid", &G::grid),
      qb::member("lam_curve", &G::lam_curve),
      qb::member("r_curve", &G::r_curve),
      qb::member("target_time", &G::target_time, qb::dflt_none()),
      qb::member("h_target", &G::h_target, qb::dflt_none()),
      qb::member("r_target", &G::r_target, qb::dflt_none()),
      qb::member("capped", &G::capped, qb::dflt(false)),
      qb::member("age", &G::age, qb::dflt_none()),
      qb::member("age_gate", &G::age_gate, qb::dflt("")),
      qb::member("fleet_n", &G::fleet_n, qb::dflt_none()),
      qb::member("hours_yr", &G::hours_yr, qb::dflt_none()),
      qb::member("gof", &G::gof, qb::dflt_none()),
      qb::member("bp", &G::bp, qb::dflt_none()),
      qb::member("warnings", &G::warnings, qb::list_default()),
  });
  return rec;
}

// ---- Barlow-Proschan ----

nb::object barlow_proschan(nb::handle failures) {
  return bp_record().to_py(qe::barlow_proschan(qb::to_reals(failures, "failures")));
}

// ---- survivor table and the general flow ----

nb::tuple survivor_table_from_events(nb::handle failures, nb::handle censored) {
  // Leaving out censored passes None, which is read as an empty list of censored times.
  auto [times, ns] = qe::survivor_table(qb::to_reals(failures, "failures"), qb::to_reals_or_empty(censored, "censored"));
  return nb::make_tuple(qb::to_pylist(times), qb::to_pylist(ns));
}

// Serves the messages that take no numbers; those with placeholders call format on the Python
// string first and cast afterwards.
std::string text_of(const char* key) { return nb::cast<std::string>(qb::tx(key)); }

// A cost that is absent counts as 0; a cost that is not a positive finite
// number asks for no plan.
bool usable_cost(nb::handle h) {
  if (h.is_none()) return false;
  const double v = qb::to_real(h, "cost");
  // Both tests are needed: infinity is greater than 0 and is stopped by isfinite, while 0,
  // negatives and NaN already fail the comparison.
  return v > 0 && std::isfinite(v);
}

// The survivor table feeds the regression, whose fitted curve is integrated into hazard and
// reliability paths. Target readings and the age plan are taken from those paths, and the
// pre-tests on the raw failures decide whether a plan is attempted at all.
nb::object fit_exponential_general(nb::handle failures, nb::handle censored, nb::handle step, nb::handle target_time,
                                   nb::handle cp, nb::handle cf, nb::handle fleet_n, nb::handle hours_yr) {
  const std::optional<double> target = survivor_bind::opt_real(target_time, "target_time");
  // Written as a negated comparison so that NaN is refused along with 0 and negatives. It runs
  // before the failures are converted.
  if (target && !(*target > 0)) throw qcore::Refusal::unformatted("estimate.exponential.target_time_must_be");

  const std::vector<double> f = qb::to_reals(failures, "failures");
  const std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  auto [times, ns] = qe::survivor_table(f, c);

  qcore::yelmund::Input in;
  in.times = times;
  in.ns = ns;
  in.n0 = ns[0];
  in.step = qb::to_real(step, "step");
  const qcore::yelmund::Result reg = qcore::yelmund::fit(in);

  // Taking the maximum avoids relying on the order of reg.times. The path then uses the
  // regression's own step, without which the two mtbf values below would not be comparable.
  const double t_max = *std::max_element(reg.times.begin(), reg.times.end());
  const qe::HazardPath path = qe::hazard_path(reg.fit, in.step, t_max);
  // The regression and this flow integrate the same curve by the same rule;
  // a disagreement means one of them has drifted.
  if (std::fabs(path.mtbf - reg.mtbf3) > 1e-06 * std::max(reg.mtbf3, 1.0)) {
    nb::object text = qb::tx("estimate.exponential.exponential_engine_and_shared")
                          .attr("format")(nb::float_(path.mtbf), nb::float_(reg.mtbf3));
    // Raised as a RuntimeError and not a Refusal, because the caller's input is not at fault.
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw nb::python_error();
  }

  GeneralData d;
  // A target beyond stop_t is not extrapolated: h_target and r_target stay empty, though
  // target_time is still reported.
  if (target && *target <= reg.stop_t) {
    d.h_target = qcore::npy::interp(*target, path.grid, path.h);
    // Reliability is derived from the interpolated hazard instead of interpolating path.r, so the
    // two reported values agree exactly. An h_target of 0.5 gives about 0.607.
    d.r_target = std::exp(-*d.h_target);
  }

  // Pre-tests of a constant rate, on complete data of at least 5 failures.
  std::optional<qe::BarlowProschan> bp;
  bool gof_constant = false;
  d.gof = nb::none();
  d.bp = nb::none();
  // One censored time is enough to skip both tests. An empty bp therefore means, in the gates
  // below, that they did not run.
  if (c.empty() && f.size() >= 5) {
    // Imported at call time, so the module is not needed unless the pre-tests run.
    nb::object sorvane = nb::module_::import_("quorvel.core.sorvane");
    d.gof = sorvane.attr("chi_square_gof")(failures);
    gof_constant = nb::cast<bool>(d.gof.attr("constant"));
    bp = qe::barlow_proschan(f);
    d.bp = bp_record().to_py(*bp);
  }

  d.age = nb::none();
  // With neither cost given, age stays None and age_gate stays empty. One cost alone enters the
  // block and is stopped by usable_cost on the missing one.
  if (!cp.is_none() || !cf.is_none()) {
    if (!usable_cost(cp) || !usable_cost(cf)) {
      d.age_gate = text_of("estimate.exponential.cost_plan_not_computed");
    } else if (!bp) {
      // This gate must precede the next two, which dereference bp.
      d.age_gate = text_of("estimate.exponential.age_replacement_not_computed");
    } else if (!bp->constant && bp->z < 0) {
      // A rejected constant rate with negative z ends here with z in the message. A rejection with
      // z of 0 or more falls through to the plan.
      d.age_gate = nb::cast<std::string>(
          qb::tx("estimate.exponential.barlow_proschan_z_f").attr("format")(nb::float_(bp->z)));
    } else if (gof_constant && bp->constant) {
      // Both tests must read constant to withhold the plan; if the chi-square test disagrees with
      // a constant bp, the plan is still computed.
      d.age_gate = text_of("estimate.exponential.both_pre_tests_read");
    } else {
      // The plan works on the fitted reliability path, not on a model. The costs go over as the
      // caller's own objects, and durnop judges them again.
      nb::object durnop = nb::module_::import_("quorvel.estimate.durnop");
      nb::object pair =
          durnop.attr("age_replacement_curve")(qb::to_pylist(path.grid), qb::to_pylist(path.r), cp, cf);
      d.age = pair[0];
      // The message is empty when a plan was made, so an empty age_gate beside a record means
      // success.
      d.age_gate = nb::cast<std::string>(pair[1]);
    }
  }

  d.times = reg.times;
  d.ns = reg.ns;
  d.n0 = reg.n0;
  d.r_failures = static_cast<long long>(f.size());
  d.n_censored = static_cast<long long>(c.size());
  const auto& q = reg.fit;
  d.coef_ns = {q.a, q.b, q.c};
  // Failures are n0 minus survivors, so the signs flip and the constant becomes n0 - c. With n0 =
  // 20 and (0.01, -1, 19.5) this gives (-0.01, 1, 0.5).
  d.coef_nf = {-q.a, -q.b, reg.n0 - q.c};
  d.r2 = reg.r2;
  d.mtbf = path.mtbf;
  d.stop_t = reg.stop_t;
  // Borrowing takes a new reference to the caller's object, so a step passed as the int 2 is
  // reported as 2, not 2.0.
  d.step = nb::borrow(step);
  d.grid = path.grid;
  d.lam_curve = path.lam;
  d.r_curve = path.r;
  d.target_time = nb::borrow(target_time);
  d.capped = reg.capped;
  // fleet_n and hours_yr are carried into the result untouched and enter no calculation here.
  d.fleet_n = nb::borrow(fleet_n);
  d.hours_yr = nb::borrow(hours_yr);
  d.warnings = survivor_bind::caution_texts(reg.warnings);
  return general_record().to_py(d);
}

}  // namespace

// The name given to NB_MODULE must match the extension's file name, or Python cannot find its init
// function.
NB_MODULE(exponential, m) {
  qb::init_module(m);
  qb::add_pass_counter(m);
  nb::setattr(bp_record().define(m), "__doc__", nb::str(exponential_docs::bp_class));
  nb::setattr(general_record().define(m), "__doc__", nb::str(exponential_docs::general_class));
  m.def("barlow_proschan", &barlow_proschan, "failures"_a, nb::sig(exponential_docs::barlow_proschan_sig),
        exponential_docs::barlow_proschan);
  m.def("survivor_table_from_events", &survivor_table_from_events, "failures"_a, "censored"_a = nb::none(),
        nb::sig(exponential_docs::survivor_table_sig), exponential_docs::survivor_table);
  m.def("fit_exponential_general", &fit_exponential_general, "failures"_a, "censored"_a = nb::none(),
        "step"_a = 2.0, "target_time"_a = nb::none(), "cp"_a = nb::none(), "cf"_a = nb::none(),
        "fleet_n"_a = nb::none(), "hours_yr"_a = nb::none(), nb::sig(exponential_docs::general_sig),
        exponential_docs::general);
  // Adds the grouped fit to this same module, after the functions above are bound.
  exponential_bind::register_grouped(m);
}
