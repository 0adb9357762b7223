// Lognormal probability paper: plot points, rank regression and the seeded
// plot-correlation critical value.
#include <vector>

#include "bind/bind.hpp"
#include "bind/counts.hpp"
#include "bind/life_data.hpp"
#include "qcore/lognormal/plot.hpp"
#include "quorvel/estimate/selvane_bind.hpp"
#include "quorvel/estimate/selvane_analysis_docs.hpp"
#include "qcore/interrupt.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ln = qcore::lognormal;

namespace {

// Only censored may be None, which counts as no suspensions; failures goes through the stricter
// to_reals. The points come back in the order plot_points gives them.
nb::list lognormal_plot_points(nb::handle failures, nb::handle censored) {
  const std::vector<ln::PlotXY> pts =
      ln::plot_points(qb::to_reals(failures, "failures"), qb::to_reals_or_empty(censored, "censored"));
  nb::list out;
  for (const auto& [x, y] : pts) out.append(nb::make_tuple(x, y));
  return out;
}

// The result is the tuple (mu_rr, sigma_rr, r), in that order. The message is built before the
// conversion because stable_items receives it as a C string, which has to stay valid during the
// call.
nb::tuple rank_regression(nb::handle points) {
  std::string msg = std::string("points must be a sequence of (x, y) pairs, not ") +
                    nb::type_name(points.type()).c_str();
  nb::object seq = qb::stable_items(points, msg.c_str());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  // The count is decided before any point is read.
  if (n < 3) throw qcore::Refusal::unformatted("estimate.selvane.rank_regression_needs_at");
  // These are borrowed pointers into seq, which must stay alive until the last point has been
  // read.
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<ln::PlotXY> pts;
  pts.reserve(static_cast<std::size_t>(n));
  qcore::InterruptCheck ic;
  for (Py_ssize_t i = 0; i < n; ++i) {
    ic.poll();
    // Points are numbered from 1 for the error texts, so items[0] is reported as point 1.
    pts.push_back(qb::plot_pair_from_py(items[i], static_cast<long long>(i) + 1, "estimate.selvane.plot_point_needs_two"));
  }
  const ln::RankLine line = ln::rank_regression(pts);
  return nb::make_tuple(line.mu_rr, line.sigma_rr, line.r);
}

// The arguments are handled in the order n, alpha, sims, their joint check, seed. A call with n =
// 2 and an unusable alpha is therefore refused for n.
double ppcc_critical_lognormal(nb::handle n, nb::handle alpha, nb::handle sims, nb::handle seed) {
  const long long nn = qb::count_arg_clamped(n, "n");
  // n < 3 is refused before the other arguments are read.
  if (nn < 3) throw qcore::Refusal::unformatted("estimate.selvane.ppcc_needs_n");
  const double a = qb::to_real(alpha, "alpha");
  const long long s = qb::count_arg_clamped(sims, "sims");
  ln::ppcc_check(nn, a, s);
  // The generator is set up only after ppcc_check has passed, so a refused call draws nothing.
  qb::Generator g = qb::default_rng(seed);
  // seed may be the caller's Generator (default_rng hands it back as it is).
  return qb::draw_without_gil(g, [&] { return ln::ppcc_critical(nn, a, s, g.rng()); });
}

}  // namespace

namespace selvane_bind {
void register_plot(nb::module_& m) {
  m.def("lognormal_plot_points", &lognormal_plot_points, "failures"_a, "censored"_a.none() = nb::none(),
        nb::sig(selvane_docs::lognormal_plot_points_sig), selvane_docs::lognormal_plot_points);
  m.def("rank_regression", &rank_regression, "points"_a, nb::sig(selvane_docs::rank_regression_sig),
        selvane_docs::rank_regression);
  // With the fixed default seed, repeated calls that leave it out start from the same random
  // stream. seed also accepts None, which default_rng receives as it is.
  m.def("ppcc_critical_lognormal", &ppcc_critical_lognormal, "n"_a, "alpha"_a = 0.05, "sims"_a = 5000,
        "seed"_a.none() = 20260807, nb::sig(selvane_docs::ppcc_critical_lognormal_sig),
        selvane_docs::ppcc_critical_lognormal);
}
}  // namespace selvane_bind
