#include "qcore/quillet/walk.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/quillet/vec.hpp"

namespace qcore::quillet {

double WalkModel::repair(double u) const {
  switch (law) {
    case RepairLaw::exponential:
      return -mean * std::log(u);
    case RepairLaw::fixed:
      return mean;
    case RepairLaw::lognormal:
    default:
      return std::exp(mu_log + sigma_log * sf::ndtri(u));
  }
}

void WalkGrid::prepare() {
  // an empty range (t0 > last) sends every time to the search
  t0_ = 1.0;
  last_ = 0.0;
  inv_step_ = 0.0;
  if (finite >= 2 && t[finite - 1] > t[0] && std::isfinite(t[0]) && std::isfinite(t[finite - 1])) {
    t0_ = t[0];
    last_ = t[finite - 1];
    inv_step_ = static_cast<double>(finite - 1) / (last_ - t0_);
  }
}

std::size_t WalkGrid::search(double s) const {
  if (std::isnan(s)) return finite;
  return static_cast<std::size_t>(std::lower_bound(t.begin(), t.begin() + finite, s) - t.begin());
}

namespace {

constexpr std::size_t kChunk = 512;

// One cycle's outcome for the alive histories k0 .. k0 + c - 1, from their
// next lives at 0 .. c - 1: failure instants, the failures before the
// mission (listed in `hit`, their x kept in `x`), each counted onto the grid.
template <bool Count>
inline std::size_t fail(const WalkModel& model, const WalkGrid* grid, std::vector<double>& t, const double* life,
                        std::size_t k0, std::size_t c, WalkResult& out, std::uint32_t* hit, double* x) {
  const double T = model.mission;
  std::int64_t* fails_at = Count ? out.fails_at.data() : nullptr;
  std::size_t nf = 0;
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t k = k0 + j;
    const double xj = life[j];
    const double t_fail = t[k] + xj;
    if (Count && !std::isinf(t_fail)) ++fails_at[grid->position(t_fail)];
    if (!(t_fail < T)) continue;
    t[k] = t_fail;
    x[nf] = xj;
    hit[nf++] = static_cast<std::uint32_t>(j);
  }
  return nf;
}

// The failed histories' repairs: repair ends counted onto the grid, the new
// virtual ages, and the histories still alive compacted to the front.
template <bool Count, bool Operating>
inline void settle(const WalkModel& model, const WalkGrid* grid, std::vector<double>& V, std::vector<double>& t,
                   std::vector<std::uint32_t>& id, const std::uint32_t* hit, const double* x, const double* r,
                   std::size_t k0, std::size_t nf, WalkResult& out, std::int64_t& renewed, std::size_t& kept) {
  const double T = model.mission, q = model.q;
  std::int64_t* n_fail = out.n_fail.data();
  std::int64_t* starts_at = Count ? out.starts_at.data() : nullptr;
  for (std::size_t f = 0; f < nf; ++f) {
    const std::size_t k = k0 + hit[f];
    const std::uint32_t i = id[k];
    ++n_fail[i];
    const double t_up = t[k] + r[f];
    if (Count && !std::isinf(t_up)) ++starts_at[grid->position(t_up)];
    if (!(t_up < T)) continue;
    ++renewed;
    const double v = V[k];
    V[kept] = Operating ? v + q * x[f] : v + q * x[f] + r[f];
    t[kept] = t_up;
    id[kept] = i;
    ++kept;
  }
}

}  // namespace

