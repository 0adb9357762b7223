#include "qcore/regression/risk_sets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "qcore/errors.hpp"
#include "qcore/regression/weights_kernel.hpp"

namespace qcore::regression {

RiskSets make_risk_sets(const std::vector<double>& start, const std::vector<double>& stop,
                        const std::vector<unsigned char>& d, const double* X, std::size_t k) {
  RiskSets rs;
  const std::size_t n = rs.n = stop.size();
  rs.k = k;
  rs.entry = !start.empty();

  struct Key {
    double t;
    unsigned char ev;
    std::size_t i;
  };
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = {stop[i], d[i], i};
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.t != b.t) return a.t > b.t;
    if (a.ev != b.ev) return a.ev > b.ev;
    return a.i < b.i;
  });
  rs.unit.resize(n);
  rs.stop.resize(n);
  rs.event.resize(n);
  rs.X.resize(n * k);
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = keys[p].i;
    rs.unit[p] = i;
    rs.stop[p] = keys[p].t;
    rs.event[p] = keys[p].ev;
    for (std::size_t j = 0; j < k; ++j) rs.X[j * n + p] = X[i * k + j];
  }

  for (std::size_t p = 0; p < n;) {
    const double t = rs.stop[p];
    std::size_t q = p, m = 0;
    while (q < n && rs.stop[q] == t) {
      if (rs.event[q]) ++m;
      ++q;
    }
    if (m) {
      rs.tv.push_back(t);
      rs.ev_begin.push_back(p);
      rs.ev_count.push_back(m);
      rs.stop_end.push_back(q);
      rs.n_events += m;
    }
    p = q;
  }

  if (rs.entry) {
    rs.by_start.resize(n);
    std::iota(rs.by_start.begin(), rs.by_start.end(), std::size_t{0});
    std::vector<double> st(n);
    for (std::size_t p = 0; p < n; ++p) st[p] = start[rs.unit[p]];
    std::sort(rs.by_start.begin(), rs.by_start.end(), [&](std::size_t a, std::size_t b) {
      if (st[a] != st[b]) return st[a] > st[b];
      return a < b;
    });
    rs.start_end.resize(rs.tv.size());
    std::size_t c = 0;
    for (std::size_t g = 0; g < rs.tv.size(); ++g) {
      while (c < n && st[rs.by_start[c]] >= rs.tv[g]) ++c;
      rs.start_end[g] = c;
    }
    // no episode leaves before the last event time (every start at or
    // before the origin of the data): the risk sets are those of plain Cox
    if (rs.start_end.empty() || rs.start_end.back() == 0) {
      rs.entry = false;
      rs.by_start.clear();
      rs.start_end.clear();
    }
  }

  rs.efron_q.reserve(rs.n_events);
  for (std::size_t g = 0; g < rs.tv.size(); ++g) {
    const double m = static_cast<double>(rs.ev_count[g]);
    for (std::size_t r = 0; r < rs.ev_count[g]; ++r) rs.efron_q.push_back(static_cast<double>(r) / m);
  }

  set_covariates(rs, std::move(rs.X), k);
  return rs;
}

void set_covariates(RiskSets& rs, std::vector<double> X, std::size_t k) {
  const std::size_t n = rs.n;
  rs.X = std::move(X);
  rs.k = k;
  rs.event_x_sum.assign(k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    num::CompensatedSum s;
    const double* x = rs.X.data() + j * n;
    for (std::size_t g = 0; g < rs.tv.size(); ++g)
      for (std::size_t p = rs.ev_begin[g]; p < rs.ev_begin[g] + rs.ev_count[g]; ++p) s.add(x[p]);
    rs.event_x_sum[j] = s.value();
  }
}

namespace {

// Sum of a[lo..hi) with four accumulators (a short run: the order of a
// plain loop's rounding is of no consequence next to the compensated total).
inline double run_sum(const double* a, std::size_t lo, std::size_t hi) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t p = lo;
  for (; p + 4 <= hi; p += 4) {
    s0 += a[p];
    s1 += a[p + 1];
    s2 += a[p + 2];
    s3 += a[p + 3];
  }
  for (; p < hi; ++p) s0 += a[p];
  return (s0 + s1) + (s2 + s3);
}

