// quorvel.estimate.felgor: gamma-process degradation. The records and the
// life law that a fitted record answers through its methods.
#include <nanobind/stl/pair.h>

#include "bind/bind.hpp"
#include "bind/life_records.hpp"
#include "quorvel/estimate/felgor_bind.hpp"
#include "quorvel/estimate/felgor_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gp = qcore::degradation::gamma;

namespace felgor_bind {

// The function-local static is built on the first call and returned by reference, so
// register_records and later callers work on one and the same record description. Here and in the
// other five records, members without a default stand before those with one, as Python asks of
// parameters.
qb::Record<ResultData>& result_record() {
  using R = ResultData;
  // These defaults are separate from the initialisers in ResultData: loglik_linear defaults to NaN
  // here but starts at 0.0 in the struct. The nb::object fields of a fresh ResultData are empty
  // handles, not None, so C++ code filling one can't count on this list having supplied the
  // values.
  static qb::Record<R> rec("FelgorResult", {
      qb::member("v", &R::v), qb::member("u", &R::u), qb::member("ci_v", &R::ci_v), qb::member("ci_u", &R::ci_u),
      qb::member("v_mom", &R::v_mom), qb::member("u_mom", &R::u_mom), qb::member("loglik", &R::loglik),
      qb::member("loglik_mom", &R::loglik_mom), qb::member("n_units", &R::n_units),
      qb::member("n_increments", &R::n_increments), qb::member("xbar", &R::xbar), qb::member("s2", &R::s2),
      qb::member("equal_dt", &R::equal_dt), qb::member("d_threshold", &R::d_threshold),
      qb::member("mean_rate", &R::mean_rate), qb::member("mean_life", &R::mean_life),
      qb::member("times", &R::times), qb::member("paths", &R::paths), qb::member("unit_names", &R::unit_names),
      qb::member("t_star", &R::t_star, qb::dflt_none()), qb::member("target_r", &R::target_r, qb::dflt_none()),
      qb::member("r_ladder", &R::r_ladder, qb::list_default()), qb::member("rul", &R::rul, qb::dflt_none()),
      qb::member("cost", &R::cost, qb::dflt_none()), qb::member("ci_level", &R::ci_level, qb::dflt(0.95)),
      qb::member("cov", &R::cov, qb::dflt_none()), qb::member("t_star_lower", &R::t_star_lower, qb::dflt_none()),
      qb::member("beta", &R::beta, qb::dflt(1.0)), qb::member("beta_hat", &R::beta_hat, qb::dflt_none()),
      qb::member("ci_beta", &R::ci_beta, qb::dflt_none()), qb::member("lr_stat", &R::lr_stat, qb::dflt_none()),
      qb::member("lr_p", &R::lr_p, qb::dflt_none()), qb::member("accelerated", &R::accelerated, qb::dflt(false)),
      qb::member("loglik_linear", &R::loglik_linear, qb::dflt_nan()),
      qb::member("trend_msg", &R::trend_msg, qb::dflt_none()),
      qb::member("projections", &R::projections, qb::list_default()),
      qb::member("inspection", &R::inspection, qb::dflt_none()),
      qb::member("condition", &R::condition, qb::dflt_none()),
      qb::member("warnings", &R::warnings, qb::list_default()),
  });
  return rec;
}

// The label's text is fetched once, when the static is built. release() gives up the temporary's
// reference without dropping it, so the string stays alive for the record that keeps the bare
// pointer.
qb::Record<RulData>& rul_record() {
  using R = RulData;
  // The default label is the catalogue's text when the module is loaded.
  static qb::Record<R> rec("RulResult", {
      qb::member("x0", &R::x0), qb::member("t0", &R::t0), qb::member("margin", &R::margin),
      qb::member("rate_own", &R::rate_own), qb::member("rate_post", &R::rate_post),
      qb::member("v_post", &R::v_post), qb::member("u_margin", &R::u_margin), qb::member("weight", &R::weight),
      qb::member("ladder", &R::ladder), qb::member("b10", &R::b10), qb::member("median", &R::median),
      qb::member("b90", &R::b90), qb::member("weight_mode", &R::weight_mode, qb::dflt("manual")),
      qb::member("exceeded", &R::exceeded, qb::dflt(false)),
      qb::member("next_inspection", &R::next_inspection, qb::dflt_none()),
      qb::member("insp_risk", &R::insp_risk, qb::dflt_none()), qb::member("beta", &R::beta, qb::dflt(1.0)),
      qb::member("label", &R::label,
                 qb::Default{qb::Default::Kind::Value, qb::tx("estimate.felgor.this_unit").release()}),
      qb::member("var_own", &R::var_own, qb::dflt_none()), qb::member("var_fleet", &R::var_fleet, qb::dflt_none()),
      qb::member("history", &R::history, qb::list_default()),
  });
  return rec;
}

// Every field is a Python object rather than a double, so that an optimum can be None. Only the
// two conservative values have a default; t_star and g_star must be given even when they are None.
qb::Record<CostData>& cost_record() {
  using R = CostData;
  static qb::Record<R> rec("AgeReplacementGP", {
      qb::member("t_star", &R::t_star), qb::member("g_star", &R::g_star), qb::member("cp", &R::cp),
      qb::member("cf", &R::cf), qb::member("curve", &R::curve), qb::member("g_at_target", &R::g_at_target),
      qb::member("target_age", &R::target_age), qb::member("t_star_cons", &R::t_star_cons, qb::dflt_none()),
      qb::member("g_star_cons", &R::g_star_cons, qb::dflt_none()),
  });
  return rec;
}

// No member has a default, so a projection is given whole.
qb::Record<ProjectionData>& projection_record() {
  using R = ProjectionData;
  static qb::Record<R> rec("UnitProjection", {
      qb::member("name", &R::name), qb::member("t_last", &R::t_last), qb::member("x_last", &R::x_last),
      qb::member("rate", &R::rate), qb::member("t_cross", &R::t_cross), qb::member("remaining", &R::remaining),
  });
  return rec;
}

qb::Record<InspectionData>& inspection_record() {
  using R = InspectionData;
  static qb::Record<R> rec("InspectionPlan", {
      qb::member("risk", &R::risk), qb::member("times", &R::times), qb::member("end_age", &R::end_age),
      qb::member("truncated", &R::truncated, qb::dflt(false)),
  });
  return rec;
}

// The rows stay a Python object because their ages and readings can be None.
qb::Record<ConditionData>& condition_record() {
  using R = ConditionData;
  static qb::Record<R> rec("ConditionRule", {
      qb::member("period", &R::period), qb::member("risk", &R::risk), qb::member("rows", &R::rows),
      qb::member("age_dependent", &R::age_dependent, qb::dflt(false)),
  });
  return rec;
}

namespace {

// The value is read through Python's attribute lookup, so it is what the caller last assigned, and
// the same name labels the value for to_real.
double real_attr(nb::handle self, const char* name) { return qb::to_real(self.attr(name), name); }

// The law as the record's fields give it now.
gp::Law law_of(nb::handle self) {
  // Nothing is cached: after a caller sets beta to 1.2, the next cdf call uses 1.2. The fields are
  // read on every call whichever method asks, so a text in ci_level stops cdf too, although the
  // probability itself does not depend on the level.
  gp::Law l;
  l.v = real_attr(self, "v");
  l.u = real_attr(self, "u");
  l.d = real_attr(self, "d_threshold");
  l.beta = real_attr(self, "beta");
  l.ci_level = real_attr(self, "ci_level");
  // None becomes an empty optional and leaves the law's cov unset, the case in which the band
  // collapses to R(t).
  qb::OptMatrix c = qb::Convert<qb::OptMatrix>::from(self.attr("cov"), "cov");
  if (c) {
    // The row count is tested first, and || stops there, so rows 0 and 1 are indexed only once
    // they are known to exist. Symmetry is not tested.
    if (c->size() != 2 || (*c)[0].size() != 2 || (*c)[1].size() != 2)
      throw qcore::ValueError("cov must be None or a 2 x 2 matrix");
    // Copied row by row in the order (v, u): the diagonal holds the two variances, the other two
    // entries the covariance.
    l.cov = gp::Cov{{{(*c)[0][0], (*c)[0][1]}, {(*c)[1][0], (*c)[1][1]}}};
  }
  return l;
}

// This and the methods below take self as a plain handle because they are attached to a Python
// class made by the record. The argument is converted before the law is built, so a bad t is
// reported ahead of a bad field.
double m_cdf(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  return law_of(self).cdf(tv);
}
double m_reliability(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  return law_of(self).reliability(tv);
}
double m_r_var(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  return law_of(self).r_var(tv);
}
// The sign of z picks the side: -1.6448536269514722 gives the one-sided 95 % lower bound.
// Declarators are evaluated in order, so t is checked before z.
double m_bound(nb::handle self, nb::handle t, nb::handle z) {
  const double tv = qb::to_real(t, "t"), zv = qb::to_real(z, "z");
  return law_of(self).bound(tv, zv);
}
// The pair reaches Python as a tuple through the caster in nanobind/stl/pair.h, so that include
// must stay.
std::pair<double, double> m_r_band(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  return law_of(self).r_band(tv);
}
double m_r_lower(nb::handle self, nb::handle t) {
  const double tv = qb::to_real(t, "t");
  return law_of(self).r_lower(tv);
}

}  // namespace

void register_records(nb::module_& m) {
  // One-sided quantiles, with the whole error in one tail: level 0.95 takes 1.6449 here, where a
  // two-sided band takes 1.96. The r_lower docstring quotes the same three numbers.
  nb::dict z_one;
  z_one[nb::float_(0.9)] = 1.2815515655446004;
  z_one[nb::float_(0.95)] = 1.6448536269514722;
  z_one[nb::float_(0.99)] = 2.3263478740408408;
  m.attr("Z_ONE") = z_one;

  // The class object must exist before its docstring and methods can be hung on it, so define
  // comes first.
  nb::object cls = result_record().define(m);
  nb::setattr(cls, "__doc__", nb::str(felgor_docs::felgor_result));
  qb::add_method(cls, "cdf", &m_cdf, "t"_a, nb::sig(felgor_docs::cdf_sig), felgor_docs::cdf);
  qb::add_method(cls, "reliability", &m_reliability, "t"_a, nb::sig(felgor_docs::reliability_sig),
                 felgor_docs::reliability);
  // The underscored helpers carry their signature and text inline, since felgor_docs holds those
  // of the public names.
  qb::add_method(cls, "_r_var", &m_r_var, "t"_a, nb::sig("def _r_var(self, t: float) -> float"),
                 "Delta-method variance of R(t) from cov; 0.0 without cov or for t <= 0.");
  qb::add_method(cls, "_bound", &m_bound, "t"_a, "z"_a, nb::sig("def _bound(self, t: float, z: float) -> float"),
                 "Logit-scale bound on R(t) with the signed normal quantile z (negative: lower).");
  qb::add_method(cls, "r_band", &m_r_band, "t"_a, nb::sig(felgor_docs::r_band_sig), felgor_docs::r_band);
  qb::add_method(cls, "r_lower", &m_r_lower, "t"_a, nb::sig(felgor_docs::r_lower_sig), felgor_docs::r_lower);

  // The other five records are plain data: they get a docstring and no methods.
  nb::setattr(rul_record().define(m), "__doc__", nb::str(felgor_docs::rul_result));
  nb::setattr(cost_record().define(m), "__doc__", nb::str(felgor_docs::age_replacement));
  nb::setattr(projection_record().define(m), "__doc__", nb::str(felgor_docs::unit_projection));
  nb::setattr(inspection_record().define(m), "__doc__", nb::str(felgor_docs::inspection_plan));
  nb::setattr(condition_record().define(m), "__doc__", nb::str(felgor_docs::condition_rule));
}

}  // namespace felgor_bind

NB_MODULE(felgor, m) {
  qb::init_module(m);
  // The life model core first (its two-sided quantile serves the bounds),
  // then the records.
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  // Re-exported, so z_of here is the very object of the durnop module. If either import raises,
  // loading this module fails with that error.
  m.attr("z_of") = durnop.attr("z_of");
  m.attr("tx") = nb::module_::import_("quorvel.text").attr("tx");
  felgor_bind::register_records(m);
  // Bound after the records, since fit_felgor returns a FelgorResult and that class should already
  // be in the module.
  felgor_bind::register_fit(m);
}
