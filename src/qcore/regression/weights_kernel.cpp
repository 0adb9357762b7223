/*
 * Runs the vector loops of the proportional-hazards fit on the widest instruction set available.
 * The loop body is built per instruction set, one table of function pointers is chosen at
 * start-up, and the public functions call through it.
 */
#include "qcore/regression/weights_kernel.hpp"

#include <cstring>

#include "qcore/numerics/isa.hpp"
#include "qcore/numerics/vexp.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::regression {

namespace {

struct Args {
  const double* X;
  std::size_t n;
  const double* beta;
  const std::size_t* cols;
  std::size_t ncols;
  double* w;
};

#define QCORE_ISA_KERNEL "qcore/regression/weights_kernel_body.inc"
#include "qcore/numerics/per_isa.inc"

struct Kernels {
  void (*weights)(const Args&);
  std::size_t (*products)(const double*, std::size_t, double*);
  void (*args)(double, double, const double*, std::size_t, double*);
};

// Braces fill the pointers by position, so each row must follow the member order of Kernels.
const Kernels chosen = num::widest_of(Kernels{&isa_base::run4, &isa_base::products4, &isa_base::args4},
                                      Kernels{&isa_avx2::run4, &isa_avx2::products4, &isa_avx2::args4},
                                      Kernels{&isa_avx512::run8, &isa_avx512::products8, &isa_avx512::args8});

}  // namespace

void risk_weights(const double* X, std::size_t n, const double* beta, const std::size_t* cols, std::size_t ncols,
                  double* w) {
  chosen.weights(Args{X, n, beta, cols, ncols, w});
}

double log_sum(const double* a, std::size_t n, std::vector<double>& terms, std::vector<double>& logs) {
  // Room for the worst case, one term per value.
  if (terms.size() < n) terms.resize(n);
  // With 300 values in range, two blocks give 16 products and the tail 44 values, so nt is 60.
  const std::size_t nt = chosen.products(a, n, terms.data());
  if (logs.size() < nt) logs.resize(nt);
  num::log_array(terms.data(), logs.data(), nt);
  // Stops at nt because logs may be longer, with entries left from an earlier call.
  return num::accurate_sum(logs.data(), nt);
}

void efron_args(double risk, double tie, const double* q, std::size_t m, double* out) {
  chosen.args(risk, tie, q, m, out);
}

}  // namespace qcore::regression
