// The seeded virtual-age walk (histories of one unit from virtual age 0 to a
// horizon, on the operating or the calendar clock), its event budget, the
// exact counts at q = 0 and q = 1, and the gamma-process first-passage life
// law that can replace the Weibull law in all of them.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/life/renewal_plan.hpp"
#include "qcore/numerics/random.hpp"

namespace qcore::tessar {

constexpr long long kEventBudget = 2000000;
constexpr long long kHardCapFactor = 4;

// The walk passed its cap, or a request its budget: the key of the text and
// its two positional fields.
struct BudgetExceeded : std::exception {
  std::string key;
  double first = 0.0;  // expected failures, or the cap
  bool first_is_int = false;
  long long cap = 0;
  const char* what() const noexcept override { return "simulation budget exceeded"; }
};

// The gamma-process life law: after t hours the degradation is
// Gamma(shape v t^beta, rate u); failure when it first reaches d.
// R(t) = P(v max(t, 0)^beta, u d), F = Q(...), H = -ln R (from Q where P > 1/2).
struct GammaLaw {
  double v = 1.0, u = 1.0, d = 1.0, beta = 1.0;
  double a(double t) const;
  double reliability(double t) const;
  double cdf(double t) const;
  double cum_hazard(double t) const;
  // Doubling from 1 h while R > 1e-12 (halving while R <= 1e-12 at hi/2),
  // then scipy's quad of R over [0, hi] with limit 200 (over [0, 1] of t/hi
  // when hi < 1).
  double compute_mean() const;
  // H(v + x) - H(v) = e by bracket growth and exactly 60 halvings, with
  // hi0 = the mean (1 h when it is infinite).
  double conditional_draw(double age, double e, double mean) const;
};

// How a walk draws the operating time to the next failure of the live
// histories: x[i] for ages v[i] and unit-exponential e[i].
using DrawFn = std::function<void(const double* v, const double* e, double* x, std::size_t k)>;

struct WalkResult {
  std::vector<double> mean_counts, n_end, down;
};

// The walk, sweep by sweep: the uniforms of a sweep from rng in
// the order of the live histories, E = -log1p(-U), x from draw (clamped below
// at 0), hits at or before the horizon, the counts into the evaluation
// times, the clocks (mttr < 0: the operating clock), Kijima's update. Throws
// BudgetExceeded (the halted text) once the failures pass cap. Polls Ctrl-C.
WalkResult simulate(const DrawFn& draw, double q, bool kijima_one, double horizon, const std::vector<double>& times,
                    long long n_hist, Rng rng, std::optional<double> mttr, long long cap);

// The Weibull conditional draw x = eta ((v/eta)^beta + E)^(1/beta) - v.
DrawFn weibull_draw(double beta, double eta);
DrawFn gamma_draw(const GammaLaw& law, double mean);

// (t/eta)^beta.
double weibull_cum_hazard(double t, double beta, double eta);

// M(tau) of the renewal function of the life model core (default grid 400)
// for one law at any number of horizons: 0 at tau = 0, the horizon gate, the
// default passes, refined where they do not resolve the law, with the core's
// refusals. The horizons share the law's refined plan; every value is the one
// the core's renewal_function gives for that law and horizon alone.
class Renewal {
 public:
  // The Weibull Durnop (beta, eta), as the core knows it.
  static Renewal weibull(double beta, double eta);
  // The gamma-process law, known to the core by its cdf alone.
  static Renewal gamma(const GammaLaw& law);
  double operator()(double tau);
  // The same for many horizons at once: the passes of several horizons run
  // side by side (qcore/life/renewal_batch.hpp), each value the very double
  // a call of its own gives.
  std::vector<double> many(const std::vector<double>& taus);

 private:
  Renewal() = default;
  std::shared_ptr<const void> keep_;
  std::function<double(double)> cdf_;
  life::RenewalLawInfo info_;
  std::shared_ptr<life::RenewalPlan> plan_;
};
// The Weibull law's cdf as the life model core evaluates it.
double weibull_cdf(double t, double beta, double eta);

}  // namespace qcore::tessar
