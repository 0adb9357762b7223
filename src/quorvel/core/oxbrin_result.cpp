// The result of a simulation run: the RamResult and IdentityRow records, the
// reductions of the run arrays (Clopper-Pearson bounds, numpy-style means,
// standard errors and linear percentiles), costs, fences, identity rows
// against closed forms, the arms note and the plan rows.
#include <nanobind/ndarray.h>

#include <cmath>

#include "bind/diagram.hpp"
#include "bind/records.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/special.hpp"
#include "quorvel/core/oxbrin_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace npy = qcore::npy;

namespace oxbrin_bind {
// Maps a reason key to its catalogue text; arms_note reads I1_repair, I2_family, I3b and I5_off
// from it.
nb::object arms_reasons();
}

namespace {

using oxbrin_bind::Unit;
using Vec = std::vector<double>;

// Both are empty until register_result fills them, so it has to run before assemble or identity
// calls them. They are plain handles that own nothing; the reference taken at registration keeps
// the classes alive.
nb::handle ram_result_cls, identity_row_cls;

// Fields that make_class leaves out of the printed form and of the generated comparison. A name
// listed here takes effect only when the field also has a default, because required fields get no
// field() settings.
const char* kHidden[] = {"first_ttfs", "fail_reps", "pm_reps", "down_reps", "cost_reps",
                         "avail_reps", "sys_fail_reps", "attr_reps"};

bool hidden(const char* name) {
  for (const char* h : kHidden)
    if (std::string(h) == name) return true;
  return false;
}

// A numpy array that owns a copy of v, with the given shape.
nb::object to_numpy(Vec v, std::size_t rows, std::size_t cols = 0) {
  // The vector moves to the heap so the array can view its buffer without another copy. The
  // capsule is the array's owner and deletes the vector once numpy drops the last reference to it.
  auto* data = new Vec(std::move(v));
  nb::capsule owner(data, [](void* p) noexcept { delete static_cast<Vec*>(p); });
  if (cols == 0) return nb::ndarray<nb::numpy, double, nb::ndim<1>>(data->data(), {rows}, owner).cast();
  return nb::ndarray<nb::numpy, double, nb::ndim<2>>(data->data(), {rows, cols}, owner).cast();
}

// Clopper-Pearson bounds of k successes in n.
double cp_lower(long long k, long long n, double alpha) {
  // The lower bound is the alpha/2 quantile of a beta distribution with parameters k and n - k +
  // 1. At k = 0 the first parameter would be 0, where no such distribution exists, so the bound is
  // set to 0. For k = n = 100 and alpha = 0.05 the result is 0.025^(1/100), about 0.964.
  if (k == 0) return 0.0;
  return qcore::sf::betaincinv(static_cast<double>(k), static_cast<double>(n - k + 1), alpha / 2);
}
double cp_upper(long long k, long long n, double alpha) {
  // Mirror case of cp_lower: at k = n the second beta parameter would be 0. For k = 0, n = 100 and
  // alpha = 0.05 the bound is 1 - 0.025^(1/100), about 0.036.
  if (k == n) return 1.0;
  return qcore::sf::betaincinv(static_cast<double>(k + 1), static_cast<double>(n - k), 1 - alpha / 2);
}

// Tables are stored row by row, one row per replication and one column per unit: with 3 columns,
// row 2 of column 1 is entry 2 * 3 + 1 = 7.
Vec column(const Vec& a, std::size_t rows, std::size_t cols, std::size_t j) {
  Vec out(rows);
  for (std::size_t r = 0; r < rows; ++r) out[r] = a[r * cols + j];
  return out;
}

// Every column of a rows x cols table, read in one pass over its rows.
std::vector<Vec> columns(const Vec& a, std::size_t rows, std::size_t cols) {
  std::vector<Vec> out(cols, Vec(rows));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; ++j) out[j][r] = a[r * cols + j];
  return out;
}

