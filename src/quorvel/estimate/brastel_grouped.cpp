// fit_gamma_grouped: the confidence gate, the caller's rows read and checked
// one by one (a refusal in an earlier row wins over a malformed later row),
// then the grouped fit of qcore::gamma.
#include <vector>

#include "bind/life_data.hpp"
#include "qcore/gamma/grouped.hpp"
#include "quorvel/estimate/brastel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gm = qcore::gamma;

namespace brastel_bind {

namespace {

// The row pass: rows read and checked in order, the kept ones returned.
std::vector<qcore::life::GroupedRow> kept_rows(nb::handle intervals) {
  // Passes the refusal key for a row without four values and gm::check_grouped_row as the row
  // check, so the fit, the objective and the start below apply the same row rules.
  return qb::kept_grouped_rows_py(intervals, "estimate.brastel.interval_row_needs_four", gm::check_grouped_row);
}

// Rows and level become plain C++ values first, the fit then runs on those alone, and the Python
// record is built at the end. A bad level is refused before the first row is looked at.
nb::object fit_gamma_grouped(nb::handle intervals, nb::handle ci) {
  const double level = qb::to_real(ci, "ci");
  // Written as a negated range so that NaN is refused too: both comparisons are false for it. The
  // ends are excluded, so 0.95 passes while 0 and 1 do not.
  if (!(0.0 < level && level < 1.0)) throw qcore::Refusal::unformatted("estimate.brastel.confidence_must_be_strictly");
  const std::vector<qcore::life::GroupedRow> kept = kept_rows(intervals);
  // Declared outside the inner block so that the result outlives the scope that releases the GIL.
  gm::Fit fit;
  {
    // The block's end takes the GIL back, which fit_to_py needs because it makes Python objects.
    // Nothing inside the block may touch one; kept and level are C++ values.
    nb::gil_scoped_release unlocked;
    fit = gm::fit_grouped(kept, level);
  }
  return fit_to_py(fit, level);
}

// Evaluates the search's objective at one point given on the log scale. The rows are read before
// th, so a bad row is reported ahead of a bad pair.
double grouped_negll(nb::handle intervals, nb::handle th) {
  const std::vector<qcore::life::GroupedRow> kept = kept_rows(intervals);
  nb::object v = qb::unpack(th, 2);
  // The item pointers are borrowed from v, which must therefore stay alive until both numbers have
  // been converted.
  PyObject** items = PySequence_Fast_ITEMS(v.ptr());
  return gm::grouped_negll(kept, qb::to_real(items[0], "ln k"), qb::to_real(items[1], "ln theta"));
}

nb::object grouped_start(nb::handle intervals) {
  return qb::float_array(gm::grouped_start(kept_rows(intervals)));
}

// nb::sig shows this text in place of a generated signature, so the default written here has to be
// kept equal to the one in register_grouped.
constexpr const char* kGroupedSig =
    "def fit_gamma_grouped(intervals: " QB_ROWS_TYPE ", "
    "ci: float = 0.95) -> GammaDistFit";

// In numbers, a row (100, 200, 3, 2) adds 3 ln(F(200) - F(100)) + 2 ln(1 - F(200)): three failures
// somewhere in the interval and two units that outlived it.
constexpr const char* kGroupedDoc = R"(Gamma maximum-likelihood fit to grouped inspection rows.

Each row (a, b, d, c) counts d units found failed in (a, b] and c units
removed unfailed at b; a row adds d ln(F(b) - F(a)) + c ln(1 - F(b)) to the
log-likelihood, F(t) = P(k, t/theta) the gamma distribution function and
F(a) = 0 for a = 0. A mass that is zero or negative scores the penalty
1e12. The fit works on the times divided by a power of two near their
scale, so that its answer does not depend on the unit. The search is
Nelder-Mead on (ln k, ln theta) from (ln 1.5, ln max(m / 1.5, 1e-6)), m the
failure-weighted mean of the failing rows' midpoints, with xatol and fatol
1e-11 (raised to four units of the rounding of the coordinates and of a
sum of one term per row where they lie below it, as on many rows) and at
most 40000 iterations. Its end point is checked as a maximum
(a positive-definite Hessian with steps scaled to the curvature, and no
Newton step that would still gain) and polished where it is not one; the
covariance on (ln k, ln theta) is the inverse of that Hessian, taken on the
shape and log mean; bounds are symmetric on the log scale. Rows with no
units are dropped but keep their number.

Parameters
----------
intervals : iterable of (float, float, float, float)
    Rows (start, end, failed, censored): times in hours, 0 <= start < end,
    the start finite and the end finite or inf (a row open at its end,
    whose failures add d ln Q(k, start/theta); it holds failures only);
    counts finite and not negative, fractional counts acting as weights.
    A pandas DataFrame is read by its columns start, end, failed and
    censored (others left out; numbered columns 0 to 3 by position).
ci : float, optional
    Two-sided confidence level of the bounds, strictly between 0 and 1
    (default 0.95).

Returns
-------
GammaDistFit
    k, theta, their standard errors (delta method from the log scale) and
    cov_kt; ``method`` the grouped-interval text; ``warnings`` the
    interval-data text. The Durnop has shape k, the maximised log-likelihood, n_units and
    r_failures the truncated totals of d + c and of d, and k and theta
    bounds k exp(-+z se(ln k)), theta exp(-+z se(ln theta)).

Raises
------
ValueError
    The level is outside (0, 1) (checked first); a row whose end is not
    above its start, whose start is below 0 or not finite, or whose end is
    NaN; units removed at an infinite end; a row that does not hold four
    values ("estimate.brastel.interval_row_needs_four");
    a count that is negative or not finite; fewer than 2 rows with units or
    fewer than 2 failures in all; rows that determine no fit (the
    likelihood has no maximum at a finite shape and scale: it rises or stays
    flat toward a law concentrated at one time, or spread without limit, as
    when every failure lies in one interval); the search does not converge;
    a row that does not hold four values.
OverflowError
    Unit totals beyond 64 bits.
TypeError
    intervals is not an iterable of rows, a row is not a sequence, or a row
    value is not a number.)";

}  // namespace

void register_grouped(nb::module_& m) {
  // Marking intervals with none() lets None past nanobind's own argument check, so it is the row
  // reader that meets it.
  m.def("fit_gamma_grouped", &fit_gamma_grouped, "intervals"_a.none(), "ci"_a = 0.95, nb::sig(kGroupedSig), kGroupedDoc);
  // The pair th is in the same order as the one _grouped_start gives, ln k first.
  m.def("_grouped_negll", &grouped_negll, "intervals"_a, "th"_a,
        "Objective of the grouped fit: minus the interval log-likelihood of the kept rows at th = (ln k, ln theta).");
  m.def("_grouped_start", &grouped_start, "intervals"_a,
        "Start (ln k, ln theta) of the grouped fit's search for the kept rows, as a float64 array.");
}

}  // namespace brastel_bind
