#include "qcore/survival/km_levels.hpp"

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <cstdint>
#include <utility>

namespace qcore::survival {

namespace {

using BigInt = boost::multiprecision::cpp_int;

constexpr double kU = 0x1p-53;     // unit roundoff of doubles
constexpr double kU2 = 0x1p-106;   // its square

// A double word hi + lo with |lo| <= ulp(hi) / 2.
struct Dw {
  double hi, lo;
};

// m / n for whole numbers m < n below 2^53 as a double word: q = RN(m / n),
// whose remainder m - q n is a double that fma gives exactly, and
// RN(remainder / n). |remainder / n| <= ulp(q) / 2, so the second rounding
// leaves an error of at most u^2 q.
Dw quotient(double m, double n) {
  const double q = m / n;
  const double r = std::fma(-q, n, m);
  return {q, r / n};
}

// x y of double words with fma (Joldes, Muller and Popescu's DWTimesDW3):
// a relative error below 5 u^2.
Dw times(Dw x, Dw y) {
  const double ch = x.hi * y.hi;
  const double cl1 = std::fma(x.hi, y.hi, -ch);
  const double tl0 = x.lo * y.lo;
  const double tl1 = std::fma(x.hi, y.lo, tl0);
  const double cl2 = std::fma(x.lo, y.hi, tl1);
  const double cl3 = cl1 + cl2;
  const double zh = ch + cl3;  // Fast2Sum: |ch| >= |cl3|
  return {zh, cl3 - (zh - ch)};
}

std::uint64_t at_risk(const KmRow& r) { return static_cast<std::uint64_t>(r.at_risk); }
std::uint64_t survivors(const KmRow& r) { return static_cast<std::uint64_t>(r.at_risk - r.failed); }

// p^e, the exponent taken in pieces that an unsigned holds.
BigInt power(std::uint64_t p, std::uint64_t e) {
  BigInt out = 1;
  const BigInt base = p;
  while (e > 0) {
    const auto step = static_cast<unsigned>(std::min<std::uint64_t>(e, 1u << 30));
    out *= boost::multiprecision::pow(base, step);
    e -= step;
  }
  return out;
}

// Product of big integers by a balanced tree, so that the large products
// meet operands of like size (where Karatsuba pays).
BigInt product(std::vector<BigInt> v, InterruptCheck& check) {
  if (v.empty()) return BigInt(1);
  while (v.size() > 1) {
    std::size_t w = 0;
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
      check.poll();
      v[w++] = v[i] * v[i + 1];
    }
    if (v.size() % 2 == 1) v[w++] = std::move(v.back());
    v.resize(w);
  }
  return std::move(v[0]);
}

// The stages of one table; the double-word product and the prime tables are
// kept between calls, which come for ascending rows.
class LevelTest {
 public:
  explicit LevelTest(const std::vector<KmRow>& rows) : rows_(rows) {}

  // p: the product of RN((n - d) / n) over rows 0..k, rounded after every
  // factor, so p = S_k (1 + theta) with |theta| <= gamma_(2k+1), below
  // (2k + 2) u. Above L (1 + t) or below L (1 - t), t = (4k + 8) u, the
  // product's side of L is S_k's side (the thresholds' own two roundings
  // included).
  static int double_sign(double p, std::size_t k, int quarters) {
    const double level = 0.25 * quarters;
    const double t = (4.0 * static_cast<double>(k) + 8.0) * kU;
    if (p > level * (1.0 + t)) return 1;
    if (p < level * (1.0 - t)) return -1;
    return 2;
  }

  // The double-word product P over rows 0..k has a relative error below
  // 7 (k + 1) u^2 (5 u^2 per product, u^2 per quotient). Within a factor 2
  // of L, |P - S_k| < 15 (k + 1) u^2 L and hi - L is exact (Sterbenz), so
  // the once-rounded difference P - L beyond 32 (k + 1) u^2 L has S_k's
  // sign; outside that factor the sign is plain.
  int double_word_sign(std::size_t k, int quarters, InterruptCheck& check) {
    for (; dw_rows_ <= k; ++dw_rows_) {
      check.poll();
      const KmRow& r = rows_[dw_rows_];
      const Dw f = quotient(static_cast<double>(survivors(r)), static_cast<double>(at_risk(r)));
      dw_ = dw_rows_ == 0 ? f : times(dw_, f);
    }
    const double level = 0.25 * quarters;
    if (dw_.hi > 2.0 * level) return 1;
    if (dw_.hi < 0.5 * level) return -1;
    const double diff = (dw_.hi - level) + dw_.lo;
    const double e = 32.0 * (static_cast<double>(k) + 1.0) * kU2 * level;
    if (diff > e) return 1;
    if (diff < -e) return -1;
    return 2;
  }

