// quorvel.estimate.selvane: lognormal estimation. This file: the module
// set-up, the LognormalFit record with its methods, the two-parameter fit
// and the shared gates and likelihood.
#include <cmath>

#include "bind/reals_view.hpp"
#include "bind/passes.hpp"
#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/life_records.hpp"
#include "qcore/lognormal/fit.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/estimate/selvane_bind.hpp"
#include "quorvel/estimate/selvane_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ln = qcore::lognormal;

namespace selvane_bind {

// Carries lognormal life estimation between Python and qcore::lognormal: wrappers turn Python
// arguments into doubles and arrays, the core computes, and a fit returns to Python as a
// LognormalFit record. The methods on that record take it as a plain handle and look its fields up
// by name, so the names listed here and the names they read must stay the same. Module set-up has
// to adopt durnop's Durnop class and define LognormalFit before a fit can be turned into a record.
qb::Record<LognormalFitData>& lognormal_fit_record() {
  using D = LognormalFitData;
  // Function-local static, so module set-up and every later fit share one record. The eight
  // members without a default come first; those from ci_level on may be omitted.
  static qb::Record<D> rec("LognormalFit", {
                                               qb::member("model", &D::model),
                                               qb::member("mu", &D::mu),
                                               qb::member("sigma", &D::sigma),
                                               qb::member("s_unbiased", &D::s_unbiased),
                                               qb::member("se_mu", &D::se_mu),
                                               qb::member("se_sigma", &D::se_sigma),
                                               qb::member("cov_mu_sigma", &D::cov_mu_sigma),
                                               qb::member("method", &D::method),
                                               qb::member("ci_level", &D::ci_level, qb::dflt(0.95)),
                                               qb::member("mu_rr", &D::mu_rr, qb::dflt_none()),
                                               qb::member("sigma_rr", &D::sigma_rr, qb::dflt_none()),
                                               qb::member("r_rr", &D::r_rr, qb::dflt_none()),
                                               qb::member("warnings", &D::warnings, qb::list_default()),
                                               qb::member("grouped", &D::grouped, qb::dflt(false)),
                                           });
  return rec;
}

// Keeps the cautions' order and words them through the same refusal_text that serves refusals.
nb::list caution_texts(const std::vector<ln::Caution>& cautions) {
  nb::list out;
  for (const auto& c : cautions) {
    qcore::Refusal r(c.key, c.args);
    r.raw = c.args.empty();
    nb::object text = qb::refusal_text(r);
    // The suffix is joined by Python string addition, which yields a new str.
    if (!c.suffix.empty()) text = text + nb::str(c.suffix.c_str());
    out.append(text);
  }
  return out;
}

// Builds Python objects, so the caller must hold the GIL. The rank-regression members mu_rr,
// sigma_rr and r_rr are not set here and keep their initial state in LognormalFitData.
nb::object fit_to_py(const ln::Fit& fit) {
  LognormalFitData d;
  d.model = qb::durnop_record().to_py(fit.model);
  d.mu = fit.mu;
  d.sigma = fit.sigma;
  d.s_unbiased = fit.s_unbiased;
  d.se_mu = fit.se_mu;
  d.se_sigma = fit.se_sigma;
  d.cov_mu_sigma = fit.cov_mu_sigma;
  // The key is looked up now, so the record stores finished text and not the key.
  d.method = nb::cast<std::string>(qb::tx(fit.method_key));
  d.ci_level = fit.ci_level;
  d.warnings = caution_texts(fit.warnings);
  d.grouped = fit.grouped;
  return lognormal_fit_record().to_py(d);
}

}  // namespace selvane_bind

