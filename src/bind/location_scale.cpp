/*
 * Reads the arguments of the location-scale bindings and assembles their fit records.
 * ls_fit_result takes a fit to Python: bounds first, then the model that carries them, then the
 * record that points at both. ls_fit_view goes the other way, rereading a record's attributes and
 * refusing values that form no law. ls_fit_record and adopt_durnop keep function-local statics, so
 * their first successful call does the setup for the later ones.
 */
#include "bind/location_scale.hpp"

#include "bind/bind.hpp"
#include "bind/life_records.hpp"
#include "bind/pyrefs.hpp"

namespace qb {
using namespace nanobind::literals;

namespace {
std::string type_of(nb::handle h) { return nb::type_name(h.type()).c_str(); }
}  // namespace

std::vector<double> float_values(nb::handle h, const char* what) { return floats_like(h, what); }

ValuesArg::ValuesArg(nb::handle h, const char* what, bool none_is_empty) {
  // Both members stay empty, and values() then gives an empty range from own_.
  if (none_is_empty && h.is_none()) return;
  // A one-dimensional array of numbers is read by to_reals either way (a
  // subclass, whose ndim may say anything, by floats_like).
  if (Py_TYPE(h.ptr()) == reinterpret_cast<PyTypeObject*>(pyrefs().np_ndarray.ptr()) &&
      nb::cast<int>(h.attr("ndim")) == 1) {
    // Only float, signed and unsigned integer arrays are viewed in place; bool, object and string
    // arrays fall through to floats_like.
    const std::string kind = nb::cast<std::string>(h.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u") {
      view_.emplace(h, what);
      return;
    }
  }
  own_ = floats_like(h, what);
}

std::vector<double> float_values_or_empty(nb::handle h, const char* what) {
  if (h.is_none()) return {};
  return float_values(h, what);
}

double fraction_arg(nb::handle p) {
  if (is_bool(p)) throw qcore::TypeError("p must be a real number, not " + type_of(p));
  return gate_real(p, "p");
}

nb::object matrix_array(const std::vector<std::vector<double>>& m) {
  nb::list rows;
  for (const auto& r : m) rows.append(to_pylist(r));
  return pyrefs().np_array(rows, "dtype"_a = "float64");
}

std::vector<std::vector<double>> matrix_from_py(nb::handle h, const char* what) {
  nb::object arr = real_array(h, what);
  nb::object shape = arr.attr("shape");
  // The rank is tested first, so shape[1] is not read for a one-dimensional array.
  if (nb::len(shape) != 2 || nb::cast<long>(shape[0]) != 2 || nb::cast<long>(shape[1]) != 2)
    throw qcore::TypeError(std::string(what) + " must be a 2x2 matrix of real numbers");
  std::vector<std::vector<double>> m(2, std::vector<double>(2));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) m[i][j] = nb::cast<double>(arr[nb::make_tuple(i, j)]);
  return m;
}

// The names passed on the first call fix the record; a later call gets the same record back
// whatever it passes.
Record<LsFitData>& ls_fit_record(const char* name, const char* scale, const char* se_scale) {
  static Record<LsFitData> rec(name, {
                                         member("model", &LsFitData::model),
                                         member("mu", &LsFitData::mu),
                                         member(scale, &LsFitData::scale),
                                         member("se_mu", &LsFitData::se_mu),
                                         member(se_scale, &LsFitData::se_scale),
                                         member("cov", &LsFitData::cov),
                                         member("ci_level", &LsFitData::ci_level, dflt(0.95)),
                                         member("ci", &LsFitData::ci, dict_default()),
                                         member("warnings", &LsFitData::warnings, list_default()),
                                     });
  return rec;
}

Record<qcore::life::Durnop>& adopt_durnop() {
  static bool adopted = false;
  if (!adopted) {
    durnop_record().adopt(nb::module_::import_("quorvel.estimate.durnop").attr("Durnop"));
    // Set only after adopt has returned, so an import that raises is tried again on the next call.
    adopted = true;
  }
  return durnop_record();
}

nb::object ls_fit_result(const Record<LsFitData>& rec, qcore::life::Durnop model, const char* scale_key, double mu,
                         double scale, const qcore::ls::Spread& spread, double ci) {
  const double se_mu = spread.se_mu(), se_ln_s = spread.se_ln_s();
  const double z = qcore::ls::z_of(ci);
  const auto b = qcore::ls::parameter_bounds(mu, scale, se_mu, se_ln_s, z);
  model.ci = {{"mu", {b.mu_lo, b.mu_hi}}, {scale_key, {b.s_lo, b.s_hi}}};
  // The bounds must be in model.ci before this conversion, since the record takes its own ci from
  // the object built here.
  nb::object m = adopt_durnop().to_py(model);
  LsFitData d;
  d.model = m;
  d.mu = mu;
  d.scale = scale;
  d.se_mu = se_mu;
  // The spread is on ln scale, and d(scale) = scale * d(ln scale): a se_ln_s of 0.1 at scale 5
  // gives 0.5.
  d.se_scale = se_ln_s * scale;
  d.cov = matrix_array(spread.matrix());
  d.ci_level = ci;
  d.ci = m.attr("ci");
  nb::list warnings;
  for (const auto& caution : qcore::ls::spread_cautions(spread)) warnings.append(refusal_text(caution));
  d.warnings = warnings;
  return rec.to_py(d);
}

void check_fit_law(double mu, double scale) {
  // Written as a negated conjunction so that NaN, which fails each comparison, is refused too.
  if (!(std::isfinite(mu) && scale > 0.0 && std::isfinite(scale)))
    throw qcore::Refusal("estimate.mabrick.fit_law_must_be", {mu, scale});
}

// All four attributes are read before the law is checked, so a malformed cov raises its TypeError
// ahead of the refusal for a bad mu or scale.
LsFitView ls_fit_view(nb::handle self, const char* scale) {
  LsFitView v{to_real(self.attr("mu"), "mu"), to_real(self.attr(scale), scale), to_real(self.attr("ci_level"), "ci_level"),
              matrix_from_py(self.attr("cov"), "cov")};
  check_fit_law(v.mu, v.scale);
  return v;
}

}  // namespace qb
