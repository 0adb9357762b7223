// The analyses of a fitted WarrantyResult: the reserve, the cohort
// outliers against the exact binomial band (scipy's own binom.ppf, one call
// over all cohorts), the warranty length and the maturity of the fleet.
// Each reads the record afresh and changes nothing.
#include <cmath>
#include <string>
#include <vector>

#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/pyrefs.hpp"
#include "bind/unpack.hpp"
#include "qcore/pymath.hpp"
#include "qcore/warranty/postfit.hpp"
#include "quorvel/estimate/warranty_bind.hpp"
#include "quorvel/estimate/warranty_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace warranty_bind {

// Callers read the result with PySequence_Fast_GET_SIZE and PySequence_Fast_GET_ITEM, which check
// no types, so it has to be a list or a tuple. The items they take are borrowed, so each caller
// keeps the returned object in a local for as long as it uses them.
nb::object cohorts_of(nb::handle res) { return qb::sequence_items(res.attr("cohorts"), "cohorts", "Cohort records"); }

// The same borrowing rule as for cohorts_of holds here. The shape of the single rows is left to
// forecast_row, which unpacks each one when the loop reaches it.
nb::object forecast_rows_of(nb::handle res) {
  return qb::sequence_items(res.attr("forecast_rows"), "forecast_rows", "(period, expected, lo, hi) rows");
}

// k must lie within the size of rows, because the macro does no bounds check. The four values come
// back as owned objects, still unconverted, so the caller decides which of them must be real
// numbers.
std::vector<nb::object> forecast_row(nb::handle rows, Py_ssize_t k) {
  return qb::unpack_exact(PySequence_Fast_GET_ITEM(rows.ptr(), k), 4, "forecast_rows", k, "(period, expected, lo, hi)");
}

namespace {

qb::LazyAttr scipy_binom("scipy.stats", "binom");
qb::LazyAttr np_asarray_2d("numpy", "asarray");

// One outlier row before it becomes a Python object. The cohort member holds the cohort's index as
// Python gave it, not the Cohort record itself.
struct BatchRowData {
  nb::object cohort;
  double observed = 0.0, expected = 0.0, lo = 0.0, hi = 0.0, ratio = 0.0;
  bool flagged = false;
};

// The function-local static gives one shared instance: register_post defines the Python class on
// it and batch_outliers builds its rows from the same one. The strings are the attribute names
// Python sees, so renaming one changes the interface.
qb::Record<BatchRowData>& batch_row_record() {
  using B = BatchRowData;
  static qb::Record<B> rec("BatchRow", {
                                           qb::member("cohort", &B::cohort),
                                           qb::member("observed", &B::observed),
                                           qb::member("expected", &B::expected),
                                           qb::member("lo", &B::lo),
                                           qb::member("hi", &B::hi),
                                           qb::member("ratio", &B::ratio),
                                           qb::member("flagged", &B::flagged),
                                       });
  return rec;
}

// Maps the core's own struct directly, so warranty_length can hand over what the core returns
// without a copy into a binding type.
qb::Record<wr::LengthDesign>& length_record() {
  using L = wr::LengthDesign;
  static qb::Record<L> rec("LengthDesign", {
                                               qb::member("target", &L::target),
                                               qb::member("t_w", &L::t_w),
                                               qb::member("t_lo", &L::t_lo),
                                               qb::member("t_hi", &L::t_hi),
                                               qb::member("claims_per_1000", &L::claims_per_1000),
                                               qb::member("cost_per_1000", &L::cost_per_1000),
                                           });
  return rec;
}

// int(x) of a float, as Python truncates (ValueError for NaN, OverflowError
// for an infinity), kept as the whole double.
// The whole units of a cohort's shipment, int() of it: a shipment that is
// not finite has none (refused by key, naming the cohort).
double py_int_of(double x, nb::handle index) {
  // The test comes before trunc because trunc passes NaN and infinities through unchanged, and
  // they would then reach the binomial quantile as a number of trials.
  if (!std::isfinite(x)) {
    nb::object text = qb::tx("estimate.warranty.shipment_not_finite").attr("format")(index, nb::float_(x));
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
  }
  return std::trunc(x);
}

// A dist that is not text becomes an empty name instead of an error here, which leaves the
// judgement to check_result_law.
std::string dist_name(nb::handle res) {
  const nb::object d = res.attr("dist");
  return PyUnicode_Check(d.ptr()) ? qb::text_of(d, "dist") : std::string();
}

// Turns forecast counts into money, one tuple per period. With a cost of 2 and expected returns of
// 3 and then 4, the means are 6 and 8 and the running totals 6 and 14. Only the mean is
// accumulated; lo and hi stay the band of their own period.
nb::list reserve_rows(nb::handle res, nb::handle cost_claim) {
  const double cost = qb::to_real(cost_claim, "cost_claim");
  // Checked before any row is read, so a bad cost is reported ahead of a bad forecast.
  wr::check_reserve_cost(cost);
  const nb::object rows = forecast_rows_of(res);
  nb::list out;
  double cumulative = 0.0;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(rows.ptr()); ++k) {
    const std::vector<nb::object> v = forecast_row(rows, k);
    const double mean = qb::to_real(v[1], "expected"), lo = qb::to_real(v[2], "lo"), hi = qb::to_real(v[3], "hi");
    cumulative += mean * cost;
    // The period v[0] goes through as the object it was, without conversion.
    out.append(nb::make_tuple(v[0], mean * cost, lo * cost, hi * cost, cumulative));
  }
  return out;
}