[[noreturn]] void domain_error() { throw ValueError("math domain error"); }

// The smallest risk-set sum of plain weights a fit uses: its largest weight
// is then far above the subnormal range, so every weight that matters keeps
// its digits.
constexpr double kSmallestSum = 1e-280;
constexpr double kLargestSum = std::numeric_limits<double>::max();

// Calls f(node) for the nodes of a bottom-up tree over P leaves (P a power
// of 2; node v has children 2v and 2v + 1, leaf i is node P + i) that cover
// the leaves [l, r) between them: at most 2 log2 P nodes.
template <class F>
inline void for_each_cover(std::size_t l, std::size_t r, std::size_t P, F&& f) {
  for (l += P, r += P; l < r; l >>= 1, r >>= 1) {
    if (l & 1) f(l++);
    if (r & 1) f(--r);
  }
}

// partial_nll on weights shifted per risk set: finite wherever the linear
// predictors are.
double shifted_nll(const RiskSets& rs, const double* beta, const std::size_t* cols, std::size_t ncols, bool efron,
                   CoxWork& work) {
  const std::size_t n = rs.n, G = rs.tv.size();
  if (work.w.size() < n) work.w.resize(n);
  double* eta = work.w.data();
  for (std::size_t p = 0; p < n; ++p) {
    double v = 0.0;
    for (std::size_t c = 0; c < ncols; ++c) v += beta[c] * rs.X[cols[c] * n + p];
    if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
    eta[p] = v;
  }
  std::vector<double> shift, s0;
  shifted_risk_sums(rs, eta, shift, s0, nullptr);
  num::CompensatedSum ll;
  for (std::size_t c = 0; c < ncols; ++c) ll.add(beta[c] * rs.event_x_sum[cols[c]]);
  std::size_t ia = 0;
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t m = rs.ev_count[g], e0 = rs.ev_begin[g];
    ll.add(-static_cast<double>(m) * shift[g]);
    if (!efron || m == 1) {
      ll.add(-static_cast<double>(m) * std::log(s0[g]));
    } else {
      // the tied events are in their own risk set: each term is at most 1
      double tie = 0.0;
      for (std::size_t p = e0; p < e0 + m; ++p) tie += std::exp(eta[p] - shift[g]);
      for (std::size_t r = 0; r < m; ++r) ll.add(-std::log(s0[g] - rs.efron_q[ia + r] * tie));
    }
    ia += m;
  }
  return -ll.value();
}

}  // namespace

void at_risk_runs(const RiskSets& rs, std::vector<std::size_t>& lo, std::vector<std::size_t>& hi) {
  const std::size_t n = rs.n, G = rs.tv.size();
  lo.assign(n, G);
  hi.assign(n, G);
  // positions [stop_end[g - 1], stop_end[g]) enter the risk sets at g
  std::size_t p = 0;
  for (std::size_t g = 0; g < G; ++g)
    for (; p < rs.stop_end[g]; ++p) lo[p] = g;
  if (!rs.entry) return;
  // by_start[c] leaves from the first g with start_end[g] > c on
  std::size_t g = 0;
  for (std::size_t c = 0; c < n; ++c) {
    while (g < G && rs.start_end[g] <= c) ++g;
    hi[rs.by_start[c]] = g;
  }
}

