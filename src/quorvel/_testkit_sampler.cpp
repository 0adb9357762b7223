// The drawing of lives by inversion, exposed to the tests: the route that
// the simulation and the standby Monte Carlo use, against inverse_life's
// doubling and 80 halvings, over many uniforms in C++ loops (split over a
// few threads when the law calls no Python: both routes only read the
// compiled tree once the first draw has filled a standby group's caches).
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "bind/bind.hpp"
#include "bind/diagram.hpp"
#include "qcore/diagram/sampler.hpp"
#include "qcore/diagram/tree.hpp"
#include "qcore/simulation/streams.hpp"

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

struct Chunk {
  std::size_t begin = 0, end = 0;
  long long evaluations = 0, plain_evaluations = 0, fallbacks = 0;
  double seconds_fast = 0.0, seconds_plain = 0.0;
  std::exception_ptr error;
};

// Both routes over u[begin, end): the sampler (a copy of the warmed one),
// then inverse_life itself, its question at an age that the previous draw
// asked at the same step, or that it asked itself the step before, answered
// from there (uniforms given in order share most of their steps, and the law
// is a function of the age alone).
void run_chunk(dg::Tree& tree, int root, const dg::Sampler& warmed, const double* u, double* fast, double* plain,
               Chunk& ch) {
  try {
    using clock = std::chrono::steady_clock;
    dg::Sampler draw = warmed;
    const long long evals0 = draw.evaluations(), falls0 = draw.fallbacks();
    const auto t0 = clock::now();
    for (std::size_t i = ch.begin; i < ch.end; ++i) fast[i] = draw(u[i]);
    const auto t1 = clock::now();
    ch.evaluations = draw.evaluations() - evals0;
    ch.fallbacks = draw.fallbacks() - falls0;
    // at most 121 questions a draw
    double ages[2][128], answers[2][128];
    std::size_t asked[2] = {0, 0};
    int cur = 0;
    auto law = [&](double x) {
      const int prev = 1 - cur;
      const std::size_t k = asked[cur];
      double r;
      if (k < asked[prev] && ages[prev][k] == x) {
        r = answers[prev][k];
      } else if (k > 0 && ages[cur][k - 1] == x) {  // a bracket that no longer moves asks one age again
        r = answers[cur][k - 1];
      } else {
        r = tree.reliability(root, x);
        ++ch.plain_evaluations;
      }
      if (k < 128) {
        ages[cur][k] = x;
        answers[cur][k] = r;
        asked[cur] = k + 1;
      }
      return r;
    };
    for (std::size_t i = ch.begin; i < ch.end; ++i) {
      asked[cur] = 0;
      plain[i] = dg::inverse_life(law, u[i]);
      cur = 1 - cur;
    }
    const auto t2 = clock::now();
    ch.seconds_fast = std::chrono::duration<double>(t1 - t0).count();
    ch.seconds_plain = std::chrono::duration<double>(t2 - t1).count();
  } catch (...) {
    ch.error = std::current_exception();
  }
}

}  // namespace

void bind_sampler(nb::module_& m) {
  m.def(
      "stream_first_numbers",
      [](std::vector<std::uint32_t> master, std::uint64_t uid, std::uint64_t first, std::size_t count) {
        qcore::sim::StreamSeeder seeder(master);
        std::vector<double> out(count);
        double seconds = 0.0;
        {
          nb::gil_scoped_release release;
          const auto t0 = std::chrono::steady_clock::now();
          seeder.first_doubles(first, count, uid, out.data());
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        return nb::make_tuple(qb::to_pylist(out), seconds);
      },
      "master"_a, "uid"_a, "first"_a, "count"_a,
      "The first number of the simulation's streams of replications first .. first + count - 1 of unit "
      "uid (master given as its 32-bit words, least significant first), as the fast path seeds them, "
      "and the seconds that took.");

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
        std::vector<double> fast(n), plain(n);
        std::vector<Chunk> chunks;
        qb::run_diagram(*c, [&] {
          // the first draw fills a standby group's caches (and settles its
          // route); then both routes only read the tree
          if (n) draw(u[0]);
          std::size_t threads = std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
          if (tree.needs_python() || n < 4096) threads = 1;
          chunks.resize(threads);
          for (std::size_t k = 0; k < threads; ++k) {
            chunks[k].begin = n * k / threads;
            chunks[k].end = n * (k + 1) / threads;
          }
          std::vector<std::thread> pool;
          for (std::size_t k = 1; k < threads; ++k)
            pool.emplace_back(run_chunk, std::ref(tree), root, std::cref(draw), u, fast.data(), plain.data(),
                              std::ref(chunks[k]));
          run_chunk(tree, root, draw, u, fast.data(), plain.data(), chunks[0]);
          for (auto& t : pool) t.join();
          for (const Chunk& ch : chunks)
            if (ch.error) std::rethrow_exception(ch.error);
          return 0;
        });
        long long mismatches = 0, evaluations = 0, plain_evaluations = 0, fallbacks = 0;
        double seconds_fast = 0.0, seconds_plain = 0.0;
        for (const Chunk& ch : chunks) {
          evaluations += ch.evaluations;
          plain_evaluations += ch.plain_evaluations;
          fallbacks += ch.fallbacks;
          seconds_fast += ch.seconds_fast;
          seconds_plain += ch.seconds_plain;
        }
        nb::list first;
        for (std::size_t i = 0; i < n; ++i)
          if (std::memcmp(&fast[i], &plain[i], sizeof(double)) != 0) {
            if (mismatches < 5) first.append(nb::make_tuple(u[i], fast[i], plain[i]));
            ++mismatches;
          }
        nb::dict out;
        out["route"] = route_name(draw.route());
        out["mismatches"] = mismatches;
        out["first"] = first;
        out["fallbacks"] = fallbacks;
        out["evaluations"] = evaluations;
        out["plain_evaluations"] = plain_evaluations;
        out["seconds_fast"] = seconds_fast;
        out["seconds_plain"] = seconds_plain;
        return out;
      },
      "model"_a, "us"_a,
      "Draws a life at every uniform by the sampler and by inverse_life (the doubling and 80 halvings, "
      "its question at an age the previous draw asked at the same step, or it asked the step before, "
      "answered from there); the "
      "route taken, the number of draws that differ in any bit (with the first few as (u, sampler, "
      "inverse_life)), the sampler's fallbacks to the plain route, both routes' evaluations of the law "
      "(after the first draw), and both loops' seconds (summed over the threads).");

  m.def(
      "reliability_by_age",
      [](nb::handle root, std::vector<double> ages) {
        qb::adopt_diagram_classes();
        auto c = qb::compile_diagram(root);
        std::vector<double> out(ages.size());
        qb::run_diagram(*c, [&] {
          for (std::size_t i = 0; i < ages.size(); ++i) out[i] = c->tree.reliability(ages[i]);
          return 0;
        });
        return qb::to_pylist(out);
      },
      "root"_a, "ages"_a,
      "The root's reliability at each age in turn, as an evaluation's grid and age searches ask it (a "
      "convolution group reads its table; a node's reliability(t), asked for its own sake, forms a "
      "reliability near 1 from the group's unreliability integrated anew).");
}

}  // namespace testkit
