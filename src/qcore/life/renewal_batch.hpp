// The renewal function at several horizons at once, for a life law whose cdf
// is a pure function (no side effects, no Python): the passes of
// rs_renewal run side by side, several at a time in lockstep, each pass
// doing exactly its own operations in its own order, so every M(tau) is the
// very double renewal_passes gives for that tau alone. The recursion of one
// pass is a chain of dependent additions; running independent passes
// together keeps the processor's adders busy.
#pragma once
#include <optional>
#include <vector>

#include "qcore/life/maintenance.hpp"
#include "qcore/life/renewal_plan.hpp"

namespace qcore::life {

// M(tau) for each tau (each finite and > 0) by renewal_passes with n_grid and
// the law's info; the horizons the default passes do not resolve share one
// plan. Returns nothing when some pass meets a refusal (a cdf value outside
// [0, 1], a falling cdf, a non-finite result, a law not resolved): the caller
// then evaluates the taus one by one, which raises that refusal where a
// sequential evaluation would.
// shared: the law's plan, when the caller keeps one for more horizons (else
// one is made here when needed).
std::optional<std::vector<double>> renewal_passes_batch(const Curve& cdf, const std::vector<double>& taus,
                                                        long long n_grid, const RenewalLawInfo& info = {},
                                                        RenewalPlan* shared = nullptr);

}  // namespace qcore::life