void shifted_risk_sums(const RiskSets& rs, const double* eta, std::vector<double>& shift, std::vector<double>& s0,
                       std::vector<std::vector<double>>* s1) {
  const std::size_t n = rs.n, G = rs.tv.size(), k = s1 ? rs.k : 0;
  std::vector<std::size_t> lo, hi;
  at_risk_runs(rs, lo, hi);
  std::size_t P = 1;
  while (P < G) P <<= 1;
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> top(2 * P, kNone), sum(2 * P, 0.0), xsum(2 * P * k, 0.0);
  for (std::size_t p = 0; p < n; ++p)
    if (lo[p] < hi[p]) for_each_cover(lo[p], hi[p], P, [&](std::size_t v) { top[v] = std::max(top[v], eta[p]); });
  for (std::size_t p = 0; p < n; ++p)
    if (lo[p] < hi[p])
      for_each_cover(lo[p], hi[p], P, [&](std::size_t v) {
        const double e = std::exp(eta[p] - top[v]);
        sum[v] += e;
        for (std::size_t j = 0; j < k; ++j) xsum[v * k + j] += rs.X[j * n + p] * e;
      });
  shift.assign(G, kNone);
  s0.assign(G, 0.0);
  if (s1) s1->assign(k, std::vector<double>(G, 0.0));
  for (std::size_t g = 0; g < G; ++g) {
    double m = kNone;
    for (std::size_t v = P + g; v >= 1; v >>= 1) m = std::max(m, top[v]);
    shift[g] = m;
    for (std::size_t v = P + g; v >= 1; v >>= 1) {
      if (top[v] == kNone) continue;
      const double f = std::exp(top[v] - m);
      s0[g] += sum[v] * f;
      for (std::size_t j = 0; j < k; ++j) (*s1)[j][g] += xsum[v * k + j] * f;
    }
  }
}

double partial_nll(const RiskSets& rs, const double* beta, const std::size_t* cols, std::size_t ncols, bool efron,
                   CoxWork& work, OutOfRange out_of_range) {
  const std::size_t n = rs.n, G = rs.tv.size();
  if (work.w.size() < n) work.w.resize(n);
  double* w = work.w.data();
  risk_weights(rs.X.data(), n, beta, cols, ncols, w);
  num::CompensatedSum ll;
  for (std::size_t c = 0; c < ncols; ++c) ll.add(beta[c] * rs.event_x_sum[cols[c]]);

  // the risk-set sums, one per event time, in three tight passes: the sums
  // of the units entering at each event time, their running totals (with
  // the rounding errors carried), and for episodes the same for the leaving
  if (work.risk.size() < G) work.risk.resize(G);
  double* risk = work.risk.data();
  if (work.hi.size() < n) work.hi.resize(n);
  bool unresolved = false;
  if (!rs.entry) {
    // running totals in blocks of four: the block's own partial sums plus
    // the total before it, carried with its rounding error (no branches, so
    // event times a unit or two apart cost no mispredicted loop exits)
    double* P = work.hi.data();
    num::CompensatedSum carry;
    std::size_t p = 0;
    for (; p + 4 <= n; p += 4) {
      const double a0 = w[p], a1 = a0 + w[p + 1], a2 = a1 + w[p + 2], a3 = a2 + w[p + 3];
      P[p] = carry.s + (carry.c + a0);
      P[p + 1] = carry.s + (carry.c + a1);
      P[p + 2] = carry.s + (carry.c + a2);
      P[p + 3] = carry.s + (carry.c + a3);
      carry.add(a3);
    }
    for (; p < n; ++p) {
      carry.add(w[p]);
      P[p] = carry.value();
    }
    for (std::size_t g = 0; g < G; ++g) risk[g] = P[rs.stop_end[g] - 1];
  } else {
    // every unit entering (by stop) and leaving (by start) as exact running
    // totals (value and rounding error), so that the difference keeps its
    // digits however the weights of those that left compare with the rest
    if (work.lo.size() < n) work.lo.resize(n);
    if (work.bhi.size() < n) work.bhi.resize(n);
    if (work.blo.size() < n) work.blo.resize(n);
    double *ah = work.hi.data(), *al = work.lo.data(), *bh = work.bhi.data(), *bl = work.blo.data();
    num::CompensatedSum A, B;
    const std::size_t* by_start = rs.by_start.data();
    for (std::size_t p = 0; p < n; ++p) {
      A.add(w[p]);
      B.add(w[by_start[p]]);
      ah[p] = A.s;
      al[p] = A.c;
      bh[p] = B.s;
      bl[p] = B.c;
    }
    for (std::size_t g = 0; g < G; ++g) {
      num::CompensatedSum a{ah[rs.stop_end[g] - 1], al[rs.stop_end[g] - 1]}, b;
      if (rs.start_end[g]) b = {bh[rs.start_end[g] - 1], bl[rs.start_end[g] - 1]};
      risk[g] = a.minus(b);
      // outside the range of plain weights (below), or the episodes that
      // left outweigh those at risk by more than the running totals' digits
      // (about 2^-106 of the total) can resolve
      unresolved |= !(risk[g] >= kSmallestSum && risk[g] <= kLargestSum && risk[g] >= 0x1p-80 * a.s);
    }
  }
  // fits: a risk-set sum beyond the double range, or so small that its
  // weights lose their digits, is computed on shifted weights (without
  // start times the sums grow with g: the first and the last bound them)
  if (!rs.entry && G) unresolved = !(risk[0] >= kSmallestSum && risk[G - 1] <= kLargestSum);
  if (unresolved && out_of_range == OutOfRange::Shift) return shifted_nll(rs, beta, cols, ncols, efron, work);
  if (unresolved && out_of_range == OutOfRange::Bound) return std::numeric_limits<double>::infinity();

  // the arguments of the logarithms: one per event (Efron) or per event time
  const std::size_t na = efron ? rs.n_events : G;
  double* args = risk;
  if (efron) {
    if (work.args.size() < na) work.args.resize(na);
    args = work.args.data();
    std::size_t ia = 0;
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t m = rs.ev_count[g], e0 = rs.ev_begin[g];
      if (m == 1) {
        args[ia] = risk[g] - 0.0 * w[e0];
      } else if (m < 16) {
        const double tie = run_sum(w, e0, e0 + m), rg = risk[g];
        const double* q = rs.efron_q.data() + ia;
        for (std::size_t r = 0; r < m; ++r) args[ia + r] = rg - q[r] * tie;
      } else {
        efron_args(risk[g], run_sum(w, e0, e0 + m), rs.efron_q.data() + ia, m, args + ia);
      }
      ia += m;
      // the arguments fall with r: the last is the smallest
      if (args[ia - 1] <= 0.0) {
        if (out_of_range == OutOfRange::Raise) domain_error();
        if (out_of_range == OutOfRange::Shift) return shifted_nll(rs, beta, cols, ncols, efron, work);
        return std::numeric_limits<double>::infinity();
      }
    }
  } else {
    for (std::size_t g = 0; g < G; ++g)
      if (risk[g] <= 0.0) {
        if (out_of_range == OutOfRange::Raise) domain_error();
        return std::numeric_limits<double>::infinity();
      }
  }
  if (efron) {
    ll.add(-log_sum(args, na, work.terms, work.logs));
  } else {
    if (work.logs.size() < na) work.logs.resize(na);
    num::log_array(args, work.logs.data(), na);
    num::CompensatedSum s;
    for (std::size_t g = 0; g < G; ++g) s.add(static_cast<double>(rs.ev_count[g]) * work.logs[g]);
    ll.add(-s.value());
  }
  return -ll.value();
}

