#include "qcore/regression/separation.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/vexp.hpp"

namespace qcore::regression {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Work limits: rounds of column generation, pairs added per round and in all
// (a round is a pass over the units, a simplex iteration a pass over the
// pairs added).
constexpr int kRounds = 200;
constexpr std::size_t kPairsPerRound = 1024;
constexpr std::size_t kMaxPairs = 65536;
// Reduced costs and pivots of the simplex, on columns of unit length.
constexpr double kCostTol = 1e-11;
constexpr double kPivotTol = 1e-11;

// floor(log2(v)) for v >= 1
inline std::size_t floor_log2(std::size_t v) { return 63 - static_cast<std::size_t>(__builtin_clzll(v)); }

struct Extreme {
  double v;
  std::size_t p;
};

// What a trial direction b does to the pairs (event i, unit j at risk at its
// time), from one pass over the units: per event time the pair it violates
// most, where b.x_j - b.x_i exceeds the rounding of the risk scores, and the
// largest margin b.x_i - b.x_j over all pairs.
struct Scan {
  struct Pair {
    double violation;  // per unit length of x_i - x_j
    std::size_t event, unit;
  };
  std::vector<Pair> violated;
  double strict = -kInf;
  double tol = 0.0;  // the rounding of a difference of two risk scores
};

class Oracle {
 public:
  explicit Oracle(const RiskSets& rs) : rs_(rs), eta_(rs.n) {
    at_risk_runs(rs, lo_, hi_);
    for (std::size_t p = 0; p < rs.n; ++p) {
      if (lo_[p] >= hi_[p]) continue;
      double a = 0.0;
      for (std::size_t j = 0; j < rs.k; ++j) a += std::fabs(rs.X[j * rs.n + p]);
      x_abs_ = std::max(x_abs_, a);
    }
  }

  double x(std::size_t j, std::size_t p) const { return rs_.X[j * rs_.n + p]; }

  Scan scan(const std::vector<double>& b) {
    const std::size_t n = rs_.n, k = rs_.k, G = rs_.tv.size();
    double b_abs = 0.0;
    for (double v : b) b_abs = std::max(b_abs, std::fabs(v));
    for (std::size_t p = 0; p < n; ++p) {
      double v = 0.0;
      for (std::size_t j = 0; j < k; ++j) v += b[j] * x(j, p);
      eta_[p] = v;
    }
    Scan out;
    // each score carries about k roundings of its largest term
    out.tol = 64.0 * static_cast<double>(k) * kEps * b_abs * x_abs_;
    std::vector<Extreme> top(G), bottom(G);
    if (!rs_.entry) {
      // risk sets are prefixes of the sorted units
      Extreme hi{-kInf, 0}, lo{kInf, 0};
      std::size_t p = 0;
      for (std::size_t g = 0; g < G; ++g) {
        for (; p < rs_.stop_end[g]; ++p) {
          if (eta_[p] > hi.v) hi = {eta_[p], p};
          if (eta_[p] < lo.v) lo = {eta_[p], p};
        }
        top[g] = hi;
        bottom[g] = lo;
      }
    } else {
      // each unit's run of event times [lo, hi) is the union of two runs
      // of length 2^j (j = floor(log2(hi - lo))): the largest (smallest)
      // score of level j at both starts, pushed down level by level to
      // the single event times
      const std::size_t levels = floor_log2(G) + 1;
      std::vector<Extreme> up(levels * G, {-kInf, 0}), down(levels * G, {kInf, 0});
      for (std::size_t p = 0; p < n; ++p) {
        if (lo_[p] >= hi_[p]) continue;
        const std::size_t j = floor_log2(hi_[p] - lo_[p]);
        const Extreme e{eta_[p], p};
        for (std::size_t at : {lo_[p], hi_[p] - (std::size_t{1} << j)}) {
          Extreme& a = up[j * G + at];
          Extreme& b = down[j * G + at];
          if (e.v > a.v) a = e;
          if (e.v < b.v) b = e;
        }
      }
      for (std::size_t j = levels - 1; j >= 1; --j) {
        const std::size_t half = std::size_t{1} << (j - 1);
        for (std::size_t i = 0; i + (std::size_t{1} << j) <= G; ++i) {
          const Extreme a = up[j * G + i], b = down[j * G + i];
          for (std::size_t at : {i, i + half}) {
            if (a.v > up[(j - 1) * G + at].v) up[(j - 1) * G + at] = a;
            if (b.v < down[(j - 1) * G + at].v) down[(j - 1) * G + at] = b;
          }
        }
      }
      std::copy(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(G), top.begin());
      std::copy(down.begin(), down.begin() + static_cast<std::ptrdiff_t>(G), bottom.begin());
    }
    for (std::size_t g = 0; g < G; ++g) {
      Extreme weakest{kInf, 0}, strongest{-kInf, 0};
      for (std::size_t p = rs_.ev_begin[g]; p < rs_.ev_begin[g] + rs_.ev_count[g]; ++p) {
        if (eta_[p] < weakest.v) weakest = {eta_[p], p};
        if (eta_[p] > strongest.v) strongest = {eta_[p], p};
      }
      out.strict = std::max(out.strict, strongest.v - bottom[g].v);
      const double violation = top[g].v - weakest.v;
      if (!(violation > out.tol)) continue;
      double len = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        const double d = x(j, weakest.p) - x(j, top[g].p);
        len += d * d;
      }
      out.violated.push_back({violation / std::sqrt(len), weakest.p, top[g].p});
    }
    return out;
  }

