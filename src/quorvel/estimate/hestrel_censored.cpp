// Right-censored Weibull maximum likelihood and the estimation-method
// comparison: argument conversion, then the algorithms of qcore::weibull.
#include "bind/bind.hpp"
#include "bind/life_records.hpp"
#include "qcore/weibull/censored.hpp"
#include "quorvel/estimate/hestrel_parts.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object fit_weibull_2p(nb::handle failures, nb::handle censored, nb::handle ci) {
  // The confidence level is checked before the times are looked at.
  double level = qb::to_real(ci, "ci");
  if (!(0.0 < level && level < 1.0)) throw qcore::Refusal::unformatted("estimate.hestrel.confidence_must_be_strictly");
  std::vector<double> f = qb::to_reals(failures, "failures");
  std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  qcore::life::Durnop model;
  {
    nb::gil_scoped_release unlocked;
    model = qcore::weibull::fit_2p(f, c, level);
  }
  return qb::durnop_record().to_py(model);
}

}  // namespace

namespace hestrel_bind {
void register_censored(nb::module_& m) {
  m.def("fit_weibull_2p", &fit_weibull_2p, "failures"_a, "censored"_a = nb::none(), "ci"_a = 0.95,
        "Two-parameter Weibull maximum likelihood on failure and suspension times, with\n"
        "Fisher-matrix bounds at confidence level ci; returns a Durnop of kind 'weibull'.");
}
}  // namespace hestrel_bind
