// Test hooks of the wear-out availability kernels: the renewal recursion by
// each code path the processor has.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <vector>

#include "qcore/quillet/renewal.hpp"

namespace nb = nanobind;
using namespace nb::literals;

void bind_testkit_quillet(nb::module_& m) {
  // {path name: renewal masses} for every path this processor runs.
  m.def("renewal_solve_paths", [](const std::vector<double>& g) {
    nb::dict out;
    for (const char* name : {"sse2", "avx2", "avx512f"}) {
      std::vector<double> M(g.size());
      if (qcore::quillet::renewal_solve_variant(name, g.data(), g.size(), M.data())) out[name] = M;
    }
    return out;
  }, "g"_a);
}
