// Binding pieces of the two proportional-hazards modules (units with fixed
// covariates, and (start, stop] episodes): the gates on the options and the
// covariate table, the partial likelihood behind their private helpers, the
// fields and rows their records share, and the survival curve of a covariate
// vector. Each module names its own catalogue keys.
#pragma once
#include <cstddef>
#include <vector>

#include "bind/regression.hpp"
#include "qcore/regression/cox.hpp"

namespace qb::ph {

// The catalogue keys of one module's refusals (and of its warning text).
struct Keys {
  const char* ties;          // ties neither "breslow" nor "efron"
  const char* level;         // ci outside (0.5, 0.999)
  const char* events;        // fewer than three events
  const char* too_few;       // fewer than k + 3 rows; filled with k
  const char* constant;      // a constant covariate; filled with its 1-based column
  const char* no_columns;    // a table without columns
  const char* not_finite;    // a non-finite covariate; filled with its 1-based column
  const char* separation;    // the warning of a fit on the caution path
  const char* one_x;         // survival_at: not one x value per coefficient
  const char* x_not_finite;  // survival_at: a non-finite x value; filled with its 1-based index
  // The record survival_at reads, and its refusals of the record's values.
  const char* record;            // the class name, "CoxResult"
  const char* record_lengths;    // coefs and x_mean of different lengths; filled with both lengths
  const char* record_not_finite; // a non-finite coefficient or mean; filled with the field's name
  const char* baseline_row;      // a baseline H0 not finite or below 0; filled with its 1-based row
};

// ties ("efron" or "breslow" by Python equality) and the level ci into in.
void read_options(nb::handle ties, nb::handle ci, const Keys& keys, qcore::regression::CoxInput& in);

// The gates on the rows of in and the covariate table X, in their order: at
// least three events, at least k + 3 rows, no constant column, at least one
// column.
void check_rows(const qcore::regression::CoxInput& in, const FloatTable& X, const Keys& keys);

// Every covariate finite (the first column holding a NaN or an infinity is named).
void check_finite(const FloatTable& X, const Keys& keys);

// Moves X into in and fits it with the GIL released.
qcore::regression::CoxOutput fit(qcore::regression::CoxInput& in, FloatTable&& X, qcore::regression::CoxForm form);

// The negative log partial likelihood of b (one coefficient per column of x)
// over the risk sets of (start, stop] (start empty: from zero), an event
// where d is exactly 1; Efron's ties or Breslow's. Releases the GIL.
double partial_nll(const std::vector<double>& b, const std::vector<double>& start, const std::vector<double>& stop,
                   const std::vector<double>& d, const FloatTable& x, bool efron);

// The fields both records have, from the fit of n rows; the list fields
// (lr_tests, ph_tests, baseline, warnings) start empty.
template <class D>
void fill_common(D& r, const qcore::regression::CoxOutput& o, nb::handle ties, std::size_t n) {
  r.ties = nb::borrow(ties);
  r.coefs = to_pylist(o.coefs);
  r.ses = to_pylist(o.ses);
  r.hrs = to_pylist(o.hrs);
  r.hr_los = to_pylist(o.hr_los);
  r.hr_his = to_pylist(o.hr_his);
  r.loglik = o.loglik;
  r.loglik_null = o.loglik_null;
  r.cov = square_array(o.cov);
  r.lr_tests = nb::list();
  r.ph_tests = nb::list();
  r.baseline = nb::list();
  r.x_mean = to_pylist(o.x_mean);
  r.n_events = o.n_events;
  r.n_cens = static_cast<long long>(n) - o.n_events;
  r.warnings = nb::list();
}

// The record's rows: the separation warning on the caution path, the
// likelihood-ratio tests, the baseline and the proportional-hazards tests.
void append_rows(nb::handle rec, const qcore::regression::CoxOutput& o, const Keys& keys);

// The fields of a fit's record that its survival curve reads, each through
// its checked conversion: coefs and x_mean sequences of real numbers, one
// per covariate, finite; baseline a sequence of (time, H0) pairs, H0 a real
// number, finite and at least 0, the time kept as the record holds it. A
// value of the wrong type is a TypeError naming the record's field (and
// row); a value outside its domain is refused by key.
struct CurveFields {
  std::vector<double> coefs, x_mean, h0;
  std::vector<nb::object> times;
};
CurveFields read_curve_fields(nb::handle res, const Keys& keys);

// survival_at: [(t, exp(-H0(t) exp(b . (x_star - x_mean))))] over the
// record's baseline rows, the times as the record holds them; a relative
// hazard past the doubles gives the survival's limit. x_star is counted
// before its values are read (a sequence of numbers, or of texts that spell
// them, as float() reads them).
nb::list survival_at(nb::handle res, nb::handle x_star, const Keys& keys);

}  // namespace qb::ph
