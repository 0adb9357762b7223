#include "qcore/tessar/walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "qcore/interrupt.hpp"
#include "qcore/life/durnop.hpp"
#include "qcore/life/maintenance.hpp"
#include "qcore/life/renewal_batch.hpp"
#include "qcore/numerics/npy_loops.hpp"
#include "qcore/numerics/quad.hpp"
#include "qcore/numerics/special.hpp"

namespace qcore::tessar {

namespace {
// x ** p as numpy computes it for an array and a Python float exponent: 0.5
// is numpy's square root, anything else pow.
inline double np_pow(double x, double p) { return p == 0.5 ? std::sqrt(x) : std::pow(x, p); }
}  // namespace

// ---- the gamma-process life law ----

double GammaLaw::a(double t) const { return std::pow(t > 0.0 || std::isnan(t) ? t : 0.0, beta) * v; }

double GammaLaw::reliability(double t) const { return sf::gammainc(a(t), u * d); }

double GammaLaw::cdf(double t) const { return sf::gammaincc(a(t), u * d); }

double GammaLaw::cum_hazard(double t) const {
  const double shape = a(t), x = u * d;
  const double p = sf::gammainc(shape, x);
  if (p > 0.5) return -std::log1p(-sf::gammaincc(shape, x));
  return -std::log(p);
}

double GammaLaw::compute_mean() const {
  double hi = 1.0;
  while (reliability(hi) > 1e-12) {
    hi *= 2.0;
    // R stays above 1e-12 beyond the largest double (a degradation that
    // barely grows, or a threshold out of reach): the mean is beyond every
    // double too
    if (!std::isfinite(hi)) return std::numeric_limits<double>::infinity();
  }
  // The first hour is only a first guess: a law that is over within a
  // fraction of it (a mean of 1e-5 h integrated to 0.0 over [0, 1]) has its
  // range shrunk to the curve, an octave at a time, while R has fallen below
  // 1e-12 already at half of it; it is then integrated over [0, 1] of t/hi
  // (hi a power of two: exact), so that the quadrature's absolute tolerance
  // acts on the scale of the mean, not of an hour.
  while (hi > std::numeric_limits<double>::min() && reliability(hi / 2.0) <= 1e-12) hi /= 2.0;
  num::QuadOptions o;
  o.limit = 200;
  const double m = hi < 1.0 ? hi * num::quad([&](double x) { return reliability(hi * x); }, 0.0, 1.0, o).value
                            : num::quad([this](double t) { return reliability(t); }, 0.0, hi, o).value;
  // R is a probability: its integral is never negative; one that the
  // quadrature cannot hold in a double is beyond every double
  if (!std::isfinite(m)) return std::numeric_limits<double>::infinity();
  return m < 0.0 ? 0.0 : m;
}

double GammaLaw::conditional_draw(double age, double e, double mean) const {
  const double target = cum_hazard(age) + e;
  double lo = 0.0;
  // the bracket starts at the mean life (1 h for a mean beyond every double,
  // which gives no bracket to halve: the growth from 1 h finds one), so that
  // its 60 halvings resolve lives on the law's own scale
  double hi = std::isfinite(mean) && mean > 0.0 ? mean : 1.0;
  while (cum_hazard(age + hi) < target) hi = hi * 2.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (cum_hazard(age + mid) < target)
      lo = mid;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

DrawFn gamma_draw(const GammaLaw& law, double mean) {
  return [law, mean](const double* v, const double* e, double* x, std::size_t k) {
    InterruptCheck interrupt(4);
    for (std::size_t i = 0; i < k; ++i) {
      interrupt.poll();
      x[i] = law.conditional_draw(v[i], e[i], mean);
    }
  };
}

namespace {
// array ** p with numpy's loops (its square root for p = 0.5). Zeros, which
// the vectorised power sends down its slow path, give 0.0 directly for p > 0
// (what the loop gives them).
void pow_array(const double* a, double p, double* out, std::size_t n, std::vector<double>& packed) {
  if (p == 0.5) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(a[i]);
    return;
  }
  std::size_t zeros = 0;
  if (p > 0.0)
    for (std::size_t i = 0; i < n; ++i) zeros += a[i] == 0.0;
  if (zeros == 0) {
    npy::loops::power_scalar(a, p, out, n);
    return;
  }
  packed.clear();
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != 0.0) packed.push_back(a[i]);
  npy::loops::power_scalar(packed.data(), p, packed.data(), packed.size());
  for (std::size_t i = 0, j = 0; i < n; ++i) out[i] = a[i] == 0.0 ? 0.0 : packed[j++];
}
}  // namespace

