// The polynomial layer of quorvel.core.hazard: parse_poly and its helpers,
// HazardSystem and solve_hazard_system. Texts are read with Python's own
// regular expressions and fraction literals (so digits and white space are
// Unicode-aware exactly as Python's are); the exact arithmetic and the
// figures are C++ (qcore/hazard/poly.hpp).
#include <cmath>
#include <optional>
#include <string>

#include "bind/records.hpp"
#include "qcore/hazard/poly.hpp"
#include "quorvel/core/hazard_bind.hpp"

namespace nb = nanobind;
namespace hz = qcore::hazard;
using namespace nb::literals;

namespace {

// The term pattern, matched against one whole part of the text.
constexpr const char* kTermPattern = R"(^\s*([+-]?\s*\d*\.?\d*(?:/\d+)?)\s*\*?\s*(t(?:\^(\d+))?)?\s*$)";
// The same language with the same groups, written with possessive runs: the
// pattern above retries every split of a run of blanks or digits between its
// neighbouring quantifiers (minutes on a few thousand characters that do not
// match). No piece after a run can start with what the run takes, so taking
// each run whole never loses a match; this is the form that is matched.
constexpr const char* kTermScan = R"(^\s*+([+-]?\s*+\d*+\.?\d*+(?:/\d++)?)\s*+\*?\s*+(t(?:\^(\d++))?)?\s*+$)";
// The longest text read, as the expression pipeline's limit.
constexpr Py_ssize_t kMaxText = 500;
// Splits the text into parts: an optional single sign and a run of non-signs.
constexpr const char* kPartPattern = "[+-]?[^+-]+";

// A plain handle owns no reference. register_poly stores each object with release(), so its count
// is never given back: the objects outlive every call, and no static destructor touches Python
// after the interpreter has shut down.
struct Refs {
  nb::handle term, parts, fraction, rational;
};
// Filled once while the module is imported; kept for the process lifetime.
Refs refs;

std::string tname(nb::handle h) { return nb::type_name(h.type()).c_str(); }

// Goes through base 16 text because Python converts an int to hex in linear time and without the
// digit limit it puts on decimal text, so an integer of any size gets through. PyNumber_Index also
// admits objects that define __index__ and raises TypeError for the others.
hz::BigInt big_from_py(nb::handle v) {
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  nb::object s = nb::steal(PyNumber_ToBase(idx.ptr(), 16));  // "0x1f" or "-0x1f"
  if (!s.is_valid()) throw nb::python_error();
  std::string str = nb::cast<std::string>(s);
  const bool negative = !str.empty() && str[0] == '-';
  // The prefix is two characters, or three with the sign: -31 arrives as "-0x1f", the cut at 3
  // leaves "1f", and the sign is passed on separately.
  return hz::from_hex(str.substr(negative ? 3 : 2), negative);
}

// The reverse of big_from_py, again in base 16. The sign is put on afterwards by negation, so the
// digits from to_hex have to be those of the magnitude alone.
nb::object py_from_big(const hz::BigInt& v) {
  const std::string digits = hz::to_hex(v);
  nb::object r = nb::steal(PyLong_FromString(digits.c_str(), nullptr, 16));
  if (!r.is_valid()) throw nb::python_error();
  if (v.sign() < 0) r = nb::steal(PyNumber_Negative(r.ptr()));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

// Calls Python's Fraction with two ints, so the caller gets a genuine fractions.Fraction. It needs
// refs.fraction, which is there only once register_poly has run.
nb::object fraction_to_py(const hz::Rational& q) { return refs.fraction(py_from_big(q.num()), py_from_big(q.den())); }

// A coefficient: an int, a fractions.Fraction (any numbers.Rational) or a
// finite float (numpy's floating scalars too), each read as its exact value.
hz::Rational rational_from_py(nb::handle c) {
  // Tested first so that a large int is never squeezed through a double. A bool is an int subclass
  // and reads as 0 or 1.
  if (PyLong_Check(c.ptr())) return hz::Rational(big_from_py(c));
  if (PyFloat_Check(c.ptr()) || (qb::is_real(c) && !qb::is_int(c))) {
    // A NaN or an infinity has no exact value (no integer ratio).
    const double v = qb::to_real(c, "coefficient");
    // This has to come before as_integer_ratio, which raises Python's own errors for a NaN or an
    // infinity instead of this named refusal.
    if (!std::isfinite(v)) throw qcore::Refusal("core.hazard.coefficient_not_finite", {v});
    // The ratio is that of the stored binary value: the float 0.1 becomes
    // 3602879701896397/36028797018963968, not 1/10. A caller who wants 1/10 passes a Fraction or
    // types the text "0.1", which parse reads as a decimal.
    nb::object ratio = c.attr("as_integer_ratio")();
    return hz::Rational(big_from_py(ratio[0]), big_from_py(ratio[1]));
  }
  // The abstract class admits other rational types besides Fraction, as long as they give
  // numerator and denominator. A result of -1 means the check itself raised, and that Python error
  // is passed on.
  const int r = PyObject_IsInstance(c.ptr(), refs.rational.ptr());
  if (r < 0) throw nb::python_error();
  if (r == 1) return hz::Rational(big_from_py(c.attr("numerator")), big_from_py(c.attr("denominator")));
  throw qcore::TypeError("coefficients must be rational numbers (int or fractions.Fraction), not " + tname(c));
}

// A str is a sequence too, so it is turned away first; otherwise the caller would hear about one
// character of it and not about the wrong argument.
hz::Poly poly_from_py(nb::handle coeffs) {
  if (PyUnicode_Check(coeffs.ptr()))
    throw qcore::TypeError("coeffs must be a list of rational numbers, not str");
  nb::object seq = qb::stable_items(coeffs, "coeffs must be a list of rational numbers");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  // These are borrowed pointers into seq, so seq has to stay alive until the loop is done.
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  hz::Poly p;
  p.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) p.push_back(rational_from_py(items[i]));
  return p;
}

nb::list poly_to_py(const hz::Poly& p) {
  nb::list out;
  for (const auto& q : p) out.append(fraction_to_py(q));
  return out;
}

// The power digits of a term (any Unicode decimal digits, leading zeros
// allowed), or -1 when the power lies above the bound.
long long read_power(nb::handle digits) {
  // The digits come from a \d group, so each character has a decimal value from 0 to 9. Checking
  // the bound after every digit keeps v small: hundreds of digits cannot overflow it, while "007"
  // still gives 7.
  const Py_ssize_t n = PyUnicode_GetLength(digits.ptr());
  long long v = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int d = Py_UNICODE_TODECIMAL(PyUnicode_ReadChar(digits.ptr(), i));
    v = v * 10 + d;
    if (v > hz::kMaxPower) return -1;
  }
  return v;
}

