// quorvel._testkit: a private module that exposes the shared C++ layer to the
// test suite (seeded draws, the special-function table, argument conversion,
// record round trips and error translation). Not part of the public surface.
#include <chrono>
#include <cmath>
#include <map>
#include <new>
#include <optional>
#include <typeinfo>

#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "bind/spares.hpp"
#include "qcore/cost/spares.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/quad.hpp"
#include "qcore/numerics/sf_loops.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/location_scale/kernels.hpp"
#include "qcore/location_scale/location_scale.hpp"
#include "qcore/weibull/grouped.hpp"
#include "qcore/weibull/power_sums.hpp"
#include "qcore/weibull/shifted_logs.hpp"
#include "qcore/numerics/vexp.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Exposes library routines to Python by converting arguments to C++ values, calling one routine
// and turning its result into lists, dicts or tuples. Functions to minimise or integrate arrive
// either as a name, evaluated wholly in C++, or as a Python callable, which is wrapped so that the
// numeric routine sees the same kind of closure in both cases. Errors thrown below are left to
// leave the binding as C++ exceptions, except a failed spares check, which is caught and passed on
// as an assertion. Importing the module runs the initialiser once, which sets up the module and
// then registers the bindings, some of them through functions declared here and defined elsewhere.
struct Sample {
  std::string name;
  double value = 0.0;
  long long count = 0;
  std::vector<double> items;
  std::vector<std::string> notes;
};

// The record description is a function-local static, built on the first call and shared by the
// class definition at import and by both directions of the round trip. The name and value members
// are given without a default, while the other three fall back to 0 or an empty list.
qb::Record<Sample>& sample_record() {
  static qb::Record<Sample> rec("Sample", {
                                              qb::member("name", &Sample::name),
                                              qb::member("value", &Sample::value),
                                              qb::member("count", &Sample::count, qb::dflt(0)),
                                              qb::member("items", &Sample::items, qb::list_default()),
                                              qb::member("notes", &Sample::notes, qb::list_default()),
                                          });
  return rec;
}

// Makes n draws one after another from a single rng, so the result is one continuous stretch of
// its stream and the order of the calls matters. Parameters are read with at(), so a list that is
// too short throws std::out_of_range instead of reading past the end; surplus parameters are
// ignored.
std::vector<double> draw_with(qcore::Rng rng, const std::string& method, long long n, const std::vector<double>& p) {
  // Integer parameters arrive as doubles: checked before the cast.
  auto as_int64 = [](double x) {
    // The lower bound -2^63 is a double and is allowed, but the upper bound 2^63 is excluded
    // because the largest int64, 2^63 - 1, has no exact double. Writing the test as a negation
    // also refuses NaN, for which both comparisons are false. Casting a value outside this range
    // would be undefined behaviour.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0))
      throw qcore::OverflowError("integer parameter out of range");
    // The cast drops the fraction towards zero, so 2.7 becomes 2 and -2.7 becomes -2.
    return static_cast<int64_t>(x);
  };
  std::vector<double> out;
  // A negative n turns into a huge unsigned size here, so reserve throws std::length_error before
  // a draw is made.
  out.reserve(static_cast<size_t>(n));
  // The method name is compared inside the loop, so an unknown name is reported on the first draw
  // and n = 0 gives an empty list whatever the name. Integer draws are stored as doubles, which
  // hold whole numbers exactly up to 2^53.
  for (long long i = 0; i < n; ++i) {
    if (method == "random") out.push_back(rng.random());
    else if (method == "standard_normal") out.push_back(rng.standard_normal());
    else if (method == "normal") out.push_back(rng.normal(p.at(0), p.at(1)));
    else if (method == "standard_exponential") out.push_back(rng.standard_exponential());
    else if (method == "exponential") out.push_back(rng.exponential(p.at(0)));
    else if (method == "weibull") out.push_back(rng.weibull(p.at(0)));
    else if (method == "standard_gamma") out.push_back(rng.standard_gamma(p.at(0)));
    else if (method == "gamma") out.push_back(rng.gamma(p.at(0), p.at(1)));
    else if (method == "lognormal") out.push_back(rng.lognormal(p.at(0), p.at(1)));
    else if (method == "uniform") out.push_back(rng.uniform(p.at(0), p.at(1)));
    else if (method == "beta") out.push_back(rng.beta(p.at(0), p.at(1)));
    else if (method == "poisson") out.push_back(static_cast<double>(rng.poisson(p.at(0))));
    else if (method == "binomial") out.push_back(static_cast<double>(rng.binomial(as_int64(p.at(0)), p.at(1))));
    else if (method == "integers")
      out.push_back(static_cast<double>(rng.integers(as_int64(p.at(0)), as_int64(p.at(1)))));
    else throw qcore::ValueError("unknown draw method " + method);
  }
  return out;
}

