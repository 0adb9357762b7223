/*
 * Throws Interrupted when the hook, loaded once for both null test and call, returns true.
 */
#include "qcore/interrupt.hpp"

#include <atomic>

namespace qcore {

namespace {
std::atomic<SignalHook> g_hook{nullptr};
}

void set_signal_hook(SignalHook hook) { g_hook.store(hook); }

void check_signals() {
  SignalHook hook = g_hook.load();
  if (hook && hook()) throw Interrupted();
}

}  // namespace qcore