void walk(const WalkModel& model, std::size_t n, Rng rng, double cap, const WalkGrid* grid, WalkResult& out) {
  const double beta = model.life.beta;
  out.n_fail.assign(n, 0);
  out.jumps = 0;
  out.overflow = false;
  if (grid) {
    out.starts_at.assign(grid->t.size() + 1, 0);
    out.fails_at.assign(grid->t.size() + 1, 0);
    // every history starts up at 0
    out.starts_at[grid->position(0.0)] += static_cast<std::int64_t>(n);
  }
  // The alive histories, compacted at the front: virtual age, start of the
  // current up period, and the history's index (its place in the draws).
  std::vector<double> V(n, 0.0), t(n, 0.0);
  std::vector<std::uint32_t> id(n);
  for (std::size_t i = 0; i < n; ++i) id[i] = static_cast<std::uint32_t>(i);
  std::vector<double> ul(n), ur(n), a(kChunk), b(kChunk), vb(kChunk), r(kChunk);
  std::vector<std::uint32_t> hit(kChunk);
  std::size_t m = n;
  InterruptCheck check(1);
  bitgen_t* bg = rng.state();
  // Every virtual age is 0 in the first cycle, and stays 0 on the operating
  // clock with q = 0.
  const bool ages_stay_zero = model.q == 0.0 && model.operating;
  bool zero_ages = true;
  while (m > 0) {
    // n lives, then n repairs, for every history alive or not
    random_standard_uniform_fill(bg, static_cast<npy_intp>(n), ul.data());
    random_standard_uniform_fill(bg, static_cast<npy_intp>(n), ur.data());
    // The alive histories in chunks that stay in the first-level cache:
    // x = (V**beta - eta**beta * ln u)**(1/beta) - V step by step as numpy
    // computes it (by the cancellation-free form where V is far past eta),
    // the failures, then the repair times of those that failed before the
    // mission and the outcome.
    std::int64_t failed = 0, renewed = 0;
    std::size_t kept = 0;
    for (std::size_t k0 = 0; k0 < m; k0 += kChunk) {
      const std::size_t c = m - k0 < kChunk ? m - k0 : kChunk;
      const std::uint32_t* ids = id.data() + k0;
      const double* Vc = V.data() + k0;
      for (std::size_t j = 0; j < c; ++j) a[j] = ul[ids[j]];
      npy::native::log(a.data(), a.data(), c);
      // every V**beta is 0 while the ages are (beta > 0), and is not computed
      if (zero_ages && beta > 0.0) std::fill(vb.begin(), vb.begin() + c, 0.0);
      else vec::pow_scalar(Vc, beta, vb.data(), c);
      model.life.lives(Vc, vb.data(), a.data(), b.data(), c);
      const std::size_t nf = grid ? fail<true>(model, grid, t, b.data(), k0, c, out, hit.data(), a.data())
                                  : fail<false>(model, grid, t, b.data(), k0, c, out, hit.data(), a.data());
      failed += static_cast<std::int64_t>(nf);
      for (std::size_t f = 0; f < nf; ++f) r[f] = ur[ids[hit[f]]];
      switch (model.law) {
        case RepairLaw::exponential: {
          npy::native::log(r.data(), r.data(), nf);
          const double neg = -model.mean;
          for (std::size_t f = 0; f < nf; ++f) r[f] = neg * r[f];
          break;
        }
        case RepairLaw::fixed:
          for (std::size_t f = 0; f < nf; ++f) r[f] = model.mean;
          break;
        case RepairLaw::lognormal:
          for (std::size_t f = 0; f < nf; ++f) r[f] = model.mu_log + model.sigma_log * sf::ndtri(r[f]);
          vec::exp(r.data(), r.data(), nf);
          break;
      }
      const std::uint32_t* h = hit.data();
      if (grid) {
        if (model.operating) settle<true, true>(model, grid, V, t, id, h, a.data(), r.data(), k0, nf, out, renewed, kept);
        else settle<true, false>(model, grid, V, t, id, h, a.data(), r.data(), k0, nf, out, renewed, kept);
      } else {
        if (model.operating) settle<false, true>(model, grid, V, t, id, h, a.data(), r.data(), k0, nf, out, renewed, kept);
        else settle<false, false>(model, grid, V, t, id, h, a.data(), r.data(), k0, nf, out, renewed, kept);
      }
      check.poll();
    }
    zero_ages = ages_stay_zero;
    m = kept;
    out.jumps += failed + renewed;
    if (static_cast<double>(out.jumps) > cap) {
      out.overflow = true;
      return;
    }
    check.poll();
  }
}

}  // namespace qcore::quillet
