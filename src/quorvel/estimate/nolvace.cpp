// quorvel.estimate.nolvace: the logistic analysis of exact and right-censored
// times, its grouped fit, and the record LogisticFit.
#include "bind/bind.hpp"
#include "bind/location_scale.hpp"

namespace nb = nanobind;

// Fills one descriptor for the logistic law, with its Python names, its message keys, its quantile
// expression and two core routines, and passes it to the shared location-scale registration.
NB_MODULE(nolvace, m) {
  qb::init_module(m);
  // The entries are matched to the fields by position, so their order matters: these neighbouring
  // strings all have the same type.
  qb::LsFamily f{qcore::ls::Law::Logistic,
                 "logistic",
                 "logistic",
                 "LogisticFit",
                 "s",
                 "se_s",
                 "fit_logistic_analysis",
                 "fit_logistic_grouped",
                 "fit_logistic",
                 "estimate.nolvace.confidence_must_be_strictly",
                 "estimate.nolvace.logistic_fit_needs_at",
                 "estimate.nolvace.the_logistic_grouped_fit",
                 "estimate.nolvace.grouped_fit_not_determined",
                 "estimate.nolvace.interval_row_needs_four",
                 "ln(p / (1 - p))",
                 &qcore::ls::logistic_analysis,
                 &qcore::ls::w_logistic};
  qb::register_ls_family(m, f);
}