namespace {

double field(nb::handle self, const char* name) { return qb::to_real(self.attr(name), name); }

// ---- LognormalFit methods: each reads the record's fields afresh ----

nb::object m_reliability(nb::handle self, nb::handle t) { return self.attr("model").attr("reliability")(t); }

// A failed fraction outside [0, 1] (a percentage typed for a fraction, say)
// has no B-life: refused rather than answered with NaN.
double fraction(nb::handle q) {
  const double qv = qb::real_value(q, "q");
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. 0
  // and 1 pass; 10 typed for 10 % does not.
  if (!(0.0 <= qv && qv <= 1.0)) throw qcore::Refusal("estimate.selvane.failed_fraction_must_be", {qv});
  return qv;
}

// The q-quantile on the log scale, carried back by exp. With mu = 7, sigma = 0.5 and q = 0.1,
// ndtri gives -1.2816 and the life is exp(6.359), about 578; q = 0.5 gives the median exp(mu).
double m_b_life(nb::handle self, nb::handle q) {
  const double qv = fraction(q);
  return std::exp(field(self, "mu") + qcore::sf::ndtri(qv) * field(self, "sigma"));
}

nb::tuple m_b_life_ci(nb::handle self, nb::handle q) {
  const double qv = fraction(q);
  // q = 0 and q = 1 are the lives 0 and inf, points without spread: their
  // "bounds" would be NaN or infinite.
  if (!(0.0 < qv && qv < 1.0)) throw qcore::Refusal("estimate.selvane.b_life_bounds_need_fraction", {qv});
  const double mu = field(self, "mu"), sigma = field(self, "sigma");
  ln::check_fit_law(mu, sigma);
  const double se_mu = field(self, "se_mu"), se_sigma = field(self, "se_sigma"), cov = field(self, "cov_mu_sigma");
  const double z = ln::z_of(field(self, "ci_level"));
  const double zq = qcore::sf::ndtri(qv);
  // Delta-method error of mu + zq * sigma. The covariance term takes the sign of zq, so below the
  // median a positive covariance narrows the bounds. With se_mu = 0.1, se_sigma = 0.08, cov = 0
  // and zq = -1.2816, se is about 0.143.
  const double se = qcore::py::sqrt(se_mu * se_mu + zq * zq * (se_sigma * se_sigma) + 2.0 * zq * cov);
  const double b = std::exp(mu + zq * sigma);
  // Symmetric on the log scale, hence a common factor in hours: b = 578, z = 1.96 and se = 0.143
  // give about 436 and 765. The lower bound cannot fall below 0.
  return nb::make_tuple(b * std::exp(-z * se), b * std::exp(z * se));
}

nb::tuple m_r_band(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  // The logarithm needs a positive time; at or before 0 nothing has failed, and the fit's fields
  // are not even read.
  if (tv <= 0.0) return nb::make_tuple(1.0, 1.0);
  const double mu = field(self, "mu"), sigma = field(self, "sigma");
  ln::check_fit_law(mu, sigma);
  const double se_mu = field(self, "se_mu"), se_sigma = field(self, "se_sigma"), cov = field(self, "cov_mu_sigma");
  const double z = (std::log(tv) - mu) / sigma;
  // Both partial derivatives of z hold a factor 1/sigma, taken out here and applied in se_z. At t
  // = exp(mu), z is 0 and se_z is se_mu / sigma, so 0.1 / 0.5 = 0.2.
  const double var_z = se_mu * se_mu + z * z * (se_sigma * se_sigma) + 2.0 * z * cov;
  const double se_z = qcore::py::sqrt(var_z) / sigma;
  const double zc = ln::z_of(field(self, "ci_level"));
  // Reliability falls as z rises, so the plus side gives the lower bound and must come first.
  // Working on z keeps both ends within 0 and 1.
  return nb::make_tuple(1.0 - qcore::sf::ndtr(z + zc * se_z), 1.0 - qcore::sf::ndtr(z - zc * se_z));
}

// ---- the fit and the shared routines ----

nb::object fit_lognormal_2p(nb::handle failures, nb::handle censored, nb::handle ci) {
  const double level = qb::to_real(ci, "ci");
  // Gated before the times are read, so a bad level is reported ahead of bad data.
  ln::ci_gate(level);
  const qb::RealsView f(failures, "failures"), c(censored, "censored", true);
  ln::Fit fit;
  {
    // Nothing in this block may touch Python objects. Its closing brace takes the GIL back, also
    // when fit_2p throws, before fit_to_py needs it.
    nb::gil_scoped_release unlocked;
    fit = ln::fit_2p(f.data(), f.size(), c.data(), c.size(), level);
  }
  return selvane_bind::fit_to_py(fit);
}

void ci_gate(nb::handle ci) { ln::ci_gate(qb::to_real(ci, "ci")); }

nb::tuple validate(nb::handle failures, nb::handle censored) {
  std::vector<double> f = qb::to_reals(failures, "failures");
  std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  ln::validate(f, c);
  // The vectors are moved out only after validation has read them.
  return nb::make_tuple(qb::float_array(std::move(f)), qb::float_array(std::move(c)));
}

double loglik(nb::handle mu, nb::handle sigma, nb::handle yf, nb::handle yc) {
  return ln::loglik(qb::to_real(mu, "mu"), qb::to_real(sigma, "sigma"), qb::to_reals(yf, "yf"),
                    qb::to_reals_or_empty(yc, "yc"));
}

nb::object sigma_sanity(nb::handle sigma) {
  auto c = ln::sigma_sanity(qb::to_real(sigma, "sigma"));
  if (!c) return nb::none();
  // Goes through the list routine so that the wording matches a fit's warnings.
  return selvane_bind::caution_texts({*c})[0];
}

}  // namespace

