// The named constructor of HazardObject: one life family, or a one-level
// mixture of families with weights, on [0, T_max]. Each family is checked
// against the family table and evaluated in C++ (qcore/hazard/family.hpp);
// the mixture's reliability and density are weighted sums, its cumulative
// hazard and hazard rate derived from them.
#include <cmath>
#include <optional>
#include <string>

#include "bind/unpack.hpp"
#include "qcore/hazard/family.hpp"
#include "quorvel/core/hazard_bind.hpp"

namespace nb = nanobind;
namespace hz = qcore::hazard;
using namespace nb::literals;

namespace hazard_bind {

namespace {

// Plain handles, not owning objects: register_named releases one reference into each, so no
// destructor has to drop a Python reference at process exit. They are null until then, and
// FamilyCurve depends on atleast_1d being filled.
struct Refs {
  nb::handle asarray, atleast_1d, float64;
};
// Filled once while the module is imported; kept for the process lifetime.
Refs refs;

// Calls Python's float type itself, so a text such as "1.5" or an object with __float__ is
// accepted. A failure comes out as the pending Python error, which check_family turns into a
// refusal and f0_limit lets through.
nb::object py_float(nb::handle v) {
  nb::object r = nb::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), v.ptr()));
  if (!r.is_valid()) throw nb::python_error();
  return r;
}

// The family key: the text form, trimmed, in lower case (a lone surrogate
// kept, so that such a text names no family).
std::string family_key(nb::handle family) {
  // str() comes first, so a family of None becomes the text "none" and is looked up like any other
  // name instead of failing on strip. " Weibull " becomes "weibull".
  return qb::text_of(nb::str(family).attr("strip")().attr("lower")(), "family");
}

// params read as the mapping of parameter values it must be; None stands
// for an empty one. An array, a number or a sequence is a TypeError naming
// where it was given.
nb::object params_mapping(nb::handle params, const std::string& where) {
  if (params.is_none()) return nb::dict();
  if (PyDict_Check(params.ptr())) return nb::borrow(params);
  // Imported on the first call that gets past the None and dict tests, then kept in the static;
  // the released reference keeps the class alive without a destructor at exit.
  static nb::handle mapping = nb::object(nb::module_::import_("collections.abc").attr("Mapping")).release();
  const int r = PyObject_IsInstance(params.ptr(), mapping.ptr());
  // A negative result means that the instance test itself raised, so the pending Python error is
  // passed on rather than read as "not a mapping".
  if (r < 0) throw nb::python_error();
  if (r == 0)
    throw qcore::TypeError(where + " must be a mapping of parameter values (such as {\"beta\": 1.5, \"eta\": "
                           "1000.0}), not " + std::string(nb::type_name(params.type()).c_str()));
  return nb::borrow(params);
}

// params[key], or an invalid object when the mapping has no such key.
nb::object lookup(nb::handle params, const char* key) {
  // The generic item lookup works for a mapping of any class, not just a dict. The temporary key
  // string lives until the end of the full expression, which is past the call.
  PyObject* v = PyObject_GetItem(params.ptr(), nb::str(key).ptr());
  if (!v) {
    // Just a KeyError counts as an absent key, and it has to be cleared, or it would still be
    // pending at the next Python call. Any other error from the mapping's own lookup is passed on.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return nb::object();
    }
    throw nb::python_error();
  }
  return nb::steal(v);
}

// values[i] belongs to family->params[i], which is what lets later code read a shape or a location
// by index. The family pointer is the one find_family returned and is not owned here.
struct Checked {
  const hz::Family* family;
  std::vector<double> values;  // in table order
};