// Adds across the units of each replication, which gives one total per replication.
Vec row_sums(const Vec& a, std::size_t rows, std::size_t cols) {
  Vec out(rows);
  for (std::size_t r = 0; r < rows; ++r) out[r] = npy::sum(&a[r * cols], cols);
  return out;
}

// ilogb of the largest magnitude in a; 0 when that is 0 or not finite.
int top_exponent(const Vec& a) {
  double big = 0.0;
  // A NaN entry is passed over, since std::max keeps big when the comparison with NaN is false. An
  // infinite entry stays in big and leads to the 0 below.
  for (double x : a) big = std::max(big, std::fabs(x));
  return big > 0.0 && std::isfinite(big) ? std::ilogb(big) : 0;
}

// A statistic of a run array as numpy gives it; where that passes the
// largest double while every entry is finite (the down hours of a mission
// near it summed over the replications, the squared costs of a mission of
// 1e300 h), the same of the array scaled by a power of two, scaled back:
// exact, and equal to numpy's wherever that is finite.
template <class Stat>
double rescaled(const Vec& a, Stat stat) {
  const double plain = stat(a);
  const int k = std::isfinite(plain) ? 0 : top_exponent(a);
  // Covers two cases: the plain result is finite, or no scaling can help because the data hold an
  // infinity, are all zero or already peak between 1 and 2.
  if (k == 0) return plain;
  Vec b(a.size());
  // Scaling by 2^-k brings the largest magnitude into [1, 2), so sums and squares stay far from
  // overflow. Two entries of 1e308 sum to infinity, but with k = 1023 each becomes about 1.11,
  // their mean is 1.11, and scaling back gives 1e308.
  for (std::size_t i = 0; i < a.size(); ++i) b[i] = std::ldexp(a[i], -k);
  // Multiplying back by 2^k is right only for a statistic that grows in proportion to its data, as
  // the mean and the standard error do. A variance would need 2^(2k).
  return std::ldexp(stat(b), k);
}

double mean_of(const Vec& a) {
  return rescaled(a, [](const Vec& v) { return npy::mean(v); });
}

// The 1.0 is numpy's ddof, so the squared deviations are divided by n - 1. For the values 1 and 3
// the deviation is sqrt(2) and the standard error is 1.
double se_of(const Vec& a) {
  return rescaled(a, [](const Vec& v) { return npy::std(v, 1.0) / std::sqrt(static_cast<double>(v.size())); });
}

nb::object quoted_join(const std::vector<nb::object>& names) {
  nb::list parts;
  for (const auto& n : names) parts.append(nb::str("'{}'").attr("format")(n));
  return nb::str(", ").attr("join")(parts);
}

// The plan rows on plain arrays; writes the record's fields.
void plan3(nb::handle result, double T, long long n, double alpha, const Vec& avail, const Vec& sys_fails,
           const Vec& attr, std::size_t n_u, const Vec& up_at_grid, nb::handle attr_array) {
  // Mean up hours per mission over mean failures per mission: T = 1000, availability 0.9 and 2
  // failures give 450 h. Without a failure the field is not written and keeps whatever value the
  // record had.
  if (npy::sum(sys_fails) > 0.0)
    nb::setattr(result, "mtbf_sys", nb::float_((T * npy::mean(avail)) / npy::mean(sys_fails)));
  // per-unit totals over replications (row by row, as a sum over axis 0 adds);
  // the shares are ratios, so totals that pass the largest double (down
  // hours of a mission near it) are taken of the hours scaled by a power of two
  const std::size_t rows = n_u ? attr.size() / n_u : 0;
  // Sums each unit's hours after scaling them by 2^-k; k = 0 leaves them unchanged. The scaling
  // comes before the addition because a finished total could already be infinite.
  auto unit_totals = [&](int k) {
    Vec totals(n_u, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < n_u; ++j) totals[j] += std::ldexp(attr[r * n_u + j], -k);
    return totals;
  };
  Vec totals = unit_totals(0);
  double tot = npy::sum(totals);
  if (!std::isfinite(tot)) {
    totals = unit_totals(top_exponent(attr));
    tot = npy::sum(totals);
  }
  // Without attributed down time there is nothing to divide by, so the share becomes None; a NaN
  // total also ends there. Totals of 6 and 2 hours give shares of 0.75 and 0.25.
  if (tot > 0.0) {
    nb::list share;
    for (double t : totals) share.append(nb::float_(t / tot));
    nb::setattr(result, "unit_share", share);
  } else {
    nb::setattr(result, "unit_share", nb::none());
  }
  nb::list band;
  // Each entry is the number of replications up at a grid time, not a fraction, and must lie
  // between 0 and n, since the bounds treat just the exact ends 0 and n specially.
  for (double c : up_at_grid) {
    long long k = static_cast<long long>(std::nearbyint(c));  // half to even
    band.append(nb::make_tuple(nb::float_(cp_lower(k, n, alpha)), nb::float_(cp_upper(k, n, alpha))));
  }
  nb::setattr(result, "a_band", band);
  // An equality, not a minimum: 101 replications give False.
  nb::setattr(result, "n_floor", nb::bool_(n == 100));
  nb::setattr(result, "attr_reps", attr_array);
}