NB_MODULE(selvane, m) {
  qb::init_module(m);
  qb::add_pass_counter(m);
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  // fit_to_py builds its model through this same record, so adoption has to precede the first fit.
  qb::durnop_record().adopt(durnop.attr("Durnop"));
  // The life-model names this module works with, bound as the very objects
  // durnop defines (its table Z of two-sided quantiles among them, though
  // every quantile here comes from z_of), and the catalogue's lookup.
  for (const char* name : {"Durnop", "Z", "z_of", "median_ranks"}) m.attr(name) = durnop.attr(name);
  m.attr("tx") = nb::module_::import_("quorvel.text").attr("tx");
  m.attr("_SQRT2") = std::sqrt(2.0);

  nb::object cls = selvane_bind::lognormal_fit_record().define(m);
  cls.attr("__doc__") = selvane_docs::lognormal_fit;
  qb::add_method(cls, "reliability", qb::record_first("self", "LognormalFit", &m_reliability), "t"_a, nb::sig(selvane_docs::reliability_sig),
                 selvane_docs::reliability);
  qb::add_method(cls, "b_life", qb::record_first("self", "LognormalFit", &m_b_life), "q"_a, nb::sig(selvane_docs::b_life_sig), selvane_docs::b_life);
  qb::add_method(cls, "b_life_ci", qb::record_first("self", "LognormalFit", &m_b_life_ci), "q"_a, nb::sig(selvane_docs::b_life_ci_sig),
                 selvane_docs::b_life_ci);
  qb::add_method(cls, "r_band", qb::record_first("self", "LognormalFit", &m_r_band), "t"_a, nb::sig(selvane_docs::r_band_sig), selvane_docs::r_band);

  m.def("fit_lognormal_2p", &fit_lognormal_2p, "failures"_a, "censored"_a.none() = nb::none(), "ci"_a = 0.95,
        nb::sig(selvane_docs::fit_lognormal_2p_sig), selvane_docs::fit_lognormal_2p);
  m.def("_ci_gate", &ci_gate, "ci"_a, "Refuse a confidence level outside the open interval (0, 1).");
  // No default for censored: None is accepted but must be passed.
  m.def("_validate", &validate, "failures"_a, "censored"_a.none(),
        "Gate failure and suspension times; return them as two float64 arrays (f, c) in input order.");
  m.def("_loglik", &loglik, "mu"_a, "sigma"_a, "yf"_a, "yc"_a.none(),
        "Lognormal log-likelihood of failure and suspension times given their natural logarithms yf, yc.");
  m.def("_sigma_sanity", &sigma_sanity, "sigma"_a,
        "The caution text for a scatter sigma above 3.0, or None.");

  // These come last, once the class and durnop's names are in the module.
  selvane_bind::register_mixed(m);
  selvane_bind::register_report(m);
  selvane_bind::register_plot(m);
  selvane_bind::register_projection(m);
  selvane_bind::register_grouped(m);
}
