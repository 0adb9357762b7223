// The two power sums of the Weibull profile likelihood on logarithms of
// scaled times: W = sum exp(b l_i) and A = sum exp(b l_i) l_i, for l_i <= 0
// (times divided by the largest one) and b > 0, so every term lies in [0, 1].
#pragma once
#include <cstddef>

namespace qcore::weibull {

// One pass over l[0..n). When a is null only W is formed. Terms below
// exp(-708) are taken as 0 (they cannot move a sum that holds a term 1).
// The exponential is evaluated four lanes at a time with one polynomial
// (error within 2 ulp), the same arithmetic on every processor.
void power_sums(const double* l, std::size_t n, double b, double* w, double* a);

}  // namespace qcore::weibull