 private:
  const RiskSets& rs_;
  std::vector<std::size_t> lo_, hi_;
  double x_abs_ = 0.0;
  std::vector<double> eta_;
};

// The dual programme: minimise the sum of mu+ and mu- subject to
//     - sum over the pairs r of lambda_r a_r + mu+ - mu- = u,
//     lambda, mu+, mu- >= 0,
// with a_r the pairs' differences x_i - x_j at unit length. Its optimal dual
// prices are the direction b of the primal programme: a pair's reduced cost
// is b.a_r (negative where b violates it), those of mu+-_i are 1 -+ b_i (the
// box). A revised simplex on an explicit k x k basis, from the basis of the
// mu columns that u's signs make feasible; Dantzig's rule, Bland's after a
// run of degenerate pivots.
class Master {
 public:
  explicit Master(std::vector<double> u) : k_(u.size()), u_(std::move(u)), basis_(k_), prices_(k_, 0.0) {
    for (std::size_t i = 0; i < k_; ++i) basis_[i] = u_[i] >= 0.0 ? 2 * i : 2 * i + 1;
  }

  // a pair's difference at unit length
  void add(const std::vector<double>& a) { pairs_.insert(pairs_.end(), a.begin(), a.end()); }

  // false where the simplex met a singular basis, an unbounded ray or its
  // iteration limit (rounding it cannot resolve)
  bool solve(InterruptCheck& interrupt) {
    const std::size_t np = pairs_.size() / k_, m = 2 * k_ + np;
    const Eigen::Map<const Eigen::MatrixXd> A(pairs_.data(), static_cast<Eigen::Index>(k_), static_cast<Eigen::Index>(np));
    Eigen::VectorXd reduced(static_cast<Eigen::Index>(np));
    const Eigen::Index K = static_cast<Eigen::Index>(k_);
    const Eigen::Map<const Eigen::VectorXd> u(u_.data(), K);
    std::vector<char> basic(m, 0);
    for (std::size_t j : basis_) basic[j] = 1;
    bool bland = false;
    int degenerate = 0;
    const std::size_t limit = 1000 + 20 * k_ + 4 * m;
    Eigen::MatrixXd B(K, K);
    Eigen::VectorXd cost(K), col(K);
    for (std::size_t iter = 0; iter < limit; ++iter) {
      interrupt.poll();
      for (std::size_t i = 0; i < k_; ++i) {
        column(basis_[i], col);
        B.col(static_cast<Eigen::Index>(i)) = col;
        cost(static_cast<Eigen::Index>(i)) = basis_[i] < 2 * k_ ? 1.0 : 0.0;
      }
      const Eigen::PartialPivLU<Eigen::MatrixXd> lu(B);
      if (!(lu.rcond() > 1e-14)) return false;
      const Eigen::VectorXd xb = lu.solve(u);
      const Eigen::VectorXd pi = lu.transpose().solve(cost);
      // pricing
      reduced.noalias() = A.transpose() * pi;
      std::size_t q = m;
      double best = -kCostTol;
      for (std::size_t j = 0; j < m; ++j) {
        if (basic[j]) continue;
        const double d = j < 2 * k_ ? 1.0 + (j % 2 ? 1.0 : -1.0) * pi(static_cast<Eigen::Index>(j / 2))
                                    : reduced(static_cast<Eigen::Index>(j - 2 * k_));
        if (d < best) {
          q = j;
          if (bland) break;
          best = d;
        }
      }
      if (q == m) {
        for (std::size_t i = 0; i < k_; ++i) prices_[i] = pi(static_cast<Eigen::Index>(i));
        value_ = cost.dot(xb);
        return true;
      }
      column(q, col);
      const Eigen::VectorXd dir = lu.solve(col);
      std::size_t leave = k_;
      double theta = kInf;
      for (std::size_t i = 0; i < k_; ++i) {
        const double di = dir(static_cast<Eigen::Index>(i));
        if (!(di > kPivotTol)) continue;
        const double t = std::max(xb(static_cast<Eigen::Index>(i)), 0.0) / di;
        if (t < theta || (t == theta && leave < k_ && basis_[i] < basis_[leave])) {
          theta = t;
          leave = i;
        }
      }
      if (leave == k_) return false;
      degenerate = theta <= 1e-14 ? degenerate + 1 : 0;
      if (degenerate > 50) bland = true;
      basic[basis_[leave]] = 0;
      basic[q] = 1;
      basis_[leave] = q;
    }
    return false;
  }

  const std::vector<double>& prices() const { return prices_; }
  // the optimal value: u.b, the primal's objective at b = prices()
  double value() const { return value_; }

