// The spares optimiser's run as the binding layer performs it: the argument
// gates on the caller's Python values, the demand mean m * M(H) through the
// life model's renewal function, and the table with its checks and optimum
// (qcore/cost/spares.hpp). Shared by the spares module and by the life-cycle
// cost module, which must see the very same numbers.
#pragma once
#include "bind/bind.hpp"
#include "qcore/cost/spares.hpp"

namespace qb {

struct SparesCall {
  qcore::cost::SparesRun run;
  nb::object kind;      // the model's kind as read
  double horizon = 0.0; // the horizon as a double
  bool cost_mode = false;
  bool demand_exact = false;
  double target = 0.0, c_hold = 0.0, c_short = 0.0;  // the doubles the mode read

  // Cost mode, at the chosen stock: c_hold * s_star and c_short * E[shortage],
  // which add up to the row's cost exactly.
  double hold_star() const { return c_hold * static_cast<double>(*run.s_star); }
  double short_star() const { return c_short * run.rows[static_cast<std::size_t>(*run.s_star)].e_short; }
};

// The gates in their order (kind in `supported`, m, horizon, then by mode;
// bools are refused as fleet sizes, horizons and costs), the law's
// parameters, mu = m * renewal_function(model, H) refused unless it lies
// in [0, kDemandMax], and the run. A failed check of the table raises
// AssertionError with its catalogue text; refusals are ValueErrors with
// theirs; the renewal function's refusals pass through.
SparesCall run_spares(nb::handle model, nb::handle m, nb::handle horizon, nb::handle mode, nb::handle target,
                      nb::handle c_hold, nb::handle c_short, nb::handle supported);

// The parameters that the demand reads of a life model, refused before any
// renewal count is formed: for a Durnop evaluated in C++ every parameter of
// its kind (a finite real number, not a bool; rates, scales and shapes above
// 0, an exponential rate not below 0), for any law of the exponential kind
// its rate (its renewal count is params["lambda"] * H whatever evaluates its
// cdf). A law with its own evaluations is left to them. params is read
// through checked_params (bind/law_params.hpp), as every routine that
// compiles a law reads it. The refusals use the
// keys <family>model_parameter_missing (kind, name),
// <family>model_parameter_must_be_positive, ..._must_not_be_negative and
// ..._must_be_finite (kind, name, value).
void check_law_params(nb::handle model, nb::handle kind, const char* family);

// A count (a Python int) as a double; +inf for an int beyond the doubles.
double count_as_double(nb::handle m);

// A bool is no amount: read as NaN, which every gate on an amount refuses.
double amount(nb::handle h, const char* what);

// ValueError(tx(key).format(*args)) with Python objects as the fields.
[[noreturn]] void refuse(const char* key, std::initializer_list<nb::handle> args = {});
// AssertionError whose text is tx(key).format(*args) (raised whatever the
// interpreter's -O setting: the checks are code, not assert statements).
[[noreturn]] void assertion(const std::string& key, const std::vector<qcore::Field>& args = {});

// Python's a < b (or other op) of two objects, errors passed on.
bool py_compare(nb::handle a, nb::handle b, int op);

}  // namespace qb