// Cleans the text, cuts it into signed parts, turns each part into a coefficient and a power, and
// leaves the adding up to collect_terms. The first part that is no term ends the whole parse, so
// no partial polynomial is ever returned.
hz::Poly parse(nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) throw qcore::TypeError("text must be a str, not " + tname(text));
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  // Measured on the text as given, before blanks are removed, so 600 spaces are refused as too
  // long and not as empty.
  if (length > kMaxText) throw qcore::Refusal("core.hazard.expression_rejected_too_large", {static_cast<long long>(length)});
  // Only the plain space is removed here. Tabs and other white space stay in and are left to the
  // \s pieces of the term pattern.
  nb::object s = text.attr("replace")(" ", "").attr("replace")("\u2212", "-");
  if (PyUnicode_GetLength(s.ptr()) == 0) throw qcore::Refusal("core.hazard.empty_hazard_expression");
  nb::list parts;
  // Each part keeps its own sign: "2t^2+t-3" gives "2t^2", "+t" and "-3". Exponent notation is
  // therefore not read: "1e-5" falls into "1e" and "-5", and "1e" matches no term.
  for (nb::handle mt : refs.parts.attr("finditer")(s)) parts.append(mt.attr("group")(0));
  if (nb::len(parts) == 0) throw qcore::ValueError("the hazard text holds no term, only signs");

  std::vector<hz::Term> terms;
  for (nb::handle part : parts) {
    nb::object mt = refs.term.attr("match")(part);
    if (mt.is_none()) hazard_bind::refuse("core.hazard.is_not_a_polynomial", {part});
    nb::object g1 = mt.attr("group")(1), tfac = mt.attr("group")(2);
    // Every piece of the pattern is optional, so a lone tab or "*" matches with neither a number
    // nor a t. Without this test such a part would go on to be read as the coefficient 1.
    if (PyUnicode_GetLength(g1.attr("strip")("+- ").ptr()) == 0 && tfac.is_none())
      hazard_bind::refuse("core.hazard.is_not_a_polynomial", {part});
    nb::object c = g1.attr("replace")(" ", "");
    hz::Term term;
    // A missing number means one: "t" and "+t" leave "" and "+", which give 1, and "-t" leaves
    // "-", which gives -1.
    auto is = [&c](const char* v) { return PyUnicode_CompareWithASCIIString(c.ptr(), v) == 0; };
    if (is("") || is("+"))
      term.coef = hz::Rational(hz::BigInt(1));
    else if (is("-"))
      term.coef = hz::Rational(hz::BigInt(-1));
    else
      try {
        // Decimals stay exact here: "1.5" is 3/2. The pattern is looser than Fraction's grammar,
        // so "." and "1.5/2" get this far and end in Fraction's ValueError, which the handler
        // below lets through.
        term.coef = rational_from_py(refs.fraction(c));  // Fraction's own grammar and errors
      } catch (nb::python_error& e) {
        // A zero denominator (1/0) is text that is no term, like the others.
        if (!e.matches(PyExc_ZeroDivisionError)) throw;
        hazard_bind::refuse("core.hazard.is_not_a_polynomial", {part});
      }
    if (tfac.is_none()) {
      term.power = 0;
    } else {
      nb::object digits = mt.attr("group")(3);
      // A bare t has no digits and is the first power, while "t^0" is a constant. read_power
      // answers -1 only for a power above the bound, which the next line refuses.
      term.power = digits.is_none() ? 1 : read_power(digits);
      if (term.power < 0) hazard_bind::refuse("core.hazard.is_not_a_polynomial", {part});
    }
    terms.push_back(std::move(term));
  }
  // Signs can be judged only after like powers are added: "3t-t" holds a negative term, but its
  // sum is 2t.
  return hz::collect_terms(terms);
}

