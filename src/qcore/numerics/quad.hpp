// Adaptive quadrature with scipy.integrate.quad's results.
//
// The integrand is a C++ callable; QUADPACK itself (the routines behind
// scipy.integrate.quad: QAGS, QAGI for infinite limits, QAGP with break
// points) does the integration. qcore holds no Python: the binding layer
// installs the backend once per extension module at import (bind/quad.cpp),
// which wraps the integrand in a scipy.LowLevelCallable with the signature
// "double (double, void *)" and calls scipy.integrate.quad, so QUADPACK calls
// straight back into C++ without a Python frame per evaluation. The backend
// takes the GIL itself, so it may be called from code that released it.
//
// Contract (that of scipy.integrate.quad without full_output): value and the
// absolute error estimate; limits may be infinite; points are break points
// inside a finite interval. Tolerances not met give scipy's
// IntegrationWarning (a Python warning) and the estimate, never an error. An
// exception thrown by the integrand stops the integration (the remaining
// evaluations return 0 without calling it) and is rethrown after quad returns.
// Errors scipy raises for bad arguments (for example points with an infinite
// limit) reach the caller as they are.
#pragma once
#include <functional>
#include <vector>

namespace qcore::num {

struct QuadOptions {
  double epsabs = 1.49e-8;
  double epsrel = 1.49e-8;
  int limit = 50;
  std::vector<double> points;  // break points; empty for none
};

struct QuadResult {
  double value = 0.0;
  double abserr = 0.0;
};

using Integrand = std::function<double(double)>;
using QuadBackend = QuadResult (*)(const Integrand& f, double a, double b, const QuadOptions& options);

// scipy.integrate.quad(f, a, b, epsabs=, epsrel=, limit=, points=)
// RuntimeError when no backend is installed.
QuadResult quad(const Integrand& f, double a, double b, const QuadOptions& options = {});

// Installed by the binding layer.
void set_quad_backend(QuadBackend backend);

}  // namespace qcore::num
