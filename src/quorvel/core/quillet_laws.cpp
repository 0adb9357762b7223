// The elementary laws of quorvel.core.quillet: report times, the Weibull up
// time and the three repair laws, elementwise over numpy arrays.
#include <cmath>

#include "qcore/quillet/laws.hpp"
#include "quorvel/core/quillet_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ql = qcore::quillet;

namespace quillet_bind {
namespace {

// Converts and checks the mission through mission_hours, then builds a new list, so a refused
// mission yields no partial result. A mission of 1600 hours gives 100, 200, 400, 800 and 1600.
nb::list report_times(nb::handle mission) {
  const double t = mission_hours(mission);
  nb::list out;
  // Falling divisors make the times rise. solve_wearout_full walks this list in order and keeps
  // the first miss, so the order decides which report time it names.
  for (double d : {16.0, 8.0, 4.0, 2.0}) out.append(nb::float_(t / d));
  out.append(mission);
  return out;
}

// The flag true goes with laws whose formula divides by beta, here and in next_life: their
// docstrings promise ZeroDivisionError for beta = 0. The hazard and survival functions pass false
// and give the ordinary refusal instead.
double weibull_mttf(nb::handle beta, nb::handle eta) { return weibull_mean(weibull_law(beta, eta, true)); }

// Scalar only, with the law checked before the age. For beta = 2, eta = 100 and t = 50 the rate is
// (2/100) * (50/100) = 0.01 per hour.
double weibull_hazard(nb::handle beta, nb::handle eta, nb::handle t) {
  const Weibull law = weibull_law(beta, eta, false);
  const double tt = age_of(t, "t");
  // Only the overflow is turned into a keyed refusal; other exceptions pass through. With beta =
  // 200 and t/eta = 100 the power is 100**199 = 1e398, past the largest float of about 1.8e308. No
  // return follows the handler, so refuse must not come back.
  try {
    return ql::weibull_hazard(law.beta, law.eta, tt);
  } catch (const qcore::OverflowError&) {
    // the power passes the range of floats: no rate to give
    refuse("core.quillet.hazard_out_of_range", {nb::float_(tt), nb::float_(law.beta), nb::float_(law.eta)});
  }
}

// Times of a distribution function: any number of hours (below 0 the law has
// no mass yet, at +inf all of it), but not NaN, which no law can place.
void check_times(const Reals& t) {
  // The scan runs before any result is computed and stops at the first NaN in element order. An
  // empty array passes.
  for (std::size_t i = 0; i < t.size; ++i)
    if (std::isnan(t.data[i])) refuse("core.quillet.times_must_be_numbers", {nb::float_(t.data[i])});
}

// Checks the law before it converts t, the reverse of repair_apply, so a bad beta is reported
// ahead of a bad t. For beta = 2, eta = 100 and t = 50 the survival is exp(-0.25), about 0.779.
nb::object r_up(nb::handle beta, nb::handle eta, nb::handle t) {
  const Weibull law = weibull_law(beta, eta, false);
  Reals tt(t, "t");
  check_times(tt);
  // The result gets its own array in t's shape, and the loop below then pairs the two by flat
  // index.
  Reals out = Reals::empty(tt.array.attr("shape"));
  ql::r_up(law.beta, law.eta, tt.data, out.data, tt.size);
  return out.array;
}

// Uniform numbers outside [0, 1] (NaN included) give no repair time or life
// (a NaN or a negative time): the first is refused by key.
void check_uniforms(const Reals& u) {
  // The negated test is what catches NaN, since both comparisons are false for it. The ends 0 and
  // 1 pass: by -mean * ln u, 1 gives a time of zero and 0 an infinite one.
  for (std::size_t i = 0; i < u.size; ++i)
    if (!(u.data[i] >= 0.0 && u.data[i] <= 1.0)) refuse("core.quillet.uniforms_must_be", {nb::float_(u.data[i])});
}

// A repair law's function over the values of x, in x's shape: x is converted
// first, then the law is checked, then the values of x (times, or uniform
// numbers for the draws).
using RepairFn = void (*)(ql::RepairLaw, double, double, const double*, double*, std::size_t);
// Shared body of repair_cdf and repair_draw, which differ in the loop passed as fn, the argument
// name used in errors and the range check chosen by uniforms.
nb::object repair_apply(RepairFn fn, nb::handle law, nb::handle mean, nb::handle sigma_log, nb::handle x,
                        const char* what, bool uniforms) {
  Reals xx(x, what);
  const Repair r = repair_of(law, mean, sigma_log);
  // The two ranges differ: 5 or infinity is a valid time but not a valid uniform, so a wrong flag
  // would refuse good times or let bad uniforms through to the draws.
  if (uniforms) check_uniforms(xx);
  else check_times(xx);
  Reals out = Reals::empty(xx.array.attr("shape"));
  fn(r.kind, r.mean, r.sigma_log, xx.data, out.data, xx.size);
  return out.array;
}

// With the exponential law and mean 8, t = 8 gives 1 - exp(-1), about 0.632. With the fixed law
// and the same mean, 7.9 gives 0 and 8 gives 1.
nb::object repair_cdf(nb::handle law, nb::handle mean, nb::handle sigma_log, nb::handle t) {
  return repair_apply(&ql::repair_cdf, law, mean, sigma_log, t, "t", false);
}

// With the exponential law and mean 8, u = 0.5 gives 8 * 0.693, about 5.55 hours. That time falls
// as u grows, while the lognormal one rises with u.
nb::object repair_draw(nb::handle law, nb::handle mean, nb::handle sigma_log, nb::handle u) {
  return repair_apply(&ql::repair_draw, law, mean, sigma_log, u, "u", true);
}

nb::object next_life(nb::handle beta, nb::handle eta, nb::handle v, nb::handle u) {
  const Loaded& L = loaded();
  const Weibull law = weibull_law(beta, eta, true);
  // Built before v and u are converted, so an eta**beta beyond floats is refused ahead of any
  // fault in the arrays. For example, eta = 1e4 with beta = 80 would need 1e320.
  // solve_wearout_full builds the same object early as a gate.
  const ql::NextLife nl(law.beta, law.eta);
  Reals vv(v, "v"), uu(u, "u");
  // A virtual age is an age: a negative one or one that is not finite has no
  // conditional life (the power of a negative age, inf - inf).
  for (std::size_t i = 0; i < vv.size; ++i)
    if (!(vv.data[i] >= 0.0 && std::isfinite(vv.data[i])))
      refuse("core.quillet.virtual_ages_must_be", {nb::float_(vv.data[i])});
  // Both inputs are checked before broadcasting, so each given value is tested once rather than
  // once per repeat, and ages are refused before uniforms.
  check_uniforms(uu);
  // v and u broadcast against each other; each is then read contiguously.
  nb::object both = nb::handle(L.np_broadcast_arrays)(vv.array, uu.array);
  // Broadcast views may repeat one element through zero strides, which the flat loop below could
  // not follow. Ages of shape (3, 1) and uniforms of shape (1, 4) become two arrays of shape (3,
  // 4), giving 12 lives.
  Reals vb(both[0]), ub(both[1]);
  Reals out = Reals::empty(vb.array.attr("shape"));
  // The count is the broadcast size, which can exceed that of either vv or uu.
  ql::next_life(nl, vb.data, ub.data, out.data, out.size);
  return out.array;
}

}  // namespace

// Outside the anonymous namespace because stage_chain also calls it, for mttf = 0. The field fills
// the catalogue text's placeholder.
[[noreturn]] void zero_division(const char* key, nb::handle field) {
  nb::object text = qb::tx(key).attr("format")(field);
  // The Python error must be set before the throw, because nb::python_error takes over the error
  // that is pending at that moment.
  PyErr_SetObject(PyExc_ZeroDivisionError, text.ptr());
  throw nb::python_error();
}

// Each argument is marked none() so that None reaches the functions and meets their own checks
// instead of the binding's signature mismatch. The name report_times must stay: solve_wearout_full
// looks it up on the module by that string.
void def_laws(nb::module_& m) {
  m.def("report_times", &report_times, "mission"_a.none(), nb::sig("def report_times(mission: float) -> list[float]"),
        "The five transient report times of a mission.\n\n"
        "Parameters\n----------\nmission : float\n    Mission time T, hours.\n\n"
        "Returns\n-------\nlist of float\n    [T/16, T/8, T/4, T/2, T]; the last entry is the mission value itself.\n\n"
        "Raises\n------\nValueError\n    \"core.quillet.mission_must_be\" for a mission that is not a finite number > 0.\n"
        "TypeError\n    For a mission that is not a number.");
  // The bound near 0.0059 comes from Gamma, which passes the largest float at an argument of about
  // 171.6: 1/beta is then about 170.6, so beta is about 0.00586.
  m.def("weibull_mttf", &weibull_mttf, "beta"_a.none(), "eta"_a.none(),
        nb::sig("def weibull_mttf(beta: float, eta: float) -> float"),
        "Mean life of a Weibull law.\n\n"
        "Parameters\n----------\nbeta : float\n    Shape.\neta : float\n    Scale, hours.\n\n"
        "Returns\n-------\nfloat\n    eta * Gamma(1/beta + 1), hours.\n\n"
        "Raises\n------\nZeroDivisionError\n    For beta = 0 (the division 1/beta), with the text of\n"
        "    \"core.quillet.weibull_shape_must_be\".\n"
        "ValueError\n    \"core.quillet.weibull_shape_must_be\" for beta below 0 or not a finite number,\n"
        "    \"core.quillet.weibull_scale_must_be\" for eta not a finite number > 0, and\n"
        "    \"core.quillet.weibull_mean_out_of_range\" for a mean life beyond the range of floats\n"
        "    (beta below about 0.0059, or eta near the largest float).");
  // The floor at work: beta = 0.5, eta = 1 and t = 0 give 0.5 * (1e-12)**(-0.5) = 5e5 per hour
  // instead of a division by zero.
  m.def("weibull_hazard", &weibull_hazard, "beta"_a.none(), "eta"_a.none(), "t"_a.none(),
        nb::sig("def weibull_hazard(beta: float, eta: float, t: float) -> float"),
        "Hazard rate of a Weibull law at one time.\n\n"
        "Parameters\n----------\nbeta : float\n    Shape.\neta : float\n    Scale, hours.\n"
        "t : float\n    Age, hours, a finite number >= 0; floored at 1e-12 so that the rate at 0 is finite\n"
        "    for beta < 1.\n\n"
        "Returns\n-------\nfloat\n    (beta/eta) * (max(t, 1e-12)/eta)**(beta - 1), per hour.\n\n"
        "Raises\n------\nValueError\n    \"core.quillet.weibull_shape_must_be\" for beta not a finite number > 0,\n"
        "    \"core.quillet.weibull_scale_must_be\" for eta not a finite number > 0,\n"
        "    \"core.quillet.age_must_be\" for t below 0 or not a finite number, and\n"
        "    \"core.quillet.hazard_out_of_range\" where the power passes the range of floats.");
  m.def("_r_up", &r_up, "beta"_a.none(), "eta"_a.none(), "t"_a.none(),
        nb::sig("def _r_up(beta: float, eta: float, t: float | numpy.typing.ArrayLike) -> numpy.ndarray"),
        "Weibull survival exp(-(max(t, 0)/eta)**beta), elementwise (1 at every t <= 0); beta and eta\n"
        "as weibull_hazard checks them, and NaN times refused (\"core.quillet.times_must_be_numbers\").");
  // The shift by sigma_log**2/2 keeps the mean at the given value: mean 8 and sigma_log 0.5 give
  // mu_log = 2.079 - 0.125 = 1.954, a median of about 7.06 hours.
  m.def("repair_cdf", &repair_cdf, "law"_a.none(), "mean"_a.none(), "sigma_log"_a.none(), "t"_a.none(),
        nb::sig("def repair_cdf(law: str, mean: float, sigma_log: float, t: float | numpy.typing.ArrayLike) -> "
                "numpy.ndarray"),
        "Distribution function of a repair law, elementwise.\n\n"
        "Parameters\n----------\nlaw : str\n    \"exponential\", \"lognormal\" or \"fixed\".\n"
        "mean : float\n    Mean repair time, hours.\n"
        "sigma_log : float\n    Standard deviation of the log repair time (lognormal law only).\n"
        "t : float or array_like\n    Times, hours.\n\n"
        "Returns\n-------\nnumpy.ndarray\n    G(t) of the shape of t (0-d for a scalar): 1 - exp(-max(t, 0)/mean);\n"
        "    Phi((ln t - mu_log)/sigma_log) with mu_log = ln(mean) - sigma_log**2/2 and 0 for t <= 0;\n"
        "    or the step 1.0 for t >= mean.\n\n"
        "Raises\n------\nValueError\n    After t is converted, in this order: another law name\n"
        "    (\"core.quillet.unknown_repair_law\"), a mean that is not a finite number > 0\n"
        "    (\"core.quillet.repair_mean_must_be\"), a lognormal sigma_log that is not a finite number > 0\n"
        "    (\"core.quillet.lognormal_must_be_a\") or whose square passes the range of floats\n"
        "    (\"core.quillet.lognormal_sigma_out_of_range\"), and a time that is NaN\n"
        "    (\"core.quillet.times_must_be_numbers\", naming the first).\n"
        "TypeError\n    For times that are not real numbers (complex numbers among them), naming t.");
  m.def("repair_draw", &repair_draw, "law"_a.none(), "mean"_a.none(), "sigma_log"_a.none(), "u"_a.none(),
        nb::sig("def repair_draw(law: str, mean: float, sigma_log: float, u: float | numpy.typing.ArrayLike) -> "
                "numpy.ndarray"),
        "Repair times from uniform numbers, one per uniform.\n\n"
        "Parameters\n----------\nlaw : str\n    \"exponential\", \"lognormal\" or \"fixed\".\n"
        "mean : float\n    Mean repair time, hours.\n"
        "sigma_log : float\n    Standard deviation of the log repair time (lognormal law only).\n"
        "u : float or array_like\n    Uniform numbers in [0, 1).\n\n"
        "Returns\n-------\nnumpy.ndarray\n    Of the shape of u: -mean * ln u; exp(mu_log + sigma_log * Phi^-1(u));\n"
        "    or the mean itself (the fixed law still takes its uniform).\n\n"
        "Raises\n------\nValueError\n    After u is converted, in this order: another law name\n"
        "    (\"core.quillet.unknown_repair_law\"), a mean that is not a finite number > 0\n"
        "    (\"core.quillet.repair_mean_must_be\"), a lognormal sigma_log that is not a finite number > 0\n"
        "    (\"core.quillet.lognormal_must_be_a\") or whose square passes the range of floats\n"
        "    (\"core.quillet.lognormal_sigma_out_of_range\"), and a uniform outside [0, 1] or NaN\n"
        "    (\"core.quillet.uniforms_must_be\", naming the first).\n"
        "TypeError\n    For uniforms that are not real numbers (complex numbers among them), naming u.");
  // Why the second form matters: with beta = 2, eta = 1, v = 1e9 and ln u = -1, adding 1 to 1e18
  // is lost in rounding and the plain difference is 0, while r = 1e-18 gives 1e9 * 0.5e-18 =
  // 5e-10.
  m.def("next_life", &next_life, "beta"_a.none(), "eta"_a.none(), "v"_a.none(), "u"_a.none(),
        nb::sig("def next_life(beta: float, eta: float, v: float | numpy.typing.ArrayLike, "
                "u: float | numpy.typing.ArrayLike) -> numpy.ndarray"),
        "Remaining Weibull life of a machine of virtual age v, by inversion of one uniform.\n\n"
        "Parameters\n----------\nbeta : float\n    Weibull shape.\neta : float\n    Weibull scale, hours.\n"
        "v : float or array_like\n    Virtual ages, hours (finite, >= 0).\nu : float or array_like\n    Uniform numbers in (0, 1);\n"
        "    v and u broadcast against each other.\n\n"
        "Returns\n-------\nnumpy.ndarray\n    (v**beta - eta**beta * ln u)**(1/beta) - v, the X with\n"
        "    H(v + X) - H(v) = -ln u for H(t) = (t/eta)**beta. Where v is far past eta the difference\n"
        "    is taken as v * expm1(log1p(r)/beta), r = -ln u * (eta/v)**beta, so that X keeps its\n"
        "    relative digits and is never below 0.\n\n"
        "Raises\n------\nZeroDivisionError\n    For beta = 0, with the text of \"core.quillet.weibull_shape_must_be\".\n"
        "ValueError\n    \"core.quillet.weibull_shape_must_be\" and \"core.quillet.weibull_scale_must_be\" for a\n"
        "    shape or scale that is not a finite number > 0, \"core.quillet.scale_power_out_of_range\" where\n"
        "    eta**beta passes the range of floats, \"core.quillet.virtual_ages_must_be\" for a virtual age\n"
        "    below 0 or not finite, \"core.quillet.uniforms_must_be\" for a uniform outside [0, 1] or NaN\n"
        "    (each naming the first), and\n"
        "    v and u of shapes that do not broadcast.\n"
        "TypeError\n    For v or u that are not real numbers (complex numbers among them), naming the argument.");
}

}  // namespace quillet_bind
