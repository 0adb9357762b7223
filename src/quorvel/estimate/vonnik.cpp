// quorvel.estimate.vonnik: accelerated life testing. This file: the module
// set-up, its constants and record types, the life-stress transform and
// location, the combined likelihood with its interval term, the numeric
// Hessian and the closed-form acceleration factor. Loading the module
// imports nothing of the package but the catalogue.
#include <cmath>
#include <string>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/py_hessian.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/pymath.hpp"
#include "qcore/vonnik/likelihood.hpp"
#include "quorvel/estimate/vonnik_bind.hpp"
#include "quorvel/estimate/vonnik_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace vk = qcore::vonnik;

namespace vonnik_bind {

// Built once, on the first call, and the same object is returned ever after. Members without a
// default come first and those with one last, as in a Python signature; a new member has to keep
// to that.
qb::Record<LevelData>& level_record() {
  using D = LevelData;
  static qb::Record<D> rec("VonnikLevel", {
                                              qb::member("stress", &D::stress),
                                              qb::member("stress_fit", &D::stress_fit),
                                              qb::member("n_fail", &D::n_fail),
                                              qb::member("n_cens", &D::n_cens),
                                              qb::member("eta_model", &D::eta_model),
                                              qb::member("points", &D::points, qb::list_default()),
                                              qb::member("n_int", &D::n_int, qb::dflt(0)),
                                          });
  return rec;
}

// The values of the fit itself are required, while the use-level values, the acceleration factors,
// the warnings and the covariance have defaults, so a result can be built from a fit alone.
qb::Record<ResultData>& result_record() {
  using D = ResultData;
  static qb::Record<D> rec("VonnikResult", {
                                               qb::member("model", &D::model),
                                               qb::member("dist", &D::dist),
                                               qb::member("kelvin", &D::kelvin),
                                               qb::member("a", &D::a),
                                               qb::member("b", &D::b),
                                               qb::member("shape", &D::shape),
                                               qb::member("se_a", &D::se_a),
                                               qb::member("se_b", &D::se_b),
                                               qb::member("se_shape", &D::se_shape),
                                               qb::member("loglik", &D::loglik),
                                               qb::member("ea_ev", &D::ea_ev),
                                               qb::member("levels", &D::levels, qb::list_default()),
                                               qb::member("use_stress", &D::use_stress, qb::dflt(0.0)),
                                               qb::member("use_stress_fit", &D::use_stress_fit, qb::dflt(0.0)),
                                               qb::member("mission", &D::mission, qb::dflt(0.0)),
                                               qb::member("ci", &D::ci, qb::dflt(0.95)),
                                               qb::member("eta_use", &D::eta_use, qb::dflt(0.0)),
                                               qb::member("b10", &D::b10, qb::dflt(0.0)),
                                               qb::member("use_ladder", &D::use_ladder, qb::list_default()),
                                               qb::member("b10_lo", &D::b10_lo, qb::dflt(0.0)),
                                               qb::member("b10_hi", &D::b10_hi, qb::dflt(0.0)),
                                               qb::member("b50", &D::b50, qb::dflt(0.0)),
                                               qb::member("mttf", &D::mttf, qb::dflt(0.0)),
                                               qb::member("r_mission", &D::r_mission, qb::dflt(0.0)),
                                               qb::member("af_rows", &D::af_rows, qb::list_default()),
                                               qb::member("warnings", &D::warnings, qb::list_default()),
                                               qb::member("cov", &D::cov, qb::dflt_none()),
                                           });
  return rec;
}

qb::Record<ShapeTestData>& shape_test_record() {
  using D = ShapeTestData;
  static qb::Record<D> rec("ShapeTest", {
                                            qb::member("level_shapes", &D::level_shapes),
                                            qb::member("ll_free", &D::ll_free),
                                            qb::member("ll_common", &D::ll_common),
                                            qb::member("shape_common", &D::shape_common),
                                            qb::member("ll_line", &D::ll_line),
                                            qb::member("lr_shape", &D::lr_shape),
                                            qb::member("p_shape", &D::p_shape),
                                            qb::member("lr_line", &D::lr_line),
                                            qb::member("p_line", &D::p_line),
                                            qb::member("skipped", &D::skipped, qb::dflt("")),
                                        });
  return rec;
}

qb::Record<DesignRowData>& design_row_record() {
  using D = DesignRowData;
  static qb::Record<D> rec("DesignRow", {
                                            qb::member("label", &D::label),
                                            qb::member("fractions", &D::fractions),
                                            qb::member("se_lnb10", &D::se_lnb10),
                                            qb::member("exp_failures", &D::exp_failures),
                                            qb::member("cost", &D::cost),
                                            qb::member("best", &D::best, qb::dflt(false)),
                                        });
  return rec;
}

// A value that is not text is read through str(), so an object is judged by how it prints. Models
// and distributions are both named this way.
std::string name_arg(nb::handle h) {
  if (PyUnicode_Check(h.ptr())) return qb::text_of(h, "name");
  return qb::text_of(nb::str(h), "name");
}

// Reads by attribute name, so any object with that attribute will do, not only this module's
// record. The name is also the label to_real is given.
double real_field(nb::handle rec, const char* name) { return qb::to_real(rec.attr(name), name); }

std::string name_field(nb::handle rec, const char* name) { return name_arg(rec.attr(name)); }

std::vector<double> level_stresses(nb::handle rec) {
  // Holds the references for the loop: PySequence_Fast_GET_ITEM only lends an item, and reading
  // stress_fit can run Python code, so items has to outlive every read.
  nb::object items = qb::stable_items(rec.attr("levels"), "levels must be a sequence of VonnikLevel records");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(real_field(PySequence_Fast_GET_ITEM(items.ptr(), i), "stress_fit"));
  return out;
}

qb::Generator seeded_rng(nb::handle seed) {
  // bool is a subclass of int in Python, so without this check True could be taken as the seed 1.
  qb::refuse_bool(seed, "seed");
  try {
    return qb::default_rng(seed);
  } catch (nb::python_error& e) {
    // numpy's seeding raises ValueError for a negative integer and TypeError for a value of the
    // wrong kind; each becomes this module's own message. Any other Python error goes on
    // unchanged.
    if (e.matches(PyExc_ValueError)) throw qcore::Refusal::unformatted("estimate.vonnik.seed_must_be_a");
    if (e.matches(PyExc_TypeError))
      throw qcore::TypeError("seed must be an integer, not " + std::string(nb::type_name(seed.type()).c_str()));
    throw;
  }
}

}  // namespace vonnik_bind

