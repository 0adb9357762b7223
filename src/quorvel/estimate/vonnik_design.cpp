// quorvel.estimate.vonnik: test planning: the per-unit information of a
// simulated test, the probability of negative lives, planning values from two
// points and the comparison of test allocations.
#include <cmath>
#include <limits>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "qcore/pymath.hpp"
#include "qcore/vonnik/design.hpp"
#include "quorvel/estimate/vonnik_bind.hpp"
#include "quorvel/estimate/vonnik_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace vk = qcore::vonnik;

namespace vonnik_bind {

namespace {

// Upper bound for the range check below; read_test leaves it unused because a test duration may be
// +inf.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Both comparisons are false for NaN, so a negated call refuses NaN along with 0, negatives and
// +inf in a single test.
bool positive_finite(double x) { return x > 0.0 && x < kInf; }

// For refusals whose text carries no values. Those that quote a number, such as the cap on units,
// build qcore::Refusal directly with the full key.
[[noreturn]] void refuse(const char* key) { throw qcore::Refusal::unformatted(std::string("estimate.vonnik.") + key); }

// Every Python argument is turned into a C++ value first, because the simulation and the
// information step below both run without the GIL. The caller's generator supplies the draws, so
// successive calls with the same one continue its stream.
nb::tuple unit_info_and_time(nb::handle model, nb::handle dist, nb::handle a, nb::handle b, nb::handle shape,
                             nb::handle stress_fit, nb::handle tau, nb::handle rng) {
  const vk::Model m = vk::model_of(name_arg(model));
  const std::string d = name_arg(dist);
  const double av = qb::to_real(a, "a"), bv = qb::to_real(b, "b"), sh = qb::to_real(shape, "shape");
  const double s = qb::to_real(stress_fit, "stress_fit"), t = qb::to_real(tau, "tau");
  const qb::Generator gen = qb::as_generator(rng);
  // The location on the log-life scale at this stress; together with the shape it fixes the
  // distribution the lives are drawn from.
  const double mu = vk::log_eta(m, av, bv, s);
  const std::vector<double> lives = qb::draw_without_gil(gen, [&] {
    qcore::Rng r = gen.rng();
    return vk::draw_lives(d, mu, sh, r);
  });
  // Declared outside the block so that the result outlives the GIL release. The lock must be held
  // again before the return line builds the array and the tuple.
  vk::UnitInfo u;
  {
    nb::gil_scoped_release unlocked;
    u = vk::unit_info(m, d, av, bv, sh, s, t, lives);
  }
  return nb::make_tuple(qb::matrix_array(u.info), u.run_time, u.failed_fraction);
}

// min() and max() of the levels' stresses as Python takes them.
std::pair<double, double> stress_range(const std::vector<double>& s) {
  // Must come before s[0] is read below, which an empty vector does not have.
  if (s.empty()) throw qcore::ValueError("min() iterable argument is empty");
  double lo = s[0], hi = s[0];
  for (double v : s) {
    lo = qcore::py::min(lo, v);
    hi = qcore::py::max(hi, v);
  }
  return {lo, hi};
}

// Only the two extreme stresses of the fit go into the probability. The levels are read first, so
// a record without levels stops at stress_range before its model name is looked at.
nb::tuple taxis_design_pzero(nb::handle res) {
  const auto [lo, hi] = stress_range(level_stresses(res));
  const vk::Model m = vk::model_of(name_field(res, "model"));
  const auto r = vk::taxis_pzero(m, name_field(res, "dist"), real_field(res, "a"), real_field(res, "b"),
                                 real_field(res, "shape"), lo, hi);
  return nb::make_tuple(r.first, r.second);
}

// Works from two (stress, life) points alone and needs no fitted record. The pair comes back in
// the order the core gives it.
nb::tuple planning_values_from_points(nb::handle model, nb::handle s1, nb::handle eta1, nb::handle s2,
                                      nb::handle eta2, nb::handle kelvin) {
  const auto r = vk::planning_values(name_arg(model), qb::to_real(s1, "s1"), qb::to_real(eta1, "eta1"),
                                     qb::to_real(s2, "s2"), qb::to_real(eta2, "eta2"), qb::flag(kelvin, "kelvin"));
  return nb::make_tuple(r.first, r.second);
}

// A whole number of units: an int (numpy integers too); a bool is a
// TypeError naming n_units, any other value meets the refusal of too few
// units.
long long unit_count(nb::handle n_units) {
  // A Python bool is a subclass of int, so it has to be turned away before the integer test.
  qb::refuse_bool(n_units, "n_units");
  if (!qb::is_int(n_units)) refuse("design_comparison_needs_at");
  // PyNumber_Index returns a new reference, or null with a Python error set; steal takes over that
  // reference, so no extra decref is needed.
  nb::object idx = nb::steal(PyNumber_Index(n_units.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  // The result is -1 in three cases: the value really is -1, a Python error occurred, or the
  // number does not fit. The error state and the overflow flag tell them apart.
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow < 0) refuse("design_comparison_needs_at");
  // A number such as 10**30 has no long long form, so the refusal quotes the text of the Python
  // integer. Large values that do fit are caught by the cap in read_test.
  if (overflow > 0)
    throw qcore::Refusal("estimate.vonnik.design_units_above",
                         {vk::kMaxDesignUnits, qb::text_of(nb::str(idx), "n_units")});
  return v;
}

// Builds Python objects and so needs the GIL; run_design calls it after the drawing step has
// returned.
nb::list rows_to_py(const std::vector<vk::Plan>& plans) {
  nb::list out;
  for (const auto& p : plans) {
    DesignRowData d;
    // Only a starting value, since Refusal is given a key here; each of the three labels in the
    // switch replaces it.
    qcore::Refusal label("");
    switch (p.label) {
      case vk::PlanLabel::EqualSplit: label = qcore::Refusal::unformatted("estimate.vonnik.equal_split_level"); break;
      case vk::PlanLabel::GridOptimal: label = qcore::Refusal("estimate.vonnik.optimal_level_at_low", {p.grid_fraction}); break;
      case vk::PlanLabel::Compromise:
        label = qcore::Refusal::unformatted("estimate.vonnik.compromise_level_low_heavy");
        break;
    }
    // The refusal is never thrown. It serves to turn a message key and its values into text, here
    // the label of the row.
    d.label = nb::cast<std::string>(qb::refusal_text(label));
    nb::list fr;
    for (const auto& [s, f, u] : p.fractions) fr.append(nb::make_tuple(s, f, u));
    d.fractions = fr;
    d.se_lnb10 = p.se_lnb10;
    d.exp_failures = p.exp_failures;
    d.cost = p.cost;
    d.best = p.best;
    out.append(design_row_record().to_py(d));
  }
  return out;
}

// Shared last step of both comparisons. The plan is checked before the seed is read, so a bad plan
// is reported ahead of a bad seed, and no draw is made for either.
nb::list run_design(vk::DesignInput& in, nb::handle seed) {
  vk::check_design(in);
  const qb::Generator gen = seeded_rng(seed);
  // One random stream serves the whole comparison, so its results depend on the order in which the
  // core takes its draws. The lambda touches only C++ data because the GIL is not held.
  const auto plans = qb::draw_without_gil(gen, [&] {
    qcore::Rng r = gen.rng();
    return vk::design_compare(in, r);
  });
  return rows_to_py(plans);
}

// The test both comparisons simulate: its size (at least six units), its
// duration (above 0, +inf accepted) and its costs, in that order.
void read_test(vk::DesignInput& in, nb::handle n_units, nb::handle tau, nb::handle c_unit, nb::handle c_hour) {
  in.n_units = unit_count(n_units);
  // Five units are refused and six pass; zero and negative counts that unit_count let through end
  // here too.
  if (in.n_units < 6) refuse("design_comparison_needs_at");
  if (in.n_units > vk::kMaxDesignUnits)
    throw qcore::Refusal("estimate.vonnik.design_units_above", {vk::kMaxDesignUnits, in.n_units});
  in.tau = qb::to_real(tau, "tau");
  // +inf is a test run until every unit has failed; NaN is refused.
  if (!(in.tau > 0.0)) refuse("test_duration_must_be");
  in.c_unit = qb::to_real(c_unit, "c_unit");
  in.c_hour = qb::to_real(c_hour, "c_hour");
}

// The test settings are read before the record, so a bad n_units or tau is reported before a bad
// field of the fit.
nb::list design_compare(nb::handle res, nb::handle n_units, nb::handle tau, nb::handle c_unit, nb::handle c_hour,
                        nb::handle seed) {
  vk::DesignInput in;
  read_test(in, n_units, tau, c_unit, c_hour);
  // The record's stress_fit values are used as they stand. No Kelvin offset is added here, unlike
  // in plan_vonnik_design, which starts from the caller's own units.
  in.level_stress_fit = level_stresses(res);
  in.model = vk::model_of(name_field(res, "model"));
  in.dist = name_field(res, "dist");
  in.a = real_field(res, "a");
  in.b = real_field(res, "b");
  in.shape = real_field(res, "shape");
  in.use_stress_fit = real_field(res, "use_stress_fit");
  return run_design(in, seed);
}

// Plans a test from assumed parameters instead of a fit. The checks run in a fixed order, so input
// with several faults meets the refusal of the first one.
nb::list plan_vonnik_design(nb::handle model, nb::handle dist, nb::handle a, nb::handle b, nb::handle shape,
                            nb::handle s_lo, nb::handle s_hi, nb::handle use_stress, nb::handle n_units,
                            nb::handle tau, nb::handle c_unit, nb::handle c_hour, nb::handle kelvin,
                            nb::handle seed) {
  vk::DesignInput in;
  in.model = vk::model_of(name_arg(model));
  in.dist = name_arg(dist);
  if (in.dist != "weibull" && in.dist != "lognormal") refuse("planning_distribution_must_be");
  in.shape = qb::to_real(shape, "shape");
  if (!positive_finite(in.shape)) refuse("planning_shape_must_be");
  in.a = qb::to_real(a, "a");
  in.b = qb::to_real(b, "b");
  if (!std::isfinite(in.a) || !std::isfinite(in.b)) refuse("line_must_be_finite");
  const double lo = qb::to_real(s_lo, "s_lo"), hi = qb::to_real(s_hi, "s_hi");
  // Written as a negation so that equal stresses and NaN are refused as well as a reversed pair.
  if (!(lo < hi)) refuse("the_low_stress_must");
  const double use = qb::to_real(use_stress, "use_stress");
  if (!positive_finite(use)) refuse("use_stress_must_be");
  const bool kv = qb::flag(kelvin, "kelvin");
  // The offset applies only when the flag is set and the model is one of these two; for other
  // models the flag has no effect and the stresses stay unchanged.
  const double off = kv && (in.model == vk::Model::Arrhenius || in.model == vk::Model::Eyring) ? vk::kCelsiusOffset : 0.0;
  in.level_stress_fit = {lo + off, hi + off};
  // Tested after the shift: a low stress of -20 passes when the offset lifts it above 0 and is
  // refused when off is 0. An infinite high stress also stops here.
  if (!positive_finite(lo + off) || !positive_finite(hi + off)) refuse("stress_must_be_positive");
  in.use_stress_fit = use + off;
  read_test(in, n_units, tau, c_unit, c_hour);
  return run_design(in, seed);
}

}  // namespace

void register_design(nb::module_& m) {
  namespace vd = vonnik_docs;
  // Arguments marked none() let None through to the function, whose own readers then decide on it;
  // for the others nanobind refuses None before the call.
  m.def("_unit_info_and_time", &unit_info_and_time, "model"_a, "dist"_a, "a"_a, "b"_a, "shape"_a, "stress_fit"_a,
        "tau"_a, "rng"_a, nb::sig(vd::unit_info_sig), vd::unit_info);
  m.def("taxis_design_pzero", qb::record_first("res", "VonnikResult", &taxis_design_pzero), "res"_a, nb::sig(vd::taxis_sig), vd::taxis);
  m.def("planning_values_from_points", &planning_values_from_points, "model"_a, "s1"_a, "eta1"_a, "s2"_a, "eta2"_a,
        "kelvin"_a.none() = true, nb::sig(vd::planning_values_sig), vd::planning_values);
  // The fixed default seed makes repeated calls with the same arguments start from the same
  // generator state.
  m.def("plan_vonnik_design", &plan_vonnik_design, "model"_a, "dist"_a, "a"_a, "b"_a, "shape"_a, "s_lo"_a, "s_hi"_a,
        "use_stress"_a, "n_units"_a.none(), "tau"_a, "c_unit"_a.none() = 0.0, "c_hour"_a.none() = 0.0,
        "kelvin"_a.none() = true, "seed"_a.none() = 5, nb::sig(vd::plan_sig), vd::plan);
  m.def("design_compare", qb::record_first("res", "VonnikResult", &design_compare), "res"_a, "n_units"_a.none(), "tau"_a, "c_unit"_a.none() = 0.0,
        "c_hour"_a.none() = 0.0, "seed"_a.none() = 5, nb::sig(vd::design_sig), vd::design);
}

}  // namespace vonnik_bind
