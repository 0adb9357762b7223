// quorvel.core.jovanti: the 41-point cost curve and the identity layer.
//
// Every identity holds bit for bit only because both of its routes perform
// the same operations in the same order: the total is summed as
// (((ACQ + CM) + SPARES) + DOWN) + SALV by the engine, by the curve's last
// point and by L1; the spares optimiser is a pure function rerun with the
// engine's very arguments (L2, L4). The recomputations below therefore work
// on the caller's Python objects with Python's own arithmetic and
// comparison, left to right, as written.
#include <cmath>

#include "bind/bind.hpp"
#include "bind/life_law.hpp"
#include "bind/spares.hpp"
#include "bind/unpack.hpp"
#include "qcore/cost/lifecycle.hpp"
#include "qcore/life/maintenance.hpp"
#include "qcore/life/renewal_batch.hpp"
#include "quorvel/core/jovanti_bind.hpp"
#include "quorvel/core/jovanti_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cost = qcore::cost;

namespace jovanti_bind {

qb::Record<CostRowData>& cost_row_record() {
  using R = CostRowData;
  static qb::Record<R> rec("CostRow", {
                                          qb::member("name", &R::name),
                                          qb::member("basis", &R::basis),
                                          qb::member("engine", &R::engine),
                                          qb::member("cost", &R::cost),
                                          qb::member("share", &R::share),
                                      });
  return rec;
}

qb::Record<cost::CurvePoint>& curve_point_record() {
  using R = cost::CurvePoint;
  static qb::Record<R> rec("CurvePoint", {
                                             qb::member("i", &R::i),
                                             qb::member("t", &R::t),
                                             qb::member("mu", &R::mu),
                                             qb::member("cm", &R::cm),
                                             qb::member("down", &R::down),
                                             qb::member("spares", &R::spares),
                                             qb::member("salv", &R::salv),
                                             qb::member("c", &R::c),
                                         });
  return rec;
}

qb::Record<IdentityData>& identity_record() {
  using R = IdentityData;
  static qb::Record<R> rec("Identity", {
                                           qb::member("id", &R::id),
                                           qb::member("verdict", &R::verdict),
                                           qb::member("note", &R::note),
                                       });
  return rec;
}

namespace {

nb::object steal_checked(PyObject* p) {
  if (!p) throw nb::python_error();
  return nb::steal(p);
}

nb::object add(nb::handle a, nb::handle b) { return steal_checked(PyNumber_Add(a.ptr(), b.ptr())); }
bool eq(nb::handle a, nb::handle b) { return qb::py_compare(a, b, Py_EQ); }
// a == text; only a str can equal one (an array's comparison has no answer).
bool is_text(nb::handle a, const char* text) {
  return PyUnicode_Check(a.ptr()) && qb::py_compare(a, nb::str(text), Py_EQ);
}

nb::object identity(const char* id, nb::object verdict, nb::object note) {
  return identity_record().to_py(IdentityData{nb::str(id), std::move(verdict), std::move(note)});
}
nb::object verdict(bool holds) { return nb::str(holds ? "==" : "MISMATCH"); }

// The spares optimiser afresh with the engine's arguments.
qb::SparesCall spares_afresh(nb::handle inp, nb::handle model, nb::handle m, nb::handle H) {
  return qb::run_spares(model, m, H, nb::str("cost"), nb::none(), inp.attr("c_hold"), inp.attr("c_short"),
                        spares_supported());
}

// The costs of the first n rows of a row list, each read as row.cost.
std::vector<nb::object> costs(nb::handle rows, std::size_t n) {
  std::vector<nb::object> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(rows[nb::int_(k)].attr("cost"));
  return out;
}

nb::object L1_total_sum(nb::handle rows, nb::handle total) {
  // exactly five rows; their costs in the roll-up's association
  std::vector<nb::object> r = qb::unpack_exact(rows, 5, "rows", -1, "(the five cost rows)");
  nb::object sum = add(add(add(add(r[0].attr("cost"), r[1].attr("cost")), r[2].attr("cost")), r[3].attr("cost")),
                       r[4].attr("cost"));
  return identity("L1", verdict(eq(sum, total)), qb::tx("core.jovanti.total_recomputed_from_the"));
}

nb::object L2_mu(nb::handle inp, nb::handle model, nb::handle m, nb::handle H, nb::handle mu_h, nb::handle) {
  if (is_text(inp.attr("policy"), "pm"))
    return identity("L2", qb::tx("core.jovanti.skip_under_a_preventive"), nb::str(""));
  if (!qb::truth(inp.attr("spares_on")))
    return identity("L2", qb::tx("core.jovanti.skip_spares_not_included"), nb::str(""));
  // the optimiser's demand mean is the same renewal call and product
  qb::SparesCall res = spares_afresh(inp, model, m, H);
  return identity("L2", verdict(eq(mu_h, nb::float_(res.run.mu))),
                  qb::tx("core.jovanti.h_r_by_both").attr("format")(mu_h));
}

nb::object L3_pm(nb::handle inp, nb::handle cm_arm, nb::handle pm_row) {
  if (!is_text(inp.attr("policy"), "pm"))
    return identity("L3", qb::tx("core.jovanti.skip_run_to_failure"), nb::str(""));
  nb::object x = add(pm_row.attr("breakdown_cost"), pm_row.attr("replace_cost"));
  const bool holds = eq(cm_arm, x) && eq(x, pm_row.attr("total_cost"));
  return identity("L3", verdict(holds), qb::tx("core.jovanti.cm_pm_equals_the"));
}

nb::object L4_spares(nb::handle inp, nb::handle model, nb::handle m, nb::handle H, nb::handle spares) {
  if (!qb::truth(inp.attr("spares_on")))
    return identity("L4", qb::tx("core.jovanti.skip_spares_not_included"), nb::str(""));
  qb::SparesCall res = spares_afresh(inp, model, m, H);
  const cost::SparesRun& run = res.run;
  bool holds = true;
  if (is_text(spares.attr("s_source"), "engine")) {
    // field by field, the record's first, stopping at the first unequal pair
    const cost::StockRow& star = run.rows[static_cast<std::size_t>(*run.s_star)];
    const std::pair<const char*, nb::object> pairs[] = {
        {"s", nb::int_(*run.s_star)},        {"cost", nb::float_(star.cost)},
        {"holding", nb::float_(res.hold_star())}, {"shortage", nb::float_(res.short_star())},
        {"service", nb::float_(run.achieved)}, {"e_short", nb::float_(star.e_short)},
    };
    for (const auto& [field, value] : pairs)
      if (!eq(spares.attr(field), value)) {
        holds = false;
        break;
      }
  } else {
    nb::object s = spares.attr("s");
    if (qb::py_compare(s, nb::int_(run.s_upper), Py_LE)) {
      // the optimiser's table, indexed by stock level as a list is
      nb::object index = steal_checked(PyNumber_Index(s.ptr()));
      long long k = PyLong_AsLongLong(index.ptr());
      if (k == -1 && PyErr_Occurred()) throw nb::python_error();
      const long long n = static_cast<long long>(run.rows.size());
      if (k < 0) k += n;
      if (k < 0 || k >= n) throw qcore::IndexError("list index out of range");
      const cost::StockRow& row = run.rows[static_cast<std::size_t>(k)];
      holds = eq(spares.attr("service"), nb::float_(row.service)) &&
              eq(spares.attr("e_short"), nb::float_(row.e_short));
    }
    // a stock above the table has no row: nothing to compare
  }
  return identity("L4", verdict(holds), qb::tx("core.jovanti.spares_cells_vs_the"));
}

nb::object L5_curve(nb::handle curve, nb::handle total) {
  nb::object last = steal_checked(PyObject_GetItem(curve.ptr(), nb::int_(-1).ptr()));
  return identity("L5", verdict(eq(last.attr("c"), total)), qb::tx("core.jovanti.curve_endpoint_equals_the"));
}

nb::object L9_shares(nb::handle rows, nb::handle gross) {
  std::vector<nb::object> c = costs(rows, 4);
  nb::object sum = add(add(add(c[0], c[1]), c[2]), c[3]);
  return identity("L9", verdict(eq(sum, gross)), qb::tx("core.jovanti.gross_recomputed_shares_recomputed"));
}

}  // namespace

nb::list curve(nb::handle inp, nb::handle model, nb::handle m, nb::handle H, nb::handle acq, nb::handle cm_arm,
               nb::handle sp_cost, nb::handle down, nb::handle salv, nb::handle /*total*/, nb::handle spares,
               nb::handle /*pm_row*/, nb::handle n_fail) {
  cost::CurveArgs a;
  a.preventive = is_text(inp.attr("policy"), "pm");
  a.H = qb::to_real(H, "H");
  a.acq = qb::to_real(acq, "acq");
  a.cm_arm = qb::to_real(cm_arm, "cm_arm");
  a.sp_cost = qb::to_real(sp_cost, "sp_cost");
  a.down = qb::to_real(down, "down");
  a.salv = qb::to_real(salv, "salv");
  a.n_fail = qb::to_real(n_fail, "n_fail");
  if (!a.preventive) {
    a.m = qb::to_real(m, "m");
    a.c_rep = qb::to_real(inp.attr("c_rep"), "c_rep");
    a.downtime_on = qb::truth(inp.attr("downtime_on"));
    if (a.downtime_on) {
      a.h_dt = qb::to_real(inp.attr("h_dt"), "h_dt");
      a.c_dt = qb::to_real(inp.attr("c_dt"), "c_dt");
    }
  }
  a.spares = !spares.is_none();
  if (a.spares) {
    a.s = qb::to_real(spares.attr("s"), "s");
    a.c_hold = qb::to_real(inp.attr("c_hold"), "c_hold");
    a.c_short = qb::to_real(inp.attr("c_short"), "c_short");
  }
  std::optional<qb::PlanningLaw> law;
  // The renewal function at points 1 to 39 at once for a law evaluated in
  // C++: the same passes run side by side, each giving the very double a
  // call of its own gives (qcore/life/renewal_batch.hpp). Any other law, or
  // a pass that meets a refusal, is evaluated point by point.
  std::vector<double> taus, batch;
  if (!a.preventive && std::isfinite(a.H) && a.H > 0) {
    law.emplace(model);
    if (law->native() && !is_text(model.attr("kind"), "exponential")) {
      for (int i = 1; i < cost::kCurvePoints - 1; ++i) taus.push_back((a.H * static_cast<double>(i)) / 40.0);
      auto values =
          qcore::life::renewal_passes_batch([&](double t) { return law->cdf(t); }, taus, 400, law->renewal_info());
      if (values) batch = std::move(*values);
    }
  }
  std::size_t next = 0;
  auto renewal = [&](double t) {
    qcore::life::check_renewal_horizon(t);
    if (!batch.empty() && t != 0.0 && next < taus.size() && taus[next] == t) return batch[next++];
    if (!law) law.emplace(model);
    return qb::renewal_value(model, *law, t, 400);
  };
  nb::list out;
  for (const cost::CurvePoint& p : cost::lifecycle_curve(a, renewal)) out.append(curve_point_record().to_py(p));
  return out;
}

nb::list identities(nb::handle inp, nb::handle model, nb::handle m, nb::handle H, nb::handle mu_h,
                    nb::handle cm_arm, nb::handle pm_row, nb::handle spares, nb::handle rows, nb::handle gross,
                    nb::handle total, nb::handle curve, nb::handle /*i2*/) {
  nb::list out;
  out.append(L1_total_sum(rows, total));
  out.append(L2_mu(inp, model, m, H, mu_h, spares));
  out.append(L3_pm(inp, cm_arm, pm_row));
  out.append(L4_spares(inp, model, m, H, spares));
  out.append(L5_curve(curve, total));
  // L6: acquisition only; the premise is the equality itself, never a mismatch
  nb::object acq = rows[nb::int_(0)].attr("cost");
  const bool only_acq = eq(total, acq) && qb::py_compare(acq, nb::int_(0), Py_GT);
  out.append(identity("L6", only_acq ? nb::object(nb::str("==")) : qb::tx("core.jovanti.skip_premise_unmet_costs"),
                      qb::tx("core.jovanti.all_zero_but_acquisition")));
  // L8: discounting is not part of the engine; the slot is reserved
  out.append(identity("L8", qb::tx("core.jovanti.skip_discounting_not_in"), nb::str("")));
  out.append(L9_shares(rows, gross));
  // The stop: the first mismatch in list order, raised by code rather than an
  // assert statement, so that it also runs under python -O and a failed
  // identity is never returned as a result.
  for (nb::handle row : out) {
    nb::object v = row.attr("verdict");
    if (is_text(v, "MISMATCH")) {
      nb::object text = add(row.attr("id"), nb::str(" MISMATCH"));
      PyErr_SetObject(PyExc_AssertionError, text.ptr());
      throw nb::python_error();
    }
  }
  return out;
}

void register_identities(nb::module_& m) {
  namespace d = jovanti_docs;
  m.def("_curve", &curve, "inp"_a.none(), "model"_a.none(), "m"_a.none(), "H"_a.none(), "acq"_a.none(),
        "cm_arm"_a.none(), "sp_cost"_a.none(), "down"_a.none(), "salv"_a.none(), "total"_a.none(),
        "spares"_a.none(), "pm_row"_a.none(), "n_fail"_a.none(), nb::sig(d::curve_sig), d::curve);
  m.def("_identities", &identities, "inp"_a.none(), "model"_a.none(), "m"_a.none(), "H"_a.none(),
        "mu_h"_a.none(), "cm_arm"_a.none(), "pm_row"_a.none(), "spares"_a.none(), "rows"_a.none(),
        "gross"_a.none(), "total"_a.none(), "curve"_a.none(), "i2"_a.none(), nb::sig(d::identities_sig),
        d::identities);
  m.def("_identity_L1_total_sum", &L1_total_sum, "rows"_a.none(), "total"_a.none(),
        nb::sig("def _identity_L1_total_sum(rows: list, total: float) -> quorvel.core.jovanti.Identity"),
        d::identity_routine);
  m.def("_identity_L2_mu", &L2_mu, "inp"_a.none(), "model"_a.none(), "m"_a.none(), "H"_a.none(), "mu_h"_a.none(),
        "spares"_a.none(),
        nb::sig("def _identity_L2_mu(inp: object, model: object, m: int, H: float, mu_h: float | None, "
                "spares: object) -> quorvel.core.jovanti.Identity"),
        d::identity_routine);
  m.def("_identity_L3_pm", &L3_pm, "inp"_a.none(), "cm_arm"_a.none(), "pm_row"_a.none(),
        nb::sig("def _identity_L3_pm(inp: object, cm_arm: float, pm_row: object) -> quorvel.core.jovanti.Identity"),
        d::identity_routine);
  m.def("_identity_L4_spares", &L4_spares, "inp"_a.none(), "model"_a.none(), "m"_a.none(), "H"_a.none(),
        "spares"_a.none(),
        nb::sig("def _identity_L4_spares(inp: object, model: object, m: int, H: float, spares: object) "
                "-> quorvel.core.jovanti.Identity"),
        d::identity_routine);
  m.def("_identity_L5_curve", &L5_curve, "curve"_a.none(), "total"_a.none(),
        nb::sig("def _identity_L5_curve(curve: list, total: float) -> quorvel.core.jovanti.Identity"),
        d::identity_routine);
  m.def("_identity_L9_shares", &L9_shares, "rows"_a.none(), "gross"_a.none(),
        nb::sig("def _identity_L9_shares(rows: list, gross: float) -> quorvel.core.jovanti.Identity"),
        d::identity_routine);
}

}  // namespace jovanti_bind