// Looks up a special function by name and applies it to the positional arguments in a. Each entry
// reads as many arguments as its function takes, with at(), so too few throw std::out_of_range and
// extra ones are ignored.
double special(const std::string& name, const std::vector<double>& a) {
  namespace sf = qcore::sf;
  // Being static, the table is built once, on the first call, and later calls pay for a lookup.
  // The lambdas capture nothing; their parameter a is the vector passed at the call, not the one
  // of the call that built the table.
  static const std::map<std::string, std::function<double(const std::vector<double>&)>> table = {
      {"ndtr", [](auto& a) { return sf::ndtr(a.at(0)); }},
      {"ndtri", [](auto& a) { return sf::ndtri(a.at(0)); }},
      {"log_ndtr", [](auto& a) { return sf::log_ndtr(a.at(0)); }},
      {"gamma", [](auto& a) { return sf::gamma(a.at(0)); }},
      {"gammaln", [](auto& a) { return sf::gammaln(a.at(0)); }},
      {"digamma", [](auto& a) { return sf::digamma(a.at(0)); }},
      {"gammainc", [](auto& a) { return sf::gammainc(a.at(0), a.at(1)); }},
      {"gammaincc", [](auto& a) { return sf::gammaincc(a.at(0), a.at(1)); }},
      {"gammaincinv", [](auto& a) { return sf::gammaincinv(a.at(0), a.at(1)); }},
      {"gammainccinv", [](auto& a) { return sf::gammainccinv(a.at(0), a.at(1)); }},
      {"expit", [](auto& a) { return sf::expit(a.at(0)); }},
      {"logit", [](auto& a) { return sf::logit(a.at(0)); }},
      {"erf", [](auto& a) { return sf::erf(a.at(0)); }},
      {"erfinv", [](auto& a) { return sf::erfinv(a.at(0)); }},
      {"betainc", [](auto& a) { return sf::betainc(a.at(0), a.at(1), a.at(2)); }},
      {"betaincinv", [](auto& a) { return sf::betaincinv(a.at(0), a.at(1), a.at(2)); }},
      {"chdtr", [](auto& a) { return sf::chdtr(a.at(0), a.at(1)); }},
      {"chdtrc", [](auto& a) { return sf::chdtrc(a.at(0), a.at(1)); }},
      {"chdtri", [](auto& a) { return sf::chdtri(a.at(0), a.at(1)); }},
      {"fdtr", [](auto& a) { return sf::fdtr(a.at(0), a.at(1), a.at(2)); }},
      {"fdtrc", [](auto& a) { return sf::fdtrc(a.at(0), a.at(1), a.at(2)); }},
      {"fdtri", [](auto& a) { return sf::fdtri(a.at(0), a.at(1), a.at(2)); }},
      {"stdtr", [](auto& a) { return sf::stdtr(a.at(0), a.at(1)); }},
      {"stdtrit", [](auto& a) { return sf::stdtrit(a.at(0), a.at(1)); }},
      {"bdtr", [](auto& a) { return sf::bdtr(a.at(0), a.at(1), a.at(2)); }},
      {"bdtrc", [](auto& a) { return sf::bdtrc(a.at(0), a.at(1), a.at(2)); }},
      {"bdtri", [](auto& a) { return sf::bdtri(a.at(0), a.at(1), a.at(2)); }},
      {"pdtr", [](auto& a) { return sf::pdtr(a.at(0), a.at(1)); }},
      {"pdtrc", [](auto& a) { return sf::pdtrc(a.at(0), a.at(1)); }},
      {"pdtri", [](auto& a) { return sf::pdtri(a.at(0), a.at(1)); }},
      {"pdtrik", [](auto& a) { return sf::pdtrik(a.at(0), a.at(1)); }},
  };
  auto it = table.find(name);
  if (it == table.end()) throw qcore::KeyError(name);
  return it->second(a);
}

// ---- numerics kit ----
// Objectives and integrands written in C++, so that scipy (given the same
// function through objective()/integrand()) and the C++ routines see identical
// values.
namespace num = qcore::num;

// Evaluates the objective called name at x. The data argument matters to weibull_nll alone; the
// other objectives ignore it. The name is compared on every evaluation, and an unknown one raises
// KeyError.
double cpp_objective(const std::string& name, const std::vector<double>& x, const std::vector<double>& data) {
  if (name == "rosenbrock") {
    double s = 0.0;
    // The bound is written i + 1 < size because size() - 1 would wrap round for an empty x. With
    // fewer than two coordinates the sum is 0.
    for (size_t i = 0; i + 1 < x.size(); ++i) {
      // At x = (-1.2, 1) this gives a = 1 - 1.44 = -0.44 and b = 2.2, so the term is 19.36 + 4.84
      // = 24.2. At (1, 1) both parts vanish, which is the minimum.
      const double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
      s += 100.0 * a * a + b * b;
    }
    return s;
  }
  if (name == "quadratic") {  // badly scaled: sum 10^(2i) (x_i - 1 - i)^2
    // The weight w grows by a factor of 100 per coordinate, so x = (0, 0) gives 1 * 1 + 100 * 4 =
    // 401. The minimum is 0 at x = (1, 2, 3, ...).
    double s = 0.0, w = 1.0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double d = x[i] - 1.0 - static_cast<double>(i);
      s += w * d * d;
      w *= 100.0;
    }
    return s;
  }
  if (name == "weibull_nll") {  // x = (ln beta, ln eta), data = failure times
    // Taking exponentials lets a search move over all real x while beta and eta stay positive. The
    // times must be above 0, since their logarithm is taken below. With x = (0, 0) and data 1 and
    // 2, the terms are -1 and -2 and the function returns 3.
    const double beta = std::exp(x.at(0)), eta = std::exp(x.at(1));
    double ll = 0.0;
    for (double t : data) {
      const double z = t / eta;
      ll += std::log(beta / eta) + (beta - 1.0) * std::log(z) - std::pow(z, beta);
    }
    return -ll;
  }
  if (name == "nan_wall") {  // a quadratic that is NaN beyond x0 > 2
    // The quadratic has its minimum at (3, -1), beyond the wall, so a search is drawn towards the
    // NaN region. The least finite value is 1, on the edge at (2, -1), because x0 = 2 itself is
    // still inside.
    if (x.at(0) > 2.0) return std::nan("");
    return (x[0] - 3.0) * (x[0] - 3.0) + (x.at(1) + 1.0) * (x[1] + 1.0);
  }
  if (name == "flat") return 1.0;
  throw qcore::KeyError(name);
}

