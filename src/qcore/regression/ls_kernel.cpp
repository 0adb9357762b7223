/*
 * Binds the likelihood pass to one instruction-set build, chosen once at static initialisation,
 * and forwards each call to it through a single argument struct.
 */
#include "qcore/regression/ls_kernel.hpp"

#include <cstring>

#include "qcore/numerics/isa.hpp"
#include "qcore/numerics/vexp.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::regression {

namespace {

struct Args {
  const double* lt;
  std::size_t n;
  const double* const* cols;
  std::size_t k;
  const double* b;  // b_1 .. b_k
  double b0, shape;
  double* z;
};

#define QCORE_ISA_KERNEL "qcore/regression/ls_kernel_body.inc"
#include "qcore/numerics/per_isa.inc"

using PassFn = double (*)(LsTerm, const Args&);
const PassFn chosen = num::widest_of<PassFn>(&isa_base::pass4, &isa_avx2::pass4, &isa_avx512::pass8);

}  // namespace

double ls_pass(LsTerm term, const double* lt, std::size_t n, const double* const* cols, std::size_t k,
               const double* theta, double shape, double* z) {
  // Splits theta into intercept and slopes: with k = 2, b covers theta[1] and theta[2]. A log
  // shape at theta[3] is not passed on; shape must arrive already exponentiated.
  const Args a{lt, n, cols, k, theta + 1, theta[0], shape, z};
  return chosen(term, a);
}

}  // namespace qcore::regression
