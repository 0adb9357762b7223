// The lognormal report analyses: normality tests, two-batch comparison and
// the work-package completion simulation.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "qcore/lognormal/report.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "quorvel/estimate/selvane_bind.hpp"
#include "quorvel/estimate/selvane_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ln = qcore::lognormal;

namespace {

// At most this many job durations per simulation (sims x k).
constexpr double kMaxDraws = 1e8;

struct LotComparisonData {
  nb::object fit_a, fit_b;
  double t_stat = 0.0, t_df = 0.0, t_p = 0.0, f_stat = 0.0, f_p = 0.0;
  bool median_changed = false, scatter_changed = false;
};

qb::Record<LotComparisonData>& lot_comparison_record() {
  using D = LotComparisonData;
  static qb::Record<D> rec("LotComparison", {
                                                qb::member("fit_a", &D::fit_a),
                                                qb::member("fit_b", &D::fit_b),
                                                qb::member("t_stat", &D::t_stat),
                                                qb::member("t_df", &D::t_df),
                                                qb::member("t_p", &D::t_p),
                                                qb::member("f_stat", &D::f_stat),
                                                qb::member("f_p", &D::f_p),
                                                qb::member("median_changed", &D::median_changed),
                                                qb::member("scatter_changed", &D::scatter_changed),
                                            });
  return rec;
}

struct WorkPackageData {
  long long k = 0, crews = 0;
  double t50 = 0.0, t90 = 0.0, t95 = 0.0, mean_total = 0.0, naive_t90 = 0.0;
  std::optional<double> fw_t90;
  nb::object samples_sorted;
  nb::object sims, seed;
};

qb::Record<WorkPackageData>& work_package_record() {
  using D = WorkPackageData;
  static qb::Record<D> rec("WorkPackageResult", {
                                                    qb::member("k", &D::k),
                                                    qb::member("crews", &D::crews),
                                                    qb::member("t50", &D::t50),
                                                    qb::member("t90", &D::t90),
                                                    qb::member("t95", &D::t95),
                                                    qb::member("mean_total", &D::mean_total),
                                                    qb::member("naive_t90", &D::naive_t90),
                                                    qb::member("fw_t90", &D::fw_t90),
                                                    qb::member("samples_sorted", &D::samples_sorted),
                                                    qb::member("sims", &D::sims),
                                                    qb::member("seed", &D::seed),
                                                });
  return rec;
}

nb::tuple normality_tests(nb::handle failures) {
  const std::vector<double> x = qcore::npy::native::log(qb::to_reals(failures, "failures"));
  if (x.size() < 3) throw qcore::Refusal::unformatted("estimate.selvane.normality_tests_need_at");
  // A time not above 0 (or not finite) has no finite logarithm: neither
  // test has a value, so the sample is refused as the fits refuse it.
  for (double v : x)
    if (!std::isfinite(v)) throw qcore::Refusal::unformatted("estimate.selvane.all_times_must_be");
  // A sample without spread (its log times equal, or apart only in their
  // rounding) has no normal law to be tested against: W is undefined and A^2
  // a figure of rounding noise that would reject normality.
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  if (!(*hi - *lo > 16.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(*lo), std::fabs(*hi))))
    throw qcore::Refusal::unformatted("estimate.selvane.normality_times_identical");
  const ln::AndersonDarling ad = ln::anderson_darling_normal(x);
  nb::object shapiro = nb::module_::import_("scipy.stats").attr("shapiro");
  nb::object res = shapiro(qb::float_array(x));
  const double w = qb::to_real(res[0], "W"), p = qb::to_real(res[1], "p");
  return nb::make_tuple(w, p, ad.a2, ad.crit5);
}

nb::object compare_lots(nb::handle times_a, nb::handle times_b) {
  const std::vector<double> a = qb::to_reals(times_a, "times_a");
  const std::vector<double> b = qb::to_reals(times_b, "times_b");
  ln::LotComparison r;
  {
    nb::gil_scoped_release unlocked;
    r = ln::compare_lots(a, b);
  }
  LotComparisonData d;
  d.fit_a = selvane_bind::fit_to_py(r.fit_a);
  d.fit_b = selvane_bind::fit_to_py(r.fit_b);
  d.t_stat = r.t_stat;
  d.t_df = r.t_df;
  d.t_p = r.t_p;
  d.f_stat = r.f_stat;
  d.f_p = r.f_p;
  d.median_changed = r.median_changed;
  d.scatter_changed = r.scatter_changed;
  return lot_comparison_record().to_py(d);
}

// A count given as an int, a bool or a float, read as a double.
double count_value(nb::handle h, const char* what) {
  if (qb::is_bool(h)) return PyObject_IsTrue(h.ptr()) == 1 ? 1.0 : 0.0;
  return qb::to_real(h, what);
}