// Turns a built-in name or a Python callable into an objective for the C++ routines. The returned
// closure keeps its own copy of the data, or its own references to the Python objects, so it does
// not depend on the arguments staying alive.
num::Objective vector_objective(nb::handle f, const std::vector<double>& data) {
  // This name has to be caught before the general branch for strings, because cpp_objective does
  // not know it and would raise KeyError.
  if (nb::isinstance<nb::str>(f) && nb::cast<std::string>(f) == "weibull_nll_logs") {
    // The benchmark's form: ln t computed once, one exp per point and evaluation.
    std::vector<double> logs;
    for (double t : data) logs.push_back(std::log(t));
    return [logs](const std::vector<double>& x) {
      // With u = ln(t / eta), the power (t / eta)^beta is exp(beta * u), and ln(beta / eta) is x0
      // - lne without taking a logarithm. This is why one exp per point is enough.
      const double beta = std::exp(x.at(0)), lne = x.at(1);
      double s1 = 0.0, s2 = 0.0;
      for (double lt : logs) {
        const double u = lt - lne;
        s1 += u;
        s2 += std::exp(beta * u);
      }
      const double n = static_cast<double>(logs.size());
      // The constant term is multiplied by n instead of being added once per point. For x = (0, 0)
      // and data 1 and 2, s1 = ln 2 and s2 = 1 + 2 = 3, so the result is 3, the same as
      // weibull_nll gives.
      return -(n * (x[0] - lne) + (beta - 1.0) * s1 - s2);
    };
  }
  if (nb::isinstance<nb::str>(f)) {
    std::string name = nb::cast<std::string>(f);
    // One trial evaluation at (0.5, 0.5) with its value thrown away. Two coordinates are used
    // because some objectives read x.at(1), and a shorter vector would throw for a valid name.
    cpp_objective(name, std::vector<double>(2, 0.5), data);  // unknown names fail here
    return [name, data](const std::vector<double>& x) { return cpp_objective(name, x, data); };
  }
  nb::object fn = nb::borrow(f);
  // numpy.asarray is fetched once here and captured, so the evaluations do not repeat the import.
  nb::object asarray = nb::module_::import_("numpy").attr("asarray");
  return [fn, asarray](const std::vector<double>& x) {
    // The callable receives a numpy array, so it can use array arithmetic on x. Passing the answer
    // through float accepts numpy scalars as well as Python numbers. This calls into Python, so
    // the GIL must be held while the objective runs.
    return nb::cast<double>(nb::float_(fn(asarray(qb::to_pylist(x)))));
  };
}

// Evaluates the integrand called name at x with parameters p. The shapes range from smooth curves
// to a corner and a jump at p[0] and an infinite value at x = 0 (inv_sqrt). An unknown name raises
// KeyError.
double cpp_integrand(const std::string& name, double x, const std::vector<double>& p) {
  if (name == "exp") return std::exp(-p.at(0) * x);
  if (name == "weibull_r") return std::exp(-std::pow(x / p.at(1), p.at(0)));
  if (name == "gauss") return std::exp(-x * x / 2.0);
  if (name == "kink") return std::fabs(x - p.at(0));
  if (name == "inv_sqrt") return 1.0 / std::sqrt(x);
  // The jump point belongs to the upper side: with p[0] = 1, x = 0.999 gives 0 and x = 1 gives 1.
  if (name == "step") return x < p.at(0) ? 0.0 : 1.0;
  // An integrand that fails partway, which shows how an exception travels out through the routine
  // that calls it. With p[0] = 1, x = 0.5 returns 0.5 and x = 1.5 throws.
  if (name == "throws") {
    if (x > p.at(0)) throw qcore::OverflowError("math range error");
    return x;
  }
  throw qcore::KeyError(name);
}

// The one-variable counterpart of vector_objective. Names are not tried in advance here, so an
// unknown one raises KeyError at the first evaluation, from inside the numeric routine.
num::ScalarFunction scalar_function(nb::handle f, const std::vector<double>& params) {
  if (nb::isinstance<nb::str>(f)) {
    std::string name = nb::cast<std::string>(f);
    return [name, params](double x) { return cpp_integrand(name, x, params); };
  }
  nb::object fn = nb::borrow(f);
  return [fn](double x) { return nb::cast<double>(nb::float_(fn(x))); };
}

// Shared by the bounded and the Brent minimiser, so both return a dict with the same keys.
nb::dict scalar_result(const num::ScalarMinResult& r) {
  nb::dict d;
  d["x"] = r.x;
  d["fun"] = r.fun;
  d["nit"] = r.nit;
  d["nfev"] = r.nfev;
  d["status"] = r.status;
  d["success"] = r.success;
  d["message"] = r.message;
  return d;
}

// Separates an absent option from a number: None gives an empty optional, so the search options
// see no limit, while 0 would be passed on as a real 0.
std::optional<double> opt_real(nb::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  return qb::to_real(h, what);
}

nb::list matrix_to_py(const qcore::npy::Matrix& a) {
  nb::list out;
  for (const auto& row : a) out.append(qb::to_pylist(row));
  return out;
}

// Accepts anything Python can iterate over whose items convert to lists of reals. The rows are
// stored as they come; their lengths are not compared here.
qcore::npy::Matrix matrix_from_py(nb::handle h) {
  qcore::npy::Matrix a;
  for (nb::handle row : h) a.push_back(qb::to_reals(row, "row"));
  return a;
}