// The family and its parameters, checked in table order.
Checked check_family(nb::handle family, nb::handle params) {
  const hz::Family* fam = hz::find_family(family_key(family));
  // The loop below dereferences fam, so this relies on refuse not returning.
  if (!fam) refuse("core.hazard.unknown_family", {family});
  Checked c{fam, {}};
  // With several bad parameters, the first one in table order is the one refused. Keys of params
  // that the table does not list are not looked at.
  for (const hz::FamilyParam& p : fam->params) {
    nb::object raw = lookup(params, p.key);
    double v = 0.0;
    // A missing key, a complex value and a failed conversion all end in this one flag, and so in
    // the same refusal naming the parameter's symbol.
    bool ok = raw.is_valid();
    // float() of a numpy complex would keep its real part with a warning
    if (ok && qb::is_complex(raw)) ok = false;
    if (ok) {
      try {
        v = nb::cast<double>(py_float(raw));
      } catch (nb::python_error& e) {
        // These three are what float() raises for a wrong type, an unreadable text and an integer
        // too large for a double. Anything else, such as a keyboard interrupt, goes on to the
        // caller.
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))) throw;
        ok = false;
      }
    }
    if (!ok) throw qcore::Refusal("core.hazard.model_parameter_must_be.2", {std::string(p.symbol)});
    // The negated comparison also catches NaN, for which v > 0 is false.
    if (p.positive && !(v > 0.0)) throw qcore::Refusal("core.hazard.model_parameter_must_be.3", {std::string(p.symbol)});
    c.values.push_back(v);
  }
  // The location of the three-parameter Weibull (NaN refused with it).
  if (std::string(fam->name) == "lindhove" && !(c.values[2] >= 0.0))
    throw qcore::Refusal::unformatted("core.hazard.model_parameter_must_be");
  return c;
}

// A component's reliability or density as a callable: one time or a 1-d
// sequence in; a 1-d array out, or the input's shape for the normal.
struct FamilyCurve {
  // Shared by the two callables that component() returns, so either of them can outlive the other.
  std::shared_ptr<const hz::Component> comp;
  bool density = false;
  nb::object operator()(nb::handle t) const {
    DoubleArray in(t);
    // A single time arrives as a 0-d array and becomes a one-element array here, unless the
    // component keeps shapes. The output is allocated after this step, so it has the same shape as
    // the input the loop reads.
    if (!comp->keeps_shape()) in = DoubleArray(refs.atleast_1d(in.array));
    DoubleArray out = DoubleArray::empty_like(in);
    // No domain rule applies here: the times reach the component as given, without a check against
    // any T_max.
    for (std::size_t i = 0; i < in.size; ++i)
      out.data[i] = density ? comp->density(in.data[i]) : comp->reliability(in.data[i]);
    return out.array;
  }
};

// Checks the parameters as the named constructor does but builds no HazardObject and runs no gate.
// params skips params_mapping, so None is not read as an empty mapping here.
nb::tuple component(nb::handle family, nb::handle params) {
  const Checked c = check_family(family, params);
  auto comp = std::make_shared<const hz::Component>(*c.family, c.values);
  return nb::make_tuple(nb::cast(FamilyCurve{comp, false}), nb::cast(FamilyCurve{comp, true}));
}

// Converts the values without the sign and location tests of check_family. A missing key or an
// unreadable number therefore surfaces as Python's own error, not as a refusal.
nb::object f0_limit(nb::handle family, nb::handle params) {
  const hz::Family* fam = hz::find_family(family_key(family));
  if (!fam) refuse("core.hazard.unknown_family", {family});
  std::vector<double> values;
  for (const hz::FamilyParam& p : fam->params) values.push_back(nb::cast<double>(py_float(params[p.key])));
  const std::optional<double> v = hz::density_limit_at_zero(*fam, values);
  if (!v) return nb::none();
  return nb::float_(*v);
}