namespace {

// numpy's broadcasting of one-dimensional arrays: equal lengths, or a
// length 1 stretched to the others' length.
void broadcast(std::initializer_list<std::vector<double>*> arrays) {
  // n stays 1 until a length other than 1 turns up, and every later length must equal it or be 1:
  // lengths 3, 1 and 3 give n = 3. Zero counts as such a length, so lengths 0 and 1 give n = 0 and
  // both end up empty, while 0 and 3 are refused.
  std::size_t n = 1;
  for (auto* v : arrays) {
    if (v->size() == 1) continue;
    if (n == 1) {
      n = v->size();
    } else if (v->size() != n) {
      std::string shapes;
      for (auto* w : arrays) shapes += "(" + std::to_string(w->size()) + ",) ";
      throw qcore::ValueError("operands could not be broadcast together with shapes " + shapes);
    }
  }
  for (auto* v : arrays)
    if (v->size() == 1 && n != 1) v->assign(n, (*v)[0]);
}

vk::Model model_arg(nb::handle model) { return vk::model_of(vonnik_bind::name_arg(model)); }

nb::object transform(nb::handle model, nb::handle s_fit) {
  const vk::Model m = model_arg(model);
  std::vector<double> s = qb::to_reals(s_fit, "s_fit");
  for (double& v : s) v = vk::transform(m, v);
  return qb::float_array(std::move(s));
}

nb::object log_eta(nb::handle model, nb::handle a, nb::handle b, nb::handle s_fit) {
  const vk::Model m = model_arg(model);
  const double av = qb::to_real(a, "a"), bv = qb::to_real(b, "b");
  std::vector<double> s = qb::to_reals(s_fit, "s_fit");
  for (double& v : s) v = vk::log_eta(m, av, bv, v);
  return qb::float_array(std::move(s));
}

double interval_ll(nb::handle dist, nb::handle shape, nb::handle lo, nb::handle hi, nb::handle le_i) {
  const vk::Form form = vk::form_of(vonnik_bind::name_arg(dist));
  const double sh = qb::to_real(shape, "shape");
  std::vector<double> l = qb::to_reals(lo, "lo"), h = qb::to_reals(hi, "hi"), e = qb::to_reals(le_i, "le_i");
  // After this the three vectors have one length, so l.size() below holds for all of them.
  broadcast({&l, &h, &e});
  // No Python object is read from here on; the GIL comes back when unlocked goes out of scope,
  // before nanobind converts the result.
  nb::gil_scoped_release unlocked;
  return vk::interval_ll(form, sh, l.data(), h.data(), e.data(), l.size());
}

double neg_loglik(nb::handle theta, nb::handle model, nb::handle dist, nb::handle t_f, nb::handle s_f, nb::handle t_c,
                  nb::handle s_c, nb::handle t_il, nb::handle t_ih, nb::handle s_i) {
  nb::object th = qb::unpack(theta, 3);
  PyObject** items = PySequence_Fast_ITEMS(th.ptr());
  const std::vector<double> tv = {qb::to_real(items[0], "theta"), qb::to_real(items[1], "theta"),
                                  qb::to_real(items[2], "theta")};
  // The value is dropped; the call is there for its error. Like math.exp it raises OverflowError
  // when the third parameter exceeds about 709.78, and this happens before any of the data are
  // read.
  qcore::py::exp(tv[2]);
  const vk::Model m = model_arg(model);
  const vk::Form form = vk::form_of(vonnik_bind::name_arg(dist));
  vk::Sample s;
  s.t_f = qb::to_reals(t_f, "t_f");
  s.s_f = qb::to_reals(s_f, "s_f");
  broadcast({&s.t_f, &s.s_f});
  s.t_c = qb::to_reals(t_c, "t_c");
  if (!s.t_c.empty()) {  // the suspensions' stresses are read only when there are suspensions
    s.s_c = qb::to_reals(s_c, "s_c");
    broadcast({&s.t_c, &s.s_c});
  }
  if (!t_il.is_none()) {
    s.t_il = qb::to_reals(t_il, "t_il");
    // None and an empty t_il both mean no interval data, and then t_ih and s_i are not even looked
    // at. With data present both are needed.
    if (!s.t_il.empty()) {
      if (t_ih.is_none() || s_i.is_none()) throw qcore::TypeError("t_ih and s_i are needed with t_il");
      s.t_ih = qb::to_reals(t_ih, "t_ih");
      s.s_i = qb::to_reals(s_i, "s_i");
      broadcast({&s.t_il, &s.t_ih, &s.s_i});
      // Tested again after the broadcast, which can empty t_il: one lower bound beside an empty
      // t_ih is brought to length 0.
      s.has_intervals = !s.t_il.empty();
    }
  }
  // Everything has been read into C++ vectors by now. s is not used again, so it is moved into the
  // likelihood.
  nb::gil_scoped_release unlocked;
  return vk::neg_loglik(tv, m, form, std::move(s));
}

nb::object hessian(nb::handle fun, nb::handle x, nb::handle rel) {
  const std::vector<double> xv = qb::to_reals(x, "x");
  const double r = qb::to_real(rel, "rel");
  // fun is a Python callable, so the GIL is not released here. The lambda only chooses the scheme,
  // four-point differences with steps derived from the point, rel and 1.0; py_hessian hands it f
  // and the point.
  return qb::py_hessian(fun, xv, [r](const auto& f, const std::vector<double>& at) {
    return qcore::num::hessian_four_point(f, at, qcore::num::floored_steps(at, r, 1.0));
  });
}

// e raised to l(s_use) - l(s_test), over the domain of the model's
// transform: the slope must be finite; a linear model takes any finite
// stress, arrhenius and eyring (1/S) and power (ln S) stresses that are
// finite and above 0 (at or below 0 the transform is infinite or undefined
// and the factor would be inf, 0 or NaN without a word). Where a location
// alone leaves the double range (b x beyond 1.8e308) the difference is taken
// as b (x_use - x_test), less the eyring term, which is what it equals. A
// factor beyond the double range is an OverflowError with a catalogue text;
// one below it is 0.0, its limit.
double acceleration_factor(nb::handle model, nb::handle b, nb::handle s_use, nb::handle s_test) {
  const vk::Model m = model_arg(model);
  const double bv = qb::to_real(b, "b");
  const double su = qb::to_real(s_use, "s_use"), st = qb::to_real(s_test, "s_test");
  if (!std::isfinite(bv)) throw qcore::Refusal::unformatted("estimate.vonnik.slope_must_be_finite");
  if (m == vk::Model::Linear) {
    if (!std::isfinite(su) || !std::isfinite(st)) throw qcore::Refusal::unformatted("estimate.vonnik.stress_must_be_finite");
  } else {
    // NaN fails s > 0.0 and infinity fails isfinite, so both are refused along with 0 and negative
    // stresses.
    auto usable = [](double s) { return s > 0.0 && std::isfinite(s); };
    if (!usable(su) || !usable(st)) throw qcore::Refusal::unformatted("estimate.vonnik.stress_must_be_positive");
  }
  // The intercept cancels in the difference, so 0.0 is passed for it. For the power model with b =
  // -2, a use stress of 10 and a test stress of 20, diff is -2 (ln 10 - ln 20) = 1.386 and the
  // factor is 4.
  double diff = vk::log_eta(m, 0.0, bv, su) - vk::log_eta(m, 0.0, bv, st);
  // Catches inf - inf as well, which is NaN. A linear model with b = 10 and both stresses 1e308
  // has two infinite locations; dx is 0, so diff becomes 0 and the factor 1.
  if (!std::isfinite(diff)) {
    const double dx = vk::transform(m, su) - vk::transform(m, st);
    // A zero slope is set apart because a very small stress can make 1/S, and with it dx,
    // infinite, and 0 times infinity would be NaN.
    diff = bv == 0.0 ? 0.0 : bv * dx;
    // The locations carry -ln S for eyring, which bv * dx does not contain; it has to be put back
    // even when the slope is 0.
    if (m == vk::Model::Eyring) diff = diff - (std::log(su) - std::log(st));
  }
  const double af = std::exp(diff);
  // exp overflows to inf above about 709.78: a diff of 800 raises here, while -800 gives 0.0 and
  // is returned. The catalogue text is fetched as a string because the exception type is
  // OverflowError and not a refusal.
  if (std::isinf(af))
    throw qcore::OverflowError(nb::cast<std::string>(
        qb::refusal_text(qcore::Refusal("estimate.vonnik.acceleration_factor_beyond_the", {diff}))));
  return af;
}

}  // namespace

