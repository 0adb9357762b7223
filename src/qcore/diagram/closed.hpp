// Cold-standby chains whose units' lives add up to a law of closed form:
// gamma laws of one scale add their shapes (an exponential law is a gamma of
// shape 1), and exponential laws of any rates add up to a hypoexponential
// law. Every number here is a sum of terms >= 0, so a small unreliability
// and a small reliability both keep their relative digits.
#pragma once
#include <vector>

#include "qcore/diagram/standby.hpp"

namespace qcore::diagram {

// The laws of the partial sums S_k = X_1 + ... + X_k (k = 1..m) of a chain's
// unit lives at age t: below[k - 1] = P(S_k <= t), above[k - 1] = P(S_k > t),
// each formed on its own (neither as 1 minus the other).
struct PartialSums {
  std::vector<double> below, above;
};

// Gamma lives of one scale theta with the given shapes: S_k is the gamma law
// of the first k shapes summed.
PartialSums gamma_sums(const std::vector<double>& shapes, double theta, double t);

// Exponential lives of the given rates (equal, close or far apart): the
// first row of exp(G t) for the pure-birth generator G (state j: j units
// have failed), computed as e^(-L t) exp((G + L I) t) with L the largest
// rate, whose matrix has no negative entry: its Taylor terms and the
// squarings that undo the scaling add numbers >= 0 only, so no difference
// of nearly equal rates cancels (the textbook sum over the rates does).
// The relative error grows with L t (the squarings), about L t * 1e-16.
// NaN in both where L t is beyond kMostScaled (no answer with digits left).
constexpr double kMostScaled = 1e12;
PartialSums exponential_sums(const std::vector<double>& rates, double t);

// The chain's unreliability (fails) or reliability from its partial sums:
// lead says what happens before the first unit runs, links[k] after unit k
// fails (the last link passes nothing on). The chain ends after unit k with
// probability pass_1 ... pass_(k-1) times miss_k (its life is S_k) or keep_k
// (it lives for ever); Q and R add those cases, each a product of
// probabilities.
double chain_from_sums(const ChainLink& lead, const std::vector<ChainLink>& links, const PartialSums& sums,
                       bool fails);

}  // namespace qcore::diagram
