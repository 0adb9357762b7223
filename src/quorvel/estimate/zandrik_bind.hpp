// quorvel.estimate.zandrik: the module's records (declared once here, for
// every binding file of the module) and the registration of its parts.
#pragma once
#include <limits>
#include <string>

#include "bind/records.hpp"
#include "qcore/survival/km.hpp"

namespace zandrik_bind {
namespace nb = nanobind;

// The structs below hold Python objects: make and drop them with the GIL held.

// One candidate family of the distribution-identification table.
struct IdRowData {
  std::string name;
  bool ok = false;
  std::string reason;
  nb::object model = nb::none();
  double loglik = std::numeric_limits<double>::quiet_NaN();
  long long k_params = 0;
  double aicc = std::numeric_limits<double>::quiet_NaN();
  double b10 = std::numeric_limits<double>::quiet_NaN();
  double median = std::numeric_limits<double>::quiet_NaN();
};

// The combined analysis; the containers are the Python objects themselves.
struct SurvivalResultData {
  long long n = 0, n_fail = 0, n_cens = 0;
  double ci = 0.95;
  nb::object rows = nb::list(), quartiles = nb::dict(), id_rows = nb::list();
  std::string best_name, overlay_name;
  nb::object overlay = nb::none();
  nb::object failures = nb::list(), censored = nb::list(), warnings = nb::list();
};

qb::Record<qcore::survival::KmRow>& km_row_record();
qb::Record<IdRowData>& id_row_record();
qb::Record<SurvivalResultData>& survival_result_record();

// Kaplan-Meier, Turnbull, the bootstrap bands and their percentile helper.
void register_nonparametric(nb::module_& m);

}  // namespace zandrik_bind
