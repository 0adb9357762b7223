// The overview docstring of every public extension module, kept in one place
// (module_docs_core.cpp, module_docs_estimate.cpp) and set by init_module, so
// that a module's binding file needs no line of its own for it.
#pragma once
#include <string_view>

namespace qb {

// The module docstring of the module with this dotted name, or nullptr when
// there is none.
const char* module_overview(std::string_view dotted_name);

namespace overviews {
struct Entry {
  const char* module;
  const char* text;
};
// The texts of the modules under quorvel.core and quorvel.estimate, ending
// with an entry whose module is nullptr.
extern const Entry kCore[];
extern const Entry kEstimate[];
}  // namespace overviews

}  // namespace qb
