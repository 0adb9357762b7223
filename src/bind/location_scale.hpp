// Binding helpers of the location-scale family modules (the SEV, logistic and
// loglogistic fits): reading times as float() reads them, the family records
// (model, location, scale, their standard errors, covariance, level, bounds)
// and their assembly with one bounds mapping shared by record and model.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "bind/reals_view.hpp"
#include "bind/records.hpp"
#include "qcore/life/durnop.hpp"
#include "qcore/location_scale/location_scale.hpp"

namespace qb {

// A sequence of times read as float() reads each item: floats_like.
std::vector<double> float_values(nb::handle h, const char* what);
// The same, None giving no values.
std::vector<double> float_values_or_empty(nb::handle h, const char* what);

// Times as float_values reads them, held where they lie when they are a
// one-dimensional numpy array of numbers (read through its buffer when it is
// a float64 array, so that large arrays are not copied). Construct and
// destroy with the GIL held; the values may be read without it.
class ValuesArg {
 public:
  ValuesArg(nb::handle h, const char* what, bool none_is_empty = false);
  qcore::ls::Values values() const {
    return view_ ? qcore::ls::Values(view_->data(), view_->size()) : qcore::ls::Values(own_);
  }

 private:
  std::optional<RealsView> view_;
  std::vector<double> own_;
};

// A fraction failed p of a percentile method: a real number (an integer
// past the doubles reads as an infinity, which the percentile refuses); a
// bool or anything that is no real number is a TypeError naming p.
double fraction_arg(nb::handle p);

// A 2x2 (or any) matrix as a new float64 numpy array.
nb::object matrix_array(const std::vector<std::vector<double>>& m);
// A numpy-like matrix read back as rows of doubles; anything but a 2x2
// matrix of real numbers is a TypeError naming it (real_array's rules).
std::vector<std::vector<double>> matrix_from_py(nb::handle h, const char* what);

// A family record: model, mu, scale, se_mu, se of the scale, cov, ci_level
// (0.95), ci (a fresh dict), warnings (a fresh list).
struct LsFitData {
  nb::object model;
  double mu = 0.0;
  double scale = 0.0;
  double se_mu = 0.0;
  double se_scale = 0.0;
  nb::object cov;
  double ci_level = 0.95;
  nb::object ci;
  nb::object warnings;
};

// The record class `name` with the scale field and its standard-error field
// named as given; one per module.
Record<LsFitData>& ls_fit_record(const char* name, const char* scale, const char* se_scale);

// The analysis of a fitted model: its bounds at level ci on (mu, ln scale)
// from the spread of the estimates, set as the model's ci; the model object
// and the record share that one mapping. scale_key names the scale in
// params and ci. The record's warnings hold the spread's cautions.
nb::object ls_fit_result(const Record<LsFitData>& rec, qcore::life::Durnop model, const char* scale_key, double mu,
                         double scale, const qcore::ls::Spread& spread, double ci);

// The record's own fields, read afresh for its methods; a location that is
// not finite or a scale that is not a finite number above 0 (a record edited
// by hand) is refused by key (check_fit_law).
struct LsFitView {
  double mu, scale, ci_level;
  std::vector<std::vector<double>> cov;
};
LsFitView ls_fit_view(nb::handle self, const char* scale);
void check_fit_law(double mu, double scale);

// The Durnop record class, adopted from quorvel.estimate.durnop.
Record<qcore::life::Durnop>& adopt_durnop();

}  // namespace qb

namespace qb {

// One of the two real-line families with an analysis and a grouped fit
// (smallest extreme value, logistic): what differs between their modules.
struct LsFamily {
  qcore::ls::Law law;
  const char* kind;            // "sev", "logistic"
  const char* law_name;        // for documentation
  const char* record;          // "SevFit"
  const char* scale;           // "sigma"
  const char* se_scale;        // "se_sigma"
  const char* analysis;        // "fit_sev_analysis"
  const char* grouped;         // "fit_sev_grouped"
  const char* bare;            // "fit_sev" (the bare fitter of mabrick)
  const char* confidence_key;  // "estimate.fardune.confidence_must_be_strictly"
  const char* too_few_key;     // "estimate.fardune.sev_fit_needs_at"
  const char* search_key;      // "estimate.fardune.the_sev_grouped_fit"
  const char* not_determined_key;  // "estimate.fardune.grouped_fit_not_determined"
  const char* row_length_key;  // "estimate.fardune.interval_row_needs_four"
  const char* quantile_doc;    // the standardised quantile, for documentation
  qcore::ls::LsAnalysis (*analyse)(qcore::ls::Values, qcore::ls::Values);
  double (*w)(double);
};

// Defines the family's record (with b_life and b_life_ci), its analysis and
// its grouped fit in m, and binds the names the module takes from mabrick and
// durnop.
void register_ls_family(nb::module_& m, const LsFamily& f);

// Binds the names a family module takes from mabrick and durnop.
void bind_family_imports(nb::module_& m, const char* bare_fitter, bool grouped_helpers);

}  // namespace qb
