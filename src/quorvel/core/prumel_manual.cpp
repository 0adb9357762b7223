// Manual block models of quorvel.core.prumel: the life models a user types
// into the block editor, the non-constant-rate law of a survivor quadratic,
// and the texts that refuse a block whose survivor curve fits too poorly.
#include <cmath>
#include <string>
#include <vector>

#include "bind/diagram.hpp"
#include "quorvel/core/prumel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace prumel_bind {

void refuse(const char* key, std::initializer_list<nb::handle> fields) {
  nb::list args;
  for (nb::handle f : fields) args.append(f);
  nb::object text = qb::tx(key).attr("format")(*nb::tuple(args));
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

nb::object durnop_class() { return nb::module_::import_("quorvel.estimate.durnop").attr("Durnop"); }

}  // namespace prumel_bind

namespace {

using prumel_bind::refuse;

constexpr double kR2Min = 0.6;
// Widest precision below_threshold_text tries: a double needs at most 767
// significant decimals, far more than any threshold test can use.
constexpr long long kMaxDecimals = 1100;

// float(x) as the block editor reads a value: numbers pass, text is read as a
// decimal number (surrounding blanks allowed); `what` names the value.
double manual_value(nb::handle h, const std::string& what) {
  if (PyUnicode_Check(h.ptr())) {
    nb::object f = nb::steal(PyFloat_FromString(h.ptr()));
    if (!f.is_valid()) {
      // Python's own text names neither the argument nor what it takes
      if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_UnicodeError))
        throw nb::python_error();
      PyErr_Clear();
      refuse("core.prumel.value_not_a_number", {nb::str(what.c_str()), h});
    }
    return PyFloat_AS_DOUBLE(f.ptr());
  }
  return qb::real_value(h, what.c_str());
}

bool finite(double x) { return std::isfinite(x); }

nb::object build(const char* kind, nb::dict params, double shape) {
  return prumel_bind::durnop_class()("kind"_a = kind, "params"_a = params, "shape"_a = shape);
}

nb::object nonconst_model(nb::handle a_in, nb::handle b_in, nb::handle c_in) {
  double a = manual_value(a_in, "a"), b = manual_value(b_in, "b"), c = manual_value(c_in, "c");
  // c must be a finite positive count of survivors (NaN and inf refused).
  if (!(c > 0.0) || !finite(c)) refuse("core.prumel.c_must_be_survivors", {});
  if (b > 0.0) refuse("core.prumel.b_must_be_the", {});
  // A NaN or infinite coefficient is not a curve: say so rather than
  // reporting that the curve never reaches zero.
  if (!finite(a) || !finite(b)) refuse("core.prumel.survivor_coefficients_not_finite", {});
  std::vector<double> roots;
  auto keep = [&](double r) {
    if (r > 0.0 && finite(r)) roots.push_back(r);
  };
  if (a == 0.0) {
    if (b < 0.0) keep(-c / b);
  } else {
    double disc = b * b - 4.0 * a * c;
    if (disc >= 0.0) {
      double s = std::sqrt(disc);
      keep((-b - s) / (2.0 * a));
      keep((-b + s) / (2.0 * a));
    }
  }
  if (roots.empty()) refuse("core.prumel.the_survivor_curve_never", {});
  double t_stop = roots[0];
  for (double r : roots) t_stop = r < t_stop ? r : t_stop;
  nb::dict params;
  params["a"] = a;
  params["b"] = b;
  params["c"] = c;
  params["t_stop"] = t_stop;
  return build("nonconst", params, 3.0);
}