void bind_numerics(nb::module_& m) {
  m.def("objective", [](const std::string& name, nb::handle x, nb::handle data) {
    return cpp_objective(name, qb::to_reals(x, "x"), qb::to_reals_or_empty(data, "data"));
  }, "name"_a, "x"_a, "data"_a = nb::none());
  m.def("integrand", [](const std::string& name, double x, nb::handle params) {
    return cpp_integrand(name, x, qb::to_reals_or_empty(params, "params"));
  }, "name"_a, "x"_a, "params"_a = nb::none());

  m.def("nelder_mead", [](nb::handle f, nb::handle x0, nb::handle data, nb::handle maxiter, nb::handle maxfev,
                          double xatol, double fatol, bool adaptive, nb::handle bounds, nb::handle initial_simplex) {
    num::NelderMeadOptions o;
    o.maxiter = opt_real(maxiter, "maxiter");
    o.maxfev = opt_real(maxfev, "maxfev");
    o.xatol = xatol;
    o.fatol = fatol;
    o.adaptive = adaptive;
    // An open side is written as None and becomes an infinity, so both vectors keep one entry per
    // coordinate. For example, the pairs (0, None) and (None, 5) give lb = (0, -inf) and ub =
    // (inf, 5). With bounds left as None the option stays as the options type sets it.
    if (!bounds.is_none()) {
      num::Bounds b;
      for (nb::handle pair : bounds) {
        nb::sequence s = nb::borrow<nb::sequence>(pair);
        b.lb.push_back(s[0].is_none() ? -INFINITY : qb::to_real(s[0], "bound"));
        b.ub.push_back(s[1].is_none() ? INFINITY : qb::to_real(s[1], "bound"));
      }
      o.bounds = b;
    }
    if (!initial_simplex.is_none()) o.initial_simplex = matrix_from_py(initial_simplex);
    num::NelderMeadResult r = num::minimize_nelder_mead(vector_objective(f, qb::to_reals_or_empty(data, "data")),
                                                        qb::to_reals(x0, "x0"), o);
    nb::dict d;
    d["x"] = qb::to_pylist(r.x);
    d["fun"] = r.fun;
    d["nit"] = r.nit;
    d["nfev"] = r.nfev;
    d["status"] = r.status;
    d["success"] = r.success;
    d["message"] = r.message;
    d["final_simplex"] = matrix_to_py(r.final_simplex);
    d["final_values"] = qb::to_pylist(r.final_values);
    return d;
  }, "f"_a, "x0"_a, "data"_a = nb::none(), "maxiter"_a = nb::none(), "maxfev"_a = nb::none(), "xatol"_a = 1e-4,
     "fatol"_a = 1e-4, "adaptive"_a = false, "bounds"_a = nb::none(), "initial_simplex"_a = nb::none());

  // Nelder-Mead started at Newton's minimum: f(x0, x1) -> value and
  // taylor(x0, x1) -> (value, [g0, g1], [h00, h01, h11], scale), Python
  // callables; the search's result with Newton's outcome and the options the
  // search ran with.
  m.def("nelder_mead_from_newton", [](nb::handle f, nb::handle taylor, nb::handle x0, double xatol, double fatol,
                                      nb::handle maxiter) {
    num::NelderMeadOptions o;
    o.maxiter = opt_real(maxiter, "maxiter");
    o.xatol = xatol;
    o.fatol = fatol;
    nb::object fn = nb::borrow(f), tn = nb::borrow(taylor);
    // Filled by the search through the pointer passed as its last argument, so its fields are
    // meaningful after the call below has returned.
    num::NewtonMinimum newton;
    std::vector<std::vector<double>> first_simplex;
    const num::NelderMeadResult r = num::nelder_mead_from_newton(
        [fn](const std::vector<double>& x) { return nb::cast<double>(nb::float_(fn(x[0], x[1]))); },
        [tn](double a, double b) {
          // One call to the Python function supplies value, gradient, Hessian and scale together,
          // read by position. The gradient and Hessian entries are read with at(), so a short list
          // throws instead of reading past the end. The Hessian is symmetric, so three numbers are
          // enough for two variables.
          nb::object t = tn(a, b);
          num::Taylor2 out;
          out.f = nb::cast<double>(nb::float_(t[0]));
          const std::vector<double> g = qb::to_reals(t[1], "g"), h = qb::to_reals(t[2], "h");
          out.g[0] = g.at(0);
          out.g[1] = g.at(1);
          out.h[0] = h.at(0);
          out.h[1] = h.at(1);
          out.h[2] = h.at(2);
          out.scale = nb::cast<double>(nb::float_(t[3]));
          return out;
        },
        qb::to_reals(x0, "x0"), o, &newton);
    nb::dict d;
    d["x"] = qb::to_pylist(r.x);
    d["fun"] = r.fun;
    d["nit"] = r.nit;
    d["nfev"] = r.nfev;
    d["success"] = r.success;
    d["newton_ok"] = newton.ok;
    d["newton_x"] = qb::to_pylist(newton.x);
    d["newton_passes"] = newton.passes;
    return d;
  }, "f"_a, "taylor"_a, "x0"_a, "xatol"_a, "fatol"_a, "maxiter"_a = nb::none());
  m.def("tolerance_floor", &num::tolerance_floor, "tol"_a, "size"_a);
  // Nelder-Mead from x0 with its tolerances floored for a value of the given
  // size: f(x0, x1) -> value, a Python callable.
  m.def("nelder_mead_floored", [](nb::handle f, nb::handle x0, double xatol, double fatol, nb::handle maxiter,
                                  double size) {
    // The options carry the caller's tolerances unchanged, and size travels beside them. The
    // flooring takes place inside the library call, so the result differs from a plain search with
    // the same options where the floor is the larger.
    num::NelderMeadOptions o;
    o.maxiter = opt_real(maxiter, "maxiter");
    o.xatol = xatol;
    o.fatol = fatol;
    nb::object fn = nb::borrow(f);
    const num::NelderMeadResult r = num::nelder_mead_floored(
        [fn](const std::vector<double>& x) { return nb::cast<double>(nb::float_(fn(x[0], x[1]))); },
        qb::to_reals(x0, "x0"), o, size);
    nb::dict d;
    d["x"] = qb::to_pylist(r.x);
    d["nfev"] = r.nfev;
    d["success"] = r.success;
    return d;
  }, "f"_a, "x0"_a, "xatol"_a, "fatol"_a, "maxiter"_a, "size"_a);

  m.def("minimize_scalar_bounded", [](nb::handle f, double lo, double hi, double xatol, long long maxiter,
                                      nb::handle params) {
    // The braces fill the solver's options by position, so their order must follow the order in
    // which that type takes them. The same holds for the Brent minimiser and the root finder
    // below.
    return scalar_result(num::minimize_scalar_bounded(scalar_function(f, qb::to_reals_or_empty(params, "params")), lo,
                                                      hi, {xatol, maxiter}));
  }, "f"_a, "lo"_a, "hi"_a, "xatol"_a = 1e-5, "maxiter"_a = 500, "params"_a = nb::none());
  m.def("minimize_scalar_brent", [](nb::handle f, double xa, double xb, double xc, double xtol, long long maxiter,
                                    nb::handle params) {
    return scalar_result(num::minimize_scalar_brent(scalar_function(f, qb::to_reals_or_empty(params, "params")), xa,
                                                    xb, xc, {xtol, maxiter}));
  }, "f"_a, "xa"_a, "xb"_a, "xc"_a, "xtol"_a = 1.48e-8, "maxiter"_a = 500, "params"_a = nb::none());
  m.def("brentq", [](nb::handle f, double a, double b, double xtol, double rtol, long long maxiter, bool disp,
                     nb::handle params) {
    num::RootResult r = num::brentq(scalar_function(f, qb::to_reals_or_empty(params, "params")), a, b,
                                    {xtol, rtol, maxiter, disp});
    nb::dict d;
    d["root"] = r.root;
    d["iterations"] = r.iterations;
    d["function_calls"] = r.function_calls;
    d["converged"] = r.converged;
    d["flag"] = r.flag;
    return d;
  }, "f"_a, "a"_a, "b"_a, "xtol"_a = 2e-12, "rtol"_a = 8.881784197001252e-16, "maxiter"_a = 100, "disp"_a = true,
     "params"_a = nb::none());

  m.def("hessian", [](nb::handle f, nb::handle x, nb::handle steps, const std::string& form, nb::handle data) {
    // The arguments are converted before the form is looked at, so bad data or an unknown
    // objective is reported ahead of an unknown form. The two four-point forms differ in the final
    // flag alone.
    num::Objective fn = vector_objective(f, qb::to_reals_or_empty(data, "data"));
    std::vector<double> xv = qb::to_reals(x, "x"), h = qb::to_reals(steps, "steps");
    if (form == "four_point") return matrix_to_py(num::hessian_four_point(fn, xv, h, true));
    if (form == "four_point_full") return matrix_to_py(num::hessian_four_point(fn, xv, h, false));
    if (form == "three_point") return matrix_to_py(num::hessian_three_point(fn, xv, h));
    throw qcore::KeyError(form);
  }, "f"_a, "x"_a, "steps"_a, "form"_a, "data"_a = nb::none());
  m.def("check_minimum", [](nb::handle f, nb::handle x, double size, nb::handle first_steps, double target,
                            double gain_tol, nb::handle data) {
    // The settings for the curvature estimate sit in a nested options object, while gain_tol
    // belongs to the check itself. In the result, likewise, the measurements at the point are
    // under c.at and the verdict drawn from them is on c.
    num::CheckOptions o;
    o.curvature.size = size;
    o.curvature.first_steps = qb::to_reals_or_empty(first_steps, "first_steps");
    o.curvature.target = target;
    o.gain_tol = gain_tol;
    num::MinimumCheck c = num::check_minimum(vector_objective(f, qb::to_reals_or_empty(data, "data")),
                                             qb::to_reals(x, "x"), o);
    nb::dict d;
    d["ok"] = c.ok();
    d["f"] = c.at.f;
    d["failed"] = c.at.failed;
    d["descent"] = c.at.descent;
    d["steps"] = qb::to_pylist(c.at.steps);
    d["gradient"] = qb::to_pylist(c.at.gradient);
    d["hessian"] = matrix_to_py(c.at.hessian);
    d["definite"] = c.definite;
    d["gain"] = c.gain;
    // Taken from the result and not from the argument, so the dict reports the tolerance the check
    // itself recorded.
    d["gain_tol"] = c.gain_tol;
    d["covariance"] = matrix_to_py(c.covariance);
    d["evaluations"] = c.at.evaluations;
    return d;
  }, "f"_a, "x"_a, "size"_a = 0.0, "first_steps"_a = nb::none(), "target"_a = 1e-4, "gain_tol"_a = 1e-6,
     "data"_a = nb::none());
  m.def("polish_minimum", [](nb::handle f, nb::handle x0, double size, int max_steps, nb::handle data) {
    // Of the check's settings the caller chooses just the size here; the others keep their default
    // values.
    num::CheckOptions o;
    o.curvature.size = size;
    num::PolishResult r = num::polish_minimum(vector_objective(f, qb::to_reals_or_empty(data, "data")),
                                              qb::to_reals(x0, "x0"), o, max_steps);
    nb::dict d;
    d["x"] = qb::to_pylist(r.x);
    d["f"] = r.f;
    d["converged"] = r.converged;
    d["moved"] = r.moved;
    d["steps"] = r.steps;
    d["covariance"] = matrix_to_py(r.check.covariance);
    return d;
  }, "f"_a, "x0"_a, "size"_a = 0.0, "max_steps"_a = 50, "data"_a = nb::none());
  m.def("floored_steps", [](nb::handle x, double rel, double floor) {
    return qb::to_pylist(num::floored_steps(qb::to_reals(x, "x"), rel, floor));
  }, "x"_a, "rel"_a, "floor"_a = 1.0);
  m.def("relative_steps", [](nb::handle x, double rel) {
    return qb::to_pylist(num::relative_steps(qb::to_reals(x, "x"), rel));
  }, "x"_a, "rel"_a);

  m.def("quad", [](nb::handle f, double a, double b, nb::handle params, double epsabs, double epsrel, int limit,
                   nb::handle points) {
    num::QuadOptions o;
    o.epsabs = epsabs;
    o.epsrel = epsrel;
    o.limit = limit;
    o.points = qb::to_reals_or_empty(points, "points");
    num::QuadResult r = num::quad(scalar_function(f, qb::to_reals_or_empty(params, "params")), a, b, o);
    return std::make_pair(r.value, r.abserr);
  }, "f"_a, "a"_a, "b"_a, "params"_a = nb::none(), "epsabs"_a = 1.49e-8, "epsrel"_a = 1.49e-8, "limit"_a = 50,
     "points"_a = nb::none());

  namespace npy = qcore::npy;
  // Converts a Python sequence to doubles and labels it "values" in the conversion. The bindings
  // below capture R by copy because it is a local variable and they outlive this function.
  auto R = [](nb::handle h) { return qb::to_reals(h, "values"); };
  m.def("linspace", [](double a, double b, long long n, bool endpoint) { return qb::to_pylist(npy::linspace(a, b, n, endpoint)); },
        "start"_a, "stop"_a, "num"_a, "endpoint"_a = true);
  m.def("np_sum", [R](nb::handle a) { return npy::sum(R(a)); });
  m.def("mean", [R](nb::handle a) { return npy::mean(R(a)); });
  m.def("var", [R](nb::handle a, double ddof) { return npy::var(R(a), ddof); }, "a"_a, "ddof"_a = 0.0);
  m.def("std", [R](nb::handle a, double ddof) { return npy::std(R(a), ddof); }, "a"_a, "ddof"_a = 0.0);
  m.def("quantile", [R](nb::handle a, double q) { return npy::quantile(R(a), q); });
  m.def("percentile", [R](nb::handle a, double q) { return npy::percentile(R(a), q); });
  m.def("interp", [R](nb::handle x, nb::handle xp, nb::handle fp, nb::handle left, nb::handle right) {
    std::vector<double> xs = R(x), xpv = R(xp), fpv = R(fp);
    std::vector<double> out;
    // If one of left and right is given, the other falls back to the end value of fp, as in numpy.
    // With xp = (0, 1), fp = (10, 20) and left = -1, x = -5 gives -1 and x = 3 gives 20. The 0.0
    // for an empty fp keeps front() and back() from being called on an empty vector.
    for (double v : xs)
      out.push_back(left.is_none() && right.is_none() ? npy::interp(v, xpv, fpv)
                    : npy::interp(v, xpv, fpv, left.is_none() ? (fpv.empty() ? 0.0 : fpv.front()) : qb::to_real(left, "left"),
                                  right.is_none() ? (fpv.empty() ? 0.0 : fpv.back()) : qb::to_real(right, "right")));
    return qb::to_pylist(out);
  }, "x"_a, "xp"_a, "fp"_a, "left"_a = nb::none(), "right"_a = nb::none());
  m.def("searchsorted", [R](nb::handle a, double v, const std::string& side) {
    // Any side other than "right" is treated as "left".
    return npy::searchsorted(R(a), v, side == "right");
  }, "a"_a, "v"_a, "side"_a = "left");
  m.def("trapezoid", [R](nb::handle y, nb::handle x, double dx) {
    // When x is given, dx is ignored. For y = (1, 3) and dx = 2 the area is 2 * (1 + 3) / 2 = 4.
    return x.is_none() ? npy::trapezoid(R(y), dx) : npy::trapezoid(R(y), R(x));
  }, "y"_a, "x"_a = nb::none(), "dx"_a = 1.0);
  m.def("polyfit", [R](nb::handle x, nb::handle y, int deg) { return qb::to_pylist(npy::polyfit(R(x), R(y), deg)); });
  m.def("corrcoef", [R](nb::handle x, nb::handle y) { return npy::corrcoef(R(x), R(y)); });
  m.def("unique", [R](nb::handle a) { return qb::to_pylist(npy::unique(R(a))); });
  m.def("argsort", [R](nb::handle a) { return npy::argsort(R(a)); });
  m.def("inv", [](nb::handle a) { return matrix_to_py(npy::inv(matrix_from_py(a))); });
  m.def("solve", [R](nb::handle a, nb::handle b) { return qb::to_pylist(npy::solve(matrix_from_py(a), R(b))); });
  m.def("cond", [](nb::handle a) { return npy::cond(matrix_from_py(a)); });
}

}  // namespace