// Works in a fixed order: T_max and the identity fields, the shape of the mixture, the weights,
// the families, the cautions, the installed curves, and the gate last. With several faults in the
// input, the earliest stage decides which error the caller sees.
nb::object named_impl(nb::handle cls, nb::handle family, nb::handle params, nb::handle T_max, nb::handle mixture,
                 nb::handle name, nb::handle unit, nb::handle provenance, nb::handle uncertainty) {
  nb::object obj = new_object(cls);
  ident(obj, nb::str("named"), T_max, name, unit, provenance, uncertainty);

  std::vector<nb::tuple> entries;
  if (!mixture.is_none()) {
    // A text, a bytes object and a dict can all be iterated, so without this test they would be
    // taken apart item by item and give a misleading error about their entries.
    if (PyUnicode_Check(mixture.ptr()) || PyBytes_Check(mixture.ptr()) || PyDict_Check(mixture.ptr()))
      throw qcore::TypeError("mixture must be a sequence of (weight, family, params) entries, not " +
                             std::string(nb::type_name(mixture.type()).c_str()));
    nb::object items = qb::stable_items(mixture, "mixture must be a sequence of (weight, family, params) entries");
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
      const std::vector<nb::object> e =
          qb::unpack_exact(PySequence_Fast_GET_ITEM(items.ptr(), i), 3, "mixture", i, "(weight, family, params)");
      entries.push_back(nb::make_tuple(e[0], e[1], e[2]));
    }
  }
  // An empty mixture falls back to family and params, so this is not the same as mixture being
  // None. In that case the weight tests below still run, on the single weight 1.0, and pass.
  const bool single = entries.empty();
  if (single) entries.push_back(nb::make_tuple(1.0, family, params));
  std::vector<double> ws;
  // float() of each weight, a text that spells a number included
  for (std::size_t i = 0; i < entries.size(); ++i)
    ws.push_back(qb::float_like(entries[i][0], "the weight of mixture[" + std::to_string(i) + "]"));
  if (!mixture.is_none()) {
    // The refusal counts entries from 1, while the messages that name mixture[i] count from 0.
    for (std::size_t i = 0; i < ws.size(); ++i)
      if (!(ws[i] > 0.0))  // NaN refused here too
        throw qcore::Refusal("core.hazard.mixture_weights_must_be", {static_cast<long long>(i + 1), ws[i]});
    double sum = 0.0;
    for (double w : ws) sum += w;
    // Weights are not rescaled: 0.5 and 0.4 sum to 0.9 and are refused. An infinite weight passes
    // the test above but fails here, because the difference is then infinite.
    if (!(std::fabs(sum - 1.0) <= 1e-9)) throw qcore::Refusal("core.hazard.mixture_weights_must_be.2", {sum});
  }

  // Kept next to comps because comps is moved into the law further down, while the cautions and
  // the limit at zero still need the families and their values.
  std::vector<Checked> checked;
  std::vector<hz::Component> comps;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const nb::tuple& e = entries[i];
    const std::string where = single ? "params" : "the params of mixture[" + std::to_string(i) + "]";
    checked.push_back(check_family(e[1], params_mapping(e[2], where)));
    comps.emplace_back(*checked.back().family, checked.back().values);
  }

  // This is the list that init put on the object, so appending to it changes the object directly.
  nb::object warnings = obj.attr("warnings");
  bool divergent = false;
  for (const Checked& c : checked) {
    const std::string fam = c.family->name;
    const std::vector<double>& v = c.values;
    // Near 0 these densities behave like a power of t: t^(beta-1) for the Weibull, t^(k-1) for the
    // gamma, t^(1/s-1) for the log-logistic. Beta 0.5 or s 2 both give t^-0.5, which has no finite
    // limit. A location above 0 moves the Weibull's singularity away from t = 0. One such
    // component is enough, since all weights are positive.
    if ((fam == "weibull" && v[0] < 1.0) || (fam == "lindhove" && v[0] < 1.0 && v[2] == 0.0) ||
        (fam == "gamma" && v[0] < 1.0) || (fam == "loglogistic" && v[1] > 1.0))
      divergent = true;
    if (fam == "gumbel") {
      const double mass = hz::gumbel_mass_below_zero(v[0], v[1]);
      // Runs for each Gumbel component, so a mixture of two can carry two cautions.
      if (mass > 1e-12) warnings.attr("append")(qb::tx("core.hazard.family_left_truncated_at").attr("format")(mass));
    }
  }
  if (divergent) nb::setattr(obj, "lam0_divergent", nb::bool_(true));

  // At t = 0 the reliability is 1, so the hazard rate equals the density there. Weights 0.25 and
  // 0.75 with limits 0.02 and 0 give 0.005. One component without a limit empties the value and
  // ends the loop.
  std::optional<double> lam0 = 0.0;
  for (std::size_t i = 0; i < checked.size() && lam0; ++i) {
    const std::optional<double> f0 = hz::density_limit_at_zero(*checked[i].family, checked[i].values);
    if (f0)
      *lam0 += ws[i] * *f0;
    else
      lam0.reset();
  }

  // One law stands behind all three curves below. comps is moved from here and must not be read
  // afterwards.
  auto law = std::make_shared<const hz::MixtureLaw>(ws, std::move(comps), lam0);
  // The hazard curve alone asks for at least one dimension: lam(5.0) gives a one-element array,
  // while H(5.0) and R(5.0) keep the 0-d shape.
  nb::setattr(obj, "_lam", make_curve(law, CurveKind::hazard, true));
  nb::setattr(obj, "_H", make_curve(law, CurveKind::cumulative, false));
  // With _R installed, R() evaluates the law's own reliability instead of exp(-H).
  nb::setattr(obj, "_R", make_curve(law, CurveKind::reliability, false));
  nb::setattr(obj, "tag", nb::str("\u2014"));
  nb::setattr(obj, "_breaks", nb::tuple());
  // Has to come last: it reads T_max, _breaks, _lam and _H from the object, and may append to its
  // warnings.
  gate_and_derive(obj);
  return obj;
}

