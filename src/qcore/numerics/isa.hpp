// The choice among the builds of one vector kernel for SSE2 (every x86-64
// processor), AVX2 and AVX-512 (avx512f).
#pragma once
#include <cstring>

namespace qcore::num {

// The build for the widest instruction set the processor has.
template <class T>
T widest_of(T sse2, T avx2, T avx512) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return avx512;
  if (__builtin_cpu_supports("avx2")) return avx2;
  return sse2;
}

// The build named "sse2", "avx2" or "avx512f" where the processor has that
// set, else T{} (for tests that compare the builds).
template <class T>
T named_build(const char* name, T sse2, T avx2, T avx512) {
  __builtin_cpu_init();
  if (std::strcmp(name, "sse2") == 0) return sse2;
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2")) return avx2;
  if (std::strcmp(name, "avx512f") == 0 && __builtin_cpu_supports("avx512f")) return avx512;
  return T{};
}

}  // namespace qcore::num
