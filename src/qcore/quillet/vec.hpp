// numpy's own float64 loops of power, exp and expm1, for the virtual-age walk's
// whole-array steps: they run vectorised where the processor allows and give
// numpy's digits. The binding layer fills the table when the module is
// loaded; without it, the C library's functions serve.
#pragma once
#include <cstddef>

#include "qcore/numerics/npy_native.hpp"

namespace qcore::quillet::vec {

struct Table {
  npy::native::UfuncLoop power = nullptr;
  void* power_data = nullptr;
  npy::native::UfuncLoop exp = nullptr;
  void* exp_data = nullptr;
  npy::native::UfuncLoop expm1 = nullptr;
  void* expm1_data = nullptr;
};
// One table per shared object.
extern Table table;

// out[i] = a[i] ** b (numpy.power of an array and a scalar).
void pow_scalar(const double* a, double b, double* out, std::size_t n);
// out[i] = exp(a[i]) and expm1(a[i]); a and out may be the same buffer.
void exp(const double* a, double* out, std::size_t n);
void expm1(const double* a, double* out, std::size_t n);

}  // namespace qcore::quillet::vec
