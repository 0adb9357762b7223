// quorvel.estimate.vonnik: the diagnostics of a finished fit: the
// common-shape test, the extrapolation metrics and the seeded refit check.
#include <cmath>

#include "bind/bind.hpp"
#include "bind/py_values.hpp"
#include "bind/location_scale.hpp"
#include "qcore/pymath.hpp"
#include "qcore/vonnik/diagnostics.hpp"
#include "quorvel/estimate/vonnik_bind.hpp"
#include "quorvel/estimate/vonnik_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace vk = qcore::vonnik;

namespace vonnik_bind {

namespace {

// Looks up a message without raising it, for results that report a reason as text. The key is
// given without its common prefix.
nb::object text_of_key(const char* key) { return qb::refusal_text(qcore::Refusal::unformatted(std::string("estimate.vonnik.") + key)); }

// The record for a test that was not run: no level rows, statistics of 0 and p-values of 1, so a
// caller comparing p with a threshold sees no evidence against the common shape or the line.
nb::object skipped_record(const char* key) {
  ShapeTestData d;
  d.level_shapes = nb::list();
  // The fields share these two objects, which is harmless because Python integers cannot change.
  const nb::object zero = nb::int_(0), one = nb::int_(1);
  d.ll_free = d.ll_common = d.shape_common = d.ll_line = d.lr_shape = d.lr_line = zero;
  d.p_shape = d.p_line = one;
  d.skipped = nb::cast<std::string>(text_of_key(key));
  return shape_test_record().to_py(d);
}

nb::object common_shape_test(nb::handle res, nb::handle failures, nb::handle fail_stress, nb::handle censored,
                             nb::handle cens_stress) {
  const std::string dist = name_field(res, "dist");
  // The family alone decides this, before the data are converted. A skipped family therefore
  // returns its record even when the failure or censoring lists could not be read.
  switch (vk::shape_test_family_gate(dist)) {
    case vk::ShapeOutcome::SkippedFamily: return skipped_record("per_level_shape_comparison");
    case vk::ShapeOutcome::LockedShape: return skipped_record("shape_is_locked_at");
    default: break;
  }
  const std::vector<double> f = qb::float_values(failures, "failures");
  const std::vector<double> fs = qb::float_values(fail_stress, "fail_stress");
  const std::vector<double> c = qb::float_values_or_empty(censored, "censored");
  const std::vector<double> cs = qb::float_values_or_empty(cens_stress, "cens_stress");
  // Read while the GIL is still held; the block below may use only these C++ values.
  const double shape = real_field(res, "shape"), ci = real_field(res, "ci"), loglik = real_field(res, "loglik");
  vk::ShapeTestResult r;
  {
    nb::gil_scoped_release unlocked;
    r = vk::common_shape_test(dist, shape, ci, loglik, f, fs, c, cs);
  }
  ShapeTestData d;
  nb::list rows;
  // One row for each level the core reports. Shape and log-likelihood go through opt_float because
  // a level may lack its own fit.
  for (const auto& ls : r.level_shapes) rows.append(nb::make_tuple(ls.stress, qb::opt_float(ls.shape), qb::opt_float(ls.loglik)));
  d.level_shapes = rows;
  d.ll_free = nb::float_(r.ll_free);
  // The free fits were still made in this case, so level_shapes and ll_free keep their real
  // values. Only the comparisons that need more levels get the placeholders, together with the
  // reason.
  if (r.outcome == vk::ShapeOutcome::TooFewLevels) {
    const nb::object zero = nb::int_(0), one = nb::int_(1);
    d.ll_common = d.shape_common = d.ll_line = d.lr_shape = d.lr_line = zero;
    d.p_shape = d.p_line = one;
    d.skipped = nb::cast<std::string>(text_of_key("fewer_than_stress_levels"));
  } else {
    d.ll_common = nb::float_(r.ll_common);
    d.shape_common = nb::float_(r.shape_common);
    d.ll_line = nb::float_(r.ll_line);
    d.lr_shape = nb::float_(r.lr_shape);
    d.p_shape = nb::float_(r.p_shape);
    d.lr_line = nb::float_(r.lr_line);
    d.p_line = nb::float_(r.p_line);
  }
  return shape_test_record().to_py(d);
}

// Two passes over af_rows: the first checks that each row is a pair, the second picks the lowest
// stress. A malformed last row is thus reported before any stress is read.
nb::dict honesty_metrics(nb::handle res) {
  // This object must stay alive through both loops, since the items fetched from it are borrowed
  // references.
  nb::object rows = qb::sequence_items(res.attr("af_rows"), "af_rows", "(stress, factor) rows");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.ptr());
  // A raw-time fit has no factors: there is no lowest level to speak of.
  if (n == 0) throw qcore::Refusal::unformatted("estimate.vonnik.no_acceleration_factors");
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PySequence_Fast_GET_ITEM(rows.ptr(), i);
    // Text and bytes count as sequences in Python, so "ab" would pass as a row of two if they were
    // not excluded by name. Rows longer than two are accepted, and only the first two items are
    // used.
    const bool pair = PySequence_Check(row) && !PyUnicode_Check(row) && !PyBytes_Check(row) && PySequence_Size(row) >= 2;
    // A length call that fails returns -1 and sets an error. Raising it here keeps the caller's
    // own exception from being replaced by the TypeError below.
    if (PyErr_Occurred()) throw nb::python_error();
    if (!pair)
      throw qcore::TypeError("af_rows must hold (stress, factor) rows; row " + std::to_string(i) + " is " +
                             nb::type_name(nb::handle(row).type()).c_str());
  }
  // The first row of smallest stress. Each stress is read as a real number
  // (an array or a text in its place is named, a value that is not finite
  // refused), and the rows' own objects are returned.
  nb::object lo, lo_key;
  double lo_stress = 0.0;
  Py_ssize_t lo_index = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(rows.ptr(), i));
    nb::object key = row[0];
    const double stress = qb::to_real(key, ("the stress of af_rows row " + std::to_string(i)).c_str());
    if (!std::isfinite(stress)) throw qcore::Refusal("estimate.vonnik.af_row_not_finite", {static_cast<long long>(i)});
    // The strict comparison keeps the earlier row on a tie: stresses 350, 330, 330 give index 1.
    // The negative index marks that no row has been taken yet.
    if (lo_index < 0 || stress < lo_stress) {
      lo = row;
      lo_key = key;
      lo_stress = stress;
      lo_index = i;
    }
  }
  // Only the chosen row's factor is read and checked, so a factor that is not finite in another
  // row does not stop the call.
  nb::object factor = lo[1];
  const double f = qb::to_real(factor, "acceleration factor");
  if (!std::isfinite(f)) throw qcore::Refusal("estimate.vonnik.af_row_not_finite", {static_cast<long long>(lo_index)});
  nb::dict out;
  out["af_lowest"] = factor;
  out["lowest_stress"] = lo_key;
  // Raising the factor to at least 1 keeps the logarithm defined and the result at 0 or above: a
  // factor of 1000 gives 3 decades, while 0.5 gives 0.
  out["decades"] = std::log10(qcore::py::max(f, 1.0));
  out["ea_warning"] = "";
  nb::object ea = res.attr("ea_ev");
  if (!ea.is_none()) {
    const double e = qb::to_real(ea, "ea_ev");
    // Both ends of the window are accepted. The negated form also sends NaN to the warning, which
    // is stored as text and not raised.
    if (!(vk::kEvLow <= e && e <= vk::kEvHigh))
      out["ea_warning"] = qb::refusal_text(
          qcore::Refusal("estimate.vonnik.fitted_activation_energy_f", {e, vk::kEvLow, vk::kEvHigh}));
  }
  return out;
}