  // S_k - L in integers. Between two failure times without a censoring the
  // survivors of the first are the units at risk at the second, and the two
  // cancel: S_k = m_k / n_0 times m_i / n_(i+1) for each earlier row i after
  // which units were censored. The remaining integers (none above n_0) are
  // split into primes by a table of smallest prime factors; the exponents of
  // S_k / L either all vanish, or give S_k / L = A / B with whole A and B,
  // whose order is S_k's side of L.
  int exact_sign(std::size_t k, int quarters, InterruptCheck& check) {
    if (survivors(rows_[k]) == 0) return -1;  // S_k = 0
    sieve(at_risk(rows_[0]), check);
    touched_.clear();
    add(at_risk(rows_[0]), -1);
    for (std::size_t i = 0; i < k; ++i) {
      check.poll();
      const std::uint64_t m = survivors(rows_[i]), n = at_risk(rows_[i + 1]);
      if (m == n) continue;
      add(m, 1);
      add(n, -1);
    }
    add(survivors(rows_[k]), 1);
    // Divided by quarters / 4.
    add(4, 1);
    add(static_cast<std::uint64_t>(quarters), -1);

    std::vector<BigInt> above, below;
    for (std::uint64_t p : touched_) {
      // A prime listed twice is read once: the first reading clears it,
      // which also leaves the table clean for the next row.
      const std::int64_t e = exps_[p];
      exps_[p] = 0;
      if (e > 0) above.push_back(power(p, static_cast<std::uint64_t>(e)));
      if (e < 0) below.push_back(power(p, static_cast<std::uint64_t>(-e)));
    }
    if (above.empty() && below.empty()) return 0;
    const BigInt a = product(std::move(above), check);
    const BigInt b = product(std::move(below), check);
    return a < b ? -1 : (a > b ? 1 : 0);
  }

 private:
  // Smallest prime factors of 0..top (0 for a prime; every composite's is
  // at most sqrt(top), so 32 bits hold it), once per table.
  void sieve(std::uint64_t top, InterruptCheck& check) {
    top = std::max<std::uint64_t>(top, 4);
    if (spf_.size() > top) return;
    spf_.assign(static_cast<std::size_t>(top) + 1, 0);
    exps_.assign(static_cast<std::size_t>(top) + 1, 0);
    for (std::uint64_t p = 2; p * p <= top; ++p) {
      check.poll();
      if (spf_[p] != 0) continue;
      for (std::uint64_t j = p * p; j <= top; j += p)
        if (spf_[j] == 0) spf_[j] = static_cast<std::uint32_t>(p);
    }
  }

  void add(std::uint64_t x, int sign) {
    while (x > 1) {
      const std::uint64_t p = spf_[x] != 0 ? spf_[x] : x;
      x /= p;
      if (exps_[p] == 0) touched_.push_back(p);  // listed whenever it leaves 0
      exps_[p] += sign;
    }
  }

  const std::vector<KmRow>& rows_;
  Dw dw_{1.0, 0.0};
  std::size_t dw_rows_ = 0;  // rows multiplied into dw_
  std::vector<std::uint32_t> spf_;
  std::vector<std::int64_t> exps_;  // by prime
  std::vector<std::uint64_t> touched_;
};

double double_product(const std::vector<KmRow>& rows, std::size_t k) {
  double p = 1.0;
  for (std::size_t i = 0; i <= k; ++i)
    p = p * (static_cast<double>(survivors(rows[i])) / static_cast<double>(at_risk(rows[i])));
  return p;
}

}  // namespace

int level_sign(const std::vector<KmRow>& rows, std::size_t k, int quarters, LevelStage stage, InterruptCheck& check) {
  LevelTest test(rows);
  switch (stage) {
    case LevelStage::Double:
      return LevelTest::double_sign(double_product(rows, k), k, quarters);
    case LevelStage::DoubleWord:
      return test.double_word_sign(k, quarters, check);
    case LevelStage::Exact:
      break;
  }
  return test.exact_sign(k, quarters, check);
}

std::array<std::optional<std::size_t>, 3> quartile_rows(const std::vector<KmRow>& rows, InterruptCheck& check) {
  std::array<std::optional<std::size_t>, 3> out;
  constexpr int kQuarters[3] = {3, 2, 1};
  LevelTest test(rows);
  std::size_t j = 0;
  double p = 1.0;
  for (std::size_t k = 0; k < rows.size() && j < 3; ++k) {
    check.poll();
    p = p * (static_cast<double>(survivors(rows[k])) / static_cast<double>(at_risk(rows[k])));
    // The survival never rises, so each level's row is at or after the last.
    while (j < 3) {
      int side = LevelTest::double_sign(p, k, kQuarters[j]);
      if (side == 2) side = test.double_word_sign(k, kQuarters[j], check);
      if (side == 2) side = test.exact_sign(k, kQuarters[j], check);
      if (side > 0) break;
      out[j++] = k;
    }
  }
  return out;
}

}  // namespace qcore::survival