// Works in three passes: read every cohort into parallel vectors, get all the bands at once, then
// compare. Entry k of each vector belongs to cohort k, so the pushes in the first loop must stay
// together.
nb::list batch_outliers(nb::handle res) {
  const nb::object cohorts = cohorts_of(res);
  // The probability left outside the band: a ci of 0.95 gives about 0.05, split evenly between the
  // two tails.
  const double alpha = 1.0 - qb::to_real(res.attr("ci"), "ci");
  const nb::object cdf = res.attr("cdf");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(cohorts.ptr());
  std::vector<nb::object> index;
  std::vector<double> observed, expected, trials, fraction;
  for (Py_ssize_t k = 0; k < n; ++k) {
    const nb::handle c = PySequence_Fast_GET_ITEM(cohorts.ptr(), k);
    // The law's failure probability at the cohort's age; it serves both as the expected fraction
    // and as the success probability of the binomial.
    const double F = qb::to_real(cdf(c.attr("age")), "cdf");
    const std::vector<double> returns = qb::to_reals(c.attr("returns"), "returns");
    const double shipped = qb::to_real(c.attr("shipped"), "shipped");
    index.push_back(c.attr("index"));
    observed.push_back(qcore::py::sum(returns.data(), returns.size()));
    // The expectation uses the shipment as given, while the trials use its whole units: 100.7
    // shipped at F = 0.1 expects 10.07 returns, but the band is that of 100 trials.
    expected.push_back(shipped * F);
    trials.push_back(py_int_of(shipped, c.attr("index")));
    fraction.push_back(F);
  }
  nb::list out;
  // An empty result gets an empty list before scipy is asked for anything.
  if (n == 0) return out;
  // Beyond 2^53 units a count is no longer exact in a double, and scipy's
  // binomial quantile stops answering (NaN, or a search that never returns)
  // somewhere past 10^17: refuse such a cohort rather than hang.
  constexpr double kMaxBandUnits = 9007199254740992.0;
  for (Py_ssize_t k = 0; k < n; ++k)
    if (trials[static_cast<std::size_t>(k)] > kMaxBandUnits) {
      nb::object text = qb::tx("estimate.warranty.shipment_too_large_for_band")
                            .attr("format")(index[static_cast<std::size_t>(k)], nb::int_(9007199254740992LL));
      PyErr_SetObject(PyExc_ValueError, text.ptr());
      throw nb::python_error();
    }
  // One call of scipy's binomial quantile over every cohort: row 0 the lower
  // ends (alpha / 2), row 1 the upper ends (1 - alpha / 2).
  const nb::handle asarray = np_asarray_2d.get();
  // The nested one-element tuples make q a column of shape (2, 1). It broadcasts against the n
  // trials and fractions to shape (2, n); a flat pair would instead be matched element by element
  // with the cohorts.
  const nb::object q = asarray(nb::make_tuple(nb::make_tuple(alpha / 2), nb::make_tuple(1 - alpha / 2)));
  const nb::object ends = asarray(scipy_binom.get().attr("ppf")(q, qb::float_array(trials), qb::float_array(fraction)),
                                  "dtype"_a = "float64");
  const nb::object lo_row = ends[0], hi_row = ends[1];
  const std::vector<double> lo = qb::to_reals(lo_row, "ppf"), hi = qb::to_reals(hi_row, "ppf");
  for (Py_ssize_t k = 0; k < n; ++k) {
    const auto i = static_cast<std::size_t>(k);
    BatchRowData b;
    b.cohort = index[i];
    b.observed = observed[i];
    b.expected = expected[i];
    b.lo = lo[i];
    b.hi = hi[i];
    // An expectation of zero gives an infinite ratio, even when nothing was observed, so no
    // division by zero takes place.
    b.ratio = b.expected > 0.0 ? b.observed / b.expected : qcore::py::inf;
    // Counts equal to either end are inside the band. Written as a negation so that a NaN end, for
    // which both comparisons are false, flags the cohort.
    b.flagged = !(b.lo <= b.observed && b.observed <= b.hi);
    out.append(batch_row_record().to_py(b));
  }
  return out;
}

