// The lockstep walk of the virtual-age simulation: n histories of one
// repairable machine with a Weibull life and Kijima type I virtual age, one
// cycle (an up period and the repair after it) per pass, with the starts and
// failures counted onto a time grid as they happen.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qcore/numerics/random.hpp"
#include "qcore/quillet/laws.hpp"

namespace qcore::quillet {

struct WalkModel {
  NextLife life;        // the Weibull life from a virtual age
  RepairLaw law;        // the repair law
  double mean;          // its mean, hours
  double mu_log;        // lognormal location ln(mean) - sigma_log^2/2 (lognormal only)
  double sigma_log;     // lognormal log-sigma (lognormal only)
  double q;             // restoration factor
  bool operating;       // operating clock (else calendar: repairs age the machine too)
  double mission;       // T, hours

  double repair(double u) const;
};

// The grid the walk counts onto, in ascending order with NaN times last.
struct WalkGrid {
  std::vector<double> t;   // sorted times
  std::size_t finite = 0;  // entries before the first NaN
  // Call once t and finite are set: a guess of positions for grids of equal
  // steps (the default grid), corrected against the times themselves.
  void prepare();
  // First index whose time is >= s (an event at s is counted at every such
  // time); for a NaN s, the first NaN time.
  std::size_t position(double s) const {
    if (s >= t0_ && s <= last_) {
      // the step of an equally spaced grid at or below s, moved up by one
      // where its time lies below s (without a branch: that test is a coin
      // toss), then checked against the times themselves
      std::size_t g = static_cast<std::size_t>((s - t0_) * inv_step_);
      if (g > finite - 1) g = finite - 1;
      g += static_cast<std::size_t>(t[g] < s);
      if ((g == finite || t[g] >= s) && (g == 0 || t[g - 1] < s)) return g;
    }
    if (s > last_ && inv_step_ > 0.0) return finite;
    return search(s);
  }

 private:
  std::size_t search(double s) const;
  double t0_ = 0.0, last_ = 0.0, inv_step_ = 0.0;
};

struct WalkResult {
  std::vector<std::int64_t> n_fail;  // failures before the mission, per history
  std::int64_t jumps = 0;            // failures before T plus repairs ending before T
  bool overflow = false;             // the count passed the cap (the walk stopped there)
  // Per grid position: starts and failures placed there (the counts at each
  // time are the running sums). Only when a grid was given.
  std::vector<std::int64_t> starts_at, fails_at;
};

// Draws 2 n uniforms per cycle from `rng` (the lives of all n histories, then
// their repairs), as numpy's Generator.random(n) twice; stops when no history
// is alive or when the event count passes `cap` (overflow set). With a grid,
// every finite start and failure is counted onto it. Polls for Ctrl-C.
void walk(const WalkModel& model, std::size_t n, Rng rng, double cap, const WalkGrid* grid, WalkResult& out);

}  // namespace qcore::quillet
