// Expression hazards and the certification of their closed-form cumulative
// hazard.
//
// The numbers of an expression hazard always come from the numeric route:
// the hazard rate integrated cell by cell on 2001 knots (QUADPACK; cells
// that do not resolve the curve halved) and carried between them by a cubic
// Hermite spline whose slopes are the hazard rates at the knots. A closed
// form of H, found by sympy, is display text only: it is accepted when it
// agrees with the numeric knots everywhere, and
// that check runs in a child interpreter under two time boxes (start-up,
// then certification), so that an integration or simplification that runs
// away can be cut off. The child is a fresh interpreter started on a module
// of this package (quorvel/core/_hazard_child.py), never a copy of the
// caller's program; its body is a plain module function (PyMethodDef), found
// there by its module and name.
#include <array>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <string>
#include <unistd.h>

#include "bind/diagram.hpp"
#include "qcore/hazard/laws.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/quad.hpp"
#include "quorvel/core/hazard_bind.hpp"

namespace nb = nanobind;
namespace hz = qcore::hazard;
using namespace nb::literals;

namespace hazard_bind {

namespace {

struct Refs {
  nb::handle module, monotonic;
};
// Filled once while the module is imported; kept for the process lifetime.
Refs refs;

constexpr std::size_t kKnots = 2001;
// The child's address space may grow by this much beyond what it holds once
// its libraries are loaded.
constexpr unsigned long long kChildMemory = 2ULL << 30;

nb::object py_float(nb::handle v) {
  nb::object r = nb::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), v.ptr()));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

double as_double(nb::handle v) { return nb::cast<double>(py_float(v)); }