// Validates the target, cost and law in that order before the covariance is read, then leaves the
// computation to the core.
nb::object warranty_length(nb::handle res, nb::handle target, nb::handle cost_claim) {
  const double q = qb::to_real(target, "target");
  const double cost = qb::to_real(cost_claim, "cost_claim");
  // Both ends are excluded, and the negated form also refuses NaN, which a test such as q <= 0 ||
  // q >= 0.5 would let through.
  if (!(0.0 < q && q < 0.5)) throw qcore::Refusal::unformatted("estimate.warranty.target_claim_fraction_must");
  if (!std::isfinite(cost)) throw qcore::Refusal::unformatted("estimate.warranty.cost_per_claim_must");
  const std::string dist = dist_name(res);
  const double p1 = qb::to_real(res.attr("p1"), "p1"), p2 = qb::to_real(res.attr("p2"), "p2");
  wr::check_result_law(dist, p1, p2);
  const qcore::num::Matrix cov = qb::matrix_from_py(res.attr("cov"), "cov");
  const double ci = qb::to_real(res.attr("ci"), "ci");
  return length_record().to_py(wr::warranty_length(dist, p1, p2, cov, ci, q, cost));
}

nb::dict maturity(nb::handle res) {
  const double n_returns = qb::to_real(res.attr("n_returns"), "n_returns");
  const double in_field = qb::to_real(res.attr("in_field_total"), "in_field_total");
  // The share of all units that have come back: 30 returns with 970 still in the field give 0.03.
  const double frac = qcore::py::div(n_returns, n_returns + in_field);
  const nb::object cohorts = cohorts_of(res);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(cohorts.ptr());
  if (n == 0) throw qcore::Refusal::unformatted("estimate.warranty.result_has_no_cohorts");
  long long oldest = 0;
  for (Py_ssize_t k = 0; k < n; ++k) {
    const long long age = qb::to_int(nb::handle(PySequence_Fast_GET_ITEM(cohorts.ptr(), k)).attr("age"), "age");
    // The first cohort sets the starting value, so ages of -3 and -1 give -1 and not the initial
    // 0.
    if (k == 0 || age > oldest) oldest = age;
  }
  nb::dict out;
  out["frac_failed"] = nb::float_(frac);
  out["oldest_age"] = nb::int_(oldest);
  out["f_oldest"] = nb::float_(qb::to_real(res.attr("cdf")(oldest), "cdf"));
  return out;
}

}  // namespace

// Both record classes are defined on the module along with the functions that return them.
// cost_claim is required by reserve_rows but defaults to 0 in warranty_length.
void register_post(nb::module_& m) {
  nb::setattr(batch_row_record().define(m), "__doc__", nb::str(warranty_docs::batch_row_class));
  nb::setattr(length_record().define(m), "__doc__", nb::str(warranty_docs::length_class));
  m.def("reserve_rows", qb::record_first("res", "WarrantyResult", &reserve_rows), "res"_a, "cost_claim"_a, nb::sig(warranty_docs::reserve_rows_sig),
        warranty_docs::reserve_rows);
  m.def("batch_outliers", qb::record_first("res", "WarrantyResult", &batch_outliers), "res"_a, nb::sig(warranty_docs::batch_outliers_sig),
        warranty_docs::batch_outliers);
  m.def("warranty_length", qb::record_first("res", "WarrantyResult", &warranty_length), "res"_a, "target"_a, "cost_claim"_a = 0.0,
        nb::sig(warranty_docs::warranty_length_sig), warranty_docs::warranty_length);
  m.def("maturity", qb::record_first("res", "WarrantyResult", &maturity), "res"_a, nb::sig(warranty_docs::maturity_sig), warranty_docs::maturity);
}

}  // namespace warranty_bind