// m as range(m) reads it: any integer but a bool, else a TypeError naming
// m; the cap on the work is checked here, a count at or below 0 gives 0
// refits.
long long refit_count(nb::handle m) {
  // Comes first because Python's bool is a subclass of int and would otherwise count as 0 or 1.
  qb::refuse_bool(m, "m");
  if (!qb::is_int(m)) qb::to_int(m, "m");
  nb::object idx = nb::steal(PyNumber_Index(m.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  // A number too negative for long long still means no refits, just as range(m) would be empty.
  if (overflow < 0) return 0;
  // The overflow flag has to be tested as well, because v is -1 when the number does not fit and
  // would slip under the cap. The message uses the integer's text, which works for either case.
  if (overflow > 0 || v > vk::kTrustMaxRefits)
    throw qcore::Refusal("estimate.vonnik.refit_count_above",
                         {static_cast<long long>(vk::kTrustMaxRefits), qb::text_of(nb::str(idx), "m")});
  return v;
}

// A field that the refits read: one that is not a number lets every refit
// fail (NaN meets the fit's gates) rather than stopping the check.
double refit_field(nb::handle res, const char* name) {
  try {
    return real_field(res, name);
  } catch (const qcore::TypeError&) {
    return std::nan("");
  } catch (nb::python_error& e) {
    // An interrupt must still stop the program, and a missing field means the record itself is
    // wrong, so both pass on. Other Python errors from reading the value become NaN.
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_AttributeError)) throw;
    return std::nan("");
  }
}