// Called as the constructor: its iterable inputs read once, then kept with
// the object it built (pickling and copying call it again with them).
nb::object named(nb::handle cls, nb::handle family, nb::handle params, nb::handle T_max, nb::handle mixture, nb::handle name, nb::handle unit, nb::handle provenance, nb::handle uncertainty) {
  // A generator becomes a list here. Otherwise named_impl would use it up, and the inputs kept for
  // pickling would describe an empty mixture.
  nb::object mixture_in = materialize(mixture);
  nb::object obj = named_impl(cls, family, params, T_max, mixture_in, name, unit, provenance, uncertainty);
  nb::dict kw;
  kw["mixture"] = mixture_in;
  kw["name"] = name;
  kw["unit"] = unit;
  kw["provenance"] = provenance;
  kw["uncertainty"] = uncertainty;
  // family and params are ignored beside a mixture with entries: not kept.
  const bool mixed = !mixture_in.is_none() && nb::len(mixture_in) > 0;
  // T_max is kept as the float that ident stored, not as the object the caller passed, so a
  // rebuild does not depend on that object.
  remember_inputs(obj, "named",
                  mixed ? nb::make_tuple(nb::none(), nb::none(), obj.attr("T_max"))
                        : nb::make_tuple(family, params, obj.attr("T_max")),
                  kw);
  return obj;
}

}  // namespace

