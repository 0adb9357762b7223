/*
 * Checks a finished life-stress fit in two independent ways. common_shape_test compares three
 * nested log-likelihoods: separate fits per stress level, one shared shape with a free location
 * per level, and the caller's fitted line. Twice each gap is referred to a chi-square
 * distribution. trust instead simulates data sets from the fitted parameters, refits them and
 * reports where the original B10 falls among the refitted values. Both poll for an interrupt while
 * they run.
 */
#include "qcore/vonnik/diagnostics.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/lognormal/fit.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/pairwise.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/weibull/censored.hpp"

namespace qcore::vonnik {

namespace {
constexpr double kNormLogC = 0.9189385332046727;

Vec np_log_of(const Vec& v) {
  Vec out(v.size());
  if (!v.empty()) npy::native::log(v.data(), out.data(), v.size());
  return out;
}

// One used level of the common-shape fit: its times and their logarithms.
struct LevelData {
  Vec t, lt, c, lc;
};

}  // namespace

ShapeOutcome shape_test_family_gate(const std::string& dist) {
  if (dist == "sev" || dist == "normal" || dist == "logistic" || dist == "loglogistic")
    return ShapeOutcome::SkippedFamily;
  if (dist == "exponential") return ShapeOutcome::LockedShape;
  return ShapeOutcome::Computed;
}

ShapeTestResult common_shape_test(const std::string& dist, double result_shape, double result_ci,
                                  double result_loglik, const Vec& failures, const Vec& fail_stress,
                                  const Vec& censored, const Vec& cens_stress) {
  if (failures.size() != fail_stress.size())
    throw ValueError("failures and fail_stress must have the same length (" + std::to_string(failures.size()) +
                     " and " + std::to_string(fail_stress.size()) + ")");
  if (censored.size() != cens_stress.size())
    throw ValueError("censored and cens_stress must have the same length (" + std::to_string(censored.size()) +
                     " and " + std::to_string(cens_stress.size()) + ")");
  const bool lognormal = dist == "lognormal";
  ShapeTestResult r;
  std::vector<LevelData> used;
  InterruptCheck check(8);
  // Every unit's level, found once (a NaN stress is in no level).
  const Vec levels = npy::unique(fail_stress);
  const Groups g_f = group_by(fail_stress, levels), g_c = group_by(cens_stress, levels);
  for (std::size_t l = 0; l < levels.size(); ++l) {
    check.poll();
    const double s = levels[l];
    LevelData lv;
    lv.t = g_f.values(failures, l);
    lv.c = g_c.values(censored, l);
    // A level with a single failure is listed without a shape and left out of both the free and
    // the common log-likelihood, which keeps those two sums over the same data.
    if (lv.t.size() < 2) {
      r.level_shapes.push_back({s, std::nullopt, std::nullopt});
      continue;
    }
    double shape, ll;
    if (lognormal) {
      const auto fit = lognormal::fit_2p(lv.t, lv.c, result_ci);
      shape = fit.sigma;
      ll = fit.model.loglik;
    } else {
      const auto m = weibull::fit_2p(lv.t, lv.c, 0.95);
      shape = m.params.at("beta");
      ll = m.loglik;
    }
    r.level_shapes.push_back({s, shape, ll});
    r.ll_free += ll;
    used.push_back(std::move(lv));
  }
  const std::size_t k = used.size();
  // One level has nothing to be compared with. The level shapes gathered so far are still
  // returned, while the p-values keep their default of 1.
  if (k < 2) {
    r.outcome = ShapeOutcome::TooFewLevels;
    return r;
  }

  // The parameter vector is ln shape followed by one log location per used level, so three levels
  // make four coordinates. Working with ln shape keeps the shape positive during the search, and
  // the 0.001 floor keeps the starting logarithm finite.
  Vec th0 = {std::log(py::max(result_shape, 0.001))};
  for (auto& lv : used) {
    // The starting location lies somewhat above the middle of the level's failures: a median of
    // 200 starts at ln 300, about 5.70.
    th0.push_back(std::log(1.5 * median(lv.t)));
    lv.lt = np_log_of(lv.t);
    lv.lc = np_log_of(lv.c);
  }
  // Minus the common-shape log-likelihood at th; size, where given, receives
  // the sum of the magnitudes of its terms (the size that sets its rounding).
  auto negll = [&](const Vec& th, double* size) {
    auto sum = [size](std::size_t n, auto&& block) {
      return num::pairwise_sum_of(n, [&](std::size_t off, std::size_t cnt, double* out) {
        block(off, cnt, out);
        // The magnitudes are added before signs can cancel, because rounding error follows the
        // size of the terms and not the size of their sum.
        if (size)
          for (std::size_t q = 0; q < cnt; ++q) *size += std::fabs(out[q]);
      });
    };
    if (size) *size = 0.0;
    const double b = std::exp(th[0]);
    const double lb = std::log(b);
    double total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const LevelData& lv = used[j];
      const double l = th[1 + j];
      if (lognormal) {
        total += sum(lv.t.size(), [&](std::size_t off, std::size_t cnt, double* out) {
          // The buffer requires that pairwise_sum_of hands over at most 128 terms at a time; a
          // larger block size there would overrun it.
          double lbt[128];
          for (std::size_t q = 0; q < cnt; ++q) lbt[q] = b * lv.t[off + q];
          npy::native::log(lbt, lbt, cnt);
          for (std::size_t q = 0; q < cnt; ++q) {
            const double z = (lv.lt[off + q] - l) / b;
            out[q] = (-(z * z) / 2.0 - kNormLogC) - lbt[q];
          }
        });
        if (!lv.c.empty())
          total += sum(lv.c.size(), [&](std::size_t off, std::size_t cnt, double* out) {
            // A suspension contributes the log of the survival probability. Taking it directly
            // from log_ndtr keeps it finite far in the tail, where the probability itself would
            // underflow to 0.
            for (std::size_t q = 0; q < cnt; ++q) out[q] = sf::log_ndtr(-((lv.lc[off + q] - l) / b));
          });
      } else {
        total += sum(lv.t.size(), [&](std::size_t off, std::size_t cnt, double* out) {
          for (std::size_t q = 0; q < cnt; ++q) {
            const double z = b * (lv.lt[off + q] - l);
            // Log of the Weibull density, with exp(z) standing for (t/eta)^b. At t = eta, z is 0
            // and the term is ln b - ln t - 1.
            out[q] = (lb - lv.lt[off + q]) + z - std::exp(z);
          }
        });
        if (!lv.c.empty())
          total -= sum(lv.c.size(), [&](std::size_t off, std::size_t cnt, double* out) {
            for (std::size_t q = 0; q < cnt; ++q) out[q] = std::exp(b * (lv.lc[off + q] - l));
          });
      }
    }
    return -total;
  };
  num::Objective nll_cb = [&](const Vec& th) {
    check.poll();
    return negll(th, nullptr);
  };
  num::NelderMeadOptions opts;
  opts.xatol = 1e-10;
  opts.fatol = 1e-10;
  opts.maxiter = 40000;
  // The tolerances floored at four units of the rounding of the objective
  // and of the coordinates (num::nelder_mead_floored): on large levels the
  // stated 1e-10 lies below the objective's last digit.
  double size = 0.0;
  // Called only to fill size at the starting point; the returned value is not needed.
  negll(th0, &size);
  const auto res = num::nelder_mead_floored(nll_cb, th0, opts, size);
  r.ll_common = -res.fun;
  r.shape_common = std::exp(res.x[0]);
  const double kd = static_cast<double>(k);
  // The free fit can be no worse than the common one in theory, but an inexact optimum may leave a
  // tiny negative gap, which is cut to 0.
  r.lr_shape = py::max(0.0, 2 * (r.ll_free - r.ll_common));
  r.p_shape = sf::chdtrc(py::max(kd - 1, 1.0), r.lr_shape);
  r.ll_line = result_loglik;
  r.lr_line = py::max(0.0, 2 * (r.ll_common - r.ll_line));
  r.p_line = sf::chdtrc(py::max(kd - 2, 1.0), r.lr_line);
  return r;
}

