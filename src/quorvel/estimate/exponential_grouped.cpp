// The grouped exponential fit of quorvel.estimate.exponential.
#include <cmath>

#include "bind/life_data.hpp"
#include "bind/life_records.hpp"
#include "qcore/exponential/exponential.hpp"
#include "quorvel/estimate/exponential_bind.hpp"
#include "quorvel/estimate/exponential_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The life model class belongs to the durnop module, loaded at the first fit
// rather than with this module.
qb::Record<qcore::life::Durnop>& durnop_class() {
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  static bool adopted = false;
  if (!adopted) {
    qb::durnop_record().adopt(durnop.attr("Durnop"));
    adopted = true;
  }
  return qb::durnop_record();
}

nb::object fit_exponential_grouped(nb::handle intervals, nb::handle ci) {
  const double level = qb::to_real(ci, "ci");
  if (!(0.0 < level && level < 1.0)) throw qcore::Refusal::unformatted("estimate.exponential.confidence_must_be_strictly");
  auto& record = durnop_class();

  const qcore::life::GroupedData data =
      qb::checked_grouped_rows_py(intervals, "estimate.exponential.interval_row_needs_four");
  const qcore::exponential::GroupedFit fit = qcore::exponential::fit_grouped(data.rows, data.r_failures, level);

  qcore::life::Durnop model;
  model.kind = "exponential";
  model.params.set("lambda", fit.lambda);
  model.shape = 1.0;
  model.ci = {{"lambda", {fit.lower, fit.upper}}};
  model.ci_level = level;  // the level the bounds were computed at
  model.loglik = fit.loglik;
  qcore::life::require_finite_fit(model);
  nb::object out = record.to_py(model);
  // The totals are whole doubles of any size: Python ints, exactly as
  // int() makes them (no cast to a 64-bit integer).
  nb::object n = nb::steal(PyLong_FromDouble(data.n_units));
  nb::object r = nb::steal(PyLong_FromDouble(data.r_failures));
  if (!n.is_valid() || !r.is_valid()) throw nb::python_error();
  out.attr("n_units") = n;
  out.attr("r_failures") = r;
  return out;
}

}  // namespace

namespace exponential_bind {
void register_grouped(nb::module_& m) {
  m.def("fit_exponential_grouped", &fit_exponential_grouped, "intervals"_a, "ci"_a = 0.95,
        nb::sig(exponential_docs::grouped_sig), exponential_docs::grouped);
}
}  // namespace exponential_bind