// Reads the seed, the data and the count first, then the fitted parameters, then lets the core
// simulate and refit without the GIL. The spread it returns is compared with the B10 of the
// original fit.
nb::dict vonnik_trust(nb::handle res, nb::handle /*failures: not read*/, nb::handle fail_stress, nb::handle censored,
                      nb::handle cens_stress, nb::handle m, nb::handle seed) {
  qb::Generator gen = seeded_rng(seed);
  vk::TrustInput in;
  in.censored = qb::float_values_or_empty(censored, "censored");
  in.cens_stress = qb::float_values_or_empty(cens_stress, "cens_stress");
  in.fail_stress = qb::float_values(fail_stress, "fail_stress");
  in.settings.kelvin = qb::flag(res.attr("kelvin"), "kelvin");
  in.m = refit_count(m);
  // With no refits to make or no failure stresses, the parameters of the record are not read, so a
  // faulty one raises no error. The core is still called and decides what ok and n become.
  if (in.m > 0 && !in.fail_stress.empty()) {
    in.settings.model = name_field(res, "model");
    in.settings.dist = name_field(res, "dist");
    in.a = real_field(res, "a");
    in.b = real_field(res, "b");
    in.shape = real_field(res, "shape");
    // These three go through refit_field, so a bad value spoils the refits and not the call. The
    // model, family and line parameters above are read strictly.
    in.settings.use_stress = refit_field(res, "use_stress");
    in.settings.mission = refit_field(res, "mission");
    in.settings.ci = refit_field(res, "ci");
  }
  vk::TrustResult r;
  try {
    // Everything the lambda uses was copied into C++ values beforehand, since it runs without the
    // GIL.
    r = qb::draw_without_gil(gen, [&] {
      qcore::Rng rng = gen.rng();
      return vk::trust(in, rng);
    });
  } catch (const vk::LifeBeyondRange& e) {
    // Re-raised as an OverflowError carrying the same message, so Python callers can catch it as
    // the built-in type.
    throw qcore::OverflowError(nb::cast<std::string>(qb::refusal_text(e)));
  }
  nb::dict out;
  // These two keys are always present; lo, hi and inside are added only when ok is true, so
  // callers must test ok first.
  out["ok"] = r.ok;
  out["n"] = r.n;
  if (r.ok) {
    out["lo"] = r.lo;
    out["hi"] = r.hi;
    // A raw-time fit whose B10 lies below age 0 has none (None): there is
    // no life to place in the refits' spread.
    if (res.attr("b10").is_none()) {
      out["inside"] = nb::none();
    } else {
      const double b10 = real_field(res, "b10");
      // Both limits count as inside: with lo 900 and hi 1500, a B10 of 900 gives True.
      out["inside"] = r.lo <= b10 && b10 <= r.hi;
    }
  }
  return out;
}

}  // namespace

void register_diagnostics(nb::module_& m) {
  namespace vd = vonnik_docs;
  m.def("common_shape_test", qb::record_first("res", "VonnikResult", &common_shape_test), "res"_a, "failures"_a, "fail_stress"_a,
        "censored"_a.none() = nb::none(), "cens_stress"_a.none() = nb::none(), nb::sig(vd::common_shape_test_sig),
        vd::common_shape_test);
  // Publishes the same two constants that honesty_metrics tests against, so Python code and the
  // warning cannot disagree on the window.
  m.attr("EV_WINDOW") = nb::make_tuple(vk::kEvLow, vk::kEvHigh);
  m.def("honesty_metrics", qb::record_first("res", "VonnikResult", &honesty_metrics), "res"_a, nb::sig(vd::honesty_metrics_sig), vd::honesty_metrics);
}

void register_trust(nb::module_& m) {
  namespace vd = vonnik_docs;
  // The failures argument stays in the signature although the function ignores it; dropping it
  // would shift the positional arguments of existing calls.
  m.def("vonnik_trust", qb::record_first("res", "VonnikResult", &vonnik_trust), "res"_a, "failures"_a.none(), "fail_stress"_a.none(),
        "censored"_a.none() = nb::none(), "cens_stress"_a.none() = nb::none(), "m"_a.none() = 50,
        "seed"_a.none() = 11, nb::sig(vd::vonnik_trust_sig), vd::vonnik_trust);
}

}  // namespace vonnik_bind
