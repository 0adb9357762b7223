// quorvel.core.crendal: the initial stock of spares for a fleet over a horizon
// with no resupply, by service target or by expected cost, with its table,
// its checks and the verification card.
#include <algorithm>
#include <cmath>

#include "bind/bind.hpp"
#include "bind/py_values.hpp"
#include "bind/records.hpp"
#include "bind/spares.hpp"
#include "qcore/cost/spares.hpp"
#include "qcore/numerics/pyformat.hpp"
#include "quorvel/core/crendal_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cost = qcore::cost;

namespace {

// Turns one spares sizing into a Python result: optimize_spares passes the caller's objects to
// qb::run_spares, copies the table it returns into StockRow records, builds the verification card
// from those records and fills a SparesResult. The record functions hold their descriptors in
// function-local statics; module init defines them as Python classes and later runs convert
// through the same ones. The other shared state is g_supported, which module init must set before
// a run passes it on. The helpers tail and e_short stand apart from that path and work on a Python
// distribution.
struct IdentityRowData {
  std::string name;
  nb::object text;
  std::string status;
};

// The fields are Python objects, so None can stand where a number does not apply and the caller's
// own arguments can be returned as they came. A default-built nb::object is null rather than None,
// so a field added here must also be assigned before to_py reads it.
struct SparesResultData {
  nb::object mode, model_kind, model_label, m, horizon, mu, demand_exact, small_fleet, gamma_shift, target, c_hold,
      c_short, rows, s_upper, s_star, achieved, e_short_star, cost_star, hold_star, short_star, capped, tie_fired,
      k7_implied, identities;
};

qb::Record<cost::StockRow>& stock_row_record() {
  static qb::Record<cost::StockRow> rec("StockRow", {
                                                        qb::member("s", &cost::StockRow::s),
                                                        qb::member("service", &cost::StockRow::service),
                                                        qb::member("e_short", &cost::StockRow::e_short),
                                                        qb::member("cost", &cost::StockRow::cost),
                                                    });
  return rec;
}

qb::Record<IdentityRowData>& identity_row_record() {
  static qb::Record<IdentityRowData> rec("IdentityRow", {
                                                            qb::member("name", &IdentityRowData::name),
                                                            qb::member("text", &IdentityRowData::text),
                                                            qb::member("status", &IdentityRowData::status),
                                                        });
  return rec;
}

qb::Record<SparesResultData>& spares_result_record() {
  using R = SparesResultData;
  static qb::Record<R> rec("SparesResult", {
                                               qb::member("mode", &R::mode),
                                               qb::member("model_kind", &R::model_kind),
                                               qb::member("model_label", &R::model_label),
                                               qb::member("m", &R::m),
                                               qb::member("horizon", &R::horizon),
                                               qb::member("mu", &R::mu),
                                               qb::member("demand_exact", &R::demand_exact),
                                               qb::member("small_fleet", &R::small_fleet),
                                               qb::member("gamma_shift", &R::gamma_shift),
                                               qb::member("target", &R::target),
                                               qb::member("c_hold", &R::c_hold),
                                               qb::member("c_short", &R::c_short),
                                               qb::member("rows", &R::rows),
                                               qb::member("s_upper", &R::s_upper),
                                               qb::member("s_star", &R::s_star),
                                               qb::member("achieved", &R::achieved),
                                               qb::member("e_short_star", &R::e_short_star),
                                               qb::member("cost_star", &R::cost_star),
                                               qb::member("hold_star", &R::hold_star),
                                               qb::member("short_star", &R::short_star),
                                               qb::member("capped", &R::capped),
                                               qb::member("tie_fired", &R::tie_fired),
                                               qb::member("k7_implied", &R::k7_implied),
                                               qb::member("identities", &R::identities),
                                           });
  return rec;
}

nb::object identity(const char* name, nb::object text, const char* status) {
  return identity_row_record().to_py(IdentityRowData{name, std::move(text), status});
}

// The verification card, on the caller's objects: K1 in target mode, K2, K4,
// K5, and K7 in cost mode.
nb::list identity_rows(nb::handle mode, nb::handle exact, nb::handle rows, nb::handle s_star, nb::handle target,
                       nb::handle implied, nb::handle capped, nb::handle implied_raw) {
  nb::list out;
  if (qb::py_compare(mode, nb::str("target"), Py_EQ)) {
    // Capped is tested first because s_star is then None, and the subtraction further down would
    // raise a TypeError on it.
    if (qb::truth(capped)) {
      out.append(identity("K1", qb::tx("core.crendal.minimal_stock_target_beyond"), "skipped"));
    } else if (qb::py_compare(s_star, nb::int_(0), Py_EQ)) {
      // Stock 0 has no level below it. The row lookup further down is Python's, where index -1
      // means the last row, so without this branch stock 0 would be compared with the end of the
      // table.
      out.append(identity("K1", qb::tx("core.crendal.minimal_stock_target_already"), "holds"));
    } else {
      nb::object before = nb::steal(PyNumber_Subtract(s_star.ptr(), nb::int_(1).ptr()));
      if (!before.is_valid()) throw nb::python_error();
      // Row index equals stock level, so these are the last level short of the target and the
      // chosen one. With s_star 3, target 0.95 and services 0.91 and 0.96 at levels 2 and 3, the
      // text sets 0.91 and 0.96 around 0.95.
      nb::object below = rows[before].attr("service"), above = rows[s_star].attr("service");
      // 6 decimals, more where fewer would show a service level as 1 or on
      // the wrong side of the target
      const double sb = qb::to_real(below, "service"), sa = qb::to_real(above, "service");
      const double goal = qb::to_real(target, "target");
      const int decimals = std::max({qcore::num::decimals_apart(sb, 6), qcore::num::decimals_apart(sa, 6),
                                     qcore::num::decimals_apart_from(sb, goal, 6),
                                     qcore::num::decimals_apart_from(sa, goal, 6)});
      nb::object text = qb::tx("core.crendal.minimal_stock_service_f")
                            .attr("format")(before, below, target, above, s_star, decimals);
      out.append(identity("K1", text, "holds"));
    }
  }
  if (qb::truth(exact))
    out.append(identity("K2", qb::tx("core.crendal.demand_mean_by_two"), "holds"));
  else
    out.append(identity("K2", qb::tx("core.crendal.k_skipped_the_exponential"), "skipped"));
  // K4 and K5 are stated without a test of the rows here, so the caller must pass the table of a
  // finished run.
  out.append(identity("K4", qb::tx("core.crendal.service_nondecreasing_and_e"), "holds"));
  out.append(identity("K5", qb::tx("core.crendal.loss_function_telescope_e"), "holds"));
  if (qb::py_compare(mode, nb::str("cost"), Py_EQ)) {
    // The raw value shows what the clamp hides: with c_hold 5 and c_short 4 it is 1 - 1.25 =
    // -0.25, while implied is 0. Exactly 0 takes this text too. A raw value of None leads to the
    // percentage text, which needs a numeric implied.
    if (!implied_raw.is_none() && qb::py_compare(implied_raw, nb::float_(0.0), Py_LE)) {
      out.append(identity("K7", qb::tx("core.crendal.cost_optimum_consistent_with"), "holds"));
    } else {
      nb::object pct = nb::steal(PyNumber_Multiply(implied.ptr(), nb::int_(100).ptr()));
      if (!pct.is_valid()) throw nb::python_error();
      // the target in percent to 4 decimals, more where it would show as 100
      const int decimals = qcore::num::decimals_apart(qb::to_real(implied, "implied"), 6) - 2;
      out.append(identity("K7", qb::tx("core.crendal.cost_optimum_consistent_with.2").attr("format")(pct, decimals),
                          "holds"));
    }
  }
  return out;
}

// The supported kinds, kept for the process lifetime (a handle: never released).
nb::handle g_supported;

nb::object optimize_spares(nb::handle model, nb::handle m, nb::handle horizon, nb::handle mode, nb::handle target,
                           nb::handle c_hold, nb::handle c_short) {
  // Comes first, so a refused argument leaves before any record is built. The references run and
  // star below point into this result, so it must stay alive and its rows unchanged until r is
  // filled.
  qb::SparesCall call = qb::run_spares(model, m, horizon, mode, target, c_hold, c_short, g_supported);
  const cost::SparesRun& run = call.run;

  nb::list rows;
  for (const auto& row : run.rows) rows.append(stock_row_record().to_py(row));
  // Null when no stock was chosen. The test is for presence, not for a nonzero value, so a chosen
  // stock of 0 still points at row 0.
  const cost::StockRow* star = run.s_star ? &run.rows[*run.s_star] : nullptr;
  nb::object s_star = run.s_star ? nb::object(nb::int_(*run.s_star)) : nb::none();

  SparesResultData r;
  r.identities = identity_rows(mode, nb::bool_(call.demand_exact), rows, s_star, target, qb::opt_float(run.implied),
                               nb::bool_(run.capped), qb::opt_float(run.implied_raw));
  r.mode = nb::borrow(mode);
  r.model_kind = call.kind;
  r.model_label = model.attr("label")();
  r.m = nb::borrow(m);
  r.horizon = nb::float_(call.horizon);
  r.mu = nb::float_(run.mu);
  r.demand_exact = nb::bool_(call.demand_exact);
  r.small_fleet = nb::bool_(!call.demand_exact && qb::py_compare(m, nb::int_(10), Py_LT));
  r.gamma_shift = nb::bool_(qb::py_compare(call.kind, nb::str("lindhove"), Py_EQ));
  r.target = nb::borrow(target);
  r.c_hold = nb::borrow(c_hold);
  r.c_short = nb::borrow(c_short);
  r.rows = rows;
  r.s_upper = nb::int_(run.s_upper);
  r.s_star = s_star;
  r.achieved = nb::float_(run.achieved);
  r.e_short_star = star ? nb::object(nb::float_(star->e_short)) : nb::none();
  // In target mode the three cost fields become None even though a row is chosen, because that
  // row's own cost is NaN. The conditionals below also keep hold_star() and short_star() from
  // being called when there is no price.
  const bool priced = star && call.cost_mode;
  r.cost_star = priced ? nb::object(nb::float_(star->cost)) : nb::none();
  r.hold_star = priced ? nb::object(nb::float_(call.hold_star())) : nb::none();
  r.short_star = priced ? nb::object(nb::float_(call.short_star())) : nb::none();
  r.capped = nb::bool_(run.capped);
  r.tie_fired = nb::bool_(run.tie_fired);
  r.k7_implied = qb::opt_float(run.implied);
  return spares_result_record().to_py(r);
}

double tail(nb::handle dist, nb::handle s) {
  // Demand cannot be negative, so P(N > s) is 1 here whatever the law. e_short depends on this at
  // s = 0, where it asks for the tail at -1.
  if (qb::py_compare(s, nb::int_(0), Py_LT)) return 1.0;
  nb::object v = dist.attr("sf")(s);
  // Accepts what Python can turn into a float, such as a numpy scalar. The null check must precede
  // PyFloat_AS_DOUBLE, which checks nothing itself.
  nb::object f = nb::steal(PyNumber_Float(v.ptr()));
  if (!f.is_valid()) throw nb::python_error();
  return PyFloat_AS_DOUBLE(f.ptr());
}

// Rests on the Poisson identity n * P(N = n) = mu * P(N = n - 1): summed over n > s it gives mu *
// P(N > s - 1), and taking away s * P(N > s) leaves E[max(N - s, 0)]. For another law the result
// is in general not the expected shortage. Each arithmetic step can return null, which must be
// raised as the pending Python exception before the next step uses it.
nb::object e_short(nb::handle dist, nb::handle mu, nb::handle s) {
  nb::object before = nb::steal(PyNumber_Subtract(s.ptr(), nb::int_(1).ptr()));
  if (!before.is_valid()) throw nb::python_error();
  nb::object a = nb::steal(PyNumber_Multiply(mu.ptr(), nb::float_(tail(dist, before)).ptr()));
  if (!a.is_valid()) throw nb::python_error();
  nb::object b = nb::steal(PyNumber_Multiply(s.ptr(), nb::float_(tail(dist, s)).ptr()));
  if (!b.is_valid()) throw nb::python_error();
  nb::object d = nb::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
  if (!d.is_valid()) throw nb::python_error();
  nb::object f = nb::steal(PyNumber_Float(d.ptr()));
  if (!f.is_valid()) throw nb::python_error();
  return f;
}

}  // namespace

