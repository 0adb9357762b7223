/*
 * Applies log1p and a power with one fixed exponent to arrays, through a loop function held in the
 * shared table when its pointer is set, otherwise element by element with the standard library.
 * The pointer is tested on every call, so a change to the table takes effect at the next one.
 */
#include "qcore/numerics/npy_loops.hpp"

#include <cmath>

namespace qcore::npy::loops {

Table table;

void log1p(const double* in, double* out, std::size_t n) {
  if (n == 0) return;
  if (table.log1p) {
    char* args[2] = {const_cast<char*>(reinterpret_cast<const char*>(in)), reinterpret_cast<char*>(out)};
    std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
    std::intptr_t steps[2] = {sizeof(double), sizeof(double)};
    table.log1p(args, dims, steps, table.log1p_data);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log1p(in[i]);
}

void power_scalar(const double* a, double p, double* out, std::size_t n) {
  if (n == 0) return;
  if (table.power) {
    char* args[3] = {const_cast<char*>(reinterpret_cast<const char*>(a)), reinterpret_cast<char*>(&p),
                     reinterpret_cast<char*>(out)};
    std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
    // Strides are in bytes; 0 makes the loop reread the single exponent for each element.
    std::intptr_t steps[3] = {sizeof(double), 0, sizeof(double)};
    table.power(args, dims, steps, table.power_data);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(a[i], p);
}

}  // namespace qcore::npy::loops
