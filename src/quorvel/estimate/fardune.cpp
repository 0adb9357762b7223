// quorvel.estimate.fardune: the smallest-extreme-value analysis of exact and
// right-censored times, its grouped fit, and the record SevFit.
#include "bind/bind.hpp"
#include "bind/location_scale.hpp"

namespace nb = nanobind;

NB_MODULE(fardune, m) {
  qb::init_module(m);
  qb::LsFamily f{qcore::ls::Law::Sev,
                 "sev",
                 "smallest extreme value",
                 "SevFit",
                 "sigma",
                 "se_sigma",
                 "fit_sev_analysis",
                 "fit_sev_grouped",
                 "fit_sev",
                 "estimate.fardune.confidence_must_be_strictly",
                 "estimate.fardune.sev_fit_needs_at",
                 "estimate.fardune.the_sev_grouped_fit",
                 "estimate.fardune.grouped_fit_not_determined",
                 "estimate.fardune.interval_row_needs_four",
                 "ln(-ln(1 - p))",
                 &qcore::ls::sev_analysis,
                 &qcore::ls::w_sev};
  qb::register_ls_family(m, f);
  // Euler's constant: the mean life of a fitted law is mu - EULER_GAMMA * sigma.
  m.attr("EULER_GAMMA") = 0.5772156649015329;
}
