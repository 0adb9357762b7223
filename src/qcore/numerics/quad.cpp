/*
 * Forwards each integration to a single stored function pointer, which must be set first, since
 * quad throws while it is null.
 */
#include "qcore/numerics/quad.hpp"

#include "qcore/errors.hpp"

namespace qcore::num {

namespace {
QuadBackend g_backend = nullptr;
}

void set_quad_backend(QuadBackend backend) { g_backend = backend; }

QuadResult quad(const Integrand& f, double a, double b, const QuadOptions& options) {
  if (!g_backend) throw RuntimeError("quadrature backend not installed (the binding layer installs it at import)");
  return g_backend(f, a, b, options);
}

}  // namespace qcore::num
