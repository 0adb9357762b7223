// Report analyses of a gamma fit: the sample-size projection of the
// demonstrable B-life, the likelihood-ratio contour grid and the cold-standby
// design with its record StandbyDesign.
#include <nanobind/ndarray.h>

#include <cmath>
#include <limits>
#include <string>

#include "bind/counts.hpp"
#include "bind/life_data.hpp"
#include "qcore/gamma/report.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/estimate/brastel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gm = qcore::gamma;

namespace brastel_bind {

namespace {

// ---- sample-size projection ----

nb::object checked(PyObject* o) {
  // For C API calls that return a new reference, or null with a Python error set. python_error
  // picks up that pending error, so the result has to be checked before another Python call is
  // made.
  if (o == nullptr) throw nb::python_error();
  // steal takes over the reference without adding one. Passing a borrowed pointer here would
  // release a reference that this code does not own.
  return nb::steal(o);
}

// A size argument beyond 64 bits meets the routine's own range refusal (in
// its turn, after the routine's earlier gates); that refusal then names the
// caller's value rather than the clamped one.
template <class F>
auto with_size(nb::handle given, long long size, const char* key, F&& run) {
  // The run happens inside the try, so a refusal raised deep in the numeric routine can be amended
  // on its way out. The GIL must be held in the handler, since it makes a Python string.
  try {
    return run(size);
  } catch (qcore::Refusal& r) {
    // The two values a clamped argument can take. A genuine -1 matches as well, and is then merely
    // replaced by its own text.
    const bool clamped = size == -1 || size == std::numeric_limits<long long>::max();
    // Only a refusal with the expected key and two arguments is changed, the second being the
    // value shown. For n = 10**30 the message then prints that number and not 9223372036854775807.
    if (clamped && r.key == key && r.args.size() == 2) r.args[1] = std::string(nb::str(given).c_str());
    // A bare throw passes on the caught object itself, so the change made through the reference is
    // kept.
    throw;
  }
}

// Works back from the fit's own lower bound to a standard error on the log scale, then shrinks it
// by the square root of the size ratio. The likelihood is not evaluated again.
nb::list sample_size_projection(nb::handle fit, nb::handle q, nb::handle n_grid) {
  // Kept as a Python object because the comparison, the division and the first row below use
  // Python's own arithmetic on it; units serves only the gate.
  nb::object n_now = fit.attr("model").attr("n_units");
  // A fit of no units has no bound to scale: the rows would divide by a
  // size of 0 or take the root of a negative ratio.
  const double units = qb::to_real(n_now, "n_units");
  // The negated form also refuses NaN, and isfinite refuses infinity, which would otherwise pass
  // the first test.
  if (!(units >= 1.0 && std::isfinite(units))) throw qcore::Refusal::unformatted("estimate.brastel.projection_needs_units");
  // A fraction outside [0, 1] has no B-life: no rows (the record's b_life
  // would refuse it).
  const double qv = qb::to_real(q, "q");
  // NaN ends here as well, with an empty list and before b_life is called.
  if (!(0.0 <= qv && qv <= 1.0)) return nb::list();
  const double b = qb::to_real(fit.attr("b_life")(q), "b_life");
  nb::object bounds = fit.attr("b_life_ci")(q);
  const double lower = qb::to_real(bounds[0], "lower bound");
  nb::list rows;
  // The logarithm of b / lower needs both to be positive. This return comes before n_grid is read,
  // so the contents of the grid have no effect in that case.
  if (!(b > 0.0 && lower > 0.0)) return rows;
  // A two-sided level leaves half of the remainder in each tail: 0.95 becomes 0.975, and z is
  // about 1.96.
  const double z = qcore::sf::ndtri(0.5 + qb::to_real(fit.attr("ci_level"), "ci_level") * 0.5);
  // At a confidence level of 0 the bound carries no spread to scale.
  if (z == 0.0) throw qcore::Refusal::unformatted("estimate.brastel.projection_needs_confidence_level");
  const double se_now = qcore::py::log(b / lower) / z;
  // The present size goes first with the fit's bound unchanged, not recomputed, so it carries no
  // rounding from the formula used in the loop.
  rows.append(nb::make_tuple(checked(PyNumber_Long(n_now.ptr())), nb::float_(lower)));
  nb::object items = qb::stable_items(n_grid, "n_grid must be a sequence of numbers");
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** it = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    nb::handle m(it[i]);
    // A bool gets through but yields no row: True counts as 1, which cannot exceed a present size
    // of at least 1.
    if (!qb::is_real(m) && !qb::is_bool(m))
      throw qcore::TypeError("n_grid must hold numbers; item " + std::to_string(i + 1) + " is " +
                             nb::type_name(m.type()).c_str());
    // Compared before the fraction is dropped. The call gives 1, 0 or -1, the last meaning that
    // the comparison itself raised. NaN is not above the present size and is skipped.
    const int above = PyObject_RichCompareBool(m.ptr(), n_now.ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    if (!above) continue;
    // The size carried is m with its fraction dropped, as Python's int();
    // n_now / n is Python's true division of the two.
    nb::object n = checked(PyNumber_Long(m.ptr()));
    // n cannot be 0 here, because m is above a size of at least 1. An infinite m does not get this
    // far: converting it to an integer raises, and checked passes the error on.
    const double ratio = qb::to_real(checked(PyNumber_TrueDivide(n_now.ptr(), n.ptr())), "n_now / n");
    // z * se_now is again ln(b / lower). With b = 1000, lower = 500, 20 units now and n = 80, the
    // ratio is 0.25 and its root 0.5, so the bound is 1000 exp(-0.693 * 0.5), about 707.
    rows.append(nb::make_tuple(n, nb::float_(b * std::exp(-z * se_now * qcore::py::sqrt(ratio)))));
  }
  return rows;
}

// ---- contour grid ----

nb::object matrix_array(std::vector<double> v, std::size_t rows, std::size_t cols) {
  // The values move to the heap so that the array can use them in place, without a copy, after
  // this function has returned.
  auto* buf = new std::vector<double>(std::move(v));
  // The capsule owns the vector, and the array holds on to the capsule. The buffer is thus freed
  // when the last array using it goes away.
  nb::capsule owner(buf, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  // No strides are given, so the data is taken row by row: element (i, j) is at i * cols + j, and
  // v must hold rows * cols values.
  return nb::ndarray<nb::numpy, double, nb::ndim<2>>(buf->data(), {rows, cols}, owner).cast();
}

// The data is read and checked before n and before the fit's attributes, so a bad time is reported
// ahead of a bad grid size.
nb::tuple contour_grid(nb::handle fit, nb::handle failures, nb::handle censored, nb::handle n) {
  std::vector<double> f = qb::to_reals(failures, "failures");
  std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  gm::validate(f.data(), f.size(), c.data(), c.size());
  const long long points = qb::count_arg_clamped(n, "n");
  const auto [k, theta] = fit_law(fit);
  const double se_k = qb::to_real(fit.attr("se_k"), "se_k"), se_theta = qb::to_real(fit.attr("se_theta"), "se_theta");
  // The refusal is rewritten with the GIL held again.
  gm::Contour grid = with_size(n, points, "estimate.brastel.contour_points_range", [&](long long size) {
    // Released inside the lambda, so its destructor takes the GIL back while a refusal unwinds,
    // before the handler in with_size runs. The lambda may use only C++ values.
    nb::gil_scoped_release unlocked;
    const gm::Sample s = gm::sample(f.data(), f.size(), c.data(), c.size());
    return gm::contour_grid(s, k, theta, se_k, se_theta, size);
  });
  // Taken before the next statement moves the axis away. One size is enough, as both axes have the
  // same number of points.
  const std::size_t m = grid.k_axis.size();
  return nb::make_tuple(qb::float_array(std::move(grid.k_axis)), qb::float_array(std::move(grid.theta_axis)),
                        matrix_array(std::move(grid.stat), m, m));
}

// ---- cold-standby design ----

struct StandbyData {
  // Ready-made Python objects, so mission and target keep the caller's type: an integer mission
  // stays an integer in the record although the table is computed from its double.
  nb::object mission, target, n_star, rows;
};

// One record description for the whole module, built on the first call. register_report defines
// the Python class from it at import, before standby_design can be called to make an instance.
qb::Record<StandbyData>& standby_record() {
  static qb::Record<StandbyData> rec("StandbyDesign", {
                                                          qb::member("mission", &StandbyData::mission),
                                                          qb::member("target", &StandbyData::target),
                                                          qb::member("n_star", &StandbyData::n_star),
                                                          qb::member("rows", &StandbyData::rows),
                                                      });
  return rec;
}

nb::object standby_design(nb::handle fit, nb::handle mission, nb::handle target, nb::handle n_max) {
  const double mv = qb::to_real(mission, "mission"), tv = qb::to_real(target, "target");
  const long long nm = qb::count_arg_clamped(n_max, "n_max");
  const auto [k, theta] = fit_law(fit);
  // The table is computed with the GIL held, unlike the contour grid.
  const gm::Standby table = with_size(n_max, nm, "estimate.brastel.standby_n_max_too_large",
                                      [&](long long size) { return gm::standby_design(k, theta, mv, tv, size); });
  StandbyData d;
  // The argument handles own no reference; borrow adds one so that the record can outlive the
  // call.
  d.mission = nb::borrow(mission);
  d.target = nb::borrow(target);
  // Both arms need one common type, hence the explicit nb::object around the integer.
  d.n_star = table.n_star ? nb::object(nb::int_(*table.n_star)) : nb::none();
  nb::list rows;
  // For k = 1 and mission / theta = 0.5, R(1) is about 0.607 and R(2) about 0.910, so the second
  // row's gain is about 0.303. A target of 0.9 makes n_star 2, and the table goes on to larger n
  // until R is above 0.9999 or n_max is reached.
  for (const auto& r : table.rows) rows.append(nb::make_tuple(nb::int_(r.n), nb::float_(r.r), nb::float_(r.gain)));
  d.rows = rows;
  return standby_record().to_py(d);
}

const char* kStandbyDoc =
    "Cold-standby design: the mission reliability of groups of n identical gamma units.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "mission : float\n"
    "    The mission time, as given (time unit of the fit).\n"
    "target : float\n"
    "    The required mission reliability of the group, as given.\n"
    "n_star : int or None\n"
    "    The smallest tabulated group size whose reliability reaches the target;\n"
    "    None when no row reaches it.\n"
    "rows : list of (int, float, float)\n"
    "    (n, R(n), R(n) - R(n - 1)) for n = 1, 2, ..., with R(0) = 0.\n";

}  // namespace

void register_report(nb::module_& m) {
  // The default grid is a tuple made once at import and shared between calls; being immutable, it
  // cannot be altered by one call for the next. The signature text repeats its values.
  m.def("sample_size_projection", qb::record_first("fit", "GammaDistFit", &sample_size_projection), "fit"_a, "q"_a,
        "n_grid"_a = nb::make_tuple(25, 30, 35, 40, 50),
        nb::sig("def sample_size_projection(fit: GammaDistFit, q: float, n_grid: " QV_REALS
                " = (25, 30, 35, 40, 50)) -> list[tuple[int, float]]"),
        "Projected lower confidence bound on the B-life for larger sample sizes.\n\n"
        "The log-scale standard error implied by the fit's own lower bound,\n"
        "ln(B_q / lower) / z, is scaled by sqrt(n_now / n) with the point estimates\n"
        "held; the first row is the fit's lower bound itself.\n\n"
        "Parameters\n----------\n"
        "fit : GammaDistFit\n    The fit; its model's n_units is the present sample size.\n"
        "q : float\n    Failed fraction defining the B-life (0.1 for B10).\n"
        "n_grid : sequence of numbers, default (25, 30, 35, 40, 50)\n"
        "    Candidate sample sizes; those above the present size give a row each, in\n"
        "    grid order, with the fraction dropped.\n\n"
        "Returns\n-------\nlist of (int, float)\n"
        "    (n, lower bound in hours); empty when the B-life or its lower bound is\n"
        "    not positive.\n\n"
        "Raises\n------\nValueError\n    When the fit's n_units is below 1, or its confidence level is 0.\n"
        "TypeError\n    When n_grid holds something other than numbers.");
  // Adds the class to the module; its documentation is then set on the Python class as an ordinary
  // attribute.
  nb::object cls = standby_record().define(m);
  cls.attr("__doc__") = nb::str(kStandbyDoc);
  m.def("standby_design", qb::record_first("fit", "GammaDistFit", &standby_design), "fit"_a, "mission"_a, "target"_a, "n_max"_a = 30,
        nb::sig("def standby_design(fit: GammaDistFit, mission: float, target: float, n_max: int = 30)"
                " -> StandbyDesign"),
        "Size a cold-standby group of identical gamma units for a mission.\n\n"
        "n units serving one after another (perfect switching, no ageing in standby)\n"
        "live Gamma(n k, theta), so the group survives the mission with probability\n"
        "R(n) = Q(n k, mission / theta). The table runs n = 1, 2, ... and ends at\n"
        "the first row at or after the smallest n reaching the target whose R is\n"
        "above 0.9999, or after n_max rows.\n\n"
        "Parameters\n----------\n"
        "fit : GammaDistFit\n    The fit; only k and theta are read.\n"
        "mission : float\n    Mission time, in the time unit of the fit; positive and finite.\n"
        "target : float\n    Required mission reliability of the group, strictly between 0 and 1.\n"
        "n_max : int, default 30\n"
        "    Largest group size tabulated (at most 10000); below 1 gives no rows.\n\n"
        "Returns\n-------\nStandbyDesign\n\n"
        "Raises\n------\nValueError\n"
        "    When mission is not a positive finite number, target is not strictly\n"
        "    between 0 and 1, or n_max is above 10000.\n"
        "TypeError\n    When an argument has the wrong type.");
  // With an estimate of 2 and a standard error of 0.5 the axis runs from 0.25 to 4. With a
  // standard error of 1 the lower end would be -1.5 and is lifted to 0.001, since shape and scale
  // must stay positive. The three levels are chi-squared quantiles with two degrees of freedom;
  // 5.99 is -2 ln 0.05.
  m.def("contour_grid", qb::record_first("fit", "GammaDistFit", &contour_grid), "fit"_a, "failures"_a, "censored"_a.none() = nb::none(), "n"_a = 60,
        nb::sig("def contour_grid(fit: GammaDistFit, failures: " QV_REALS ", censored: " QV_REALS
                " | None = None, n: int = 60) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]"),
        "Likelihood-ratio statistic 2 (l_hat - l(k, theta)) on a grid about the estimates.\n\n"
        "Each axis runs from max(x - 3.5 se, 0.001) to x + 4 se in n evenly spaced\n"
        "points; l_hat is the log-likelihood of the given data at the fit's\n"
        "estimates. Regions at or below 2.30, 5.99 and 9.21 are the joint confidence\n"
        "regions of about 68 %, 95 % and 99 %.\n\n"
        "Parameters\n----------\n"
        "fit : GammaDistFit\n    The fit; k, theta, se_k and se_theta are read.\n"
        "failures : sequence of float\n    Failure times, hours (the fit's data).\n"
        "censored : sequence of float or None, default None\n    Right-censored times, hours.\n"
        "n : int, default 60\n    Points per axis, 0 to 2000 (0 gives empty axes and statistic).\n\n"
        "Returns\n-------\ntuple of numpy.ndarray\n"
        "    (k axis, theta axis, statistic), the statistic n by n with row i for the\n"
        "    i-th theta and column j for the j-th k.\n\n"
        "Raises\n------\nValueError\n"
        "    When fewer than 2 failure times are given, a time is not a positive finite\n"
        "    number, or n lies outside 0 to 2000.\n"
        "TypeError\n    When n is not an integer or the times are not numbers.");
}

}  // namespace brastel_bind