// ---- HazardSystem ----

struct SystemData {
  // The C++ side of HazardSystem. In a parallel system h_series and formula stay empty, because
  // solve_hazard_system fills them for series only.
  std::string structure;
  std::vector<hz::Poly> lambdas;
  hz::Poly h_series;
  std::string formula;
  double mttf = 0.0, b10 = 0.0, median = 0.0;
};

}  // namespace

namespace qb {
// These specialisations must be declared before system_record uses qb::member on fields of these
// types, which is why the unnamed namespace is closed above and opened again below.
template <>
struct Convert<hz::Poly> {
  static nb::object to(const hz::Poly& p) { return poly_to_py(p); }
  static hz::Poly from(nb::handle h, const char*) { return poly_from_py(h); }
};
template <>
struct Convert<std::vector<hz::Poly>> {
  static nb::object to(const std::vector<hz::Poly>& v) {
    nb::list out;
    for (const auto& p : v) out.append(poly_to_py(p));
    return out;
  }
  static std::vector<hz::Poly> from(nb::handle h, const char*) {
    nb::object seq = qb::stable_items(h, "lambdas must be a list of coefficient lists");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<hz::Poly> out;
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(poly_from_py(items[i]));
    return out;
  }
};
}  // namespace qb

namespace {

// One shared record: register_poly uses it to define the Python class and solve_hazard_system to
// build instances, so the class has to be defined before a result can be returned.
qb::Record<SystemData>& system_record() {
  static qb::Record<SystemData> rec("HazardSystem", {
                                                        qb::member("structure", &SystemData::structure),
                                                        qb::member("lambdas", &SystemData::lambdas),
                                                        qb::member("h_series", &SystemData::h_series,
                                                                   qb::list_default()),
                                                        qb::member("formula", &SystemData::formula, qb::dflt("")),
                                                        qb::member("mttf", &SystemData::mttf, qb::dflt(0.0)),
                                                        qb::member("b10", &SystemData::b10, qb::dflt(0.0)),
                                                        qb::member("median", &SystemData::median, qb::dflt(0.0)),
                                                    });
  return rec;
}

using hazard_bind::is_text;

// Builds a new PolySystem from the attributes on each call. The stored h_series, formula and
// figures play no part, so they do not follow a later change to lambdas.
double system_reliability(nb::handle self, nb::handle t) {
  const double x = qb::to_real(t, "t");
  const bool series = is_text(self.attr("structure"), "series");
  // These rates do not pass through parse, so negative ones can arrive: with the single rate [-1]
  // at t = 1000, H is -1000 and exp(1000) is past the doubles. Building the system stands in the
  // same try, so an overflow there ends in the same refusal.
  std::vector<hz::Poly> lambdas = qb::Convert<std::vector<hz::Poly>>::from(self.attr("lambdas"), "lambdas");
  try {
    return hz::PolySystem(series, lambdas).reliability(x);
  } catch (const qcore::OverflowError&) {
    // exp(-H) past the doubles: H far below 0, rates that are no hazard rates
    throw qcore::Refusal("core.hazard.system_reliability_out_of_range", {x});
  }
}

// Checks the arguments, parses every text, keeps the exact series results, and only then goes over
// to doubles for the three figures. Any failure raises before a record is made.
nb::object solve_hazard_system(nb::handle lam_texts, nb::handle structure) {
  const bool series = is_text(structure, "series");
  if (!series && !is_text(structure, "parallel")) throw qcore::Refusal("core.hazard.structure_must_be_series");
  if (PyUnicode_Check(lam_texts.ptr())) throw qcore::TypeError("lam_texts must be a list of texts, not str");
  nb::object seq = qb::stable_items(lam_texts, "lam_texts must be a list of texts");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  if (n == 0) throw qcore::Refusal("core.hazard.need_at_least_one");
  SystemData d;
  d.structure = series ? "series" : "parallel";
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) d.lambdas.push_back(parse(items[i]));
  if (series) {
    // In series the cumulative hazards add: the rates "2t" and "3" give H(t) = t^2 + 3t. This
    // stays in fractions and is not affected by the rounding of the figures.
    d.h_series = hz::series_cumulative(d.lambdas);
    // The looked-up text is the front of the formula and the "))" here closes it, so that text has
    // to leave two brackets open.
    d.formula = nb::cast<std::string>(qb::tx("core.hazard.r_sys_t_exp")) + hz::text(d.h_series) + "))";
  }
  // An optional lets the system be constructed inside the try and still be used after it.
  std::optional<hz::PolySystem> sys;
  try {
    sys.emplace(series, d.lambdas);
  } catch (const qcore::OverflowError&) {
    // The figures are doubles: an integrated coefficient past them (a rate
    // of 1e330) is refused by name, not with Python's bare words of a division.
    for (const hz::Poly& lam : d.lambdas) {
      // Integrates again in exact form to find the first coefficient that does not fit. The power
      // reported is that of the integral: a constant rate of 1e330 is named with k = 1.
      const hz::Poly in = hz::integrate(lam);
      for (std::size_t k = 0; k < in.size(); ++k) {
        try {
          hz::to_double(in[k]);
        } catch (const qcore::OverflowError&) {
          hazard_bind::raise_as(PyExc_ValueError, "core.hazard.coefficient_beyond_floats",
                                {nb::int_(k), fraction_to_py(in[k])});
        }
      }
    }
    // Reached when each integrated coefficient fits a double by itself; the first overflow error
    // then goes on unchanged.
    throw;
  }
  const hz::SystemFigures f = hz::system_figures(*sys);
  d.mttf = f.mttf;
  d.b10 = f.b10;
  d.median = f.median;
  return system_record().to_py(d);
}

