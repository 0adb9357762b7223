// The warranty module is bound from several files; they share its records
// (Cohort, WarrantyResult), the reading of a triangle and of a family name,
// and the Weibull and gamma fitters of the sibling estimators.
#pragma once
#include <string>
#include <vector>

#include "bind/records.hpp"
#include "qcore/warranty/analysis.hpp"

namespace warranty_bind {
namespace nb = nanobind;
namespace wr = qcore::warranty;

struct CohortData {
  long long index = 0;
  double shipped = 0.0;
  nb::object returns;
  long long age = 0;
  double in_field = 0.0;
};
qb::Record<CohortData>& cohort_record();

struct ResultData {
  nb::object dist;
  double p1 = 0.0, p2 = 0.0, se_p1 = 0.0, se_p2 = 0.0, loglik = 0.0;
  nb::object cov, cohorts, intervals, n_returns;
  double in_field_total = 0.0;
  long long horizon = 4;
  nb::object ci, period_label;
  long long n_periods = 0;
  bool periods_given = true;
  nb::object forecast_rows, next_detail, warnings;
};
qb::Record<ResultData>& result_record();

// A list of Cohort records.
nb::list cohorts_to_py(const std::vector<wr::Cohort>& cohorts);
// The triangle gates on the caller's objects, each entry converted when its
// turn comes (so an earlier cohort's refusal wins over a later malformed
// entry). n_periods None is absent; anything but an integer is a TypeError.
std::vector<wr::Cohort> build_cohorts_py(nb::handle shipments, nb::handle returns_matrix, nb::handle n_periods);

// The fitters handed to the analysis: the sibling modules' grouped Weibull
// and gamma fits, looked up by name when called (a replacement is seen),
// called with the GIL taken. Their OverflowError and LinAlgError arrive as
// the qcore errors of those names; every other error passes unchanged.
wr::Fitters sibling_fitters();

// The cohorts of a result as a tuple of its items; a text or anything that
// is not iterable is a TypeError naming cohorts.
nb::object cohorts_of(nb::handle res);
// The forecast rows of a result as a tuple of its items (a text or anything
// that is not iterable a TypeError naming forecast_rows), and row k of them
// unpacked into its four values (period, expected, lo, hi), a row that is no
// such sequence being a TypeError or ValueError naming it.
nb::object forecast_rows_of(nb::handle res);
std::vector<nb::object> forecast_row(nb::handle rows, Py_ssize_t k);

// A caution as its catalogue text.
nb::object caution_text(const wr::Caution& c);

// Catches what Python's `except Exception` catches: true for an error of
// the running C++ exception that such a clause would take (KeyboardInterrupt
// and other BaseException-only errors give false). Call inside a catch.
bool is_ordinary_error(const std::exception_ptr& p);

// Registration of the module's parts.
void register_fit(nb::module_& m);
void register_post(nb::module_& m);
void register_trust(nb::module_& m);

}  // namespace warranty_bind
