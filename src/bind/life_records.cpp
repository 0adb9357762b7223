/*
 * Moves model data between Python objects and the C++ model type: the Convert functions parse or
 * build params, ci and cov, and two shared Record objects tie struct members to Python field
 * names. durnop_view rereads kind and params from a live object through these converters and
 * leaves the other fields at their defaults. DurnopSelf joins such a view to the flags of
 * durnop_overrides, sending overridden evaluations back to Python and the rest to the C++ base.
 * Those flags compare against the class held by durnop_record(), so the record must have its class
 * first.
 */
#include "bind/life_records.hpp"

namespace qb {
using qcore::life::Durnop;

qcore::life::Params Convert<qcore::life::Params>::from(nb::handle h, const char* field) {
  qcore::life::Params p;
  // A mapping answers items(): numpy scalars and arrays, which take an
  // index, are no mappings.
  int has_items = PyDict_Check(h.ptr()) ? 1 : PyObject_HasAttrStringWithError(h.ptr(), "items");
  // A negative answer means that the lookup of items raised something other than AttributeError;
  // that error goes on to the caller instead of becoming the TypeError below.
  if (has_items < 0) throw nb::python_error();
  if (!has_items || (!PyDict_Check(h.ptr()) && (!PyMapping_Check(h.ptr()) || PySequence_Check(h.ptr()))))
    throw qcore::TypeError(std::string(field) + " must be a mapping of parameter names to numbers, not " +
                           nb::type_name(h.type()).c_str());
  // The call returns a new list, or null with an error set. Looping over this list rather than the
  // mapping keeps the loop steady if converting a value runs Python code that edits the mapping.
  nb::object items = nb::steal(PyMapping_Items(h.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  for (nb::handle kv : items) {
    nb::handle k = kv[0], v = kv[1];
    // A key that is not a str is dropped without an error, so {1: 2.0, "mu": 3.0} yields mu alone.
    if (!PyUnicode_Check(k.ptr())) continue;
    std::string name = text_of(k, "parameter name");
    // a bool is no parameter value (True would read as 1): kept as one that
    // is not a number, as every routine that compiles a law refuses it
    if (is_real(v))
      p.set(name, to_real(v, name.c_str()));
    else
      p.set(name, 0.0, true);
  }
  return p;
}

namespace {
std::optional<double> opt_real(nb::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  return to_real(h, what);
}
}  // namespace

// An absent bound becomes None, so mu with a lower bound of 1.0 and no upper one gives {"mu":
// (1.0, None)}. If a name occurs twice, the later entry replaces the earlier.
nb::object Convert<CiBounds>::to(const CiBounds& ci) {
  nb::dict d;
  for (const auto& [name, b] : ci) {
    nb::object lo = b.first ? nb::object(nb::float_(*b.first)) : nb::none();
    nb::object hi = b.second ? nb::object(nb::float_(*b.second)) : nb::none();
    d[name.c_str()] = nb::make_tuple(lo, hi);
  }
  return d;
}

CiBounds Convert<CiBounds>::from(nb::handle h, const char* field) {
  CiBounds out;
  if (!PyDict_Check(h.ptr()) && (!PyMapping_Check(h.ptr()) || PySequence_Check(h.ptr())))
    throw qcore::TypeError(std::string(field) + " must be a mapping of parameter names to (lower, upper)");
  nb::object items = nb::steal(PyMapping_Items(h.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  for (nb::handle kv : items) {
    nb::handle k = kv[0], v = kv[1];
    if (!PyUnicode_Check(k.ptr())) continue;
    // The truth test can run Python code and raise, as a two-element numpy array does, hence the
    // check for a negative result.
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) continue;
    nb::object seq = stable_items(v, "confidence bounds must be a (lower, upper) pair");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // The length is settled before it[0] and it[1] are read, because the PySequence_Fast macros do
    // no bounds checks.
    if (n != 2) throw qcore::ValueError("confidence bounds must be a (lower, upper) pair");
    PyObject** it = PySequence_Fast_ITEMS(seq.ptr());
    out.emplace_back(text_of(k, "parameter name"),
                     std::make_pair(opt_real(it[0], "lower bound"), opt_real(it[1], "upper bound")));
  }
  return out;
}

nb::object Convert<OptMatrix>::to(const OptMatrix& m) {
  if (!m) return nb::none();
  nb::list rows;
  for (const auto& r : *m) rows.append(to_pylist(r));
  return rows;
}

OptMatrix Convert<OptMatrix>::from(nb::handle h, const char* field) {
  if (h.is_none()) return std::nullopt;
  std::vector<std::vector<double>> rows;
  nb::object seq = stable_items(h, "cov must be a square matrix of real numbers");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** it = PySequence_Fast_ITEMS(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) rows.push_back(to_reals(it[i], field));
  return rows;
}

// Built on the first call and handed out by reference, so a class adopted through one caller is
// seen by the later ones. Only kind, params and shape are declared without a default.
Record<Durnop>& durnop_record() {
  static Record<Durnop> rec(
      "Durnop", {
                    member("kind", &Durnop::kind),
                    member("params", &Durnop::params),
                    member("shape", &Durnop::shape),
                    member("ci", &Durnop::ci, dict_default()),
                    member("cov", &Durnop::cov, dflt_none()),
                    member("ci_level", &Durnop::ci_level, dflt(0.95)),
                    member("loglik", &Durnop::loglik, dflt_nan()),
                    member("n_units", &Durnop::n_units, dflt(0)),
                    member("r_failures", &Durnop::r_failures, dflt(0)),
                });
  return rec;
}

Record<qcore::life::MethodFit>& method_fit_record() {
  using qcore::life::MethodFit;
  static Record<MethodFit> rec("MethodFit", {
                                                member("method", &MethodFit::method),
                                                member("k", &MethodFit::k),
                                                member("c", &MethodFit::c),
                                                member("mttf", &MethodFit::mttf),
                                                member("r", &MethodFit::r, dflt_none()),
                                            });
  return rec;
}

// A kind that is not a str and a str that known_kind does not recognise end in the same
// ValueError. The exception is set by hand so that the message can be formatted with the Python
// object itself.
qcore::life::Kind durnop_kind(nb::handle model) {
  nb::object kind = model.attr("kind");
  if (PyUnicode_Check(kind.ptr()))
    if (auto k = qcore::life::known_kind(text_of(kind, "kind"))) return *k;
  nb::object text = tx("estimate.durnop.model_kind_unknown").attr("format")(kind);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// The kind is settled before params is read, so an unknown kind is reported first. Parameter
// ranges are not checked here; PlanningLaw::view calls check_domain for that.
Durnop durnop_view(nb::handle model) {
  Durnop d;
  d.kind = qcore::life::kind_name(durnop_kind(model));
  nb::object params = model.attr("params");
  d.params = Convert<qcore::life::Params>::from(params, "params");
  return d;
}

DurnopOverrides durnop_overrides(nb::handle obj) {
  DurnopOverrides ov;
  nb::handle cls = durnop_record().cls();
  nb::handle tp = obj.type();
  // Stays null when the type has no instance dict or the dict has not been created yet; then only
  // the classes are compared.
  PyObject* own = nullptr;
  if (PyObject** dictptr = _PyObject_GetDictPtr(obj.ptr())) own = *dictptr;
  // An instance attribute counts even on a plain Durnop, so it is looked up before the exact-class
  // shortcut. For a subclass, an inherited method is the same object on both classes, and identity
  // tells it from an override.
  auto overridden = [&](const char* name) {
    if (own && PyDict_Check(own) && PyDict_GetItemString(own, name)) return true;
    if (tp.is(cls)) return false;
    return !tp.attr(name).is(cls.attr(name));
  };
  ov.ns = overridden("_ns");
  ov.reliability = overridden("reliability");
  ov.cdf = overridden("cdf");
  ov.pdf = overridden("pdf");
  ov.time_at_reliability = overridden("time_at_reliability");
  ov.b_life = overridden("b_life");
  ov.mttf = overridden("mttf");
  return ov;
}

// obj_ is a borrowed handle, so the Python object must outlive this view. The override flags are
// taken once, here.
DurnopSelf::DurnopSelf(nb::handle obj) : qcore::life::Durnop(durnop_view(obj)), obj_(obj), ov_(durnop_overrides(obj)) {}

double DurnopSelf::call(const char* name, double x) const { return to_real(obj_.attr(name)(x), name); }

// The qualified Durnop::ns bypasses virtual dispatch; a plain ns(t) would come back to this
// override and recurse without end. The overrides below follow the same pattern.
double DurnopSelf::ns(double t) const { return ov_.ns ? call("_ns", t) : Durnop::ns(t); }
double DurnopSelf::reliability(double t) const {
  return ov_.reliability ? call("reliability", t) : Durnop::reliability(t);
}
double DurnopSelf::pdf(double t) const { return ov_.pdf ? call("pdf", t) : Durnop::pdf(t); }
double DurnopSelf::time_at_reliability(double r) const {
  return ov_.time_at_reliability ? call("time_at_reliability", r) : Durnop::time_at_reliability(r);
}
// An overriding time_at_reliability answers the B-life of the record's own
// b_life, at the reliability 1 - q.
double DurnopSelf::b_life(double q) const {
  // The order matters: an overriding b_life wins over an overriding time_at_reliability. With only
  // the latter, b_life(0.1) asks the object for the time at reliability 0.9.
  if (ov_.b_life) return call("b_life", q);
  if (ov_.time_at_reliability) return call("time_at_reliability", 1.0 - q);
  return Durnop::b_life(q);
}
double DurnopSelf::mttf() const { return ov_.mttf ? to_real(obj_.attr("mttf")(), "mttf") : Durnop::mttf(); }

}  // namespace qb