NB_MODULE(crendal, m) {
  qb::init_module(m);
  nb::module_::import_("quorvel.estimate.durnop");

  nb::setattr(stock_row_record().define(m, true), "__doc__", nb::str(crendal_docs::stock_row_class));
  nb::setattr(identity_row_record().define(m, true), "__doc__", nb::str(crendal_docs::identity_row_class));
  nb::setattr(spares_result_record().define(m), "__doc__", nb::str(crendal_docs::spares_result_class));

  m.attr("HARD_CAP") = cost::kHardCap;
  m.attr("K5_KAPPA") = cost::kK5Kappa;
  // release() gives up ownership without dropping the reference, so no destructor touches the
  // tuple at process exit, when the interpreter may be gone. Rebinding _SUPPORTED from Python does
  // not change the tuple the runs use.
  g_supported = nb::make_tuple("exponential", "weibull", "gamma", "lognormal", "lindhove", "nonconst").release();
  m.attr("_SUPPORTED") = g_supported;
  m.attr("E_C6_STOP") = qb::tx("core.crendal.the_cost_optimum_lies").attr("format")(cost::kHardCap);

  // none() lets None reach the function instead of being refused by nanobind while it converts the
  // arguments. After kw_only() the target and the costs must be named, so the two costs cannot be
  // swapped by position.
  m.def("optimize_spares", qb::record_first("model", "Durnop", &optimize_spares), "model"_a.none(), "m"_a.none(), "horizon"_a.none(), "mode"_a.none(),
        nb::kw_only(), "target"_a.none() = nb::none(), "c_hold"_a.none() = nb::none(),
        "c_short"_a.none() = nb::none(), nb::sig(crendal_docs::optimize_spares_sig), crendal_docs::optimize_spares);
  m.def("_sf", &tail, "dist"_a.none(), "s"_a.none(), nb::sig(crendal_docs::sf_sig), crendal_docs::sf);
  m.def("_e_short", &e_short, "dist"_a.none(), "mu"_a.none(), "s"_a.none(), nb::sig(crendal_docs::e_short_sig),
        crendal_docs::e_short);
  m.def("_identity_rows", &identity_rows, "mode"_a.none(), "exact"_a.none(), "rows"_a.none(), "s_star"_a.none(),
        "target"_a.none(), "implied"_a.none(), "capped"_a.none(), "implied_raw"_a.none() = nb::none(),
        nb::sig(crendal_docs::identity_rows_sig), crendal_docs::identity_rows);
}
