/*
 * Elementwise power, exp and expm1 over contiguous doubles: each call goes to the loop in the
 * shared table when its slot is set, and otherwise runs the C library function element by element.
 */
#include "qcore/quillet/vec.hpp"

#include <cmath>
#include <cstdint>

namespace qcore::quillet::vec {

Table table;

void pow_scalar(const double* a, double b, double* out, std::size_t n) {
  if (n == 0) return;
  if (table.power) {
    char* args[3] = {const_cast<char*>(reinterpret_cast<const char*>(a)), reinterpret_cast<char*>(&b),
                     reinterpret_cast<char*>(out)};
    std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
    // The stride of 0 makes the loop reread the single exponent b for every element, so no array
    // of n copies is needed.
    std::intptr_t steps[3] = {sizeof(double), 0, sizeof(double)};
    table.power(args, dims, steps, table.power_data);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(a[i], b);
}

namespace {
// A one-input loop of the table over n contiguous doubles, or fallback.
void unary(npy::native::UfuncLoop loop, void* data, double (*fallback)(double), const double* a, double* out,
           std::size_t n) {
  if (n == 0) return;
  if (loop) {
    char* args[2] = {const_cast<char*>(reinterpret_cast<const char*>(a)), reinterpret_cast<char*>(out)};
    std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
    std::intptr_t steps[2] = {sizeof(double), sizeof(double)};
    loop(args, dims, steps, data);
    return;
  }
  // Each a[i] is read before out[i] is written, so a and out may be one buffer, as NextLife::lives
  // passes root twice.
  for (std::size_t i = 0; i < n; ++i) out[i] = fallback(a[i]);
}
}  // namespace

void exp(const double* a, double* out, std::size_t n) {
  unary(table.exp, table.exp_data, [](double x) { return std::exp(x); }, a, out, n);
}

void expm1(const double* a, double* out, std::size_t n) {
  unary(table.expm1, table.expm1_data, [](double x) { return std::expm1(x); }, a, out, n);
}

}  // namespace qcore::quillet::vec
