// The expression pipeline of quorvel.core.hazard: a hazard rate typed by a
// user as free text becomes an exact sympy expression and a vectorised
// numeric function without the text ever being evaluated.
//
// Order of the pipeline: length limit, normalisation (Python's re), parse
// (Python's own ast.parse in "eval" mode, which only builds a tree), the
// whitelist walk, the node-count limit, the constant-fold gate and the
// constructive sympy build; the numeric function is sympy's lambdify of the
// built expression. The walk, the count and the gate are C++ over the ast
// nodes. The text is never handed to eval, exec, compile, sympify or
// parse_expr: sympy only ever sees objects built node by node here.
#include <cmath>
#include <limits>
#include <string>

#include "quorvel/core/hazard_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace hazard_bind {

namespace {

struct Refs {
  nb::handle module;
  // ast
  nb::handle parse, unparse, walk;
  nb::handle Expression, BinOp, UnaryOp, Constant, Name, Call;
  nb::handle Add, Sub, Mult, Div, Pow, USub, UAdd;
  // re, fractions, numpy
  nb::handle re_sub, fraction, asarray, broadcast_to, float64, iscomplexobj, where, nan;
  nb::handle wl_permit, keyword, strip_star;
  nb::handle printer;  // made at the first use
};
// Filled once while the module is imported; kept for the process lifetime.
Refs refs;

constexpr const char* kNumLit =
    R"((?>0[xX][0-9a-fA-F_]+|0[bB][01_]+|0[oO][0-7_]+|\d[\d_]*(?:\.\d*)?(?:[eE][+-]?\d+)?[jJ]?|\.\d+(?:[eE][+-]?\d+)?[jJ]?))";

constexpr const char* kFuncs[] = {"exp", "log", "sqrt", "sin", "cos", "min", "max"};

// The largest magnitude of a constant subexpression.
constexpr double kConstLimit = 1e300;
// The largest exact size, in bits, that a power may give the symbolic build
// (|exponent| times the size of the base's numbers): beyond it sympy's exact
// arithmetic runs for minutes or forever ((1/3)**10**8, 2**-(10**300),
// (2*t)**10**300), although the double value may be a harmless 0.
constexpr double kPowerBits = 1e5;
// The largest size, in bits, of one exact integer (numerator or denominator)
// of a built expression. lambdify prints every number of the expression as
// Python text, and Python refuses to print integers of more than 4300
// decimal digits (about 14284 bits): (1/3)**10000 or a product of fifteen
// 1e-300 factors would otherwise fail there with an int-conversion error.
constexpr double kNumberBits = 14000.0;

bool is_a(nb::handle obj, nb::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object unparse(nb::handle node) { return refs.unparse(node); }

nb::object py_repr(nb::handle h) {
  nb::object r = nb::steal(PyObject_Repr(h.ptr()));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

bool id_is(nb::handle name_node, const char* value) { return is_text(name_node.attr("id"), value); }

[[noreturn]] void constant_refused(nb::handle node) {
  refuse("core.hazard.expression_rejected_constant_expression", {unparse(node)});
}

// ---- the whitelist walk ----

void wl_walk(nb::handle node) {
  if (is_a(node, refs.Expression)) return wl_walk(node.attr("body"));
  if (is_a(node, refs.BinOp)) {
    nb::object op = node.attr("op");
    if (!(is_a(op, refs.Add) || is_a(op, refs.Sub) || is_a(op, refs.Mult) ||
          is_a(op, refs.Div) || is_a(op, refs.Pow)))
      e01(unparse(node));
    wl_walk(node.attr("left"));
    wl_walk(node.attr("right"));
    return;
  }
  if (is_a(node, refs.UnaryOp)) {
    nb::object op = node.attr("op");
    if (!(is_a(op, refs.USub) || is_a(op, refs.UAdd))) e01(unparse(node));
    wl_walk(node.attr("operand"));
    return;
  }
  if (is_a(node, refs.Constant)) {
    nb::object v = node.attr("value");
    // Exactly int or float: True/False behave as ints but are refused.
    if (Py_TYPE(v.ptr()) != &PyLong_Type && Py_TYPE(v.ptr()) != &PyFloat_Type) e01(py_repr(v));
    return;
  }
  if (is_a(node, refs.Name)) {
    if (!(id_is(node, "t") || id_is(node, "pi") || id_is(node, "e"))) e01(node.attr("id"));
    return;
  }
  if (is_a(node, refs.Call)) {
    nb::object func = node.attr("func");
    bool known = false;
    if (is_a(func, refs.Name))
      for (const char* f : kFuncs) known = known || id_is(func, f);
    if (!known) e01(unparse(func));
    nb::object keywords = node.attr("keywords");
    if (nb::len(keywords) > 0) {
      nb::object kw = keywords[0];
      nb::object arg = kw.attr("arg");
      // A spread of keyword arguments (**x) has no name: show it as written.
      if (arg.is_none()) e01(unparse(kw));
      e01(nb::str(arg) + nb::str("="));
    }
    nb::object args = node.attr("args");
    const std::size_t n = nb::len(args);
    const bool two = id_is(func, "min") || id_is(func, "max");
    if (n != (two ? 2u : 1u))
      e01(qb::tx("core.hazard.with_arguments").attr("format")(func.attr("id"), static_cast<long long>(n)));
    for (nb::handle a : args) wl_walk(a);
    return;
  }
  e01(unparse(node));
}

// ---- the constant-fold gate ----

struct Folded {
  bool has_t = false;
  double value = 0.0;  // when !has_t
  // Size in bits of the numbers the exact build holds for this subtree
  // (0, 1 and -1 count nothing): what a power multiplies.
  double bits = 0.0;
};

// Bits of the exact rational that the build makes of a float literal: the
// decimal digits of its shortest representation and the power of ten.
double float_bits(double v) {
  nb::object r = py_repr(nb::float_(v));
  const std::string s = nb::cast<std::string>(r);
  int digits = 0, frac = 0, exp10 = 0;
  bool in_frac = false, leading = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == 'e' || c == 'E') {
      exp10 = std::atoi(s.c_str() + i + 1);
      break;
    }
    if (c == '.') {
      in_frac = true;
      continue;
    }
    if (c < '0' || c > '9') continue;
    if (in_frac) ++frac;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  const int k = std::abs(exp10 - frac);
  return (digits + k) * 3.3219280948873626 + 1.0;
}

bool trivial(double v) { return v == 0.0 || v == 1.0 || v == -1.0; }

Folded fold_checked(nb::handle node, const Folded& r) {
  if (!r.has_t && (!std::isfinite(r.value) || std::fabs(r.value) > kConstLimit)) constant_refused(node);
  return r;
}

Folded fold(nb::handle node) {
  if (is_a(node, refs.Expression)) return fold(node.attr("body"));
  if (is_a(node, refs.Constant)) {
    nb::object v = node.attr("value");
    Folded r;
    if (Py_TYPE(v.ptr()) == &PyLong_Type) {
      r.value = PyLong_AsDouble(v.ptr());
      if (r.value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer beyond the double range
        constant_refused(node);
      }
      const std::size_t nbits = nb::cast<std::size_t>(v.attr("bit_length")());
      r.bits = trivial(r.value) ? 0.0 : static_cast<double>(nbits);
    } else if (Py_TYPE(v.ptr()) == &PyFloat_Type) {
      r.value = PyFloat_AsDouble(v.ptr());
      r.bits = (trivial(r.value) || !std::isfinite(r.value)) ? 0.0 : float_bits(r.value);
    } else {
      constant_refused(node);
    }
    return fold_checked(node, r);
  }
  if (is_a(node, refs.Name)) {
    Folded r;
    if (id_is(node, "t")) {
      r.has_t = true;
    } else if (id_is(node, "pi")) {
      r.value = 3.141592653589793;
      r.bits = 2.0;
    } else if (id_is(node, "e")) {
      r.value = 2.718281828459045;
      r.bits = 2.0;
    } else {
      e01(node.attr("id"));
    }
    return r;
  }
  if (is_a(node, refs.UnaryOp)) {
    Folded r = fold(node.attr("operand"));
    nb::object op = node.attr("op");
    if (is_a(op, refs.USub))
      r.value = -r.value;
    else if (!is_a(op, refs.UAdd))
      e01(unparse(node));
    return r;
  }
  if (is_a(node, refs.BinOp)) {
    const Folded a = fold(node.attr("left"));
    const Folded b = fold(node.attr("right"));
    nb::object op = node.attr("op");
    Folded r;
    r.has_t = a.has_t || b.has_t;
    if (is_a(op, refs.Pow)) {
      if (!b.has_t) {
        // The exact power holds |exponent| copies of the base's numbers.
        const double base_bits = (!a.has_t && trivial(a.value)) ? 0.0 : a.bits;
        const double size = std::fabs(b.value) * base_bits;
        if (size > kPowerBits) constant_refused(node);
        r.bits = size;
      } else {
        r.bits = a.bits + b.bits;
      }
      if (r.has_t) return r;
      if (a.value == 0.0 && b.value < 0.0) constant_refused(node);               // ZeroDivisionError
      if (a.value < 0.0 && std::floor(b.value) != b.value) constant_refused(node);  // a complex result
      r.value = std::pow(a.value, b.value);
      return fold_checked(node, r);
    }
    r.bits = a.bits + b.bits;
    if (r.has_t) {
      if (!(is_a(op, refs.Add) || is_a(op, refs.Sub) || is_a(op, refs.Mult) ||
            is_a(op, refs.Div)))
        e01(unparse(node));
      return r;
    }
    if (is_a(op, refs.Add)) {
      r.value = a.value + b.value;
    } else if (is_a(op, refs.Sub)) {
      r.value = a.value - b.value;
    } else if (is_a(op, refs.Mult)) {
      r.value = a.value * b.value;
    } else if (is_a(op, refs.Div)) {
      if (b.value == 0.0) constant_refused(node);
      r.value = a.value / b.value;
    } else {
      e01(unparse(node));
    }
    return fold_checked(node, r);
  }
  if (is_a(node, refs.Call)) {
    nb::object func = node.attr("func");
    if (!is_a(func, refs.Name)) e01(unparse(func));
    std::vector<Folded> args;
    for (nb::handle a : node.attr("args")) args.push_back(fold(a));
    Folded r;
    for (const Folded& a : args) {
      r.has_t = r.has_t || a.has_t;
      r.bits += a.bits;
    }
    const bool two = id_is(func, "min") || id_is(func, "max");
    if (args.size() != (two ? 2u : 1u))
      e01(qb::tx("core.hazard.with_arguments").attr("format")(func.attr("id"), static_cast<long long>(args.size())));
    if (r.has_t) return r;
    const double x = args[0].value;
    if (id_is(func, "exp")) {
      r.value = std::exp(x);
    } else if (id_is(func, "log")) {
      if (!(x > 0.0)) constant_refused(node);
      r.value = std::log(x);
    } else if (id_is(func, "sqrt")) {
      if (x < 0.0) constant_refused(node);
      r.value = std::sqrt(x);
    } else if (id_is(func, "sin")) {
      r.value = std::sin(x);
    } else if (id_is(func, "cos")) {
      r.value = std::cos(x);
    } else if (id_is(func, "min")) {
      r.value = args[1].value < x ? args[1].value : x;
    } else if (id_is(func, "max")) {
      r.value = args[1].value > x ? args[1].value : x;
    } else {
      e01(unparse(func));
    }
    return fold_checked(node, r);
  }
  e01(unparse(node));
}

nb::tuple fold_gate(nb::handle node) {
  const Folded r = fold(node);
  if (r.has_t) return nb::make_tuple(true, nb::none());
  return nb::make_tuple(false, nb::float_(r.value));
}

// ---- the constructive sympy build ----

nb::object checked(PyObject* p) {
  nb::object r = nb::steal(p);
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

// Bits of the exact numbers that a built expression holds.
double exact_bits(nb::handle expr, nb::handle sp) {
  double bits = 0.0;
  for (nb::handle q : expr.attr("atoms")(sp.attr("Rational"))) {
    const double p = nb::cast<double>(nb::int_(q.attr("p")).attr("bit_length")());
    const double r = nb::cast<double>(nb::int_(q.attr("q")).attr("bit_length")());
    bits += p + r;
  }
  return bits;
}

double magnitude(nb::handle rational) {
  nb::object f = nb::steal(PyNumber_Float(rational.ptr()));
  if (!f.is_valid()) {
    PyErr_Clear();  // beyond the double range
    return std::numeric_limits<double>::infinity();
  }
  return std::fabs(PyFloat_AsDouble(f.ptr()));
}

// sympy turns exp(c*log(x) + ...) with a rational c into x**c * exp(...):
// the exact size of those powers.
double exp_power_bits(nb::handle arg, nb::handle sp) {
  double bits = 0.0;
  for (nb::handle term : sp.attr("Add").attr("make_args")(arg)) {
    nb::object cm = term.attr("as_coeff_Mul")();
    nb::object rest = cm[1];
    if (nb::cast<bool>(rest.attr("has")(sp.attr("log")))) bits += magnitude(cm[0]) * exact_bits(rest, sp);
  }
  return bits;
}

// The symbolic build checks, on the expressions as sympy has already
// simplified them (so t - t is 0 and t/t is 1 here), that no power it is
// about to form holds a huge exact number; the fold gate cannot see through
// such cancellations.
void check_power(nb::handle node, nb::handle base, nb::handle exponent, nb::handle sp) {
  double bits = 0.0;
  if (base.is(sp.attr("E")))
    bits = exp_power_bits(exponent, sp);
  else if (nb::cast<bool>(exponent.attr("is_Rational")))
    bits = magnitude(exponent) * exact_bits(base, sp);
  if (!(bits <= kPowerBits)) constant_refused(node);
}

// The built expression of `node`, refused when one of its exact numbers is
// too long to be printed as Python text.
nb::object printable(nb::handle node, nb::object expr, nb::handle sp) {
  // sympy's complex infinity (1/(t - t), log(t - t)): a division by zero
  // once sympy has cancelled, which no numeric function can carry.
  if (nb::cast<bool>(expr.attr("has")(sp.attr("zoo")))) constant_refused(node);
  for (nb::handle q : expr.attr("atoms")(sp.attr("Rational"))) {
    const double p_bits = nb::cast<double>(nb::int_(q.attr("p")).attr("bit_length")());
    const double q_bits = nb::cast<double>(nb::int_(q.attr("q")).attr("bit_length")());
    if (p_bits > kNumberBits || q_bits > kNumberBits) constant_refused(node);
  }
  return expr;
}

nb::object build(nb::handle node, nb::handle sp, nb::handle t) {
  if (is_a(node, refs.Expression)) return build(node.attr("body"), sp, t);
  if (is_a(node, refs.Constant)) {
    nb::object v = node.attr("value");
    if (Py_TYPE(v.ptr()) == &PyLong_Type) return sp.attr("Integer")(v);
    // The shortest decimal text of the double, read exactly: 0.1 is 1/10.
    nb::object q = refs.fraction(py_repr(v));
    return sp.attr("Rational")(q.attr("numerator"), q.attr("denominator"));
  }
  if (is_a(node, refs.Name)) {
    if (id_is(node, "t")) return nb::borrow(t);
    if (id_is(node, "pi")) return sp.attr("pi");
    return sp.attr("E");
  }
  if (is_a(node, refs.UnaryOp)) {
    nb::object x = build(node.attr("operand"), sp, t);
    if (is_a(node.attr("op"), refs.USub)) return checked(PyNumber_Negative(x.ptr()));
    return x;
  }
  if (is_a(node, refs.BinOp)) {
    nb::object a = build(node.attr("left"), sp, t);
    nb::object b = build(node.attr("right"), sp, t);
    nb::object op = node.attr("op");
    if (is_a(op, refs.Add)) return printable(node, checked(PyNumber_Add(a.ptr(), b.ptr())), sp);
    if (is_a(op, refs.Sub)) return printable(node, checked(PyNumber_Subtract(a.ptr(), b.ptr())), sp);
    if (is_a(op, refs.Mult)) return printable(node, checked(PyNumber_Multiply(a.ptr(), b.ptr())), sp);
    if (is_a(op, refs.Div)) return printable(node, checked(PyNumber_TrueDivide(a.ptr(), b.ptr())), sp);
    check_power(node, a, b, sp);
    return printable(node, checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)), sp);
  }
  // A call of a permitted function (the walk has checked it).
  nb::object id = node.attr("func").attr("id");
  const char* sym = is_text(id, "min") ? "Min" : is_text(id, "max") ? "Max" : nullptr;
  nb::object fn = sym ? nb::object(sp.attr(sym)) : nb::object(sp.attr(id));
  nb::list args;
  for (nb::handle a : node.attr("args")) args.append(build(a, sp, t));
  if (is_text(id, "exp") && !(exp_power_bits(args[0], sp) <= kPowerBits)) constant_refused(node);
  if (is_text(id, "sqrt")) check_power(node, args[0], sp.attr("Rational")(1, 2), sp);
  return printable(node, fn(*args), sp);
}

nb::tuple to_sympy(nb::handle node, nb::handle sp) {
  nb::object t = sp.attr("Symbol")("t", "positive"_a = true);
  nb::object expr = build(node, sp, t);
  return nb::make_tuple(expr, t);
}

// ---- normalisation ----

nb::object normalize(nb::handle text) {
  nb::object s = nb::str(text);
  static const char* const table[][2] = {{"\u00d7", "*"},  {"\u00f7", "/"},  {"\u2212", "-"},       {"\u00b2", "**2"},
                                         {"\u00b3", "**3"}, {"^", "**"},       {"\u221a(", "sqrt("}};
  for (const auto& pair : table) s = s.attr("replace")(pair[0], pair[1]);
  nb::object frag_a = qb::tx("core.hazard.t_a_za_z");
  nb::object frag_b = qb::tx("core.hazard.t_a_za_z.2");
  // A literal that fires no product leaves the search to retry every later
  // digit of its run, each rescanning to the run's end (quadratic in the
  // run). A literal read from any of those digits ends where the one from
  // the run's first digit ends and meets the same look-ahead, so it fails
  // too: once the rule has failed at a run's start, the second alternative
  // takes the rest of the run and gives it back unchanged.
  nb::object after_number =
      nb::str("(?:") + nb::str(kNumLit) + nb::borrow(refs.keyword) + frag_a + nb::str(")|(?P<qv_run>\\d[\\d_]*+)");
  s = refs.re_sub(after_number, refs.strip_star, s);
  nb::object after_paren = nb::str("\\)") + nb::borrow(refs.keyword) + frag_b;
  s = refs.re_sub(after_paren, ")*", s);
  return s;
}

// ---- the numeric function ----

// Min and Max of any number of arguments as nested numpy.minimum/maximum,
// elementwise on arrays (some sympy versions print amin((5, t), axis=0),
// which fails on arrays longer than one).
nb::object nested(nb::handle printer, nb::handle expr, const char* ufunc) {
  nb::object fn = printer.attr("_module_format")(nb::str("numpy.") + nb::str(ufunc));
  nb::list parts;
  for (nb::handle a : expr.attr("args")) parts.append(printer.attr("_print")(a));
  const std::size_t n = nb::len(parts);
  nb::object out = parts[n - 1];
  for (std::size_t i = n - 1; i-- > 0;) out = fn + nb::str("(") + parts[i] + nb::str(", ") + out + nb::str(")");
  return out;
}

// The printer lambdify uses: scipy's, with elementwise Min and Max. Made at
// the first use (under the GIL; no C++ static guard, which could deadlock
// against a thread waiting for the GIL) and kept for the process lifetime.
nb::handle elementwise_printer() {
  if (!refs.printer) {
    nb::object base = nb::module_::import_("sympy.printing.numpy").attr("SciPyPrinter");
    nb::dict ns;
    ns["_print_Min"] = nb::cpp_function([](nb::handle self, nb::handle expr) { return nested(self, expr, "minimum"); },
                                        nb::is_method(), nb::name("_print_Min"));
    ns["_print_Max"] = nb::cpp_function([](nb::handle self, nb::handle expr) { return nested(self, expr, "maximum"); },
                                        nb::is_method(), nb::name("_print_Max"));
    ns["__module__"] = "quorvel.core.hazard";
    nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    nb::object made = type("_ElementwisePrinter", nb::make_tuple(base), ns);
    if (!refs.printer) refs.printer = made.release();
  }
  return refs.printer;
}

// ---- the pipeline ----

nb::object load_sympy() { return nb::module_::import_("sympy"); }

bool mentions_t(nb::handle node) {
  nb::object it = checked(PyObject_GetIter(refs.walk(node).ptr()));
  while (nb::object item = nb::steal(PyIter_Next(it.ptr())))
    if (is_a(item, refs.Name) && id_is(item, "t")) return true;
  if (PyErr_Occurred()) throw nb::python_error();
  return false;
}

bool numeric_failure(nb::python_error& e) { return e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError); }

