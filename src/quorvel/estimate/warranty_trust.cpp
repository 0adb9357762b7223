// warranty_trust: seeded triangles of the fitted result's shape drawn from
// its law and refitted with the same family; the spread of the refits'
// next-period forecasts against the result's own. One numpy Generator
// (default_rng(seed)) feeds every replicate in turn; each cohort's uniforms
// are drawn one by one through numpy's C API and counted per period as they
// come (qcore::warranty::CohortCounter), so memory does not grow with the
// shipments. Refits run the analysis's own core with a horizon of 1.
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bind/life_data.hpp"
#include "bind/pyrefs.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/pymath.hpp"
#include "qcore/warranty/simulate.hpp"
#include "quorvel/estimate/warranty_bind.hpp"
#include "quorvel/estimate/warranty_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace warranty_bind {

namespace {

// The most unit lives one call may draw (replicates times units shipped).
constexpr double kMaxDraws = 1e10;

// What the re-simulation reads of a result, checked before any draw.
struct Plan {
  std::string dist;
  bool dist_is_text = false;
  double p1 = 0.0, p2 = 0.0;
  std::vector<std::int64_t> units;  // shipped, truncated
  std::vector<long long> ages;
  long long n_periods = 0;  // the largest age
};

Plan plan_of(nb::handle res, long long m) {
  Plan p;
  const nb::object d = res.attr("dist");
  p.dist_is_text = PyUnicode_Check(d.ptr()) != 0;
  if (p.dist_is_text) p.dist = qb::text_of(d, "dist");
  p.p1 = qb::to_real(res.attr("p1"), "p1");
  p.p2 = qb::to_real(res.attr("p2"), "p2");
  const nb::object cohorts = qb::stable_items(res.attr("cohorts"), "cohorts must be a sequence of Cohort records");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(cohorts.ptr());
  double units = 0.0, cells = 0.0;
  std::vector<double> whole;
  for (Py_ssize_t k = 0; k < n; ++k) {
    const nb::handle c = PySequence_Fast_GET_ITEM(cohorts.ptr(), k);
    const double shipped = qb::to_real(c.attr("shipped"), "shipped");
    // int() of the shipment: one that is not finite has no whole units
    if (!std::isfinite(shipped)) {
      nb::object text = qb::tx("estimate.warranty.shipment_not_finite").attr("format")(c.attr("index"), nb::float_(shipped));
      PyErr_SetObject(PyExc_ValueError, text.ptr());
      throw nb::python_error();
    }
    const double units_k = std::trunc(shipped);
    if (units_k < 0.0) throw qcore::ValueError("negative dimensions are not allowed");
    const long long age = qb::to_int(c.attr("age"), "age");
    whole.push_back(units_k);
    p.ages.push_back(age);
    p.n_periods = k == 0 ? age : std::max(p.n_periods, age);
    units += units_k;
    cells += static_cast<double>(std::max(age, 0LL));
  }
  if (m >= 1 && n > 0) {
    // The inverse law is formed (1/p1 for a power) before the first draw.
    wr::SimLaw check(p.dist_is_text ? p.dist : std::string(), p.p1, p.p2);
    (void)check;
  }
  // A replicate counts as one draw at least: refits of empty triangles
  // cost time too.
  const double draws = static_cast<double>(m) * std::max(units, 1.0);
  if (m >= 1 && draws > kMaxDraws)
    throw qcore::Refusal("estimate.warranty.too_many_simulated_units",
                         {static_cast<long long>(std::min(draws, 9.2e18)),
                          static_cast<long long>(kMaxDraws)});
  if (m >= 1 && cells > wr::kMaxTriangleCells)
    throw qcore::Refusal("estimate.warranty.triangle_too_large",
                         {static_cast<long long>(std::min(cells, 9.2e18)), static_cast<long long>(wr::kMaxTriangleCells)});
  for (double u : whole) p.units.push_back(static_cast<std::int64_t>(u));
  return p;
}

// The counters of a plan: the thresholds of each cohort's age, made once.
struct Simulator {
  wr::SimLaw law;
  std::vector<wr::CohortCounter> counters;
  explicit Simulator(const Plan& p) : law(p.dist_is_text ? p.dist : std::string(), p.p1, p.p2) {
    for (long long age : p.ages) counters.emplace_back(law, age);
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // One replicate's returns: counts[i] has max(age_i, 0) entries.
  void replicate(bitgen_t* state, const Plan& p, std::vector<std::vector<std::int64_t>>& counts) const {
    counts.resize(p.units.size());
    for (std::size_t i = 0; i < p.units.size(); ++i) {
      qcore::check_signals();
      counts[i].assign(static_cast<std::size_t>(std::max(p.ages[i], 0LL)), 0);
      counters[i].draw(state, p.units[i], counts[i].data());
    }
  }
};

// The replicate count m as range(m) reads it (an int, bool refused as
// elsewhere in the module; below 1, no replicate), refused above
// kMaxReplicates before any draw.
long long replicate_count(nb::handle m_obj) {
  if (!qb::is_int(m_obj)) qb::to_int(m_obj, "m");
  nb::object idx = nb::steal(PyNumber_Index(m_obj.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long m = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (m == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow < 0) return 0;
  if (overflow > 0 || m > wr::kMaxReplicates)
    throw qcore::Refusal("estimate.warranty.too_many_replicates", {static_cast<long long>(wr::kMaxReplicates)});
  return m;
}

long long floor_div3(long long m) { return m >= 0 ? m / 3 : -((-m + 2) / 3); }

nb::dict warranty_trust(nb::handle res, nb::handle m_obj, nb::handle seed) {
  const long long m = replicate_count(m_obj);
  qb::refuse_bool(seed, "seed");
  qb::Generator gen = qb::default_rng(seed);

  std::vector<double> forecasts;
  if (m >= 1) {
    const Plan plan = plan_of(res, m);
    // The refit's arguments; one that the analysis would refuse makes
    // every refit fail, as it would at each call.
    wr::Dist dist = wr::Dist::Weibull;
    const bool dist_ok = plan.dist_is_text && wr::parse_dist(plan.dist, &dist);
    double ci = 0.0;
    bool ci_ok = true;
    try {
      ci = qb::to_real(res.attr("ci"), "ci");
    } catch (...) {
      if (!is_ordinary_error(std::current_exception())) throw;
      ci_ok = false;
    }
    const wr::Fitters fitters = sibling_fitters();
    std::unique_ptr<Simulator> sim;
    {
      nb::gil_scoped_release unlocked;
      sim = std::make_unique<Simulator>(plan);
    }
    std::vector<std::vector<std::int64_t>> counts;
    std::vector<double> shipments(plan.units.begin(), plan.units.end());
    std::vector<std::vector<double>> rows(plan.units.size());
    for (long long r = 0; r < m; ++r) {
      {
        nb::gil_scoped_release unlocked;
        sim->replicate(gen.state, plan, counts);
      }
      try {
        if (!dist_ok) throw qcore::Refusal("estimate.warranty.unknown_distribution", {plan.dist});
        if (!ci_ok) throw qcore::TypeError("ci must be a real number");
        wr::check_ci(ci);
        for (std::size_t i = 0; i < counts.size(); ++i) rows[i].assign(counts[i].begin(), counts[i].end());
        wr::Analysis a;
        {
          nb::gil_scoped_release unlocked;
          a = wr::analyze(wr::build_cohorts(shipments, rows, plan.n_periods), dist, 1, ci, true, fitters);
        }
        forecasts.push_back(a.forecast.at(0).expected);
      } catch (...) {
        if (!is_ordinary_error(std::current_exception())) throw;
      }
    }
  }

  nb::dict out;
  const auto n = static_cast<long long>(forecasts.size());
  out["ok"] = nb::bool_(false);
  out["n"] = nb::int_(n);
  if (n < std::max(floor_div3(m), 10LL)) return out;
  const double lo = qcore::npy::percentile(forecasts, 5.0);
  const double hi = qcore::npy::percentile(forecasts, 95.0);
  // The first forecast row (period, expected, lo, hi) holds the figure the
  // band is judged on.
  const nb::object rows = res.attr("forecast_rows");
  if (PyUnicode_Check(rows.ptr()) || PyBytes_Check(rows.ptr()))
    throw qcore::TypeError("forecast_rows must be a sequence of (period, expected, lo, hi) rows, not a text");
  const nb::object items = qb::stable_items(rows, "forecast_rows must be a sequence of rows");
  if (PySequence_Fast_GET_SIZE(items.ptr()) == 0) throw qcore::Refusal::unformatted("estimate.warranty.no_forecast_rows");
  const nb::object first = qb::unpack(PySequence_Fast_GET_ITEM(items.ptr(), 0), 4);
  const double a = qb::to_real(PySequence_Fast_GET_ITEM(first.ptr(), 1), "expected");
  out["ok"] = nb::bool_(true);
  out["lo"] = nb::float_(lo);
  out["hi"] = nb::float_(hi);
  out["inside"] = nb::bool_(lo <= a && a <= hi);
  return out;
}

// Every replicate's returns as one array (replicate, cohort, period), zero
// past each cohort's age: the draws of warranty_trust without its refits.
nb::object trust_draws(nb::handle res, nb::handle m_obj, nb::handle seed) {
  const long long m = replicate_count(m_obj);
  qb::refuse_bool(seed, "seed");
  qb::Generator gen = qb::default_rng(seed);
  const Plan plan = plan_of(res, m);
  const long long reps = std::max(m, 0LL);
  const auto nc = static_cast<long long>(plan.units.size());
  const long long width = std::max(plan.n_periods, 0LL);
  const double cells = static_cast<double>(reps) * static_cast<double>(nc) * static_cast<double>(width);
  if (cells > wr::kMaxTriangleCells)
    throw qcore::Refusal("estimate.warranty.triangle_too_large",
                         {static_cast<long long>(std::min(cells, 9.2e18)), static_cast<long long>(wr::kMaxTriangleCells)});
  auto* data = new std::int64_t[static_cast<std::size_t>(reps * nc * width) + 1]();
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<std::int64_t*>(p); });
  if (reps > 0) {
    nb::gil_scoped_release unlocked;
    Simulator sim(plan);
    std::vector<std::vector<std::int64_t>> counts;
    for (long long r = 0; r < reps; ++r) {
      sim.replicate(gen.state, plan, counts);
      for (long long i = 0; i < nc; ++i)
        std::copy(counts[static_cast<std::size_t>(i)].begin(), counts[static_cast<std::size_t>(i)].end(),
                  data + (r * nc + i) * width);
    }
  }
  const size_t shape[3] = {static_cast<size_t>(reps), static_cast<size_t>(nc), static_cast<size_t>(width)};
  return nb::cast(nb::ndarray<nb::numpy, std::int64_t, nb::ndim<3>>(data, 3, shape, owner));
}

}  // namespace

void register_trust(nb::module_& m) {
  m.def("warranty_trust", qb::record_first("res", "WarrantyResult", &warranty_trust), "res"_a, "m"_a = 50, "seed"_a.none() = 41,
        nb::sig(warranty_docs::warranty_trust_sig), warranty_docs::warranty_trust);
  m.def("_trust_draws", qb::record_first("res", "WarrantyResult", &trust_draws), "res"_a, "m"_a = 1, "seed"_a.none() = 41,
        "The simulated returns of warranty_trust's replicates as an int64 array (replicate, cohort, period).");
}

}  // namespace warranty_bind
