// quorvel.estimate.morvick: Wiener-process degradation. The records, the
// law's methods, and the two entry points that work on finished fits.
#include <nanobind/stl/pair.h>

#include <cmath>
#include <limits>
#include <string>

#include "bind/bind.hpp"
#include "quorvel/estimate/morvick_bind.hpp"
#include "quorvel/estimate/morvick_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace wn = qcore::degradation::wiener;

namespace morvick_bind {

// Describes the Python record classes of the degradation analysis and converts between them and
// plain C++ structs. Results flow out through to_py; in the other direction law_of rebuilds a
// wn::Law from an object's attributes at each call, so the curve methods keep no state of their
// own. compare_fleets and monitoring_projection start from finished results and do no fitting.
// Each description is a function-local static, built on first use. The register functions define
// the classes at import, before Python code can call anything that creates one.
qb::Record<ResultData>& result_record() {
  using R = ResultData;
  static qb::Record<R> rec("WienerResult", {
      qb::member("nu", &R::nu), qb::member("sigma", &R::sigma), qb::member("ci_nu", &R::ci_nu),
      qb::member("ci_sigma", &R::ci_sigma), qb::member("se_nu", &R::se_nu), qb::member("se_sigma", &R::se_sigma),
      qb::member("n_units", &R::n_units), qb::member("n_increments", &R::n_increments),
      qb::member("neg_increments", &R::neg_increments), qb::member("d_threshold", &R::d_threshold),
      qb::member("mean_life", &R::mean_life), qb::member("times", &R::times), qb::member("paths", &R::paths),
      qb::member("unit_names", &R::unit_names), qb::member("ci_level", &R::ci_level, qb::dflt(0.95)),
      qb::member("t_star", &R::t_star, qb::dflt_none()), qb::member("t_star_lower", &R::t_star_lower, qb::dflt_none()),
      qb::member("target_r", &R::target_r, qb::dflt_none()), qb::member("r_ladder", &R::r_ladder, qb::list_default()),
      qb::member("rul", &R::rul, qb::dflt_none()), qb::member("cost", &R::cost, qb::dflt_none()),
      qb::member("projections", &R::projections, qb::list_default()),
      qb::member("schedule", &R::schedule, qb::dflt_none()), qb::member("alarm", &R::alarm, qb::dflt_none()),
      qb::member("beta", &R::beta, qb::dflt(1.0)), qb::member("beta_hat", &R::beta_hat, qb::dflt_none()),
      qb::member("ci_beta", &R::ci_beta, qb::dflt_none()), qb::member("lr_stat", &R::lr_stat, qb::dflt_none()),
      qb::member("lr_p", &R::lr_p, qb::dflt_none()), qb::member("accelerated", &R::accelerated, qb::dflt(false)),
      qb::member("trend_msg", &R::trend_msg, qb::dflt_none()),
      qb::member("warnings", &R::warnings, qb::list_default()),
  });
  return rec;
}

// Building this record also fetches the default text for name, which happens when
// register_companions runs. The reference to that text is released into the Default, so no local
// object drops it when the initialiser ends.
qb::Record<RulData>& rul_record() {
  using R = RulData;
  // The default name is the catalogue's text when the module is loaded.
  static qb::Record<R> rec("WienerRul", {
      qb::member("x0", &R::x0), qb::member("t0", &R::t0), qb::member("margin", &R::margin),
      qb::member("b10", &R::b10), qb::member("median", &R::median), qb::member("b90", &R::b90),
      qb::member("ladder", &R::ladder),
      qb::member("name", &R::name,
                 qb::Default{qb::Default::Kind::Value, qb::tx("estimate.morvick.this_unit").release()}),
      qb::member("exceeded", &R::exceeded, qb::dflt(false)),
      qb::member("next_inspection", &R::next_inspection, qb::dflt_none()),
      qb::member("insp_risk", &R::insp_risk, qb::dflt_none()),
  });
  return rec;
}

// None of these members has a default, so an instance is complete only when all nine are given.
// Adding one with a default means placing it last.
qb::Record<CostData>& cost_record() {
  using R = CostData;
  static qb::Record<R> rec("WienerCost", {
      qb::member("t_star", &R::t_star), qb::member("g_star", &R::g_star), qb::member("t_star_cons", &R::t_star_cons),
      qb::member("g_star_cons", &R::g_star_cons), qb::member("cp", &R::cp), qb::member("cf", &R::cf),
      qb::member("curve", &R::curve), qb::member("g_at_target", &R::g_at_target),
      qb::member("target_age", &R::target_age),
  });
  return rec;
}

qb::Record<ScheduleData>& schedule_record() {
  using R = ScheduleData;
  static qb::Record<R> rec("WienerSchedule", {
      qb::member("risk", &R::risk), qb::member("rows", &R::rows), qb::member("end_age", &R::end_age),
  });
  return rec;
}

qb::Record<AlarmData>& alarm_record() {
  using R = AlarmData;
  static qb::Record<R> rec("WienerAlarm", {
      qb::member("lead", &R::lead), qb::member("conf", &R::conf), qb::member("x_alarm", &R::x_alarm),
      qb::member("margin", &R::margin), qb::member("fresh_risk", &R::fresh_risk),
      qb::member("achievable", &R::achievable),
  });
  return rec;
}

// The two name lists are the only members with defaults, and they come after the required ones.
qb::Record<ComparisonData>& comparison_record() {
  using R = ComparisonData;
  static qb::Record<R> rec("WienerFleetComparison", {
      qb::member("nu_a", &R::nu_a), qb::member("nu_b", &R::nu_b), qb::member("sigma_a", &R::sigma_a),
      qb::member("sigma_b", &R::sigma_b), qb::member("z_stat", &R::z_stat), qb::member("z_p", &R::z_p),
      qb::member("f_stat", &R::f_stat), qb::member("f_p", &R::f_p), qb::member("drift_changed", &R::drift_changed),
      qb::member("vol_changed", &R::vol_changed), qb::member("clock_warning", &R::clock_warning),
      qb::member("names_a", &R::names_a, qb::list_default()), qb::member("names_b", &R::names_b, qb::list_default()),
  });
  return rec;
}

qb::Record<ProjectionData>& projection_record() {
  using R = ProjectionData;
  static qb::Record<R> rec("WienerProjection", {
      qb::member("name", &R::name), qb::member("t_last", &R::t_last), qb::member("x_last", &R::x_last),
      qb::member("rate", &R::rate), qb::member("t_cross", &R::t_cross), qb::member("remaining", &R::remaining),
  });
  return rec;
}

namespace {
// The one name serves both as the attribute looked up and as the label handed to the conversion,
// so an error can say which field was at fault.
double real_attr(nb::handle self, const char* name) { return qb::to_real(self.attr(name), name); }
}  // namespace

// Reads attributes rather than a stored C++ value, so it works equally on a fitted result and on
// the altered copies that monitoring_projection makes. Conversion follows the order below, and the
// first bad field is the one reported. What comes out is plain numbers, usable without the GIL.
wn::Law law_of(nb::handle self) {
  wn::Law l;
  l.nu = real_attr(self, "nu");
  l.sigma = real_attr(self, "sigma");
  l.d = real_attr(self, "d_threshold");
  l.beta = real_attr(self, "beta");
  l.se_nu = real_attr(self, "se_nu");
  l.se_sigma = real_attr(self, "se_sigma");
  l.ci_level = real_attr(self, "ci_level");
  return l;
}

namespace {

// Makes a new list with the same items, so later changes to the source list do not show in the
// record that receives it. A null return means Python has already set an error, for example
// because the object is not iterable.
nb::object new_list(nb::handle items) {
  nb::object out = nb::steal(PySequence_List(items.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// The argument is converted before the record is read, so a bad t is reported ahead of a bad
// field. The other two curve methods keep this order.
double m_cdf(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  return law_of(self).cdf(tv);
}
double m_reliability(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  return law_of(self).reliability(tv);
}
// The pair reaches Python as a tuple through the nanobind pair header included above; without that
// include the return type could not be converted.
std::pair<double, double> m_r_band(nb::handle self, nb::handle t, nb::handle one_sided) {
  const double tv = qb::to_real(t, "t");
  const bool one = qb::flag(one_sided, "one_sided");
  return law_of(self).r_band(tv, one);
}

// The fields of one fleet that compare_fleets reads, read from the result
// passed as `param`. Its volatility and the drift's standard error divide:
// each must be a finite number above 0, as every fit gives them.
struct Fleet {
  // The increment count is held as a double because it is read like the other numbers and goes
  // straight into the comparison.
  double nu, se_nu, sigma, n_increments;
  // beta is kept as the Python object so that the clock warning can show it as the caller's record
  // holds it.
  nb::object beta, unit_names;
};

// Reads the fields inside read_record, which is given the parameter name and the expected class,
// then checks the two values used as divisors. nu and n_increments are not range-checked here.
Fleet fleet_of(nb::handle res, const char* param) {
  Fleet f = qb::read_record(res, param, "WienerResult", [&] {
    return Fleet{real_attr(res, "nu"), real_attr(res, "se_nu"), real_attr(res, "sigma"),
                 real_attr(res, "n_increments"), res.attr("beta"), res.attr("unit_names")};
  });
  // se_nu is tested before sigma. The condition is written as a negated conjunction so that NaN
  // fails it too: a se_nu of 0, NaN or infinity in res_b is refused with the names se_nu and
  // res_b.
  for (auto [name, v] : {std::pair<const char*, double>{"se_nu", f.se_nu}, {"sigma", f.sigma}})
    if (!(v > 0.0 && std::isfinite(v)))
      throw qcore::Refusal("estimate.morvick.result_value_must_be", {std::string(name), std::string(param), v});
  return f;
}

// Both fleets are read and checked before anything is computed, res_a first, so when both are bad
// the refusal concerns res_a.
nb::object compare_fleets(nb::handle res_a, nb::handle res_b) {
  const Fleet a = fleet_of(res_a, "res_a"), b = fleet_of(res_b, "res_b");
  const wn::Comparison c = wn::compare(a.nu, a.se_nu, a.sigma, a.n_increments, b.nu, b.se_nu, b.sigma, b.n_increments);
  ComparisonData d;
  d.nu_a = a.nu;
  d.nu_b = b.nu;
  d.sigma_a = a.sigma;
  d.sigma_b = b.sigma;
  d.z_stat = c.z;
  d.z_p = c.p_z;
  d.f_stat = c.f;
  d.f_p = c.p_f;
  // The two verdicts are independent and the limit is strict: a p-value of 0.049 marks a change,
  // one of exactly 0.05 does not, and a NaN gives false.
  d.drift_changed = c.p_z < 0.05;
  d.vol_changed = c.p_f < 0.05;
  // The clock exponents are compared exactly, as doubles: 1 and 1.0 agree, while 1.0 and 1.0001 do
  // not. A difference only adds a warning; the statistics are returned either way.
  if (qb::to_real(a.beta, "beta") != qb::to_real(b.beta, "beta"))
    d.clock_warning = qb::tx("estimate.morvick.the_fleets_use_different").attr("format")(a.beta, b.beta);
  else
    d.clock_warning = nb::none();
  d.names_a = new_list(a.unit_names);
  d.names_b = new_list(b.unit_names);
  return comparison_record().to_py(d);
}

// Asks how the lower time to the target reliability would move with more monitoring. Each factor
// divides both standard errors by its square root, as if the information had grown by that factor,
// while drift and volatility stay as fitted.
nb::list monitoring_projection(nb::handle res, nb::handle factors) {
  nb::list out;
  nb::object target_obj = res.attr("target_r"), t_star_obj = res.attr("t_star");
  // Without a target or a time for it there is nothing to project. The empty list is returned
  // before the factors are looked at, so a bad factor goes unreported in that case.
  if (target_obj.is_none() || t_star_obj.is_none()) return out;
  const double target = qb::to_real(target_obj, "target_r"), t_star = qb::to_real(t_star_obj, "t_star");
  // The factors are walked twice, once to check and once to compute, so a generator has to be
  // turned into a held sequence first. The item macros below need a list or tuple and yield
  // borrowed references, which items keeps alive.
  nb::object items = qb::stable_items(factors, "factors must be an iterable of numbers");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<double> fs;
  // All factors are checked before the first projection, so one bad value at the end refuses the
  // whole call and no partial list is returned.
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item(PySequence_Fast_GET_ITEM(items.ptr(), i));
    // A bool is no monitoring factor: it is refused like a NaN.
    const double f = qb::is_bool(item) ? std::numeric_limits<double>::quiet_NaN() : qb::to_real(item, "factor");
    // A factor of 0 divided by zero, a negative one failed in the square
    // root and a NaN one in the root finder.
    if (!(f > 0.0)) {
      // The message is formatted with the item as the caller passed it, so a bool appears as True
      // or False and not as the NaN it was mapped to.
      nb::object text = qb::tx("estimate.morvick.monitoring_factor_must_be").attr("format")(item);
      PyErr_SetObject(PyExc_ValueError, text.ptr());
      throw nb::python_error();
    }
    fs.push_back(f);
  }
  // Read once from the fit itself, so each factor scales the fitted errors and not those of the
  // previous copy.
  const double se_nu = real_attr(res, "se_nu"), se_sigma = real_attr(res, "se_sigma");
  nb::object replace = nb::module_::import_("dataclasses").attr("replace");
  for (Py_ssize_t i = 0; i < n; ++i) {
    // With a fitted se_nu of 0.10, a factor of 2 gives 0.10 / 1.414 = 0.0707, and a factor of 4
    // halves it to 0.05.
    const double root = std::sqrt(fs[static_cast<std::size_t>(i)]);
    // dataclasses.replace builds a new instance with the two errors changed and leaves res as it
    // was. The law is then read from that copy.
    nb::object copy = replace(res, "se_nu"_a = se_nu / root, "se_sigma"_a = se_sigma / root);
    const wn::Law law = law_of(copy);
    std::optional<double> t;
    {
      nb::gil_scoped_release unlocked;
      // law, target and the result are C++ values, so nothing here needs the GIL. The last
      // argument lies 0.1 percent above the recommended time: for t_star = 1000 it is 1001.
      t = wn::lower_time_to_target(law, target, 1.001 * t_star);
    }
    // The first entry is the caller's own object, so an int factor of 2 comes back as the int 2.
    // An empty optional becomes None, and the factor still keeps its place in the list.
    out.append(nb::make_tuple(nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i)),
                              t ? nb::object(nb::float_(*t)) : nb::none()));
  }
  return out;
}

}  // namespace

// compare_fleets is bound without record_first because fleet_of checks each of its two records
// under its own parameter name; monitoring_projection has one record and uses the wrapper.
void register_companions(nb::module_& m) {
  nb::setattr(rul_record().define(m), "__doc__", nb::str(morvick_docs::wiener_rul));
  nb::setattr(cost_record().define(m), "__doc__", nb::str(morvick_docs::wiener_cost));
  nb::setattr(schedule_record().define(m), "__doc__", nb::str(morvick_docs::wiener_schedule));
  nb::setattr(alarm_record().define(m), "__doc__", nb::str(morvick_docs::wiener_alarm));
  nb::setattr(comparison_record().define(m), "__doc__", nb::str(morvick_docs::wiener_comparison));
  m.def("compare_fleets", &compare_fleets, "res_a"_a, "res_b"_a, nb::sig(morvick_docs::compare_fleets_sig),
        morvick_docs::compare_fleets);
  // The default factors are a tuple, which can be shared between calls because it cannot be
  // modified.
  m.def("monitoring_projection", qb::record_first("res", "WienerResult", &monitoring_projection), "res"_a,
        "factors"_a = nb::make_tuple(1.0, 1.5, 2.0, 3.0), nb::sig(morvick_docs::monitoring_projection_sig),
        morvick_docs::monitoring_projection);
}

// The class has to be defined before its methods can be attached, since add_method works on the
// finished class object. The functions are free functions that receive the instance as their first
// argument.
void register_result(nb::module_& m) {
  nb::setattr(projection_record().define(m), "__doc__", nb::str(morvick_docs::wiener_projection));
  nb::object cls = result_record().define(m);
  nb::setattr(cls, "__doc__", nb::str(morvick_docs::wiener_result));
  qb::add_method(cls, "cdf", qb::record_first("self", "WienerResult", &m_cdf), "t"_a, nb::sig(morvick_docs::cdf_sig), morvick_docs::cdf);
  qb::add_method(cls, "reliability", qb::record_first("self", "WienerResult", &m_reliability), "t"_a, nb::sig(morvick_docs::reliability_sig),
                 morvick_docs::reliability);
  qb::add_method(cls, "r_band", qb::record_first("self", "WienerResult", &m_r_band), "t"_a, "one_sided"_a = false, nb::sig(morvick_docs::r_band_sig),
                 morvick_docs::r_band);
}

}  // namespace morvick_bind

// The text module is imported ahead of the register calls, the first of which already needs a
// catalogue text for the default name in the unit record. The fit is registered last, once the
// classes for its results exist.
NB_MODULE(morvick, m) {
  qb::init_module(m);
  // The life model core's two-sided table and quantile, then the gamma
  // module's one-sided table.
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  // These names are bound to the very objects of the other modules, so tables and functions are
  // shared and not duplicated. Assigning a new object to one of them here leaves the source module
  // unchanged.
  m.attr("Z") = durnop.attr("Z");
  m.attr("z_of") = durnop.attr("z_of");
  m.attr("Z_ONE") = nb::module_::import_("quorvel.estimate.felgor").attr("Z_ONE");
  m.attr("tx") = nb::module_::import_("quorvel.text").attr("tx");
  morvick_bind::register_companions(m);
  morvick_bind::register_result(m);
  morvick_bind::register_fit(m);
}
