// quorvel.estimate.kavrel, sequential and prior-credit plans: Wald's
// probability-ratio tests for pass/fail trials and for an MTBF, and the
// zero-failure plan that credits earlier results. The computation runs in
// C++ (qcore/kavrel/sequential.hpp) with the GIL released.
#include <cmath>

#include "bind/records.hpp"
#include "qcore/kavrel/demo.hpp"
#include "qcore/kavrel/sequential.hpp"
#include "quorvel/estimate/kavrel_bind.hpp"
#include "quorvel/estimate/kavrel_docs.hpp"

namespace kavrel_bind {

namespace {

namespace qk = qcore::kavrel;
using namespace nb::literals;

// Fills the posterior figures of a prior-credit plan until a result is there to be scored.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Carries one sequential plan from the engine to Python, for both the binomial and the exponential
// test. The four inputs stay Python objects, so the finished record hands back the values the
// caller passed and not their conversions to double.
struct SprtPlanData {
  std::string kind;
  nb::object good, floor, alpha, beta_risk;
  double slope = 0.0, h_accept = 0.0, h_reject = 0.0, asn_good = 0.0, asn_floor = 0.0;
  long long n_fixed = 0, k_fixed = 0;
  // Holds a string in both cases: the message when no plan can be designed, an empty string
  // otherwise. Callers can therefore test its truth.
  nb::object not_designable;
};

// Carries the zero-failure plan together with an optional scoring of observed results. The
// posterior fields mean something only when evaluated is true; until then they stay NaN.
struct PriorPlanData {
  nb::object r0, conf, prior_s, prior_f;
  nb::object n_classical, n_prior;
  double prior_alone_p = 0.0;
  bool already_met = false;
  nb::object obs_s, obs_f;
  double post_mean = kNaN, post_lb = kNaN, post_p_meet = kNaN;
  bool evaluated = false;
};

// The static local is built on the first call and shared from then on, so the class that
// registration defines and the one that sprt_plan fills are the same record. Members with a
// default come after those without.
qb::Record<SprtPlanData>& sprt_plan_record() {
  static qb::Record<SprtPlanData> rec("SprtPlan", {
      qb::member("kind", &SprtPlanData::kind),
      qb::member("good", &SprtPlanData::good),
      qb::member("floor", &SprtPlanData::floor),
      qb::member("alpha", &SprtPlanData::alpha),
      qb::member("beta_risk", &SprtPlanData::beta_risk),
      qb::member("slope", &SprtPlanData::slope),
      qb::member("h_accept", &SprtPlanData::h_accept),
      qb::member("h_reject", &SprtPlanData::h_reject),
      qb::member("asn_good", &SprtPlanData::asn_good),
      qb::member("asn_floor", &SprtPlanData::asn_floor),
      qb::member("n_fixed", &SprtPlanData::n_fixed, qb::dflt(0)),
      qb::member("k_fixed", &SprtPlanData::k_fixed, qb::dflt(0)),
      qb::member("not_designable", &SprtPlanData::not_designable, qb::dflt("")),
  });
  return rec;
}

qb::Record<PriorPlanData>& prior_plan_record() {
  static qb::Record<PriorPlanData> rec("PriorPlan", {
      qb::member("r0", &PriorPlanData::r0),
      qb::member("conf", &PriorPlanData::conf),
      qb::member("prior_s", &PriorPlanData::prior_s),
      qb::member("prior_f", &PriorPlanData::prior_f),
      qb::member("n_classical", &PriorPlanData::n_classical),
      qb::member("n_prior", &PriorPlanData::n_prior),
      qb::member("prior_alone_p", &PriorPlanData::prior_alone_p),
      qb::member("already_met", &PriorPlanData::already_met),
      qb::member("obs_s", &PriorPlanData::obs_s, qb::dflt(0)),
      qb::member("obs_f", &PriorPlanData::obs_f, qb::dflt(0)),
      qb::member("post_mean", &PriorPlanData::post_mean, qb::dflt_nan()),
      qb::member("post_lb", &PriorPlanData::post_lb, qb::dflt_nan()),
      qb::member("post_p_meet", &PriorPlanData::post_p_meet, qb::dflt_nan()),
      qb::member("evaluated", &PriorPlanData::evaluated, qb::dflt(false)),
  });
  return rec;
}

// Reads both risks as doubles and leaves the range test to the engine. Both test builders call it
// first, and Python can reach it by itself as _sprt_checks.
void sprt_checks(nb::handle alpha, nb::handle beta_risk) {
  qk::sprt_checks(real(alpha, "alpha"), real(beta_risk, "beta_risk"));
}

// Copies the engine's figures and the caller's own inputs into one record. Only kind tells a
// binomial plan from an exponential one afterwards.
nb::object sprt_plan(const char* kind, const qk::SprtResult& r, nb::handle good, nb::handle floor, nb::handle alpha,
                     nb::handle beta_risk) {
  SprtPlanData d;
  d.kind = kind;
  d.good = nb::borrow(good);
  d.floor = nb::borrow(floor);
  d.alpha = nb::borrow(alpha);
  d.beta_risk = nb::borrow(beta_risk);
  d.slope = r.slope;
  d.h_accept = r.h_accept;
  d.h_reject = r.h_reject;
  d.asn_good = r.asn_good;
  d.asn_floor = r.asn_floor;
  d.n_fixed = r.n_fixed;
  d.k_fixed = r.k_fixed;
  // The engine reports only a flag; the wording is looked up here, while the GIL is held.
  d.not_designable = r.not_designable ? qb::tx("estimate.kavrel.the_r_good_r") : nb::str("");
  return sprt_plan_record().to_py(d);
}

// The risks are checked before either reliability is read, so a call with several bad arguments is
// refused for its risks first.
nb::object sprt_binomial(nb::handle r_good, nb::handle r_floor, nb::handle alpha, nb::handle beta_risk) {
  sprt_checks(alpha, beta_risk);
  const double g = real(r_good, "r_good"), f = real(r_floor, "r_floor");
  // All four inputs become plain doubles before the GIL is dropped, since reading a Python object
  // needs it.
  const double a = real(alpha, "alpha"), b = real(beta_risk, "beta_risk");
  qk::SprtResult r;
  {
    // Nothing inside this block may touch a Python object. The GIL is taken again at the closing
    // brace, also when the engine throws, and so before the record is built.
    nb::gil_scoped_release unlocked;
    r = qk::sprt_binomial(g, f, a, b);
  }
  return sprt_plan("binomial", r, r_good, r_floor, alpha, beta_risk);
}

// Follows the same path as sprt_binomial with mean times in place of reliabilities: risks first,
// then the two lives, then the shared packing.
nb::object sprt_exponential(nb::handle mtbf_good, nb::handle mtbf_floor, nb::handle alpha, nb::handle beta_risk) {
  sprt_checks(alpha, beta_risk);
  const qk::SprtResult r = qk::sprt_exponential(real(mtbf_good, "mtbf_good"), real(mtbf_floor, "mtbf_floor"),
                                                real(alpha, "alpha"), real(beta_risk, "beta_risk"));
  return sprt_plan("exponential", r, mtbf_good, mtbf_floor, alpha, beta_risk);
}

nb::object prior_credit(nb::handle r0, nb::handle conf, nb::handle prior_s, nb::handle prior_f, nb::handle obs_s,
                        nb::handle obs_f) {
  // each value read when its gate comes
  const double r = real(r0, "r0");
  // Written as a negated test so that NaN, for which both comparisons are false, is refused along
  // with 0 and 1. The confidence is not read until this has passed.
  if (!(0.0 < r && r < 1.0)) refuse("estimate.kavrel.target_reliability_must_be.2");
  const double c = real(conf, "conf");
  if (!qk::conf_ok(c)) refuse("estimate.kavrel.confidence_must_be_between");
  const double ps = real(prior_s, "prior_s"), pf = real(prior_f, "prior_f");
  const double os = real(obs_s, "obs_s"), of = real(obs_f, "obs_f");
  qk::PriorResult res;
  {
    // The engine sees only the six doubles read above; the handles are not used again until the
    // GIL is back.
    nb::gil_scoped_release unlocked;
    res = qk::prior_credit(r, c, ps, pf, os, of);
  }
  PriorPlanData d;
  d.r0 = nb::borrow(r0);
  d.conf = nb::borrow(conf);
  d.prior_s = nb::borrow(prior_s);
  d.prior_f = nb::borrow(prior_f);
  d.n_classical = int_of(res.n_classical);
  d.n_prior = int_of(res.n_prior);
  d.prior_alone_p = res.prior_alone_p;
  d.already_met = res.already_met;
  // Without an evaluation the record shows integer zeros here, whatever was passed, next to
  // posterior figures that stay NaN.
  d.obs_s = nb::int_(0);
  d.obs_f = nb::int_(0);
  // The observed counts are converted to Python integers only on this branch, so a refusal by
  // py_int can arise only after the engine has scored them.
  if (res.evaluated) {
    d.obs_s = py_int(obs_s, "obs_s");
    d.obs_f = py_int(obs_f, "obs_f");
    d.post_mean = res.post_mean;
    d.post_lb = res.post_lb;
    d.post_p_meet = res.post_p_meet;
    d.evaluated = true;
  }
  return prior_plan_record().to_py(d);
}

}  // namespace

void register_sequential(nb::module_& m) {
  // Defining the record adds its class to the module and returns it, which lets the docstring be
  // set in the same step.
  nb::setattr(sprt_plan_record().define(m), "__doc__", nb::str(kavrel_docs::sprt_plan_class));
  nb::setattr(prior_plan_record().define(m), "__doc__", nb::str(kavrel_docs::prior_plan_class));
  // The none() marks let None past nanobind's own argument check, so it reaches the reading by
  // name inside the function instead of ending as a signature mismatch.
  m.def("_sprt_checks", &sprt_checks, "alpha"_a.none(), "beta_risk"_a.none(),
        "Refuses producer's and consumer's risks that are not strictly between 0.01 and 0.5.");
  m.def("sprt_binomial", &sprt_binomial, "r_good"_a.none(), "r_floor"_a.none(), "alpha"_a.none() = 0.1,
        "beta_risk"_a.none() = 0.1, nb::sig(kavrel_docs::sprt_binomial_sig), kavrel_docs::sprt_binomial);
  m.def("sprt_exponential", &sprt_exponential, "mtbf_good"_a.none(), "mtbf_floor"_a.none(), "alpha"_a.none() = 0.1,
        "beta_risk"_a.none() = 0.1, nb::sig(kavrel_docs::sprt_exponential_sig), kavrel_docs::sprt_exponential);
  m.def("prior_credit", &prior_credit, "r0"_a.none(), "conf"_a.none(), "prior_s"_a.none(), "prior_f"_a.none(),
        "obs_s"_a.none() = 0, "obs_f"_a.none() = 0, nb::sig(kavrel_docs::prior_credit_sig),
        kavrel_docs::prior_credit);
}

}  // namespace kavrel_bind
