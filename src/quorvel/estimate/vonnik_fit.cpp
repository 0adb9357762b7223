// quorvel.estimate.vonnik: the life-stress fit and its record.
#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "qcore/vonnik/fit.hpp"
#include "quorvel/estimate/vonnik_bind.hpp"
#include "quorvel/estimate/vonnik_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace vk = qcore::vonnik;

namespace vonnik_bind {

namespace {

// Builds a refusal object only to get its text and never throws it, so cautions share the key
// scheme of the errors: "g_g" is looked up as "estimate.vonnik.g_g".
nb::object caution(const char* key, std::vector<qcore::Field> args = {}) {
  qcore::Refusal r(std::string("estimate.vonnik.") + key, std::move(args));
  // Reads r.args and not args, which was moved from on the line above.
  r.raw = r.args.empty();
  return qb::refusal_text(r);
}

// Turns the flags of the fit into texts in a fixed order. It creates Python objects, so the caller
// must hold the GIL.
nb::list warnings_of(const vk::FitResult& r) {
  nb::list out;
  if (r.spread_warning) {
    nb::list parts;
    for (const auto& [stress, spread] : r.spreads) parts.append(caution("g_g", {stress, spread}));
    // The misfit caution takes two arguments, so the pairs of stress and spread are first joined
    // into one string, whatever their number.
    const std::string joined = nb::cast<std::string>(nb::str(", ").attr("join")(parts));
    out.append(caution("additive_misfit_check_the", {joined, r.spread_ratio}));
  }
  if (r.use_above) out.append(caution("use_stress_is_above"));
  if (r.arrhenius_raw) out.append(caution("arrhenius_fitted_on_raw"));
  // Both texts take the same arguments; the flag only selects the wording for a line whose life
  // grows with stress.
  if (r.lives_below_zero)
    out.append(r.life_rises_with_stress ? caution("lives_below_zero_line_inverted", {r.dist, r.mass_below_zero})
                                        : caution("lives_below_zero", {r.dist, r.mass_below_zero}));
  return out;
}

// A life figure of the record: a raw-time family's figure below age 0 is no
// life, and the record gives None (the fit's warnings say why).
nb::object life(double t) { return t < 0.0 ? nb::none() : nb::object(nb::float_(t)); }

}  // namespace

// Life figures pass through life(), so a negative one becomes None, while a, b, the errors and
// r_mission are copied as they are. A new life figure in the record needs the same treatment.
nb::object result_to_py(const vk::FitResult& r) {
  ResultData d;
  d.model = r.model;
  d.dist = r.dist;
  d.kelvin = r.kelvin;
  d.a = r.a;
  d.b = r.b;
  d.shape = r.shape;
  d.se_a = r.se_a;
  d.se_b = r.se_b;
  d.se_shape = r.se_shape;
  d.loglik = r.loglik;
  d.ea_ev = r.ea_ev;
  nb::list levels;
  for (const auto& row : r.levels) {
    LevelData l;
    l.stress = row.stress;
    l.stress_fit = row.stress_fit;
    l.n_fail = row.n_fail;
    l.n_cens = row.n_cens;
    l.eta_model = life(row.eta_model);
    l.points = qb::points_to_py(row.points);
    l.n_int = row.n_int;
    levels.append(level_record().to_py(l));
  }
  d.levels = levels;
  d.use_stress = r.use_stress;
  d.use_stress_fit = r.use_stress_fit;
  d.mission = r.mission;
  d.ci = r.ci;
  d.eta_use = life(r.eta_use);
  d.b10 = life(r.b10);
  nb::list ladder;
  // q[0] is the probability and stays a number; only the quantile and its two bounds can become
  // None.
  for (const auto& q : r.use_ladder) ladder.append(nb::make_tuple(q[0], life(q[1]), life(q[2]), life(q[3])));
  d.use_ladder = ladder;
  d.b10_lo = life(r.b10_lo);
  d.b10_hi = life(r.b10_hi);
  d.b50 = life(r.b50);
  d.mttf = life(r.mttf);
  d.r_mission = r.r_mission;
  nb::list af;
  for (const auto& [s, f] : r.af_rows) af.append(nb::make_tuple(s, f));
  d.af_rows = af;
  d.warnings = warnings_of(r);
  d.cov = qb::matrix_array(r.cov);
  return result_record().to_py(d);
}

namespace {

nb::object fit_vonnik(nb::handle failures, nb::handle fail_stress, nb::handle censored, nb::handle cens_stress,
                      nb::handle int_lo, nb::handle int_hi, nb::handle int_stress, nb::handle model, nb::handle dist,
                      nb::handle kelvin, nb::handle use_stress, nb::handle mission, nb::handle ci) {
  vk::FitSettings st;
  // Gates 1 to 3 come before any list is read.
  st.model = name_arg(model);
  // Entered only for an unknown model, with fillers for the settings not read yet, so that a bad
  // model is reported before dist or ci is converted.
  if (!vk::find_model(st.model)) vk::check_settings(st.model, "", 0.0);
  st.dist = name_arg(dist);
  if (!vk::find_dist(st.dist)) vk::check_settings(st.model, st.dist, 0.0);
  st.ci = qb::to_real(ci, "ci");
  vk::check_settings(st.model, st.dist, st.ci);
  vk::FitData data;
  data.failures = qb::float_values(failures, "failures");
  data.fail_stress = qb::float_values(fail_stress, "fail_stress");
  data.censored = qb::float_values_or_empty(censored, "censored");
  data.cens_stress = qb::float_values_or_empty(cens_stress, "cens_stress");
  // Runs before the interval lists are read, so unequal failure or suspension lists are reported
  // ahead of a malformed interval item.
  vk::check_pairs(data);
  data.int_lo = qb::float_values_or_empty(int_lo, "int_lo");
  data.int_hi = qb::float_values_or_empty(int_hi, "int_hi");
  data.int_stress = qb::float_values_or_empty(int_stress, "int_stress");
  st.kelvin = qb::flag(kelvin, "kelvin");
  st.use_stress = qb::to_real(use_stress, "use_stress");
  st.mission = qb::to_real(mission, "mission");
  vk::FitResult r;
  {
    // The fit uses only the C++ copies in st and data, so other Python threads can run meanwhile.
    // The scope must close before result_to_py, which needs the GIL again.
    nb::gil_scoped_release unlocked;
    r = vk::fit(st, data);
  }
  return result_to_py(r);
}

}  // namespace

void register_fit(nb::module_& m) {
  namespace vd = vonnik_docs;
  // The defaults here are the ones that act; the signature text repeats them and must be changed
  // with them. None is let through for all optional arguments, so that fit_vonnik's own
  // conversions decide what it means.
  m.def("fit_vonnik", &fit_vonnik, "failures"_a, "fail_stress"_a, "censored"_a.none() = nb::none(),
        "cens_stress"_a.none() = nb::none(), "int_lo"_a.none() = nb::none(), "int_hi"_a.none() = nb::none(),
        "int_stress"_a.none() = nb::none(), "model"_a.none() = "arrhenius", "dist"_a.none() = "weibull",
        "kelvin"_a.none() = true, "use_stress"_a.none() = 0.0, "mission"_a.none() = 0.0, "ci"_a.none() = 0.95,
        nb::sig(vd::fit_vonnik_sig), vd::fit_vonnik);
}

}  // namespace vonnik_bind
