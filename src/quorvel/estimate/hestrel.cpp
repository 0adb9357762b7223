// quorvel.estimate.hestrel: two-parameter Weibull estimation.
#include "bind/bind.hpp"
#include "bind/life_records.hpp"
#include "quorvel/estimate/hestrel_parts.hpp"

namespace nb = nanobind;

NB_MODULE(hestrel, m) {
  qb::init_module(m);
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  qb::durnop_record().adopt(durnop.attr("Durnop"));
  hestrel_bind::register_censored(m);
  hestrel_bind::register_grouped(m);
}
