// The reader of inspection readings, the estimation helpers and fit_felgor:
// argument conversion, the algorithms of qcore::degradation::gamma with the
// GIL released, then the record.
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "bind/life_data.hpp"
#include "bind/py_values.hpp"
#include "bind/readings.hpp"
#include "bind/reals_view.hpp"
#include "bind/unpack.hpp"
#include "qcore/numerics/special.hpp"
#include "quorvel/estimate/felgor_bind.hpp"
#include "quorvel/estimate/felgor_docs.hpp"
#include "qcore/interrupt.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gp = qcore::degradation::gamma;
namespace dg = qcore::degradation;

namespace felgor_bind {

namespace {

// Needs the GIL, since it creates a Python tuple. It returns a general object so that result_to_py
// can choose between it and None for ci_beta.
nb::object pair_of(std::pair<double, double> p) { return nb::make_tuple(p.first, p.second); }

// What one pass over the readings leaves behind. inc and last feed the fit, while times and paths
// go back to the caller in the record. The size of last also serves as the number of units when
// default names are made.
struct Read {
  std::vector<double> times;
  nb::list paths;
  dg::Increments inc;
  std::vector<gp::Reader::Last> last;
};

// Reads in a fixed order: the times build the reader, read_paths_into feeds it the paths, and
// finish() then yields the increments, so it must come after the paths. Faulty times are therefore
// reported before any path is looked at.
Read read_fleet(nb::handle times, nb::handle paths) {
  Read r;
  gp::Reader reader(qb::to_reals(times, "times"));
  r.paths = qb::read_paths_into(reader, paths);
  r.inc = reader.finish();
  r.last = reader.last();
  r.times = reader.times();
  return r;
}

nb::tuple increments(nb::handle times, nb::handle paths) {
  // r is a local copy, so its three vectors can be moved into the arrays; they must not be read
  // after that.
  Read r = read_fleet(times, paths);
  return nb::make_tuple(qb::float_array(std::move(r.inc.t_prev)), qb::float_array(std::move(r.inc.t_curr)),
                        qb::float_array(std::move(r.inc.dx)));
}

// Gaps and increments of equal length, as the private helpers take them.
struct Pairs {
  std::vector<double> gaps, dx;
};
// The algorithms get two bare pointers and one length, taken from dx. Without the length check, 2
// gaps with 3 increments would be read past the end of the gaps; here they are refused with both
// counts in the message.
Pairs pairs_of(nb::handle gaps, nb::handle dx) {
  Pairs p{qb::to_reals(gaps, "gaps"), qb::to_reals(dx, "increments")};
  if (p.gaps.size() != p.dx.size())
    throw qcore::ValueError("gaps and increments must have the same length (" + std::to_string(p.gaps.size()) +
                            " and " + std::to_string(p.dx.size()) + ")");
  return p;
}

nb::tuple moment_start(nb::handle gaps, nb::handle dx) {
  Pairs p = pairs_of(gaps, dx);
  // Two empty inputs pass pairs_of, because their lengths agree, so the empty case has to be
  // refused here.
  if (p.dx.empty()) throw qcore::ValueError("the moment start needs at least one increment");
  gp::Moments m = gp::moment_start(p.gaps.data(), p.dx.data(), p.dx.size());
  return nb::make_tuple(m.v_mom, m.u_mom, m.xbar, m.s2, m.equal_dt);
}

// Returns a std::tuple rather than a Python one because the GIL is still released when the return
// value is built. nanobind converts it after the function has returned, when the guard is gone and
// the GIL is held again.
std::tuple<double, double> fit_mle(nb::handle gaps, nb::handle dx) {
  Pairs p = pairs_of(gaps, dx);
  // Runs while the GIL is still held, the same order as in fit_felgor.
  qcore::sf::filled();
  nb::gil_scoped_release unlocked;
  gp::Estimate e = gp::fit_mle(gp::groups_of(p.gaps.data(), p.dx.data(), p.dx.size()));
  return {e.v, e.u};
}

double loglik(nb::handle v, nb::handle u, nb::handle gaps, nb::handle dx) {
  // v and u are converted before the pairs, so a bad parameter is reported ahead of a bad gap or
  // increment. Unlike fit_mle, this function keeps the GIL throughout.
  const double vv = qb::to_real(v, "v"), uu = qb::to_real(u, "u");
  Pairs p = pairs_of(gaps, dx);
  return gp::loglik(vv, uu, gp::groups_of(p.gaps.data(), p.dx.data(), p.dx.size()));
}

// NotApplicable leaves the switch and ends at "n/a". A new mode without a case of its own would
// come out the same way.
nb::object weight_mode_text(gp::WeightMode mode) {
  switch (mode) {
    case gp::WeightMode::Manual:
      return qb::tx("output.report.manual");
    case gp::WeightMode::Auto:
      return qb::tx("estimate.felgor.auto_precision");
    case gp::WeightMode::Fallback:
      return qb::tx("estimate.felgor.fallback_no_fisher");
    case gp::WeightMode::NotApplicable:
      break;
  }
  return nb::str("n/a");
}

// Fills the record in two stages: first what holds for any unit, with None or an empty list for
// the optional parts, then the rates, life percentiles and history, if the threshold has not been
// exceeded. For an exceeded unit those later fields keep what the first stage or RulData itself
// gave them.
nb::object rul_to_py(const gp::Rul& r, nb::handle rul_label, nb::handle insp_risk) {
  RulData d;
  d.x0 = r.x0;
  d.t0 = r.t0;
  d.margin = r.margin;
  d.ladder = qb::triple_rows(r.ladder);
  d.weight_mode = weight_mode_text(r.mode);
  d.exceeded = r.exceeded;
  d.next_inspection = nb::none();
  d.insp_risk = nb::none();
  d.var_own = d.var_fleet = nb::none();
  d.history = nb::list();
  // An empty label counts as no label, and one of the two default texts is used. This relies on
  // fit_felgor having passed the label through text_of: for an object that is not a str,
  // PyUnicode_GetLength returns -1 and leaves a Python exception set.
  const bool labelled = !rul_label.is_none() && PyUnicode_GetLength(rul_label.ptr()) > 0;
  if (labelled)
    d.label = nb::borrow(rul_label);
  else if (r.exceeded || !r.from_history)
    d.label = qb::tx("estimate.felgor.manual_x_t_entry");
  else
    d.label = qb::tx("estimate.felgor.this_unit");
  if (!r.exceeded) {
    d.rate_own = r.rate_own;
    d.rate_post = r.rate_post;
    d.v_post = r.v_post;
    d.u_margin = r.u_margin;
    d.weight = r.weight;
    d.b10 = r.b10;
    d.median = r.median;
    d.b90 = r.b90;
    d.next_inspection = qb::opt_float(r.next_inspection);
    d.insp_risk = nb::borrow(insp_risk);
    d.beta = r.beta;
    d.var_own = qb::opt_float(r.var_own);
    d.var_fleet = qb::opt_float(r.var_fleet);
    for (const auto& h : r.history) d.history.attr("append")(nb::make_tuple(h[0], h[1], h[2], h[3], h[4]));
  }
  return rul_record().to_py(d);
}

// Borrowed handles to the caller's arguments, valid for the duration of the fit_felgor call. The
// struct is filled by position and all members have one type, so a changed order here would
// compile and silently swap values, for example cp and cf.
struct Args {
  nb::handle target_r, cp, cf, insp_risk, insp_period, rul_label;
};

// Builds the Python record from the C++ result and must run with the GIL held. Threshold, level,
// target and costs are taken from the caller's own objects, not from the converted doubles, so a
// threshold given as the int 10 is passed on as 10 and not as 10.0.
nb::object result_to_py(const gp::Fit& f, const Read& r, nb::handle d_threshold, nb::handle ci, nb::list names,
                        const Args& a) {
  ResultData d;
  d.v = f.v;
  d.u = f.u;
  d.ci_v = pair_of(f.ci_v);
  d.ci_u = pair_of(f.ci_u);
  d.v_mom = f.v_mom;
  d.u_mom = f.u_mom;
  d.loglik = f.loglik;
  d.loglik_mom = f.loglik_mom;
  d.n_units = f.n_units;
  d.n_increments = f.n_increments;
  d.xbar = f.xbar;
  d.s2 = f.s2;
  d.equal_dt = f.equal_dt;
  d.d_threshold = nb::borrow(d_threshold);
  d.mean_rate = f.mean_rate;
  d.mean_life = f.mean_life;
  d.times = qb::to_pylist(r.times);
  d.paths = r.paths;
  d.unit_names = names;
  d.t_star = qb::opt_float(f.t_star);
  d.target_r = f.target_r ? nb::borrow(a.target_r) : nb::none();
  d.r_ladder = qb::triple_rows(f.ladder);
  d.rul = nb::none();
  d.cost = nb::none();
  d.ci_level = nb::borrow(ci);
  // The covariance becomes a list of two-element lists, or None when the fit gave none.
  if (f.cov) {
    nb::list c;
    for (const auto& row : *f.cov) {
      nb::list rr;
      rr.append(row[0]);
      rr.append(row[1]);
      c.append(rr);
    }
    d.cov = c;
  } else {
    d.cov = nb::none();
  }
  d.t_star_lower = qb::opt_float(f.t_star_lower);
  d.beta = f.beta;
  d.beta_hat = qb::opt_float(f.beta_hat);
  d.ci_beta = f.ci_beta ? nb::object(pair_of(*f.ci_beta)) : nb::none();
  d.lr_stat = qb::opt_float(f.lr_stat);
  d.lr_p = qb::opt_float(f.lr_p);
  d.accelerated = f.accelerated;
  d.loglik_linear = f.loglik_linear;
  d.trend_msg = f.trend_computed ? nb::none() : qb::tx("estimate.felgor.trend_test_not_computed");
  nb::list projections;
  for (const gp::Projection& p : f.projections) {
    // p.unit is an index into names, so the list must keep the order in which the units were read.
    ProjectionData pd{names[p.unit], p.t_last, p.x_last, p.rate, p.t_cross, p.remaining};
    projections.append(projection_record().to_py(pd));
  }
  d.projections = projections;
  nb::list warnings;
  if (f.fisher_failed) warnings.append(qb::tx("estimate.felgor.fisher_bounds_not_available"));
  if (f.lower_below_target)
    warnings.append(qb::tx("estimate.felgor.lower_bound_below_target").attr("format")(a.target_r));
  // d.warnings refers to the same Python list as the local variable, so the messages appended
  // further down still reach the record. Replacing the local list after this point would lose
  // them.
  d.warnings = warnings;
  if (f.rul) d.rul = rul_to_py(*f.rul, a.rul_label, a.insp_risk);
  if (f.inspection) {
    nb::list rows;
    for (const auto& [k, t, rel] : f.inspection->rows) rows.append(nb::make_tuple(k, t, rel));
    d.inspection = inspection_record().to_py(
        InspectionData{nb::borrow(a.insp_risk), rows, f.inspection->end_age, f.inspection->truncated});
  } else {
    d.inspection = nb::none();
  }
  if (f.condition) {
    nb::list rows;
    for (const auto& [age, x] : f.condition->rows) rows.append(nb::make_tuple(qb::opt_float(age), qb::opt_float(x)));
    d.condition = condition_record().to_py(
        ConditionData{nb::borrow(a.insp_period), nb::borrow(a.insp_risk), rows, f.condition->age_dependent});
    if (f.condition->at_threshold)
      warnings.append(qb::tx("estimate.felgor.rule_at_the_threshold").attr("format")(a.insp_period, a.insp_risk));
  } else {
    d.condition = nb::none();
  }
  if (f.cost) {
    const gp::Cost& c = *f.cost;
    CostData cd;
    cd.t_star = qb::opt_float(c.t_star);
    cd.g_star = qb::opt_float(c.g_star);
    cd.cp = nb::borrow(a.cp);
    cd.cf = nb::borrow(a.cf);
    // The curve is a pair of parallel lists, ages first and cost rates second, not a list of
    // points.
    cd.curve = nb::make_tuple(qb::to_pylist(c.ages), qb::to_pylist(c.g));
    cd.g_at_target = qb::opt_float(c.g_at_target);
    cd.target_age = qb::opt_float(c.target_age);
    cd.t_star_cons = qb::opt_float(c.t_star_cons);
    cd.g_star_cons = qb::opt_float(c.g_star_cons);
    d.cost = cost_record().to_py(cd);
    // The message quotes the last age of the curve, so ages must not be empty when pays is false.
    if (!c.pays)
      warnings.append(
          qb::tx("estimate.felgor.replacement_does_not_pay").attr("format")(c.ages.back(), c.run_to_failure));
  }
  return result_record().to_py(d);
}

// The unit's own (age, reading) pairs: a text, or anything that is not a
// sequence of pairs, is a TypeError (a row of another length a ValueError)
// naming rul_history and the row.
std::vector<std::pair<double, double>> history_of(nb::handle h) {
  std::vector<std::pair<double, double>> out;
  // None and an empty sequence give the same result, an empty history.
  if (h.is_none()) return out;
  // items must stay alive through the loop, because the PySequence_Fast macros hand out borrowed
  // references into it.
  nb::object items = qb::sequence_items(h, "rul_history", "(age, reading) pairs");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  qcore::InterruptCheck ic;  // rows of a numpy array take microseconds each
  for (Py_ssize_t i = 0; i < n; ++i) {
    ic.poll();
    const std::vector<nb::object> pair =
        qb::unpack_exact(PySequence_Fast_GET_ITEM(items.ptr(), i), 2, "rul_history", i, "(age, reading)");
    const double a = qb::to_real(pair[0], "rul_history age");
    const double b = qb::to_real(pair[1], "rul_history reading");
    out.emplace_back(a, b);
  }
  return out;
}

// Converts all options first, then reads the fleet, runs the algorithm on plain C++ data and
// finally builds the record. A wrong option is thus reported before the readings are touched,
// however large they are.
nb::object fit_felgor(nb::handle times, nb::handle paths, nb::handle d_threshold, nb::handle ci, nb::handle target_r,
                      nb::handle x0, nb::handle t0, nb::handle own_weight, nb::handle rul_history, nb::handle cp,
                      nb::handle cf, nb::handle insp_risk, nb::handle insp_period, nb::handle unit_names,
                      nb::handle rul_label) {
  gp::Options opt;
  opt.d_threshold = qb::measure(d_threshold, "d_threshold");
  opt.ci = qb::measure(ci, "ci");
  // Checked before the optional arguments are converted, so an invalid threshold or level is
  // reported ahead of, say, an x0 of the wrong type.
  gp::check_scalars(opt.d_threshold, opt.ci);
  opt.target_r = qb::opt_measure(target_r, "target_r");
  opt.x0 = qb::opt_measure(x0, "x0");
  opt.t0 = qb::opt_measure(t0, "t0");
  opt.own_weight = qb::opt_measure(own_weight, "own_weight");
  opt.cp = qb::opt_measure(cp, "cp");
  opt.cf = qb::opt_measure(cf, "cf");
  opt.insp_risk = qb::opt_measure(insp_risk, "insp_risk");
  opt.insp_period = qb::opt_measure(insp_period, "insp_period");
  // The returned text is dropped; the call is made for its check of the argument, on which
  // rul_to_py relies when it measures the label.
  if (!rul_label.is_none()) qb::text_of(rul_label, "rul_label");
  opt.rul_history = history_of(rul_history);

  Read r = read_fleet(times, paths);
  nb::list names = qb::unit_names_or_default(unit_names, r.last.size());
  // Counted here because nb::len works on a Python object and needs the GIL, which is released
  // around the fit.
  const std::size_t n_named = static_cast<std::size_t>(nb::len(names));
  qcore::sf::filled();
  // Declared outside the block so that it outlives the guard. The closing brace takes the GIL back
  // before result_to_py creates Python objects.
  gp::Fit f;
  {
    nb::gil_scoped_release unlocked;
    // Reads inc and last, which are C++ data. r.paths is a Python list and must not be touched
    // inside this block.
    f = gp::fit(r.inc, r.last, n_named, opt);
  }
  return result_to_py(f, r, d_threshold, ci, names,
                      Args{target_r, cp, cf, insp_risk, insp_period, rul_label});
}

}  // namespace

void register_fit(nb::module_& m) {
  m.def("_increments", &increments, "times"_a, "paths"_a,
        nb::sig("def _increments(times: collections.abc.Sequence[float], "
                "paths: collections.abc.Sequence[collections.abc.Sequence[float | None]]) -> "
                "tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]"),
        "The fleet's increments (t_prev, t_curr, dx) as float64 arrays, after the reader's gates.");
  m.def("_moment_start", &moment_start, "gaps"_a, "increments"_a,
        nb::sig("def _moment_start(gaps: collections.abc.Sequence[float], "
                "increments: collections.abc.Sequence[float]) -> tuple[float, float, float, float, bool]"),
        "Method-of-moments start (v_mom, u_mom, xbar, s2, equal_dt) of gaps and increments.");
  m.def("_fit_mle", &fit_mle, "gaps"_a, "increments"_a,
        nb::sig("def _fit_mle(gaps: collections.abc.Sequence[float], "
                "increments: collections.abc.Sequence[float]) -> tuple[float, float]"),
        "Profile maximum-likelihood estimate (v, u) of gamma increments over the given gaps.");
  m.def("_loglik", &loglik, "v"_a, "u"_a, "gaps"_a, "increments"_a,
        nb::sig("def _loglik(v: float, u: float, gaps: collections.abc.Sequence[float], "
                "increments: collections.abc.Sequence[float]) -> float"),
        "Sum of the gamma log-densities of the increments (shape v * gap, rate u).");
  // The arguments marked none() let None through to opt_measure, history_of and the label check,
  // which treat it as not given. The signature text is supplied separately in felgor_docs, so a
  // default changed here, such as the 0.95, must be changed there too.
  m.def("fit_felgor", &fit_felgor, "times"_a, "paths"_a, "d_threshold"_a, "ci"_a = 0.95,
        "target_r"_a.none() = nb::none(), "x0"_a.none() = nb::none(), "t0"_a.none() = nb::none(),
        "own_weight"_a.none() = nb::none(), "rul_history"_a.none() = nb::none(), "cp"_a.none() = nb::none(),
        "cf"_a.none() = nb::none(), "insp_risk"_a.none() = nb::none(), "insp_period"_a.none() = nb::none(),
        "unit_names"_a.none() = nb::none(), "rul_label"_a.none() = nb::none(), nb::sig(felgor_docs::fit_felgor_sig),
        felgor_docs::fit_felgor);
}

}  // namespace felgor_bind