// ravel flattens row by row, which is the layout plan3 relies on when it indexes r * n_u + j.
Vec reals_of(nb::handle h, const char* what) {
  nb::object a = nb::module_::import_("numpy").attr("asarray")(h, "dtype"_a = "float64");
  return qb::to_reals(a.attr("ravel")(), what);
}

void py_plan3(nb::handle result, nb::handle T, nb::handle n_reps, nb::handle alpha, nb::handle avail,
              nb::handle sys_fails, nb::handle attr_down, nb::handle up_at_grid) {
  nb::object attr = nb::module_::import_("numpy").attr("asarray")(attr_down, "dtype"_a = "float64");
  nb::tuple shape = nb::borrow<nb::tuple>(attr.attr("shape"));
  // The unit count comes from the second dimension. A one-dimensional input is taken as a single
  // unit with one entry per replication. asarray runs first so that a nested list has a shape too.
  std::size_t n_u = nb::len(shape) == 2 ? nb::cast<std::size_t>(shape[1]) : 1;
  plan3(result, qb::to_real(T, "T"), qb::to_int(n_reps, "n_reps"), qb::to_real(alpha, "alpha"),
        reals_of(avail, "avail"), reals_of(sys_fails, "sys_fails"), reals_of(attr, "attr_down"), n_u,
        reals_of(up_at_grid, "up_at_grid"), attr_down);
}

nb::object arms_note(bool repairable, bool single_exp_exp, bool econ_on) {
  nb::object reasons = oxbrin_bind::arms_reasons();
  nb::list parts;
  if (repairable) parts.append(reasons["I1_repair"]);
  if (!single_exp_exp) parts.append(reasons["I2_family"]);
  // Added without a condition, so the joined list is never empty and the sentence always names at
  // least one arm.
  parts.append(reasons["I3b"]);
  if (!econ_on) parts.append(reasons["I5_off"]);
  nb::object head = qb::tx("core.oxbrin.not_applicable_here");
  return head + nb::str("; ").attr("join")(parts) + nb::str(".");
}

// The limit is inclusive, and a NaN on either side makes the comparison false, so such a row is
// reported as outside.
nb::object identity(const char* ident, nb::object label, double sim, double ana, double tol) {
  return identity_row_cls(ident, label, nb::float_(sim), nb::float_(ana), nb::float_(tol),
                          nb::bool_(std::fabs(sim - ana) <= tol));
}

