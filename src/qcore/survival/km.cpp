#include "qcore/survival/km.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/pymath.hpp"

namespace qcore::survival {

void km_check_data(const std::vector<double>& failures, const std::vector<double>& censored) {
  if (failures.size() < 3) throw Refusal::unformatted("estimate.zandrik.kaplan_meier_needs_at");
  // NaN and +inf are no times either; the comparison is written so that
  // both fail it.
  auto bad = [](double x) { return !(x > 0.0 && x < py::inf); };
  if (std::any_of(failures.begin(), failures.end(), bad) || std::any_of(censored.begin(), censored.end(), bad))
    throw Refusal::unformatted("estimate.zandrik.all_times_must_be");
}

void check_band_level(double ci) {
  if (!(0.5 < ci && ci < 0.999)) throw Refusal::unformatted("estimate.zandrik.confidence_level_must_be");
}

KmTable km_table(std::vector<double>& f, std::vector<double>& c, double z) {
  std::sort(f.begin(), f.end());
  std::sort(c.begin(), c.end());
  const std::size_t nf = f.size(), nc = c.size();
  KmTable out;
  InterruptCheck check;
  double s = 1.0, var_sum = 0.0;
  std::size_t fi = 0;  // first failure of the current time
  std::size_t ci = 0;  // first censored time at or after the current time
  while (fi < nf) {
    check.poll();
    const double t = f[fi];
    std::size_t fe = fi;
    while (fe < nf && f[fe] == t) ++fe;
    while (ci < nc && c[ci] < t) ++ci;
    const long long d = static_cast<long long>(fe - fi);
    const long long n = static_cast<long long>((nf - fi) + (nc - ci));
    s = s * (1.0 - static_cast<double>(d) / static_cast<double>(n));
    if (n > d) var_sum = var_sum + static_cast<double>(d) / static_cast<double>(n * (n - d));
    KmRow row;
    row.t = t;
    row.at_risk = n;
    row.failed = d;
    row.s = s;
    row.se = s * std::sqrt(var_sum);
    if (0.0 < s && s < 1.0) {
      const double cc = z * std::sqrt(var_sum) / std::fabs(std::log(s));
      row.lo = py::pow(s, py::exp(cc));
      row.hi = py::pow(s, py::exp(-cc));
    } else {
      row.lo = row.hi = s;
    }
    std::size_t ce = ci;
    if (fe < nf) {
      const double next = f[fe];
      while (ce < nc && c[ce] < next) ++ce;
    } else {
      ce = nc;
    }
    row.censored_after = static_cast<long long>(ce - ci);
    out.rows.push_back(row);
    fi = fe;
  }
  for (const KmRow& r : out.rows) {
    if (!out.q75 && r.s <= 0.75) out.q75 = r.t;
    if (!out.q50 && r.s <= 0.5) out.q50 = r.t;
    if (!out.q25 && r.s <= 0.25) out.q25 = r.t;
  }
  return out;
}

}  // namespace qcore::survival
