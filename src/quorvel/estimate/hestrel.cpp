// quorvel.estimate.hestrel: two-parameter Weibull estimation.
#include "bind/bind.hpp"
#include "bind/passes.hpp"
#include "bind/life_records.hpp"
#include "quorvel/estimate/hestrel_bind.hpp"

namespace nb = nanobind;

NB_MODULE(hestrel, m) {
  qb::init_module(m);
  qb::add_pass_counter(m);
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  qb::durnop_record().adopt(durnop.attr("Durnop"));
  // The life-model names this module works with, bound here as the very
  // objects durnop defines.
  for (const char* name : {"Durnop", "MethodFit", "RANK_POSITIONS", "Z", "z_of", "_prep", "_weibull_regression",
                           "grouped_plot_points", "median_ranks"})
    m.attr(name) = durnop.attr(name);
  hestrel_bind::register_censored(m);
  hestrel_bind::register_grouped(m);
}