// Each coefficient rounded once to a double, then the sum in increasing
// power. A coefficient or a power of t past the doubles is the documented
// OverflowError, in words that name what overflowed.
double poly_eval(nb::handle coeffs, nb::handle t) {
  // The coefficients are read before t, so when both are bad the error is about the coefficients.
  const hz::Poly p = poly_from_py(coeffs);
  const double x = qb::to_real(t, "t");
  std::vector<double> c;
  c.reserve(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    try {
      c.push_back(hz::to_double(p[k]));
    } catch (const qcore::OverflowError&) {
      hazard_bind::raise_as(PyExc_OverflowError, "core.hazard.coefficient_beyond_floats",
                            {nb::int_(k), fraction_to_py(p[k])});
    }
  }
  try {
    return hz::eval_doubles(c, x);
  } catch (const qcore::OverflowError&) {
    // Looks for the lowest power that is no longer finite, for the message: with t = 1e200, powers
    // 0 and 1 are finite and t^2 is not, so k stops at 2.
    std::size_t k = 0;
    while (k < c.size() && std::isfinite(std::pow(x, static_cast<double>(k)))) ++k;
    hazard_bind::raise_as(PyExc_OverflowError, "core.hazard.power_of_t_beyond_floats", {nb::float_(x), nb::int_(k)});
  }
}

}  // namespace

