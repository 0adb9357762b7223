// HazardObject: a life law on a declared domain [0, T_max], from a hazard-rate
// function _lam and a cumulative-hazard function _H installed by a
// constructor, with its domain rule, inversion, sampling, the identity step
// shared by the constructors, the validity gate with its preview figures, and
// the simulation-only repairable-intensity block.
//
// The class is a plain Python class (instances have a __dict__, so a
// constructor can install any callable and later constructors can add fields
// of their own) whose methods are C++. Installed functions built in C++ (the
// laws of qcore/hazard) are recognised and evaluated without a Python call;
// any other callable is called with numpy arrays.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "bind/diagram.hpp"
#include "bind/records.hpp"
#include "qcore/interrupt.hpp"
#include "bind/pyrefs.hpp"
#include "qcore/numerics/pyformat.hpp"
#include "quorvel/core/hazard_bind.hpp"

namespace nb = nanobind;
namespace hz = qcore::hazard;
using namespace nb::literals;

namespace hazard_bind {

namespace {

// As these handles hold released references, nothing is freed at exit. Code that reads them, such
// as DoubleArray::empty_like or object_class, needs register_object to have run first.
struct Refs {
  nb::handle asarray, atleast_1d, empty, empty_like, exp, expm1, float64, staticmethod, classmethod;
  nb::handle cls, refuse_fn;
};
// Filled once while the module is imported; kept for the process lifetime.
Refs refs;

// Passed to the refusal as the offending time when domain meets a NaN, since its running minimum
// and maximum leave NaN out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One view of a law: kind picks which of its functions is evaluated, and several curves can share
// one law. Installed looks for this type to evaluate a function without a Python call.
struct Curve {
  std::shared_ptr<const hz::Law> law;
  CurveKind kind = CurveKind::hazard;
  bool at_least_1d = false;  // a 0-d input gives a one-element array
  // Writes n values to out, which the caller must have sized. It uses no Python object itself,
  // which is what lets Hinv run it with the GIL released.
  void eval(const double* t, double* out, std::size_t n) const {
    switch (kind) {
      case CurveKind::cumulative:
        law->cumulative(t, out, n);
        break;
      case CurveKind::reliability:
        law->reliability(t, out, n);
        break;
      case CurveKind::hazard:
      default:
        law->hazard(t, out, n);
    }
  }
};

std::string tname(nb::handle h) { return nb::type_name(h.type()).c_str(); }

// Goes through the number protocol, so it works alike for an array and for the numpy scalar that
// np.exp or np.expm1 returns for 0-d input.
nb::object negative(nb::handle h) {
  nb::object r = nb::steal(PyNumber_Negative(h.ptr()));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

// The truth test can run Python code and fail; -1 is passed on as the pending error instead of
// counting as true.
bool truthy(nb::handle h) {
  const int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// str(h) if h else "", for a label; an array (whose truth has no single
// answer) is no label.
nb::object text_or_empty(nb::handle h, const char* what) {
  const int array = PyObject_IsInstance(h.ptr(), qb::pyrefs().np_ndarray.ptr());
  if (array < 0) throw nb::python_error();
  if (array == 1) throw qcore::TypeError(std::string(what) + " must be a str, not numpy.ndarray");
  // None, 0 and an empty text all end as "", while 42 becomes "42".
  if (!truthy(h)) return nb::str("");
  return nb::str(h);
}

// An installed function (_lam, _H or _R) of an object.
class Installed {
 public:
  // A missing attribute and one still at init's None are treated alike. A repairable-intensity
  // block passes this test, because its installed function exists and refuses when called.
  Installed(nb::handle self, const char* name) : f_(nb::getattr(self, name, nb::none())), name_(name) {
    if (f_.is_none())
      throw qcore::TypeError(std::string("this HazardObject has no ") + name +
                             " function: build it with one of the HazardObject constructors");
    // curve_ points into the Python object that f_ holds, so it stays valid as long as this
    // Installed does.
    if (nb::isinstance<Curve>(f_)) curve_ = &nb::cast<const Curve&>(f_);
  }
  bool native() const { return curve_ != nullptr; }
  // The law behind an installed function built in C++, else nullptr.
  const hz::Law* law() const { return curve_ ? curve_->law.get() : nullptr; }
  // Goes through Python even for a Curve, so its __call__ decides the shape of the result,
  // including the one-element form for a single time.
  nb::object operator()(nb::handle x) const { return f_(x); }

  // Values at one time: the function on a one-element array, element 0.
  double at(double t) const {
    double out = 0.0;
    if (curve_) {
      // A Curve is evaluated directly on the address of t, with no array made. The domain rule is
      // not applied on this path or the one below; callers that need it must run domain first.
      curve_->eval(&t, &out, 1);
      return out;
    }
    // An installed Python function is written for arrays, so a single time is wrapped in a
    // one-element array and the answer is read back from element 0.
    DoubleArray a(nb::make_tuple(t));
    nb::object r = f_(a.array);
    return qb::to_real(r[0], name_);
  }

  std::vector<double> on(const std::vector<double>& t) const {
    std::vector<double> out(t.size());
    if (curve_) {
      curve_->eval(t.data(), out.data(), t.size());
      return out;
    }
    nb::object arr = refs.empty(t.size(), "dtype"_a = refs.float64);
    // The times are written through a.data and a.array is what gets passed on, so the function
    // sees the filled buffer even if the conversion made a new array.
    DoubleArray a(arr);
    std::copy(t.begin(), t.end(), a.data);
    DoubleArray r(f_(a.array));
    // A function that returns one constant for the whole grid gives a single value, which is
    // refused here. Without this test, the copy below would fill just part of out, or write past
    // its end for a longer result.
    if (r.size != t.size())
      throw qcore::ValueError(std::string("the installed ") + name_ + " function returned " + std::to_string(r.size) +
                              " values for " + std::to_string(t.size()) + " times");
    std::copy(r.data, r.data + r.size, out.begin());
    return out;
  }

  // The returned function keeps a pointer to this Installed, so it must not be used after the
  // Installed is gone.
  hz::ScalarFn scalar() const {
    return [this](double t) { return at(t); };
  }

 private:
  nb::object f_;
  const char* name_;
  const Curve* curve_ = nullptr;
};

double T_max_of(nb::handle self) { return qb::to_real(self.attr("T_max"), "T_max"); }

// ---- domain rule ----

nb::object domain(nb::handle self, nb::handle x) {
  // Converts the times once and hands back the float64 array, so the evaluations that follow work
  // on exactly the values that were checked.
  DoubleArray a(x);
  // An empty input passes without any check, since there is no time to refuse.
  if (a.size == 0) return a.array;
  bool has_nan = false;
  // Starting from +inf and -inf lets the first number set both ends. If all times are NaN they
  // stay that way, but has_nan then leads to a refusal before they are compared.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t i = 0; i < a.size; ++i) {
    const double v = a.data[i];
    if (std::isnan(v)) {
      has_nan = true;
      continue;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // init does not set _beyond, so an object without it reads as None here and skips the table
  // rule.
  nb::object beyond = nb::getattr(self, "_beyond", nb::none());
  if (is_text(beyond, "REFUSE")) {
    const double tab_end = qb::to_real(self.attr("_tab_end"), "_tab_end");
    // Tested before T_max, so a time past both ends is reported against the end of the table. A
    // NaN is left to the refusal further down.
    if (!has_nan && hi > tab_end * hz::kEndTolerance) throw qcore::Refusal("core.hazard.t_g_is_beyond", {hi, tab_end});
  }
  const double T = T_max_of(self);
  // A NaN time is outside every domain.
  if (has_nan) throw qcore::Refusal("core.hazard.t_g_is_beyond.2", {kNaN, T});
  // The tolerance applies at the right end alone; any time below 0 is refused, though -0.0 passes.
  // On [0, 1000], the times -1 and 2000 are refused naming 2000, and -1 by itself is refused
  // naming -1.
  if (lo < 0.0 || hi > T * hz::kEndTolerance) throw qcore::Refusal("core.hazard.t_g_is_beyond.2", {hi > T ? hi : lo, T});
  return a.array;
}

// ---- evaluations ----

nb::object lam(nb::handle self, nb::handle t) {
  // The installed function receives the converted array, not t itself. A time accepted through the
  // end tolerance still reaches it slightly above T_max.
  nb::object x = domain(self, t);
  return Installed(self, "_lam")(x);
}

nb::object H(nb::handle self, nb::handle t) {
  nb::object x = domain(self, t);
  return Installed(self, "_H")(x);
}

nb::object R(nb::handle self, nb::handle t) {
  // init sets no _R, so just the constructors that install one take this path; the others fall
  // through to exp(-H).
  nb::object direct = nb::getattr(self, "_R", nb::none());
  if (!direct.is_none()) {
    nb::object x = domain(self, t);
    return direct(x);
  }
  // numpy returns a float64 scalar, not a 0-d array, when exp is given a 0-d array, so a single
  // time gives a scalar on this path.
  return refs.exp(negative(H(self, t)));
}

// expm1 keeps the digits of a small H: for H = 1e-20 it gives 1e-20, where 1 - exp(-H) would round
// to 0. It goes through H even when the object has its own _R.
nb::object F(nb::handle self, nb::handle t) { return negative(refs.expm1(negative(H(self, t)))); }

// Both functions see the same checked array, and the product is elementwise. Where lam gives a
// one-element array for a single time and H a 0-d one, broadcasting makes the result one-element.
// An installed _R is not used here.
nb::object density(nb::handle self, nb::handle t) {
  nb::object x = domain(self, t);
  nb::object l = Installed(self, "_lam")(x);
  nb::object h = Installed(self, "_H")(x);
  nb::object e = refs.exp(negative(h));
  nb::object r = nb::steal(PyNumber_Multiply(l.ptr(), e.ptr()));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

double reliability(nb::handle self, nb::handle t) {
  const double x = qb::to_real(t, "t");
  // The time is wrapped in a one-element array so that r[0] works whichever path R takes.
  nb::object r = R(self, DoubleArray(nb::make_tuple(x)).array);
  return qb::to_real(r[0], "R");
}

// ---- inversion and sampling ----

nb::object Hinv(nb::handle self, nb::handle x) {
  // x holds hazard values, not times, so the domain rule does not apply to it.
  DoubleArray a(x, "x");
  const bool scalar = nb::cast<int>(a.array.attr("ndim")) == 0;
  Installed Hf(self, "_H");
  const double T = T_max_of(self);
  // H(T_max) is computed once and passed to each inversion, which uses it to recognise values that
  // are not reached within the domain.
  const double h_top = Hf.at(T);
  DoubleArray out = DoubleArray::empty_like(a);
  const hz::ScalarFn h = Hf.scalar();
  auto run = [&] {
    qcore::InterruptCheck check(1);
    for (std::size_t i = 0; i < a.size; ++i) {
      check.poll();
      out.data[i] = hz::invert_cumulative(h, a.data[i], T, h_top);
    }
  };
  // The GIL can be dropped just for a law built in C++; any other function is a Python call and
  // needs it. A single value is handled with the GIL held. The arrays a and out stay referenced by
  // this frame, so their buffers outlive the loop.
  if (Hf.native() && a.size > 1) {
    nb::gil_scoped_release release;
    run();
  } else {
    run();
  }
  // A 0-d input has exactly one element, so reading index 0 is valid.
  if (scalar) return nb::float_(out.data[0]);
  return out.array;
}

// The one-value form of Hinv, without arrays. Sampling uses it, and so does the gate, so it may
// rely on T_max and _H but not on any preview figure.
double Hinv_one(nb::handle self, double v) {
  Installed Hf(self, "_H");
  const double T = T_max_of(self);
  const double h_top = Hf.at(T);
  return hz::invert_cumulative(Hf.scalar(), v, T, h_top);
}

double u_gate(nb::handle u) {
  const double v = qb::to_real(u, "u");
  // Both ends are allowed, and a NaN is refused because it fails both comparisons.
  if (!(0.0 <= v && v <= 1.0)) throw qcore::Refusal("core.hazard.sample_u_requires_u", {v});
  return v;
}

// For a constant rate of 0.01 and u = 0.5, x is 0.6931 and the life is about 69.3, or inf if T_max
// is smaller than that. u = 0 gives x = inf, so the life is inf; u = 1 gives x = 0, so the life is
// 0.
double sample(nb::handle self, nb::handle u) {
  const double v = u_gate(u);
  return Hinv_one(self, -std::log(v));
}

// With a constant rate of 0.01, age 100 and u = 0.5, H(age) is 1, x is 1.6931, and the failure
// time is about 169.3. u = 1 leads back to the age itself where H is strictly rising.
double conditional_sample(nb::handle self, nb::handle u, nb::handle age) {
  const double v = u_gate(u);
  const double a = qb::to_real(age, "age");
  // Needed because Installed::at evaluates without a domain check; the returned array is not used.
  domain(self, DoubleArray(nb::make_tuple(a)).array);
  const double h = Installed(self, "_H").at(a);
  return Hinv_one(self, h - std::log(v));
}

nb::object label(nb::handle self) {
  nb::object name = self.attr("name");
  return qb::tx("core.hazard.hazard_model").attr("format")(truthy(name) ? name : nb::str("block"));
}

// ---- construction ----

void init(nb::handle self) {
  // The names _R, _beyond and _inputs are left unset, so their readers fetch them with a default.
  // The preview figures are absent as well until gate_and_derive stores them.
  nb::setattr(self, "mode", nb::str(""));
  nb::setattr(self, "tag", nb::str(""));
  nb::setattr(self, "T_max", nb::float_(0.0));
  nb::setattr(self, "name", nb::str(""));
  nb::setattr(self, "unit", nb::str(""));
  nb::setattr(self, "provenance", nb::str(""));
  nb::setattr(self, "uncertainty", nb::none());
  nb::setattr(self, "simulation_only", nb::bool_(false));
  nb::setattr(self, "lam0_divergent", nb::bool_(false));
  nb::setattr(self, "sym_H", nb::none());
  // A fresh list for each object; a list shared through the class would mix the cautions of
  // different laws.
  nb::setattr(self, "warnings", nb::list());
  nb::setattr(self, "_breaks", nb::tuple());
  // While these are None, an evaluation that reaches Installed fails with the message about using
  // a constructor.
  nb::setattr(self, "_lam", nb::none());
  nb::setattr(self, "_H", nb::none());
}

nb::object repairable_intensity(nb::handle expression_text, nb::handle T_max, nb::handle name, nb::handle unit,
                                nb::handle provenance, nb::handle uncertainty) {
  nb::object obj = new_object(refs.cls);
  // T_max is checked here although the law is never evaluated, because domain still reads it.
  ident(obj, nb::str("repairable_intensity"), T_max, name, unit, provenance, uncertainty);
  // Kept as stored (the text form, T_max as a float), so that pickling and
  // copying rebuild it whatever object the text was given as.
  nb::object text = nb::str(expression_text);
  {
    nb::dict kw;
    kw["name"] = name, kw["unit"] = unit, kw["provenance"] = provenance, kw["uncertainty"] = uncertainty;
    remember_inputs(obj, "repairable_intensity", nb::make_tuple(text, obj.attr("T_max")), kw);
  }
  nb::setattr(obj, "simulation_only", nb::bool_(true));
  nb::setattr(obj, "_expr_text", text);
  // R, F, f, Hinv and the samplers all reach _lam or _H, so two refusing functions cover them, as
  // no _R is installed. A time outside the domain is refused by domain first. As the gate is
  // skipped, the preview figures do not exist on such a block.
  nb::setattr(obj, "_lam", refs.refuse_fn);
  nb::setattr(obj, "_H", refs.refuse_fn);
  nb::setattr(obj, "tag", nb::str("\u2014"));
  return obj;
}

}  // namespace

// Joins the messages of all failed checks, one per line, into a single ValueError. It does not
// return, so callers test for an empty list first.
void raise_lines(const std::vector<hz::CheckLine>& lines) {
  nb::list texts;
  for (const auto& l : lines) {
    if (l.ranged)
      texts.append(qb::tx("core.hazard.block_rejected_fails_for").attr("format")(qb::tx(l.key), l.lo, l.hi));
    else
      texts.append(qb::tx(l.key));
  }
  nb::object text = nb::str("\n").attr("join")(texts);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// ---- shared with the constructors ----

DoubleArray::DoubleArray(nb::handle x, const char* what) {
  array = qb::real_array(x, what);
  Py_buffer view;
  // The request fails for memory that is not C-contiguous, so a flat index i can be used for any
  // number of dimensions. The element type is not checked here; the cast to double relies on
  // real_array.
  if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) throw nb::python_error();
  data = static_cast<double*>(view.buf);
  // view.len counts bytes: a 2 by 3 array has 48, so size is 6.
  size = static_cast<std::size_t>(view.len) / sizeof(double);
  // The array is held for as long as this view: its data cannot move.
  PyBuffer_Release(&view);
}

// The contents are uninitialised, so callers must write every element. Order "C" is forced because
// numpy would otherwise follow the layout of the input, while the constructor asks for a
// C-contiguous buffer.
DoubleArray DoubleArray::empty_like(const DoubleArray& like) {
  return DoubleArray(refs.empty_like(like.array, "dtype"_a = refs.float64, "order"_a = "C"));
}

// The two-way form, for a hazard or a cumulative curve that keeps the shape of its input.
nb::object make_curve(std::shared_ptr<const hz::Law> law, bool cumulative) {
  return nb::cast(Curve{std::move(law), cumulative ? CurveKind::cumulative : CurveKind::hazard, false});
}

nb::object make_curve(std::shared_ptr<const hz::Law> law, CurveKind kind, bool at_least_1d) {
  return nb::cast(Curve{std::move(law), kind, at_least_1d});
}

// Calling the class runs init, so each field has its default before a constructor starts to fill
// the object.
nb::object new_object(nb::handle cls) { return cls(); }

nb::object materialize(nb::handle arg) {
  // True for iterators such as generators, which can be read once. A list or tuple is not an
  // iterator and comes back as the same object, not a copy.
  if (PyIter_Check(arg.ptr())) return nb::list(arg);
  return nb::borrow(arg);
}

// The kept tuple has the form (constructor name, args, kwargs), which reduce passes on unchanged
// as the arguments of _rebuild.
void remember_inputs(nb::handle obj, const char* constructor, nb::tuple args, nb::dict kwargs) {
  nb::object deepcopy = nb::module_::import_("copy").attr("deepcopy");
  nb::dict kw;
  for (auto [k, v] : kwargs) {
    // identity fields as given (the uncertainty may be any object)
    kw[k] = v;
  }
  // The positional arguments are deep-copied, so a params dict that the caller changes later does
  // not change what a rebuild gives.
  nb::setattr(obj, "_inputs", nb::make_tuple(nb::str(constructor), deepcopy(args), kw));
}

namespace {
// pickle, copy and deepcopy: the constructor called again with the inputs
// it was given. An expression is rebuilt without certification; its tag, its
// closed form and its cautions come back as they were.
nb::object reduce(nb::handle self) {
  nb::object inputs = nb::getattr(self, "_inputs", nb::none());
  // Reached by an object made with a plain HazardObject() call, which has no constructor inputs to
  // repeat.
  if (inputs.is_none())
    throw qcore::TypeError("this HazardObject was not built by one of its constructors and cannot be pickled or copied");
  nb::dict state;
  state["tag"] = self.attr("tag");
  state["sym_H"] = self.attr("sym_H");
  // Copied into a new list so that a shallow copy of the object does not share its cautions. The
  // state replaces the fields the rebuilt object made for itself, so its cautions are not doubled.
  state["warnings"] = nb::list(self.attr("warnings"));
  return nb::make_tuple(nb::getattr(nb::module_::import_("quorvel.core.hazard"), "_rebuild"), inputs, state);
}

nb::object rebuild(nb::handle constructor, nb::handle args, nb::handle kwargs) {
  // copy.copy hands over the very dict stored in _inputs, so it is copied here before sym_mode is
  // added; otherwise the source object's inputs would change.
  nb::dict kw;
  kw.update(kwargs);
  if (nb::str(constructor).equal(nb::str("expression"))) kw["sym_mode"] = "off";
  // The stored name is looked up on the class, so renaming a constructor would break existing
  // pickles. Calling it repeats its checks, including the gate where it runs one.
  nb::object ctor = nb::getattr(refs.cls, nb::str(constructor));
  return ctor(*nb::tuple(args), **kw);
}
}  // namespace

// Null until register_object has created the class, so the other constructors must be registered
// after it.
nb::handle object_class() { return refs.cls; }

// Stores nothing until T_max has passed all tests. A T_max of 1e-303 gives steps of 6.25e-308 and
// passes; 1e-304 gives 6.25e-309, below the smallest normal double of about 2.2e-308, and is
// refused.
void ident(nb::handle obj, nb::handle mode, nb::handle T_max, nb::handle name, nb::handle unit, nb::handle provenance,
           nb::handle uncertainty) {
  double T = 0.0;
  try {
    T = qb::to_real(T_max, "T_max");
  } catch (const qcore::TypeError&) {
    throw qcore::Refusal("core.hazard.t_max_must_be");
  } catch (nb::python_error& e) {
    // A value of the wrong type and a text that is no number both become the T_max refusal; other
    // Python errors go on unchanged.
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) throw qcore::Refusal("core.hazard.t_max_must_be");
    throw;
  }
  // An unbounded or NaN domain cannot be scanned.
  if (!(T > 0.0) || !std::isfinite(T)) throw qcore::Refusal("core.hazard.t_max_must_be");
  // The validity scan and the knots of an expression split [0, T_max] into
  // 16000 steps, each of which must be a normal double for the points to be
  // distinct.
  if (T / 16000.0 < std::numeric_limits<double>::min())
    throw qcore::Refusal("core.hazard.t_max_too_small", {T, 16000.0 * std::numeric_limits<double>::min()});
  nb::setattr(obj, "mode", mode);
  nb::setattr(obj, "T_max", nb::float_(T));
  nb::setattr(obj, "name", text_or_empty(name, "name"));
  nb::setattr(obj, "unit", text_or_empty(unit, "unit"));
  nb::setattr(obj, "provenance", text_or_empty(provenance, "provenance"));
  nb::setattr(obj, "uncertainty", uncertainty);
}

// The law is sampled on a grid and checked first; the preview figures are computed after that,
// since inversion and integration rely on a well-behaved H. Needs T_max, _breaks, _lam and _H on
// the object. A second call would append the same caution again.
void gate_and_derive(nb::handle self) {
  const double T = T_max_of(self);
  std::vector<double> breaks;
  for (nb::handle b : self.attr("_breaks")) breaks.push_back(qb::to_real(b, "_breaks"));
  const std::vector<double> grid = hz::scan_grid(T, breaks);

  Installed lamf(self, "_lam"), Hf(self, "_H");
  // Both functions are sampled on the same grid, so the checks can compare them point by point.
  const std::vector<double> lam_g = lamf.on(grid);
  const std::vector<double> H_g = Hf.on(grid);
  const double h0 = Hf.at(0.0);

  bool divergent = false;
  std::vector<hz::CheckLine> lines = hz::rate_checks(grid, lam_g, H_g, h0, divergent);
  // The flag is set to true but not cleared, so a value that a constructor has already set stays.
  if (divergent) nb::setattr(self, "lam0_divergent", nb::bool_(true));
  if (!lines.empty()) raise_lines(lines);
  // Runs just when the rate checks found nothing, so one error does not mix the two groups of
  // messages.
  lines = hz::cumulative_checks(grid, H_g, h0);
  if (!lines.empty()) raise_lines(lines);

  const double lam0 = lamf.at(0.0);
  const double lamT = lamf.at(T);
  // The two constants are -ln 0.9 and ln 2, the cumulative hazards at which R is 0.9 and 0.5. With
  // H(T_max) = 0.5, R ends near 0.607, so b10 is finite and the median is inf.
  const double b10 = Hinv_one(self, 0.10536051565782628);
  const double median = Hinv_one(self, 0.6931471805599453);
  const double h_top = Hf.at(T);
  const std::vector<double> cuts = hz::scale_cuts(Hf.scalar(), T, h_top, median);
  // Must be read before the cuts are added: afterwards breaks could be non-empty for a smooth law,
  // which would then be integrated by the piecewise method.
  const bool own_breaks = !breaks.empty();
  if (!cuts.empty()) {
    breaks.insert(breaks.end(), cuts.begin(), cuts.end());
    // The cuts are appended after the law's own breaks and may fall between them, so the merged
    // list has to be put in order again.
    std::sort(breaks.begin(), breaks.end());
  }
  // A law built in C++ with breaks (a table, segments) is smooth between
  // them: integrated piece by piece in linear time, without the GIL; other
  // laws by QUADPACK with the breaks as break points. Both take the curve's
  // own scale as cuts where it is over far inside the domain.
  double mttf = 0.0;
  if (const hz::Law* law = Hf.law(); law && own_breaks) {
    // Released for this integral alone; the scope ends before the attributes are stored, which
    // needs the GIL.
    nb::gil_scoped_release release;
    mttf = hz::piecewise_mttf(*law, T, breaks);
  } else {
    // only the integral's value is used: QUADPACK's warnings (roundoff near
    // the tolerance of 1e-13) are not the caller's
    qb::QuadWarningsSilenced quiet(true);
    mttf = hz::preview_mttf(Hf.scalar(), T, breaks, median);
  }
  const double r_at_tmax = std::exp(-h_top);
  nb::setattr(self, "lam0", nb::float_(lam0));
  nb::setattr(self, "lamT", nb::float_(lamT));
  nb::setattr(self, "mttf", nb::float_(mttf));
  nb::setattr(self, "b10", nb::float_(b10));
  nb::setattr(self, "median", nb::float_(median));
  nb::setattr(self, "r_at_tmax", nb::float_(r_at_tmax));
  // The integral for the mean life stops at T_max, so a law with reliability left there is missing
  // its tail. For a constant rate of 0.01, T_max 1000 leaves about 4.5e-5 and no caution, while
  // T_max 500 leaves about 0.0067 and gets one.
  if (r_at_tmax > 1e-4) {
    nb::object text = qb::tx("core.hazard.mttf_integrates_r_on")
                           .attr("format")(r_at_tmax, qcore::num::decimals_apart(r_at_tmax, 4));
    text = text.attr("replace")(qb::tx("core.hazard.the_for_domain"), qb::tx("core.hazard.the_domain"));
    self.attr("warnings").attr("append")(text);
  }
}

namespace {
// Wrapped in staticmethod so that a call through an instance does not pass the instance as first
// argument. Needs refs.staticmethod to be filled.
template <class F, class... Extra>
void add_static(nb::handle cls, const char* name, F&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
  nb::setattr(cls, name, refs.staticmethod(fn));
}
}  // namespace

// The order matters: the handles are filled first, since add_static and the curves use them, and
// the class is created before any method is attached to it.
void register_object(nb::module_& m) {
  nb::module_ np = nb::module_::import_("numpy");
  refs.asarray = nb::object(np.attr("asarray")).release();
  refs.atleast_1d = nb::object(np.attr("atleast_1d")).release();
  refs.empty = nb::object(np.attr("empty")).release();
  refs.empty_like = nb::object(np.attr("empty_like")).release();
  refs.exp = nb::object(np.attr("exp")).release();
  refs.expm1 = nb::object(np.attr("expm1")).release();
  refs.float64 = nb::object(np.attr("float64")).release();
  nb::module_ builtins = nb::module_::import_("builtins");
  refs.staticmethod = nb::object(builtins.attr("staticmethod")).release();
  refs.classmethod = nb::object(builtins.attr("classmethod")).release();

  nb::class_<Curve>(m, "_HazardCurve",
                    "Hazard rate or cumulative hazard of a law built in C++, callable on an array of times.")
      .def(
          "__call__",
          [](const Curve& c, nb::handle t) {
            DoubleArray in(t);
            // Applies to curves made with at_least_1d, where a single time then gives a
            // one-element array. No domain check happens in this call; the methods of HazardObject
            // run domain first.
            if (c.at_least_1d) in = DoubleArray(refs.atleast_1d(in.array));
            DoubleArray out = DoubleArray::empty_like(in);
            c.eval(in.data, out.data, in.size);
            return out.array;
          },
          "t"_a.none(), "Values at the times t (any shape), as a new float64 array of the same shape.");

  // Takes any arguments, so whatever way the installed function is called, the answer is the
  // refusal and not a complaint about the signature.
  nb::object refuse_fn = nb::cpp_function(
      [](nb::args, nb::kwargs) -> nb::object { throw qcore::Refusal("core.hazard.repairable_intensity_blocks_are"); },
      nb::name("_repairable_refuse"),
      "Installed law of a repairable-intensity block: refuses every evaluation.");
  m.attr("_repairable_refuse") = refuse_fn;
  // The module attribute holds its own reference, so releasing this one keeps the function alive
  // for the handle too.
  refs.refuse_fn = refuse_fn.release();

  nb::dict ns;
  ns["__module__"] = "quorvel.core.hazard";
  ns["__qualname__"] = "HazardObject";
  ns["__doc__"] = R"(A life law on a declared domain [0, T_max], defined by its hazard rate.

Built by the constructors (``named``, ``expression``, ``piecewise``,
``tabulated``, ``repairable_intensity``), never changed afterwards. Every evaluation is
refused outside the domain (with a relative tolerance of 1e-12 at T_max);
the inverse cumulative hazard is a Brent search on H.

Attributes
----------
mode : str
    The constructor that built the object.
tag : str
    "\u2014" for every object but an expression hazard.
T_max : float
    Right end of the domain, in the law's time unit.
name, unit, provenance : str
    Identity fields, for display.
uncertainty : object
    Stored unchanged.
simulation_only : bool
    True only for repairable-intensity blocks.
lam0_divergent : bool
    The hazard rate grows without bound at t = 0.
sym_H : str or None
    A certified closed form of H, for display.
warnings : list of str
    Cautions that did not stop the construction.
lam0, lamT, mttf, b10, median, r_at_tmax : float
    Preview figures, set by the validity gate: the hazard rate at 0 and at
    T_max, the mean life over the domain, the times at which R falls to 0.9
    and 0.5 (inf when it does not within the domain) and R(T_max).
)";
  // The instance fields, declared for type checkers: the stub writer turns
  // these annotations into attribute declarations of the class.
  nb::dict ann;
  // Annotations only describe the fields; they neither create nor check them.
  for (const char* f : {"mode", "tag", "name", "unit", "provenance"}) ann[f] = "str";
  ann["T_max"] = "float";
  ann["uncertainty"] = "object";
  ann["simulation_only"] = "bool";
  ann["lam0_divergent"] = "bool";
  ann["sym_H"] = "str | None";
  ann["warnings"] = "list[str]";
  for (const char* f : {"lam0", "lamT", "mttf", "b10", "median", "r_at_tmax"}) ann[f] = "float";
  ns["__annotations__"] = ann;
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  nb::object base = nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  // type() copies the namespace, so ns must be complete by now; what comes later is set on the
  // class itself.
  nb::object cls = type("HazardObject", nb::make_tuple(base), ns);
  m.attr("HazardObject") = cls;
  // The extra reference belongs to the handle, which outlives the local cls.
  refs.cls = cls.inc_ref();

  qb::add_method(cls, "__init__", &init, nb::sig("def __init__(self) -> None"),
                 "Set every field to its default; the constructors fill the object.");
  qb::add_method(cls, "__reduce__", &reduce, nb::sig("def __reduce__(self) -> tuple[typing.Any, ...]"),
                 R"(Pickle and copy support: the constructor and the inputs that built the object.

Returns
-------
tuple
    (rebuild function, (constructor name, arguments, keyword arguments),
    state); unpickling calls the constructor again and restores the tag, the
    closed form and the cautions.

Raises
------
TypeError
    An object that no constructor built.
)");
  m.def("_rebuild_object", &rebuild, "constructor"_a, "args"_a, "kwargs"_a,
        "A HazardObject built again by its constructor from the inputs kept with it (for pickling).");
  // pickle finds a rebuild function by its module and name, which a compiled
  // function does not support: a plain Python function hands over to it.
  nb::dict ns_rebuild;
  // A function defined by exec takes its __module__ from this name, and that is where pickle will
  // look for _rebuild.
  ns_rebuild["__name__"] = "quorvel.core.hazard";
  // _rebuild finds this name in its globals when it is called, so the dict must hold the compiled
  // function.
  ns_rebuild["_rebuild_object"] = m.attr("_rebuild_object");
  nb::module_::import_("builtins").attr("exec")(
      "def _rebuild(constructor, args, kwargs):\n"
      "    \"\"\"A HazardObject built again by its constructor (the target of pickling).\"\"\"\n"
      "    return _rebuild_object(constructor, args, kwargs)\n",
      ns_rebuild);
  m.attr("_rebuild") = ns_rebuild["_rebuild"];
  qb::add_method(cls, "lam", &lam, "t"_a.none(), nb::sig("def lam(self, t: float | numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
                 R"(Hazard rate at t.

Parameters
----------
t : float or array_like
    Times in [0, T_max].

Returns
-------
numpy.ndarray
    lambda(t), of the shape of t (0-d for a number).

Raises
------
ValueError
    A time outside the domain or beyond the table, NaN included.
)");
  qb::add_method(cls, "H", &H, "t"_a.none(), nb::sig("def H(self, t: float | numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
                 R"(Cumulative hazard at t.

Parameters
----------
t : float or array_like
    Times in [0, T_max].

Returns
-------
numpy.ndarray
    H(t), of the shape of t.

Raises
------
ValueError
    A time outside the domain or beyond the table, NaN included.
)");
  qb::add_method(cls, "R", &R, "t"_a.none(), nb::sig("def R(self, t: float | numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
                 R"(Reliability at t: exp(-H(t)), or the law's own R where it has one.

Parameters
----------
t : float or array_like
    Times in [0, T_max].

Returns
-------
numpy.ndarray or numpy.float64
    R(t), of the shape of t.

Raises
------
ValueError
    A time outside the domain or beyond the table.
)");
  qb::add_method(cls, "F", &F, "t"_a.none(), nb::sig("def F(self, t: float | numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
                 R"(Unreliability at t, computed as -expm1(-H(t)).

Parameters
----------
t : float or array_like
    Times in [0, T_max].

Returns
-------
numpy.ndarray or numpy.float64
    F(t), of the shape of t.

Raises
------
ValueError
    A time outside the domain or beyond the table.
)");
  qb::add_method(cls, "f", &density, "t"_a.none(), nb::sig("def f(self, t: float | numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
                 R"(Density at t: lambda(t) * exp(-H(t)).

Parameters
----------
t : float or array_like
    Times in [0, T_max].

Returns
-------
numpy.ndarray or numpy.float64
    f(t), of the shape of t, per unit of time.

Raises
------
ValueError
    A time outside the domain or beyond the table.
)");
  qb::add_method(cls, "Hinv", &Hinv, "x"_a.none(), nb::sig("def Hinv(self, x: float | numpy.typing.ArrayLike) -> float | numpy.typing.NDArray[numpy.float64]"),
                 R"(Inverse cumulative hazard: the time at which H reaches x.

Parameters
----------
x : float or array_like
    Cumulative hazard values.

Returns
-------
float or numpy.ndarray
    0.0 for x <= 0, inf for x above H(T_max), else the root of H(t) = x
    in [0, T_max]; a float for a number, else an array of x's shape.

Raises
------
ValueError
    A NaN value, or a residual |H(t) - x| above 1e-12 * max(1, x) (H not
    continuous there). Where Brent's search does not settle within 100
    iterations (H flat to rounding), bisection finishes it.
)");
  qb::add_method(cls, "sample", &sample, "u"_a.none(), nb::sig("def sample(self, u: float) -> float"),
                 R"(A life from a uniform number: Hinv(-ln u).

Parameters
----------
u : float
    A number in [0, 1] drawn by the caller.

Returns
-------
float
    The life (inf for u = 0, 0.0 for u = 1).

Raises
------
ValueError
    u outside [0, 1] or NaN.
)");
  qb::add_method(cls, "conditional_sample", &conditional_sample, "u"_a.none(), "age"_a.none(),
                 nb::sig("def conditional_sample(self, u: float, age: float) -> float"),
                 R"(The failure time of a unit that has survived to age: Hinv(H(age) - ln u).

Parameters
----------
u : float
    A number in [0, 1] drawn by the caller.
age : float
    The age reached, in [0, T_max].

Returns
-------
float
    The failure time counted from 0 (not the remaining life).

Raises
------
ValueError
    u outside [0, 1] or NaN (checked first), an age outside the domain.
)");
  qb::add_method(cls, "reliability", &reliability, "t"_a.none(), nb::sig("def reliability(self, t: float) -> float"),
                 R"(Reliability at one time, as a float.

Parameters
----------
t : float
    A time in [0, T_max].

Returns
-------
float
    R(t).

Raises
------
ValueError
    A time outside the domain.
)");
  qb::add_method(cls, "label", &label, nb::sig("def label(self) -> str"), R"(Display text of the law.

Returns
-------
str
    The catalogue's hazard-model label with the name, or "block".
)");
  qb::add_method(cls, "_domain", &domain, "x"_a.none(), "The times as a float64 array, after the domain rule.");
  // Callable from Python as well, on an object whose domain, breaks and two functions are already
  // set.
  qb::add_method(cls, "_gate_and_derive", &gate_and_derive,
                 "Scan the law on its grid, refuse it or set the preview figures.");
  add_static(cls, "_u_gate", &u_gate, "u"_a.none(), "u as a float after checking 0 <= u <= 1.");
  add_static(cls, "_ident", &ident, "obj"_a.none(), "mode"_a.none(), "T_max"_a.none(), "name"_a.none(),
             "unit"_a.none(), "provenance"_a.none(), "uncertainty"_a.none(),
             "Check T_max and store the identity fields of a new object.");
  // Registered as a static method with no cls argument, so it builds a HazardObject even when
  // called on a subclass.
  add_static(cls, "repairable_intensity", &repairable_intensity, "expression_text"_a.none(), "T_max"_a.none(),
             nb::kw_only(), "name"_a.none() = "", "unit"_a.none() = "", "provenance"_a.none() = "",
             "uncertainty"_a.none() = nb::none(),
             nb::sig("def repairable_intensity(expression_text: object, T_max: float, *, name: str = '', unit: str = "
                     "'', provenance: str = '', uncertainty: object = None) -> quorvel.core.hazard.HazardObject"),
             R"(A simulation-only block recording the failure intensity of a repairable item.

The intensity text is stored as given (never parsed); every evaluation
of the law is refused. No validity gate runs.

Parameters
----------
expression_text : str
    The intensity, as typed (any value is stored in its text form).
T_max : float
    End of the domain, > 0 and finite.
name, unit, provenance : str, keyword-only
    Identity fields, for display.
uncertainty : object, keyword-only
    Stored unchanged.

Returns
-------
HazardObject
    mode "repairable_intensity", simulation_only True.

Raises
------
ValueError
    T_max not a finite number > 0.
)");
}

}  // namespace hazard_bind
