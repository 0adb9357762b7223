/*
 * Answers the binomial edge cases directly and passes the rest to scipy's loops, one element per
 * call. The raw wrappers go through load_loops until loops_ready is set; it runs the installed
 * loader or throws.
 */
#include "qcore/numerics/sf_loops.hpp"

#include <cmath>
#include <limits>

#include "qcore/errors.hpp"

namespace qcore::sf {

LoopTable loops;
std::atomic<bool> loops_ready{false};

namespace {
std::atomic<LoopLoader> loader{nullptr};
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A NaN n or p fails its comparisons and so counts as invalid.
bool valid(double n, double p) { return n >= 0 && n == std::floor(n) && p >= 0.0 && p <= 1.0; }
}  // namespace

void set_loop_loader(LoopLoader l) { loader.store(l, std::memory_order_release); }

void load_loops() {
  LoopLoader l = loader.load(std::memory_order_acquire);
  if (!l) throw RuntimeError("scipy's binomial functions are not available: no binding layer installed them");
  l();
}

// Each argument serves as an array of length one; out stays NaN if the loop writes nothing.
double Loop::operator()(double a, double b, double c) const {
  double out = kNan;
  char* args[4] = {reinterpret_cast<char*>(&a), reinterpret_cast<char*>(&b), reinterpret_cast<char*>(&c),
                   reinterpret_cast<char*>(&out)};
  const std::intptr_t dims[1] = {1};
  const std::intptr_t steps[4] = {sizeof(double), sizeof(double), sizeof(double), sizeof(double)};
  fn(args, dims, steps, data);
  return out;
}

double binom_cdf(double k, double n, double p) {
  if (!valid(n, p) || std::isnan(k)) return kNan;
  if (k < 0) return 0.0;
  if (k >= n) return 1.0;
  // For n = 10, k = 3.7 reaches the loop as 3, while k = 10 has already returned 1.
  return binom_cdf_raw(std::floor(k), n, p);
}

double binom_ppf(double q, double n, double p) {
  if (!valid(n, p) || !(q >= 0.0 && q <= 1.0)) return kNan;
  if (q == 0.0) return -1.0;
  if (q == 1.0) return n;
  return binom_ppf_raw(q, n, p);
}

}  // namespace qcore::sf
