#include "qcore/warranty/simulate.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::warranty {

SimLaw::SimLaw(const std::string& dist, double p1, double p2) : p1_(p1), p2_(p2) {
  if (dist == "weibull" || dist == "exponential") kind_ = Kind::Weibull;
  else if (dist == "loglogistic") kind_ = Kind::Loglogistic;
  else if (dist == "normal") kind_ = Kind::Normal;
  else if (dist == "gamma") kind_ = Kind::Gamma;
  else kind_ = Kind::Lognormal;

  const bool finite = std::isfinite(p1) && std::isfinite(p2) && p2 > 0.0;
  switch (kind_) {
    case Kind::Weibull:
    case Kind::Loglogistic:
      // A shape of 0 has no inverse law to draw lives from.
      if (p1 == 0.0) throw Refusal("estimate.warranty.simulated_shape_zero", {dist, p1});
      inv_p1_ = 1.0 / p1;
      // (-ln(1 - u)) and u/(1 - u) carry an ulp or two; the power by 1/p1
      // multiplies that relative error by 1/p1.
      nice_ = finite && p1 > 0.0 && std::isfinite(inv_p1_);
      rel_ = 1e-9 * (4.0 + inv_p1_);
      break;
    case Kind::Normal:
      // p1 + p2 z: an absolute error of a few ulps of |p1| + |p2 z|, |z| < 9.
      nice_ = finite;
      break;
    case Kind::Lognormal:
      // exp of p1 + p2 z: the exponent's absolute error becomes t's relative one.
      nice_ = finite;
      rel_ = 1e-9 * (4.0 + std::fabs(p1) + 10.0 * p2);
      break;
    case Kind::Gamma:
      // The inverse incomplete gamma function is less exact than a power;
      // a small shape magnifies its error.
      nice_ = finite && p1 > 0.0;
      rel_ = 1e-7 * (4.0 + 1.0 / p1);
      break;
  }
  if (!(rel_ < 1e-3)) nice_ = false;
}

double SimLaw::life(double u) const {
  switch (kind_) {
    case Kind::Weibull: return p2_ * std::pow(-std::log(1.0 - u), inv_p1_);
    case Kind::Loglogistic: return p2_ * std::pow(u / (1.0 - u), inv_p1_);
    case Kind::Normal: return p1_ + p2_ * sf::ndtri(u);
    case Kind::Gamma:
      // scipy.stats.gamma.ppf(u, p1, scale=p2): NaN outside the parameter
      // space, the support's lower end 0 at u = 0.
      if (!(p1_ > 0.0) || !(p2_ > 0.0)) return py::nan;
      if (u == 0.0) return 0.0 * p2_ + 0.0;
      return sf::gammaincinv(p1_, u) * p2_ + 0.0;
    case Kind::Lognormal:
    default: return std::exp(p1_ + p2_ * sf::ndtri(u));
  }
}

double SimLaw::cdf(double t) const {
  switch (kind_) {
    case Kind::Weibull: return t <= 0.0 ? 0.0 : -std::expm1(-std::pow(t / p2_, p1_));
    case Kind::Loglogistic: return t <= 0.0 ? 0.0 : 1.0 / (1.0 + std::pow(t / p2_, -p1_));
    case Kind::Normal: return sf::ndtr((t - p1_) / p2_);
    case Kind::Gamma: return t <= 0.0 ? 0.0 : sf::gammainc(p1_, t / p2_);
    case Kind::Lognormal:
    default: return t <= 0.0 ? 0.0 : sf::ndtr((std::log(t) - p1_) / p2_);
  }
}

bool SimLaw::guard(double b, double* width) const {
  if (!nice_) return false;
  if (kind_ == Kind::Normal) *width = 1e-9 * (std::fabs(b) + std::fabs(p1_) + 10.0 * p2_);
  else *width = rel_ * std::fabs(b);
  return true;
}

