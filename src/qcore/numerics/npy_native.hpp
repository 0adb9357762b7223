// numpy's own compiled kernels, reached from C++ where a result must equal
// numpy's digits bit for bit and numpy's answer comes from code that a C++
// reimplementation cannot match: the element-wise logarithm of a float64
// array (numpy dispatches it to its own SIMD loops, which differ from the C
// library's log in the last bit) and the symmetric product behind
// numpy.corrcoef (a BLAS rank-k update inside numpy.dot).
//
// The binding layer fills the table once when a module is imported
// (bind/npy_native.cpp). Where numpy's kernel cannot be found the functions
// fall back to portable code that equals numpy's to rounding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qcore::npy::native {

// A ufunc inner loop (numpy's PyUFuncGenericFunction).
using UfuncLoop = void (*)(char** args, const std::intptr_t* dims, const std::intptr_t* steps, void* data);
// cblas_dsyrk with 64-bit or 32-bit integer arguments.
using Dsyrk64 = void (*)(int order, int uplo, int trans, std::int64_t n, std::int64_t k, double alpha,
                         const double* a, std::int64_t lda, double beta, double* c, std::int64_t ldc);
using Dsyrk32 = void (*)(int order, int uplo, int trans, int n, int k, double alpha, const double* a, int lda,
                         double beta, double* c, int ldc);

// numpy's in-place sort of a float64 buffer (PyArray_SortFunc).
using SortFn = int (*)(void* start, std::intptr_t n, void* arr);

struct Table {
  UfuncLoop log_loop = nullptr;
  SortFn sort_double = nullptr;
  void* log_data = nullptr;
  Dsyrk64 dsyrk64 = nullptr;
  Dsyrk32 dsyrk32 = nullptr;
};
// One table per shared object; every extension module fills its own.
extern Table table;

// numpy.log over n contiguous doubles, out[i] = log(in[i]); in and out may be
// the same buffer.
void log(const double* in, double* out, std::size_t n);
std::vector<double> log(const std::vector<double>& a);

// Sorts n doubles (no NaN) ascending in place with numpy's own quicksort,
// which runs vectorised where the processor allows (several times faster
// than std::sort); std::sort where numpy's is not found. The sorted values
// are the same either way.
void sort(double* a, std::size_t n);

// numpy.corrcoef(x, y)[0, 1] with numpy's own order of operations: row means
// by pairwise summation, centring, the 2 x 2 product of the centred rows by
// numpy's BLAS, scaling by 1/(n-1), division by the two standard deviations
// one after the other, clipping to [-1, 1]. `work` is scratch space reused
// between calls (resized to 2n).
double corrcoef(const double* x, const double* y, std::size_t n, std::vector<double>& work);
double corrcoef(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace qcore::npy::native