NB_MODULE(vonnik, m) {
  qb::init_module(m);
  namespace vd = vonnik_docs;
  m.attr("K_BOLTZ_EV") = vk::kBoltzmannEv;
  m.attr("CELSIUS_OFFSET") = vk::kCelsiusOffset;
  // These tuples only publish the names. Which names the functions accept is decided by
  // vk::model_of and vk::form_of, so a new model or distribution has to be added in both places.
  m.attr("MODELS") = nb::make_tuple("arrhenius", "power", "eyring", "linear");
  m.attr("DISTS") = nb::make_tuple("weibull", "lognormal", "exponential", "loglogistic", "sev", "normal", "logistic");
  m.attr("TAXIS") = nb::make_tuple("sev", "normal", "logistic");
  vonnik_bind::level_record().define(m).attr("__doc__") = vd::level;
  vonnik_bind::result_record().define(m).attr("__doc__") = vd::result;

  m.def("_transform", &transform, "model"_a, "s_fit"_a, nb::sig(vd::transform_sig), vd::transform);
  m.def("_log_eta", &log_eta, "model"_a, "a"_a, "b"_a, "s_fit"_a, nb::sig(vd::log_eta_sig), vd::log_eta);
  m.def("_interval_ll", &interval_ll, "dist"_a, "shape"_a, "lo"_a, "hi"_a, "le_i"_a, nb::sig(vd::interval_ll_sig),
        vd::interval_ll);
  // Only the interval arguments have defaults, so a sample without intervals can leave all three
  // out.
  m.def("_neg_loglik", &neg_loglik, "theta"_a, "model"_a, "dist"_a, "t_f"_a, "s_f"_a, "t_c"_a, "s_c"_a,
        "t_il"_a.none() = nb::none(), "t_ih"_a.none() = nb::none(), "s_i"_a.none() = nb::none(),
        nb::sig(vd::neg_loglik_sig), vd::neg_loglik);
  m.def("_hessian", &hessian, "fun"_a, "x"_a, "rel"_a = 0.0001, nb::sig(vd::hessian_sig), vd::hessian);
  vonnik_bind::register_fit(m);

  vonnik_bind::shape_test_record().define(m).attr("__doc__") = vd::shape_test;
  vonnik_bind::design_row_record().define(m).attr("__doc__") = vd::design_row;
  vonnik_bind::register_diagnostics(m);
  vonnik_bind::register_design(m);
  vonnik_bind::register_trust(m);
  m.def("acceleration_factor", &acceleration_factor, "model"_a, "b"_a, "s_use"_a, "s_test"_a,
        nb::sig(vd::acceleration_factor_sig), vd::acceleration_factor);
}
