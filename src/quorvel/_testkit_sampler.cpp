// The drawing of lives by inversion, exposed to the tests: the route that
// the simulation and the standby Monte Carlo use, against the plain 80
// halvings of inverse_life, over many uniforms in one C++ loop.
#include <nanobind/ndarray.h>

#include <chrono>
#include <cstring>

#include "bind/bind.hpp"
#include "bind/diagram.hpp"
#include "qcore/diagram/sampler.hpp"
#include "qcore/diagram/tree.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace dg = qcore::diagram;

namespace testkit {

namespace {

const char* route_name(dg::Sampler::Route r) {
  switch (r) {
    case dg::Sampler::Route::Plain: return "plain";
    case dg::Sampler::Route::Settled: return "settled";
    case dg::Sampler::Route::Law: return "law";
    case dg::Sampler::Route::Truncated: return "truncated";
    case dg::Sampler::Route::Const: return "const";
    case dg::Sampler::Route::Table: return "table";
    case dg::Sampler::Route::Lives: return "lives";
    case dg::Sampler::Route::Unknown: break;
  }
  return "unknown";
}

}  // namespace

void bind_sampler(nb::module_& m) {
  m.def(
      "inverse_life_agreement",
      [](nb::handle model, nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> us) {
        qb::adopt_diagram_classes();
        auto c = qb::compile_diagram(model);
        dg::Tree& tree = c->tree;
        const int root = tree.root;
        const double* u = us.data();
        const std::size_t n = us.shape(0);
        dg::Sampler draw(tree, root);
        long long mismatches = 0;
        nb::list first;
        std::vector<double> fast(n), plain(n);
        double t_fast = 0.0, t_plain = 0.0;
        long long evaluations = 0;
        qb::run_diagram(*c, [&] {
          using clock = std::chrono::steady_clock;
          if (n) draw(u[0]);  // a standby group's caches are filled by its first draw
          const long long evals0 = draw.evaluations();
          const auto t0 = clock::now();
          for (std::size_t i = 0; i < n; ++i) fast[i] = draw(u[i]);
          const auto t1 = clock::now();
          evaluations = draw.evaluations() - evals0;
          for (std::size_t i = 0; i < n; ++i)
            plain[i] = dg::inverse_life([&](double x) { return tree.reliability(root, x); }, u[i]);
          const auto t2 = clock::now();
          t_fast = std::chrono::duration<double>(t1 - t0).count();
          t_plain = std::chrono::duration<double>(t2 - t1).count();
          return 0;
        });
        for (std::size_t i = 0; i < n; ++i)
          if (std::memcmp(&fast[i], &plain[i], sizeof(double)) != 0) {
            if (mismatches < 5) first.append(nb::make_tuple(u[i], fast[i], plain[i]));
            ++mismatches;
          }
        nb::dict out;
        out["route"] = route_name(draw.route());
        out["mismatches"] = mismatches;
        out["first"] = first;
        out["fallbacks"] = draw.fallbacks();
        out["evaluations"] = evaluations;
        out["seconds_fast"] = t_fast;
        out["seconds_plain"] = t_plain;
        return out;
      },
      "model"_a, "us"_a,
      "Draws a life at every uniform by the sampler and by the plain 80 halvings; the route taken, the "
      "number of draws that differ in any bit (with the first few as (u, sampler, plain)), the sampler's "
      "fallbacks to the plain route, its evaluations of the law, and both loops' seconds.");
}

}  // namespace testkit
