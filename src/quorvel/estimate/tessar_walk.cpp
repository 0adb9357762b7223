// The gamma-process life law, and the walk routines shared by the fit check
// and the forward card: the route by q, the Weibull cumulative hazard and
// model, the event budget, the seeded walk and the exact counts.
#include <cmath>
#include <memory>

#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/tessar/walk.hpp"
#include "quorvel/estimate/tessar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ts = qcore::tessar;

namespace tessar_bind {

namespace {

// Borrowed reference to the GammaLife class, set in register_walk and compared in native_gamma. A
// handle owns nothing, so the class object has to stay alive through the module that holds it.
nb::handle gamma_type;

nb::object numpy() { return nb::module_::import_("numpy"); }

// ---- element-wise evaluation with numpy's result form ----

// f over asarray(t, float64): a plain float for a result without dimensions,
// else a float64 array of t's shape.
template <class F>
nb::object elementwise(nb::handle t, F&& f) {
  nb::object np = numpy();
  nb::object given = qb::real_array(t, "t");
  // The shape must come from the array as given: ascontiguousarray returns at least one dimension,
  // and reshape(-1) flattens the rest. For shape (2, 3) the loop below runs over 6 values in row
  // order and the same (2, 3) is put back on the result.
  nb::tuple dims = nb::borrow<nb::tuple>(given.attr("shape"));
  const std::size_t nd = nb::len(dims);
  std::vector<std::size_t> shape(nd);
  for (std::size_t i = 0; i < nd; ++i) shape[i] = nb::cast<std::size_t>(dims[i]);
  nb::object arr = np.attr("ascontiguousarray")(given).attr("reshape")(-1);
  auto view = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(arr);
  const std::size_t n = view.size();
  auto* out = new std::vector<double>(n);
  // The capsule takes ownership before f runs, so the vector is freed even if f throws. An array
  // result keeps the capsule as its owner, and the buffer lives as long as the array does; for a
  // float result the capsule frees it on return.
  nb::capsule owner(out, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  for (std::size_t i = 0; i < n; ++i) (*out)[i] = f(view.data()[i]);
  if (nd == 0) return nb::float_((*out)[0]);
  return nb::ndarray<nb::numpy, double>(out->data(), nd, shape.data(), owner).cast();
}

std::vector<double> flat_floats(nb::handle t, const char* what) {
  nb::object arr = qb::real_array(t, what);
  auto view = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(arr);
  return std::vector<double>(view.data(), view.data() + view.size());
}

// ---- GammaLife ----

struct GammaBox {
  ts::GammaLaw law;
  // Empty until get_mean first runs. The law's parameters are exposed read-only, so a kept mean
  // cannot go stale.
  std::optional<double> mean;
  // Fills the cache on first use. The write has no lock of its own: the callers here hold the GIL,
  // and code that releases it must ask for the mean beforehand.
  double get_mean() {
    if (!mean) mean = law.compute_mean();
    return *mean;
  }
};

// Constructs the box in storage nanobind has already allocated, hence the placement new. All
// checks and conversions come first, so a refused parameter throws before any GammaBox exists.
void gamma_init(GammaBox* self, nb::handle v, nb::handle u, nb::handle d, nb::handle beta) {
  for (nb::handle x : {v, u, d, beta})
    if (!finite_pos(x)) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.shape_and_scale_must"));
  ts::GammaLaw law;
  law.v = qb::to_real(v, "v");
  law.u = qb::to_real(u, "u");
  law.d = qb::to_real(d, "d");
  law.beta = qb::to_real(beta, "beta");
  new (self) GammaBox{law, std::nullopt};
}

nb::object gamma_draw_py(GammaBox& self, nb::handle v, nb::handle e) {
  nb::object va = qb::real_array(v, "v");
  std::vector<double> vv = flat_floats(va, "v"), ee = flat_floats(e, "e");
  if (vv.size() != ee.size()) throw qcore::ValueError("v and e must have the same shape");
  // Taken while the GIL is still held, because get_mean may write the cache. The draw starts its
  // bracket from this mean.
  const double mean = self.get_mean();
  std::vector<double> x(vv.size());
  {
    // Only C++ vectors and the law are touched inside this block. The GIL is back at its closing
    // brace, before the numpy array is built.
    nb::gil_scoped_release unlocked;
    ts::gamma_draw(self.law, mean)(vv.data(), ee.data(), x.data(), x.size());
  }
  return array1(std::move(x)).attr("reshape")(va.attr("shape"));
}

// True for the exact class only. An instance of a Python subclass is treated as a foreign law and
// goes through its attributes, so methods it overrides are honoured.
bool native_gamma(nb::handle life) { return life.type().is(gamma_type); }

// ---- the life law a walk reads ----

// mean and cum_hazard of a life law (the module's own evaluated in C++).
double life_mean(nb::handle life) {
  if (native_gamma(life)) return nb::cast<GammaBox&>(life).get_mean();
  return qb::to_real(life.attr("mean")(), "mean");
}
double life_cum_hazard(nb::handle life, double t) {
  if (native_gamma(life)) return nb::cast<GammaBox&>(life).law.cum_hazard(t);
  return qb::to_real(life.attr("cum_hazard")(t), "cum_hazard");
}

// Turns the C++ exception into the Python one, so it must run with the GIL held. PyErr_SetObject
// sets the pending error and python_error then carries it out through nanobind.
[[noreturn]] void raise_budget(const ts::BudgetExceeded& b) {
  // The two catalogue texts take different first values: the halted walk reports its cap as an
  // integer, the skipped one the expected number of events as a float. Both end with the event
  // budget.
  nb::object text = b.key == "estimate.tessar.simulation_halted_the_walk"
                        ? qb::tx(b.key).attr("format")(nb::int_(b.cap), nb::int_(ts::kEventBudget))
                        : qb::tx(b.key).attr("format")(nb::float_(b.first), nb::int_(ts::kEventBudget));
  PyErr_SetObject(sim_budget_exceeded().ptr(), text.ptr());
  throw nb::python_error();
}

}  // namespace

// ---- the shared routines (declared in tessar_bind.hpp for the cards) ----

std::string route(nb::handle q) {
  // Compares by Python's own equality, so an integer 0 or False matches 0.0 as well. NaN equals
  // neither value and falls through to simulation, as does 0.5; an exception raised by the
  // comparison is passed on.
  auto eq = [&](double v) {
    int r = PyObject_RichCompareBool(q.ptr(), nb::float_(v).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
  };
  if (eq(0.0)) return "renewal";
  if (eq(1.0)) return "H(T)";
  return "simulation";
}

// Estimates the events a walk would cost before any of it is run. q is not an argument, so each
// horizon is charged the larger of a renewal-type count T / mean + 1 and the cumulative hazard
// H(T), the count under minimal repair.
void budget_check(double beta, double eta, const std::vector<double>& horizons, long long n_hist, nb::handle life) {
  std::vector<double> b;
  if (life.is_none()) {
    const double mttf = eta * qcore::sf::gamma(1.0 + 1.0 / beta);
    for (double T : horizons) {
      // With beta 2 and eta 100 the mean is about 88.6, so T = 1000 gives c of about 12.3 but a =
      // 10**2 = 100, and 100 is kept. With beta 1 the two are 11 and 10, and c wins.
      const double c = T / mttf + 1.0;
      const double a = ts::weibull_cum_hazard(T, beta, eta);
      b.push_back(c > a ? c : a);
    }
  } else {
    for (double T : horizons) {
      const double c = T / life_mean(life) + 1.0;
      const double a = life_cum_hazard(life, T);
      b.push_back(c > a ? c : a);
    }
  }
  // The horizons are added up, each charged as a walk of its own: 1000 histories with per-horizon
  // counts of 100 and 11 give 111000 expected events. An estimate equal to the budget still
  // passes.
  const double expected = static_cast<double>(n_hist) * qcore::py::sum(b.data(), b.size());
  if (expected > static_cast<double>(ts::kEventBudget)) {
    ts::BudgetExceeded e;
    e.key = "estimate.tessar.simulation_skipped_expected_simulated";
    e.first = expected;
    raise_budget(e);
  }
}

// Runs the walk with one of three draw functions: Weibull when life is None, the module's gamma
// law in C++, or a foreign law called back in Python. Only the first two can run without the GIL.
ts::WalkResult simulate(double beta, double eta, double q, bool one, double horizon, const std::vector<double>& times,
                        long long n_hist, nb::handle seed_seq, std::optional<double> mttr, long long cap,
                        nb::handle life) {
  const long long max_hist = ts::kHardCapFactor * ts::kEventBudget;
  if (n_hist < 1) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.histories_per_unit_must"));
  if (n_hist > max_hist) raise_refusal(qcore::Refusal("estimate.tessar.walk_too_many_histories", {max_hist}));
  if (cap > max_hist) raise_refusal(qcore::Refusal("estimate.tessar.walk_cap_too_large", {max_hist}));
  qb::Generator gen = qb::generator_from_seed_sequence(seed_seq);
  try {
    if (!life.is_none() && !native_gamma(life)) {
      // A foreign life law: its conditional_draw is called back once per
      // sweep, with the GIL held.
      nb::object draw_fn = life.attr("conditional_draw");
      // v and e are copied into fresh arrays for each call, so Python code that keeps them never
      // holds a pointer into the walk's own buffers.
      ts::DrawFn draw = [&](const double* v, const double* e, double* x, std::size_t k) {
        nb::object r = draw_fn(array1(std::vector<double>(v, v + k)), array1(std::vector<double>(e, e + k)));
        std::vector<double> xs = flat_floats(r, "the result of conditional_draw");
        // x has room for exactly k values; a longer answer would overrun it and a shorter one
        // would leave histories without a time.
        if (xs.size() != k) throw qcore::ValueError("conditional_draw must return one time per history");
        std::copy(xs.begin(), xs.end(), x);
      };
      return ts::simulate(draw, q, one, horizon, times, n_hist, gen.rng(), mttr, cap);
    }
    // life_mean runs here, with the GIL held, and the finished draw function carries the mean into
    // the unlocked walk.
    ts::DrawFn draw = life.is_none() ? ts::weibull_draw(beta, eta)
                                     : ts::gamma_draw(nb::cast<GammaBox&>(life).law, life_mean(life));
    return qb::draw_without_gil(gen, [&] { return ts::simulate(draw, q, one, horizon, times, n_hist, gen.rng(), mttr, cap); });
  } catch (const ts::BudgetExceeded& b) {
    // The walk throws a plain C++ exception when it exceeds its budget; the Python text is built
    // only here, outside the unlocked call.
    raise_budget(b);
  }
}

std::vector<double> exact_counts(double beta, double eta, nb::handle q, const std::vector<double>& times,
                                 nb::handle life) {
  // The same test for q = 0 as in route. Every other q gets the cumulative hazard, with no
  // distinction between 1 and a value in between.
  const bool zero = route(q) == "renewal";
  std::vector<double> out;
  if (!life.is_none()) {
    if (zero) {
      if (native_gamma(life)) {
        // A copy taken under the GIL, so the unlocked part does not read the box that Python owns.
        const ts::GammaLaw law = nb::cast<GammaBox&>(life).law;
        // The release sits inside the lambda, so the GIL is held again before guarded gets the
        // result or an exception.
        return guarded([&] {
          nb::gil_scoped_release unlocked;
          return ts::Renewal::gamma(law).many(times);
        });
      }
      nb::object fn = module().attr("renewal_function");
      for (double t : times) out.push_back(qb::to_real(fn(life, nb::float_(t)), "renewal_function"));
      return out;
    }
    if (native_gamma(life)) {
      const ts::GammaLaw& law = nb::cast<GammaBox&>(life).law;
      for (double t : times) out.push_back(law.cum_hazard(t));
      return out;
    }
    return flat_floats(life.attr("cum_hazard")(array1(times)), "the result of cum_hazard");
  }
  if (zero) {
    return guarded([&] {
      nb::gil_scoped_release unlocked;
      return ts::Renewal::weibull(beta, eta).many(times);
    });
  }
  for (double t : times) out.push_back(ts::weibull_cum_hazard(t, beta, eta));
  return out;
}

namespace {

nb::object weibull_model(nb::handle beta, nb::handle eta) {
  nb::object b = nb::float_(nb::steal(PyNumber_Float(beta.ptr())));
  if (!b.is_valid()) throw nb::python_error();
  nb::object e = nb::steal(PyNumber_Float(eta.ptr()));
  if (!e.is_valid()) throw nb::python_error();
  nb::dict params;
  params["beta"] = b;
  params["eta"] = e;
  return module().attr("Durnop")("kind"_a = "weibull", "params"_a = params, "shape"_a = b);
}

nb::object cum_hazard_py(nb::handle t, nb::handle beta, nb::handle eta) {
  const double b = qb::to_real(beta, "beta"), e = qb::to_real(eta, "eta");
  if (is_number(t)) {
    // a number (numpy's scalars too): (t / eta) ** beta with Python's own errors
    const double tv = qb::to_real(t, "t");
    // div and pow follow Python, so eta = 0 raises ZeroDivisionError instead of giving inf. For t
    // = 50, eta = 100 and beta = 2 the ratio is 0.5 and the result 0.25.
    const double ratio = qcore::py::div(tv, e);
    return nb::float_(qcore::py::pow(ratio, b));
  }
  return elementwise(t, [&](double x) { return ts::weibull_cum_hazard(x, b, e); });
}

void budget_check_py(nb::handle beta, nb::handle eta, nb::handle horizons, nb::handle n_hist, nb::handle life) {
  const long long n = qb::to_int(n_hist, "n_hist");
  std::vector<double> hs = qb::to_reals(horizons, "horizons");
  // With a life law beta and eta are not read at all, so None may be passed for them. budget_check
  // touches them only when life is None, so the NAN never enters a sum.
  const double b = life.is_none() ? qb::to_real(beta, "beta") : NAN;
  const double e = life.is_none() ? qb::to_real(eta, "eta") : NAN;
  budget_check(b, e, hs, n, life);
}

nb::tuple simulate_py(nb::handle beta, nb::handle eta, nb::handle q, nb::handle kijima, nb::handle horizon,
                      nb::handle times, nb::handle n_hist, nb::handle seed_seq, nb::handle mttr, nb::handle cap,
                      nb::handle life) {
  const double b = life.is_none() ? qb::to_real(beta, "beta") : NAN;
  const double e = life.is_none() ? qb::to_real(eta, "eta") : NAN;
  const double qq = qb::to_real(q, "q");
  const bool one = kijima_one(kijima);
  const double hz = qb::to_real(horizon, "horizon");
  std::vector<double> ts_ = flat_floats(times, "times");
  const long long n = qb::to_int(n_hist, "n_hist");
  std::optional<double> m;
  if (!mttr.is_none()) m = qb::to_real(mttr, "mttr");
  const long long c = qb::to_int(cap, "cap");
  ts::WalkResult r = simulate(b, e, qq, one, hz, ts_, n, seed_seq, m, c, life);
  return nb::make_tuple(array1(std::move(r.mean_counts)), array1(std::move(r.n_end)), array1(std::move(r.down)));
}

nb::object exact_counts_py(nb::handle beta, nb::handle eta, nb::handle q, nb::handle times, nb::handle life) {
  const double b = life.is_none() ? qb::to_real(beta, "beta") : NAN;
  const double e = life.is_none() ? qb::to_real(eta, "eta") : NAN;
  // q goes on as the Python object, since route compares it with Python's equality; simulate_py by
  // contrast converts it to a double first.
  return array1(exact_counts(b, e, q, flat_floats(times, "times"), life));
}

const char* kGammaDoc =
    "Gamma-process first-passage life law.\n\n"
    "After t operating hours the degradation is gamma-distributed with shape\n"
    "v t**beta and rate u; the unit fails when it first reaches the threshold d.\n"
    "So R(t) = P(v t**beta, u d) (P the regularised lower incomplete gamma\n"
    "function), F(t) = 1 - R(t) and H(t) = -ln R(t). It can replace the Weibull law\n"
    "of the virtual-age walk, of the forward card and of the renewal function\n"
    "(kind \"felgor\").\n\n"
    "Parameters\n----------\n"
    "v : float\n    Shape rate of the process, > 0.\n"
    "u : float\n    Rate (inverse scale) of the gamma distribution, > 0.\n"
    "d : float\n    Failure threshold of the degradation, > 0.\n"
    "beta : float, default 1.0\n    Time power of the shape, > 0.\n\n"
    "Raises\n------\nValueError\n"
    "    When a parameter is not a finite number > 0 (booleans and text refused).\n";

}  // namespace

void register_walk(nb::module_& m) {
  // The .none() marks let None reach the functions, so the qb converters or the functions
  // themselves decide what to make of it, not nanobind's argument matching.
  m.def("_cum_hazard", &cum_hazard_py, "t"_a.none(), "beta"_a.none(), "eta"_a.none(),
        nb::sig("def _cum_hazard(t: float | numpy.ndarray, beta: float, eta: float) -> float | numpy.ndarray"),
        "(t/eta)**beta, a float for a scalar t, an array of t's shape otherwise.");
  m.def("_weibull_model", &weibull_model, "beta"_a.none(), "eta"_a.none(),
        nb::sig("def _weibull_model(beta: float, eta: float) -> Durnop"),
        "The Weibull Durnop (beta, eta) that the renewal function reads.");
  m.def("_budget_check", &budget_check_py, "beta"_a.none(), "eta"_a.none(), "horizons"_a.none(), "n_hist"_a.none(),
        "life"_a.none() = nb::none(),
        nb::sig("def _budget_check(beta: float, eta: float, horizons: collections.abc.Sequence[float], n_hist: int, "
                "life: typing.Any = None) -> None"),
        "Raise SimBudgetExceeded when n_hist walks to the horizons would cost more than the budget.");
  m.def("_simulate", &simulate_py, "beta"_a.none(), "eta"_a.none(), "q"_a.none(), "kijima"_a.none(),
        "horizon"_a.none(), "times"_a.none(), "n_hist"_a.none(), "seed_seq"_a.none(), "mttr"_a.none(),
        "cap"_a.none(), "life"_a.none() = nb::none(),
        nb::sig("def _simulate(beta: float, eta: float, q: float, kijima: str, horizon: float, times: "
                "collections.abc.Sequence[float], n_hist: int, seed_seq: numpy.random.SeedSequence, mttr: float | None, "
                "cap: int, life: typing.Any = None) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]"),
        "The seeded virtual-age walk: (mean count at each time, count at the horizon per\n"
        "history, downtime per history).");
  m.def("_exact_counts", &exact_counts_py, "beta"_a.none(), "eta"_a.none(), "q"_a.none(), "times"_a.none(),
        "life"_a.none() = nb::none(),
        nb::sig("def _exact_counts(beta: float, eta: float, q: float, times: collections.abc.Sequence[float], "
                "life: typing.Any = None) -> numpy.ndarray"),
        "E N_q at each time: the renewal function at q = 0, the cumulative hazard otherwise.");
  m.def("_route", [](nb::handle q) { return route(q); }, "q"_a.none(), nb::sig("def _route(q: float) -> str"),
        "\"renewal\" for q == 0, \"H(T)\" for q == 1, \"simulation\" otherwise.");

  nb::class_<GammaBox> cls(m, "GammaLife", kGammaDoc);
  // Must be set before any native_gamma call; while it is empty, every life would be taken for a
  // foreign law.
  gamma_type = cls;
  cls.attr("kind") = "felgor";
  // gamma_init takes the raw pointer and fills it itself, as nanobind expects of a hand-written
  // __init__. Only beta has a default; at 1.0 the gamma shape grows in proportion to time.
  cls.def("__init__", &gamma_init, "v"_a.none(), "u"_a.none(), "d"_a.none(), "beta"_a.none() = 1.0,
          nb::sig("def __init__(self, v: float, u: float, d: float, beta: float = 1.0) -> None"))
      .def_prop_ro("v", [](GammaBox& g) { return g.law.v; }, "Shape rate of the process.")
      .def_prop_ro("u", [](GammaBox& g) { return g.law.u; }, "Rate of the gamma distribution.")
      .def_prop_ro("d", [](GammaBox& g) { return g.law.d; }, "Failure threshold.")
      .def_prop_ro("beta", [](GammaBox& g) { return g.law.beta; }, "Time power of the shape.")
      .def_prop_ro("_mean", [](GammaBox& g) { return g.mean ? nb::object(nb::float_(*g.mean)) : nb::none(); },
                   "The mean life once computed, else None.")
      .def("_a", [](GammaBox& g, nb::handle t) {
             nb::object np = numpy();
             nb::object arr = qb::real_array(t, "t");
             // elementwise gives a plain float for a scalar t, and asarray turns that into an
             // array without dimensions, so the caller gets an array either way.
             nb::object r = elementwise(arr, [&](double x) { return g.law.a(x); });
             return np.attr("asarray")(r, "dtype"_a = "float64");
           }, "t"_a.none(), nb::sig("def _a(self, t: float | collections.abc.Sequence[float] | numpy.ndarray) -> numpy.ndarray"),
           "The gamma shape v max(t, 0)**beta as a float64 array.")
      .def("reliability", [](GammaBox& g, nb::handle t) { return elementwise(t, [&](double x) { return g.law.reliability(x); }); },
           "t"_a.none(),
           nb::sig("def reliability(self, t: numpy.typing.ArrayLike) -> float | numpy.ndarray"),
           "Survival R(t) = P(v t**beta, u d).\n\n"
           "Parameters\n----------\nt : float or array_like\n    Operating hours (negative counts as 0).\n\n"
           "Returns\n-------\nfloat or numpy.ndarray\n    A float for a single time, else an array of t's shape.")
      .def("cdf", [](GammaBox& g, nb::handle t) { return elementwise(t, [&](double x) { return g.law.cdf(x); }); },
           "t"_a.none(),
           nb::sig("def cdf(self, t: numpy.typing.ArrayLike) -> float | numpy.ndarray"),
           "Unreliability F(t) = Q(v t**beta, u d).\n\n"
           "Parameters\n----------\nt : float or array_like\n    Operating hours.\n\n"
           "Returns\n-------\nfloat or numpy.ndarray\n    A float for a single time, else an array of t's shape.")
      .def("cum_hazard", [](GammaBox& g, nb::handle t) { return elementwise(t, [&](double x) { return g.law.cum_hazard(x); }); },
           "t"_a.none(),
           nb::sig("def cum_hazard(self, t: numpy.typing.ArrayLike) -> float | numpy.ndarray"),
           "Cumulative hazard H(t) = -ln R(t) (from 1 - R where R > 1/2; +inf where R is 0).\n\n"
           "Parameters\n----------\nt : float or array_like\n    Operating hours.\n\n"
           "Returns\n-------\nfloat or numpy.ndarray\n    A float for a single time, else an array of t's shape.")
      .def("mean", [](GammaBox& g) { return g.get_mean(); },
           "Mean life: the integral of R from 0 to the first doubling of 1 h where R <= 1e-12,\n"
           "or for a law that is over within the hour the first halving of it where R at half\n"
           "of it is still above 1e-12 (scipy's quad, limit 200, on the scale of that range),\n"
           "computed once and kept. +inf where R stays above 1e-12 beyond the largest float\n"
           "(the mean lies beyond every float); never negative.\n\n"
           "Returns\n-------\nfloat\n    Hours.")
      .def("conditional_draw", &gamma_draw_py, "v"_a.none(), "e"_a.none(),
           nb::sig("def conditional_draw(self, v: numpy.typing.ArrayLike, e: "
                   "numpy.typing.ArrayLike) -> numpy.ndarray"),
           "Operating times x with H(v + x) - H(v) = e, by bracket growth from the mean life (1 h\n"
           "when the mean is infinite) and 60 halvings.\n\n"
           "Parameters\n----------\nv : array_like\n    Virtual ages, hours.\n"
           "e : array_like\n    Unit-exponential variates, one per age.\n\n"
           "Returns\n-------\nnumpy.ndarray\n    The times, of v's shape.")
      .def("label", [](GammaBox& g) {
             return qb::tx("tessar.fwd.source_gamma").attr("format")("v"_a = g.law.v, "u"_a = g.law.u, "d"_a = g.law.d);
           },
           nb::sig("def label(self) -> str"),
           "The law's label for the forward card (v, u and d; the template fixes the digits).\n\n"
           "Returns\n-------\nstr");
}

}  // namespace tessar_bind
