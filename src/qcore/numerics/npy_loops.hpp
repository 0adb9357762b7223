// numpy's own float64 inner loops of numpy.log1p and numpy.power, reached
// from C++ so that a loop over many values runs numpy's vectorised kernels and
// gives numpy's digits (the processor decides which kernel numpy runs, and a
// C++ reimplementation cannot match it). The binding layer fills the table
// (bind/npy_loops.cpp); without it the C library's functions serve.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qcore::npy::loops {

using UfuncLoop = void (*)(char** args, const std::intptr_t* dims, const std::intptr_t* steps, void* data);

struct Table {
  UfuncLoop log1p = nullptr;
  void* log1p_data = nullptr;
  UfuncLoop power = nullptr;
  void* power_data = nullptr;
};
extern Table table;

// out[i] = numpy.log1p(in[i]); in and out may be the same buffer.
void log1p(const double* in, double* out, std::size_t n);
// out[i] = numpy.power(a[i], p) for one exponent p (numpy's loop with the
// exponent broadcast, as `array ** p` runs it for a float p other than 0.5).
void power_scalar(const double* a, double p, double* out, std::size_t n);

}  // namespace qcore::npy::loops