nb::object work_package(nb::handle fit, nb::handle k, nb::handle crews, nb::handle sims, nb::handle seed) {
  // Whole and at least 1; NaN and infinity are not whole numbers.
  const double kd = count_value(k, "k");
  if (!(kd >= 1.0 && std::isfinite(kd) && kd == std::floor(kd)))
    throw qcore::Refusal::unformatted("estimate.selvane.jobs_in_the_package");
  const double cd = count_value(crews, "crews");
  if (!(cd >= 1.0 && cd <= kd)) throw qcore::Refusal::unformatted("estimate.selvane.crews_must_be_between");
  const long long n_sims = qb::to_int(sims, "sims");
  if (n_sims < 1) throw qcore::Refusal::unformatted("estimate.selvane.sims_must_be_at");
  if (static_cast<double>(n_sims) * kd > kMaxDraws)
    throw qcore::Refusal("estimate.selvane.work_package_too_large", {static_cast<long long>(kMaxDraws)});
  // Both are now at most 1e8, so the casts are exact.
  const auto n_jobs = static_cast<long long>(kd);
  const auto n_crews = static_cast<long long>(std::trunc(cd));

  const double mu = qb::to_real(fit.attr("mu"), "mu");
  const double sigma = qb::to_real(fit.attr("sigma"), "sigma");
  // numpy's own check of the lognormal scale (NaN passes it, as in numpy).
  if (sigma < 0.0) throw qcore::ValueError("sigma < 0");
  qb::Generator gen = qb::default_rng(seed);
  ln::WorkPackage wp;
  // A Generator or BitGenerator given as the seed is the caller's own
  // (numpy's default_rng keeps it): other threads may draw from it, so its
  // lock is held and the draws run with the GIL, as numpy's methods draw.
  nb::module_ npr = nb::module_::import_("numpy.random");
  const int own = PyObject_IsInstance(seed.ptr(), npr.attr("Generator").ptr());
  const int own_bits = own == 0 ? PyObject_IsInstance(seed.ptr(), npr.attr("BitGenerator").ptr()) : 0;
  if (own < 0 || own_bits < 0) throw nb::python_error();
  if (own == 1 || own_bits == 1) {
    nb::object lock = qb::own_bit_generator(gen.owner).attr("lock");
    lock.attr("acquire")();
    try {
      wp = ln::work_package(gen.state, mu, sigma, n_jobs, n_crews, n_sims);
    } catch (...) {
      lock.attr("release")();
      throw;
    }
    lock.attr("release")();
  } else {
    nb::gil_scoped_release unlocked;
    wp = ln::work_package(gen.state, mu, sigma, n_jobs, n_crews, n_sims);
  }
  const double b90 = qb::to_real(fit.attr("b_life")(0.9), "b_life");

  WorkPackageData d;
  d.k = n_jobs;
  d.crews = n_crews;
  d.t50 = wp.t50;
  d.t90 = wp.t90;
  d.t95 = wp.t95;
  d.mean_total = wp.mean_total;
  d.naive_t90 = static_cast<double>(n_jobs) * b90 / static_cast<double>(n_crews);
  if (n_crews == 1) {
    const double m1 = std::exp(mu + sigma * sigma / 2.0);
    const double v1 = (std::exp(sigma * sigma) - 1.0) * std::exp(2.0 * mu + sigma * sigma);
    const double big_m = static_cast<double>(n_jobs) * m1, big_v = static_cast<double>(n_jobs) * v1;
    const double s = std::sqrt(std::log(1.0 + big_v / (big_m * big_m)));
    const double m = std::log(big_m) - s * s / 2.0;
    d.fw_t90 = std::exp(m + 1.2815515655446004 * s);
  }
  d.samples_sorted = qb::to_pylist(wp.sorted);
  d.sims = nb::borrow(sims);
  d.seed = nb::borrow(seed);
  return work_package_record().to_py(d);
}

}  // namespace

namespace selvane_bind {
void register_report(nb::module_& m) {
  lot_comparison_record().define(m).attr("__doc__") = selvane_docs::lot_comparison;
  work_package_record().define(m).attr("__doc__") = selvane_docs::work_package_result;
  m.def("normality_tests", &normality_tests, "failures"_a, nb::sig(selvane_docs::normality_tests_sig),
        selvane_docs::normality_tests);
  m.def("compare_lots", &compare_lots, "times_a"_a, "times_b"_a, nb::sig(selvane_docs::compare_lots_sig),
        selvane_docs::compare_lots);
  m.def("work_package", qb::record_first("fit", "LognormalFit", &work_package), "fit"_a, "k"_a, "crews"_a = 1, "sims"_a = 20000,
        "seed"_a.none() = 20260809, nb::sig(selvane_docs::work_package_sig), selvane_docs::work_package);
}
}  // namespace selvane_bind