namespace hazard_bind {

void register_poly(nb::module_& m) {
  nb::module_ re = nb::module_::import_("re");
  nb::object term = re.attr("compile")(kTermPattern);
  // Published for Python callers only; parse matches with refs.term, compiled from the possessive
  // form on the next line. Both patterns must keep the same language and group numbers, so a
  // change to one has to be made in the other.
  m.attr("_TERM") = term;
  // Possessive quantifiers need the re module of Python 3.11 or later; an older one raises here
  // and the import fails.
  refs.term = nb::object(re.attr("compile")(kTermScan)).release();
  refs.parts = re.attr("compile")(kPartPattern).release();
  refs.fraction = nb::object(nb::module_::import_("fractions").attr("Fraction")).release();
  refs.rational = nb::object(nb::module_::import_("numbers").attr("Rational")).release();

  // none() lets None through to parse, whose own TypeError then names the type received. The other
  // arguments marked this way likewise reach the checks in this code.
  m.def("parse_poly", [](nb::handle text) { return poly_to_py(parse(text)); }, "text"_a.none(),
        nb::sig("def parse_poly(text: str) -> list[fractions.Fraction]"),
        R"(Read a hazard rate typed as a polynomial in t into exact coefficients.

Terms such as ``2t^2``, ``+t``, ``3/4t``, ``0.5`` or ``1.5*t^3`` are joined
by ``+`` or ``-`` (spaces are ignored; the minus sign U+2212 reads as ``-``).
Like powers add up, wherever they stand. Nothing in the text is evaluated.

Parameters
----------
text : str
    The hazard rate lambda(t), t in the caller's time unit.

Returns
-------
list of fractions.Fraction
    Entry k is the coefficient of t**k, up to the highest power named (a
    power named whose terms cancel keeps its zero entry).

Raises
------
ValueError
    A text longer than 500 characters; an empty text; a part that is not
    a term (also a power above 1000, or a zero denominator as in 1/0);
    a hazard that is identically zero or has a negative coefficient; a
    text of signs only; a coefficient that is no rational number.
)");
  // Entry k moves to k+1 and is divided by k+1: [3, 2], which is 3 + 2t, gives [0, 3, 1]. The
  // input is not checked as a hazard rate, so negative and all-zero lists are accepted.
  m.def("integrate_poly", [](nb::handle coeffs) { return poly_to_py(hz::integrate(poly_from_py(coeffs))); },
        "coeffs"_a.none(), nb::sig("def integrate_poly(coeffs: collections.abc.Sequence[int | fractions.Fraction]) -> list[fractions.Fraction]"),
        R"(Integrate a polynomial exactly from 0 to t.

Parameters
----------
coeffs : sequence of int or fractions.Fraction
    Coefficients by power (entry k multiplies t**k).

Returns
-------
list of fractions.Fraction
    The coefficients of the integral: one entry more, entry 0 zero
    (``[]`` gives ``[0]``).

Raises
------
TypeError
    A coefficient that is not a rational number.
)");
  m.def("poly_eval", &poly_eval,
        "coeffs"_a.none(), "t"_a.none(), nb::sig("def poly_eval(coeffs: collections.abc.Sequence[int | fractions.Fraction], t: float) -> float"),
        R"(Evaluate a polynomial at t in double precision.

Each coefficient is rounded once to the nearest double, multiplied by
t**k and the terms are added in increasing power.

Parameters
----------
coeffs : sequence of int or fractions.Fraction
    Coefficients by power.
t : float
    The time, in the unit of the coefficients.

Returns
-------
float
    The value (0.0 for an empty list).

Raises
------
TypeError
    A coefficient that is not a rational number, or a t that is no number.
OverflowError
    A coefficient or a power of t too large for a float.
)");
  // The list runs from the lowest power and the text from the highest: the example in the
  // docstring comes from [0, 13, 3/2, 7/6].
  m.def("poly_text", [](nb::handle coeffs) { return hz::text(poly_from_py(coeffs)); }, "coeffs"_a.none(),
        nb::sig("def poly_text(coeffs: collections.abc.Sequence[int | fractions.Fraction]) -> str"),
        R"(Print a polynomial exactly, highest power first.

Parameters
----------
coeffs : sequence of int or fractions.Fraction
    Coefficients by power.

Returns
-------
str
    For example ``(7/6)t^3 + (3/2)t^2 + 13t``; zero entries are left out
    and an all-zero list gives the empty text.

Raises
------
TypeError
    A coefficient that is not a rational number.
)");

  nb::object cls = system_record().define(m);
  cls.attr("__doc__") = R"(A series or parallel system of polynomial hazard rates.

Parameters
----------
structure : str
    "series" or "parallel".
lambdas : list of list of fractions.Fraction
    Each component's hazard-rate coefficients, in input order.
h_series : list of fractions.Fraction
    Series only: the exact cumulative hazard H(t) of the system, by power.
formula : str
    Series only: the printable system reliability formula.
mttf : float
    Mean time to failure.
b10 : float
    Time at which the system reliability is 0.9.
median : float
    Time at which the system reliability is 0.5.
)";
  // A free function attached to the finished class; self arrives as an ordinary Python object,
  // which is why system_reliability reads its fields by attribute name.
  qb::add_method(cls, "reliability", &system_reliability, "t"_a.none(), nb::sig("def reliability(self, t: float) -> float"),
                 R"(System reliability at time t.

Reads ``structure`` and ``lambdas`` at every call: exp(-sum H_i(t)) in
series, 1 - prod(1 - exp(-H_i(t))) otherwise.

Parameters
----------
t : float
    The time.

Returns
-------
float
    R(t).

Raises
------
OverflowError
    When exp(-H) overflows (a negative time) or a power of t does.
)");
  m.def("solve_hazard_system", &solve_hazard_system, "lam_texts"_a.none(), "structure"_a.none() = "series",
        nb::sig("def solve_hazard_system(lam_texts: collections.abc.Sequence[str], structure: str = 'series') -> "
                "quorvel.core.hazard.HazardSystem"),
        R"(Solve a series or parallel system of polynomial hazard rates.

Parameters
----------
lam_texts : list of str
    One hazard-rate text per component (see ``parse_poly``).
structure : str, default "series"
    "series" or "parallel".

Returns
-------
HazardSystem
    The parsed rates; in series the exact cumulative hazard and formula;
    B10 and median by Brent's method on [1e-12, 1e6], or where the system
    reliability crosses 0.9 or 0.5 outside it on that bracket moved an
    octave at a time to the crossing (+inf where the reliability stays above
    the level at every float, 0 where it is below it at the smallest); MTTF
    by quadrature over [0, inf). When the median lies outside 2**-10 ..
    2**12 all three are taken on the curve's own time scale (t = s u, s the
    power of two nearest the median), so that rates of 1e-9 and of 1e9 per
    hour get their 1/rate.

Raises
------
ValueError
    An unknown structure, no component, a refused hazard text (one longer
    than 500 characters among them), or an integrated coefficient beyond
    the range of floats.
RuntimeError
    The root finder did not converge.
)");
}

}  // namespace hazard_bind
