#include "qcore/regression/ls_kernel.hpp"

#include <cstring>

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

// The kernels are compiled once per instruction set (see vexp.cpp).
namespace isa_base {
#include "qcore/numerics/vexp_body.inc"
#include "qcore/regression/ls_kernel_body.inc"
}  // namespace isa_base

#pragma GCC push_options
#pragma GCC target("avx2")
namespace isa_avx2 {
#include "qcore/numerics/vexp_body.inc"
#include "qcore/regression/ls_kernel_body.inc"
}  // namespace isa_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace isa_avx512 {
#include "qcore/numerics/vexp_body.inc"
#include "qcore/regression/ls_kernel_body.inc"
}  // namespace isa_avx512
#pragma GCC pop_options

using PassFn = double (*)(LsTerm, const Args&);
PassFn widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &isa_avx512::pass8;
  if (__builtin_cpu_supports("avx2")) return &isa_avx2::pass4;
  return &isa_base::pass4;
}
const PassFn chosen = widest();

}  // namespace

double ls_pass(LsTerm term, const double* lt, std::size_t n, const double* const* cols, std::size_t k,
               const double* theta, double shape, double* z) {
  const Args a{lt, n, cols, k, theta + 1, theta[0], shape, z};
  return chosen(term, a);
}

}  // namespace qcore::regression
