// Test hooks of the Kaplan-Meier quartiles: each stage of the comparison of
// the product-limit survival with a level, alone.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qcore/survival/km_levels.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace testkit {

void bind_survival(nb::module_& m) {
  // The sign of S_k - quarters/4 for the rows (at_risk[i], failed[i]) as the
  // stage ("double", "double_word" or "exact") finds it; 2 when it cannot
  // tell.
  m.def("km_level_sign",
        [](const std::vector<long long>& at_risk, const std::vector<long long>& failed, std::size_t k, int quarters,
           const std::string& stage) {
          namespace sv = qcore::survival;
          if (at_risk.size() != failed.size() || k >= at_risk.size()) throw std::invalid_argument("bad rows");
          std::vector<sv::KmRow> rows(at_risk.size());
          for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].at_risk = at_risk[i];
            rows[i].failed = failed[i];
          }
          const sv::LevelStage s = stage == "double"        ? sv::LevelStage::Double
                                   : stage == "double_word" ? sv::LevelStage::DoubleWord
                                                            : sv::LevelStage::Exact;
          qcore::InterruptCheck check;
          return sv::level_sign(rows, k, quarters, s, check);
        },
        "at_risk"_a, "failed"_a, "k"_a, "quarters"_a, "stage"_a);
}

}  // namespace testkit
