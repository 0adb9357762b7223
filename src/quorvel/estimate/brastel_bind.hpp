// The brastel module (two-parameter gamma estimation) is bound from several
// files; they share the fit record declared here.
#pragma once
#include "bind/records.hpp"
#include "qcore/gamma/gamma.hpp"

// The annotation of a list-of-reals parameter in the signatures.
#define QV_REALS "numpy.typing.ArrayLike"

namespace brastel_bind {
namespace nb = nanobind;

// The fields of a GammaDistFit, in declaration order.
struct GammaFitData {
  nb::object model;
  double k = 0.0, theta = 0.0, se_k = 0.0, se_theta = 0.0, cov_kt = 0.0;
  nb::object method;
  double ci_level = 0.95;
  nb::object theta_rr, intercept_rr, r_rr, warnings;
};
qb::Record<GammaFitData>& gamma_fit_record();

// The shape k and scale theta read from a caller's GammaDistFit, refused by
// key unless both are finite numbers above 0 (a record edited by hand).
std::pair<double, double> fit_law(nb::handle fit);

// The cautions of a fit as catalogue texts, in the order they arose.
nb::list caution_texts(const std::vector<qcore::gamma::Caution>& cautions);

// A record built from a finished fit: the model as a Durnop, the method and
// cautions as catalogue texts, the caller's confidence level.
nb::object fit_to_py(const qcore::gamma::Fit& fit, double ci);

// Defines GammaDistFit with its methods, and the two-parameter fit with its
// helpers.
void register_fit(nb::module_& m);
// The report analyses: sample-size projection, StandbyDesign with the
// cold-standby design, and the likelihood contour grid.
void register_report(nb::module_& m);
// The grouped fit to inspection rows.
void register_grouped(nb::module_& m);
// Fitted-shape gamma paper: plot points, rank regression, critical values.
void register_plot(nb::module_& m);
}  // namespace brastel_bind