nb::object make_class(nb::module_& m, const char* name, const char* doc,
                      const std::vector<std::pair<const char*, nb::object>>& fields) {
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::object field = dc.attr("field");
  nb::list specs;
  for (const auto& [f, d] : fields) {
    // An invalid object marks a required field, whereas nb::none() is a valid object and means a
    // default of None. Required fields must come first in the list, because dataclasses refuse a
    // field without a default after one that has it.
    if (!d.is_valid()) {
      specs.append(nb::make_tuple(f, "typing.Any"));
    } else {
      bool h = hidden(f);
      specs.append(nb::make_tuple(f, "typing.Any",
                                  field("default"_a = d, "repr"_a = !h, "compare"_a = !h)));
    }
  }
  nb::object cls = dc.attr("make_dataclass")(name, specs, "module"_a = m.attr("__name__"));
  qb::install_record_equality(cls);
  nb::setattr(cls, "__doc__", nb::str(doc));
  m.attr(name) = cls;
  return cls;
}

}  // namespace

namespace oxbrin_bind {

// Builds the record from the required fields, then sets the optional ones on it. The record must
// exist before plan3 writes to it, and the identity rows come last because they read avail_se back
// and depend on the repair and maintenance facts gathered on the way.
nb::object assemble(const RunArgs& a, const std::vector<Unit>& units, qcore::sim::Arrays&& arr, bool fast) {
  const long long N = arr.n_reps;
  const std::size_t n = static_cast<std::size_t>(N);
  const std::size_t n_u = units.size();
  const double T = a.T;
  long long k = 0;
  for (char s : arr.survived) k += s ? 1 : 0;
  const double alpha = 1.0 - a.ci;
  // A ci of 0.95 gives alpha 0.05 and the percentiles 2.5 and 97.5. They describe the spread of
  // single replications, not the uncertainty of the mean.
  const double p_lo = 100.0 * alpha / 2.0, p_hi = 100.0 * (1.0 - alpha / 2.0);

  nb::list names, a_grid, per_unit;
  for (const Unit& u : units) names.append(u.name);
  for (int g = 0; g < qcore::sim::kGridPoints; ++g)
    a_grid.append(nb::make_tuple(nb::float_(arr.grid[g]), nb::float_(arr.up_at_grid[g] / static_cast<double>(N))));
  {
    std::vector<double> fail(n_u), pm(n_u), down(n_u);
    for (auto [table, means] : {std::pair{&arr.unit_fail, &fail}, {&arr.unit_pm, &pm}, {&arr.unit_down, &down}}) {
      // Splitting the table by unit first gives mean_of one contiguous vector per unit, so a total
      // that overflows for one unit is rescaled by that unit's own largest value.
      std::vector<Vec> cols = columns(*table, n, n_u);
      for (std::size_t j = 0; j < n_u; ++j) (*means)[j] = mean_of(cols[j]);
    }
    for (std::size_t j = 0; j < n_u; ++j)
      per_unit.append(
          nb::make_tuple(units[j].name, nb::float_(fail[j]), nb::float_(pm[j]), nb::float_(down[j])));
  }
  nb::list path;
  for (auto& [t, up] : arr.path0) path.append(nb::make_tuple(nb::float_(t), nb::bool_(up)));

  // The identities and fences lists are created anew for each record and filled by append further
  // down, which is why they are required fields and not defaults.
  nb::object rec = ram_result_cls(
      "n_reps"_a = N, "mission"_a = T, "seed"_a = a.master, "ci"_a = a.ci, "n_units"_a = n_u, "unit_names"_a = names,
      "r_hat"_a = static_cast<double>(k) / static_cast<double>(N), "r_lo"_a = cp_lower(k, N, alpha),
      "r_hi"_a = cp_upper(k, N, alpha), "avail_mean"_a = npy::mean(arr.avail), "avail_se"_a = se_of(arr.avail),
      "avail_lo"_a = npy::percentile(arr.avail, p_lo), "avail_hi"_a = npy::percentile(arr.avail, p_hi),
      "fail_mean"_a = npy::mean(arr.sys_fails), "downtime_mean"_a = mean_of(arr.downtime), "a_grid"_a = a_grid,
      "per_unit"_a = per_unit, "identities"_a = nb::list(), "fences"_a = nb::list(),
      "first_ttfs"_a = to_numpy(arr.first_ttfs, n, n_u));
  nb::setattr(rec, "crews", a.crews);

  // names of groups
  nb::object groups = a.unit_groups;
  // The name of the unit's group, or its own name when it has none. Truth is tested first so that
  // a mapping of None is never asked for a key.
  auto group_name = [&](const Unit& u) -> nb::object {
    nb::object key = nb::int_(u.uid);
    if (qb::truth(groups) && groups.attr("__contains__")(key).equal(nb::bool_(true))) return groups[key];
    return u.name;
  };
  nb::dict pm_ages;
  std::vector<std::pair<const Unit*, double>> live;
  // Each key of pm has to be the uid of one of the units, as the match is dereferenced straight
  // after the search.
  for (auto [key, age] : nb::borrow<nb::dict>(a.pm)) {
    const Unit* unit = nullptr;
    for (const Unit& u : units)
      if (nb::int_(u.uid).equal(key)) unit = &u;
    nb::object nm = group_name(*unit);
    // Units of one group share a name, and the first age met is the one recorded.
    if (!pm_ages.contains(nm)) pm_ages[nm] = age;
    double v = qb::to_real(age, "pm");
    // Maintenance due at or after the end of the mission does not count as live: with T = 1000 an
    // age of 999 is live and 1000 is not. Live ages rule out the I1 check below.
    if (v < T) live.emplace_back(unit, v);
  }
  nb::setattr(rec, "pm_ages", fast ? nb::dict() : pm_ages);

  Vec avail = arr.avail, sys_fails = arr.sys_fails;
  nb::object attr_arr = to_numpy(arr.attr_down, n, n_u);
  plan3(rec, T, N, alpha, avail, sys_fails, arr.attr_down, n_u, arr.up_at_grid, attr_arr);

  const bool repairable = nb::len(a.repair_specs) > 0;
  if (!fast) {
    nb::list specs;
    for (const Unit& u : units) {
      nb::object nm = group_name(u);
      // Neighbouring units of one group collapse into a single row that carries the first unit's
      // spec. Just the previous row is compared, so the names A, A, B, A give the three rows A, B,
      // A.
      if (nb::len(specs) && nb::borrow<nb::tuple>(specs[nb::len(specs) - 1])[0].equal(nm)) continue;
      nb::object key = nb::int_(u.uid);
      nb::object spec;
      if (a.repair_specs.contains(key)) {
        // A shallow copy, so that adding or replacing keys in the caller's spec later does not
        // change the record.
        spec = nb::handle((PyObject*)&PyDict_Type)(a.repair_specs[key]);
      } else {
        nb::dict none;
        none["kind"] = "none";
        spec = none;
      }
      specs.append(nb::make_tuple(nm, spec));
    }
    nb::setattr(rec, "repair_specs", specs);
  }
  nb::setattr(rec, "sample_path", path);
  // These per-replication totals are stored on the record and also serve as the bases of the
  // failure and maintenance costs.
  Vec fail_reps = row_sums(arr.unit_fail, n, n_u), pm_reps = row_sums(arr.unit_pm, n, n_u);
  nb::setattr(rec, "avail_reps", to_numpy(arr.avail, n));
  nb::setattr(rec, "down_reps", to_numpy(arr.downtime, n));
  nb::setattr(rec, "fail_reps", to_numpy(fail_reps, n));
  nb::setattr(rec, "pm_reps", to_numpy(pm_reps, n));
  nb::setattr(rec, "sys_fail_reps", to_numpy(arr.sys_fails, n));

  const bool econ = !a.costs.is_none();
  if (econ) {
    Vec cost(n, 0.0);
    nb::dict components;
    const std::pair<const char*, const Vec*> parts[] = {
        {"c_fail", &fail_reps}, {"c_pm", &pm_reps}, {"c_down", &arr.downtime}};
    for (auto [key, base] : parts) {
      // A rate that is not given adds nothing to the cost and gets no entry in the components,
      // which differs from a given rate of 0.
      if (!a.costs.attr("__contains__")(key).equal(nb::bool_(true))) continue;
      double rate = qb::to_real(a.costs[key], key);
      Vec part(n);
      for (std::size_t r = 0; r < n; ++r) {
        // The product is kept per replication so that percentiles and the standard error can be
        // taken of the summed cost: 3 failures at a rate of 50 add 150 to that replication.
        part[r] = rate * (*base)[r];
        cost[r] += part[r];
      }
      components[key] = nb::float_(mean_of(part));
    }
    double mean = mean_of(cost);
    nb::setattr(rec, "cost_lo", nb::float_(npy::percentile(cost, p_lo)));
    nb::setattr(rec, "cost_hi", nb::float_(npy::percentile(cost, p_hi)));
    nb::setattr(rec, "costs", nb::handle((PyObject*)&PyDict_Type)(a.costs));
    nb::setattr(rec, "cost_mean", nb::float_(mean));
    nb::setattr(rec, "cost_per_hour", nb::float_(mean / T));
    nb::setattr(rec, "cost_se", nb::float_(se_of(cost)));
    nb::setattr(rec, "cost_components", components);
    nb::setattr(rec, "cost_reps", to_numpy(cost, n));
  }

  std::vector<nb::object> standby_names;
  for (const Unit& u : units)
    if (u.tag == "standby") standby_names.push_back(u.name);
  if (!standby_names.empty())
    rec.attr("fences").attr("append")(
        qb::tx("core.oxbrin.standby_switch_simulation_deferred").attr("format")(quoted_join(standby_names)));

  // Renewal within the mission changes the survival chance, so the analytic reliability no longer
  // applies and the note says why. In a repairable run this note stays unset and arms_note gives
  // the reason instead.
  if (!repairable && !live.empty()) {
    std::vector<nb::object> live_names;
    for (auto& [u, age] : live) live_names.push_back(u->name);
    nb::setattr(rec, "identity_note", qb::tx("core.oxbrin.i_skipped_pm_age").attr("format")(quoted_join(live_names)));
  }
  nb::object identities = rec.attr("identities");
  if (!repairable && live.empty()) {
    double R = qb::as_float(a.root.attr("reliability")(nb::float_(T)), "the diagram's reliability(t)");
    // Three binomial standard errors: R = 0.9 and N = 100 give 3 * sqrt(0.09 / 100) = 0.09. The
    // floor of 1e-12 keeps the tolerance above zero when R is 0 or 1.
    double tol = 3.0 * std::sqrt(std::max(R * (1.0 - R), 1e-12) / static_cast<double>(N));
    identities.attr("append")(identity("I1", qb::tx("core.oxbrin.mission_reliability_vs_analytic"),
                                       static_cast<double>(k) / static_cast<double>(N), R, tol));
  }
  bool single = false;
  // The closed forms below hold for one unit that alternates between exponential life and
  // exponential repair, so every other run leaves single false and skips I2, I2a and I3a.
  if (!fast && n_u == 1 && units[0].tag == "block") {
    nb::object kind = nb::getattr(units[0].model, "kind", nb::str(""));
    nb::object key = nb::int_(units[0].uid);
    nb::object rkind = a.repair_specs.contains(key) ? a.repair_specs[key].attr("get")("kind", nb::none()) : nb::none();
    single = kind.equal(nb::str("exponential")) && rkind.equal(nb::str("exp"));
  }
  nb::setattr(rec, "arms_note", arms_note(repairable, single, econ));
  if (single) {
    nb::object key = nb::int_(units[0].uid);
    const double lam = qb::as_float(units[0].model.attr("params")["lambda"], "lambda");
    const double mttr = qb::as_float(a.repair_specs[key]["mttr"], "mttr");
    const double mu = 1.0 / mttr;
    const double s = lam + mu;
    // The mean over 0 to T of the availability of a unit that starts up. With lam = 0.01, mttr =
    // 10 and T = 100, s is 0.11 and the result is 0.90909 + 0.00826, about 0.9174; the second term
    // fades as T grows.
    const double abar = mu / s + lam / (s * s * T) * (1.0 - std::exp(-s * T));
    double avail_se = nb::cast<double>(rec.attr("avail_se"));
    // Replications that all agree have a spread of 0, which says only that
    // nothing happened often enough to be seen: by the rule of three, events
    // of a chance up to 3/N a replication go unseen in N of them. The two
    // tolerances taken from the run's spread never fall below that
    // resolution: a failure's worth of down time (one mean repair, at most
    // the mission) for the availability, one failure for the count.
    const double unseen = 3.0 / static_cast<double>(N);
    // The floor is unseen times one repair's share of the mission: N = 1000, mttr = 10 and T =
    // 1000 give 0.003 * 0.01 = 0.00003. min holds that share at 1 when a repair outlasts the
    // mission.
    identities.attr("append")(identity("I2", qb::tx("core.oxbrin.time_average_availability_vs"),
                                       npy::mean(arr.avail), abar,
                                       std::max(3.0 * avail_se, unseen * (std::min(mttr, T) / T))));
    for (double frac : {0.25, 0.5, 0.75}) {
      // With 41 grid points the three fractions land on the indices 10, 20 and 30. The time is
      // then read from the grid, so the formula and the count refer to the same instant.
      const int g = static_cast<int>(frac * (qcore::sim::kGridPoints - 1));
      const double t = arr.grid[g];
      // Availability at time t: 1 at t = 0, falling towards the long-run value mu / s.
      const double at = mu / s + (lam / s) * std::exp(-s * t);
      const double simv = arr.up_at_grid[g] / static_cast<double>(N);
      const double tol = 3.0 * std::sqrt(std::max(at * (1.0 - at), 1e-12) / static_cast<double>(N));
      identities.attr("append")(
          identity("I2a", qb::tx("core.oxbrin.transient_a_t_at").attr("format")(nb::float_(t)), simv, at, tol));
    }
    // Expected failures, equal to lam * T * abar because a unit can fail only while it is up. The
    // example used for abar gives 1 * 0.9174 failures.
    const double M = mu * lam * T / s + (lam * lam / (s * s)) * (1.0 - std::exp(-s * T));
    const double se = se_of(column(arr.unit_fail, n, n_u, 0));
    identities.attr("append")(identity("I3a", qb::tx("core.oxbrin.expected_failures_vs_alternating"),
                                       npy::mean(arr.sys_fails), M, std::max(se * 3, unseen)));
  }
  return rec;
}

void register_result(nb::module_& m) {
  identity_row_cls = make_class(m, "IdentityRow",
      "One built-in check of a simulation against a closed form.\n\n"
      "Attributes\n----------\nident : str\n    The arm: \"I1\", \"I2\", \"I2a\" or \"I3a\".\n"
      "label : str\n    What is checked.\nsimulated : float\n    The simulated number.\n"
      "analytic : float\n    The closed-form number.\ntolerance : float\n    The allowed distance.\n"
      "inside : bool\n    |simulated - analytic| <= tolerance.",
      {{"ident", {}}, {"label", {}}, {"simulated", {}}, {"analytic", {}}, {"tolerance", {}}, {"inside", {}}})
      .inc_ref();
  std::vector<std::pair<const char*, nb::object>> fields;
  // The order of these lists is the order of the constructor's arguments and of the printed form,
  // so a new required name belongs here, before the first field with a default.
  for (const char* f : {"n_reps", "mission", "seed", "ci", "n_units", "unit_names", "r_hat", "r_lo", "r_hi",
                        "avail_mean", "avail_se", "avail_lo", "avail_hi", "fail_mean", "downtime_mean", "a_grid",
                        "per_unit", "identities", "fences"})
    fields.emplace_back(f, nb::object());
  // None stands for a value the run did not produce; the cost fields, for example, keep it when no
  // costs are given.
  for (const char* f : {"costs", "cost_mean", "cost_se", "cost_lo", "cost_hi", "cost_components", "crews",
                        "pm_ages", "sample_path", "first_ttfs", "fail_reps", "pm_reps", "down_reps", "cost_reps",
                        "avail_reps", "sys_fail_reps", "identity_note", "mtbf_sys", "unit_share", "a_band"})
    fields.emplace_back(f, nb::none());
  fields.emplace_back("n_floor", nb::bool_(false));
  for (const char* f : {"cost_per_hour", "attr_reps", "repair_specs"}) fields.emplace_back(f, nb::none());
  fields.emplace_back("arms_note", nb::str(""));
  ram_result_cls = make_class(m, "RamResult",
      "The answers of an availability simulation.\n\n"
      "Attributes\n----------\nn_reps : int\n    Replications run.\nmission : float\n    Mission time T in hours.\n"
      "seed : int\n    Master seed used.\nci : float\n    Confidence level of every bound.\n"
      "n_units : int\n    Sampling units.\nunit_names : list of str\n    Unit display names in creation order.\n"
      "r_hat, r_lo, r_hi : float\n    Mission reliability and its Clopper-Pearson bounds.\n"
      "avail_mean, avail_se, avail_lo, avail_hi : float\n    Time-average availability: mean, standard error,\n"
      "    empirical percentile bounds.\nfail_mean : float\n    Mean system failures per mission.\n"
      "downtime_mean : float\n    Mean system down hours per mission.\n"
      "a_grid : list of (float, float)\n    A(t) on 41 grid times from 0 to T.\n"
      "per_unit : list of tuple\n    (name, mean failures, mean renewals, mean down hours) per unit.\n"
      "identities : list of IdentityRow\n    Built-in checks against closed forms.\n"
      "fences : list of str\n    What the run did in place of something it does not simulate.\n"
      "costs : dict of str to float or None\n    Cost rates used, by component (None without costs).\n"
      "cost_mean, cost_se, cost_lo, cost_hi, cost_per_hour : float or None\n"
      "    Cost per mission: mean, standard error, band and rate per hour (None without costs).\n"
      "cost_components : dict of str to float or None\n    Mean cost per mission by component (None without costs).\n"
      "crews : int or None\n    Repair crews as given.\npm_ages : dict\n    Unit or group name to maintenance age.\n"
      "sample_path : list of (float, bool)\n    System timeline of replication 0.\n"
      "first_ttfs, fail_reps, pm_reps, down_reps, avail_reps, sys_fail_reps, attr_reps : ndarray\n"
      "    Per-replication arrays (left out of the printed form).\n"
      "cost_reps : ndarray or None\n"
      "    Cost per replication (None without costs; left out of the printed form).\n"
      "identity_note : str or None\n    Why the reliability identity was not run under maintenance.\n"
      "mtbf_sys : float or None\n    System mean time between failures.\n"
      "unit_share : list of float or None\n    Each unit's share of attributed system down time.\n"
      "a_band : list of (float, float)\n    Clopper-Pearson bounds of A(t) per grid time.\n"
      "n_floor : bool\n    The run used exactly N_FLOOR replications.\n"
      "repair_specs : list or None\n    (unit or group name, repair spec) rows.\n"
      "arms_note : str\n    The identity arms not shown, with reasons.",
      fields).inc_ref();
  // none() lets None through the binding layer, so a missing argument is judged by the conversions
  // inside the function.
  m.def("_plan3_rows", &py_plan3, "result"_a.none(), "T"_a.none(), "n_reps"_a.none(), "alpha"_a.none(), "avail"_a.none(), "sys_fails"_a.none(), "attr_down"_a.none(),
        "up_at_grid"_a.none(),
        "Complete a RamResult with mtbf_sys, unit_share, a_band, n_floor and attr_reps (returns None).");
  m.def("_arms_note", &arms_note, "repairable"_a.none(), "single_exp_exp"_a.none(), "econ_on"_a.none(),
        "The note naming the identity arms a run does not show, with their reasons.");
}

}  // namespace oxbrin_bind