// Must run after register_object, because object_class() hands out the class that function
// creates.
void register_named(nb::module_& m) {
  nb::module_ np = nb::module_::import_("numpy");
  refs.asarray = nb::object(np.attr("asarray")).release();
  refs.atleast_1d = nb::object(np.attr("atleast_1d")).release();
  refs.float64 = nb::object(np.attr("float64")).release();

  nb::class_<FamilyCurve>(m, "_FamilyCurve", "Reliability or density of one family component, callable on times.")
      .def("__call__", &FamilyCurve::operator(), "t"_a.none(),
           "Values at the times t: a 1-d array (the normal keeps t's shape).");

  nb::handle cls = object_class();
  nb::dict fams;
  // Published from the same table check_family reads, so the Python view of keys, symbols and
  // positivity cannot drift from the checks.
  for (const hz::Family& f : hz::families()) {
    nb::list ps;
    for (const hz::FamilyParam& p : f.params) ps.append(nb::make_tuple(p.key, p.symbol, p.positive));
    fams[f.name] = ps;
  }
  nb::setattr(cls, "_FAMS", fams);
  // Without this wrapper, a call through an instance could pass the instance as the family.
  nb::handle staticmethod = reinterpret_cast<PyObject*>(&PyStaticMethod_Type);
  nb::setattr(cls, "_component",
              staticmethod(nb::cpp_function(&component, nb::name("_component"), "family"_a.none(), "params"_a.none(),
                                            "A checked family component: the pair (reliability, density) of callables.")));
  nb::setattr(cls, "_f0_limit",
              staticmethod(nb::cpp_function(&f0_limit, nb::name("_f0_limit"), "family"_a.none(), "params"_a.none(),
                                            "The right limit f(0+) of a family's density, or None.")));
  nb::object fn = nb::cpp_function(
      &named, nb::name("named"), "cls"_a, "family"_a.none() = nb::none(), "params"_a.none() = nb::none(),
      "T_max"_a.none() = nb::none(), nb::kw_only(), "mixture"_a.none() = nb::none(), "name"_a.none() = "",
      "unit"_a.none() = "", "provenance"_a.none() = "", "uncertainty"_a.none() = nb::none(),
      nb::sig("def named(cls, family: str | None = None, params: collections.abc.Mapping[str, float] | None = None, "
              "T_max: float | None = None, *, mixture: collections.abc.Sequence[tuple[float, str, "
              "collections.abc.Mapping[str, float]]] | None = None, name: str = '', unit: str = '', provenance: str = "
              "'', uncertainty: typing.Any = None) -> quorvel.core.hazard.HazardObject"),
      R"(A hazard block from one named life family or a weighted mixture of families.

The mixture's reliability and density are the weighted sums of the
components'; H = -ln R, read as -log1p(-F) from the weighted sum F of the
components' unreliabilities while F <= 1/2 (so that a small H keeps its
digits where R is 1 to rounding), else with R clipped to [1e-300, 1]; and
lambda = f / R. The
hazard rate at exactly 0 is the analytic limit of the density where every
component has one. The block then passes the validity gate.

Families and their parameters: "exponential" (lambda), "weibull" (beta,
eta), "lindhove" (beta, eta, gamma >= 0: three-parameter Weibull),
"lognormal" (mu, sigma), "gamma" (k, theta), "gumbel" (mu, sigma: the
smallest-extreme-value law truncated at 0), "loglogistic" (mu, s) and
"normal" (mu, sigma, truncated at 0). Scales and shapes must be > 0.

Parameters
----------
family : str, optional
    Family name (blanks and case ignored) of the single-family form.
params : mapping, optional
    Parameter values by key, for the single-family form.
T_max : float
    End of the domain, in the law's time unit.
mixture : sequence of (weight, family, params), keyword-only, optional
    The entries of a mixture; weights > 0 summing to 1 (to 1e-9). An
    empty mixture means the single-family form.
name, unit, provenance : str, keyword-only
    Identity fields, for display.
uncertainty : object, keyword-only
    Stored unchanged.

Returns
-------
HazardObject
    mode "named", with the preview figures of the gate; a caution in
    ``warnings`` for each Gumbel whose truncated mass exceeds 1e-12.

Raises
------
ValueError
    A bad T_max; an entry that is not three items; a weight given as a
    text that spells no number; a weight not > 0 (NaN included) or weights
    not summing to 1; an unknown family; a missing, non-numeric or
    non-positive parameter; a negative location; a block refused by the
    validity gate.
TypeError
    An entry that is no sequence; a weight that is not a number; params
    (of the family, or of an entry) that is not a mapping.
OverflowError
    A weight that is an integer beyond the range of floats.
)");
  // classmethod supplies cls, and new_object calls it, so calling named on a subclass builds an
  // instance of that subclass.
  nb::setattr(cls, "named", nb::borrow(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn));
}

}  // namespace hazard_bind
