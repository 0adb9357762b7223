// The stack left to the current thread. Tree walks recurse once per level of
// a caller's tree; a thread started with a small stack (threading.stack_size)
// would overflow it and crash the process long before any depth limit. Every
// recursive walk asks check_stack() at each level and stops with
// RecursionError while a reserve is left for the calls it makes at that
// level (into Python among them).
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "qcore/errors.hpp"

namespace qcore {

// Bytes that every level of a walk keeps free below itself.
constexpr std::size_t kStackReserve = 48 * 1024;

// Bytes between the current frame and the low end of this thread's stack;
// SIZE_MAX when the stack cannot be told.
inline std::size_t stack_left() {
  thread_local std::uintptr_t low = 0;
  thread_local bool known = false, tried = false;
  if (!tried) {
    tried = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        low = reinterpret_cast<std::uintptr_t>(addr);
        known = true;
      }
      pthread_attr_destroy(&attr);
    }
  }
  if (!known) return SIZE_MAX;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

// The lowest frame address at which a walk still has its reserve below it
// (0 when the stack cannot be told): a walk reads it once and compares its
// frames with it, instead of asking stack_left() at every level.
inline std::uintptr_t stack_floor() {
  const std::size_t left = stack_left();
  if (left == SIZE_MAX) return 0;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here - left + kStackReserve;
}

// RecursionError when the current frame lies below floor.
inline void check_stack(std::uintptr_t floor) {
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor)
    throw RecursionError("maximum recursion depth exceeded: the tree is too deep for this thread's stack");
}

// RecursionError when less than the reserve is left.
inline void check_stack() {
  if (stack_left() < kStackReserve)
    throw RecursionError("maximum recursion depth exceeded: the tree is too deep for this thread's stack");
}

}  // namespace qcore
