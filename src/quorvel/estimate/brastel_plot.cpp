// Fitted-shape gamma probability paper: plot points, rank regression and the
// seeded plot-correlation critical value.
#include <string>
#include <vector>

#include "bind/counts.hpp"
#include "bind/life_data.hpp"
#include "qcore/gamma/plot.hpp"
#include "quorvel/estimate/brastel_bind.hpp"
#include "qcore/interrupt.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gm = qcore::gamma;

namespace brastel_bind {

namespace {

// Gives each failure a plotting position from the ranks alone, then turns it into a gamma quantile
// at the fit's shape. The fit's scale plays no part, which is why it can be read off the plot as
// the slope.
nb::list gamma_plot_points(nb::handle fit, nb::handle failures, nb::handle censored) {
  std::vector<double> f = qb::to_reals(failures, "failures");
  // Both vectors are moved into median_ranks in the next statement and must not be used after it.
  std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  // The ranks (and their refusals) come before the fit's shape is read.
  const std::vector<qcore::life::PlotPoint> ranks = qcore::life::median_ranks(std::move(f), std::move(c));
  const std::vector<gm::PlotXT> pts = gm::plot_points(qb::to_real(fit.attr("k"), "k"), ranks);
  nb::list out;
  // The quantile x goes first and the time second, the order in which rank_regression_gamma reads
  // its pairs, so this list can be handed to it directly.
  for (const auto& [x, t] : pts) out.append(nb::make_tuple(x, t));
  return out;
}

// Turns the caller's pairs into C++ points, numbering them for the error messages, and leaves the
// line itself to gm::rank_regression.
nb::tuple rank_regression_gamma(nb::handle points) {
  // Built before the conversion, since stable_items takes the finished text; msg has to outlive
  // that call because only its character pointer is passed.
  std::string msg = std::string("points must be a sequence of (x, t) pairs, not ") +
                    nb::type_name(points.type()).c_str();
  nb::object seq = qb::stable_items(points, msg.c_str());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  // The count is decided before any point is read.
  if (n < 3) throw qcore::Refusal::unformatted("estimate.brastel.rank_regression_needs_at");
  // These pointers are borrowed from seq, so seq must stay alive until the loop has read the last
  // point.
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<gm::PlotXT> pts;
  pts.reserve(static_cast<std::size_t>(n));
  qcore::InterruptCheck ic;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Polled once per point, before the point is read, so that a long input can be interrupted.
    ic.poll();
    // Points are numbered from 1 for the caller: the item at index 0 is reported as point 1.
    pts.push_back(qb::plot_pair_from_py(items[i], static_cast<long long>(i) + 1, "estimate.brastel.plot_point_needs_two"));
  }
  const gm::RankLine line = gm::rank_regression(pts);
  // Slope first, then intercept, then correlation; callers unpack the tuple by position.
  return nb::make_tuple(line.theta_rr, line.intercept_rr, line.r);
}

// The order of reading decides which error wins when several arguments are bad: n, then k, alpha
// and sims, then their ranges, and the seed last.
double ppcc_critical_gamma(nb::handle k, nb::handle n, nb::handle alpha, nb::handle sims, nb::handle seed) {
  // An integer beyond 64 bits arrives clamped instead of raising here, so an enormous n still gets
  // the ordinary range refusal from ppcc_check.
  const long long nn = qb::count_arg_clamped(n, "n");
  // n < 3 is refused before the other arguments are read.
  if (nn < 3) throw qcore::Refusal::unformatted("estimate.brastel.ppcc_needs_n");
  const double kv = qb::to_real(k, "k");
  const double a = qb::to_real(alpha, "alpha");
  const long long s = qb::count_arg_clamped(sims, "sims");
  // Run before the generator is made, so a bad range is reported ahead of a bad seed. The product
  // limit is inclusive: n = 1,000,000 with 5000 replications is exactly 5e9.
  gm::ppcc_check(kv, nn, a, s);
  // An integer seed gives a new generator and so the same answer on each call. A Generator passed
  // in carries on from its present state, so two calls in a row with it draw different samples.
  qb::Generator g = qb::default_rng(seed);
  // seed may be the caller's Generator (default_rng hands it back as it is).
  return qb::draw_without_gil(g, [&] { return gm::ppcc_critical(kv, nn, a, s, g.rng()); });
}

// The defaults shown here are text only; the working ones are set in register_plot and must be
// changed together with these.
constexpr const char* kPlotPointsSig =
    "def gamma_plot_points(fit: GammaDistFit, failures: " QV_REALS ", censored: " QV_REALS " | None = None)"
    " -> list[tuple[float, float]]";
// A worked rank: with failures at 10 and 30 and a suspension at 20, n is 3. The first failure has
// order number 1. The second moves on by (4 - 1) / (1 + 1) = 1.5 to 2.5, so its F is (2.5 - 0.3) /
// 3.4, about 0.647.
constexpr const char* kPlotPointsDoc = R"(Coordinates of the failures on fitted-shape gamma probability paper.

Each failure gets its Benard median rank F = (o - 0.3) / (n + 0.4) over all
n units, o its order number adjusted for the suspensions by the
mean-order-number method (a suspension at a failure's time ranks before
it; tied failures take successive order numbers). The point is
(P^-1(k, F), t): the unit-scale gamma quantile at the fit's shape k
(scipy.special.gammaincinv) and the failure time. Data that follow the
fitted law lie near a line through the origin with slope theta.

Parameters
----------
fit : GammaDistFit
    A gamma fit; only its shape ``k`` is read (and not checked).
failures : sequence of float
    Failure times, hours; at least 2, each above 0.
censored : sequence of float or None, optional
    Right-censored (suspension) times, hours, each above 0; None or empty
    for complete data.

Returns
-------
list of (float, float)
    One (x, t) point per failure, in ascending order of time.

Raises
------
ValueError
    Fewer than 2 failures; a failure or censored time that is not a
    positive finite number (the median ranks' refusals).
TypeError
    A time that is not a number; a fit whose ``k`` is not a number.
AttributeError
    A fit without ``k``.
)";

constexpr const char* kRankRegressionSig =
    "def rank_regression_gamma(points: numpy.typing.ArrayLike)"
    " -> tuple[float, float, float]";
// For example, (1, 12), (2, 22), (3, 32) gives slope 10, intercept 2 and r = 1: a perfect line may
// still miss the origin, so r and the intercept have to be judged separately.
constexpr const char* kRankRegressionDoc = R"(Rank regression on fitted-shape gamma probability paper.

Fits the least-squares line t = intercept_rr + theta_rr * x with time as
the dependent variable (numpy.polyfit of degree 1 on (x, t); the line is
not forced through the origin) and gives the Pearson correlation r of x
and t (numpy.corrcoef). The slope is the scale read off the plot; the
intercept is near 0 when the gamma law with the plot's shape describes the
data. The three values may be stored in a GammaDistFit's theta_rr,
intercept_rr and r_rr.

Parameters
----------
points : sequence of (float, float)
    Plot points (x, t) as gamma_plot_points returns them: a list or tuple
    of pairs, at least 3.

Returns
-------
tuple of float
    (theta_rr, intercept_rr, r).

Raises
------
ValueError
    Fewer than 3 points (checked first); a value that is not finite; every
    time the same, or every x the same (no line is determined); a point
    that does not hold exactly two values
    ("estimate.brastel.plot_point_needs_two").
TypeError
    points is not a sequence, a point is not a sequence, or a value is not
    a number.
)";

