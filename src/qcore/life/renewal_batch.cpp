#include "qcore/life/renewal_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/isa.hpp"
#include "qcore/pymath.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::life {

namespace {

// Passes run together: eight independent chains cover the latency of an
// addition on current processors.
constexpr std::size_t kLanes = 8;

#define QCORE_ISA_KERNEL "qcore/life/renewal_lanes_body.inc"
#include "qcore/numerics/per_isa.inc"

using LaneDotFn = void (*)(const double*, const double*, std::size_t, double*);
const LaneDotFn lane_dot8 = num::widest_of<LaneDotFn>(&isa_base::lane_dot8, &isa_avx2::lane_dot8, &isa_avx512::lane_dot8);

struct Pass {
  std::size_t tau_index;
  std::vector<double> F, dF;  // k = 0 .. n
  double result = 0.0, before = 0.0;  // M_n and M_{n-1}
};

// The grid values of one pass and the checks rs_renewal makes of them; false
// when a check fails.
bool prepare(const Curve& cdf, double tau, long long n, Pass& p) {
  const double h = py::div(tau, static_cast<double>(n));
  const std::size_t cells = static_cast<std::size_t>(n);
  p.F.assign(cells + 1, 0.0);
  for (std::size_t k = 1; k <= cells; ++k) p.F[k] = cdf(static_cast<double>(k) * h);
  double lo = py::inf, hi = -py::inf;
  bool finite = true;
  for (std::size_t k = 1; k <= cells; ++k) {
    if (!std::isfinite(p.F[k])) finite = false;
    lo = std::min(lo, p.F[k]);
    hi = std::max(hi, p.F[k]);
  }
  if (!finite || lo < 0.0 || hi > 1.0) return false;
  p.dF.assign(cells + 1, 0.0);
  double dmin = py::inf;
  for (std::size_t k = 1; k <= cells; ++k) {
    p.dF[k] = p.F[k] - p.F[k - 1];
    dmin = std::min(dmin, p.dF[k]);
  }
  return !(dmin < 0.0);
}

// The recursion of rs_renewal for up to kLanes passes of the same cell count,
// lane by lane the same operations in the same order. Unused lanes hold
// zeros and compute zeros.
void recurse(std::vector<Pass*>& group, std::size_t cells, InterruptCheck& check) {
  const std::size_t W = kLanes, used = group.size();
  std::vector<double> F((cells + 1) * W, 0.0), dF((cells + 1) * W, 0.0), M((cells + 1) * W, 0.0),
      P((cells + 1) * W, 0.0);
  for (std::size_t j = 0; j < used; ++j)
    for (std::size_t k = 0; k <= cells; ++k) {
      F[k * W + j] = group[j]->F[k];
      dF[k * W + j] = group[j]->dF[k];
    }
  double d[kLanes], s[kLanes], dot[kLanes];
  for (std::size_t j = 0; j < W; ++j) d[j] = 1.0 - 0.5 * dF[W + j];
  for (std::size_t i = 1; i <= cells; ++i) {
    check.poll();
    for (std::size_t j = 0; j < W; ++j) s[j] = 0.5 * M[(i - 1) * W + j] * dF[W + j];
    if (i >= 2) {
      // k = 2 .. i: P at (i - k + 1) W, dF at k W
      lane_dot8(&P[(i - 1) * W], &dF[2 * W], i - 1, dot);
      for (std::size_t j = 0; j < W; ++j) s[j] += 0.5 * dot[j];
    }
    for (std::size_t j = 0; j < W; ++j) {
      M[i * W + j] = (F[i * W + j] + s[j]) / d[j];
      P[i * W + j] = M[i * W + j] + M[(i - 1) * W + j];
    }
  }
  for (std::size_t j = 0; j < used; ++j) {
    group[j]->result = M[cells * W + j];
    group[j]->before = cells >= 1 ? M[(cells - 1) * W + j] : 0.0;
  }
}

}  // namespace

std::optional<std::vector<double>> renewal_passes_batch(const Curve& cdf, const std::vector<double>& taus,
                                                        long long n_grid, const RenewalLawInfo& info,
                                                        RenewalPlan* shared) {
  check_renewal_grid(n_grid);
  const bool even = n_grid % 2 == 0;
  std::vector<Pass> coarse(taus.size()), fine(taus.size()), half(even ? taus.size() : 0);
  for (std::size_t t = 0; t < taus.size(); ++t) {
    coarse[t].tau_index = fine[t].tau_index = t;
    if (!prepare(cdf, taus[t], n_grid, coarse[t]) || !prepare(cdf, taus[t], 2 * n_grid, fine[t]))
      return std::nullopt;
    if (even) {
      // the half grid: every other point of the coarse one
      Pass& p = half[t];
      p.tau_index = t;
      const std::size_t cells = static_cast<std::size_t>(n_grid / 2);
      p.F.assign(cells + 1, 0.0);
      p.dF.assign(cells + 1, 0.0);
      for (std::size_t k = 1; k <= cells; ++k) {
        p.F[k] = coarse[t].F[2 * k];
        p.dF[k] = p.F[k] - p.F[k - 1];
      }
    }
  }
  InterruptCheck check(16);
  for (auto* passes : {&coarse, &fine, &half}) {
    if (passes->empty()) continue;
    const std::size_t cells = static_cast<std::size_t>(passes == &coarse ? n_grid
                                                       : passes == &fine ? 2 * n_grid
                                                                         : n_grid / 2);
    for (std::size_t start = 0; start < passes->size(); start += kLanes) {
      std::vector<Pass*> group;
      for (std::size_t t = start; t < std::min(start + kLanes, passes->size()); ++t) group.push_back(&(*passes)[t]);
      recurse(group, cells, check);
    }
  }
  std::vector<double> out(taus.size());
  std::unique_ptr<RenewalPlan> plan;
  try {
    for (std::size_t t = 0; t < taus.size(); ++t) {
      const double m1 = coarse[t].result, m2 = fine[t].result;
      out[t] = m2 + (m2 - m1) / 3.0;
      if (!std::isfinite(out[t])) return std::nullopt;
      const double share =
          default_passes_share(cdf, taus[t], n_grid, coarse[t].F, m1, m2, fine[t].before, out[t], info,
                               even ? std::optional<double>(half[t].result) : std::nullopt);
      if (share == 1.0) continue;
      // one plan for every horizon the passes do not resolve: each value is
      // the one a plan of its own gives
      if (!shared && !plan) plan = std::make_unique<RenewalPlan>(cdf, info);
      const double v = (shared ? shared : plan.get())->value(taus[t], n_grid);
      if (!std::isfinite(v)) return std::nullopt;
      out[t] = share == 0.0 ? v : v + share * (out[t] - v);
    }
  } catch (const Refusal&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace qcore::life
