// The profile fit at a fixed restoration factor: the Weibull (beta, eta) that
// maximise the fleet log-likelihood at q, searched on (ln beta, ln eta) by
// scipy's Nelder-Mead and polished by scipy's BFGS (both through the numerics
// kit), with the penalty rule of the objective.
#pragma once
#include <array>
#include <exception>
#include <functional>
#include <vector>

#include "qcore/numerics/optimize.hpp"
#include "qcore/tessar/fleet.hpp"

namespace qcore::tessar {

constexpr double kPenalty = 1e12;
constexpr double kLnCap = 700.0;

struct ProfilePoint {
  double beta = 0.0, eta = 0.0, loglik = 0.0;
};

// The objective of the search: the penalty where |ln beta| or |ln eta| > 700
// (ln beta tested first), -l where l is finite, else the penalty.
double profile_objective(const Points& p, const std::vector<double>& v);

// Nelder-Mead (xatol 1e-9, fatol 1e-10, maxiter 4000; both tolerances
// floored at four units of the rounding of the likelihood's terms at the
// start and of the start's coordinates) from start, then the BFGS polish
// (gtol 1e-8), accepted when finite and strictly lower; a
// ValueError inside the polish keeps the Nelder-Mead point. Throws the
// non-convergence refusal when the value reached is not finite or at least
// half the penalty. Polls for Ctrl-C.
ProfilePoint profile_fit(const Fleet& f, double q, bool kijima_one, const std::array<double, 2>& start);

// The BFGS polish (gtol 1e-8) of a search's point x and value fx: BFGS's
// point and value replace them when its value is finite and strictly lower.
// An exception inside the polish for which ignorable() is true keeps the
// search's point; any other (Ctrl-C always) passes.
using Ignorable = std::function<bool(const std::exception&)>;
void bfgs_polish(const num::Objective& f, std::vector<double>& x, double& fx, const Ignorable& ignorable);

// (0.0, ln eta0) with eta0 the fleet's observed hours per event, at least 1e-6.
std::array<double, 2> profile_start(const Fleet& f);

}  // namespace qcore::tessar
