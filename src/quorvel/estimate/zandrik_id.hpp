// Helpers shared by the two distribution identifications of
// quorvel.estimate.zandrik and their plot points: the guard that turns a
// candidate's error into a failed row, the per-call import of a family's
// fitter, B-lives of a fitted model, and the probability-plot panels.
// Everything here holds Python objects: call with the GIL held.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bind/bind.hpp"
#include "quorvel/estimate/zandrik_bind.hpp"

namespace zandrik_bind {

// `from module import name`, run now: a module that cannot be loaded raises
// its import error, a missing name the ImportError that statement raises.
nb::object import_from(const char* module, const char* name);

// Runs step(). An error of Python's class Exception (a C++ error is first
// made the Python error it stands for) is swallowed and its text, str() of
// the exception, put in reason; false is returned. Interrupts and exit
// requests pass through.
bool guarded(const std::function<void()>& step, std::string& reason);

// model.b_life(q) as a float; a Durnop is evaluated in C++ (its own
// overridden methods called back), any other object through its method.
double b_life_of(nb::handle model, double q);

// The text of a catalogue key, as UTF-8.
std::string tx_text(const char* key);

// One plot point: the time and its plotting probability.
using PlotPoint = std::pair<double, double>;

// The probability-plot panels of the successful rows of id_rows against the
// points: (name, [(quantile at F, t)...], correlation) per row whose model
// gives finite quantiles, in row order; an empty list below three points.
nb::list plot_panels(nb::handle id_rows, const std::vector<PlotPoint>& points);

// An IdRow of a family fitted successfully: b10 and median are the model's
// B-lives at 0.1 and 0.5, taken in this order.
IdRowData ok_row(const std::string& name, nb::handle model, double loglik, long long k, double aicc);
// An IdRow of a family that failed with the given reason.
IdRowData failed_row(const std::string& name, const std::string& reason);

// The ranked table: successful rows by ascending criterion (stable, NaN
// last), then the failed rows in their order.
std::vector<IdRowData> ranked(std::vector<IdRowData> rows);
// The rows as a new list of IdRow records.
nb::list to_py_rows(const std::vector<IdRowData>& rows);

// The identification functions of exact and of interval data.
void register_identification(nb::module_& m);
void register_interval_identification(nb::module_& m);

// km_estimate(failures, censored, ci) as the module's function runs it.
nb::tuple kaplan_meier(nb::handle failures, nb::handle censored, nb::handle ci);

}  // namespace zandrik_bind