// ---- seeded refit check ----

TrustResult trust(const TrustInput& in, Rng& rng) {
  TrustResult out;
  // The longest suspension of each stress (pairs as far as the shorter list
  // reaches), keyed by the stress's value (a NaN stress matches nothing).
  std::unordered_map<double, double> limits;
  const std::size_t pairs = std::min(in.censored.size(), in.cens_stress.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const double t = in.censored[i], s = in.cens_stress[i];
    if (s != s) continue;
    const auto it = limits.find(s);
    // The first suspension is floored at 0, so a limit is never negative: -3 followed by 40 gives
    // 0 and then 40.
    if (it == limits.end())
      limits.emplace(s, py::max(0.0, t));
    else
      it->second = py::max(it->second, t);
  }
  const double off = in.settings.kelvin ? kCelsiusOffset : 0.0;
  const std::size_t n_units = in.fail_stress.size();
  // With no replicates requested the function returns before the model name is resolved, so an
  // unknown name is not refused here.
  if (in.m <= 0) return out;

  // Per unit: its location and its censoring limit (none: infinity never censors).
  Vec le(n_units), limit(n_units);
  std::vector<bool> has_limit(n_units, false);
  if (n_units > 0) {
    const Model model = model_of(in.settings.model);
    for (std::size_t i = 0; i < n_units; ++i) {
      // The shift enters only the location. The limits are looked up, and the simulated data
      // stored, under the stress as the caller gave it.
      le[i] = log_eta(model, in.a, in.b, in.fail_stress[i] + off);
      const auto it = limits.find(in.fail_stress[i]);
      if (it != limits.end()) {
        has_limit[i] = true;
        limit[i] = it->second;
      }
    }
  }
  enum class Draw { Lognormal, Weibull, Loglogistic, Normal, Logistic, Sev };
  const std::string& dn = in.settings.dist;
  const Draw draw = dn == "lognormal"     ? Draw::Lognormal
                    : dn == "loglogistic" ? Draw::Loglogistic
                    : dn == "normal"      ? Draw::Normal
                    : dn == "logistic"    ? Draw::Logistic
                    : dn == "sev"         ? Draw::Sev
                                          : Draw::Weibull;
  const double shape = in.shape;
  if (draw == Draw::Weibull && n_units > 0 && shape < 0)
    throw Refusal("estimate.vonnik.trust_weibull_shape_negative", {shape});
  // exp(x) of a simulated life: past the doubles it is no life.
  const auto life = [&](double x, std::size_t i) {
    // Only a finite exponent that overflows is refused, for example 710, as doubles end near
    // exp(709.78). The throw happens outside the try block around the refit, so it ends the whole
    // check and not just one replicate.
    const double t = std::exp(x);
    if (std::isinf(t) && std::isfinite(x)) throw LifeBeyondRange(in.fail_stress[i], x);
    return t;
  };

  Vec b10s;
  InterruptCheck check(1);
  FitData sim;
  for (long long rep = 0; rep < in.m; ++rep) {
    check.poll();
    sim.failures.clear();
    sim.fail_stress.clear();
    sim.censored.clear();
    sim.cens_stress.clear();
    for (std::size_t i = 0; i < n_units; ++i) {
      double t;
      switch (draw) {
        case Draw::Lognormal: t = life(le[i] + shape * rng.standard_normal(), i); break;
        // The overflow check covers the scale exp(location), not its product with the Weibull
        // draw.
        case Draw::Weibull: t = life(le[i], i) * rng.weibull(shape); break;
        case Draw::Loglogistic: t = life(le[i] + shape * rng.logistic(0.0, 1.0), i); break;
        case Draw::Normal: t = le[i] + shape * rng.standard_normal(); break;
        case Draw::Logistic: t = le[i] + shape * rng.logistic(0.0, 1.0); break;
        case Draw::Sev: t = le[i] - shape * rng.gumbel(0.0, 1.0); break;
      }
      const double s = in.fail_stress[i];
      // The comparison is strict: with a limit of 500, a draw of 620 is recorded as censored at
      // 500, while a draw of exactly 500 is a failure.
      if (has_limit[i] && t > limit[i]) {
        sim.censored.push_back(limit[i]);
        sim.cens_stress.push_back(s);
      } else {
        sim.failures.push_back(t);
        sim.fail_stress.push_back(s);
      }
    }
    // Replicates with fewer than three failures, or with failures at a single stress, are skipped,
    // since one stress cannot fix the slope of the line. The units are already drawn by then, so a
    // skip does not shift the random sequence of later replicates.
    if (sim.failures.size() < 3) continue;
    bool two = false;
    for (double s : sim.fail_stress)
      if (!(s == sim.fail_stress[0])) {
        two = true;
        break;
      }
    if (!two) continue;
    try {
      b10s.push_back(fit(in.settings, sim).b10);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  out.n = static_cast<long long>(b10s.size());
  // At least a third of the replicates, and never fewer than 10, must have been refitted: 16 for m
  // = 50, 10 for m = 20. With m below 10 the result can never be ok, though n still reports the
  // count.
  if (out.n < std::max(in.m / 3, 10LL)) return out;
  out.ok = true;
  out.lo = npy::percentile(b10s, 5);
  out.hi = npy::percentile(b10s, 95);
  out.inside = out.lo <= in.b10 && in.b10 <= out.hi;
  return out;
}

}  // namespace qcore::vonnik