nb::object durnop_from_manual(nb::handle dist, nb::handle values) {
  // A text would be read letter by letter, a mapping or a set by its keys.
  if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) || PyAnySet_Check(values.ptr()) ||
      (PyMapping_Check(values.ptr()) && !PySequence_Check(values.ptr())))
    throw qcore::TypeError(std::string("values must be a list of numbers, not ") + nb::type_name(values.type()).c_str());
  nb::object items = qb::stable_items(values, "values must be a list of numbers");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** it = PySequence_Fast_ITEMS(items.ptr());
  std::vector<double> v;
  for (Py_ssize_t i = 0; i < n; ++i) v.push_back(manual_value(it[i], "values[" + std::to_string(i) + "]"));
  // The entries a family reads, read lazily: a list too short fails where the
  // missing entry is read (a gate that refuses an earlier entry comes first).
  std::size_t reads = 0;
  auto at = [&](std::size_t i) {
    if (i >= v.size()) {
      nb::object text = qb::tx("core.prumel.too_few_values").attr("format")(nb::int_(v.size()), dist, nb::int_(reads));
      PyErr_SetObject(PyExc_IndexError, text.ptr());
      throw nb::python_error();
    }
    return v[i];
  };
  // A gate "x <= 0" written as "not (x > 0)" so that NaN is refused with it;
  // infinities are refused too: no law has an infinite parameter.
  auto positive = [](double x) { return x > 0.0 && finite(x); };
  auto matches = [&](const char* name) {
    return PyUnicode_Check(dist.ptr()) && nb::borrow<nb::str>(dist).equal(nb::str(name));
  };
  nb::dict p;
  if (matches("exponential")) {
    reads = 1;
    if (!positive(at(0))) refuse("core.prumel.must_be_positive", {});
    p["lambda"] = at(0);
    return build("exponential", p, 1.0);
  }
  if (matches("weibull")) {
    reads = 2;
    if (!positive(at(0)) || !positive(at(1))) refuse("core.prumel.and_must_be_positive", {});
    p["beta"] = at(0);
    p["eta"] = at(1);
    return build("weibull", p, at(0));
  }
  if (matches("lindhove")) {
    reads = 3;
    if (!positive(at(0)) || !positive(at(1)) || !(at(2) >= 0.0 && finite(at(2))))
      refuse("core.prumel.need_and", {});
    p["beta"] = at(0);
    p["eta"] = at(1);
    p["gamma"] = at(2);
    return build("lindhove", p, at(0));
  }
  if (matches("gamma")) {
    reads = 2;
    if (!positive(at(0)) || !positive(at(1))) refuse("core.prumel.k_and_must_be", {});
    p["k"] = at(0);
    p["theta"] = at(1);
    return build("gamma", p, at(0));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The location-scale families: any finite location, a positive scale.
  for (const char* kind : {"lognormal", "sev", "logistic"}) {
    if (!matches(kind)) continue;
    reads = 2;
    bool logistic = std::string(kind) == "logistic";
    const char* key = logistic ? "core.prumel.s_must_be_positive" : "core.prumel.must_be_positive.2";
    if (!positive(at(1)) || !finite(at(0))) refuse(key, {});
    p["mu"] = at(0);
    p[logistic ? "s" : "sigma"] = at(1);
    return build(kind, p, nan);
  }
  if (matches("nonconst")) {
    reads = 3;
    double a = at(0), b = at(1), c = at(2);
    return nonconst_model(nb::float_(a), nb::float_(b), nb::float_(c));
  }
  if (matches("genexp")) refuse("core.prumel.this_diagram_uses_the", {});
  refuse("core.prumel.unknown_distribution", {dist});
}

// x in fixed point with dp decimals, correctly rounded (Python's format).
std::string fixed(double x, long long dp) {
  char* s = PyOS_double_to_string(x, 'f', static_cast<int>(dp), 0, nullptr);
  if (!s) throw nb::python_error();
  std::string out(s);
  PyMem_Free(s);
  return out;
}

std::string below_threshold_text(nb::handle x_in, nb::handle threshold_in, nb::handle min_in, nb::handle max_in) {
  double x = qb::to_real(x_in, "x");
  double threshold = qb::to_real(threshold_in, "threshold");
  long long lo = qb::to_int(min_in, "min_dp"), hi = qb::to_int(max_in, "max_dp");
  if (lo < 0 || hi < 0 || lo > kMaxDecimals || hi > kMaxDecimals)
    refuse("core.prumel.decimals_out_of_range", {nb::int_(kMaxDecimals)});
  for (long long dp = lo; dp <= hi; ++dp) {
    std::string text = fixed(x, dp);
    double back = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    if (back == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (back < threshold) return text;
  }
  return fixed(x, hi);
}

nb::object r2_refusal_line(nb::handle name, nb::handle r2) {
  std::string text = below_threshold_text(r2, nb::float_(kR2Min), nb::int_(3), nb::int_(12));
  return qb::tx("core.prumel.block_the_fitted_survivor").attr("format")(name, nb::str(text.c_str()), kR2Min);
}

}  // namespace

