// The fit check (a joint fit against the fleet's observed failures) and the
// forward overhaul card, both built on the walk routines of tessar_walk.cpp.
#include <algorithm>
#include <cmath>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/pyformat.hpp"
#include "qcore/pymath.hpp"
#include "qcore/tessar/walk.hpp"
#include "quorvel/estimate/tessar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ts = qcore::tessar;
namespace npy = qcore::npy;

namespace tessar_bind {

namespace {

// Set by register_fit_check and register_forward, then called at the end of fit_check and
// forward_card to build their results. Each holds a released reference, so the classes stay alive
// between calls.
nb::handle check_cls, card_cls;
// Hours between two overhaul intervals; also the shortest horizon accepted when costs are given,
// since a shorter one would leave the grid without a row.
constexpr double kGridStep = 250.0;
// Together with the step this bounds the horizon with costs at 250 * 10,000 = 2,500,000 h.
constexpr long long kMaxGridRows = 10000;
// Up to 2**53 each integer has its own double; 2**53 + 1 is the first that has none.
constexpr long long kMaxUnits = 1LL << 53;

// Plain Python floats in a plain list, so the records show ordinary numbers and not numpy ones.
nb::list pylist(const std::vector<double>& v) {
  nb::list out;
  for (double x : v) out.append(nb::float_(x));
  return out;
}

// An integer (numpy's integer scalars included; a bool counts as one, and is
// below 2) of at least 2.
void gate_histories(nb::handle n_hist) {
  bool ok = qb::is_int(n_hist);
  if (ok) {
    nb::object i = qb::int_object(n_hist, "n_hist");
    int overflow = 0;
    // On overflow the call returns -1 without setting an error, so -1 alone proves nothing:
    // PyErr_Occurred separates a real failure from the value -1 and from an overflow.
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // A count too large for a long long passes this gate, as it is surely at least 2; histories()
    // then replaces it by a number beyond the budget. So 10**30 passes here, while 1 and -10**30
    // are refused.
    ok = overflow > 0 || (overflow == 0 && v >= 2);
  }
  if (!ok) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.histories_per_unit_must"));
}

// A count that passed its gate, as the Python int it holds (a numpy integer
// scalar becomes the int it holds, so records and texts show a plain number).
nb::object count_int(nb::handle n) { return qb::int_object(n, "count"); }

// Call it after gate_histories: an overflow of either sign becomes the same oversized count, so a
// huge negative number has to be refused before this point. On an exact route of fit_check no walk
// runs, and the count merely divides a zero variance.
long long histories(nb::handle n_hist) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(count_int(n_hist).ptr(), &overflow);
  if (overflow) return ts::kHardCapFactor * ts::kEventBudget + 1;  // refused by the budget or the walk
  return v;
}

// The seed as the non-negative Python int that numpy's SeedSequence takes:
// anything but an integer (a bool, a float, a text, a sequence) is a
// TypeError naming the seed, a negative one a refusal, as numpy would refuse
// them, in the engine's words.
nb::object seed_of(nb::handle seed) {
  nb::object s = qb::int_object(seed, "seed");
  // The comparison is made by Python, so an integer of any size is judged correctly; -1 as the
  // result means that the comparison itself raised.
  const int negative = PyObject_RichCompareBool(s.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  if (negative) {
    nb::dict kw;
    kw["seed"] = s;
    raise_named("estimate.tessar.seed_must_be", kw);
  }
  return s;
}

// n children of the SeedSequence of a checked seed.
nb::list spawn(nb::handle seed_int, std::size_t n) {
  // The SeedSequence is made anew at each call, so its spawn counter starts at zero and the same
  // seed gives the same children. Child i depends on the seed and on i, not on how many children
  // are asked for.
  nb::object ss = qb::seed_sequence(seed_int);
  return nb::borrow<nb::list>(ss.attr("spawn")(n));
}

// ---- fit check ----

nb::object fit_check(nb::handle fit, nb::handle n_hist, nb::handle seed) {
  // The order of the gates decides which error a caller sees when several inputs are bad:
  // histories, log, shape and scale, q, Kijima type, then the budget and last the seed.
  gate_histories(n_hist);
  // The record is the caller's and may have been changed since the fit: its
  // log and parameters are checked again before anything is computed.
  nb::tuple ids;
  // ids is filled in the same order as logs, so index i names the same unit in ids, logs and the
  // spawned children.
  std::vector<ts::UnitLog> logs = read_log(fit.attr("units"), false, ids);
  nb::object b = fit.attr("beta"), e = fit.attr("eta"), q = fit.attr("q"), kij = fit.attr("kijima");
  if (!finite_pos(b) || !finite_pos(e)) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.shape_and_scale_must"));
  // The range test is written as a negation so that a NaN q, which fails both comparisons, is
  // refused together with values outside [0, 1].
  if (!is_number(q) || !(qb::to_real(q, "q") >= 0.0 && qb::to_real(q, "q") <= 1.0))
    raise_refusal(qcore::Refusal::unformatted("estimate.tessar.restoration_q_must_be"));
  gate_kijima(kij);
  const double beta = qb::to_real(b, "beta"), eta = qb::to_real(e, "eta"), qq = qb::to_real(q, "q");
  const bool one = kijima_one(kij);
  const long long n = histories(n_hist);
  const std::size_t nu = logs.size();

  std::vector<double> ends, events;
  double t_max = 0.0;
  // Gathers the largest observation end and one flat list of events. The first unit sets t_max
  // outright, and later units can only raise it.
  for (std::size_t i = 0; i < nu; ++i) {
    ends.push_back(logs[i].end);
    if (i == 0 || logs[i].end > t_max) t_max = logs[i].end;
    events.insert(events.end(), logs[i].times.begin(), logs[i].times.end());
  }
  // 201 points give steps of t_max/200, for example 5 h for a t_max of 1000 h. The ends and event
  // times are added so that the observed steps fall exactly on grid points and each unit's end T
  // can be found in the grid by equality.
  std::vector<double> all = npy::linspace(0.0, t_max, 201);
  all.insert(all.end(), ends.begin(), ends.end());
  all.insert(all.end(), events.begin(), events.end());
  // Sorted and without repeats: an end at t_max merges with the last even point. The binary
  // searches below rely on this order.
  const std::vector<double> grid = npy::unique(all);
  std::vector<double> sorted_events = events;
  // The events were joined unit by unit, so the list as a whole is not in time order until it is
  // sorted here.
  std::sort(sorted_events.begin(), sorted_events.end());
  nb::list observed;
  // upper_bound counts events at or before the grid point, ties included: with events at 100, 250
  // and 250, the point 250 shows 3 failures and the point 249 shows 1.
  for (double g : grid)
    observed.append(nb::int_(static_cast<long long>(
        std::upper_bound(sorted_events.begin(), sorted_events.end(), g) - sorted_events.begin())));

  // The arm is "simulation", "renewal" or, in the last branch of the unit loop, minimal repair. It
  // is chosen once, since the whole fleet shares one q.
  const std::string arm = route(q);
  // The budget covers the whole fleet, one horizon per unit, and is tested before the first walk
  // so that an oversized request fails at once and not after some units are done.
  if (arm == "simulation") budget_check(beta, eta, ends, n, nb::none());
  nb::object seed_int = seed_of(seed);
  // One child per unit gives each walk its own random stream. The seed is checked and spawned on
  // the exact arms too, so a bad seed is refused whatever q is.
  nb::list children = spawn(seed_int, nu);
  // An upper limit handed to each walk, beside the budget test made beforehand. histories()
  // returns this same product plus one for a count that does not fit a long long.
  const long long cap = ts::kHardCapFactor * ts::kEventBudget;

  const std::size_t G = grid.size();
  // Fleet curves, summed over the units point by point; F, M and H below keep the units' values at
  // their own ends for the totals.
  std::vector<double> fitted(G, 0.0), renewal(G, 0.0), minimal(G, 0.0);
  std::vector<double> F, M, H;
  // Sum of the units' count variances. It stays 0 on the exact arms, which makes se_fit 0 there.
  double var_sum = 0.0;
  nb::dict per_unit;
  // one renewal plan for the fleet's law, shared by every unit's horizons
  ts::Renewal renewal_of = ts::Renewal::weibull(beta, eta);
  // Ctrl-C between the units (and inside each unit's renewal solves and walk)
  qcore::InterruptCheck interrupt(1);
  for (std::size_t i = 0; i < nu; ++i) {
    interrupt.poll();
    const double T = logs[i].end;
    // The number of grid points at or before this unit's end. As T itself is in the grid, the last
    // of them is T.
    const std::size_t upto = static_cast<std::size_t>(std::upper_bound(grid.begin(), grid.end(), T) - grid.begin());
    std::vector<double> clipped(G), unit_min(G), unit_ren, unit_fit(G);
    // A unit stops counting failures at its own end, so later grid points are pulled back to T and
    // its curve stays flat from there on. With T = 400 the grid point 500 is evaluated at 400.
    for (std::size_t j = 0; j < G; ++j) clipped[j] = std::min(grid[j], T);
    for (std::size_t j = 0; j < G; ++j) unit_min[j] = ts::weibull_cum_hazard(clipped[j], beta, eta);
    // (T/eta)**beta, +inf past the doubles (a hand-set shape of 1e308)
    const double H_T = ts::weibull_cum_hazard(T, beta, eta);
    // The renewal function is solved on 41 even points, T/40 apart (100 h for T = 4000), and
    // interpolated to the grid, which can be much longer once the fleet's event times are in it.
    const std::vector<double> sub = npy::linspace(0.0, T, 41);
    std::vector<double> M_sub;
    double M_T = 0.0;
    // The interpreter lock is released inside the lambda, so when a refusal is thrown the lock is
    // taken back during unwinding, before guarded() builds the Python error. No Python object may
    // be touched within this block.
    guarded([&] {
      nb::gil_scoped_release unlocked;
      std::vector<double> taus = sub;
      // T goes in as an extra last point. Its solution is read off the back and then removed, so
      // that M_sub matches sub one to one again for the interpolation.
      taus.push_back(T);
      M_sub = renewal_of.many(taus);
      M_T = M_sub.back();
      M_sub.pop_back();
    });
    unit_ren = npy::interp(clipped, sub, M_sub);
    // From T on, the curve takes the solved value and not an interpolated one, so that it agrees
    // exactly with the M(T) stored in per_unit.
    for (std::size_t j = 0; j < G; ++j)
      if (grid[j] >= T) unit_ren[j] = M_T;
    // s keeps its 0 on the exact arms; F_T is set in each of the three branches.
    double F_T, s = 0.0;
    if (arm == "simulation") {
      // The walk is asked for grid points up to T, since beyond it the unit's expected count does
      // not change.
      std::vector<double> unit_times(grid.begin(), grid.begin() + static_cast<std::ptrdiff_t>(upto));
      ts::WalkResult w = simulate(beta, eta, qq, one, T, unit_times, n, children[i], std::nullopt, cap, nb::none());
      // Both figures come from the failure count of each history at T: its mean is the fitted
      // expectation, its spread feeds the standard error of the fleet total.
      F_T = npy::mean(w.n_end);
      s = npy::std(w.n_end);
      // The order matters: the whole curve is first set to the end value, then the walk's mean
      // counts overwrite the leading part up to T. What remains after T is the flat tail.
      std::fill(unit_fit.begin(), unit_fit.end(), F_T);
      std::copy(w.mean_counts.begin(), w.mean_counts.end(), unit_fit.begin());
      // The point at T is set to the mean of the end counts, so that the curve and the per-unit
      // figure cannot differ by the way the mean was taken.
      for (std::size_t j = 0; j < upto; ++j)
        if (grid[j] == T) unit_fit[j] = F_T;
    } else if (arm == "renewal") {
      // At q = 0 the fitted model is the renewal process, so the curve already computed is reused
      // and the fit and renewal columns agree exactly.
      unit_fit = unit_ren;
      F_T = M_T;
    } else {
      // At q = 1 each repair leaves the unit as old as it was, so the expected count is the
      // cumulative hazard itself, with no walk and no renewal solution.
      unit_fit = unit_min;
      F_T = H_T;
    }
    for (std::size_t j = 0; j < G; ++j) {
      fitted[j] += unit_fit[j];
      renewal[j] += unit_ren[j];
      minimal[j] += unit_min[j];
    }
    // The units walk on separate random streams, so their variances add; adding the spreads
    // themselves would overstate the error.
    var_sum += s * s;
    // The order of this tuple is part of the record's documented form: end, fitted expectation,
    // spread, renewal expectation, minimal-repair expectation.
    per_unit[ids[i]] = nb::make_tuple(T, F_T, s, M_T, H_T);
    F.push_back(F_T);
    M.push_back(M_T);
    H.push_back(H_T);
  }
  const double total_fit = qcore::py::sum(F.data(), F.size());
  const double total_renewal = qcore::py::sum(M.data(), M.size());
  const double total_minimal = qcore::py::sum(H.data(), H.size());
  // At the last grid point each unit has reached its end, so the curves must finish at the totals.
  // The running sums above and py::sum may round differently, hence the last values are replaced
  // by the totals.
  fitted.back() = total_fit;
  renewal.back() = total_renewal;
  minimal.back() = total_minimal;
  nb::dict kw;
  kw["grid_t"] = pylist(grid);
  kw["observed"] = observed;
  kw["expected_fit"] = pylist(fitted);
  kw["expected_renewal"] = pylist(renewal);
  kw["expected_minimal"] = pylist(minimal);
  kw["total_fit"] = total_fit;
  kw["total_renewal"] = total_renewal;
  kw["total_minimal"] = total_minimal;
  // The variance of a mean over n histories is the variance divided by n. Two units with spreads 3
  // and 4 and n = 100 give sqrt(25/100) = 0.5.
  kw["se_fit"] = std::sqrt(var_sum / static_cast<double>(n));
  kw["observed_total"] = static_cast<long long>(events.size());
  kw["per_unit"] = per_unit;
  kw["route_fit"] = arm;
  kw["n_hist"] = count_int(n_hist);
  // The checked integer is stored, not the argument as it came, so that the record and its seed
  // line show the same plain number.
  kw["seed"] = seed_int;
  kw["seed_line"] = text("estimate.tessar.seed_seed_n_n").attr("format")("seed"_a = seed_int, "n"_a = count_int(n_hist));
  // The keys set above must match the field names listed in register_fit_check; none of those
  // fields has a default, so a missing key makes this call fail.
  return nb::handle(check_cls)(**kw);
}

// ---- forward card ----

// A life law given as `life`: a GammaLife, or an object that answers what the
// card asks of one (mean, cum_hazard, conditional_draw, label, and kind and
// cdf for the renewal function). Anything else (a number, an array) is a
// TypeError naming the argument.
void check_life(nb::handle life) {
  // Looks for the names alone, not for a type, so another object with the same six attributes
  // passes too. The loop stops at the first missing name and puts it in the message.
  for (const char* name : {"mean", "cum_hazard", "conditional_draw", "label", "kind", "cdf"}) {
    const int has = PyObject_HasAttrStringWithError(life.ptr(), name);
    // This lookup reports an exception raised while the attribute is fetched, for example by a
    // property, and it is passed on instead of being taken for a missing attribute.
    if (has < 0) throw nb::python_error();
    if (!has)
      throw qcore::TypeError(std::string("life must be a GammaLife or None, not ") + nb::type_name(life.type()).c_str() +
                             " (it has no " + name + ")");
  }
}

nb::object forward_card(nb::handle beta, nb::handle eta, nb::handle q, nb::handle horizon, nb::handle kijima,
                        nb::handle mttr, nb::handle cf, nb::handle co, nb::handle n_units, nb::handle n_hist,
                        nb::handle seed, nb::handle life) {
  // The gates run in the order that the docstring of forward_card promises; moving one changes
  // which error a caller gets for an input with several faults.
  gate_kijima(kijima);
  const bool has_life = !life.is_none();
  if (has_life) check_life(life);
  // With a life law, beta and eta are neither checked nor converted, so a caller may pass None for
  // both.
  if (!has_life && (!finite_pos(beta) || !finite_pos(eta)))
    raise_refusal(qcore::Refusal::unformatted("estimate.tessar.shape_and_scale_must"));
  if (!is_number(q) || !std::isfinite(qb::to_real(q, "q")) || !(qb::to_real(q, "q") >= 0.0 && qb::to_real(q, "q") <= 1.0))
    raise_refusal(qcore::Refusal::unformatted("estimate.tessar.restoration_q_must_be"));
  if (!finite_pos(horizon)) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.horizon_must_be_a"));
  if (!mttr.is_none() && !finite_pos(mttr)) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.mttr_must_be_a"));
  // One cost is enough to ask for the overhaul part, and then both must be valid: with cf = 1000
  // and co left None the second test fails and the request is refused.
  const bool costs = !cf.is_none() || !co.is_none();
  if (costs && !(finite_pos(cf) && finite_pos(co)))
    raise_refusal(qcore::Refusal::unformatted("estimate.tessar.costs_must_be_numbers"));
  bool units_ok = qb::is_int(n_units);
  if (units_ok) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(count_int(n_units).ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // As in gate_histories, a positive overflow counts as large enough here; the upper limit is
    // tested separately just below.
    units_ok = overflow > 0 || (overflow == 0 && v >= 1);
  }
  if (!units_ok) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.number_of_units_must"));
  // The fleet's expectation is n_units times a float: a count past the
  // doubles' exact integers has no such product.
  const int too_many = PyObject_RichCompareBool(n_units.ptr(), nb::int_(kMaxUnits).ptr(), Py_GT);
  if (too_many < 0) throw nb::python_error();
  if (too_many) {
    nb::dict kw;
    kw["max"] = nb::int_(kMaxUnits);
    raise_named("estimate.tessar.number_of_units_too_large", kw);
  }
  gate_histories(n_hist);
  if (PyBool_Check(n_hist.ptr())) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.histories_per_unit_must"));
  const double hz = qb::to_real(horizon, "horizon");
  // After the costs gate, a cf that is not None means that co was given and valid as well.
  if (!cf.is_none()) {
    // Compares the caller's own value with the step. Below 250 h the grid would have no interval,
    // and there would be no best one to report.
    int below = PyObject_RichCompareBool(horizon.ptr(), nb::float_(kGridStep).ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    if (below) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.horizon_must_be_at"));
    // The overhaul grid holds one row (and, on the exact q = 0 arm, one
    // renewal solution) per 250 h: it is limited to 10,000 rows.
    const double max_h = kGridStep * static_cast<double>(kMaxGridRows);
    // Tested before the grid is built. The bound itself passes: 2,500,000 h gives exactly 10,000
    // rows.
    if (hz > max_h) {
      nb::dict kw;
      kw["max"] = max_h;
      raise_named("estimate.tessar.overhaul_grid_too_long", kw);
    }
  }

  // NaN marks the Weibull parameters as replaced by the life law. The record shows the NaN too,
  // and the routines below receive the law beside it.
  const double b = has_life ? NAN : qb::to_real(beta, "beta");
  const double e = has_life ? NAN : qb::to_real(eta, "eta");
  const double qq = qb::to_real(q, "q");
  const bool one = kijima_one(kijima);
  const long long n = histories(n_hist);
  std::vector<double> grid;
  if (costs) {
    // Rounding down keeps the intervals within the horizon: both 1000 h and 1100 h give K = 4,
    // with rows at 250, 500, 750 and 1000.
    const long long K = static_cast<long long>(std::floor(hz / kGridStep));
    for (long long k = 1; k <= K; ++k) grid.push_back(kGridStep * static_cast<double>(k));
  }
  std::vector<double> times = grid;
  // Keeps two rules that the code below needs: the last entry of times is the horizon, and the
  // leading entries are the grid in order. A horizon of 1100 adds 1100 after 1000, one of 1000
  // adds nothing, and without costs the list is the horizon alone.
  if (times.empty() || times.back() != hz) times.push_back(hz);

  const std::string arm = route(nb::float_(qq));
  // Up to two walks are needed: one on the operating clock when q has no exact arm, one on the
  // calendar clock when there is a repair time. With q = 0.5 and an mttr the budget is asked for
  // two horizons of hz at once.
  const int walks = (arm == "simulation" ? 1 : 0) + (mttr.is_none() ? 0 : 1);
  if (walks > 0) budget_check(b, e, std::vector<double>(walks, hz), n, life);
  nb::object seed_int = seed_of(seed);
  // Both children are spawned even if one goes unused. Child 0 belongs to the operating walk and
  // child 1 to the calendar walk, so adding an mttr leaves the random stream of the overhaul rows
  // as it was.
  nb::list children = spawn(seed_int, 2);
  const long long cap = ts::kHardCapFactor * ts::kEventBudget;

  std::vector<double> expect;
  // Stays empty when no walk has run; sd and se are then None in the record, which tells an exact
  // figure from a simulated one.
  std::optional<double> sd;
  if (arm == "simulation") {
    ts::WalkResult w = simulate(b, e, qq, one, hz, times, n, children[0], std::nullopt, cap, life);
    expect = w.mean_counts;
    // The horizon is the last entry, so its value is replaced by the mean of the end counts, the
    // same sample that gives sd.
    expect.back() = npy::mean(w.n_end);
    sd = npy::std(w.n_end);
  } else {
    expect = exact_counts(b, e, nb::float_(qq), times, life);
  }
  // An exact arm is a formula of the horizon: far enough out, (T/eta)**beta
  // or M(T) passes the largest float, and infinity is no expectation.
  auto refuse_beyond_floats = [&] {
    nb::dict kw;
    kw["horizon"] = hz;
    raise_named("estimate.tessar.expected_failures_beyond_floats", kw);
  };
  // The whole curve is tested, not just the horizon, because the cost rows read the earlier
  // entries as well.
  for (double x : expect)
    if (!std::isfinite(x)) refuse_beyond_floats();
  double expected = expect.back();
  std::optional<double> availability;
  // Two routes are kept apart: route_name tells how expected_failures was obtained, while arm goes
  // into grid_route and describes the overhaul rows.
  std::string route_name = arm;
  std::optional<double> m;
  if (!mttr.is_none()) {
    m = qb::to_real(mttr, "mttr");
    route_name = "simulation";
    // On the calendar clock only the state at the horizon is wanted, hence the single time. The
    // result replaces expected and sd but leaves expect alone, so the overhaul rows stay on the
    // operating clock.
    ts::WalkResult w = simulate(b, e, qq, one, hz, {hz}, n, children[1], m, cap, life);
    expected = npy::mean(w.n_end);
    sd = npy::std(w.n_end);
    std::vector<double> up(w.down.size());
    // Availability is taken per history as the share of the horizon not spent in repair, then
    // averaged: 50 h down in 1000 h gives 0.95.
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = 1.0 - w.down[i] / hz;
    availability = npy::mean(up);
  }
  std::optional<double> se;
  // The standard error of a mean over n histories: a spread of 2 with n = 400 gives 2/20 = 0.1.
  // After a calendar walk it belongs to that walk's count.
  if (sd) se = *sd / std::sqrt(static_cast<double>(n));

  nb::dict kw;
  kw["beta"] = b;
  kw["eta"] = e;
  kw["q"] = qq;
  kw["kijima"] = kijima;
  kw["horizon"] = hz;
  kw["mttr"] = m ? nb::object(nb::float_(*m)) : nb::none();
  kw["cf"] = costs ? nb::object(nb::float_(qb::to_real(cf, "cf"))) : nb::none();
  kw["co"] = costs ? nb::object(nb::float_(qb::to_real(co, "co"))) : nb::none();
  kw["n_units"] = count_int(n_units);
  kw["route"] = route_name;
  kw["grid_route"] = arm;
  kw["expected_failures"] = expected;
  kw["sd"] = sd ? nb::object(nb::float_(*sd)) : nb::none();
  kw["se"] = se ? nb::object(nb::float_(*se)) : nb::none();
  // Python does the product of int and float. The count is at most 2**53, so turning it into a
  // double loses nothing.
  nb::object fleet = nb::steal(PyNumber_Multiply(count_int(n_units).ptr(), nb::float_(expected).ptr()));
  if (!fleet.is_valid()) throw nb::python_error();
  // A finite expectation for one unit can still overflow once multiplied by the fleet size; Python
  // returns infinity for that without raising, so it is tested here.
  if (!std::isfinite(nb::cast<double>(fleet))) refuse_beyond_floats();
  kw["fleet_expected"] = fleet;
  kw["availability"] = availability ? nb::object(nb::float_(*availability)) : nb::none();
  nb::list rows;
  // The record has no defaults for these fields, so they are set to None first and overwritten
  // below when costs are given.
  for (const char* k : {"t_star", "rate_star", "rate0", "pays", "forward_string"}) kw[k] = nb::none();
  if (costs) {
    const double cfv = qb::to_real(cf, "cf"), cov = qb::to_real(co, "co");
    double t_star = 0.0, rate_star = 0.0;
    for (std::size_t k = 0; k < grid.size(); ++k) {
      const double E = expect[k];
      // One cycle of length T costs one overhaul plus the failures expected in it, spread over its
      // hours: with co = 500, cf = 1000 and E = 0.25 at T = 250 the rate is (500 + 250)/250 = 3
      // per hour.
      const double rate = (cov + cfv * E) / grid[k];
      rows.append(nb::make_tuple(grid[k], E, rate));
      // The first row sets the starting best. The grid ascends, so on equal rates the shorter
      // interval, met first, is kept.
      if (k == 0 || rate < rate_star || (rate == rate_star && grid[k] < t_star)) {
        t_star = grid[k];
        rate_star = rate;
      }
    }
    // Without overhaul there is no co term: cf = 1000 with 2 failures expected in 1000 h costs 2
    // per hour. The comparison below is strict, so an overhaul that merely equals this rate does
    // not pay.
    const double rate0 = cfv * expected / hz;
    const bool pays = rate_star < rate0;
    nb::object fmt = nb::module_::import_("builtins").attr("format");
    nb::dict fields;
    // Python's own format is used, so the interval appears in whole hours with thousands
    // separators, for example 12,500.
    fields["T"] = fmt(t_star, ",.0f");
    // both rates to four decimals, more where four would show one of them
    // as 0 or the two as equal while they differ (the verdict's reason)
    const int decimals =
        std::max({qcore::num::decimals_apart_from(rate_star, 0.0, 4), qcore::num::decimals_apart_from(rate0, 0.0, 4),
                  qcore::num::decimals_apart_from(rate_star, rate0, 4)});
    // The same number of decimals serves both rates, so that the two figures in the verdict can be
    // compared digit by digit; 4 decimals give the pattern ".4f".
    const std::string pattern = "." + std::to_string(decimals) + "f";
    fields["rate"] = fmt(rate_star, pattern);
    fields["rate0"] = fmt(rate0, pattern);
    kw["t_star"] = t_star;
    kw["rate_star"] = rate_star;
    kw["rate0"] = rate0;
    kw["pays"] = nb::bool_(pays);
    // Both templates are filled from the same fields (T, rate, rate0), so a change of field names
    // has to be made in both texts.
    kw["forward_string"] =
        text(pays ? "estimate.tessar.periodic_overhaul_every_t" : "estimate.tessar.periodic_overhaul_does_not")
            .attr("format")(**fields);
  }
  // The list exists without costs too, then empty, so a reader can loop over it without testing
  // for None.
  kw["grid"] = rows;
  kw["n_hist"] = count_int(n_hist);
  kw["seed"] = seed_int;
  kw["seed_line"] = text("estimate.tessar.seed_seed_n_n").attr("format")("seed"_a = seed_int, "n"_a = count_int(n_hist));
  // The law's label method is called only when a law was given; otherwise the field is None.
  kw["life_label"] = has_life ? life.attr("label")() : nb::none();
  return nb::handle(card_cls)(**kw);
}

// Becomes the docstring of the FitCheck class. It must be kept in step with the field list in
// register_fit_check and the keys set in fit_check.
const char* kCheckDoc =
    "A joint fit set against the failures the fleet really had.\n\n"
    "Returned by `fit_check`: on one time grid (unit hours), the observed cumulative\n"
    "failures of the fleet against the expected ones from virtual age 0 at the\n"
    "fit's (beta, eta, q), and at the same (beta, eta) for q = 0 (renewal) and\n"
    "q = 1 (minimal repair); each unit counts up to its own observation end.\n\n"
    "Attributes\n----------\n"
    "grid_t : list of float\n    The time grid, ascending, from 0 to the largest observation end.\n"
    "observed : list of int\n    Failures of the fleet at or before each grid point.\n"
    "expected_fit, expected_renewal, expected_minimal : list of float\n"
    "    Expected cumulative failures of the fitted model, of renewal and of minimal repair.\n"
    "total_fit, total_renewal, total_minimal : float\n    The three expectations at the units' ends, summed.\n"
    "se_fit : float\n    Monte Carlo standard error of total_fit (0.0 on an exact route).\n"
    "observed_total : int\n    Failures in the whole fleet.\n"
    "per_unit : dict\n    Unit id -> (end, fitted expectation, its spread, M(end), H(end)).\n"
    "route_fit : str\n    \"simulation\", \"renewal\" (q = 0) or \"H(T)\" (q = 1).\n"
    "n_hist : int\n    Histories per unit.\n"
    "seed : int\n    The seed.\n"
    "seed_line : str\n    The line naming the seed and the histories.\n";

// Docstring of the ForwardCard class, to be changed together with the field list in
// register_forward and the keys set in forward_card.
const char* kCardDoc =
    "Forward overhaul card of a virtual-age unit.\n\n"
    "Returned by `forward_card`: expected failures of one unit and of the fleet over\n"
    "a horizon, the availability with a repair time, and with costs the overhaul\n"
    "interval (on a 250 h grid) that minimises the cost per operating hour.\n\n"
    "Attributes\n----------\n"
    "beta, eta : float\n    Weibull shape and scale (hours); NaN when a life law replaced them.\n"
    "q : float\n    Restoration factor.\n"
    "kijima : str\n    \"I\" or \"II\".\n"
    "horizon : float\n    Operating hours, or calendar hours with an MTTR.\n"
    "mttr, cf, co : float or None\n    Mean time to repair, cost per failure and per overhaul, as given.\n"
    "n_units : int\n    Fleet size.\n"
    "route : str\n    How expected_failures was obtained (\"simulation\" with an MTTR).\n"
    "grid_route : str\n    The arm of q on the operating clock: \"renewal\", \"H(T)\" or \"simulation\".\n"
    "expected_failures : float\n    Expected failures of one unit over the horizon.\n"
    "sd, se : float or None\n    Spread of the simulated counts and the standard error of their mean.\n"
    "fleet_expected : float\n    n_units times expected_failures.\n"
    "availability : float or None\n    Mean availability over the horizon (with an MTTR).\n"
    "grid : list of (float, float, float)\n    Overhaul rows (T, E N(T), cost rate); empty without costs.\n"
    "t_star, rate_star, rate0 : float or None\n    Best interval, its rate, and the rate without overhaul.\n"
    "pays : bool or None\n    rate_star < rate0.\n"
    "forward_string : str or None\n    The verdict.\n"
    "n_hist : int\n    Histories per walk.\n"
    "seed : int\n    The seed.\n"
    "seed_line : str\n    The line naming the seed and the histories.\n"
    "life_label : str or None, default None\n    The label of the life law when one replaced (beta, eta).\n";

}  // namespace

// Must run after N_HIST and HOUSE_SEED have been set on the module, since both are read here as
// defaults.
void register_fit_check(nb::module_& m) {
  check_cls = make_record(m, "FitCheck",
                          {{"grid_t", "list[float]"}, {"observed", "list[int]"}, {"expected_fit", "list[float]"},
                           {"expected_renewal", "list[float]"}, {"expected_minimal", "list[float]"},
                           {"total_fit", "float"}, {"total_renewal", "float"}, {"total_minimal", "float"},
                           {"se_fit", "float"}, {"observed_total", "int"}, {"per_unit", "dict"},
                           {"route_fit", "str"}, {"n_hist", "int"}, {"seed", "int"}, {"seed_line", "str"}},
                          kCheckDoc)
                  .release();
  // The defaults come from the module's constants, but the signature text below spells out 2000
  // and 20260825 by hand: a new constant needs both places changed.
  nb::object n_hist = m.attr("N_HIST"), seed = m.attr("HOUSE_SEED");
  // The arguments accept None so that it reaches the checks in fit_check and is answered in their
  // words, not by the binding layer's general message about argument types.
  m.def("fit_check", qb::record_first("fit", "TessarFit", &fit_check), "fit"_a.none(), "n_hist"_a.none() = n_hist, "seed"_a.none() = seed,
        nb::sig("def fit_check(fit: TessarFit, n_hist: int = 2000, seed: int = 20260825) -> FitCheck"),
        "Check a joint fit against the fleet's observed failures.\n\n"
        "On a grid of 201 even points from 0 to the largest observation end, every\n"
        "observation end and every event time, it gives the observed cumulative\n"
        "failures and the fleet's expected cumulative failures from virtual age 0: of\n"
        "the fitted model (a seeded virtual-age walk of n_hist histories per unit,\n"
        "or the exact arm when q is exactly 0 or 1), of renewal (the renewal function\n"
        "of the Weibull law) and of minimal repair (H(t) = (t/eta)**beta).\n\n"
        "Parameters\n----------\nfit : TessarFit\n    A joint fit (its units, beta, eta, q and kijima are read).\n"
        "n_hist : int\n    Histories per unit, at least 2.\n"
        "seed : int\n    Seed of numpy's SeedSequence; unit i walks with child i of spawn(n_units).\n\n"
        "Returns\n-------\nFitCheck\n    The curves, totals and per-unit figures.\n\n"
        "Raises\n------\nValueError\n"
        "    For n_hist not an int of at least 2; for a record whose log, beta, eta, q or\n"
        "    Kijima type was changed to something a fit would refuse; for a negative seed.\n"
        "TypeError\n    For a seed that is not an integer.\n"
        "SimBudgetExceeded\n    When the walks would simulate more failures than the budget.");
}

void register_forward(nb::module_& m) {
  nb::object none = nb::none();
  // The order here is the order of the record's constructor. life_label stands last because a
  // dataclass field without a default may not follow one that has a default.
  std::vector<FieldSpec> fields = {
      {"beta", "float"}, {"eta", "float"}, {"q", "float"}, {"kijima", "str"}, {"horizon", "float"},
      {"mttr", "float | None"}, {"cf", "float | None"}, {"co", "float | None"}, {"n_units", "int"},
      {"route", "str"}, {"grid_route", "str"}, {"expected_failures", "float"}, {"sd", "float | None"},
      {"se", "float | None"}, {"fleet_expected", "float"}, {"availability", "float | None"},
      {"grid", "list[tuple[float, float, float]]"}, {"t_star", "float | None"}, {"rate_star", "float | None"},
      {"rate0", "float | None"}, {"pays", "bool | None"}, {"forward_string", "str | None"}, {"n_hist", "int"},
      {"seed", "int"}, {"seed_line", "str"}, {"life_label", "str | None", FieldSpec::Default, none.release()},
  };
  // The handle has to be set before forward_card can be called, as the function ends by calling
  // this class.
  card_cls = make_record(m, "ForwardCard", fields, kCardDoc).release();
  nb::object n_hist = m.attr("N_HIST"), seed = m.attr("HOUSE_SEED");
  // A life law of another type is named (its fields are read all along).
  auto card = [](nb::handle beta, nb::handle eta, nb::handle q, nb::handle horizon, nb::handle kijima, nb::handle mttr,
                 nb::handle cf, nb::handle co, nb::handle n_units, nb::handle n_hist, nb::handle seed, nb::handle life) {
    return qb::read_record(life, "life", "GammaLife", [&] {
      return forward_card(beta, eta, q, horizon, kijima, mttr, cf, co, n_units, n_hist, seed, life);
    });
  };
  // life comes last and defaults to None, which selects the Weibull law. As for fit_check, the
  // signature text repeats the default values by hand and must follow the constants.
  m.def("forward_card", card, "beta"_a.none(), "eta"_a.none(), "q"_a.none(), "horizon"_a.none(),
        "kijima"_a.none() = "I", "mttr"_a.none() = nb::none(), "cf"_a.none() = nb::none(), "co"_a.none() = nb::none(),
        "n_units"_a.none() = 1, "n_hist"_a.none() = n_hist, "seed"_a.none() = seed, "life"_a.none() = nb::none(),
        nb::sig("def forward_card(beta: float, eta: float, q: float, horizon: float, kijima: str = 'I', "
                "mttr: float | None = None, cf: float | None = None, co: float | None = None, n_units: int = 1, "
                "n_hist: int = 2000, seed: int = 20260825, life: GammaLife | None = None) -> ForwardCard"),
        "Forward overhaul card of a unit that starts new, with Kijima virtual age.\n\n"
        "Expected failures over the horizon come from the exact arm when q is exactly 0\n"
        "(renewal function) or 1 ((horizon/eta)**beta), else from a seeded walk; with a\n"
        "mean time to repair, the horizon is calendar time and a second walk gives the\n"
        "failures and the availability. With both costs, every multiple of 250 h up to\n"
        "the horizon is an overhaul interval T with cost rate (co + cf E N(T))/T; the\n"
        "best is set against the rate without overhaul.\n\n"
        "Parameters\n----------\nbeta, eta : float\n    Weibull shape and scale (hours); ignored with a life law.\n"
        "q : float\n    Restoration factor in [0, 1].\n"
        "horizon : float\n    Hours (calendar hours when mttr is given), > 0.\n"
        "kijima : str\n    \"I\" or \"II\".\n"
        "mttr : float or None\n    Mean time to repair in hours, > 0.\n"
        "cf, co : float or None\n    Cost of a failure and of an overhaul, both > 0 or both None.\n"
        "n_units : int\n    Fleet size, at least 1.\n"
        "n_hist : int\n    Histories per walk, at least 2.\n"
        "seed : int\n    Seed of numpy's SeedSequence (spawn(2): operating walk, calendar walk).\n"
        "life : GammaLife or None\n    A gamma-process life law replacing the Weibull law.\n\n"
        "Returns\n-------\nForwardCard\n    The card.\n\n"
        "Raises\n------\nValueError\n"
        "    For a refused argument, in the order kijima, shape and scale, q, horizon,\n"
        "    mttr, costs, n_units (also above 2**53), n_hist, the horizon against the\n"
        "    overhaul step, and a horizon above 2,500,000 h with costs (the grid is\n"
        "    limited to 10,000 rows); for a negative seed; for a horizon so long that\n"
        "    the expected failures of the unit or the fleet pass the largest float.\n"
        "TypeError\n    For a seed that is not an integer; for a life that is no life law.\n"
        "SimBudgetExceeded\n    When the walks would simulate more failures than the budget.");
}

}  // namespace tessar_bind
