// A double's bit pattern and back, for walking adjacent doubles, sorting keys
// and splitting mantissa from exponent without leaving defined behaviour.
#pragma once
#include <cstdint>
#include <cstring>

namespace qcore::num {

inline std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double double_of(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

}  // namespace qcore::num