constexpr const char* kPpccSig =
    "def ppcc_critical_gamma(k: float, n: int, alpha: float = 0.05, sims: int = 5000, "
    "seed: int | numpy.random.Generator | None = 20260807) -> float";
// With the defaults the quantile falls at position 0.05 * 4999 = 249.95 of the sorted correlations
// counted from 0, so the result lies between the 250th and 251st smallest, close to the latter.
// For n = 3 the Benard positions are about 0.206, 0.5 and 0.794.
constexpr const char* kPpccDoc = R"(Monte Carlo critical value of the gamma plot correlation at a known shape.

Draws ``sims`` samples of n gamma variates with shape k and scale 1 from
numpy.random.default_rng(seed), one block of n per replication as
Generator.gamma(k, 1.0, n) does, sorts each and correlates the unit-scale
gamma quantiles of the Benard positions (i - 0.3) / (n + 0.4) with it
(numpy.corrcoef); returns the alpha-quantile of the correlations
(numpy.quantile, linear method). The result equals that numpy recipe bit
for bit. The shape is treated as known even when it was fitted to the same
data. An observed rank-regression r below the critical value speaks
against the gamma model at level alpha. The draws run without the GIL (a
Generator passed as the seed has its lock held and is left unchanged when
Ctrl-C stops the call).

Parameters
----------
k : float
    Shape of the gamma law, a positive finite number.
n : int
    Sample size (number of failures), 3 to 1,000,000.
alpha : float, optional
    Level of the test, between 0 and 1.
sims : int, optional
    Replications, 1 to 1,000,000; n * sims at most 5e9.
seed : int or numpy.random.Generator, optional
    Seed of numpy's default_rng, made anew on each call.

Returns
-------
float
    The critical correlation.

Raises
------
ValueError
    n below 3 (checked first) or above 1,000,000; sims outside 1 to
    1,000,000; n * sims above 5e9; alpha outside [0, 1] or NaN; k not a
    positive finite number; a seed holding a negative integer
    ("random.seed_must_not_be_negative").
TypeError
    n or sims is not an integer, or k or alpha is not a number; a seed that
    numpy's default_rng does not take (a bool, a real, a text, a nested
    sequence).
KeyboardInterrupt
    Ctrl-C during the simulation.
)";

}  // namespace

void register_plot(nb::module_& m) {
  // The wrapper is told the name of the first argument and the record expected there.
  // rank_regression_gamma below goes without it, as it takes points and not a fit.
  m.def("gamma_plot_points", qb::record_first("fit", "GammaDistFit", &gamma_plot_points), "fit"_a, "failures"_a, "censored"_a.none() = nb::none(),
        nb::sig(kPlotPointsSig), kPlotPointsDoc);
  m.def("rank_regression_gamma", &rank_regression_gamma, "points"_a, nb::sig(kRankRegressionSig),
        kRankRegressionDoc);
  // None is let through for the seed; in numpy that means fresh entropy, so the critical value
  // then varies from call to call.
  m.def("ppcc_critical_gamma", &ppcc_critical_gamma, "k"_a, "n"_a, "alpha"_a = 0.05, "sims"_a = 5000,
        "seed"_a.none() = 20260807, nb::sig(kPpccSig), kPpccDoc);
}

}  // namespace brastel_bind
