// Seeded re-simulation of a warranty triangle from a fitted law. Each unit's
// life is t = G(u), G the inverse of the law and u one Generator.random()
// draw, and counts in service period j when j - 1 < t <= j (j = 1 .. age);
// lives at or below 0, above the age, or NaN are not counted.
//
// The uniforms come one at a time from the bit generator, in the order
// Generator.random(n) gives them, so memory does not grow with the units.
// Since G is increasing, a life's period follows from where u lies among
// the values F(j) of the law at the period boundaries; only a u within a
// guard band around one of them (wider than the rounding of G, so the
// answer could depend on it) has G(u) computed as numpy computes it and
// compared directly. The counts are those of the computed lives.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qcore/numerics/random.hpp"

namespace qcore::warranty {

// The most replicates one re-simulation check runs: each is a full refit.
constexpr long long kMaxReplicates = 100000;

// The inverse laws of the re-simulation, chosen by family name:
// "weibull" and "exponential": p2 (-ln(1 - u))^(1/p1); "loglogistic":
// p2 (u/(1 - u))^(1/p1); "normal": p1 + p2 ndtri(u); "gamma":
// scipy.stats.gamma.ppf(u, p1, scale=p2); anything else, lognormal:
// exp(p1 + p2 ndtri(u)).
class SimLaw {
 public:
  // The Weibull and loglogistic inverses take 1/p1: a shape p1 of 0 (or
  // -0.0) is refused by key ("estimate.warranty.simulated_shape_zero").
  SimLaw(const std::string& dist, double p1, double p2);
  double life(double u) const;  // G(u), as numpy computes it
  double cdf(double t) const;   // F(t), the law G inverts
  // Relative and absolute widths of the guard around a boundary b in time:
  // |G(u) as computed - G(u)| stays below rel |b| + abs near b. False when
  // the law is not one the guards are made for (then every life is
  // computed).
  bool guard(double b, double* width) const;
  bool positive_support() const { return kind_ != Kind::Normal; }
  // A life below which G(u) may come out as exactly 0 by underflow.
  double zero_life() const { return (p2_ > 1.0 ? p2_ : 1.0) * 1e-290; }

 private:
  enum class Kind { Weibull, Loglogistic, Normal, Gamma, Lognormal };
  Kind kind_;
  double p1_, p2_, inv_p1_ = 0.0;
  bool nice_ = false;
  double rel_ = 0.0;
};

// One cohort's counter: the law's thresholds for periods 1 .. age, kept
// for every replicate.
class CohortCounter {
 public:
  CohortCounter(const SimLaw& law, long long age);
  // Draws n uniforms from state and adds each counted life to counts[j - 1]
  // (counts has `age` entries). Polls for Ctrl-C.
  void draw(bitgen_t* state, std::int64_t n, std::int64_t* counts) const;
  long long age() const { return age_; }

 private:
  void exact(double u, std::int64_t* counts) const;
  // The period of a u (1 .. age), 0 for a life not counted, -1 for a u in
  // a guard band.
  long long classify(double u) const;
  const SimLaw* law_;
  long long age_;
  bool fast_ = false;
  std::vector<double> lo_, hi_;  // guard bands in u around F(0), F(1), ..., F(age)
  // u's top bits decide most units at once: bucket b = floor(u 2^kBits)
  // holds the slot of every u in [b, b + 1) / 2^kBits (the period minus 1,
  // or `age` for a life not counted) when no band or boundary cuts it,
  // else -1.
  static constexpr int kBits = 12;
  std::vector<std::int32_t> bucket_;
};

}  // namespace qcore::warranty
