// quorvel.core.jovanti: the life-cycle cost of a fleet over a horizon. Five
// traced component rows (acquisition, corrective or corrective-plus-
// preventive arm, spares, downtime, salvage), the roll-up, the shares of the
// gross, the cumulative curve and the identity layer that proves the
// arithmetic. The renewal function, the maintenance table and the spares
// optimiser are reached through their own C++ (bind/life_law, bind/spares),
// so that every shared number is the very same double.
#include <cmath>

#include "bind/bind.hpp"
#include "bind/life_law.hpp"
#include "bind/maintenance_records.hpp"
#include "bind/records.hpp"
#include "bind/spares.hpp"
#include "qcore/cost/lifecycle.hpp"
#include "qcore/cost/spares.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/core/jovanti_bind.hpp"
#include "quorvel/core/jovanti_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cost = qcore::cost;
using namespace jovanti_bind;

namespace {

// Each field keeps the Python object as it was given, so building a JovantiInput checks nothing;
// compute_jovanti converts and checks the values when it reads them. That is why a field of a
// component that is off can hold an unpriceable value.
struct InputData {
  nb::object label, model, m, horizon, policy, tau, c_rep, c_pm, acq, install, salvage, downtime_on, h_dt, c_dt,
      spares_on, c_hold, c_short, s_user;
};

struct ResultData {
  nb::object rows, total, gross, per_machine, per_machine_hour, curve, identities, spares, route, policy, mu_h, n_fail,
      pm_row, i2, i1_dominant, gamma_shift, small_fleet, w01, w05, i3_fires, i4_fires, model_label;
};

// The record is a function-local static: it is built on the first call and every later call gets
// the same object. The first four members have no default, and reference_input passes them by
// position, so their order matters.
qb::Record<InputData>& input_record() {
  using R = InputData;
  static qb::Record<R> rec("JovantiInput", {
                                               qb::member("label", &R::label),
                                               qb::member("model", &R::model),
                                               qb::member("m", &R::m),
                                               qb::member("horizon", &R::horizon),
                                               qb::member("policy", &R::policy, qb::dflt("rtf")),
                                               qb::member("tau", &R::tau, qb::dflt_none()),
                                               qb::member("c_rep", &R::c_rep, qb::dflt(0.0)),
                                               qb::member("c_pm", &R::c_pm, qb::dflt_none()),
                                               qb::member("acq", &R::acq, qb::dflt(0.0)),
                                               qb::member("install", &R::install, qb::dflt(0.0)),
                                               qb::member("salvage", &R::salvage, qb::dflt(0.0)),
                                               qb::member("downtime_on", &R::downtime_on, qb::dflt(false)),
                                               qb::member("h_dt", &R::h_dt, qb::dflt(0.0)),
                                               qb::member("c_dt", &R::c_dt, qb::dflt(0.0)),
                                               qb::member("spares_on", &R::spares_on, qb::dflt(false)),
                                               qb::member("c_hold", &R::c_hold, qb::dflt_none()),
                                               qb::member("c_short", &R::c_short, qb::dflt_none()),
                                               qb::member("s_user", &R::s_user, qb::dflt_none()),
                                           });
  return rec;
}

// The member names here are the attribute names Python sees. compute_jovanti fills a ResultData
// and converts it through this record as its last step.
qb::Record<ResultData>& result_record() {
  using R = ResultData;
  static qb::Record<R> rec("JovantiResult", {
                                                qb::member("rows", &R::rows),
                                                qb::member("total", &R::total),
                                                qb::member("gross", &R::gross),
                                                qb::member("per_machine", &R::per_machine),
                                                qb::member("per_machine_hour", &R::per_machine_hour),
                                                qb::member("curve", &R::curve),
                                                qb::member("identities", &R::identities),
                                                qb::member("spares", &R::spares),
                                                qb::member("route", &R::route),
                                                qb::member("policy", &R::policy),
                                                qb::member("mu_h", &R::mu_h),
                                                qb::member("n_fail", &R::n_fail),
                                                qb::member("pm_row", &R::pm_row),
                                                qb::member("i2", &R::i2),
                                                qb::member("i1_dominant", &R::i1_dominant),
                                                qb::member("gamma_shift", &R::gamma_shift),
                                                qb::member("small_fleet", &R::small_fleet),
                                                qb::member("w01", &R::w01),
                                                qb::member("w05", &R::w05),
                                                qb::member("i3_fires", &R::i3_fires),
                                                qb::member("i4_fires", &R::i4_fires),
                                                qb::member("model_label", &R::model_label),
                                            });
  return rec;
}

qb::Record<SparesInfoData>& spares_info_record() {
  using R = SparesInfoData;
  static qb::Record<R> rec("SparesInfo", {
                                             qb::member("s", &R::s),
                                             qb::member("s_source", &R::s_source),
                                             qb::member("service", &R::service),
                                             qb::member("e_short", &R::e_short),
                                             qb::member("holding", &R::holding),
                                             qb::member("shortage", &R::shortage),
                                             qb::member("cost", &R::cost),
                                         });
  return rec;
}

qb::Record<I2InfoData>& i2_info_record() {
  using R = I2InfoData;
  static qb::Record<R> rec("I2Info", {
                                         qb::member("rate_tau", &R::rate_tau),
                                         qb::member("rate_rtf", &R::rate_rtf),
                                         qb::member("saving", &R::saving),
                                         qb::member("tau_star", &R::tau_star),
                                         qb::member("advice_fires", &R::advice_fires),
                                     });
  return rec;
}

// Module constants, kept for the process lifetime (handles: never released).
struct Constants {
  // All of these are null until the module's init body fills them, so no gate may run before that.
  // A released handle is not decremented when the process ends, which avoids touching Python
  // objects after the interpreter has shut down.
  nb::handle supported, spares_supported;
  nb::handle e02, e03, e04, e05, e06, e09, e10, e11, e08_stock;
} K;

// The order is fixed: python_error takes over the error that is pending in the interpreter, so the
// ValueError has to be set before the throw. The exception then travels up through the C++ frames
// and releases their objects.
[[noreturn]] void raise_text(nb::handle text) {
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// A finite number, else the value error E_10.
double finite(double v) {
  // This catches NaN as well as both infinities, so an overflowing product and an infinity times
  // zero end in the same refusal.
  if (!std::isfinite(v)) raise_text(K.e10);
  return v;
}

// Takes ownership of a new reference returned by the C API. A null pointer means that the call has
// already set a Python error, which is passed on here.
nb::object steal_checked(PyObject* p) {
  if (!p) throw nb::python_error();
  return nb::steal(p);
}

// format(v, "g") of a float; 0.0 for a zero, so that -0.0 prints as 0.
nb::object general(double v) {
  // -0.0 == 0.0 is true in IEEE arithmetic, so the test catches both zeros and the sign is
  // dropped. The text 1000.0 comes out as 1000.
  const double nz = v == 0.0 ? 0.0 : v;
  return steal_checked(PyObject_Format(nb::float_(nz).ptr(), nb::str("g").ptr()));
}

nb::object e_05b(nb::handle fieldname) { return qb::tx("core.jovanti.must_be_a_number").attr("format")(fieldname); }

// A cost field: finite and not below 0, else e_05b of its label (a bool is
// no amount and is refused too); a value that is no number at all is a
// TypeError naming the field.
double checked_field(nb::handle value, const char* field, const char* label_key) {
  // The unit name goes to qb::amount for its type error, while the label key is looked up only
  // when the range test fails. The finiteness test is needed beside v < 0 because every comparison
  // with NaN is false; -0.0 passes.
  const double v = qb::amount(value, field);
  if (!std::isfinite(v) || v < 0) raise_text(e_05b(qb::tx(label_key)));
  return v;
}

// a == text as Python compares; only a str can equal one (an array's
// comparison has no single answer).
bool eq(nb::handle a, const char* text) { return PyUnicode_Check(a.ptr()) && qb::py_compare(a, nb::str(text), Py_EQ); }

// The number is ignored when set is false, so a caller may pass any placeholder for an absent
// value.
nb::object opt(bool set, double v) { return set ? nb::object(nb::float_(v)) : nb::none(); }

// Both arms leave their answer in n_fail and cm, and all later steps read only these two,
// whichever policy was taken. The gates run in a fixed order and the first failure decides the
// error text: a fleet of 0 with an integer horizon reports E_03, not E_04.
nb::object compute_jovanti(nb::handle inp) {
  // ---- gates 1 to 6 ----
  nb::object model = inp.attr("model");
  nb::object kind = model.attr("kind");
  // The type test comes first because comparing an array with the tuple's strings has no single
  // truth value. A kind that is not a str counts as unknown; a result of -1 means the comparison
  // itself raised.
  const int known = PyUnicode_Check(kind.ptr()) ? PySequence_Contains(K.supported.ptr(), kind.ptr()) : 0;
  if (known < 0) throw nb::python_error();
  if (!known) raise_text(K.e02);
  nb::object m = inp.attr("m");
  // a bool is no fleet size (True would price a fleet of one)
  if (!qb::is_int(m) || qb::py_compare(m, nb::int_(1), Py_LT)) raise_text(K.e03);
  nb::object horizon = inp.attr("horizon");
  // An int is refused even when its value would do, so 600 fails and 600.0 passes. Subclasses of
  // float are accepted.
  if (!PyFloat_Check(horizon.ptr())) raise_text(K.e04);
  const double H = PyFloat_AsDouble(horizon.ptr());
  // Written as !(H > 0) so that zero and negative values fail; H divides later on and must not be
  // zero.
  if (!std::isfinite(H) || !(H > 0)) raise_text(K.e04);
  const double c_rep = qb::amount(inp.attr("c_rep"), "c_rep");
  if (!std::isfinite(c_rep) || c_rep < 0) raise_text(K.e05);
  const double acq = checked_field(inp.attr("acq"), "acq", "core.jovanti.acquisition_cost_per_machine");
  const double install = checked_field(inp.attr("install"), "install", "core.jovanti.install_fixed_cost");
  const double salvage = checked_field(inp.attr("salvage"), "salvage", "core.jovanti.salvage_value_at_h");
  nb::object h_dt = inp.attr("h_dt"), c_dt = inp.attr("c_dt");
  // With downtime off, neither number is checked and both stay 0.0, so a bad value there does not
  // stop the run.
  const bool downtime_on = qb::truth(inp.attr("downtime_on"), "inp.downtime_on");
  double h_dt_v = 0.0, c_dt_v = 0.0;
  if (downtime_on) {
    h_dt_v = checked_field(h_dt, "h_dt", "core.jovanti.downtime_hours_per_failure");
    c_dt_v = checked_field(c_dt, "c_dt", "core.jovanti.downtime_cost_per_hour");
  }
  // m * x as Python forms it, float(m) * x; a fleet beyond the doubles makes
  // every product infinite, which the finite checks refuse
  const double md = qb::count_as_double(m);

  // ---- the corrective (or corrective-plus-preventive) arm ----
  nb::object policy = inp.attr("policy");
  // Only the exact text "pm" selects the preventive arm. Any other policy, a misspelt one
  // included, is priced as run to failure.
  const bool preventive = eq(policy, "pm");
  // Stays empty on the preventive arm, where no renewal function is evaluated, and reaches Python
  // as None.
  std::optional<double> mu_h;
  nb::object pm_row = nb::none(), i2 = nb::none();
  double n_fail = 0.0, cm = 0.0, tau = 0.0;
  qcore::life::PMCostRow row;
  if (preventive) {
    nb::object tau_obj = inp.attr("tau");
    if (tau_obj.is_none()) raise_text(K.e06);
    tau = qb::amount(tau_obj, "tau");
    // tau equal to H is allowed and is the case that needs the extra table row below. An interval
    // of zero is refused because it would give a step of zero.
    if (!std::isfinite(tau) || !(tau > 0) || tau > H) raise_text(K.e06);
    nb::object c_pm_obj = inp.attr("c_pm");
    if (c_pm_obj.is_none()) raise_text(K.e11);
    const double c_pm = qb::amount(c_pm_obj, "c_pm");
    if (!std::isfinite(c_pm) || c_pm < 0) raise_text(K.e11);
    qb::check_law_params(model, kind, "core.jovanti.");
    // (60 * tau) / H truncated toward zero, at least 1; tau <= H keeps it <= 60
    const long long n_sub = std::max(1LL, static_cast<long long>((60.0 * tau) / H));
    // The step is chosen so that tau falls on a grid point. With H = 600 and tau = 500, 60 * 500 /
    // 600 gives 50 steps of 10 hours; with tau = 5 the quotient 0.5 truncates to 0, is lifted to
    // 1, and the step is tau itself.
    const double step = tau / static_cast<double>(n_sub);
    const double shape = qb::to_real(model.attr("shape"), "shape");
    qcore::life::PMCostTable table = qb::pm_cost_table_of(model, shape, H, md, c_rep, c_pm, step);
    // The table reports a refusal as a value, not as an exception, so it has to be tested before
    // the rows are used.
    if (table.refusal) raise_text(qb::refusal_text(*table.refusal));
    // The grid's repeated steps may overshoot the horizon by rounding when
    // tau equals or nearly equals it (sixty steps of 100/60 add up to more
    // than 100): the table then ends one row short, its next grid point
    // within the rounding of n_sub additions of tau. That row is the table's
    // own row at tau, the first row of the same table stepped by tau (its
    // interval tau itself); it joins the table as its last row.
    if (static_cast<long long>(table.rows.size()) == n_sub - 1) {
      // The grid point the table would have reached next, one step after its last row.
      const double next = table.rows.back().interval + step;
      // Two epsilons of tau for each addition. For sixty steps up to tau = 100 this is about
      // 2.7e-12, far below one step of 100/60, so a row that is missing for another reason is not
      // mistaken for a rounding case.
      const double rounding = 2.0 * static_cast<double>(n_sub) * 2.220446049250313e-16 * tau;
      if (std::fabs(next - tau) <= rounding) {
        // The same law, horizon, fleet and costs, with only the step changed, so the new row is
        // comparable with the others.
        qcore::life::PMCostTable at_tau = qb::pm_cost_table_of(model, shape, H, md, c_rep, c_pm, tau);
        if (at_tau.refusal) raise_text(qb::refusal_text(*at_tau.refusal));
        // The reference points into at_tau, not into table, so the push_back below cannot
        // invalidate it.
        const qcore::life::PMCostRow& last = at_tau.rows.front();
        // The strict comparison keeps the earlier row on a tie. The index is taken from the size
        // before the append, because that is where the new row will stand: with 59 rows it gets
        // index 59.
        if (last.total_cost < table.rows[static_cast<std::size_t>(table.best)].total_cost)
          table.best = static_cast<long long>(table.rows.size());
        table.rows.push_back(last);
      }
    }
    // If the row at tau is still absent, the run stops here; without this test the index below
    // would read past the end of the vector.
    if (static_cast<long long>(table.rows.size()) < n_sub)
      qb::refuse("core.jovanti.pm_table_ends_before_tau", {nb::float_(tau), nb::float_(H)});
    // Row k stands at (k + 1) steps, so tau is at n_sub - 1. In the example with 50 steps of 10
    // hours, index 49 holds the interval of 500.
    row = table.rows[static_cast<std::size_t>(n_sub - 1)];
    pm_row = qb::pm_cost_row_record().to_py(row);
    // The fleet's failures and cost are taken from the row as they are, because m was already
    // given to the table; multiplying by m again would count the fleet twice.
    n_fail = finite(row.expected_failures);
    cm = finite(row.total_cost);
    const double mttf = qb::to_real(model.attr("mttf")(), "mttf");
    // The mean life must be above 0 before it divides. A c_rep of 0 gives a rate of 0 as well, and
    // then i2 stays None, since a saving against nothing cannot be formed.
    const double rate_rtf = mttf > 0 ? c_rep / mttf : 0.0;
    if (rate_rtf > 0) {
      I2InfoData info;
      // rates per machine-hour: over a horizon of a few ulps they pass the
      // largest float, and are refused like any other cost that does
      info.rate_tau = finite(row.total_cost / (md * H));
      info.rate_rtf = rate_rtf;
      // A percentage that turns negative when the preventive arm costs more. With rate_tau 0.4 and
      // rate_rtf 0.5 it is 20; with the two exchanged it is -25.
      info.saving = finite(100.0 * (1.0 - info.rate_tau / rate_rtf));
      info.tau_star = table.rows[static_cast<std::size_t>(table.best)].interval;
      // Compares positions, not intervals, so rounding in the interval values cannot raise the
      // advice when tau is itself the cheapest row. It holds for an appended row too, whose index
      // is also n_sub - 1.
      info.advice_fires = table.best != n_sub - 1;
      i2 = i2_info_record().to_py(info);
    }
  } else {
    qb::check_law_params(model, kind, "core.jovanti.");
    // The law's parameters are checked just before, so the renewal function is not reached with
    // values the check refuses. The result is kept apart from n_fail because the identity layer
    // receives it under its own name.
    mu_h = finite(md * qb::renewal_default(model, H));
    n_fail = *mu_h;
    cm = finite(n_fail * c_rep);
  }
  // Decides the route text, the engine trace and two of the flags. It does not choose the
  // computation, which goes through renewal_default for every kind.
  const bool exponential = qb::py_compare(kind, nb::str("exponential"), Py_EQ);
  const char* route = exponential ? "exact" : "renewal-numeric";
  // The purchase price is counted per machine and the installation once for the fleet: 4 machines
  // at 1000 with an installation of 200 give 4200.
  const double ACQ = finite(md * acq + install);

  // ---- spares ----
  const bool spares_on = qb::truth(inp.attr("spares_on"), "inp.spares_on");
  nb::object s_user = inp.attr("s_user");
  nb::object spares = nb::none();
  // Filled only when spares are on. Its zeros and empty objects are not read otherwise, because
  // the row for an excluded component uses no cell of it.
  SparesInfoData info;
  double SPARES = 0.0;
  nb::object c_hold = inp.attr("c_hold"), c_short = inp.attr("c_short");
  if (spares_on) {
    // The optimiser runs even when the user gives a stock, since its stock table, its demand mean
    // and its converted unit costs are needed for that case too.
    qb::SparesCall res = qb::run_spares(model, m, horizon, nb::str("cost"), nb::none(), c_hold, c_short,
                                        spares_supported());
    const cost::SparesRun& run = res.run;
    if (s_user.is_none()) {
      // The rows are indexed by stock level, so s_star is both the chosen stock and the position
      // of its row.
      const long long s = *run.s_star;
      info = SparesInfoData{nb::int_(s),       nb::str("engine"),  run.achieved, run.rows[s].e_short,
                            res.hold_star(), res.short_star(), run.rows[s].cost};
    } else {
      // a stock that is not a whole number >= 0 has no row and no meaning
      if (!qb::is_int(s_user) || qb::py_compare(s_user, nb::int_(0), Py_LT))
        raise_text(K.e08_stock);
      double service, e_short;
      // The double is used for the arithmetic only. The comparison with the table's end stays in
      // Python integers, so a stock too large for 64 bits takes the Poisson branch instead of
      // wrapping.
      const double sd = qb::count_as_double(s_user);
      if (qb::py_compare(s_user, nb::int_(run.s_upper), Py_LE)) {
        // Runs only for a stock from 0 to s_upper, so the conversion to a 64-bit integer cannot
        // overflow and the row exists.
        nb::object index = steal_checked(PyNumber_Index(s_user.ptr()));
        const cost::StockRow& r = run.rows[static_cast<std::size_t>(PyLong_AsLongLong(index.ptr()))];
        service = r.service;
        e_short = r.e_short;
      } else {
        // above the table: the Poisson law of mean mu, as scipy's poisson gives it
        service = cost::poisson_cdf(sd, run.mu);
        e_short = cost::poisson_e_short(run.mu, sd);
      }
      // Holding is charged on the whole stock, shortage on the expected uncovered demand. With a
      // stock of 5, an expected shortage of 0.02 and unit costs of 50 and 500, this gives 250 + 10
      // = 260.
      const double holding = res.c_hold * sd, shortage = res.c_short * e_short;
      info = SparesInfoData{s_user, nb::str("user"), service, e_short, holding, shortage, holding + shortage};
    }
    spares = spares_info_record().to_py(info);
    // One check serves both branches, after info has been filled by either of them.
    SPARES = finite(info.cost);
  }
  // The parentheses fix the order of the products, which decides the last bits of the result. For
  // 2.4 failures, 8 hours and 25 per hour it is 19.2 * 25 = 480.
  const double DOWN = downtime_on ? finite((n_fail * h_dt_v) * c_dt_v) : 0.0;
  // A salvage of 0.0 becomes -0.0, which leaves the sum with the gross unchanged.
  const double SALV = -salvage;
  // Floating-point addition is not associative, so this grouping is part of the result: regrouping
  // the terms could change the last bit and upset checks by exact recomputation. An overflow of G
  // needs no test of its own, because salvage is finite and the check on TOTAL then fails.
  const double G = ((ACQ + cm) + SPARES) + DOWN;
  const double TOTAL = finite(G + SALV);

  // ---- traces and rows ----
  nb::object cm_name, cm_basis, cm_engine, down_basis;
  nb::float_ n_fail_py(n_fail);
  if (preventive) {
    cm_name = nb::str("CM+PM");
    // The trace splits the table row into its breakdown and replacement parts, while the row's
    // cost shown beside it is their table total.
    cm_basis = qb::tx("core.jovanti.pm_cost_table_row")
                   .attr("format")(row.interval, row.breakdown_cost, row.replace_cost);
    cm_engine = qb::tx("core.jovanti.pm_cost_table_c");
    down_basis = qb::tx("core.jovanti.f_failures_table_g").attr("format")(n_fail_py, h_dt, c_dt);
  } else {
    cm_name = nb::str("CM");
    cm_basis = qb::tx("core.jovanti.f_fleet_failures_g").attr("format")(n_fail_py, nb::float_(c_rep));
    cm_engine = qb::tx(exponential ? "core.jovanti.renewal_function_exact_branch" : "core.jovanti.renewal_function_d");
    down_basis = qb::tx("core.jovanti.f_failures_g_h").attr("format")(n_fail_py, h_dt, c_dt);
  }
  // None stands for a share that has no meaning when the gross is zero, and it avoids the division
  // by zero. A component of 4000 in a gross of 5000 gives 80.
  auto share = [&](double v) { return G == 0.0 ? nb::none() : nb::object(nb::float_((100.0 * v) / G)); };
  nb::str dash("\u2014"), plain("plain");
  // Reads as a small sum: 4 machines at 1000.0 with no installation cost give 4·1000 + 0.
  nb::object acq_basis =
      nb::str(m) + nb::str("\u00b7") + general(acq) + nb::str(" + ") + general(install);
  nb::list rows;
  // Five rows are appended in every case, in a fixed order. A component that is off still gets its
  // row, with cost 0.0 and a dash for the engine, so positions in the list do not depend on the
  // switches.
  rows.append(cost_row_record().to_py(CostRowData{nb::str("ACQ"), acq_basis, plain, nb::float_(ACQ), share(ACQ)}));
  rows.append(cost_row_record().to_py(CostRowData{cm_name, cm_basis, cm_engine, nb::float_(cm), share(cm)}));
  if (spares_on)
    rows.append(cost_row_record().to_py(CostRowData{
        nb::str("SPARES"),
        qb::tx("core.jovanti.s_g_g_f").attr("format")(info.s, info.s, c_hold, c_short, info.e_short),
        qb::tx("core.jovanti.optimize_spares_d"), nb::float_(SPARES), share(SPARES)}));
  else
    rows.append(cost_row_record().to_py(
        CostRowData{nb::str("SPARES"), qb::tx("core.jovanti.not_included"), dash, nb::float_(SPARES), share(SPARES)}));
  if (downtime_on)
    rows.append(cost_row_record().to_py(CostRowData{nb::str("DOWN"), down_basis,
                                                    qb::tx("core.jovanti.same_expectation_as_the"),
                                                    nb::float_(DOWN), share(DOWN)}));
  else
    rows.append(cost_row_record().to_py(
        CostRowData{nb::str("DOWN"), qb::tx("core.jovanti.not_included"), dash, nb::float_(DOWN), share(DOWN)}));
  // Salvage is not part of the gross, so its share is a negative percentage outside the 100 of the
  // other four: 500 against a gross of 5000 gives -10.
  nb::object salv_share = G == 0.0 ? nb::none() : nb::object(nb::float_((-100.0 * salvage) / G));
  rows.append(cost_row_record().to_py(
      CostRowData{nb::str("SALV"), nb::str("\u2212") + general(salvage), plain, nb::float_(SALV), salv_share}));

  // ---- curve and identities ----
  nb::object mu_h_py = opt(mu_h.has_value(), mu_h.value_or(0.0));
  nb::float_ H_py(H), G_py(G), TOTAL_py(TOTAL), cm_py(cm);
  // Has to come before the identities, which take the finished curve as an argument. The values
  // are passed on as the doubles computed above, not derived again from the input.
  nb::list curve_list = curve(inp, model, m, H_py, nb::float_(ACQ), cm_py, nb::float_(SPARES), nb::float_(DOWN),
                              nb::float_(SALV), TOTAL_py, spares, pm_row, n_fail_py);
  // A mismatch raises from inside this call, so no result object is built from figures that fail
  // an identity.
  nb::list idents = identities(inp, model, m, H_py, mu_h_py, cm_py, pm_row, spares, rows, G_py, TOTAL_py,
                               curve_list, i2);

  // ---- the dominant component (salvage never competes; ties to the earlier) ----
  nb::object dominant = nb::none();
  // With a gross of zero no component stands out, and the name stays None.
  if (G > 0.0) {
    const double costs[4] = {ACQ, cm, SPARES, DOWN};
    double top = costs[0];
    for (double c : costs) top = qcore::py::max(top, c);
    // Parallel to costs: the two arrays must keep the same order, as the index found in one picks
    // the name from the other.
    const nb::object names[4] = {nb::str("ACQ"), cm_name, nb::str("SPARES"), nb::str("DOWN")};
    for (int k = 0; k < 4; ++k)
      if (costs[k] == top) {
        // Exact equality is enough because top is a copy of one of the four values. Costs of 4000,
        // 1200, 0 and 4000 give ACQ, the first of the two equals.
        dominant = names[k];
        break;
      }
  }

  ResultData r;
  r.rows = rows;
  r.total = TOTAL_py;
  r.gross = G_py;
  r.per_machine = nb::float_(TOTAL / md);
  // Checked again although TOTAL is finite: for a very short horizon the divisor m * H is so small
  // that the quotient can overflow.
  r.per_machine_hour = nb::float_(finite(TOTAL / (md * H)));
  r.curve = curve_list;
  r.identities = idents;
  r.spares = spares;
  r.route = nb::str(route);
  r.policy = policy;
  r.mu_h = mu_h_py;
  r.n_fail = n_fail_py;
  r.pm_row = pm_row;
  r.i2 = i2;
  r.i1_dominant = dominant;
  r.gamma_shift = nb::bool_(qb::py_compare(kind, nb::str("lindhove"), Py_EQ));
  // The limit is strict, so a fleet of 9 sets the flag and one of 10 does not.
  r.small_fleet = nb::bool_(spares_on && !exponential && qb::py_compare(m, nb::int_(10), Py_LT));
  // The test for a salvage above 0 keeps the flag down when nothing is bought and nothing
  // recovered, where 0 >= 0 would otherwise set it.
  r.w01 = nb::bool_(salvage > 0 && salvage >= md * acq + install);
  r.w05 = nb::bool_(G == 0.0);
  r.i3_fires = nb::bool_(spares_on && s_user.is_none());
  // Narrower than the choice of arm: another text that is priced as run to failure does not set
  // this flag.
  r.i4_fires = nb::bool_(eq(policy, "rtf") && !exponential);
  r.model_label = model.attr("label")();
  return result_record().to_py(r);
}

// Returns the object it was given with a new reference, not a rebuilt float, so its type and
// identity are kept.
nb::object finite_value(nb::handle v) {
  if (!std::isfinite(qb::to_real(v, "v"))) raise_text(K.e10);
  return nb::borrow(v);
}

// Builds an example scenario through the Python classes, so it passes the same construction as a
// user's input. The fields are set one by one after that, and those not named in the list keep the
// record's defaults.
nb::object reference_input(nb::handle durnop_cls, const char* label_key, const char* kind, nb::dict params,
                           double shape, std::initializer_list<std::pair<const char*, nb::object>> fields) {
  nb::object model = durnop_cls("kind"_a = kind, "params"_a = params, "shape"_a = shape);
  // Both examples share a fleet of 4 and a horizon of 600.0 hours; the decimal point matters,
  // since the horizon gate accepts only a float.
  nb::object inp = input_record().cls()(qb::tx(label_key), model, 4, 600.0);
  for (const auto& [name, value] : fields) nb::setattr(inp, name, value);
  return inp;
}

}  // namespace

namespace jovanti_bind {
// Gives the other source file access to a handle that lives in this file's unnamed namespace. It
// is null until the module has been initialised.
nb::handle spares_supported() { return K.spares_supported; }
}  // namespace jovanti_bind

// The order of the steps matters: the imported classes and handles come first, then the record
// classes, then the texts, and the example inputs last, because they need a defined input class
// and the model class.
NB_MODULE(jovanti, m) {
  qb::init_module(m);
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  nb::module_ crendal = nb::module_::import_("quorvel.core.crendal");
  // The maintenance row keeps the class that the estimate module already owns, so rows returned
  // from here are instances of that class and no second one is made.
  qb::pm_cost_row_record().adopt(durnop.attr("PMCostRow"));
  K.spares_supported = nb::object(crendal.attr("_SUPPORTED")).release();

  nb::setattr(input_record().define(m), "__doc__", nb::str(jovanti_docs::input_class));
  nb::setattr(result_record().define(m), "__doc__", nb::str(jovanti_docs::result_class));
  // The five row-like records are defined with a true flag, and their docstrings call them
  // immutable. The input class goes without it, as reference_input assigns its fields after
  // construction.
  nb::setattr(cost_row_record().define(m, true), "__doc__", nb::str(jovanti_docs::cost_row_class));
  nb::setattr(curve_point_record().define(m, true), "__doc__", nb::str(jovanti_docs::curve_point_class));
  nb::setattr(identity_record().define(m, true), "__doc__", nb::str(jovanti_docs::identity_class));
  nb::setattr(spares_info_record().define(m, true), "__doc__", nb::str(jovanti_docs::spares_info_class));
  nb::setattr(i2_info_record().define(m, true), "__doc__", nb::str(jovanti_docs::i2_info_class));

  // The kind gate and the module attribute share this one tuple, so the list Python sees is the
  // list that is enforced.
  K.supported = nb::make_tuple("exponential", "weibull", "gamma", "lognormal", "lindhove").release();
  m.attr("_SUPPORTED") = K.supported;
  // Ties the public name, the catalogue key and the slot in K together, so that a new text needs
  // one entry here and one handle in Constants.
  struct {
    const char* name;
    const char* key;
    nb::handle* slot;
  } constants[] = {
      {"E_02", "core.jovanti.time_axis_families_sev", &K.e02},
      {"E_03", "core.jovanti.machines_in_fleet_must", &K.e03},
      {"E_04", "core.jovanti.horizon_must_be_a", &K.e04},
      {"E_05", "core.jovanti.cost_per_corrective_repair", &K.e05},
      {"E_06", "core.jovanti.pm_interval_must_be", &K.e06},
      {"E_09", "core.jovanti.downtime_hours_and_downtime", &K.e09},
      {"E_10", "core.jovanti.a_cost_component_is", &K.e10},
      {"E_11", "core.jovanti.cost_per_preventive_replacement", &K.e11},
      {"E_08_STOCK", "core.jovanti.stock_level_s_must", &K.e08_stock},
  };
  // Each text is looked up once, at import. A gate raises the same object that the module exposes
  // under the public name, so the two cannot differ.
  for (auto& c : constants) {
    *c.slot = qb::tx(c.key).release();
    m.attr(c.name) = *c.slot;
  }

  nb::object durnop_cls = durnop.attr("Durnop");
  nb::dict exp_params, weib_params;
  exp_params["lambda"] = 0.001;
  weib_params["beta"] = 2.0;
  weib_params["eta"] = 1000.0;
  nb::object yes = nb::bool_(true);
  // Worked through by hand: the rate of 0.001 gives 4 * 0.001 * 600 = 2.4 failures, hence 4000 for
  // acquisition, 1200 for repairs and 480 for downtime, with the spares cost on top.
  m.attr("KEY_PLANT_EXP") = reference_input(
      durnop_cls, "core.jovanti.exp_key_plant", "exponential", exp_params, 1.0,
      {{"policy", nb::str("rtf")}, {"c_rep", nb::float_(500.0)}, {"acq", nb::float_(1000.0)},
       {"downtime_on", yes}, {"h_dt", nb::float_(8.0)}, {"c_dt", nb::float_(25.0)}, {"spares_on", yes},
       {"c_hold", nb::float_(50.0)}, {"c_short", nb::float_(500.0)}});
  // Exercises the preventive arm: tau = 500 in a horizon of 600 gives 50 steps of 10 hours, and
  // the row at index 49 is priced. Spares stay off by default.
  m.attr("KEY_PLANT_WEIBULL_PM") = reference_input(
      durnop_cls, "core.jovanti.weibull_pm_plant", "weibull", weib_params, 2.0,
      {{"policy", nb::str("pm")}, {"tau", nb::float_(500.0)}, {"c_rep", nb::float_(500.0)},
       {"c_pm", nb::float_(150.0)}, {"acq", nb::float_(1000.0)}, {"downtime_on", yes}, {"h_dt", nb::float_(8.0)},
       {"c_dt", nb::float_(25.0)}});

  // The none() marks let None through the argument conversion, so the function body decides how to
  // answer it.
  m.def("e_05b", &e_05b, "fieldname"_a.none(), nb::sig(jovanti_docs::e_05b_sig), jovanti_docs::e_05b);
  m.def("_finite", &finite_value, "v"_a.none(), nb::sig(jovanti_docs::finite_sig), jovanti_docs::finite);
  m.def("compute_jovanti", qb::record_first("inp", "JovantiInput", &compute_jovanti), "inp"_a.none(), nb::sig(jovanti_docs::compute_sig),
        jovanti_docs::compute);
  // Adds the routines of the curve and identity file to this same module object, so Python sees
  // one module.
  register_identities(m);
}
