// A count of the passes that the fits of one extension module make over their
// data (one likelihood evaluation, or one evaluation of a likelihood with its
// derivatives, is one pass). It lets the tests see how the work of a fit grows
// with the size of its data without reading a clock.
//
// Each extension module links its own copy of the C++ library, so each keeps
// its own count: the count that a module reports is the count of the fits that
// run inside it.
#pragma once
#include <atomic>

namespace qcore::num {

inline std::atomic<long long>& data_pass_counter() {
  static std::atomic<long long> count{0};
  return count;
}

// One more pass over a fit's data.
inline void count_pass() { data_pass_counter().fetch_add(1, std::memory_order_relaxed); }

// The passes counted so far.
inline long long data_passes() { return data_pass_counter().load(std::memory_order_relaxed); }

}  // namespace qcore::num
