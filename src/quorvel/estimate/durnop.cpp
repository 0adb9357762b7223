// quorvel.estimate.durnop: the life model record and the routines that the
// estimators share.
#include "bind/bind.hpp"
#include "bind/life_records.hpp"
#include "qcore/life/law.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/estimate/durnop_bind.hpp"
#include "quorvel/estimate/durnop_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using qcore::life::Durnop;

namespace {

double arg_real(nb::handle h, const char* what) { return qb::to_real(h, what); }

// The argument of an evaluation (an age, a reliability or a failed
// fraction): a real number, not a bool (True is no age), read as a double; a
// number beyond the doubles' range (a huge int or Fraction) reads as +-inf,
// where every evaluation has its limit or its refusal.
double eval_arg(nb::handle h, const char* what) {
  if (qb::is_bool(h))
    throw qcore::TypeError(std::string(what) + " must be a real number, not bool");
  try {
    return qb::to_real(h, what);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    const int negative = PyObject_RichCompareBool(h.ptr(), nb::int_(0).ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    return negative ? -qcore::py::inf : qcore::py::inf;
  }
}

// The record as its evaluations see it, its kind and parameters checked
// (Durnop::check_domain) unless the evaluation is the object's own.
qb::DurnopSelf checked(nb::handle self, bool own = false) {
  qb::DurnopSelf d(self);
  if (!own) d.check_domain();
  return d;
}

// ---- Durnop methods: each reads the record's fields afresh ----

double m_ns(nb::handle self, nb::handle t) { return qb::DurnopSelf(self).Durnop::ns(eval_arg(t, "t")); }
double m_reliability(nb::handle self, nb::handle t) {
  const double tv = eval_arg(t, "t");
  return checked(self).Durnop::reliability(tv);
}
double m_cdf(nb::handle self, nb::handle t) {
  const double tv = eval_arg(t, "t");
  qb::DurnopSelf d(self);
  if (!d.overrides().reliability) d.check_domain();
  return d.cdf(tv);
}
double m_pdf(nb::handle self, nb::handle t) {
  const double tv = eval_arg(t, "t");
  return checked(self).Durnop::pdf(tv);
}
double m_hazard(nb::handle self, nb::handle t) {
  const double tv = eval_arg(t, "t");
  return checked(self).hazard(tv);
}

double m_time_at_reliability(nb::handle self, nb::handle r) {
  double rv = eval_arg(r, "r");
  if (!(0 < rv && rv < 1)) throw qcore::Refusal::unformatted("estimate.durnop.target_reliability_must_be");
  return checked(self).Durnop::time_at_reliability(rv);
}

nb::object m_b_life_ci(nb::handle self, nb::handle q) {
  double qv = eval_arg(q, "q");
  qb::DurnopSelf d(self);
  d.ci_level = qb::to_real(self.attr("ci_level"), "ci_level");
  if (d.kind == "weibull") {
    d.cov = qb::Convert<qb::OptMatrix>::from(self.attr("cov"), "cov");
  } else if (d.kind == "exponential") {
    nb::object ci = self.attr("ci");
    const int has_get = PyObject_HasAttrStringWithError(ci.ptr(), "get");
    if (has_get < 0) throw nb::python_error();
    if (!has_get)
      throw qcore::TypeError(std::string("ci must be a mapping of parameter names to (lower, upper), not ") +
                             nb::type_name(ci.type()).c_str());
    nb::object entry = ci.attr("get")("lambda");
    nb::dict only;
    if (!entry.is_none()) only["lambda"] = entry;
    d.ci = qb::Convert<qb::CiBounds>::from(only, "ci");
  }
  // (the fraction, then the kind's parameters, are checked by b_life_ci)
  auto res = d.b_life_ci(qv);
  if (!res) return nb::none();
  return nb::make_tuple(res->first, res->second);
}

double m_b_life(nb::handle self, nb::handle q) {
  double qv = eval_arg(q, "q");
  double r = 1.0 - qv;
  qb::DurnopOverrides ov = qb::durnop_overrides(self);
  if (ov.time_at_reliability) return qb::to_real(self.attr("time_at_reliability")(r), "time_at_reliability");
  if (!(0 < r && r < 1)) throw qcore::Refusal::unformatted("estimate.durnop.target_reliability_must_be");
  return checked(self).Durnop::b_life(qv);
}

double m_mttf(nb::handle self) { return checked(self).Durnop::mttf(); }
// An exponential model's rate is returned as stored (an int stays an int).
nb::object m_avg_failure_rate(nb::handle self) {
  qb::DurnopSelf d = checked(self);
  if (d.kind == "exponential") {
    d.param("lambda");
    return self.attr("params")["lambda"];
  }
  return nb::float_(d.avg_failure_rate());
}

// The label is filled with the parameter objects as stored, so that the
// catalogue's format specs see ints as ints and floats as floats. A kind
// outside the nine is refused: its label would name another law.
nb::object m_label(nb::handle self) {
  Durnop d;
  d.kind = qcore::life::kind_name(qb::durnop_kind(self));
  auto [key, names] = d.label_spec();
  nb::object params = self.attr("params");
  d.params = qb::Convert<qcore::life::Params>::from(params, "params");  // a mapping, or a TypeError naming it
  nb::list args;
  for (const char* n : names) {
    if (!d.params.find(n)) qcore::life::missing_parameter(d.family(), n);
    args.append(params[n]);
  }
  return qb::tx(key).attr("format")(*nb::tuple(args));
}

// ---- normal quantiles and plotting positions ----

double z_of(nb::handle ci) {
  double c = qb::to_real(ci, "ci");
  return qcore::sf::ndtri(0.5 + c * 0.5);
}

double pos_benard(nb::handle i, nb::handle n) {
  return qcore::py::div(arg_real(i, "i") - 0.3, arg_real(n, "n") + 0.4);
}
double pos_midpoint(nb::handle i, nb::handle n) {
  return qcore::py::div(arg_real(i, "i") - 0.5, arg_real(n, "n"));
}
double pos_mean(nb::handle i, nb::handle n) { return qcore::py::div(arg_real(i, "i"), arg_real(n, "n") + 1); }
double pos_blom(nb::handle i, nb::handle n) {
  return qcore::py::div(arg_real(i, "i") - 0.375, arg_real(n, "n") + 0.25);
}

const char* kSubmoduleExports[] = {"fit_weibull_2p",   "fit_weibull_grouped", "fit_weibull_grouped_regression",
                                   "fit_weibull_lsm", "fit_weibull_rank",    "fit_weibull_sdm"};

}  // namespace

NB_MODULE(durnop, m) {
  qb::init_module(m);
  nb::module_::import_("math");
  nb::module_::import_("numpy");

  nb::dict Z;
  Z[nb::float_(0.9)] = 1.6448536269514722;
  Z[nb::float_(0.95)] = 1.959963984540054;
  Z[nb::float_(0.99)] = 2.5758293035489004;
  m.attr("Z") = Z;
  m.def("z_of", &z_of, "ci"_a, nb::sig(durnop_docs::z_of_sig), durnop_docs::z_of);

  nb::object cls = qb::durnop_record().define(m);
  nb::setattr(cls, "__doc__", nb::str(durnop_docs::durnop_class));
  qb::add_method(cls, "_ns", &m_ns, "t"_a.none());
  qb::add_method(cls, "reliability", &m_reliability, "t"_a.none(),
                 nb::sig(durnop_docs::reliability_sig), durnop_docs::reliability);
  qb::add_method(cls, "cdf", &m_cdf, "t"_a.none(), nb::sig(durnop_docs::cdf_sig), durnop_docs::cdf);
  qb::add_method(cls, "pdf", &m_pdf, "t"_a.none(), nb::sig(durnop_docs::pdf_sig), durnop_docs::pdf);
  qb::add_method(cls, "hazard", &m_hazard, "t"_a.none(), nb::sig(durnop_docs::hazard_sig), durnop_docs::hazard);
  qb::add_method(cls, "time_at_reliability", &m_time_at_reliability, "r"_a.none(),
                 nb::sig(durnop_docs::time_at_reliability_sig), durnop_docs::time_at_reliability);
  qb::add_method(cls, "b_life_ci", &m_b_life_ci, "q"_a.none(), nb::sig(durnop_docs::b_life_ci_sig), durnop_docs::b_life_ci);
  qb::add_method(cls, "b_life", &m_b_life, "q"_a.none(), nb::sig(durnop_docs::b_life_sig), durnop_docs::b_life);
  qb::add_method(cls, "mttf", &m_mttf, nb::sig(durnop_docs::mttf_sig), durnop_docs::mttf);
  qb::add_method(cls, "avg_failure_rate", &m_avg_failure_rate,
                 nb::sig(durnop_docs::avg_failure_rate_sig), durnop_docs::avg_failure_rate);
  qb::add_method(cls, "label", &m_label, nb::sig(durnop_docs::label_sig), durnop_docs::label);

  durnop_bind::register_maintenance(m);
  durnop_bind::register_data(m);

  nb::dict positions;
  positions["benard"] = nb::make_tuple(qb::tx("estimate.durnop.benard_i_n"),
                                       nb::cpp_function(&pos_benard, nb::name("benard"), "i"_a, "n"_a));
  positions["midpoint"] = nb::make_tuple(qb::tx("estimate.durnop.midpoint_i_n"),
                                         nb::cpp_function(&pos_midpoint, nb::name("midpoint"), "i"_a, "n"_a));
  positions["mean"] =
      nb::make_tuple(qb::tx("estimate.durnop.mean_i_n"), nb::cpp_function(&pos_mean, nb::name("mean"), "i"_a, "n"_a));
  positions["blom"] = nb::make_tuple(nb::str("(i\u22123/8)/(n+1/4)"),
                                     nb::cpp_function(&pos_blom, nb::name("blom"), "i"_a, "n"_a));
  m.attr("RANK_POSITIONS") = positions;

  nb::dict exports;
  for (const char* name : kSubmoduleExports) exports[name] = "hestrel";
  m.attr("_SUBMODULE_EXPORTS") = exports;

  // Hands out the Weibull fitters of the sibling module on demand, without
  // importing it while this module loads (it imports this one). Nothing is
  // cached here: the import machinery keeps the sibling once loaded.
  m.def("__getattr__", [](nb::str name) -> nb::object {
    nb::module_ self = nb::module_::import_("quorvel.estimate.durnop");
    // The mapping is read from the module's namespace itself: a lookup
    // through the module would come back here when the name is missing.
    nb::object exports;
    {
      PyObject* found = nullptr;
      if (PyDict_GetItemStringRef(PyModule_GetDict(self.ptr()), "_SUBMODULE_EXPORTS", &found) < 0)
        throw nb::python_error();
      exports = nb::steal(found);
    }
    // A mapping that is missing or not a dict names no sibling, so every
    // name is unknown (hasattr and the like keep working).
    nb::object short_name;
    if (exports.is_valid() && PyDict_Check(exports.ptr())) {
      PyObject* value = nullptr;
      if (PyDict_GetItemRef(exports.ptr(), name.ptr(), &value) < 0) throw nb::python_error();
      short_name = nb::steal(value);
    }
    if (short_name.is_valid()) {
      if (!PyUnicode_Check(short_name.ptr()))
        throw qcore::TypeError(std::string("the sibling module named in _SUBMODULE_EXPORTS must be a str, not ") +
                               nb::type_name(short_name.type()).c_str());
      nb::object relative = nb::steal(PyUnicode_Concat(nb::str(".").ptr(), short_name.ptr()));
      if (!relative.is_valid()) throw nb::python_error();
      nb::object importlib = nb::module_::import_("importlib");
      nb::object sibling = importlib.attr("import_module")(relative, "quorvel.estimate");
      return sibling.attr(name);
    }
    nb::object text = qb::tx("estimate.durnop.module_r_has_no").attr("format")("quorvel.estimate.durnop", name);
    PyErr_SetObject(PyExc_AttributeError, text.ptr());
    throw nb::python_error();
  }, "name"_a);
}