DrawFn weibull_draw(double beta, double eta) {
  const double inv_beta = 1.0 / beta;
  auto work = std::make_shared<std::vector<double>>();
  auto packed = std::make_shared<std::vector<double>>();
  // eta * ((v / eta) ** beta + E) ** inv_beta - v, one whole-array step at a time
  return [beta, eta, inv_beta, work, packed](const double* v, const double* e, double* x, std::size_t k) {
    std::vector<double>& z = *work;
    z.resize(k);
    for (std::size_t i = 0; i < k; ++i) z[i] = v[i] / eta;
    pow_array(z.data(), beta, z.data(), k, *packed);
    for (std::size_t i = 0; i < k; ++i) z[i] = z[i] + e[i];
    pow_array(z.data(), inv_beta, z.data(), k, *packed);
    for (std::size_t i = 0; i < k; ++i) x[i] = eta * z[i] - v[i];
  };
}

double weibull_cum_hazard(double t, double beta, double eta) { return np_pow(t / eta, beta); }

double weibull_cdf(double t, double beta, double eta) {
  life::Durnop m;
  m.kind = "weibull";
  m.params.set("beta", beta);
  m.params.set("eta", eta);
  m.shape = beta;
  return m.cdf(t);
}

Renewal Renewal::weibull(double beta, double eta) {
  auto m = std::make_shared<life::Durnop>();
  m->kind = "weibull";
  m->params.set("beta", beta);
  m->params.set("eta", eta);
  m->shape = beta;
  Renewal r;
  r.keep_ = m;
  const life::Durnop* law = m.get();
  r.cdf_ = [law](double t) { return law->cdf(t); };
  r.info_ = life::renewal_info(*law);
  r.info_.survival = [law](double t) { return law->reliability(t); };
  return r;
}

Renewal Renewal::gamma(const GammaLaw& law) {
  Renewal r;
  r.cdf_ = [law](double t) { return law.cdf(t); };
  return r;
}

std::vector<double> Renewal::many(const std::vector<double>& taus) {
  std::vector<double> positive;
  for (double t : taus) {
    life::check_renewal_horizon(t);
    if (t != 0.0) positive.push_back(t);
  }
  if (!plan_) plan_ = std::make_shared<life::RenewalPlan>(cdf_, info_);
  std::optional<std::vector<double>> values = life::renewal_passes_batch(cdf_, positive, 400, info_, plan_.get());
  std::vector<double> out;
  out.reserve(taus.size());
  std::size_t k = 0;
  for (double t : taus) {
    if (t == 0.0)
      out.push_back(0.0);
    else
      // a pass that met a refusal: the horizons one by one, which raise it
      out.push_back(values ? (*values)[k++] : (*this)(t));
  }
  return out;
}

double Renewal::operator()(double tau) {
  life::check_renewal_horizon(tau);
  if (tau == 0.0) return 0.0;
  if (!plan_) plan_ = std::make_shared<life::RenewalPlan>(cdf_, info_);
  return life::renewal_passes(cdf_, tau, 400, info_, plan_.get());
}

// ---- the walk ----

