#include "qcore/diagram/closed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/life/formulas.hpp"

namespace qcore::diagram {

PartialSums gamma_sums(const std::vector<double>& shapes, double theta, double t) {
  PartialSums out;
  double shape = 0.0;
  for (double k : shapes) {
    shape += k;
    if (!(t > 0.0)) {
      out.below.push_back(0.0);
      out.above.push_back(1.0);
      continue;
    }
    out.below.push_back(life::formula::gamma_cdf(shape, t, theta));
    out.above.push_back(life::formula::gamma_sf(shape, t, theta));
  }
  return out;
}

namespace {

// An upper triangular square matrix of order n, row by row.
struct Upper {
  std::size_t n;
  std::vector<double> a;
  explicit Upper(std::size_t order) : n(order), a(order * order, 0.0) {}
  double& operator()(std::size_t i, std::size_t j) { return a[i * n + j]; }
  double operator()(std::size_t i, std::size_t j) const { return a[i * n + j]; }
};

// x y of two upper triangular matrices with entries >= 0.
Upper product(const Upper& x, const Upper& y) {
  Upper z(x.n);
  for (std::size_t i = 0; i < x.n; ++i)
    for (std::size_t k = i; k < x.n; ++k) {
      const double v = x(i, k);
      if (v == 0.0) continue;
      for (std::size_t j = k; j < x.n; ++j) z(i, j) += v * y(k, j);
    }
  return z;
}

}  // namespace

PartialSums exponential_sums(const std::vector<double>& rates, double t) {
  const std::size_t m = rates.size();
  PartialSums out;
  if (!(t > 0.0)) {
    out.below.assign(m, 0.0);
    out.above.assign(m, 1.0);
    return out;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double top = 0.0;
  for (double r : rates) top = std::max(top, r);
  const double lt = top * t;
  if (!(lt <= kMostScaled) || m == 0) {
    out.below.assign(m, nan);
    out.above.assign(m, nan);
    return out;
  }
  // (G + L I) t / 2^s with L t / 2^s <= 1/2: every row sums to at most 1/2
  int s = 0;
  while (std::ldexp(lt, -s) > 0.5) ++s;
  const double step = std::ldexp(t, -s);
  const std::size_t n = m + 1;
  Upper a(n);
  for (std::size_t k = 0; k < m; ++k) {
    a(k, k) = (top - rates[k]) * step;
    a(k, k + 1) = rates[k] * step;
  }
  a(m, m) = top * step;
  // its exponential by the Taylor series: entry (i, j) starts at the power
  // j - i, and m + 30 terms leave a remainder below 2^-30 / 30! of it
  Upper e(n), term(n);
  for (std::size_t i = 0; i < n; ++i) e(i, i) = term(i, i) = 1.0;
  for (std::size_t p = 1; p <= m + 30; ++p) {
    term = product(term, a);
    const double inv = 1.0 / static_cast<double>(p);
    for (std::size_t i = 0; i < n * n; ++i) {
      term.a[i] *= inv;
      e.a[i] += term.a[i];
    }
  }
  // the squarings, each product kept within range by a power of two
  // (scale: the true matrix is e times 2^scale)
  double scale = 0.0;
  for (int q = 0; q < s; ++q) {
    e = product(e, e);
    scale *= 2.0;
    double big = 0.0;
    for (double v : e.a) big = std::max(big, v);
    if (big > 0x1p500) {
      const int b = std::ilogb(big);
      for (double& v : e.a) v = std::ldexp(v, -b);
      scale += b;
    }
  }
  // P(j units failed by t) = e^(-L t) 2^scale e(0, j), in logarithms where
  // the factor leaves the doubles
  const double log_factor = scale * std::log(2.0) - lt;
  const double factor = std::exp(log_factor);
  const bool plain = std::isfinite(factor) && factor >= std::numeric_limits<double>::min();
  std::vector<double> pj(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double v = e(0, j);
    pj[j] = plain ? v * factor : (v > 0.0 ? std::exp(std::log(v) + log_factor) : 0.0);
  }
  // P(S_k <= t): k or more failures; P(S_k > t): fewer than k
  out.below.assign(m, 0.0);
  out.above.assign(m, 0.0);
  double tail = pj[m];
  for (std::size_t k = m; k >= 1; --k) {
    out.below[k - 1] = std::min(1.0, tail);
    tail += pj[k - 1];
  }
  double head = 0.0;
  for (std::size_t k = 1; k <= m; ++k) {
    head += pj[k - 1];
    out.above[k - 1] = std::min(1.0, head);
  }
  return out;
}

double chain_from_sums(const ChainLink& lead, const std::vector<ChainLink>& links, const PartialSums& sums,
                       bool fails) {
  double through = 1.0;  // pass_1 ... pass_(k-1): unit k is switched in
  double total = 0.0;
  const std::size_t m = std::min(links.size(), sums.below.size());
  for (std::size_t k = 0; k < m && through > 0.0; ++k) {
    const ChainLink& after = links[k];
    // the last unit's failure ends the chain whatever its link says
    const double miss = k + 1 == m ? after.miss + after.pass : after.miss;
    total += fails ? through * miss * sums.below[k] : through * (after.keep + miss * sums.above[k]);
    through *= after.pass;
  }
  const double v = fails ? lead.miss + lead.pass * total : lead.keep + lead.pass * total;
  return std::isnan(v) ? v : std::min(1.0, std::max(0.0, v));
}

}  // namespace qcore::diagram
