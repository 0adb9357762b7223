// quorvel.estimate.kavrel, pass/fail demonstration: the plan, the survival
// at a test-time multiple, the sample-size search, the test length for the
// units at hand and the plan views. The gates read the caller's values with
// Python's rules in their documented order; the computation runs in C++
// (qcore/kavrel/demo.hpp).
#include <cmath>
#include <limits>
#include <optional>

#include "bind/records.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/kavrel/demo.hpp"
#include "quorvel/estimate/kavrel_bind.hpp"
#include "quorvel/estimate/kavrel_docs.hpp"

namespace kavrel_bind {

namespace {

namespace qk = qcore::kavrel;
using namespace nb::literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// e^-1, the reliability at the Weibull scale and at the SEV location
constexpr double kInvE = 0.36787944117144233;

struct TradeRowData {
  double multiple = 0.0, r_test = 0.0;
  nb::object n;
  bool chosen = false;
};

struct PricedRowData {
  nb::object multiple, n;
  double unit_cost = 0.0, hours_cost = 0.0, total = 0.0;
  bool cheapest = false;
};

struct DemoPlanData {
  nb::object quantity, target, target_time, percent, conf, c_allowed, beta, multiple, dist;
  nb::object n;
  double r_test = kNaN, total_hours = kNaN, hours_per_unit = kNaN;
  nb::object trade;
  nb::object not_testable;
  nb::object warnings;
};

qb::Record<TradeRowData>& trade_row_record() {
  static qb::Record<TradeRowData> rec("TradeRow", {
      qb::member("multiple", &TradeRowData::multiple),
      qb::member("r_test", &TradeRowData::r_test),
      qb::member("n", &TradeRowData::n),
      qb::member("chosen", &TradeRowData::chosen, qb::dflt(false)),
  });
  return rec;
}

qb::Record<PricedRowData>& priced_row_record() {
  static qb::Record<PricedRowData> rec("PricedRow", {
      qb::member("multiple", &PricedRowData::multiple),
      qb::member("n", &PricedRowData::n),
      qb::member("unit_cost", &PricedRowData::unit_cost),
      qb::member("hours_cost", &PricedRowData::hours_cost),
      qb::member("total", &PricedRowData::total),
      qb::member("cheapest", &PricedRowData::cheapest, qb::dflt(false)),
  });
  return rec;
}

qb::Record<DemoPlanData>& demo_plan_record() {
  static qb::Record<DemoPlanData> rec("DemoPlan", {
      qb::member("quantity", &DemoPlanData::quantity),
      qb::member("target", &DemoPlanData::target),
      qb::member("target_time", &DemoPlanData::target_time),
      qb::member("percent", &DemoPlanData::percent),
      qb::member("conf", &DemoPlanData::conf),
      qb::member("c_allowed", &DemoPlanData::c_allowed),
      qb::member("beta", &DemoPlanData::beta),
      qb::member("multiple", &DemoPlanData::multiple),
      qb::member("dist", &DemoPlanData::dist, qb::dflt("weibull")),
      qb::member("n", &DemoPlanData::n, qb::dflt(0)),
      qb::member("r_test", &DemoPlanData::r_test, qb::dflt_nan()),
      qb::member("total_hours", &DemoPlanData::total_hours, qb::dflt_nan()),
      qb::member("hours_per_unit", &DemoPlanData::hours_per_unit, qb::dflt_nan()),
      qb::member("trade", &DemoPlanData::trade, qb::list_default()),
      qb::member("not_testable", &DemoPlanData::not_testable, qb::dflt("")),
      qb::member("warnings", &DemoPlanData::warnings, qb::list_default()),
  });
  return rec;
}

// The family a name selects, as Python compares names; Other for any name
// that is none of the six.
qk::Family family_of(nb::handle dist) {
  if (equals_text(dist, "weibull")) return qk::Family::Weibull;
  if (equals_text(dist, "lognormal")) return qk::Family::Lognormal;
  if (equals_text(dist, "loglogistic")) return qk::Family::Loglogistic;
  if (equals_text(dist, "normal")) return qk::Family::Normal;
  if (equals_text(dist, "logistic")) return qk::Family::Logistic;
  if (equals_text(dist, "sev")) return qk::Family::Sev;
  return qk::Family::Other;
}

// The arguments of one demonstration plan, as the caller passed them.
struct DemoArgs {
  nb::handle quantity, target, target_time, percent, conf, c_allowed, beta, multiple, dist;
};

// The plan's gates, in their order, each value read where its gate (or the
// quantity that uses it) first needs it. The Python objects the plan stores
// as its mission time come back in *mission.
qk::DemoInput checked(const DemoArgs& a, nb::handle* mission) {
  qk::DemoInput in;
  in.dist = family_of(a.dist);
  if (in.dist == qk::Family::Other) refuse_with("estimate.kavrel.unknown_distribution", a.dist);
  in.conf = real(a.conf, "conf");
  if (!qk::conf_ok(in.conf)) refuse("estimate.kavrel.confidence_must_be_between");
  // a count that is not a finite whole number has no integer part
  in.c = real(a.c_allowed, "c_allowed");
  if (!std::isfinite(in.c) || in.c < 0.0 || in.c != std::trunc(in.c)) refuse("estimate.kavrel.failures_allowed_must_be");
  in.beta = real(a.beta, "beta");
  if (!(in.beta > 0.0)) refuse("estimate.kavrel.must_be_positive");
  in.multiple = real(a.multiple, "multiple");
  if (!(in.multiple > 0.0) || in.multiple == kInf) refuse("estimate.kavrel.test_time_multiple_must");
  if (equals_text(a.quantity, "mtbf")) {
    in.quantity = qk::Quantity::Mtbf;
    in.target = real(a.target, "target");
    if (!(in.target > 0.0)) refuse("estimate.kavrel.mtbf_target_must_be");
    *mission = a.target_time;
    return in;
  }
  if (equals_text(a.quantity, "blife")) {
    in.quantity = qk::Quantity::Blife;
    const double p = real(a.percent, "percent");
    if (!(0.0 < p && p < 100.0)) refuse("estimate.kavrel.percentile_must_be_between");
    in.r0 = 1.0 - p / 100.0;
    in.t_target = real(a.target, "target");
    *mission = a.target;
  } else if (equals_text(a.quantity, "scale")) {
    in.quantity = qk::Quantity::Scale;
    in.t_target = real(a.target, "target");
    if (!(in.t_target > 0.0)) refuse("estimate.kavrel.scale_target_must_be");
    in.r0 = (in.dist == qk::Family::Weibull || in.dist == qk::Family::Sev) ? kInvE : 0.5;
    *mission = a.target;
  } else {
    in.quantity = qk::Quantity::Reliability;
    in.r0 = real(a.target, "target");
    in.t_target = real(a.target_time, "target_time");
    *mission = a.target_time;
  }
  if (!(0.0 < in.r0 && in.r0 < 1.0)) refuse("estimate.kavrel.target_reliability_must_be");
  // the data-axis families move by t * (m - 1) / sigma: an infinite mission
  // time has no defined survival
  if (qk::data_axis(in.dist) && !(in.t_target > 0.0 && in.t_target < kInf))
    refuse("estimate.kavrel.data_axis_families_normal");
  if (!(in.t_target > 0.0)) refuse("estimate.kavrel.mission_time_must_be");
  return in;
}

nb::object trade_rows(const std::vector<qk::TradeRow>& rows) {
  nb::list out;
  for (const auto& r : rows) {
    TradeRowData d;
    d.multiple = r.multiple;
    d.r_test = r.r_test;
    d.n = int_of(r.n);
    d.chosen = r.chosen;
    out.append(trade_row_record().to_py(d));
  }
  return out;
}

// The plan record of checked arguments; multiple is the object stored as
// the plan's multiple.
nb::object plan_record(const DemoArgs& a, const qk::DemoInput& in, nb::handle mission, nb::handle multiple) {
  qk::DemoResult r;
  {
    nb::gil_scoped_release unlocked;
    r = qk::demonstration_plan(in);
  }
  DemoPlanData d;
  d.quantity = nb::borrow(a.quantity);
  d.target = nb::borrow(a.target);
  d.target_time = nb::borrow(mission);
  d.percent = nb::borrow(a.percent);
  d.conf = nb::borrow(a.conf);
  d.c_allowed = py_int(a.c_allowed, "c_allowed");
  d.beta = nb::borrow(a.beta);
  d.multiple = nb::borrow(multiple);
  d.dist = nb::borrow(a.dist);
  d.n = int_of(r.n);
  d.r_test = r.r_test;
  d.total_hours = r.total_hours;
  d.trade = trade_rows(r.trade);
  d.not_testable = nb::str("");
  if (r.not_testable)
    d.not_testable = qb::tx("estimate.kavrel.meeting_r_g_at")
                         .attr("format")(nb::float_(in.r0), a.conf, nb::int_(qk::kNAbsurd));
  d.warnings = nb::list();
  return demo_plan_record().to_py(d);
}

nb::object demonstration_plan(nb::handle quantity, nb::handle target, nb::handle target_time, nb::handle percent,
                              nb::handle conf, nb::handle c_allowed, nb::handle beta, nb::handle multiple,
                              nb::handle dist) {
  DemoArgs a{quantity, target, target_time, percent, conf, c_allowed, beta, multiple, dist};
  nb::handle mission;
  const qk::DemoInput in = checked(a, &mission);
  return plan_record(a, in, mission, multiple);
}

// A reliability the views evaluate: a number from 0 to 1 (NaN refused).
void check_reliability(double r) {
  if (!(0.0 <= r && r <= 1.0)) refuse_with("estimate.kavrel.reliability_must_be_in", nb::float_(r));
}

// The values a demonstration plan refuses, refused by the same keys
// wherever a survival at a multiple is computed: a multiple that is no
// positive finite number (NaN, 0, below 0, an infinity: logarithms of
// nothing), a shape that is not above 0 (a division by 0), and for the
// data-axis families a mission time that is no positive finite number (its
// distance t (m - 1) / s has no value).
void survival_gates(qk::Family f, double m, double sh, double t) {
  if (!(m > 0.0) || m == kInf) refuse("estimate.kavrel.test_time_multiple_must");
  if (!(sh > 0.0)) refuse("estimate.kavrel.must_be_positive");
  if (qk::data_axis(f) && !(t > 0.0 && t < kInf)) refuse("estimate.kavrel.data_axis_families_normal");
}

double survival_at_multiple(nb::handle dist, nb::handle r_mission, nb::handle mult, nb::handle shape,
                            nb::handle t_mission) {
  const qk::Family f = family_of(dist);
  const double r = real(r_mission, "r_mission");
  check_reliability(r);
  const double m = real(mult, "mult"), sh = real(shape, "shape"), t = real(t_mission, "t_mission");
  survival_gates(f, m, sh, t);
  return qk::survival_at_multiple(f, r, m, sh, t);
}

nb::object n_binomial(nb::handle r_test, nb::handle conf, nb::handle c) {
  const double r = real(r_test, "r_test"), cf = real(conf, "conf"), cc = real(c, "c");
  // the search steps through whole counts from c + 1 upward
  if (!std::isfinite(cc) || cc < 0.0 || cc != std::trunc(cc)) refuse("estimate.kavrel.failures_allowed_must_be");
  double n;
  {
    nb::gil_scoped_release unlocked;
    n = qk::n_binomial(r, cf, cc);
  }
  return int_of(n);
}

nb::tuple time_for_units(nb::handle quantity, nb::handle target, nb::handle target_time, nb::handle percent,
                         nb::handle conf, nb::handle c_allowed, nb::handle beta, nb::handle n_avail, nb::handle dist) {
  const double units = real(n_avail, "n_avail");
  if (!std::isfinite(units) || units != std::trunc(units) || units < 1.0) refuse("estimate.kavrel.units_available_must_be");
  nb::object units_int = py_int(n_avail, "n_avail");
  // c_allowed + 1 of a number only (a TypeError naming it otherwise); a count
  // that is no finite whole number is refused as the plan's gate refuses it
  // (a decimal NaN would not even compare).
  if (!qb::is_bool(c_allowed)) {
    const double c = real(c_allowed, "c_allowed");
    if (!std::isfinite(c) || c < 0.0 || c != std::trunc(c)) refuse("estimate.kavrel.failures_allowed_must_be");
  }
  nb::object c_plus = nb::steal(PyNumber_Add(c_allowed.ptr(), nb::int_(1).ptr()));
  if (!c_plus.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    throw qcore::TypeError(std::string("c_allowed must be a whole number, not ") +
                           nb::type_name(c_allowed.type()).c_str());
  }
  if (compare(units_int, Py_LT, c_plus))
    refuse_with("estimate.kavrel.units_cannot_demonstrate_anything", units_int, c_allowed, c_plus);
  int overflow = 0;
  long long avail = PyLong_AsLongLongAndOverflow(units_int.ptr(), &overflow);
  if (overflow) avail = std::numeric_limits<long long>::max();  // beyond any sample size a plan can need

  nb::float_ one(1.0);
  DemoArgs a{quantity, target, target_time, percent, conf, c_allowed, beta, one, dist};
  nb::handle mission;
  qk::DemoInput in = checked(a, &mission);  // the first plan's gates, at multiple 1
  std::optional<double> m;
  {
    nb::gil_scoped_release unlocked;
    m = qk::time_for_units(in, avail);
  }
  if (!m) refuse_with("estimate.kavrel.even_extremely_long_tests", units_int);
  if (*m == qk::kAnyLength) refuse_with("estimate.kavrel.units_suffice_at_any_length", units_int);
  in.multiple = *m;
  nb::float_ mult(*m);
  a.multiple = mult;
  return nb::make_tuple(mult, plan_record(a, in, mission, mult));
}

// ---- the views ----

nb::object r_floor_of(nb::handle plan) {
  nb::object quantity = plan.attr("quantity");
  if (equals_text(quantity, "blife")) return nb::float_(1.0 - real(plan.attr("percent"), "percent") / 100.0);
  if (equals_text(quantity, "scale")) {
    nb::object dist = plan.attr("dist");
    return nb::float_(equals_text(dist, "weibull") || equals_text(dist, "sev") ? kInvE : 0.5);
  }
  return plan.attr("target");
}

// The operating characteristic and the failure timeline are pass/fail views.
void refuse_mtbf(nb::handle plan) {
  if (equals_text(plan.attr("quantity"), "mtbf")) refuse("estimate.kavrel.mtbf_plan_has_no");
}

nb::list priced_trade(nb::handle plan, nb::handle c_unit, nb::handle c_hour) {
  const double cu = real(c_unit, "c_unit"), ch = real(c_hour, "c_hour");
  if (!(cu > 0.0 && cu < kInf) || !(ch >= 0.0 && ch < kInf)) refuse("estimate.kavrel.unit_cost_must_be");
  nb::object rows = qb::stable_items(plan.attr("trade"), "the plan's trade table must be a list of TradeRow");
  if (PySequence_Fast_GET_SIZE(rows.ptr()) == 0) refuse("estimate.kavrel.plan_has_no_trade");
  const double t = real(plan.attr("target_time"), "target_time");
  std::vector<PricedRowData> priced;
  for (nb::handle row : nb::borrow<nb::tuple>(rows)) {
    PricedRowData d;
    d.multiple = row.attr("multiple");
    d.n = row.attr("n");
    const double n = real(d.n, "n"), m = real(d.multiple, "multiple");
    d.unit_cost = n * cu;
    d.hours_cost = ((n * m) * t) * ch;
    d.total = d.unit_cost + d.hours_cost;
    priced.push_back(d);
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < priced.size(); ++i)
    if (priced[i].total < priced[best].total) best = i;
  priced[best].cheapest = true;
  nb::list out;
  for (const auto& d : priced) out.append(priced_row_record().to_py(d));
  return out;
}

nb::list oc_risks(nb::handle plan, nb::handle r_true) {
  refuse_mtbf(plan);
  const double r0 = real(r_floor_of(plan), "the plan's floor");
  std::vector<double> rs;
  if (r_true.is_none())
    rs = {r0, r0 + (1.0 - r0) * 0.5, r0 + (1.0 - r0) * 0.8, r0 + (1.0 - r0) * 0.95};
  else
    rs = qb::to_reals(r_true, "r_true");
  nb::list out;
  if (rs.empty()) return out;
  for (double r : rs) check_reliability(r);
  const qk::Family f = family_of(plan.attr("dist"));
  const double m = real(plan.attr("multiple"), "multiple"), sh = real(plan.attr("beta"), "beta");
  const double t = real(plan.attr("target_time"), "target_time");
  const double c = real(plan.attr("c_allowed"), "c_allowed"), n = real(plan.attr("n"), "n");
  // the plan is the caller's record: its values pass the plan's gates again
  survival_gates(f, m, sh, t);
  for (double r : rs) {
    const double p = qk::pass_probability(c, n, qk::survival_at_multiple(f, r, m, sh, t));
    out.append(nb::make_tuple(nb::float_(r), nb::float_(p)));
  }
  return out;
}

nb::list failure_timeline(nb::handle plan, nb::handle k) {
  refuse_mtbf(plan);
  const double r0 = real(r_floor_of(plan), "the plan's floor");
  const double t = real(plan.attr("target_time"), "target_time"), sh = real(plan.attr("beta"), "beta");
  // The law's shape divides the timeline's powers: 1/shape must be finite.
  if (!(sh > 0.0)) refuse("estimate.kavrel.must_be_positive");
  if (!std::isfinite(1.0 / sh)) refuse_with("estimate.kavrel.timeline_shape_too_small", nb::float_(sh));
  const double n = real(plan.attr("n"), "n");
  // k as an integer of any size: beyond 64 bits it asks for every unit
  if (!qb::is_int(k)) qb::to_int(k, "k");
  nb::object k_index = nb::steal(PyNumber_Index(k.ptr()));
  if (!k_index.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long kk = PyLong_AsLongLongAndOverflow(k_index.ptr(), &overflow);
  if (kk == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow) kk = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  // The law is pinned by the floor: it must lie strictly inside (0, 1).
  if (!(0.0 < r0 && r0 < 1.0)) refuse("estimate.kavrel.target_reliability_must_be");
  // rows i = 1 .. min(n, k), at most kMaxTimelineRows of them
  const double rows = n < static_cast<double>(kk) ? n : static_cast<double>(kk);
  if (rows > static_cast<double>(qk::kMaxTimelineRows))
    refuse_with("estimate.kavrel.timeline_too_many_rows", int_of(std::floor(rows)),
                nb::int_(qk::kMaxTimelineRows));
  // the plan is the caller's record: its mission time passes the plan's gate again
  if (!(t > 0.0 && t < kInf)) refuse("estimate.kavrel.mission_time_must_be");
  const qk::Family f = family_of(plan.attr("dist"));
  const qk::Timeline tl(f, r0, t, sh);
  nb::list out;
  qcore::InterruptCheck check;
  for (long long i = 1; static_cast<double>(i) <= rows; ++i) {
    check.poll();
    const double p = (static_cast<double>(i) - 0.3) / (n + 0.4);
    const double time = tl.quantile(p);
    // a time past the doubles (or a log family's time too small to hold) is
    // no time of the timeline
    if (!std::isfinite(time) || (!qk::data_axis(f) && time == 0.0))
      refuse_with("estimate.kavrel.timeline_beyond_range", nb::int_(i), nb::float_(sh));
    out.append(nb::make_tuple(nb::int_(i), nb::float_(p), nb::float_(time)));
  }
  return out;
}

nb::tuple beta_band(nb::handle quantity, nb::handle target, nb::handle target_time, nb::handle percent,
                    nb::handle conf, nb::handle c_allowed, nb::handle beta, nb::handle multiple,
                    nb::handle uncertainty, nb::handle dist) {
  const double u = real(uncertainty, "uncertainty");
  if (!(0.0 < u && u < 1.0)) refuse("estimate.kavrel.uncertainty_must_be_between");
  const double b = real(beta, "beta");
  nb::object n_at[2];
  const double shapes[2] = {b * (1.0 + u), b * (1.0 - u)};
  for (int i = 0; i < 2; ++i) {
    nb::float_ shape(shapes[i]);
    n_at[i] = demonstration_plan(quantity, target, target_time, percent, conf, c_allowed, shape, multiple, dist)
                  .attr("n");
  }
  return nb::make_tuple(n_at[0], n_at[1]);
}

}  // namespace

void register_demo(nb::module_& m) {
  nb::setattr(trade_row_record().define(m), "__doc__", nb::str(kavrel_docs::trade_row_class));
  nb::setattr(priced_row_record().define(m), "__doc__", nb::str(kavrel_docs::priced_row_class));
  nb::setattr(demo_plan_record().define(m), "__doc__", nb::str(kavrel_docs::demo_plan_class));
  m.def("demonstration_plan", &demonstration_plan, "quantity"_a.none(), "target"_a.none(),
        "target_time"_a.none() = 0.0, "percent"_a.none() = 10.0, "conf"_a.none() = 0.9, "c_allowed"_a.none() = 0,
        "beta"_a.none() = 1.0, "multiple"_a.none() = 1.0, "dist"_a.none() = "weibull",
        nb::sig(kavrel_docs::demonstration_plan_sig), kavrel_docs::demonstration_plan);
  m.def("survival_at_multiple", &survival_at_multiple, "dist"_a.none(), "r_mission"_a.none(), "mult"_a.none(),
        "shape"_a.none(), "t_mission"_a.none(), nb::sig(kavrel_docs::survival_sig), kavrel_docs::survival);
  m.def("_n_binomial", &n_binomial, "r_test"_a.none(), "conf"_a.none(), "c"_a.none(),
        "Smallest n with P(at most c failures among n | failure probability 1 - r_test) <= 1 - conf.");
  m.def("time_for_units", &time_for_units, "quantity"_a.none(), "target"_a.none(), "target_time"_a.none() = 0.0,
        "percent"_a.none() = 10.0, "conf"_a.none() = 0.9, "c_allowed"_a.none() = 0, "beta"_a.none() = 1.0,
        "n_avail"_a.none() = 10, "dist"_a.none() = "weibull", nb::sig(kavrel_docs::time_for_units_sig),
        kavrel_docs::time_for_units);
  m.def("priced_trade", qb::record_first("plan", "DemoPlan", &priced_trade), "plan"_a.none(), "c_unit"_a.none(), "c_hour"_a.none(),
        nb::sig(kavrel_docs::priced_trade_sig), kavrel_docs::priced_trade);
  m.def("r_floor_of", qb::record_first("plan", "DemoPlan", &r_floor_of), "plan"_a.none(), nb::sig(kavrel_docs::r_floor_sig), kavrel_docs::r_floor);
  m.def("oc_risks", qb::record_first("plan", "DemoPlan", &oc_risks), "plan"_a.none(), "r_true"_a.none() = nb::none(), nb::sig(kavrel_docs::oc_risks_sig),
        kavrel_docs::oc_risks);
  m.def("failure_timeline", qb::record_first("plan", "DemoPlan", &failure_timeline), "plan"_a.none(), "k"_a.none() = 3,
        nb::sig(kavrel_docs::failure_timeline_sig), kavrel_docs::failure_timeline);
  m.def("beta_band", &beta_band, "quantity"_a.none(), "target"_a.none(), "target_time"_a.none(), "percent"_a.none(),
        "conf"_a.none(), "c_allowed"_a.none(), "beta"_a.none(), "multiple"_a.none(), "uncertainty"_a.none() = 0.2,
        "dist"_a.none() = "weibull", nb::sig(kavrel_docs::beta_band_sig), kavrel_docs::beta_band);
}

}  // namespace kavrel_bind