bool risk_sums(const RiskSets& rs, const std::vector<double>& w, std::vector<double>& s0,
               std::vector<std::vector<double>>* s1) {
  const std::size_t n = rs.n, G = rs.tv.size(), k = rs.k;
  s0.assign(G, 0.0);
  if (s1) s1->assign(k, std::vector<double>(G, 0.0));
  num::CompensatedSum A, B;
  std::vector<num::CompensatedSum> A1(s1 ? k : 0), B1(s1 ? k : 0);
  std::size_t pa = 0, pb = 0;
  bool resolved = true;
  for (std::size_t g = 0; g < G; ++g) {
    for (; pa < rs.stop_end[g]; ++pa) {
      A.add(w[pa]);
      for (std::size_t j = 0; j < A1.size(); ++j) A1[j].add(rs.X[j * n + pa] * w[pa]);
    }
    if (rs.entry)
      for (; pb < rs.start_end[g]; ++pb) {
        const std::size_t p = rs.by_start[pb];
        B.add(w[p]);
        for (std::size_t j = 0; j < B1.size(); ++j) B1[j].add(rs.X[j * n + p] * w[p]);
      }
    s0[g] = A.minus(B);
    for (std::size_t j = 0; j < A1.size(); ++j) (*s1)[j][g] = A1[j].minus(B1[j]);
    resolved &= s0[g] >= kSmallestSum && s0[g] <= kLargestSum && s0[g] >= 0x1p-80 * A.s;
  }
  return resolved;
}

}  // namespace qcore::regression
