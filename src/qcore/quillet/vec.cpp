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
    std::intptr_t steps[3] = {sizeof(double), 0, sizeof(double)};
    table.power(args, dims, steps, table.power_data);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(a[i], b);
}

void exp(const double* a, double* out, std::size_t n) {
  if (n == 0) return;
  if (table.exp) {
    char* args[2] = {const_cast<char*>(reinterpret_cast<const char*>(a)), reinterpret_cast<char*>(out)};
    std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
    std::intptr_t steps[2] = {sizeof(double), sizeof(double)};
    table.exp(args, dims, steps, table.exp_data);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}

}  // namespace qcore::quillet::vec
