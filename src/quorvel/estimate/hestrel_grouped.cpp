// fit_weibull_grouped: reads the caller's rows one by one (conversion, then
// the row rules, so the first bad row wins) and hands the kept rows to qcore.
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/life_records.hpp"
#include "qcore/weibull/grouped.hpp"
#include "quorvel/estimate/hestrel_bind.hpp"
#include "quorvel/estimate/hestrel_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object fit_weibull_grouped(nb::handle intervals, nb::handle ci_obj) {
  // The confidence is read and checked before any row, so a bad ci is reported even when the
  // intervals are bad too.
  const double ci = qb::to_real(ci_obj, "ci");
  qcore::weibull::check_grouped_confidence(ci);
  const std::vector<qcore::life::GroupedRow> kept = qb::kept_grouped_rows_py(
      intervals, "estimate.hestrel.interval_row_needs_four", [](long long i, const qcore::life::InputRow& r) {
        return qcore::weibull::check_grouped_row(i, {r.v.start, r.v.end, r.v.failed, r.v.censored}, r.start_shown,
                                                 r.end_shown);
      });
  // The kept rows have the life type and the fit takes the weibull one, so the four fields are
  // copied across in order.
  std::vector<qcore::weibull::GroupedRow> rows;
  rows.reserve(kept.size());
  for (const auto& r : kept) rows.push_back({r.start, r.end, r.failed, r.censored});
  qcore::life::Durnop model;
  {
    // The fit works on plain C++ values, so other Python threads may run meanwhile. No Python
    // object may be touched in this block; the lock is back, even after a throw, before to_py
    // builds the record.
    nb::gil_scoped_release release;
    model = qcore::weibull::fit_weibull_grouped(rows, ci);
  }
  return qb::durnop_record().to_py(model);
}

}  // namespace

namespace hestrel_bind {
void register_grouped(nb::module_& m) {
  // Without none(), nanobind would reject None itself before the function's own argument reading
  // could answer it.
  m.def("fit_weibull_grouped", &fit_weibull_grouped, nb::arg("intervals").none(), nb::arg("ci").none() = 0.95,
        nb::sig(hestrel_docs::fit_weibull_grouped_sig), hestrel_docs::fit_weibull_grouped);
}
}  // namespace hestrel_bind