// The constant subtrees that hold no t and sit in a node that does, in the
// order of a walk; the first one whose numeric value fails on its own is
// refused.
void refuse_failing_constant(nb::handle node, nb::handle sp, nb::handle t, nb::handle modules) {
  if (!mentions_t(node)) {
    nb::object expr = build(node, sp, t);
    nb::object f = sp.attr("lambdify")(nb::tuple(), expr, "modules"_a = modules, "printer"_a = elementwise_printer());
    try {
      f();
    } catch (nb::python_error& e) {
      if (!numeric_failure(e)) throw;
      constant_refused(node);
    }
    return;
  }
  if (is_a(node, refs.Expression)) return refuse_failing_constant(node.attr("body"), sp, t, modules);
  if (is_a(node, refs.UnaryOp)) return refuse_failing_constant(node.attr("operand"), sp, t, modules);
  if (is_a(node, refs.BinOp)) {
    refuse_failing_constant(node.attr("left"), sp, t, modules);
    refuse_failing_constant(node.attr("right"), sp, t, modules);
    return;
  }
  if (is_a(node, refs.Call))
    for (nb::handle a : node.attr("args")) refuse_failing_constant(a, sp, t, modules);
}

// sympy keeps exact integers that numpy cannot take: one beyond the int64
// range as the argument of a function (cos(10**20) stays cos(100000000000000000000))
// or one beyond the double range in any arithmetic (exp(log(3)*8000 - 8788)
// becomes 3**8000*exp(-8788)). The numeric hazard is tried once at t = 1;
// such a failure is the constant-expression refusal, naming the first
// constant subtree that fails on its own, else the whole expression (sympy
// may have joined a constant with the terms in t).
void probe_numeric(nb::handle tree, nb::handle lam_scalar, nb::handle sp, nb::handle t, nb::handle modules) {
  try {
    // Quietly: the value itself (1/(t-1) is inf there) is not judged here.
    nb::object quiet = nb::module_::import_("numpy").attr("errstate")("all"_a = "ignore");
    quiet.attr("__enter__")();
    try {
      DoubleArray one(nb::make_tuple(1.0));
      lam_scalar(one.array);
    } catch (...) {
      quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
      throw;
    }
    quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
  } catch (nb::python_error& e) {
    if (!numeric_failure(e)) throw;
    refuse_failing_constant(tree, sp, t, modules);
    constant_refused(tree.attr("body"));
  }
}

