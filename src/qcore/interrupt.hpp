// Ctrl-C for long loops. Every loop that can run for more than a fraction of a
// second owns an InterruptCheck and calls poll() once per iteration (cheap: a
// counter, and the clock every few hundred calls). About every 0.1 s poll()
// asks the binding layer whether a signal is pending; if the handler raised
// (KeyboardInterrupt), poll() throws Interrupted, which unwinds the loop and
// reaches Python as that very exception. A loop must therefore change nothing
// the caller sees until it has finished (work on locals, publish at the end).
// Works whether or not the loop holds the GIL. Without the binding layer (plain
// C++ use) nothing is ever interrupted.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>

namespace qcore {

// The signal handler raised a Python exception; it is pending on this thread.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

// Runs the pending signal handlers; true when one raised (its error is then
// left pending on the calling thread). Installed by the binding layer.
using SignalHook = bool (*)();
void set_signal_hook(SignalHook hook);
// Runs the handlers now; throws Interrupted when one raised.
void check_signals();

class InterruptCheck {
 public:
  // stride: how many poll() calls between clock readings. The default suits
  // iterations of a microsecond or less; a loop whose iterations take longer
  // can pass 1.
  explicit InterruptCheck(std::uint32_t stride = 256) : stride_(stride ? stride : 1), last_(clock::now()) {}

  void poll() {
    if (++count_ < stride_) return;
    count_ = 0;
    const auto now = clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    check_signals();
  }

 private:
  using clock = std::chrono::steady_clock;
  std::uint32_t stride_;
  std::uint32_t count_ = 0;
  clock::time_point last_;
};

}  // namespace qcore
