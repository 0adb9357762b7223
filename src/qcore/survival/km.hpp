// The Kaplan-Meier product-limit table of exact failure times with
// right-censored times: Greenwood standard errors, log(-log) bands and the
// survival quartiles.
#pragma once
#include <optional>
#include <vector>

namespace qcore::survival {

// One distinct failure time of the table.
struct KmRow {
  double t = 0.0;
  long long at_risk = 0;         // units failing or censored at or after t
  long long failed = 0;          // failures at exactly t
  long long censored_after = 0;  // censored times in [t, next failure time)
  double s = 1.0;                // survival just after t
  double se = 0.0;               // Greenwood standard error of s
  double lo = 0.0, hi = 0.0;     // log(-log) band of s
};

struct KmTable {
  std::vector<KmRow> rows;
  // First row time whose survival, the exact product of (n - d) / n, is at
  // or below 0.75, 0.5 and 0.25.
  std::optional<double> q75, q50, q25;
};

// The data gates, in order: fewer than 3 failures
// ("estimate.zandrik.kaplan_meier_needs_at"), then a time that is not a
// positive finite number ("estimate.zandrik.all_times_must_be").
void km_check_data(const std::vector<double>& failures, const std::vector<double>& censored);
// The level gate: 0.5 < ci < 0.999 ("estimate.zandrik.confidence_level_must_be").
void check_band_level(double ci);

// The table of data that passed the gates, bands at the normal quantile z.
KmTable km_table(const std::vector<double>& failures, const std::vector<double>& censored, double z);

}  // namespace qcore::survival