bool is_exit_request(nb::python_error& e) {
  return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

nb::object numpy() { return nb::module_::import_("numpy"); }

nb::object to_array(const std::vector<double>& v) {
  nb::object arr = numpy().attr("empty")(v.size(), "dtype"_a = "float64");
  DoubleArray a(arr);
  std::copy(v.begin(), v.end(), a.data);
  return arr;
}

std::vector<double> values_on(nb::handle fn, const std::vector<double>& t) {
  DoubleArray out(fn(to_array(t)));
  return std::vector<double>(out.data, out.data + out.size);
}

// The cumulative hazard at the knots: the integral of lambda over each cell
// (QUADPACK, tolerances 1e-12, 50 subintervals), accumulated from 0.
std::vector<double> cumulative_knots(nb::handle lam_num, const std::vector<double>& g) {
  qcore::num::QuadOptions opt;
  opt.epsabs = 1e-12;
  opt.epsrel = 1e-12;
  opt.limit = 50;
  auto integrand = [&](double x) { return eval_hazard_at(lam_num, x); };
  std::vector<double> hk(g.size(), 0.0);
  qcore::InterruptCheck check(1);
  for (std::size_t i = 1; i < g.size(); ++i) {
    check.poll();
    hk[i] = hk[i - 1] + qcore::num::quad(integrand, g[i - 1], g[i], opt).value;
  }
  return hk;
}

// Knots added where the equal cells do not resolve the curve. The spline's
// slope at a quarter of a cell (9/8 of the cell's mean rate, 3/16 of the
// rate at its start, less 5/16 of the rate at its end; its midpoint slope
// would be exact for a quartic H) is set against the rate there: a cell where
// the two differ by more than 1e-6 over the cell's width (in H, so in R's
// relative digits), while R at its start is still above e^-40, is halved (the
// half's H by the same quadrature, its rate at the new knot) until every cell
// agrees. On a domain far longer than the curve the whole descent of R fell
// in one or two cells, which the spline cannot follow (a rate of 1e-9 t^3 on
// [0, 1e6] read a mean life 73 % long; on [0, 1e8] R was refused as rising);
// where the cells resolve it nothing is added. A halving stops at
// neighbouring doubles.
void refine_knots(nb::handle lam_num, std::vector<double>& g, std::vector<double>& hk, std::vector<double>& lam) {
  constexpr double kTol = 1e-6, kTail = 40.0;
  auto quarter = [](double a, double b) { return a + (b - a) / 4.0; };
  auto unresolved = [&](double a, double b, double ha, double hb, double la, double lb, double lq) {
    const double w = b - a, mid = a + w / 2.0;
    if (!(ha < kTail && a < mid && mid < b)) return false;
    const double slope = 1.125 * (hb - ha) / w + 0.1875 * la - 0.3125 * lb;
    const double miss = w * std::fabs(slope - lq);
    return std::isfinite(miss) && miss > kTol;
  };
  std::vector<double> quarters(g.size() - 1);
  for (std::size_t i = 1; i < g.size(); ++i) quarters[i - 1] = quarter(g[i - 1], g[i]);
  const std::vector<double> lam_quarter = values_on(lam_num, quarters);
  bool any = false;
  for (std::size_t i = 1; i < g.size() && !any; ++i)
    any = unresolved(g[i - 1], g[i], hk[i - 1], hk[i], lam[i - 1], lam[i], lam_quarter[i - 1]);
  if (!any) return;
  std::vector<double> ng{g[0]}, nh{hk[0]}, nl{lam[0]};
  qcore::InterruptCheck check(1);
  for (std::size_t i = 1; i < g.size(); ++i) {
    // the cell's right end waits on a stack, with the rate at a quarter of
    // the cell it closes, while its left parts are halved
    std::vector<std::array<double, 4>> pending{{g[i], hk[i], lam[i], lam_quarter[i - 1]}};
    while (!pending.empty()) {
      check.poll();
      const std::array<double, 4> right = pending.back();
      const double a = ng.back(), ha = nh.back();
      if (!unresolved(a, right[0], ha, right[1], nl.back(), right[2], right[3])) {
        ng.push_back(right[0]);
        nh.push_back(right[1]);
        nl.push_back(right[2]);
        pending.pop_back();
        if (!pending.empty()) {
          // the next cell's rate at its quarter: the cells above were halved
          std::array<double, 4>& next = pending.back();
          next[3] = values_on(lam_num, {quarter(right[0], next[0])})[0];
        }
        continue;
      }
      const double mid = a + (right[0] - a) / 2.0;
      const std::vector<double> part = cumulative_knots(lam_num, {a, mid});
      const std::vector<double> rates = values_on(lam_num, {mid, quarter(a, mid)});
      pending.push_back({mid, ha + part[1], rates[0], rates[1]});
    }
  }
  g.swap(ng);
  hk.swap(nh);
  lam.swap(nl);
}

// ---- the certification ----

// The closed form's verdict, steps after the numeric knots: any error but an
// exit request answers "NUMERIC".
bool closed_form_agrees(nb::handle sp, nb::handle lam_sym, nb::handle t_sym, const std::vector<double>& g,
                        const std::vector<double>& hk) {
  try {
    nb::object h = sp.attr("integrate")(lam_sym, t_sym, "risch"_a = false, "meijerg"_a = false);
    if (nb::cast<bool>(h.attr("has")(sp.attr("Integral")))) return false;
    nb::object diff = nb::steal(PyNumber_Subtract(h.ptr(), h.attr("subs")(t_sym, 0).ptr()));
    if (!diff.is_valid()) throw nb::python_error();
    nb::object h_expr = sp.attr("simplify")(diff);
    nb::object h_call = sp.attr("lambdify")(t_sym, h_expr, "modules"_a = nb::make_tuple("scipy", "numpy"));
    nb::object np = numpy();
    nb::object grid = to_array(g);
    nb::object vals = np.attr("asarray")(h_call(grid));
    if (nb::cast<bool>(np.attr("iscomplexobj")(vals))) return false;
    vals = np.attr("broadcast_to")(np.attr("asarray")(vals, "dtype"_a = "float64"), grid.attr("shape"));
    DoubleArray v(np.attr("ascontiguousarray")(vals));
    double worst = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (!std::isfinite(v.data[i])) return false;
      const double d = std::fabs(v.data[i] - hk[i]);
      if (!(d <= worst)) worst = d;  // a NaN difference is kept
    }
    const double tol = 1e-9 * std::max(1.0, std::fabs(hk.back()));
    return worst <= tol;
  } catch (nb::python_error& e) {
    if (is_exit_request(e)) throw;
    return false;
  } catch (const qcore::Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

nb::str expression_tag(nb::handle text, nb::handle T_max) {
  nb::object sp = nb::module_::import_("sympy");
  nb::tuple parsed = parse_hazard_expression(nb::str(text));
  const double T = qb::to_real(T_max, "T_max");
  // A NaN or infinite domain has no knots to integrate over.
  if (!std::isfinite(T)) throw qcore::Refusal("core.hazard.t_max_must_be");
  const std::vector<double> g = qcore::npy::linspace(0.0, T, kKnots);
  qb::QuadWarningsSilenced quiet(true);  // only the integrals' values are used
  const std::vector<double> hk = cumulative_knots(parsed[2], g);
  return nb::str(closed_form_agrees(sp, parsed[0], parsed[1], g, hk) ? "SYMBOLIC" : "NUMERIC");
}

// The displayed closed form: the expanded H(t) - H(0).
nb::str closed_form_text(nb::handle sp, nb::handle lam_sym, nb::handle t_sym) {
  nb::object h = sp.attr("integrate")(lam_sym, t_sym, "risch"_a = false, "meijerg"_a = false);
  nb::object diff = nb::steal(PyNumber_Subtract(h.ptr(), h.attr("subs")(t_sym, 0).ptr()));
  if (!diff.is_valid()) throw nb::python_error();
  return nb::str(sp.attr("expand")(diff));
}

// ---- the child process ----

// Bound the child's address space, so that a runaway integration fails with
// a MemoryError instead of taking the machine's memory.
void limit_child_memory() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  if (!(statm >> pages)) return;
  const unsigned long long used = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(used + kChildMemory);
  if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
  lim.rlim_cur = want;
  setrlimit(RLIMIT_AS, &lim);
}

void put(nb::handle q, const char* kind, nb::handle payload) { q.attr("put")(nb::make_tuple(kind, payload)); }

void box_child(nb::handle text, nb::handle T_max, nb::handle q) {
  nb::object sp;
  try {
    sp = nb::module_::import_("sympy");
  } catch (nb::python_error& e) {
    if (is_exit_request(e)) throw;
  }
  limit_child_memory();
  put(q, "READY", nb::str(""));
  try {
    nb::str tag = expression_tag(text, T_max);
    if (is_text(tag, "SYMBOLIC")) {
      sp = nb::module_::import_("sympy");
      nb::tuple parsed = parse_hazard_expression(text);
      put(q, "SYMBOLIC", closed_form_text(sp, parsed[0], parsed[1]));
    } else {
      put(q, "NUMERIC", nb::str(""));
    }
  } catch (nb::python_error& e) {
    if (is_exit_request(e)) throw;
    put(q, "NUMERIC", nb::str(""));
  } catch (const qcore::Interrupted&) {
    throw;
  } catch (const std::exception&) {
    put(q, "NUMERIC", nb::str(""));
  }
}

PyObject* box_child_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"text", "T_max", "q", nullptr};
  PyObject *text = nullptr, *T_max = nullptr, *q = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_box_child", const_cast<char**>(names), &text, &T_max, &q))
    return nullptr;
  try {
    box_child(text, T_max, q);
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    if (!qb::set_python_error(std::current_exception()))
      PyErr_SetString(PyExc_RuntimeError, "the certification child failed");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef box_child_def = {
    "_box_child", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&box_child_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "_box_child(text, T_max, q)\n--\n\nBody of the certification child process: puts (\"READY\", \"\"), then "
    "(\"SYMBOLIC\", closed form) or (\"NUMERIC\", \"\") on the queue q."};

// ---- the parent ----

nb::tuple numeric_answer() { return nb::make_tuple("NUMERIC", ""); }

// The child's answer, when it is a pair of texts of a known kind.
nb::tuple judged(nb::handle msg) {
  if (!PyTuple_Check(msg.ptr()) || PyTuple_GET_SIZE(msg.ptr()) != 2) return numeric_answer();
  nb::handle kind = PyTuple_GET_ITEM(msg.ptr(), 0), payload = PyTuple_GET_ITEM(msg.ptr(), 1);
  if (!PyUnicode_CheckExact(kind.ptr()) || !PyUnicode_CheckExact(payload.ptr())) return numeric_answer();
  if (is_text(kind, "SYMBOLIC")) return nb::make_tuple("SYMBOLIC", payload);
  return numeric_answer();
}

// The certification child: a fresh interpreter started on
// quorvel.core._hazard_child, which runs the body `_box_child` (looked up on
// this module at each call, found in the child by its module and name) and
// sends its messages back over a pipe. Never a copy of the caller's program.
class Child {
 public:
  Child(nb::handle text, double T_max) {
    nb::object cls = nb::module_::import_("quorvel.core._hazard_child").attr("Child");
    child_ = cls(refs.module.attr("_box_child"), nb::str(text), T_max);
    started_ = true;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Never leaves a child behind, whatever ended the call.
  ~Child() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
      stop();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }

  bool alive() const { return started_ && nb::cast<bool>(child_.attr("alive")()); }

  // A message within `timeout` seconds, or an invalid object when none came.
  nb::object get(double timeout) {
    nb::object msg = child_.attr("get")(timeout);
    if (msg.is_none()) return nb::object();
    return msg;
  }

  // Terminates a child that still runs and reaps it.
  void stop() {
    if (!started_) return;
    started_ = false;
    child_.attr("stop")();
  }

  void join(double timeout) { child_.attr("join")(timeout); }

 private:
  nb::object child_;
  bool started_ = false;
};

double monotonic() { return nb::cast<double>(refs.monotonic()); }

nb::tuple box_symbolic(nb::handle text, nb::handle T_max) {
  const double T = as_double(T_max);
  nb::str s(text);
  const double start_box = as_double(refs.module.attr("SYM_BOX_START_SECONDS"));
  const double run_box = as_double(refs.module.attr("SYM_BOX_SECONDS"));
  Child child(s, T);

  nb::object ready;
  const double t_start = monotonic();
  while (!ready.is_valid() && monotonic() - t_start < start_box) {
    ready = child.get(0.2);
    if (!ready.is_valid() && !child.alive()) break;
  }
  const int ok = ready.is_valid() ? PyObject_RichCompareBool(ready.ptr(), nb::make_tuple("READY", "").ptr(), Py_EQ) : 0;
  if (ok < 0) throw nb::python_error();
  if (ok != 1) {
    child.stop();
    return numeric_answer();
  }

  // The answer is read as soon as it comes, before the child is joined: a
  // child cannot exit while its answer fills the pipe.
  nb::object answer;
  const double deadline = monotonic() + run_box;
  for (;;) {
    const double left = deadline - monotonic();
    if (left <= 0.0) break;
    answer = child.get(std::min(0.2, left));
    if (answer.is_valid()) break;
    if (!child.alive()) {
      answer = child.get(0.0);
      break;
    }
  }
  if (!answer.is_valid()) {
    child.stop();
    return numeric_answer();
  }
  // A child that has answered only has to exit.
  child.join(1.0);
  child.stop();
  return judged(answer);
}

// ---- the expression hazard ----

// H between the knots: the cubic Hermite spline through the knot values with
// the hazard rates as slopes (extrapolating with its end pieces). Neither is
// ever below 0: in the first cell a cubic cannot follow a rate that rises as
// t^3 or steeper from 0, and dips below H(0) = 0 (1e-9 t^3 on [0, 1e3] read
// F(1e-3) = -6.2e-17), where a cumulative hazard and a rate are at least 0.
class SplineLaw : public hz::Law {
 public:
  explicit SplineLaw(hz::HermiteSpline s) : spline_(std::move(s)) {}
  void hazard(const double* t, double* out, std::size_t n) const override {
    for (std::size_t i = 0; i < n; ++i) out[i] = at_least_zero(spline_.derivative(t[i]));
  }
  void cumulative(const double* t, double* out, std::size_t n) const override {
    for (std::size_t i = 0; i < n; ++i) out[i] = at_least_zero(spline_.value(t[i]));
  }

 private:
  static double at_least_zero(double x) { return x < 0.0 ? 0.0 : x; }  // NaN stays NaN
  hz::HermiteSpline spline_;
};

bool truthy(nb::handle h) {
  const int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object expression_impl(nb::handle cls, nb::handle text, nb::handle T_max, nb::handle name, nb::handle unit,
                      nb::handle provenance, nb::handle uncertainty, nb::handle force_numeric, nb::handle sym_mode) {
  nb::object sp = nb::module_::import_("sympy");
  nb::object obj = new_object(cls);
  ident(obj, nb::str("expression"), T_max, name, unit, provenance, uncertainty);
  const double T = nb::cast<double>(obj.attr("T_max"));
  nb::tuple parsed = parse_hazard_expression(nb::str(text));
  nb::object lam_num = parsed[2];

  std::vector<double> knots = qcore::npy::linspace(0.0, T, kKnots);
  std::vector<double> lam_k = values_on(lam_num, knots);
  bool finite = true;
  for (double v : lam_k) finite = finite && std::isfinite(v);
  if (!finite) {
    const std::vector<double> grid = hz::scan_grid(T, {});
    const std::vector<double> lam_g = values_on(lam_num, grid);
    std::vector<hz::CheckLine> lines;
    auto report = [&](const char* key, auto flagged) {
      hz::CheckLine line{key, true, 0.0, 0.0};
      bool any = false;
      for (std::size_t i = 0; i < grid.size(); ++i)
        if (flagged(lam_g[i])) {
          if (!any) line.lo = grid[i];
          line.hi = grid[i];
          any = true;
        }
      if (any) lines.push_back(line);
    };
    report("core.hazard.t_finite", [](double v) { return !std::isfinite(v); });
    report("core.hazard.t", [](double v) { return std::isfinite(v) && v < 0.0; });
    raise_lines(lines);
  }

  // Only the integrals' values are used: QUADPACK's warnings (roundoff at a
  // relative tolerance of 1e-12) are not the caller's.
  std::vector<double> hk;
  {
    qb::QuadWarningsSilenced quiet(true);
    hk = cumulative_knots(lam_num, knots);
    lam_k = values_on(lam_num, knots);
    refine_knots(lam_num, knots, hk, lam_k);
  }
  auto law = std::make_shared<const SplineLaw>(hz::HermiteSpline(knots, hk, lam_k));
  nb::setattr(obj, "_lam", lam_num);
  nb::setattr(obj, "_H", make_curve(law, true));
  nb::setattr(obj, "tag", nb::str("NUMERIC"));

  std::string mode = "box";
  if (qb::truth(force_numeric, "force_numeric"))
    mode = "off";
  else if (qb::truth(sym_mode, "sym_mode"))
    mode = qb::text_of(nb::str(sym_mode), "sym_mode");

  nb::object verdict = nb::str("NUMERIC"), closed = nb::str("");
  if (mode == "box") {
    nb::tuple pair = box_symbolic(text, obj.attr("T_max"));
    verdict = pair[0];
    closed = pair[1];
  } else if (mode == "inprocess") {
    verdict = expression_tag(text, obj.attr("T_max"));
    if (is_text(verdict, "SYMBOLIC")) closed = closed_form_text(sp, parsed[0], parsed[1]);
  }
  if (is_text(verdict, "SYMBOLIC")) {
    nb::setattr(obj, "tag", nb::str("SYMBOLIC"));
    nb::setattr(obj, "sym_H", closed);
  } else {
    obj.attr("warnings").attr("append")(
        qb::tx("core.hazard.no_certified_closed_form").attr("format")(refs.module.attr("SYM_BOX_SECONDS")));
  }
  nb::setattr(obj, "_breaks", nb::tuple());
  gate_and_derive(obj);
  return obj;
}

// Called as the constructor: its iterable inputs read once, then kept with
// the object it built (pickling and copying call it again with them).
nb::object expression(nb::handle cls, nb::handle text, nb::handle T_max, nb::handle name, nb::handle unit, nb::handle provenance, nb::handle uncertainty, nb::handle force_numeric, nb::handle sym_mode) {
  nb::object obj = expression_impl(cls, text, T_max, name, unit, provenance, uncertainty, force_numeric, sym_mode);
  nb::dict kw;
  kw["name"] = name;
  kw["unit"] = unit;
  kw["provenance"] = provenance;
  kw["uncertainty"] = uncertainty;
  kw["force_numeric"] = force_numeric;
  kw["sym_mode"] = sym_mode;
  remember_inputs(obj, "expression", nb::make_tuple(nb::str(text), obj.attr("T_max")), kw);
  return obj;
}

}  // namespace

void register_cert(nb::module_& m) {
  refs.module = m;
  refs.monotonic = nb::object(nb::module_::import_("time").attr("monotonic")).release();
  m.attr("SYM_BOX_START_SECONDS") = 120.0;
  m.attr("SYM_BOX_SECONDS") = 5.0;

  nb::object name = nb::str("quorvel.core.hazard");
  nb::object child = nb::steal(PyCFunction_NewEx(&box_child_def, nullptr, name.ptr()));
  if (!child.is_valid()) throw nb::python_error();
  m.attr("_box_child") = child;

  m.def("_box_symbolic", &box_symbolic, "text"_a.none(), "T_max"_a.none(),
        "Certify the closed form of H in a child interpreter under the time boxes: (verdict, closed-form text).");
  m.def("expression_tag", &expression_tag, "text"_a.none(), "T_max"_a.none(),
        nb::sig("def expression_tag(text: str, T_max: float) -> str"),
        R"(Certify, in this process, whether sympy's closed form of H(t) is right.

The hazard rate goes through the expression pipeline; H is integrated
numerically on 2001 knots over [0, T_max] (QUADPACK per cell, tolerances
1e-12); sympy's integral (without the Risch and Meijer-G methods) is
accepted when it has no unevaluated part, is real and finite on every
knot and agrees with the numeric H within 1e-9 * max(1, H(T_max)).

This call has no time bound: sympy's integration and simplification run
in the caller's thread for as long as they take. Constant powers whose
exact value would be huge are refused by the pipeline; other slow
expressions are not. Use a HazardObject.expression in its "box" mode to
run the certification in a child process that is stopped at a time limit.

Parameters
----------
text : str
    The hazard rate lambda(t), as typed.
T_max : float
    End of the domain, in the time unit of t.

Returns
-------
str
    "SYMBOLIC" when the closed form is certified, else "NUMERIC".

Raises
------
ValueError
    The expression is refused by the pipeline; T_max is NaN or infinite.
ImportError
    sympy cannot be loaded.
)");

  nb::object fn = nb::cpp_function(
      &expression, nb::name("expression"), "cls"_a, "text"_a.none(), "T_max"_a.none(), nb::kw_only(),
      "name"_a.none() = "", "unit"_a.none() = "", "provenance"_a.none() = "", "uncertainty"_a.none() = nb::none(),
      "force_numeric"_a.none() = false, "sym_mode"_a.none() = "box",
      nb::sig("def expression(cls, text: str, T_max: float, *, name: str = '', unit: str = '', provenance: str = '', "
              "uncertainty: typing.Any = None, force_numeric: bool = False, sym_mode: str = 'box') -> "
              "quorvel.core.hazard.HazardObject"),
      R"(A hazard block from a free expression lambda(t) typed by a user.

The text goes through the expression pipeline (never evaluated as text).
H is integrated numerically cell by cell on 2001 knots of [0, T_max] and
carried between them by a cubic Hermite spline with the hazard rates as
slopes; a cell where the spline's slope at its quarter misses the rate by
more than 1e-6 over the cell (while R is above e^-40) is halved until none
does, so that a curve far shorter than its domain is still followed. Every
number of the block comes from this route. A closed form of H is looked
for only for display (``sym_H``, with tag "SYMBOLIC").

Parameters
----------
text : str
    The hazard rate, a function of t (t, pi, e, numbers, + - * / **,
    exp, log, sqrt, sin, cos, min, max), per unit of time.
T_max : float
    End of the domain.
name, unit, provenance : str, keyword-only
    Identity fields, for display.
uncertainty : object, keyword-only
    Stored unchanged.
force_numeric : bool, keyword-only, default False
    True: no closed form is looked for.
sym_mode : str, keyword-only, default "box"
    "box": the closed form is certified in a child interpreter process,
    stopped after SYM_BOX_START_SECONDS (start-up) and SYM_BOX_SECONDS
    (certification); "inprocess": certified in the caller's thread, with
    no time bound at all (see ``expression_tag``); any other value: off.
    An empty value means "box".

Returns
-------
HazardObject
    mode "expression", tag "SYMBOLIC" or "NUMERIC", with the preview
    figures of the gate; without a certified closed form, a caution in
    ``warnings``.

Raises
------
ValueError
    A bad T_max; an expression refused by the pipeline; a hazard rate not
    finite at a knot (with the scan ranges); a block refused by the
    validity gate.
)");
  nb::setattr(object_class(), "expression", nb::borrow(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn));
}

}  // namespace hazard_bind