namespace {
// numpy.searchsorted(times, x, "left") for ascending times, in about constant
// time: a table over equal buckets of [times[0], times[T-1]] gives, for the
// bucket below x, an index at or before the answer, from which a short
// forward scan finds it.
class Locator {
 public:
  explicit Locator(const std::vector<double>& t) : t_(t) {
    const std::size_t n = t.size();
    if (n < 2 || !(t.back() > t.front()) || !std::isfinite(t.front()) || !std::isfinite(t.back())) return;
    buckets_ = 16 * n;
    lo_ = t.front();
    scale_ = static_cast<double>(buckets_) / (t.back() - t.front());
    start_.resize(buckets_ + 1);
    for (std::size_t b = 0; b <= buckets_; ++b) {
      const double edge = lo_ + static_cast<double>(b) / scale_;
      start_[b] = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), edge) - t.begin());
    }
  }
  std::size_t operator()(double x) const {
    const std::size_t n = t_.size();
    std::size_t i = 0;
    if (!start_.empty()) {
      const double f = (x - lo_) * scale_;
      if (f > 0.0) {
        const std::size_t b = f >= static_cast<double>(buckets_) ? buckets_ : static_cast<std::size_t>(f);
        i = start_[b];
        // the bucket's edge may lie a rounding above x: step back while the
        // time before still reaches x
        while (i > 0 && !(t_[i - 1] < x)) --i;
      }
    }
    while (i < n && t_[i] < x) ++i;
    return i;
  }

 private:
  const std::vector<double>& t_;
  std::size_t buckets_ = 0;
  double lo_ = 0.0, scale_ = 0.0;
  std::vector<std::size_t> start_;
};
}  // namespace

WalkResult simulate(const DrawFn& draw, double q, bool kijima_one, double horizon, const std::vector<double>& times,
                    long long n_hist, Rng rng, std::optional<double> mttr, long long cap) {
  const std::size_t N = static_cast<std::size_t>(n_hist), T = times.size();
  WalkResult out;
  out.n_end.assign(N, 0.0);
  out.down.assign(N, 0.0);
  // The live histories, kept in ascending order of their index and packed at
  // the front of these arrays (a stable compaction after every sweep), so
  // that the i-th uniform of a sweep belongs to the i-th live history.
  std::vector<std::size_t> id(N);
  std::vector<double> age(N, 0.0), clock(N, 0.0), n_end(N, 0.0), down(N, 0.0);
  for (std::size_t i = 0; i < N; ++i) id[i] = i;
  std::vector<double> E(N), x(N), tf(N);
  std::vector<unsigned char> hit(N);
  std::vector<long long> bins(T + 1, 0);
  const Locator locate(times);
  const bool calendar = mttr.has_value();
  const double repair = calendar ? *mttr : 0.0;
  long long total = 0;
  std::size_t k = N;
  InterruptCheck interrupt(1);
  while (k > 0) {
    interrupt.poll();
    // E = -log1p(-U) for the sweep's k uniforms
    random_standard_uniform_fill(rng.state(), static_cast<npy_intp>(k), E.data());
    for (std::size_t i = 0; i < k; ++i) E[i] = -E[i];
    npy::loops::log1p(E.data(), E.data(), k);
    for (std::size_t i = 0; i < k; ++i) E[i] = -E[i];
    draw(age.data(), E.data(), x.data(), k);
    long long hits = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const double xi = x[i] < 0.0 ? 0.0 : x[i];  // numpy.maximum(x, 0.0): NaN stays NaN
      x[i] = xi;
      tf[i] = clock[i] + xi;
      hit[i] = tf[i] <= horizon;
      hits += hit[i];
    }
    total += hits;
    if (total > cap) {
      BudgetExceeded b;
      b.key = "estimate.tessar.simulation_halted_the_walk";
      b.cap = cap;
      throw b;
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < k; ++i) {
      if (hit[i]) {
        ++bins[locate(tf[i])];
        double dn = down[i];
        if (calendar) dn += std::min(repair, horizon - tf[i]);
        id[w] = id[i];
        n_end[w] = n_end[i] + 1.0;
        down[w] = dn;
        clock[w] = calendar ? tf[i] + repair : tf[i];
        age[w] = kijima_one ? age[i] + q * x[i] : q * (age[i] + x[i]);
        ++w;
      } else {
        // its next failure falls after the horizon: the history is finished
        out.n_end[id[i]] = n_end[i];
        out.down[id[i]] = down[i];
      }
    }
    k = w;
  }
  out.mean_counts.resize(T);
  long long run = 0;
  const double n = static_cast<double>(n_hist);
  for (std::size_t j = 0; j < T; ++j) {
    run += bins[j];
    out.mean_counts[j] = static_cast<double>(run) / n;
  }
  return out;
}

}  // namespace qcore::tessar