CohortCounter::CohortCounter(const SimLaw& law, long long age) : law_(&law), age_(age) {
  if (age <= 0) {
    fast_ = true;  // nothing is counted; the draws are still made
    return;
  }
  const auto n = static_cast<std::size_t>(age) + 1;
  lo_.assign(n, 0.0);
  hi_.assign(n, 0.0);
  constexpr double widen = 1e-9, tiny = 1e-300;
  for (std::size_t j = 0; j < n; ++j) {
    const double b = static_cast<double>(j);
    if (j == 0 && law.positive_support()) {
      // A life computed as 0 (u = 0, or an underflow of a tiny life) is
      // not counted: every u up to F of a life far below any period is
      // decided by computing the life.
      double w = 0.0;
      if (!law.guard(1.0, &w)) return;
      lo_[0] = -py::inf;
      hi_[0] = law.cdf(law.zero_life()) * (1.0 + widen) + tiny;
    } else {
      double w = 0.0;
      if (!law.guard(b, &w)) return;
      lo_[j] = law.cdf(b - w) * (1.0 - widen) - tiny;
      hi_[j] = law.cdf(b + w) * (1.0 + widen) + tiny;
    }
    if (std::isnan(lo_[j]) || std::isnan(hi_[j])) return;
    if (j > 0) {
      lo_[j] = std::max(lo_[j], lo_[j - 1]);
      hi_[j] = std::max(hi_[j], hi_[j - 1]);
    }
    hi_[j] = std::max(hi_[j], lo_[j]);
  }
  const std::size_t nbuckets = std::size_t{1} << kBits;
  bucket_.assign(nbuckets, -1);
  const double width = std::ldexp(1.0, -kBits);
  for (std::size_t b = 0; b < nbuckets; ++b) {
    const double u0 = static_cast<double>(b) * width, u1 = static_cast<double>(b + 1) * width;
    const long long k0 = classify(u0);
    if (k0 < 0) continue;
    // The bucket is clean when the boundary after its first u lies at or
    // beyond its end.
    const auto k = static_cast<std::size_t>(std::upper_bound(lo_.begin(), lo_.end(), u0) - lo_.begin());
    if (k < lo_.size() && lo_[k] < u1) continue;
    bucket_[b] = static_cast<std::int32_t>(k0 == 0 ? age_ : k0 - 1);
  }
  fast_ = true;
}

long long CohortCounter::classify(double u) const {
  if (u > hi_.back()) return 0;  // a life beyond the cohort's age
  // k: the number of boundaries whose band starts at or below u.
  const std::size_t k = static_cast<std::size_t>(std::upper_bound(lo_.begin(), lo_.end(), u) - lo_.begin());
  if (k == 0) return 0;             // a life below 0
  if (u <= hi_[k - 1]) return -1;   // too near boundary k - 1 to decide without the life
  return static_cast<long long>(k);  // strictly between boundaries k - 1 and k: period k
}

void CohortCounter::exact(double u, std::int64_t* counts) const {
  const double t = law_->life(u);
  if (t > 0.0 && t <= static_cast<double>(age_)) ++counts[static_cast<std::size_t>(std::ceil(t)) - 1];
}

void CohortCounter::draw(bitgen_t* state, std::int64_t n, std::int64_t* counts) const {
  constexpr std::int64_t kBlock = 1 << 16;
  InterruptCheck check(1);
  double (*next)(void*) = state->next_double;
  void* st = state->state;
  for (std::int64_t done = 0; done < n;) {
    check.poll();
    const std::int64_t stop = std::min(n, done + kBlock);
    if (age_ <= 0) {
      for (; done < stop; ++done) next(st);
      continue;
    }
    if (!fast_) {
      for (; done < stop; ++done) exact(next(st), counts);
      continue;
    }
    // Four sets of counters, one per unit of a group of four, so that
    // consecutive units seldom wait on the same counter; the slot `age`
    // collects the lives not counted.
    const std::size_t slots = static_cast<std::size_t>(age_) + 1;
    std::vector<std::int64_t> lanes(4 * slots, 0);
    const std::int32_t* table = bucket_.data();
    const double scale = std::ldexp(1.0, kBits);
    auto one = [&](double u, std::int64_t* lane) {
      const std::int32_t code = table[static_cast<std::size_t>(u * scale)];
      if (code >= 0) {
        ++lane[code];
        return;
      }
      const long long k = classify(u);
      if (k < 0) exact(u, counts);
      else if (k > 0) ++counts[k - 1];
    };
    for (; done + 4 <= stop; done += 4) {
      const double u0 = next(st), u1 = next(st), u2 = next(st), u3 = next(st);
      one(u0, lanes.data());
      one(u1, lanes.data() + slots);
      one(u2, lanes.data() + 2 * slots);
      one(u3, lanes.data() + 3 * slots);
    }
    for (; done < stop; ++done) one(next(st), lanes.data());
    for (std::size_t j = 0; j + 1 < slots; ++j)
      counts[j] += lanes[j] + lanes[slots + j] + lanes[2 * slots + j] + lanes[3 * slots + j];
  }
}

}  // namespace qcore::warranty
