/*
 * Two ways of learning about q from profile and joint likelihood fits. The first sweeps q over a
 * grid, turns the profile log-likelihoods into a normalised density, and reads its mean and
 * quantiles by numerical integration. The second fits one common q, then lets q depend on a
 * covariate, starting from the common optimum, and compares the two minima. Both searches of the
 * second path go through the same multi-start minimiser, and work on negated log-likelihoods, so
 * signs flip back when results are stored.
 */
#include "qcore/tessar/posterior.hpp"

#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/bfgs.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/tessar/joint.hpp"
#include "qcore/tessar/profile.hpp"
#include "qcore/tessar/pyround.hpp"

namespace qcore::tessar {

Posterior bayes_posterior(const Fleet& f, bool kijima_one) {
  Posterior out;
  std::array<double, 2> start = profile_start(f);
  for (int i = 0; i <= 100; ++i) {
    const double q = py_round(i / 100.0, 2);
    const ProfilePoint p = profile_fit(f, q, kijima_one, start);
    out.grid.push_back(q);
    out.loglik.push_back(p.loglik);
    // Each fit starts where the previous one ended, so the grid must be walked in order;
    // reordering or running it in parallel would change the starts and possibly the last digits.
    start = {std::log(p.beta), std::log(p.eta)};
  }
  const std::vector<double>& g = out.grid;
  const std::vector<double>& L = out.loglik;
  std::size_t k = 0;
  // The strict comparison keeps the smallest q when several grid points tie for the maximum.
  for (std::size_t i = 1; i < L.size(); ++i)
    if (L[i] > L[k]) k = i;
  out.lmax = L[k];
  out.mode = g[k];
  std::vector<double> w(L.size());
  // Subtracting the maximum makes the peak weight exactly 1; exp of a raw log-likelihood such as
  // -2000 would underflow to 0 and leave Z at 0.
  for (std::size_t i = 0; i < L.size(); ++i) w[i] = std::exp(L[i] - out.lmax);
  const double Z = npy::trapezoid(w, g);
  out.posterior.resize(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) out.posterior[i] = w[i] / Z;
  const std::vector<double>& p = out.posterior;
  std::vector<double> gp(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) gp[i] = g[i] * p[i];
  out.mean = npy::trapezoid(gp, g);
  std::vector<double> C(p.size(), 0.0);
  // Running trapezoid sum, by the rule that gave Z, so C starts at 0 and ends at 1 up to rounding.
  // Densities 2 and 4 one step of 0.01 apart add 0.03.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) C[i + 1] = C[i] + (0.5 * (p[i + 1] + p[i])) * (g[i + 1] - g[i]);
  out.median = npy::interp(0.5, C, g);
  out.cri_lo = npy::interp(0.025, C, g);
  out.cri_hi = npy::interp(0.975, C, g);
  return out;
}

std::pair<std::vector<double>, double> best_of(const num::Objective& f, const std::vector<std::vector<double>>& starts,
                                               const Ignorable& ignorable, const SizeAt& size_at) {
  bool have = false;
  std::vector<double> best_x;
  double best_f = 0.0;
  for (const auto& s : starts) {
    num::NelderMeadOptions nm;
    nm.xatol = 1e-10;
    nm.fatol = 1e-12;
    nm.maxiter = 20000;
    const num::NelderMeadResult r = num::nelder_mead_floored(f, s, nm, size_at(s));
    std::vector<double> x = r.x;
    double fx = r.fun;
    bfgs_polish(f, x, fx, ignorable);
    if (!have || fx < best_f) {
      best_x = x;
      best_f = fx;
      have = true;
    }
  }
  if (!have || !std::isfinite(best_f) || best_f >= kPenalty / 2)
    throw Refusal::unformatted("estimate.tessar.the_tessar_fit_did");
  return {best_x, best_f};
}

CovariateFit fit_covariate(const Fleet& f, const std::vector<double>& xv, bool kijima_one) {
  const Ignorable value_errors = [](const std::exception& e) { return dynamic_cast<const ValueError*>(&e) != nullptr; };
  InterruptCheck interrupt(64);
  // pts and qv are scratch shared by the lambdas below and rewritten on each evaluation, so the
  // objectives must not run concurrently.
  Points pts;
  std::vector<double> qv(f.n);
  const num::Objective neg_common = [&](const std::vector<double>& p) {
    interrupt.poll();
    if (std::fabs(p[0]) > kLnCap || std::fabs(p[1]) > kLnCap) return kPenalty;
    const double q = sf::expit(p[2]);
    prepare(f, &q, true, kijima_one, pts);
    const double l = loglik(pts, std::exp(p[0]), std::exp(p[1]));
    return std::isfinite(l) ? -l : kPenalty;
  };
  const num::Objective neg_cov = [&](const std::vector<double>& p) {
    interrupt.poll();
    if (std::fabs(p[0]) > kLnCap || std::fabs(p[1]) > kLnCap) return kPenalty;
    for (std::size_t i = 0; i < f.n; ++i) qv[i] = sf::expit(p[3] * xv[i] + p[2]);
    prepare(f, qv.data(), false, kijima_one, pts);
    const double l = loglik(pts, std::exp(p[0]), std::exp(p[1]));
    return std::isfinite(l) ? -l : kPenalty;
  };
  // the size of the likelihood's terms at a start, for the searches' floors
  const SizeAt size_common = [&](const std::vector<double>& p) {
    const double q = sf::expit(p[2]);
    prepare(f, &q, true, kijima_one, pts);
    return term_size(pts, std::exp(p[0]), std::exp(p[1]));
  };
  const SizeAt size_cov = [&](const std::vector<double>& p) {
    for (std::size_t i = 0; i < f.n; ++i) qv[i] = sf::expit(p[3] * xv[i] + p[2]);
    prepare(f, qv.data(), false, kijima_one, pts);
    return term_size(pts, std::exp(p[0]), std::exp(p[1]));
  };
  const std::array<double, 2> s = profile_start(f);
  std::vector<std::vector<double>> starts;
  for (double a0 : {-2.0, 0.0, 2.0}) starts.push_back({s[0], s[1], a0});
  const auto [xc, fc] = best_of(neg_common, starts, value_errors, size_common);
  starts.clear();
  // The start with b0 = 0 gives every unit the common q, so the covariate search begins at the
  // common optimum and should end no higher than fc, apart from rounding. This is why the common
  // fit has to come first.
  for (double b0 : {-1.0, 0.0, 1.0}) starts.push_back({xc[0], xc[1], xc[2], b0});
  const auto [xk, fk] = best_of(neg_cov, starts, value_errors, size_cov);
  CovariateFit out;
  // fc and fk are negated log-likelihoods, hence this order: fc = 105 and fk = 103 give lr = 4, p
  // about 0.046, significant.
  out.lr = 2.0 * (fc - fk);
  // Rounding can leave a tiny negative ratio, which becomes 0; a NaN is let through unchanged.
  if (!(out.lr >= 0.0) && !std::isnan(out.lr)) out.lr = 0.0;
  out.p = chi2_sf(out.lr, 1.0);
  out.significant = out.p < 0.05;
  out.x_min = xv[0];
  out.x_max = xv[0];
  for (double x : xv) {
    if (x < out.x_min) out.x_min = x;
    if (x > out.x_max) out.x_max = x;
  }
  out.beta = std::exp(xk[0]);
  out.eta = std::exp(xk[1]);
  out.a = xk[2];
  out.b = xk[3];
  // These are q at the smallest and largest x, not the smallest and largest q: with b < 0,
  // q_at_min is the larger.
  out.q_at_min = sf::expit(xk[2] + xk[3] * out.x_min);
  out.q_at_max = sf::expit(xk[2] + xk[3] * out.x_max);
  out.ll_cov = -fk;
  out.q_common = sf::expit(xc[2]);
  out.beta_common = std::exp(xc[0]);
  out.eta_common = std::exp(xc[1]);
  out.ll_common = -fc;
  return out;
}

}  // namespace qcore::tessar
