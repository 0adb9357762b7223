// The selvane module is bound from three files: the fit record with the
// two-parameter fit, the mixed-data fit, and the report analyses (normality
// tests, two-batch comparison, work-package simulation). What they share:
// the LognormalFit record and the conversion of a qcore fit into it.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/records.hpp"
#include "qcore/lognormal/fit.hpp"

namespace selvane_bind {
namespace nb = nanobind;

struct LognormalFitData {
  nb::object model;
  double mu = 0.0, sigma = 0.0, s_unbiased = 0.0, se_mu = 0.0, se_sigma = 0.0, cov_mu_sigma = 0.0;
  std::string method;
  double ci_level = 0.95;
  std::optional<double> mu_rr, sigma_rr, r_rr;
  nb::object warnings;
  bool grouped = false;
};

qb::Record<LognormalFitData>& lognormal_fit_record();

// The cautions as catalogue texts, in the order they arose.
nb::list caution_texts(const std::vector<qcore::lognormal::Caution>& cautions);

// A LognormalFit object from a qcore fit: the Durnop built through the life
// model's record, the method and cautions as catalogue texts.
nb::object fit_to_py(const qcore::lognormal::Fit& fit);

void register_mixed(nb::module_& m);
void register_report(nb::module_& m);
void register_plot(nb::module_& m);
void register_projection(nb::module_& m);
void register_grouped(nb::module_& m);

}  // namespace selvane_bind
