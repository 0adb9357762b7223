// Sample-size projection of a lognormal B-life bound and the likelihood
// contour grid of a lognormal fit.
#include <nanobind/ndarray.h>

#include <vector>

#include "bind/bind.hpp"
#include "bind/counts.hpp"
#include "bind/life_data.hpp"
#include "qcore/lognormal/projection.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "quorvel/estimate/selvane_analysis_docs.hpp"
#include "quorvel/estimate/selvane_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ln = qcore::lognormal;

namespace {

// The name serves both as the attribute to read and as the label in the conversion error, so a
// field that is not a number is reported by its own name.
double field(nb::handle fit, const char* name) { return qb::to_real(fit.attr(name), name); }

// The conversion drops any fraction, so 25.0 becomes the Python int 25. NaN and infinity have no
// integer: Python then sets an error and returns null, which is passed on as that exception. The
// result is a new reference, hence steal.
nb::object whole(double v) {
  nb::object out = nb::steal(PyLong_FromDouble(v));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// Each group of inputs is checked before the next is read: the present sample size, then q, then
// mu and sigma, then the errors. Moving a read changes which error a caller with several faults
// gets.
nb::list sample_size_projection(nb::handle fit, nb::handle q, nb::handle n_grid) {
  ln::ProjectionInput in;
  in.n_now = qb::to_real(fit.attr("model").attr("n_units"), "n_units");
  ln::projection_check(in.n_now);
  const double qv = qb::to_real(q, "q");
  in.mu = field(fit, "mu");
  in.sigma = field(fit, "sigma");
  ln::check_fit_law(in.mu, in.sigma);
  in.se_mu = field(fit, "se_mu");
  in.se_sigma = field(fit, "se_sigma");
  in.cov_mu_sigma = field(fit, "cov_mu_sigma");
  in.ci_level = field(fit, "ci_level");
  // The B-life comes from the record's own method with the caller's original q, so that method's
  // refusals of q apply here too.
  in.b_q = qb::to_real(fit.attr("b_life")(q), "b_life");
  const std::vector<double> grid = qb::to_reals(n_grid, "n_grid");
  nb::list out;
  for (const auto& r : ln::sample_size_projection(in, qv, grid)) out.append(nb::make_tuple(whole(r.n), r.bound));
  return out;
}

// A new n x n float64 array holding v row by row.
nb::object square_array(std::vector<double> v, std::size_t n) {
  // An empty grid is made by numpy directly and needs no buffer or owner.
  if (n == 0) return nb::module_::import_("numpy").attr("empty")(nb::make_tuple(0, 0), "dtype"_a = "float64");
  // The values move to the heap because the array refers to them without copying and outlives this
  // function. The capsule deletes the vector once no array holds it any more. v must contain n * n
  // values with element (i, j) at i * n + j, so for n = 3 element (1, 2) is v[5].
  auto* buf = new std::vector<double>(std::move(v));
  nb::capsule owner(buf, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  return nb::ndarray<nb::numpy, double, nb::ndim<2>>(buf->data(), {n, n}, owner).cast();
}

// n is converted first, but its range is checked only after the times have been validated, so
// unusable times are reported ahead of an unsuitable grid size.
nb::tuple contour_grid(nb::handle fit, nb::handle failures, nb::handle censored, nb::handle n) {
  const long long nn = qb::count_arg_clamped(n, "n");
  const std::vector<double> f = qb::to_reals(failures, "failures");
  const std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  ln::validate(f, c);
  ln::contour_check(nn);
  const double mu = field(fit, "mu"), sigma = field(fit, "sigma");
  ln::check_fit_law(mu, sigma);
  const double se_mu = field(fit, "se_mu"), se_sigma = field(fit, "se_sigma");
  // The grid spans a few standard errors about the estimates (NaN ones, of a
  // fit without a covariance, give NaN axes).
  if (se_mu < 0.0 || se_sigma < 0.0 || std::isinf(se_mu) || std::isinf(se_sigma))
    throw qcore::Refusal("estimate.selvane.fit_errors_must_be", {se_mu, se_sigma});
  // The logs are taken after validate has accepted the times, and once for the whole grid, since
  // contour_grid works on log times.
  const std::vector<double> lf = qcore::npy::native::log(f), lc = qcore::npy::native::log(c);
  ln::ContourGrid g;
  {
    nb::gil_scoped_release unlocked;
    g = ln::contour_grid(mu, sigma, se_mu, se_sigma, lf, lc, nn);
  }
  const auto m = static_cast<std::size_t>(nn);
  // The axes and the statistic are moved out of g, which must not be read afterwards. The third
  // item has nn rows and nn columns.
  return nb::make_tuple(qb::float_array(std::move(g.mu_axis)), qb::float_array(std::move(g.sigma_axis)),
                        square_array(std::move(g.stat), m));
}

}  // namespace

namespace selvane_bind {
void register_projection(nb::module_& m) {
  // The default grid is a tuple, so no caller can alter the object that later calls share.
  m.def("sample_size_projection", qb::record_first("fit", "LognormalFit", &sample_size_projection), "fit"_a, "q"_a, "n_grid"_a = nb::make_tuple(25, 30, 35, 40, 50),
        nb::sig(selvane_docs::sample_size_projection_sig), selvane_docs::sample_size_projection);
  m.def("contour_grid", qb::record_first("fit", "LognormalFit", &contour_grid), "fit"_a, "failures"_a, "censored"_a.none() = nb::none(), "n"_a = 60,
        nb::sig(selvane_docs::contour_grid_sig), selvane_docs::contour_grid);
}
}  // namespace selvane_bind