namespace prumel_bind {

void register_manual(nb::module_& m) {
  // The parameter captions of the families a user can type, in value order.
  const std::vector<std::pair<const char*, std::vector<const char*>>> captions = {
      {"exponential", {"core.prumel.failure_rate"}},
      {"weibull", {"core.prumel.shape", "core.prumel.scale"}},
      {"lindhove", {"core.prumel.shape", "core.prumel.scale", "core.prumel.failure_free_life"}},
      {"gamma", {"core.prumel.k_shape", "core.prumel.scale.3"}},
      {"lognormal", {"core.prumel.log_mean", "core.prumel.log_sd"}},
      {"sev", {"core.prumel.location", "core.prumel.scale_sigma"}},
      {"logistic", {"core.prumel.location", "core.prumel.scale_s"}},
  };
  nb::dict dists;
  for (const auto& [name, keys] : captions) {
    nb::list labels;
    for (const char* k : keys) labels.append(qb::tx(k));
    dists[name] = nb::tuple(labels);
  }
  m.attr("_MANUAL_DISTS") = dists;

  m.def("durnop_from_manual", &durnop_from_manual, "dist"_a, "values"_a,
        nb::sig("def durnop_from_manual(dist: str, values: collections.abc.Sequence[float | str]) -> quorvel.estimate.durnop.Durnop"),
        "Build the life model of a block from parameters typed by a user.\n\n"
        "Parameters\n----------\ndist : str\n"
        "    The family: \"exponential\", \"weibull\", \"lindhove\", \"gamma\", \"lognormal\",\n"
        "    \"sev\", \"logistic\" or \"nonconst\" (exact spelling).\n"
        "values : list of float or str\n"
        "    The parameters in the order of `_MANUAL_DISTS` (for \"nonconst\" the survivor\n"
        "    coefficients a, b, c); numeric text is read as a decimal number. Rates are\n"
        "    per hour, scales and lives in hours.\n\n"
        "Returns\n-------\nDurnop\n    The model, with kind, params and shape set and every other field at its default.\n\n"
        "Raises\n------\nValueError\n"
        "    When a value does not convert, a scale, shape or rate is not a finite positive\n"
        "    number, a location is not finite, the family is \"genexp\" or unknown.\n"
        "TypeError\n    When `values` is a text, a mapping or a set rather than a list, or holds a value\n"
        "    that is neither a number nor a text (a complex number included).\n"
        "IndexError\n    When `values` holds fewer entries than the family reads (the text says how many).");
  m.def("nonconst_model", &nonconst_model, "a"_a, "b"_a, "c"_a,
        nb::sig("def nonconst_model(a: float, b: float, c: float) -> quorvel.estimate.durnop.Durnop"),
        "The non-constant-rate law of the survivor quadratic Ns(t) = a*t**2 + b*t + c.\n\n"
        "Parameters\n----------\na, b : float\n    Quadratic and linear coefficients (units per hour**2, per hour); b <= 0.\n"
        "c : float\n    Survivors at age 0, > 0.\n\n"
        "Returns\n-------\nDurnop\n    Kind \"nonconst\" with params a, b, c and t_stop, the smallest positive root\n"
        "    (hours), and shape 3.0.\n\n"
        "Raises\n------\nValueError\n"
        "    When c is not a finite positive number, b > 0, a or b is not finite, or the\n"
        "    curve never reaches zero at a positive age; a coefficient given as text that\n"
        "    reads as no number (the text names it).\n"
        "TypeError\n    When a coefficient is neither a number nor a text.");
  m.def("below_threshold_text", &below_threshold_text, "x"_a, "threshold"_a = kR2Min, "min_dp"_a = 3,
        "max_dp"_a = 12,
        nb::sig("def below_threshold_text(x: float, threshold: float = 0.6, min_dp: int = 3, max_dp: int = 12) -> str"),
        "A value below a threshold written with the fewest decimals that still read below it.\n\n"
        "Parameters\n----------\nx : float\n    The value.\nthreshold : float\n    The threshold (default R2_MIN).\n"
        "min_dp, max_dp : int\n    Fewest and most decimals tried (defaults 3 and 12), each within 0..1100.\n\n"
        "Returns\n-------\nstr\n    x in fixed point with the first precision whose text reads below the\n"
        "    threshold, else with max_dp decimals.\n\n"
        "Raises\n------\nValueError\n    When min_dp or max_dp lies outside 0..1100.");
  m.def("r2_refusal_line", &r2_refusal_line, "name"_a, "r2"_a,
        nb::sig("def r2_refusal_line(name: str, r2: float) -> str"),
        "The line that refuses a block whose fitted survivor curve has too low an r squared.\n\n"
        "Parameters\n----------\nname : str\n    The block's name.\nr2 : float\n    The curve's r squared.\n\n"
        "Returns\n-------\nstr");
}

}  // namespace prumel_bind