 private:
  // column j: mu+_i (j = 2i), mu-_i (j = 2i + 1), then -a_r
  void column(std::size_t j, Eigen::VectorXd& out) const {
    if (j < 2 * k_) {
      out.setZero();
      out(static_cast<Eigen::Index>(j / 2)) = j % 2 ? -1.0 : 1.0;
      return;
    }
    const double* a = pairs_.data() + (j - 2 * k_) * k_;
    for (std::size_t i = 0; i < k_; ++i) out(static_cast<Eigen::Index>(i)) = -a[i];
  }

  std::size_t k_;
  std::vector<double> u_;
  std::vector<std::size_t> basis_;
  std::vector<double> pairs_;  // k per pair
  std::vector<double> prices_;
  double value_ = 0.0;
};

// The score at 0 (Breslow's): the sum over the events of x_i less the mean
// of x over its risk set, a sum over every pair (event i, unit j at risk)
// of (x_i - x_j) / |risk set| with positive weights. Plain running sums: the
// programme needs some combination of all pairs with positive weights, and
// rounding moves it by far less than any order of the events it reveals.
std::vector<double> score_at_zero(const RiskSets& rs) {
  const std::size_t n = rs.n, k = rs.k;
  std::vector<double> u(rs.event_x_sum), in(k, 0.0), out(k, 0.0);
  double n_in = 0.0, n_out = 0.0;
  std::size_t pa = 0, pb = 0;
  for (std::size_t g = 0; g < rs.tv.size(); ++g) {
    for (; pa < rs.stop_end[g]; ++pa) {
      n_in += 1.0;
      for (std::size_t j = 0; j < k; ++j) in[j] += rs.X[j * n + pa];
    }
    if (rs.entry)
      for (; pb < rs.start_end[g]; ++pb) {
        n_out += 1.0;
        for (std::size_t j = 0; j < k; ++j) out[j] += rs.X[j * n + rs.by_start[pb]];
      }
    const double m = static_cast<double>(rs.ev_count[g]) / (n_in - n_out);
    for (std::size_t j = 0; j < k; ++j) u[j] -= m * (in[j] - out[j]);
  }
  return u;
}

}  // namespace

SeparationTest separation(const RiskSets& rs) {
  const std::size_t k = rs.k;
  SeparationTest out;
  std::vector<double> u = score_at_zero(rs);
  double u_abs = 0.0;
  for (double v : u) u_abs = std::max(u_abs, std::fabs(v));
  if (!std::isfinite(u_abs)) return out;
  // a score of exactly 0 is itself a combination of every pair with positive
  // weights that adds up to 0: no direction can order the events
  if (u_abs == 0.0) {
    out.verdict = SeparationTest::Finite;
    return out;
  }
  for (double& v : u) v /= u_abs;
  Oracle oracle(rs);
  Master master(u);
  std::set<std::pair<std::size_t, std::size_t>> have;
  InterruptCheck interrupt{1};
  for (int round = 0; round < kRounds; ++round) {
    if (!master.solve(interrupt)) return out;
    // the programme over some of the pairs bounds that over all of them
    // from above: a value of 0 (to its rounding) leaves no direction
    if (!(master.value() > 64.0 * static_cast<double>(k) * kEps)) {
      out.verdict = SeparationTest::Finite;
      return out;
    }
    const std::vector<double>& b = master.prices();
    Scan scan = oracle.scan(b);
    // the most violated first (only as many as a round may add need an order)
    const auto by_violation = [](const Scan::Pair& a, const Scan::Pair& c) { return a.violation > c.violation; };
    if (scan.violated.size() > 2 * kPairsPerRound) {
      std::nth_element(scan.violated.begin(), scan.violated.begin() + 2 * kPairsPerRound, scan.violated.end(),
                       by_violation);
      scan.violated.resize(2 * kPairsPerRound);
    }
    std::sort(scan.violated.begin(), scan.violated.end(), by_violation);
    std::size_t added = 0;
    for (const Scan::Pair& pr : scan.violated) {
      // a pair already in the programme is held there to its own tolerance
      if (have.size() == kMaxPairs) return out;
      if (!have.insert({pr.event, pr.unit}).second) continue;
      std::vector<double> a(k);
      double len = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        a[j] = oracle.x(j, pr.event) - oracle.x(j, pr.unit);
        len += a[j] * a[j];
      }
      len = std::sqrt(len);
      for (double& v : a) v /= len;
      master.add(a);
      if (++added == kPairsPerRound) break;
    }
    if (added) continue;
    // no pair left to add: b is the programme's solution. At |b| = 1 with a
    // pair ordered strictly (beyond the rounding of the scores) the events
    // are separated; b = 0, or a b that orders no pair strictly (a direction
    // in which the likelihood is flat), leaves a finite maximum.
    double b_abs = 0.0;
    for (double v : b) b_abs = std::max(b_abs, std::fabs(v));
    out.verdict = SeparationTest::Finite;
    if (b_abs >= 0.5 && scan.strict > 1e3 * scan.tol) {
      out.verdict = SeparationTest::Separated;
      out.direction = b;
      for (double& v : out.direction) v /= b_abs;
    }
    return out;
  }
  return out;
}

}  // namespace qcore::regression
