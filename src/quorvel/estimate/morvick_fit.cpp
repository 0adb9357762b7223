// The first-passage law, the reader and fit_morvick: argument conversion, the
// algorithms of qcore::degradation::wiener with the GIL released, then the
// record.
#include <nanobind/stl/tuple.h>

#include "bind/life_data.hpp"
#include "bind/py_values.hpp"
#include "bind/readings.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/estimate/morvick_bind.hpp"
#include "quorvel/estimate/morvick_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace wn = qcore::degradation::wiener;
namespace dg = qcore::degradation;

namespace morvick_bind {

namespace {


// The arguments arrive as Python handles and are converted one by one under their own names, so
// that a conversion error can say which was wrong. t is already a wear-clock span: with beta = 2,
// an age of 3 has to be passed as 9.
double ig_cdf(nb::handle t, nb::handle nu, nb::handle sigma, nb::handle d) {
  return wn::ig_cdf(qb::to_real(t, "t"), qb::to_real(nu, "nu"), qb::to_real(sigma, "sigma"), qb::to_real(d, "d"));
}

// Holds one fleet in two forms: paths goes back to the caller in the result, while the C++ members
// feed the fit and can be used without the GIL.
struct Read {
  std::vector<double> times;
  nb::list paths;
  dg::Increments inc;
  std::vector<wn::Reader::Unit> units;
};

// d_threshold only marks each unit's first reading at or above it.
Read read_fleet(nb::handle times, nb::handle paths, double d_threshold) {
  // The reader is stateful, so the order matters: read_paths_into fills it, finish gives the
  // increments, and units and times are taken from it afterwards.
  Read r;
  wn::Reader reader(qb::to_reals(times, "times"), d_threshold);
  r.paths = qb::read_paths_into(reader, paths);
  r.inc = reader.finish();
  r.units = reader.units();
  r.times = reader.times();
  return r;
}

nb::tuple increments(nb::handle times, nb::handle paths) {
  // There is no threshold here, and no finite reading reaches infinity, so no unit is marked as
  // having crossed.
  Read r = read_fleet(times, paths, qcore::py::inf);
  const long long neg = r.inc.negative;
  return nb::make_tuple(qb::float_array(std::move(r.inc.t_prev)), qb::float_array(std::move(r.inc.t_curr)),
                        qb::float_array(std::move(r.inc.dx)), neg);
}

// The caller's own objects, borrowed without ownership and valid during the call. They are kept
// beside the converted doubles so that the result gives back what was passed: a threshold of 10
// stays the int 10.
struct Args {
  nb::handle d_threshold, ci, target_r, x0, cp, cf, insp_risk, lead_time, rul_label;
};

// Builds the Python record from the finished fit. It creates Python objects throughout, so the GIL
// must be held. Each optional answer becomes a record of its own first and is then stored in a
// field of the result.
nb::object result_to_py(const wn::Fit& f, const Read& r, nb::list names, const Args& a) {
  ResultData d;
  d.nu = f.nu;
  d.sigma = f.sigma;
  d.ci_nu = nb::make_tuple(f.ci_nu.first, f.ci_nu.second);
  d.ci_sigma = nb::make_tuple(f.ci_sigma.first, f.ci_sigma.second);
  d.se_nu = f.se_nu;
  d.se_sigma = f.se_sigma;
  d.n_units = f.n_units;
  d.n_increments = f.n_increments;
  d.neg_increments = f.neg_increments;
  d.d_threshold = nb::borrow(a.d_threshold);
  d.mean_life = f.mean_life;
  d.times = qb::to_pylist(r.times);
  d.paths = r.paths;
  d.unit_names = names;
  d.ci_level = nb::borrow(a.ci);
  d.t_star = qb::opt_float(f.t_star);
  d.t_star_lower = qb::opt_float(f.t_star_lower);
  // The fit's own optional decides whether there was a target; the value stored is still the
  // caller's object.
  d.target_r = f.target_r ? nb::borrow(a.target_r) : nb::none();
  d.r_ladder = qb::triple_rows(f.ladder);
  // A default nb::object holds a null pointer, not None, so these fields need a real None before
  // the blocks below replace those that have an answer.
  d.rul = d.cost = d.schedule = d.alarm = nb::none();
  if (f.rul) {
    const wn::Rul& u = *f.rul;
    RulData rd;
    rd.x0 = nb::borrow(a.x0);
    rd.t0 = u.t0;
    rd.margin = u.margin;
    rd.b10 = u.b10;
    rd.median = u.median;
    rd.b90 = u.b90;
    rd.ladder = qb::triple_rows(u.ladder);
    // PyUnicode_GetLength needs a str, which is why fit_morvick passes the label through text_of
    // beforehand. An empty label is treated like none.
    const bool labelled = !a.rul_label.is_none() && PyUnicode_GetLength(a.rul_label.ptr()) > 0;
    rd.name = labelled ? nb::borrow(a.rul_label) : qb::tx("estimate.morvick.manual_entry");
    rd.exceeded = u.exceeded;
    rd.next_inspection = qb::opt_float(u.next_inspection);
    // Once the reading has reached the threshold there is no gap left to budget for, so the risk
    // is dropped even if it was given.
    rd.insp_risk = u.exceeded ? nb::none() : nb::borrow(a.insp_risk);
    d.rul = rul_record().to_py(rd);
  }
  if (f.cost) {
    const wn::Cost& c = *f.cost;
    CostData cd;
    cd.t_star = qb::opt_float(c.t_star);
    cd.g_star = qb::opt_float(c.g_star);
    cd.t_star_cons = qb::opt_float(c.t_star_cons);
    cd.g_star_cons = qb::opt_float(c.g_star_cons);
    cd.cp = nb::borrow(a.cp);
    cd.cf = nb::borrow(a.cf);
    cd.curve = nb::make_tuple(qb::to_pylist(c.ages), qb::to_pylist(c.g));
    cd.g_at_target = qb::opt_float(c.g_at_target);
    cd.target_age = qb::opt_float(c.target_age);
    d.cost = cost_record().to_py(cd);
  }
  if (f.schedule) {
    nb::list rows;
    for (const auto& [t, rel] : f.schedule->rows) rows.append(nb::make_tuple(t, rel));
    d.schedule = schedule_record().to_py(ScheduleData{nb::borrow(a.insp_risk), rows, f.schedule->end_age});
  }
  if (f.alarm) {
    const wn::Alarm& al = *f.alarm;
    // The braces fill AlarmData by position, and its first four fields share one type, so swapping
    // two of them would still compile.
    d.alarm = alarm_record().to_py(AlarmData{nb::borrow(a.lead_time), nb::borrow(a.ci), qb::opt_float(al.x_alarm),
                                             qb::opt_float(al.margin), al.fresh, al.achievable});
  }
  nb::list projections;
  for (const wn::Projection& p : f.projections) {
    // p.unit is the unit's index in the input, not its place in this list, so the name stays right
    // when projections come sorted by crossing age.
    ProjectionData pd{names[p.unit], p.t_last, p.x_last, p.rate, qb::opt_float(p.t_cross), qb::opt_float(p.remaining)};
    projections.append(projection_record().to_py(pd));
  }
  d.projections = projections;
  d.beta = f.beta;
  d.beta_hat = qb::opt_float(f.beta_hat);
  // The cast gives both arms of the conditional the same type, nb::object.
  d.ci_beta = f.ci_beta ? nb::object(nb::make_tuple(f.ci_beta->first, f.ci_beta->second)) : nb::none();
  d.lr_stat = qb::opt_float(f.lr_stat);
  d.lr_p = qb::opt_float(f.lr_p);
  d.accelerated = f.accelerated;
  d.trend_msg = f.trend_computed ? nb::none() : qb::tx("estimate.morvick.drift_trend_test_not");
  nb::list warnings;
  if (f.drift_warning)
    warnings.append(qb::tx("estimate.morvick.drift_not_established_g").attr("format")(f.nu, f.se_nu));
  if (f.no_lower_time) {
    // As the age goes to 0, ln F falls like -D^2 / (2 sigma^2 tau) while its
    // delta-method standard error, from se_sigma = sigma / sqrt(2 n), is
    // sqrt(2 / n) times as large: the one-sided lower bound tends to 1 only
    // when z sqrt(2 / n) < 1, that is with more than 2 z^2 increments.
    const double z = wn::z_one(f.ci), needed = 2.0 * z * z;
    // At ci = 0.95, z is 1.645 and needed is 5.41: 5 increments get the caution about too few,
    // while 6 get the general one.
    if (static_cast<double>(f.n_increments) <= needed)
      warnings.append(qb::tx("estimate.morvick.no_lower_time_few_increments")
                          .attr("format")(f.n_increments, f.ci, needed, *f.target_r));
    else
      warnings.append(qb::tx("estimate.morvick.no_lower_time").attr("format")(f.ci, *f.target_r));
  }
  // The lead time is formatted from the caller's object and so reads as it was typed; 1.0 - f.ci
  // is the risk allowed, about 0.05 at ci = 0.95.
  if (f.alarm && f.alarm->at_threshold)
    warnings.append(qb::tx("estimate.morvick.alarm_at_the_threshold").attr("format")(a.lead_time, 1.0 - f.ci));
  if (f.cost && !f.cost->pays)
    warnings.append(qb::tx("estimate.morvick.replacement_does_not_pay")
                        .attr("format")(f.cost->ages.back(), f.cost->run_to_failure));
  d.warnings = warnings;
  return result_record().to_py(d);
}

// Converts, fits and packs in three stages, with Python touched only in the first and last.
nb::object fit_morvick(nb::handle times, nb::handle paths, nb::handle d_threshold, nb::handle ci, nb::handle target_r,
                       nb::handle x0, nb::handle t0, nb::handle cp, nb::handle cf, nb::handle insp_risk,
                       nb::handle lead_time, nb::handle rul_label, nb::handle unit_names) {
  wn::Options opt;
  opt.d_threshold = qb::measure(d_threshold, "d_threshold");
  opt.ci = qb::measure(ci, "ci");
  // Threshold and confidence are checked before the other arguments are converted, so a bad ci is
  // reported ahead of a bad target_r.
  wn::check_scalars(opt.d_threshold, opt.ci);
  opt.target_r = qb::opt_measure(target_r, "target_r");
  opt.x0 = qb::opt_measure(x0, "x0");
  opt.t0 = qb::opt_measure(t0, "t0");
  opt.cp = qb::opt_measure(cp, "cp");
  opt.cf = qb::opt_measure(cf, "cf");
  opt.insp_risk = qb::opt_measure(insp_risk, "insp_risk");
  opt.lead_time = qb::opt_measure(lead_time, "lead_time");
  // The returned text is not used; the call is there for its check, so a wrong label fails before
  // any fitting.
  if (!rul_label.is_none()) qb::text_of(rul_label, "rul_label");

  Read r = read_fleet(times, paths, opt.d_threshold);
  nb::list names = qb::unit_names_or_default(unit_names, r.units.size());
  // Counted here because nb::len works on a Python list and the fit below runs without the GIL.
  const std::size_t n_named = static_cast<std::size_t>(nb::len(names));
  qcore::sf::filled();
  wn::Fit f;
  {
    // Only C++ values may be used in this block; r.paths and names are Python objects. The lock is
    // taken back at the closing brace, also when fit throws, so f is declared outside and packed
    // afterwards.
    nb::gil_scoped_release unlocked;
    f = wn::fit(r.inc, r.units, n_named, opt);
  }
  return result_to_py(f, r, names, Args{d_threshold, ci, target_r, x0, cp, cf, insp_risk, lead_time, rul_label});
}

}  // namespace

void register_fit(nb::module_& m) {
  m.def("_ig_cdf", &ig_cdf, "t"_a, "nu"_a, "sigma"_a, "d"_a,
        nb::sig("def _ig_cdf(t: float, nu: float, sigma: float, d: float) -> float"),
        "First-passage probability of d within the wear-clock span t (inverse-Gaussian cdf).");
  m.def("_increments", &increments, "times"_a, "paths"_a,
        nb::sig("def _increments(times: collections.abc.Sequence[float], "
                "paths: collections.abc.Sequence[collections.abc.Sequence[float | None]]) -> "
                "tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray, int]"),
        "The fleet's increments (start ages, end ages, changes) and the count of negative changes.");
  // Arguments marked .none() accept an explicit None as "not asked for"; nanobind refuses None for
  // the other four. Names, order and defaults must match fit_morvick_sig.
  m.def("fit_morvick", &fit_morvick, "times"_a, "paths"_a, "d_threshold"_a, "ci"_a = 0.95,
        "target_r"_a.none() = nb::none(), "x0"_a.none() = nb::none(), "t0"_a.none() = nb::none(),
        "cp"_a.none() = nb::none(), "cf"_a.none() = nb::none(), "insp_risk"_a.none() = nb::none(),
        "lead_time"_a.none() = nb::none(), "rul_label"_a.none() = nb::none(), "unit_names"_a.none() = nb::none(),
        nb::sig(morvick_docs::fit_morvick_sig), morvick_docs::fit_morvick);
}

}  // namespace morvick_bind