std::size_t count_nodes(nb::handle tree) {
  std::size_t n = 0;
  nb::object it = checked(PyObject_GetIter(refs.walk(tree).ptr()));
  while (nb::object item = nb::steal(PyIter_Next(it.ptr()))) ++n;
  if (PyErr_Occurred()) throw nb::python_error();
  return n;
}

nb::object parse_text(nb::handle normalized) {
  try {
    return refs.parse(normalized, "mode"_a = "eval");
  } catch (nb::python_error& e) {
    // A syntax error (indentation errors included) or a text the parser
    // cannot take at all (a NUL character): refused with the line it failed on.
    if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
    nb::object token;
    if (e.matches(PyExc_SyntaxError)) {
      nb::object line = nb::getattr(e.value(), "text", nb::none());
      if (!line.is_none()) {
        line = nb::str(line).attr("strip")();
        if (nb::len(line) > 0) token = line;
      }
    }
    if (!token.is_valid()) token = normalized[nb::slice(0, 30, 1)];
    e01(token);
  }
}

}  // namespace

// ---- shared with the certification and the expression hazards ----

void e01(nb::handle token) {
  nb::object text = nb::borrow(refs.wl_permit).attr("format")("token"_a = token);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// The numeric hazard: sympy's lambdify of the built expression, taking any
// times and giving a new float64 array of their shape.
struct ExprHazard {
  nb::object lam_scalar;

  nb::object operator()(nb::handle x) const {
    nb::object arr = refs.asarray(x, "dtype"_a = refs.float64);
    nb::object out = refs.asarray(lam_scalar(arr));
    // A value with an imaginary part is no hazard rate: NaN, which the
    // validity gate refuses ("sqrt(-t)" is i sqrt(t) to sympy, whose real
    // part 0 once passed as a zero hazard). An exactly real complex value
    // keeps its real part.
    if (nb::cast<bool>(refs.iscomplexobj(out))) {
      nb::object real = out.attr("real");
      nb::object is_real = out.attr("imag").attr("__eq__")(0.0);
      out = refs.where(is_real, real, refs.nan);
    }
    out = refs.asarray(out, "dtype"_a = refs.float64);
    return refs.broadcast_to(out, arr.attr("shape")).attr("copy")();
  }

  // The value on the one-element array [x] (a quadrature's integrand).
  double at(double x) const {
    DoubleArray one(nb::make_tuple(x));
    nb::object direct = lam_scalar(one.array);
    // The usual answers, a float or a one-element float64 array, are read
    // as they are; anything else goes through the full conversion.
    if (PyFloat_Check(direct.ptr())) return PyFloat_AsDouble(direct.ptr());
    Py_buffer view;
    if (PyObject_GetBuffer(direct.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      const bool plain = view.format && std::string(view.format) == "d" && view.len == sizeof(double);
      const double v = plain ? *static_cast<const double*>(view.buf) : 0.0;
      PyBuffer_Release(&view);
      if (plain) return v;
    } else {
      PyErr_Clear();
    }
    DoubleArray out((*this)(one.array));
    return out.size == 1 ? out.data[0] : std::numeric_limits<double>::quiet_NaN();
  }
};

double eval_hazard_at(nb::handle lam_num, double x) { return nb::cast<const ExprHazard&>(lam_num).at(x); }

nb::tuple parse_hazard_expression(nb::handle text) {
  nb::object sp = load_sympy();
  nb::object s = nb::str(text);
  const Py_ssize_t length = PyUnicode_GetLength(s.ptr());
  if (length > 500) throw qcore::Refusal("core.hazard.expression_rejected_too_large", {static_cast<long long>(length)});
  nb::object normalized = normalize(s);
  nb::object tree = parse_text(normalized);
  try {
    wl_walk(tree);
  } catch (nb::python_error& e) {
    // A refused node nested hundreds deep is too deep to render back to
    // source: it is named by the start of the text instead.
    if (!e.matches(PyExc_RecursionError)) throw;
    e01(normalized[nb::slice(0, 30, 1)]);
  }
  const std::size_t n_nodes = count_nodes(tree);
  if (n_nodes > 60)
    throw qcore::Refusal("core.hazard.expression_rejected_too_large.2", {static_cast<long long>(n_nodes)});
  fold(tree);
  nb::tuple built = to_sympy(tree, sp);
  nb::object lam_sym = built[0], t_sym = built[1];
  nb::object modules = nb::make_tuple("scipy", "numpy");
  nb::object lam_scalar = sp.attr("lambdify")(t_sym, lam_sym, "modules"_a = modules, "printer"_a = elementwise_printer());
  probe_numeric(tree, lam_scalar, sp, t_sym, modules);
  nb::object lam_num = nb::cast(ExprHazard{lam_scalar});
  return nb::make_tuple(lam_sym, t_sym, lam_num);
}

void register_expr(nb::module_& m) {
  refs.module = m;
  nb::module_ ast = nb::module_::import_("ast");
  auto keep = [](nb::object o) { return o.release(); };
  refs.parse = keep(ast.attr("parse"));
  refs.unparse = keep(ast.attr("unparse"));
  refs.walk = keep(ast.attr("walk"));
  refs.Expression = keep(ast.attr("Expression"));
  refs.BinOp = keep(ast.attr("BinOp"));
  refs.UnaryOp = keep(ast.attr("UnaryOp"));
  refs.Constant = keep(ast.attr("Constant"));
  refs.Name = keep(ast.attr("Name"));
  refs.Call = keep(ast.attr("Call"));
  refs.Add = keep(ast.attr("Add"));
  refs.Sub = keep(ast.attr("Sub"));
  refs.Mult = keep(ast.attr("Mult"));
  refs.Div = keep(ast.attr("Div"));
  refs.Pow = keep(ast.attr("Pow"));
  refs.USub = keep(ast.attr("USub"));
  refs.UAdd = keep(ast.attr("UAdd"));
  refs.re_sub = keep(nb::module_::import_("re").attr("sub"));
  refs.fraction = keep(nb::module_::import_("fractions").attr("Fraction"));
  nb::module_ np = nb::module_::import_("numpy");
  refs.asarray = keep(np.attr("asarray"));
  refs.broadcast_to = keep(np.attr("broadcast_to"));
  refs.float64 = keep(np.attr("float64"));
  refs.iscomplexobj = keep(np.attr("iscomplexobj"));
  refs.where = keep(np.attr("where"));
  refs.nan = keep(np.attr("nan"));
  refs.strip_star = keep(nb::cpp_function(
      [](nb::handle match) -> nb::object {
        nb::object whole = match.attr("group")(0);
        if (!match.attr("group")("qv_run").is_none()) return whole;
        return nb::str(whole.attr("rstrip")()) + nb::str("*");
      },
      nb::name("_strip_star"),
      "The matched number, its trailing blanks removed, and '*'; a skipped digit run unchanged."));

  nb::list funcs;
  for (const char* f : kFuncs) funcs.append(f);
  m.attr("_WL_FUNCS") = nb::tuple(funcs);
  nb::object permit = qb::tx("core.hazard.expression_rejected_token_is");
  m.attr("_WL_PERMIT") = permit;
  refs.wl_permit = permit.release();
  m.attr("_NUM_LIT") = kNumLit;
  nb::object keyword = qb::tx("core.hazard.t_if_else_lambda");
  m.attr("_KEYWORD") = keyword;
  refs.keyword = keyword.release();

  nb::class_<ExprHazard>(m, "_ExpressionHazard",
                         "Numeric hazard rate of a parsed expression: lam_num(x) gives lambda at the times x.")
      .def("__call__", &ExprHazard::operator(), "x"_a.none(),
           nb::sig("def __call__(self, x: float | numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
           "lambda at the times x, as a new writable float64 array of x's shape (0-d for a number).")
      .def_prop_ro(
          "lam_scalar", [](const ExprHazard& h) { return h.lam_scalar; },
          "The function sympy's lambdify made of the expression.");

  m.def("_e01", [](nb::handle token) { e01(token); }, "token"_a.none(),
        "Raise the whitelist's refusal naming token.");
  m.def("_wl_walk", &wl_walk, "node"_a.none(),
        "Check a parsed expression tree against the whitelist; raise the refusal of the first offending node.");
  m.def("_fold_gate", &fold_gate, "node"_a.none(),
        "Evaluate the constant subtrees in double precision: (has_t, value), or the constant-expression refusal.");
  m.def("_to_sympy", &to_sympy, "node"_a.none(), "sp"_a.none(),
        "Build the sympy expression of a checked tree node by node: (expression, t).");
  m.def("normalize_expression", &normalize, "text"_a.none(), nb::sig("def normalize_expression(text: str) -> str"),
        R"doc(Rewrite a hand-typed hazard expression into the permitted syntax.

Implicit products after a number or a closing parenthesis ("3t",
"2(t+1)", "(t+1)(t+2)", "2 t"), the signs x, /, minus, the superscripts
2 and 3, "^" and the root sign followed by "(" become Python operators.
The text is only rewritten, never evaluated, and never refused.

Parameters
----------
text : str
    The expression as typed (any value is read in its text form).

Returns
-------
str
    The rewritten text.
)doc");
  m.def("parse_hazard_expression", &parse_hazard_expression, "text"_a.none(),
        nb::sig("def parse_hazard_expression(text: str) -> tuple[sympy.Expr, sympy.Symbol, collections.abc.Callable[..., "
                "numpy.typing.NDArray[numpy.float64]]]"),
        R"(Turn a typed hazard rate lambda(t) into a symbolic and a numeric hazard.

The security pipeline, in this order: at most 500 characters;
normalisation; parsing into a syntax tree (nothing is evaluated); the
whitelist (t, pi, e, int and float numbers, + - * / **, exp, log, sqrt,
sin, cos of one argument, min, max of two); at most 60 tree nodes;
every constant subexpression finite, real and at most 1e300 in
magnitude, and no power whose exact value would be huge; then the sympy
expression is built node by node (decimals as exact rationals) and made
numeric with sympy's lambdify, and that function is tried once at t = 1:
an exact number that numpy cannot evaluate (an integer beyond its range)
is refused as a bad constant.

Parameters
----------
text : str
    The hazard rate as typed, a function of the time t.

Returns
-------
tuple
    ``(lam_sym, t_sym, lam_num)``: the sympy expression, its time symbol
    (positive) and the numeric hazard, which takes any times and returns
    a new float64 array of their shape (values that are not finite are
    returned as they are; a value with an imaginary part is NaN).

Raises
------
ValueError
    A text too long, that does not parse, uses anything outside the
    whitelist, has too many nodes, or holds a bad constant.
ImportError
    sympy cannot be loaded.
)");
}

}  // namespace hazard_bind
