// quorvel.estimate.kavrel, estimation plans: the expected Fisher information
// of the location-scale laws and the sample sizes that estimate a percentile
// or a reliability to a target precision. The gates read the caller's values
// with Python's rules in their documented order; the information integrals
// run in C++ (qcore/kavrel/estimation.hpp) through the kit's quadrature.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "bind/location_scale.hpp"
#include "bind/records.hpp"
#include "qcore/kavrel/demo.hpp"
#include "qcore/kavrel/estimation.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/estimate/kavrel_bind.hpp"
#include "quorvel/estimate/kavrel_docs.hpp"

namespace kavrel_bind {

namespace {

namespace qk = qcore::kavrel;
namespace py = qcore::py;
using namespace nb::literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct EstimationPlanData {
  nb::object quantity, percent, beta_plan, eta_plan, conf, ratio_target;
  nb::object n;
  double se1 = kNaN;
  nb::object rows, warnings;
};

qb::Record<EstimationPlanData>& estimation_plan_record() {
  static qb::Record<EstimationPlanData> rec("EstimationPlan", {
      qb::member("quantity", &EstimationPlanData::quantity),
      qb::member("percent", &EstimationPlanData::percent),
      qb::member("beta_plan", &EstimationPlanData::beta_plan),
      qb::member("eta_plan", &EstimationPlanData::eta_plan),
      qb::member("conf", &EstimationPlanData::conf),
      qb::member("ratio_target", &EstimationPlanData::ratio_target),
      qb::member("n", &EstimationPlanData::n, qb::dflt(0)),
      qb::member("se1", &EstimationPlanData::se1, qb::dflt_nan()),
      qb::member("rows", &EstimationPlanData::rows, qb::list_default()),
      qb::member("warnings", &EstimationPlanData::warnings, qb::list_default()),
  });
  return rec;
}

// The location-scale kind a name selects; refused with the kind as its field.
qk::LsKind ls_kind(nb::handle kind) {
  if (equals_text(kind, "sev")) return qk::LsKind::Sev;
  if (equals_text(kind, "normal")) return qk::LsKind::Normal;
  if (equals_text(kind, "logistic")) return qk::LsKind::Logistic;
  refuse_with("estimate.kavrel.unknown_location_scale_kind", kind);
}

std::optional<double> opt_point(nb::handle z_c) {
  if (z_c.is_none()) return std::nullopt;
  return real(z_c, "z_c");
}

nb::object ls_info(nb::handle kind, nb::handle z_c) {
  const qk::LsKind k = ls_kind(kind);
  const std::optional<double> zc = opt_point(z_c);
  qk::Matrix2 m;
  {
    nb::gil_scoped_release unlocked;
    m = qk::ls_info(k, zc);
  }
  return qb::matrix_array(m);
}

double varfactor(nb::handle kind, nb::handle z_q, nb::handle z_c) {
  const qk::LsKind k = ls_kind(kind);
  const double zq = real(z_q, "z_q");
  const std::optional<double> zc = opt_point(z_c);
  nb::gil_scoped_release unlocked;
  return qk::varfactor(k, zq, zc);
}

qk::ZKind z_kind(nb::handle kind) {
  if (equals_text(kind, "sev")) return qk::ZKind::Sev;
  if (equals_text(kind, "normal")) return qk::ZKind::Normal;
  return qk::ZKind::Other;
}

double z_of_p(nb::handle kind, nb::handle p) { return qk::z_of_p(z_kind(kind), real(p, "p")); }

double sev_varfactor(nb::handle p) { return qk::sev_varfactor(real(p, "p")); }

// The planning families: location-scale kind and log time axis, in order.
struct Family {
  const char* name;
  qk::LsKind kind;
  const char* kind_name;
  bool log_axis;
};
constexpr Family kFamilies[] = {
    {"weibull", qk::LsKind::Sev, "sev", true},          {"lognormal", qk::LsKind::Normal, "normal", true},
    {"loglogistic", qk::LsKind::Logistic, "logistic", true}, {"sev", qk::LsKind::Sev, "sev", false},
    {"normal", qk::LsKind::Normal, "normal", false},    {"logistic", qk::LsKind::Logistic, "logistic", false},
};

qk::ZKind z_kind_of(qk::LsKind k) {
  return k == qk::LsKind::Sev ? qk::ZKind::Sev : k == qk::LsKind::Normal ? qk::ZKind::Normal : qk::ZKind::Other;
}

// The rows (n_i, precision at n_i) for n_i in {n, 5, 10, 20, 50, 100, 200},
// ascending.
// A planning shape or scale: a finite number above 0.
bool planning_value(double v) { return v > 0.0 && std::isfinite(v); }

nb::list precision_rows(double n, const std::function<double(double)>& prec) {
  std::set<double> ns = {n, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0};
  nb::list rows;
  for (double ni : ns) rows.append(nb::make_tuple(int_of(ni), nb::float_(prec(ni))));
  return rows;
}

nb::object estimation_plan2(nb::handle quantity, nb::handle percent, nb::handle t_eval, nb::handle dist,
                            nb::handle shape_plan, nb::handle scale_plan, nb::handle conf, nb::handle precision,
                            nb::handle target_prec, nb::handle bound, nb::handle censor_time, nb::handle n_given) {
  const Family* fam = nullptr;
  for (const Family& f : kFamilies)
    if (equals_text(dist, f.name)) {
      fam = &f;
      break;
    }
  if (!fam) refuse_with("estimate.kavrel.unknown_distribution", dist);
  const double cf = real(conf, "conf");
  if (!qk::conf_ok(cf)) refuse("estimate.kavrel.confidence_must_be_between");
  const double shape = real(shape_plan, "shape_plan"), scale = real(scale_plan, "scale_plan");
  if (!planning_value(shape) || !planning_value(scale)) refuse("estimate.kavrel.planning_and_must_be");
  const bool ratio = equals_text(precision, "ratio");
  if (!ratio && !equals_text(precision, "distance")) refuse("estimate.kavrel.precision_must_be_ratio");
  const bool two = equals_text(bound, "two");
  if (!two && !equals_text(bound, "upper") && !equals_text(bound, "lower")) refuse("estimate.kavrel.bound_must_be_two");

  const qk::LsKind kind = fam->kind;
  const bool log_axis = fam->log_axis;
  const double mu = log_axis ? py::log(scale) : scale;
  const double sg = std::string(fam->name) == "weibull" ? 1.0 / shape : shape;
  // a Weibull shape below 1 / DBL_MAX has no spread in double precision
  if (!std::isfinite(sg)) refuse("estimate.kavrel.planning_and_must_be");

  // censoring: a NaN time would silently plan a complete test
  const double ct = real(censor_time, "censor_time");
  if (std::isnan(ct)) refuse("estimate.kavrel.censoring_time_must_be");
  std::optional<double> z_c;
  if (ct > 0.0) z_c = py::div((log_axis ? py::log(ct) : ct) - mu, sg);

  const bool blife = equals_text(quantity, "blife");
  const bool reliability = !blife && equals_text(quantity, "reliability");
  double z_q;
  if (blife) {
    const double p = real(percent, "percent");
    // (a percent below 5e-322, whose hundredth rounds to 0, is none)
    if (!(0.0 < p / 100.0 && p < 100.0)) refuse("estimate.kavrel.percentile_must_be_between");
    z_q = qk::z_of_p(z_kind_of(kind), p / 100.0);
  } else {
    const double te = real(t_eval, "t_eval");
    // NaN and an infinite time would plan on a NaN standardized value
    if (!(te > 0.0 && std::isfinite(te))) refuse("estimate.kavrel.evaluation_time_must_be");
    z_q = py::div((log_axis ? py::log(te) : te) - mu, sg);
  }
  double root_vf;
  {
    nb::gil_scoped_release unlocked;
    root_vf = qk::plan_root_varfactor(kind, z_q, z_c);
  }
  const double se1 = sg * root_vf;
  const double z = two ? qcore::sf::ndtri(0.5 + cf / 2.0) : qcore::sf::ndtri(cf);
  const double width_mult = two ? 2.0 : 1.0;

  // A precision beyond the double range (bounds so wide that the ratio or
  // distance overflows, even for the cap's units) is its limit, infinity:
  // the plan then reports a target out of reach, never an overflow.
  const double tp = real(target_prec, "target_prec");
  std::function<double(double)> prec;
  double guess;  // the n at which the precision equals the target
  if (reliability) {
    if (!equals_text(precision, "distance")) refuse("estimate.kavrel.reliability_precision_is_a");
    // Where the density is 0 (a time far outside the law) the reliability is
    // 0 or 1 with no spread, however large the variance factor.
    const double gz = qk::ls_density(kind, z_q);
    const double se_r1 = gz == 0.0 ? 0.0 : gz * root_vf;
    prec = [=](double n) { return z * se_r1 / py::sqrt(n); };
    guess = std::pow(z * se_r1 / tp, 2.0);
  } else if (ratio) {
    if (!(tp > 1.0)) refuse("estimate.kavrel.the_ci_ratio_target");
    if (!log_axis) refuse("estimate.kavrel.a_ratio_precision_needs");
    prec = [=](double n) { return std::exp(width_mult * z * se1 / py::sqrt(n)); };
    guess = std::pow(width_mult * z * se1 / std::log(tp), 2.0);
  } else {
    const double t_q = log_axis ? std::exp(mu + sg * z_q) : mu + sg * z_q;
    if (log_axis) {
      prec = [=](double n) {
        const double half = z * se1 / py::sqrt(n);
        const double up = std::exp(half) - 1.0;
        // (a zero half-width is a zero distance, also under an infinite t_q)
        if (up == 0.0) return 0.0;
        if (std::isfinite(up) && std::isfinite(t_q)) return t_q * up;
        // t_q e^half beyond the double range on one side or the other (a
        // quantile that underflows to 0 under a half-width whose exponential
        // overflows, 0 times infinity): the product in logarithms, where
        // mu + sg z_q + half = mu + sg (z_q + z sqrt(vf / n)) joins the two
        // large terms before they meet.
        return std::exp(mu + sg * (z_q + z * root_vf / std::sqrt(n)) + std::log1p(-std::exp(-half)));
      };
      guess = std::pow(z * se1 / std::log1p(tp / t_q), 2.0);
    } else {
      prec = [=](double n) { return z * se1 / py::sqrt(n); };
      guess = std::pow(z * se1 / tp, 2.0);
    }
  }

  EstimationPlanData d;
  d.quantity = nb::borrow(quantity);
  d.percent = nb::borrow(percent);
  d.beta_plan = nb::borrow(shape_plan);
  d.eta_plan = nb::borrow(scale_plan);
  d.conf = nb::borrow(conf);
  d.ratio_target = ratio ? nb::borrow(target_prec) : nb::float_(kNaN);
  d.n = nb::int_(0);
  d.rows = nb::list();
  d.warnings = nb::list();

  double n;
  // A count: a bool is no number of units.
  if (qb::is_bool(n_given))
    throw qcore::TypeError(std::string("n_given must be a whole number of units, not ") +
                           nb::type_name(n_given.type()).c_str());
  const double given = real(n_given, "n_given");
  const bool has_n = given > 0.0;
  if (has_n) {
    // a count that truncates to 0 has no precision, an infinite one no
    // count, a fractional one is no count of units
    if (!(given >= 1.0 && std::isfinite(given) && given == std::trunc(given)))
      refuse("estimate.kavrel.units_given_must_be");
    n = given;
  } else {
    if (!(tp > 0.0)) refuse("estimate.kavrel.precision_target_must_be");
    n = qk::smallest_n(prec, tp, guess);
    // The cap stands; a plan that stops there says that it misses the target.
    if (n == qk::kNCap && !(prec(n) <= tp))
      nb::borrow<nb::list>(d.warnings).append(qb::tx("estimate.kavrel.target_precision_not_reached")
                            .attr("format")(int_of(qk::kNCap), nb::float_(tp), nb::float_(prec(n))));
  }
  const double achieved = prec(n);
  // Every form above is a number for every n (its limits taken where the
  // plain formula would meet 0 times infinity): a NaN here is a fault, never
  // a plan.
  if (std::isnan(achieved)) refuse("estimate.kavrel.precision_not_a_number");
  d.n = int_of(n);
  d.se1 = se1;
  d.rows = precision_rows(n, prec);
  nb::object plan = estimation_plan_record().to_py(d);
  nb::setattr(plan, "dist", dist);
  nb::setattr(plan, "precision", precision);
  nb::setattr(plan, "target_prec", nb::float_(tp));
  nb::setattr(plan, "bound", bound);
  nb::setattr(plan, "censor_time", ct != 0.0 ? nb::borrow(censor_time) : nb::float_(0.0));
  nb::setattr(plan, "t_eval", t_eval);
  nb::setattr(plan, "n_given", nb::bool_(has_n));
  nb::setattr(plan, "achieved", nb::float_(achieved));
  return plan;
}

nb::object estimation_plan(nb::handle percent, nb::handle beta_plan, nb::handle eta_plan, nb::handle conf,
                           nb::handle ratio_target) {
  const double p = real(percent, "percent");
  // (a percent below 5e-322, whose hundredth rounds to 0, is none)
  if (!(0.0 < p / 100.0 && p < 100.0)) refuse("estimate.kavrel.percentile_must_be_between");
  const double beta = real(beta_plan, "beta_plan"), eta = real(eta_plan, "eta_plan");
  if (!planning_value(beta) || !planning_value(eta)) refuse("estimate.kavrel.planning_and_must_be");
  const double ratio = real(ratio_target, "ratio_target");
  if (!(ratio > 1.0)) refuse("estimate.kavrel.the_ci_ratio_target");
  const double cf = real(conf, "conf");
  if (!qk::conf_ok(cf)) refuse("estimate.kavrel.confidence_must_be_between");

  const double sigma = 1.0 / beta;
  const double vf = qk::sev_varfactor(p / 100.0);
  const double var1 = vf * (sigma * sigma);
  // Where sigma^2 leaves the double range (a shape below 1e-154) the
  // standard error is still sqrt(vf) sigma.
  const double se1 = std::isfinite(var1) ? py::sqrt(var1) : std::sqrt(vf) * sigma;
  const double z = qcore::sf::ndtri(0.5 + cf / 2.0);
  const double root = std::pow(2.0 * z * se1 / py::log(ratio), 2.0);
  // n has no cap here; one beyond the double range is no count.
  if (!std::isfinite(root)) refuse("estimate.kavrel.units_beyond_count");
  const double n = std::max(std::ceil(root), 3.0);

  EstimationPlanData d;
  d.quantity = nb::str("blife");
  d.percent = nb::borrow(percent);
  d.beta_plan = nb::borrow(beta_plan);
  d.eta_plan = nb::borrow(eta_plan);
  d.conf = nb::borrow(conf);
  d.ratio_target = nb::borrow(ratio_target);
  d.n = int_of(n);
  d.se1 = se1;
  // (a ratio beyond the double range is its limit, infinity)
  d.rows = precision_rows(n, [=](double ni) { return std::exp(2.0 * z * se1 / py::sqrt(ni)); });
  d.warnings = nb::list();
  return estimation_plan_record().to_py(d);
}

nb::dict est_families() {
  nb::dict out;
  for (const Family& f : kFamilies) out[f.name] = nb::make_tuple(f.kind_name, nb::bool_(f.log_axis));
  return out;
}

}  // namespace

void register_estimation(nb::module_& m) {
  m.attr("_EULER") = qk::kEuler;
  m.attr("_EST_FAMILIES") = est_families();
  nb::object plan_cls = estimation_plan_record().define(m);
  nb::setattr(plan_cls, "__doc__", nb::str(kavrel_docs::estimation_plan_class));
  // The members only estimation_plan2 sets are instance attributes, not
  // fields (asdict shows the ten fields); they are annotated on the class
  // after it is made so that type stubs declare them for typed callers.
  nb::dict extra = nb::borrow<nb::dict>(plan_cls.attr("__annotations__"));
  for (const char* name : {"dist", "precision", "bound"}) extra[name] = "str";
  for (const char* name : {"target_prec", "censor_time", "t_eval", "achieved"}) extra[name] = "float";
  extra["n_given"] = "bool";
  m.def("_ls_info", &ls_info, "kind"_a.none(), "z_c"_a.none() = nb::none(),
        "Expected Fisher information of one unit, rows and columns (location, scale), sigma = 1; complete when "
        "z_c is None, else Type-I censored at the standardized point z_c.");
  m.def("varfactor", &varfactor, "kind"_a.none(), "z_q"_a.none(), "z_c"_a.none() = nb::none(),
        nb::sig(kavrel_docs::varfactor_sig), kavrel_docs::varfactor);
  m.def("_z_of_p", &z_of_p, "kind"_a.none(), "p"_a.none(),
        "Standardized quantile at p: sev ln(-ln(1 - p)), normal the normal quantile, otherwise ln(p / (1 - p)).");
  m.def("_sev_varfactor", &sev_varfactor, "p"_a.none(),
        "Variance factor of ln t_p for a complete Weibull sample, in units of sigma^2 per observation.");
  m.def("estimation_plan2", &estimation_plan2, "quantity"_a.none() = "blife", "percent"_a.none() = 10.0,
        "t_eval"_a.none() = 0.0, "dist"_a.none() = "weibull", "shape_plan"_a.none() = 2.0,
        "scale_plan"_a.none() = 100.0, "conf"_a.none() = 0.9, "precision"_a.none() = "ratio",
        "target_prec"_a.none() = 2.0, "bound"_a.none() = "two", "censor_time"_a.none() = 0.0,
        "n_given"_a.none() = 0, nb::sig(kavrel_docs::estimation_plan2_sig), kavrel_docs::estimation_plan2);
  m.def("estimation_plan", &estimation_plan, "percent"_a.none() = 10.0, "beta_plan"_a.none() = 2.0,
        "eta_plan"_a.none() = 100.0, "conf"_a.none() = 0.9, "ratio_target"_a.none() = 2.0,
        nb::sig(kavrel_docs::estimation_plan_sig), kavrel_docs::estimation_plan);
}

}  // namespace kavrel_bind
