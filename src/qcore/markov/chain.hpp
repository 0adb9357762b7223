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
  std::vector<double> pi;  // steady state: pi Q = 0, sum 1, clipped at 0
  std::vector<double> p_t;  // the first row of expm(Q t): the state probabilities at t from state 0
  int squarings = 0;        // of the scaling and squaring
};

// Q: n x n, row-major. Its largest exit rate times t must be finite (the
// caller refuses the rest). The steady state is the minimum-norm solution of
// [Q^T; 1] pi = [0; 1] (exact for an irreducible chain), computed on Q
// divided by its largest exit rate (the same solution, without overflow);
// expm(Q t) by scaling and squaring with Pade approximants (degree 3 to 13
// chosen by the 1-norm).
ChainSolution solve_chain(const std::vector<double>& q, std::size_t n, double t);

}  // namespace qcore::markov
