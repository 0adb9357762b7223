// A continuous-time Markov chain given by its generator Q (rates off the
// diagonal, each diagonal entry minus the sum of its row): the steady state
// and the transient from the first state. Plain C++ on Eigen; every loop that
// can run long polls Ctrl-C (the products in panels of rows), so that a chain
// near the state cap answers within about 0.1 s.
#pragma once
#include <cstddef>
#include <vector>

namespace qcore::markov {

struct ChainSolution {
  std::vector<double> pi;  // the limit of the state probabilities from state 0 (pi Q = 0, sum 1)
  std::vector<double> p_t;  // the first row of expm(Q t): the state probabilities at t from state 0
  int squarings = 0;        // of the scaling and squaring
};

// The closed communicating classes of a chain reached from state 0, read
// from the arrows (the rates above 0, so exactly), and the probability that
// the chain started in state 0 ends in each.
struct Classes {
  std::vector<std::vector<std::ptrdiff_t>> closed;  // the states of each closed class, ascending
  std::vector<double> weight;                        // absorption probability of each, sum 1
};
Classes classes_from_start(const std::vector<double>& q, std::size_t n);

// Q: n x n, row-major. Its largest exit rate times t must be finite (the
// caller refuses the rest). The steady state is the limit of e_0 expm(Q t):
// on each closed class reached from state 0 the class's own stationary
// vector, by subtraction-free state reduction (so that a probability of
// 1e-18 beside 1 keeps its relative digits), weighted by the probability of
// ending in that class; 0 on every other state. For an irreducible chain
// that is the whole chain's unique stationary vector.
// The first row of expm(Q t), t >= 0, by uniformization (the exponential
// series of the stochastic matrix I + Q / (largest exit rate)) with scaling
// and squaring: every step adds and multiplies numbers at or above 0, so
// each state's probability keeps its relative digits however small it is.
ChainSolution solve_chain(const std::vector<double>& q, std::size_t n, double t);

// The probability of the states flagged in `up` under the distribution p
// (summing to 1 up to rounding): the sum over those states where it is at
// most the sum over the others, else 1 minus the sum over the others. So it
// lies in [0, 1] (the sum of 100 rounded probabilities near 1 read 1 + 2e-16
// for an availability, its unavailability -2e-16), and where it is near 1
// its complement keeps the digits of the small probabilities that make it.
double up_probability(const std::vector<double>& p, const std::vector<char>& up);

// The first row of expm(Q t) at each time t >= 0, by the transient of
// solve_chain (the exponential afresh for each time). The largest exit rate
// times t must be finite (the caller refuses the rest). Polls Ctrl-C.
std::vector<std::vector<double>> transient_rows(const std::vector<double>& q, std::size_t n,
                                                const std::vector<double>& times);

}  // namespace qcore::markov
