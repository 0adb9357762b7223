/*
 * Routes gamma evaluation through one shared, replaceable function pointer.
 */
#include "qcore/pymath.hpp"

namespace qcore::py {

namespace {
GammaBackend gamma_backend = nullptr;
}  // namespace

// Passing null restores the std::tgamma fallback.
void set_gamma_backend(GammaBackend f) { gamma_backend = f; }

double gamma_value(double x) { return gamma_backend ? gamma_backend(x) : std::tgamma(x); }

}  // namespace qcore::py
