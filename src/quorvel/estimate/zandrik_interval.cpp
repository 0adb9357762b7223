// Distribution identification for interval-censored units: the units are
// pooled into inspection bins, seven families are fitted to the bins by their
// own grouped fitters (imported when each runs), and the successes are ranked
// by AICc; plus the probability-plot panels against the Turnbull curve.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "qcore/pymath.hpp"
#include "qcore/survival/identify.hpp"
#include "quorvel/estimate/zandrik_bind.hpp"
#include "quorvel/estimate/zandrik_docs.hpp"
#include "quorvel/estimate/zandrik_id.hpp"
#include "qcore/interrupt.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = qcore::survival;

namespace {

using zandrik_bind::IdRowData;

// The units as the pooling reads them: right ends that are None, NaN or
// infinite become +inf (a unit last seen running at its left end). Failure
// intervals are converted in a first pass, censoring ages in a second; the
// longer sequence's extra items are ignored.
void read_units(nb::handle lefts, nb::handle rights, std::vector<double>& L, std::vector<double>& R) {
  const nb::object ls = qb::stable_items(lefts, "lefts must be a sequence of left ends");
  const nb::object rs = qb::stable_items(rights, "rights must be a sequence of right ends");
  const Py_ssize_t n = std::min(PySequence_Fast_GET_SIZE(ls.ptr()), PySequence_Fast_GET_SIZE(rs.ptr()));
  L.assign(static_cast<std::size_t>(n), 0.0);
  R.assign(static_cast<std::size_t>(n), qcore::py::inf);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const nb::handle r(PySequence_Fast_GET_ITEM(rs.ptr(), i));
    if (r.is_none()) continue;
    const double v = qb::real_value(r, "right end");
    if (!std::isfinite(v)) continue;
    R[static_cast<std::size_t>(i)] = v;
    L[static_cast<std::size_t>(i)] = qb::real_value(PySequence_Fast_GET_ITEM(ls.ptr(), i), "left end");
  }
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!std::isfinite(R[static_cast<std::size_t>(i)]))
      L[static_cast<std::size_t>(i)] = qb::real_value(PySequence_Fast_GET_ITEM(ls.ptr(), i), "left end");
}

nb::list rows_list(const std::vector<sv::PooledRow>& rows) {
  nb::list out;
  for (const auto& r : rows) out.append(nb::make_tuple(r.start, r.end, r.failed, r.censored));
  return out;
}

struct Family {
  const char* key;
  const char* module;
  const char* fitter;
  bool record;  // the fitter returns a record holding the model as `model`
};

constexpr Family kFamilies[] = {
    {"estimate.zandrik.weibull_p", "quorvel.estimate.hestrel", "fit_weibull_grouped", false},
    {"estimate.zandrik.lognormal", "quorvel.estimate.selvane", "fit_lognormal_grouped", true},
    {"estimate.zandrik.gamma", "quorvel.estimate.brastel", "fit_gamma_grouped", true},
    {"estimate.zandrik.exponential", "quorvel.estimate.exponential", "fit_exponential_grouped", false},
    {"estimate.zandrik.smallest_ev", "quorvel.estimate.fardune", "fit_sev_grouped", true},
    {"estimate.zandrik.logistic", "quorvel.estimate.nolvace", "fit_logistic_grouped", true},
    {"estimate.zandrik.loglogistic", "quorvel.estimate.kestrune", "fit_loglogistic_grouped", true},
};

// One family fitted to the bins: a successful row, unscored, or the failure.
IdRowData fit_family(const std::string& name, const Family& fam, nb::handle rows, nb::handle ci) {
  IdRowData row;
  std::string reason;
  const bool ok = zandrik_bind::guarded(
      [&] {
        const nb::object result = zandrik_bind::import_from(fam.module, fam.fitter)(rows, "ci"_a = ci);
        const nb::object model = fam.record ? result.attr("model") : result;
        // Unscored until every family has run: k 2 and no criterion yet.
        const double ll = qb::to_real(model.attr("loglik"), "loglik");
        row = zandrik_bind::ok_row(name, model, ll, 2, std::numeric_limits<double>::quiet_NaN());
      },
      reason);
  return ok ? row : zandrik_bind::failed_row(name, reason);
}

