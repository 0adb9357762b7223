// Right-censored Weibull maximum likelihood and the estimation-method
// comparison: argument conversion, then the algorithms of qcore::weibull.
#include <algorithm>
#include <string>
#include <utility>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/life_records.hpp"
#include "qcore/weibull/censored.hpp"
#include "qcore/weibull/methods.hpp"
#include "quorvel/estimate/hestrel_bind.hpp"
#include "quorvel/estimate/hestrel_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace weibull = qcore::weibull;

namespace {

// durnop.RANK_POSITIONS, read when the module loads; kept for the process.
nb::handle rank_positions;

nb::object fit_weibull_2p(nb::handle failures, nb::handle censored, nb::handle ci) {
  // The confidence level is checked before the times are looked at.
  double level = qb::to_real(ci, "ci");
  if (!(0.0 < level && level < 1.0)) throw qcore::Refusal::unformatted("estimate.hestrel.confidence_must_be_strictly");
  std::vector<double> f = qb::to_reals(failures, "failures");
  std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  qcore::life::Durnop model;
  {
    nb::gil_scoped_release unlocked;
    model = weibull::fit_2p(std::move(f), std::move(c), level);
  }
  return qb::durnop_record().to_py(model);
}

nb::object row(qcore::life::MethodFit fit, nb::handle method) {
  nb::object r = qb::method_fit_record().to_py(fit);
  r.attr("method") = method;
  return r;
}

// A method's row; a mean life beyond the double range (a shape so small that
// Γ(1 + 1/k) overflows) stays an OverflowError, in the engine's words.
template <class Fit>
qcore::life::MethodFit method_fit(Fit&& fit) {
  try {
    return fit();
  } catch (const qcore::OverflowError&) {
    PyErr_SetObject(PyExc_OverflowError, qb::tx("estimate.hestrel.mean_life_beyond_range").ptr());
    throw nb::python_error();
  }
}

nb::object fit_weibull_lsm(nb::handle times) {
  std::vector<double> t = qb::to_reals(times, "times");
  return row(method_fit([&] { return weibull::fit_lsm(std::move(t)); }), nb::str("LSM"));
}

nb::object fit_weibull_rank(nb::handle times, nb::handle position) {
  nb::dict positions = nb::borrow<nb::dict>(rank_positions);
  if (!positions.contains(position)) {
    // The position is shown as given, whatever its type.
    nb::object text = qb::tx("estimate.hestrel.unknown_rank_position").attr("format")(position);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
  }
  nb::object label = positions[position][0];
  std::string key = qb::text_of(nb::str(position), "position");
  weibull::RankPosition pos = key == "midpoint" ? weibull::RankPosition::Midpoint
                              : key == "mean"   ? weibull::RankPosition::Mean
                              : key == "blom"   ? weibull::RankPosition::Blom
                                                : weibull::RankPosition::Benard;
  std::vector<double> t = qb::to_reals(times, "times");
  qcore::life::MethodFit fit = method_fit([&] { return weibull::fit_rank(std::move(t), pos); });
  return row(fit, qb::tx("estimate.hestrel.rank").attr("format")(label));
}

nb::object fit_weibull_sdm(nb::handle times) {
  const std::vector<double> t = qb::to_reals(times, "times");
  return row(method_fit([&] { return weibull::fit_sdm(t); }), nb::str("SDM"));
}

qcore::Field shown(const qcore::Field& f, double v) {
  if (std::holds_alternative<std::monostate>(f)) return v;
  return f;
}

nb::object fit_weibull_grouped_regression(nb::handle intervals) {
  std::vector<qcore::life::InputRow> in;
  qb::kept_grouped_rows_py(intervals, "estimate.hestrel.interval_row_needs_four",
                           [&in](long long, const qcore::life::InputRow& r) {
                             in.push_back(r);
                             return false;
                           });
  qcore::life::check_finite_rows(in);
  std::vector<qcore::life::GroupedRow> rows;
  rows.reserve(in.size());
  for (const auto& r : in) rows.push_back(r.v);
  const std::vector<qcore::life::PlotPoint> pts = qcore::life::grouped_plot_points(rows);
  // A point at an end not above 0 would enter the line at ln(end), which is
  // not finite. It comes from a row with failures whose end is not above 0;
  // such a row is invalid and is refused as the row validation refuses it.
  if (std::any_of(pts.begin(), pts.end(), [](const qcore::life::PlotPoint& p) { return !(p.first > 0.0); })) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      const auto& r = in[i];
      if (r.v.failed != 0.0 && !(r.v.end > 0.0))
        throw qcore::Refusal("estimate.durnop.interval_row_end_must",
                             {static_cast<long long>(i + 1), shown(r.start_shown, r.v.start),
                              shown(r.end_shown, r.v.end)});
    }
  }
  qcore::life::MethodFit fit = method_fit([&] { return weibull::fit_points(pts); });
  return row(fit, qb::tx("estimate.hestrel.grouped_rank_regression_plot"));
}

}  // namespace

namespace hestrel_bind {
void register_censored(nb::module_& m) {
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  rank_positions = nb::object(durnop.attr("RANK_POSITIONS")).release();
  qb::method_fit_record().adopt(durnop.attr("MethodFit"));

  m.def("fit_weibull_2p", &fit_weibull_2p, "failures"_a, "censored"_a = nb::none(), "ci"_a = 0.95,
        nb::sig(hestrel_docs::fit_weibull_2p_sig), hestrel_docs::fit_weibull_2p);
  m.def("fit_weibull_lsm", &fit_weibull_lsm, "times"_a, nb::sig(hestrel_docs::fit_weibull_lsm_sig),
        hestrel_docs::fit_weibull_lsm);
  m.def("fit_weibull_rank", &fit_weibull_rank, "times"_a, "position"_a.none() = "benard",
        nb::sig(hestrel_docs::fit_weibull_rank_sig), hestrel_docs::fit_weibull_rank);
  m.def("fit_weibull_sdm", &fit_weibull_sdm, "times"_a, nb::sig(hestrel_docs::fit_weibull_sdm_sig),
        hestrel_docs::fit_weibull_sdm);
  m.def("fit_weibull_grouped_regression", &fit_weibull_grouped_regression, "intervals"_a,
        nb::sig(hestrel_docs::fit_weibull_grouped_regression_sig), hestrel_docs::fit_weibull_grouped_regression);
}
}  // namespace hestrel_bind
