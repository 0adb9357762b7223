// quorvel.estimate.brastel: two-parameter gamma estimation.
#include "bind/passes.hpp"
#include "bind/bind.hpp"
#include "bind/life_records.hpp"
#include "quorvel/estimate/brastel_bind.hpp"

namespace nb = nanobind;

NB_MODULE(brastel, m) {
  qb::init_module(m);
  qb::add_pass_counter(m);
  // The dependencies first, then the life model core and the catalogue;
  // median_ranks is looked up only by the routines that use it.
  nb::module_::import_("numpy");
  nb::module_::import_("scipy.optimize");
  nb::module_::import_("scipy.special");
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  qb::durnop_record().adopt(durnop.attr("Durnop"));
  for (const char* name : {"Durnop", "Z", "z_of"}) m.attr(name) = durnop.attr(name);
  m.attr("tx") = nb::module_::import_("quorvel.text").attr("tx");
  brastel_bind::register_fit(m);
  brastel_bind::register_report(m);
  brastel_bind::register_grouped(m);
  brastel_bind::register_plot(m);
}
