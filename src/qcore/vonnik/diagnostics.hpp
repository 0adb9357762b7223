// Diagnostics of a finished life-stress fit: the nested likelihood-ratio
// test of free shapes against one common shape against the fitted line, and
// the seeded refit check of the use-level B10.
#pragma once
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/numerics/random.hpp"
#include "qcore/vonnik/fit.hpp"

namespace qcore::vonnik {

// ---- common-shape test ----
enum class ShapeOutcome { Computed, SkippedFamily, LockedShape, TooFewLevels };

struct LevelShape {
  double stress = 0.0;
  std::optional<double> shape, loglik;  // absent for a level with fewer than 2 failures
};

struct ShapeTestResult {
  ShapeOutcome outcome = ShapeOutcome::Computed;
  std::vector<LevelShape> level_shapes;
  double ll_free = 0.0, ll_common = 0.0, shape_common = 0.0, ll_line = 0.0;
  double lr_shape = 0.0, p_shape = 1.0, lr_line = 0.0, p_line = 1.0;
};

// The outcome for the family alone (Computed when the data must be read):
// sev, normal, logistic and loglogistic are skipped, exponential has its
// shape locked; weibull and lognormal are tested.
ShapeOutcome shape_test_family_gate(const std::string& dist);

// The test for "weibull" or "lognormal" (any other name is read as weibull).
// result_shape, result_ci and result_loglik are the fit's shape, ci and
// loglik. Lists of unequal length are a ValueError naming them; the
// per-level fitters' refusals pass out unchanged.
ShapeTestResult common_shape_test(const std::string& dist, double result_shape, double result_ci,
                                  double result_loglik, const Vec& failures, const Vec& fail_stress,
                                  const Vec& censored, const Vec& cens_stress);

// ---- seeded refit check ----
constexpr long long kTrustMaxRefits = 100000;

struct TrustInput {
  FitSettings settings;  // model, dist, kelvin (the record's own flag), use stress, mission, ci
  double a = 0.0, b = 0.0, shape = 0.0;
  double b10 = 0.0;
  Vec fail_stress, censored, cens_stress;
  long long m = 50;
};

struct TrustResult {
  bool ok = false;
  long long n = 0;
  double lo = 0.0, hi = 0.0;
  bool inside = false;
};

// A simulated life exp(exponent) beyond the double range, at a failure
// stress as the caller gave it: the check's overflow error (the binding
// raises it as an OverflowError with the key's text).
struct LifeBeyondRange : Refusal {
  LifeBeyondRange(double stress, double exponent)
      : Refusal("estimate.vonnik.simulated_life_beyond_the", {stress, exponent}) {}
};

// m data sets drawn from the record's model with the observed layout (one
// unit per failure stress, censored at the longest suspension of its stress),
// each refitted; the 5th and 95th percentiles of the refitted B10 values.
// One draw per failure stress per replicate, skipped replicates included. A
// refit that fails costs its replicate; Ctrl-C stops the check
// (Interrupted). The model name is refused as the location's transform
// refuses it; a Weibull draw with a negative shape is refused by key
// ("estimate.vonnik.trust_weibull_shape_negative"); an exponential beyond
// the double range is LifeBeyondRange.
TrustResult trust(const TrustInput& in, Rng& rng);

}  // namespace qcore::vonnik
