// Draws on a numpy bit generator with numpy's own distribution functions, so
// that a C++ loop reproduces the stream of the numpy Generator it came from.
// The caller keeps the Generator object alive for as long as a Rng is used.
#pragma once
#include <cstdint>

extern "C" {
#include "numpy/random/distributions.h"
}

namespace qcore {

class Rng {
 public:
  explicit Rng(bitgen_t* state) : state_(state) {}

  // Generator.random()
  double random() { return random_standard_uniform(state_); }
  // Generator.standard_normal()
  double standard_normal() { return random_standard_normal(state_); }
  // Generator.normal(loc, scale)
  double normal(double loc, double scale) { return random_normal(state_, loc, scale); }
  // Generator.standard_exponential()
  double standard_exponential() { return random_standard_exponential(state_); }
  // Generator.exponential(scale)
  double exponential(double scale) { return random_exponential(state_, scale); }
  // Generator.weibull(a)
  double weibull(double a) { return random_weibull(state_, a); }
  // Generator.logistic(loc, scale)
  double logistic(double loc, double scale) { return random_logistic(state_, loc, scale); }
  // Generator.gumbel(loc, scale)
  double gumbel(double loc, double scale) { return random_gumbel(state_, loc, scale); }
  // Generator.standard_gamma(shape)
  double standard_gamma(double shape) { return random_standard_gamma(state_, shape); }
  // Generator.gamma(shape, scale)
  double gamma(double shape, double scale) { return random_gamma(state_, shape, scale); }
  // Generator.lognormal(mean, sigma)
  double lognormal(double mean, double sigma) { return random_lognormal(state_, mean, sigma); }
  // Generator.uniform(low, high)
  double uniform(double low, double high) { return random_uniform(state_, low, high - low); }
  // Generator.beta(a, b)
  double beta(double a, double b) { return random_beta(state_, a, b); }
  // Generator.poisson(lam)
  int64_t poisson(double lam) { return random_poisson(state_, lam); }
  // Generator.binomial(n, p)
  int64_t binomial(int64_t n, double p) {
    binomial_t work{};
    return random_binomial(state_, p, n, &work);
  }
  // Generator.integers(low, high): int64 in [low, high), Lemire's method.
  int64_t integers(int64_t low, int64_t high) {
    uint64_t rng = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) - 1u;
    if (rng == 0) return low;
    uint64_t out = 0;
    random_bounded_uint64_fill(state_, static_cast<uint64_t>(low), rng, 1, false, &out);
    return static_cast<int64_t>(out);
  }

  bitgen_t* state() const { return state_; }

 private:
  bitgen_t* state_;
};

}  // namespace qcore