nb::tuple interval_id(nb::handle lefts, nb::handle rights, nb::handle ci) {
  std::vector<double> L, R;
  read_units(lefts, rights, L, R);
  const sv::Pooling pool = sv::pool_intervals(L, R);
  if (!pool.skip_key.empty()) return nb::make_tuple(nb::list(), qb::tx(pool.skip_key));

  // The Weibull fitter gets its own list of the same rows; the others share one.
  const nb::list rows = rows_list(pool.rows);
  const nb::list weibull_rows = rows_list(pool.rows);
  std::vector<IdRowData> out;
  for (const Family& fam : kFamilies) {
    const std::string name = zandrik_bind::tx_text(fam.key);
    const bool weibull = std::string(fam.fitter) == "fit_weibull_grouped";
    out.push_back(fit_family(name, fam, weibull ? weibull_rows : rows, ci));
  }

  // With more than three units every success is scored; with fewer, none is.
  const long long n = pool.n;
  if (n > 3) {
    const std::string exponential = zandrik_bind::tx_text("estimate.zandrik.exponential");
    for (auto& row : out) {
      if (!row.ok) continue;
      const long long k = row.name == exponential ? 1 : 2;
      row.k_params = k;
      if (n - k - 1 > 0) row.aicc = sv::aicc(row.loglik, k, n);
    }
  }
  std::vector<IdRowData> ranked = zandrik_bind::ranked(std::move(out));
  // The three-parameter Weibull needs exact failure times: always refused, always last.
  ranked.push_back(zandrik_bind::failed_row(zandrik_bind::tx_text("estimate.zandrik.weibull_p.3"),
                                            zandrik_bind::tx_text("estimate.zandrik.threshold_estimation_needs_exact")));
  return nb::make_tuple(zandrik_bind::to_py_rows(ranked), nb::str(""));
}

// ---- probability-plot panels of interval data ----

nb::list interval_id_plot_points(nb::handle id_rows, nb::handle turnbull_rows) {
  const std::string not_rows = std::string("turnbull_rows must be a sequence of Turnbull rows, not ") +
                               nb::type_name(turnbull_rows.type()).c_str();
  if (PyUnicode_Check(turnbull_rows.ptr()) || PyBytes_Check(turnbull_rows.ptr()) || PyDict_Check(turnbull_rows.ptr()))
    throw qcore::TypeError(not_rows);
  const nb::object items = qb::stable_items(turnbull_rows, not_rows.c_str());
  std::vector<zandrik_bind::PlotPoint> points;
  double cum = 0.0;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  qcore::InterruptCheck ic;
  for (Py_ssize_t i = 0; i < count; ++i) {
    ic.poll();
    const long long rowno = static_cast<long long>(i) + 1;
    const std::string name = "Turnbull row " + std::to_string(rowno);
    const nb::object row = qb::row_items_py(PySequence_Fast_GET_ITEM(items.ptr(), i), name,
                                            "a sequence of three numbers (right end, survival, mass)", 3,
                                            "estimate.zandrik.turnbull_row_needs_three", rowno);
    // F is the running sum of the masses; the survival column is not read.
    cum = cum + qb::to_real(PySequence_Fast_GET_ITEM(row.ptr(), 2), ("mass of " + name).c_str());
    if (0.0 < cum && cum < 1.0)
      points.emplace_back(qb::to_real(PySequence_Fast_GET_ITEM(row.ptr(), 0), ("right end of " + name).c_str()), cum);
  }
  return zandrik_bind::plot_panels(id_rows, points);
}

}  // namespace

namespace zandrik_bind {

void register_interval_identification(nb::module_& m) {
  namespace doc = zandrik_docs;
  m.def("interval_id", &interval_id, nb::arg("lefts").none(), nb::arg("rights").none(), nb::arg("ci").none() = 0.95,
        nb::sig(doc::interval_id_sig), doc::interval_id);
  m.def("interval_id_plot_points", qb::record_first("id_rows", "sequence of IdRow records", &interval_id_plot_points),
        nb::arg("id_rows").none(),
        nb::arg("turnbull_rows").none(), nb::sig(doc::interval_id_plot_points_sig), doc::interval_id_plot_points);
}

}  // namespace zandrik_bind