// Declared in the global namespace, unlike the three below, because the linker matches the
// qualified name of each definition.
void bind_testkit_quillet(nb::module_& m);  // _testkit_quillet.cpp
namespace testkit {
void bind_sampler(nb::module_& m);  // _testkit_sampler.cpp
void bind_bfgs(nb::module_& m);  // _testkit_bfgs.cpp
void bind_survival(nb::module_& m);  // _testkit_survival.cpp
}

// The name given here must equal the name of the extension module, since Python looks for an
// initialiser called after it. The body runs at import, with the module set up before the bindings
// are added.
NB_MODULE(_testkit, m) {
  qb::init_module(m);
  bind_numerics(m);
  bind_testkit_quillet(m);
  testkit::bind_bfgs(m);
  testkit::bind_sampler(m);
  testkit::bind_survival(m);

  // scipy.stats.binom's cdf and ppf through the ufunc-loop table, element by
  // element over three equal-length lists.
  m.def("binom", [](const std::string& which, nb::handle a, nb::handle n, nb::handle p) {
    std::vector<double> av = qb::to_reals(a, "a"), nv = qb::to_reals(n, "n"), pv = qb::to_reals(p, "p");
    std::vector<double> out;
    // The length of a decides how many results there are. A value of which other than "cdf"
    // selects the ppf.
    for (size_t i = 0; i < av.size(); ++i)
      out.push_back(which == "cdf" ? qcore::sf::binom_cdf(av[i], nv[i], pv[i]) : qcore::sf::binom_ppf(av[i], nv[i], pv[i]));
    return out;
  });

  // The spares optimiser's stock table and its checks at a given demand mean,
  // past the optimiser's own gates (which refuse means it cannot table): a
  // failed check raises AssertionError as optimize_spares raises it.
  m.def("spares_table", [](double mu, bool cost_mode, double target, double c_hold, double c_short) {
    try {
      const qcore::cost::SparesRun run = qcore::cost::spares_table(
          mu, cost_mode ? qcore::cost::SparesMode::Cost : qcore::cost::SparesMode::Target, target, c_hold, c_short);
      // Both branches of the conditional must have a common type, so the integer is wrapped as a
      // general object to stand beside None. An absent s_star thus reaches Python as None.
      return nb::make_tuple(run.s_upper, run.s_star ? nb::object(nb::int_(*run.s_star)) : nb::none());
    } catch (const qcore::cost::CheckFailed& e) {
      // This call has to leave by an exception, because the lambda has no value to return after
      // it.
      qb::assertion(e.key, e.args);
    }
  }, "mu"_a, "cost_mode"_a, "target"_a = 0.0, "c_hold"_a = 0.0, "c_short"_a = 0.0);

  m.def("draw", [](nb::handle generator, const std::string& method, long long n, nb::handle params) {
    qb::Generator g = qb::as_generator(generator);
    return qb::to_pylist(draw_with(g.rng(), method, n, qb::to_reals_or_empty(params, "params")));
  }, "generator"_a, "method"_a, "n"_a, "params"_a = nb::none());
  m.def("draw_seeded", [](nb::handle entropy, std::vector<long long> spawn_key, const std::string& method,
                          long long n, nb::handle params) {
    // Builds a generator from the entropy and spawn key on each call, where draw takes an existing
    // one. From there both share draw_with, so the method names and parameters are the same.
    qb::Generator g = qb::generator_from_seed_sequence(qb::seed_sequence(entropy, spawn_key));
    return qb::to_pylist(draw_with(g.rng(), method, n, qb::to_reals_or_empty(params, "params")));
  }, "entropy"_a, "spawn_key"_a, "method"_a, "n"_a, "params"_a = nb::none());
  m.def("special", [](const std::string& name, nb::args args) {
    std::vector<double> a;
    // The arguments after the name are collected in order, so special("gammainc", 2.0, 1.0) ends
    // as sf::gammainc(2.0, 1.0).
    for (nb::handle h : args) a.push_back(qb::to_real(h, "argument"));
    return special(name, a);
  }, "name"_a, "args"_a);

  m.def("to_real", [](nb::handle h) { return qb::to_real(h, "x"); });
  m.def("to_int", [](nb::handle h) { return qb::to_int(h, "x"); });
  m.def("to_reals", [](nb::handle h) { return qb::to_pylist(qb::to_reals(h, "values")); });
  m.def("is_int", [](nb::handle h) { return qb::is_int(h); });
  m.def("is_real", [](nb::handle h) { return qb::is_real(h); });

  sample_record().define(m);
  // C++ -> Python -> C++ -> Python, doubling the numbers on the way.
  m.def("sample_roundtrip", [](nb::handle obj) {
    // The edits below work on a C++ value, and a new Python object is made from it at the end.
    // With value 1.5, items [1, 2] and empty notes, the result has 3.0, [2, 4] and ["seen"], while
    // name and count pass through unchanged.
    Sample s = sample_record().from_py(obj);
    s.value *= 2;
    for (double& x : s.items) x *= 2;
    s.notes.push_back("seen");
    return sample_record().to_py(s);
  });

  m.def("refuse", [](const std::string& key, nb::args args) {
    std::vector<qcore::Field> fields;
    for (nb::handle h : args) {
      // The bool test must come before the int test, because Python's bool is a subclass of int
      // and True would otherwise be stored as the integer 1. Values of no listed type are stored
      // as their str() text.
      if (PyBool_Check(h.ptr())) fields.emplace_back(nb::cast<bool>(h));
      else if (PyLong_Check(h.ptr())) fields.emplace_back(nb::cast<long long>(h));
      else if (PyFloat_Check(h.ptr())) fields.emplace_back(nb::cast<double>(h));
      else if (h.is_none()) fields.emplace_back(std::monostate{});
      else fields.emplace_back(nb::cast<std::string>(nb::str(h)));
    }
    throw qcore::Refusal(key, fields);
  }, "key"_a, "args"_a);
  m.def("raise_error", [](const std::string& kind, const std::string& msg) {
    if (kind == "ValueError") throw qcore::ValueError(msg);
    if (kind == "KeyError") throw qcore::KeyError(msg);
    if (kind == "OverflowError") throw qcore::OverflowError(msg);
    if (kind == "ZeroDivisionError") throw qcore::ZeroDivisionError(msg);
    if (kind == "TypeError") throw qcore::TypeError(msg);
    if (kind == "RuntimeError") throw qcore::RuntimeError(msg);
    if (kind == "AttributeError") throw qcore::AttributeError(msg);
    if (kind == "IndexError") throw qcore::IndexError(msg);
    if (kind == "LinAlgError") throw qcore::LinAlgError(msg);
    // exceptions of the C++ library itself
    if (kind == "std::bad_cast") throw std::bad_cast();
    // Asks for about 2^63 doubles on a 64-bit platform, more than a vector can ever hold, so the
    // constructor itself throws std::length_error before allocating. This produces the library's
    // own exception instead of one made by hand.
    if (kind == "std::length_error") (void)std::vector<double>(static_cast<std::size_t>(-1) / 2);
    if (kind == "std::bad_alloc") throw std::bad_alloc();
    // Reached for an unknown kind, which therefore arrives as a plain std::logic_error and not as
    // one of the project's own types.
    throw std::logic_error("unknown kind");
  });

  // Busy work for up to max_seconds through the shared interrupt check, with
  // or without the GIL; returns the iterations done when not interrupted.
  m.def("spin", [](double max_seconds, bool release_gil) {
    auto work = [max_seconds]() {
      qcore::InterruptCheck check;
      // The steady clock never goes back, so a change of the system time cannot lengthen or
      // shorten the run.
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
      long long n = 0;
      // Volatile obliges the compiler to carry out each store, so the loop does real arithmetic
      // instead of being optimised away.
      volatile double x = 0.0;
      while (std::chrono::steady_clock::now() < end) {
        x = x + std::sqrt(static_cast<double>(n));
        ++n;
        check.poll();
      }
      return n;
    };
    if (!release_gil) return work();
    // The GIL is released until this object is destroyed on return, so the count is converted to a
    // Python integer with the lock held again. The work lambda itself handles no Python objects,
    // which is what allows it to run unlocked.
    nb::gil_scoped_release unlocked;
    return work();
  }, "max_seconds"_a, "release_gil"_a);

  // The grouped Weibull negative log-likelihood at (ln beta, ln eta) over kept
  // rows (start, end, failed, censored), wall value included.
  m.def("weibull_grouped_negll", [](const std::vector<std::vector<double>>& rows, double lnb, double lne) {
    std::vector<qcore::weibull::GroupedRow> kept;
    // The columns fill the row by position, so their order matters. A row with fewer than four
    // entries throws std::out_of_range, and further entries are ignored.
    for (const auto& r : rows) kept.push_back({r.at(0), r.at(1), r.at(2), r.at(3)});
    return qcore::weibull::GroupedLikelihood(kept).negll(lnb, lne);
  }, "rows"_a, "lnb"_a, "lne"_a);

  // The start of a grouped location-scale search: (median, population SD) of
  // the failure midpoints of rows (start, end, failed, censored).
  m.def("ls_grouped_start", [](const std::vector<std::vector<double>>& rows) {
    // This is the row type of qcore::life, distinct from the one in qcore::weibull used above,
    // although both are filled from the same four columns.
    std::vector<qcore::life::GroupedRow> kept;
    for (const auto& r : rows) kept.push_back({r.at(0), r.at(1), r.at(2), r.at(3)});
    return qcore::ls::midpoint_start(kept);
  }, "rows"_a);
  // The location-scale kernels: log1p on [0, 1] as they take it, and the log
  // terms of the censored likelihood by each build the processor has
  // ({name: terms}).
  m.def("ls_log1p_unit", [](const std::vector<double>& x) {
    // Sized in advance because the kernel writes through a raw pointer and cannot grow the vector.
    std::vector<double> out(x.size());
    qcore::ls::log1p_unit_values(x.data(), x.size(), out.data());
    return out;
  }, "x"_a);
  m.def("ls_log_terms_paths", [](const std::string& kind, bool failures, const std::vector<double>& y, double mu,
                                 double s) {
    nb::dict out;
    for (const char* path : {"sse2", "avx2", "avx512f"}) {
      std::vector<double> t(y.size());
      // The call tells whether the named build could run, and a path that could not is left out of
      // the dict. Callers must therefore look at the keys present and not expect all three. The
      // logarithm of s is computed here and passed in, so s must be positive.
      if (qcore::ls::log_terms_variant(path, qcore::ls::law_of(kind), failures, y.data(), y.size(), mu, s,
                                       std::log(s), t.data()))
        out[path] = t;
    }
    return out;
  }, "kind"_a, "failures"_a, "y"_a, "mu"_a, "s"_a);
  // ln(t - g) - offset by the vector logarithm of the three-parameter
  // Weibull fit, by each code path the processor has: {name: (values, sum of
  // ln(t - g))}; with repeat > 1 the default path runs that many times first
  // (for timing without the conversion).
  m.def("weibull_shifted_logs_paths", [](const std::vector<double>& t, double g, double offset, long long repeat) {
    std::vector<double> out(t.size());
    {
      // The inner block ends the unlocked stretch before the dict is created, since Python objects
      // must not be touched without the GIL.
      nb::gil_scoped_release unlocked;
      // Counting starts at 1, so repeat = 5 makes 4 runs here and the default of 1 makes none.
      for (long long i = 1; i < repeat; ++i) qcore::weibull::shifted_logs(t.data(), t.size(), g, offset, out.data());
    }
    nb::dict paths;
    for (const char* path : {"sse2", "avx2", "avx512f"}) {
      double sum = 0.0;
      // The same buffer serves every path. This works because building the tuple copies the values
      // into a Python list before the next path overwrites them.
      if (qcore::weibull::shifted_logs_variant(path, t.data(), t.size(), g, offset, out.data(), &sum))
        paths[path] = nb::make_tuple(out, sum);
    }
    return paths;
  }, "t"_a, "g"_a, "offset"_a = 0.0, "repeat"_a = 1);
  // The Weibull profile's power sums sum exp(b l) l^k, k < moments, over
  // l <= 0, by the vector kernel; with repeat > 1 the kernel runs that many
  // times (for timing without the conversion), the last result returned.
  m.def("weibull_power_sums", [](const std::vector<double>& l, double b, int moments, long long repeat) {
    // The buffer below has four slots, so a larger count would make the kernel write past its end.
    if (moments < 1 || moments > 4) throw qcore::ValueError("moments must lie in 1..4");
    double out[4] = {0, 0, 0, 0};
    {
      nb::gil_scoped_release unlocked;
      // Each run computes the same sums again, so the last one stands. A repeat of 0 leaves the
      // zeros from the initialisation.
      for (long long i = 0; i < repeat; ++i) qcore::weibull::power_sums(l.data(), l.size(), b, moments, out);
    }
    // Returns just the slots that were asked for. With l = (0, -1), b = 1 and two moments, these
    // are 1 + exp(-1) = 1.3679 and -exp(-1) = -0.3679.
    return std::vector<double>(out, out + moments);
  }, "l"_a, "b"_a, "moments"_a = 2, "repeat"_a = 1);
  // The sums by each code path the processor has: {name: sums}.
  m.def("weibull_power_sums_paths", [](const std::vector<double>& l, double b, int moments) {
    if (moments < 1 || moments > 4) throw qcore::ValueError("moments must lie in 1..4");
    nb::dict out;
    for (const char* name : {"sse2", "avx2", "avx512f"}) {
      // Declared inside the loop so that each path starts from zeros and cannot show the sums of
      // the path before it.
      double m4[4] = {0, 0, 0, 0};
      if (qcore::weibull::power_sums_variant(name, l.data(), l.size(), b, moments, m4))
        out[name] = std::vector<double>(m4, m4 + moments);
    }
    return out;
  }, "l"_a, "b"_a, "moments"_a = 4);
  // The vector exponential of the values, by each code path the processor
  // has: {name: values}, and by the widest under "auto".
  m.def("exp_array_paths", [](const std::vector<double>& x) {
    nb::dict out;
    std::vector<double> e(x.size());
    // Assigning to the dict copies e into a Python list, so the later paths and the final "auto"
    // run can reuse the buffer.
    for (const char* name : {"sse2", "avx2", "avx512f"})
      if (qcore::num::exp_array_variant(name, x.data(), e.data(), x.size())) out[name] = e;
    qcore::num::exp_array(x.data(), e.data(), x.size());
    out["auto"] = e;
    return out;
  }, "x"_a);
  // The same W and A by scalar libm exp, one term after another: the
  // kernel's reference for speed and digits.
  m.def("libm_power_sums", [](const std::vector<double>& l, double b, long long repeat) {
    double w = 0.0, a = 0.0;
    {
      nb::gil_scoped_release unlocked;
      for (long long i = 0; i < repeat; ++i) {
        // Both sums restart on each repeat, so the result is that of a single pass however often
        // it runs. For l = (0, -1) and b = 1, w = 1.3679 and a = -0.3679, the k = 0 and k = 1 sums
        // of the vector kernel.
        w = a = 0.0;
        for (double x : l) {
          const double e = std::exp(b * x);
          w += e;
          a += e * x;
        }
      }
    }
    return std::vector<double>{w, a};
  }, "l"_a, "b"_a, "repeat"_a = 1);
}
