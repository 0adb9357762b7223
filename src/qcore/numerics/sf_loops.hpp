// scipy's binomial distribution functions as scipy.stats.binom computes them.
// Current scipy evaluates binom.cdf, binom.sf and binom.ppf with its own
// Boost-based ufuncs (scipy.special._ufuncs._binom_cdf, _binom_sf,
// _binom_ppf), whose last bits differ from cephes' bdtr; a search that
// compares with a level exactly must use the same digits. The float64 inner
// loops of those ufuncs are taken from the ufunc objects on first use (the
// binding layer installs the loader, bind/sf_loops.cpp), so importing a
// module does not import scipy.special, and each call runs the loop on one
// element without a Python call.
#pragma once
#include <atomic>
#include <cstdint>

namespace qcore::sf {

using LoopFn = void (*)(char** args, const std::intptr_t* dims, const std::intptr_t* steps, void* data);

struct Loop {
  LoopFn fn = nullptr;
  void* data = nullptr;
  double operator()(double a, double b, double c) const;
};

struct LoopTable {
  Loop binom_cdf, binom_sf, binom_ppf;
};

extern LoopTable loops;
extern std::atomic<bool> loops_ready;

// Fills the table, from any thread, holding the GIL or not; throws when it
// cannot. Installed by the binding layer.
using LoopLoader = void (*)();
void set_loop_loader(LoopLoader loader);
void load_loops();

inline const LoopTable& filled_loops() {
  if (!loops_ready.load(std::memory_order_acquire)) load_loops();
  return loops;
}

// The ufuncs themselves, for k within the support as scipy.stats.binom hands
// them over (binom.cdf(k, n, p) with 0 <= k < n is _binom_cdf(floor(k), n, p);
// binom.ppf(q, n, p) with 0 < q < 1 is _binom_ppf(q, n, p)).
inline double binom_cdf_raw(double k, double n, double p) { return filled_loops().binom_cdf(k, n, p); }
inline double binom_sf_raw(double k, double n, double p) { return filled_loops().binom_sf(k, n, p); }
inline double binom_ppf_raw(double q, double n, double p) { return filled_loops().binom_ppf(q, n, p); }

// scipy.stats.binom.cdf(k, n, p) for an integer count n >= 0 and 0 <= p <= 1:
// 0 below the support, 1 at or above n, the ufunc of floor(k) inside; NaN
// for arguments scipy holds invalid.
double binom_cdf(double k, double n, double p);
// scipy.stats.binom.ppf(q, n, p): -1 at q = 0 (below the support), n at
// q = 1, the ufunc inside, NaN for invalid arguments.
double binom_ppf(double q, double n, double p);

}  // namespace qcore::sf
