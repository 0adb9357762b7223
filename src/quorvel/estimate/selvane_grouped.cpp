// fit_lognormal_grouped: the confidence gate, the caller's rows read and
// checked one by one (a refusal in an earlier row wins over a malformed later
// row), then the fit in qcore on the warranty analysis's grouped core.
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "qcore/lognormal/grouped.hpp"
#include "quorvel/estimate/selvane_analysis_docs.hpp"
#include "quorvel/estimate/selvane_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ln = qcore::lognormal;

namespace {

nb::object fit_lognormal_grouped(nb::handle intervals, nb::handle ci) {
  const double level = qb::to_real(ci, "ci");
  ln::ci_gate(level);
  const std::vector<qcore::life::GroupedRow> kept =
      qb::kept_grouped_rows_py(intervals, "estimate.selvane.interval_row_needs_four", ln::check_grouped_row);
  // The grouped core belongs to the warranty analysis, which this fit loads.
  nb::module_::import_("quorvel.estimate.warranty");
  ln::Fit fit;
  {
    nb::gil_scoped_release unlocked;
    fit = ln::fit_grouped(kept, level);
  }
  return selvane_bind::fit_to_py(fit);
}

}  // namespace

namespace selvane_bind {
void register_grouped(nb::module_& m) {
  m.def("fit_lognormal_grouped", &fit_lognormal_grouped, "intervals"_a.none(), "ci"_a = 0.95,
        nb::sig(selvane_docs::fit_lognormal_grouped_sig), selvane_docs::fit_lognormal_grouped);
}
}  // namespace selvane_bind
