#include "qcore/markov/chain.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "qcore/interrupt.hpp"

namespace qcore::markov {
namespace {

using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows per panel of a product: a panel of a 1000-state product is about
// 10^8 flops, well under 0.1 s.
constexpr Eigen::Index kPanel = 48;

// c = a * b in panels of rows, polling between them.
void product(const Mat& a, const Mat& b, Mat& c, InterruptCheck& interrupt) {
  const Eigen::Index n = a.rows();
  c.resize(n, b.cols());
  for (Eigen::Index r = 0; r < n; r += kPanel) {
    interrupt.poll();
    const Eigen::Index m = std::min(kPanel, n - r);
    c.middleRows(r, m).noalias() = a.middleRows(r, m) * b;
  }
}

// Subnormal numbers flushed to zero while it lives (and read as zero). The
// powers of a sparse generator hold entries that decay towards 1e-308 and
// below, and products of subnormal numbers run tens of times slower: a
// 500-state birth-death chain took 15 s instead of 1 s. Probabilities below
// 2.2e-308 mean nothing here. The thread's previous mode is restored.
class FlushSubnormals {
 public:
#if defined(__SSE2__)
  FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~FlushSubnormals() { _mm_setcsr(saved_); }

 private:
  unsigned int saved_;
#endif
};

// The fewest transitions from state 0 to the states it reaches: the
// largest, by a breadth-first search over the entries above 0 off the
// diagonal.
Eigen::Index hops_from_start(const Mat& a) {
  const Eigen::Index n = a.rows();
  std::vector<Eigen::Index> dist(static_cast<std::size_t>(n), -1), queue{0};
  dist[0] = 0;
  Eigen::Index most = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Eigen::Index i = queue[head];
    for (Eigen::Index j = 0; j < n; ++j)
      if (j != i && a(i, j) > 0.0 && dist[j] < 0) {
        dist[j] = dist[i] + 1;
        most = std::max(most, dist[j]);
        queue.push_back(j);
      }
  }
  return most;
}

// The series of the exponential, e^(span P) up to the factor e^-span, is
// taken to degree kDegree on a step of at most kStep transitions of the
// fastest state, whose terms past that degree weigh at most
// kStep^25 / 25! = 2e-33 of the whole; its kGroup x kGroup terms are
// summed in groups of kGroup.
constexpr int kGroup = 5;
constexpr int kDegree = kGroup * kGroup - 1;
constexpr double kStep = 0.5;

// The generator Q over its largest exit rate lam, as the stochastic matrix
// P = I + Q / lam (all entries at least 0: no exit rate passes lam), with the
// fewest transitions d from state 0 to the farthest state it reaches.
struct Uniformized {
  double lam = 0.0;
  Mat p;
  Eigen::Index d = 0;
  explicit Uniformized(const Mat& qm) {
    const Eigen::Index n = qm.rows();
    for (Eigen::Index i = 0; i < n; ++i) lam = std::max(lam, -qm(i, i));
    p = lam > 0.0 ? Mat(qm / lam) : qm;
    for (Eigen::Index i = 0; i < n; ++i) p(i, i) += 1.0;
    d = hops_from_start(p);
  }
  // The first row of expm(Q t), t >= 0 with lam t finite.
  std::vector<double> first_row(double t, InterruptCheck& interrupt, int* squarings) const;
};

// The first row of expm(Q t) = expm((P - I) span), span = lam t. Every entry
// keeps its relative digits, however small (a state reached by a rare
// failure at the start of a mission, 1e-20 beside 1): expm((P - I) span) =
// e^-span sum_k span^k P^k / k! (uniformization), and every step below adds and multiplies numbers at or
// above 0; nothing is subtracted, so no entry is left an error near the
// rounding of the largest, nor below 0, as a Pade approximant leaves it.
// Up to kStep the row is summed term by term, as far as the terms still add
// to some entry, and divided by its sum. Beyond it the matrix exponential of
// a step span / 2^s is summed to kDegree (Paterson and Stockmeyer's
// grouping) and squared s times, with s large enough that a state d
// transitions away needs at most kDegree / 8 of them per step. Each row is
// brought back to sum 1 before each squaring (a rounding error in a row's
// sum doubles with every squaring: 48 squarings once left rows summing to
// 1.02); all squarings but the last act on the whole matrix, the last gives
// only the first row. *squarings is set to s.
std::vector<double> Uniformized::first_row(double t, InterruptCheck& interrupt, int* squarings) const {
  using Index = Eigen::Index;
  const Index n = p.rows();
  const double span = lam * t;
  std::vector<double> out(static_cast<std::size_t>(n), 0.0);
  *squarings = 0;
  if (!(span > 0.0) || d == 0) {  // no time, or nothing to leave state 0 for
    out[0] = 1.0;
    return out;
  }
  if (span <= kStep) {
    Eigen::RowVectorXd term = Eigen::RowVectorXd::Zero(n), sum(n), next(n);
    term(0) = 1.0;
    sum = term;
    // Past d terms every state reached has its first; the terms fall as
    // span^k / k!, so a few dozen more settle every entry but those that
    // the floats barely hold.
    for (Index k = 1; k <= d + 200; ++k) {
      next.noalias() = term * p;
      term = next * (span / static_cast<double>(k));
      bool settled = true;
      for (Index j = 0; j < n; ++j) {
        sum(j) += term(j);
        settled = settled && term(j) <= 0x1p-60 * sum(j);
      }
      if (settled) break;
      interrupt.poll();
    }
    // the factor e^-span, as the row's own sum (which the terms' rounding
    // and the series' end leave a little off e^span)
    const double total = sum.sum();
    for (Index j = 0; j < n; ++j) out[j] = sum(j) / total;
    return out;
  }
  int s = std::max(0, static_cast<int>(std::ceil(std::log2(span) - std::log2(kStep))));
  while (std::ldexp(static_cast<double>(kDegree), s) < 8.0 * static_cast<double>(d)) ++s;
  const Mat b = p * std::ldexp(span, -s);
  // sum over k <= kDegree of b^k / k! as sum over j < kGroup of
  // C_j (b^kGroup)^j, C_j = sum over i < kGroup of b^i / (kGroup j + i)!, by
  // Horner's rule in b^kGroup
  std::vector<Mat> pw{Mat::Identity(n, n), b};
  for (int i = 2; i <= kGroup; ++i) {
    Mat next;
    product(pw.back(), b, next, interrupt);
    pw.push_back(std::move(next));
  }
  double inv_fact[kDegree + 1];
  inv_fact[0] = 1.0;
  for (int k = 1; k <= kDegree; ++k) inv_fact[k] = inv_fact[k - 1] / k;
  auto group = [&](int j) {
    Mat c = inv_fact[kGroup * j] * pw[0];
    for (int i = 1; i < kGroup; ++i) c += inv_fact[kGroup * j + i] * pw[i];
    return c;
  };
  Mat r = group(kGroup - 1), next;
  for (int j = kGroup - 2; j >= 0; --j) {
    product(r, pw[kGroup], next, interrupt);
    r = next + group(j);
  }
  *squarings = s;
  for (int i = 0; i < s; ++i) {
    interrupt.poll();
    const Eigen::VectorXd sums = r.rowwise().sum();
    for (Index k = 0; k < n; ++k) r.row(k) /= sums(k);
    if (i + 1 < s) {
      product(r, r, next, interrupt);
      r.swap(next);
    } else {
      const Eigen::RowVectorXd row = r.row(0) * r;
      r.row(0) = row;
    }
  }
  const double total = r.row(0).sum();
  for (Index i = 0; i < n; ++i) out[i] = r(0, i) / total;
  return out;
}

// The stationary vector of the irreducible chain on `members` (ascending
// states of q, rates read off the diagonal only) by the state reduction of
// Grassmann, Taksar and Heyman. The last state is folded into the others:
// the rate from i to j gains the rate of going i -> k -> j, 1 - P_kk taken
// as the sum of k's rates to the states kept; and so on down to the first
// state, whose probability is then set to 1, each later one following from
// the flows into it over its rate back down. Every step adds, multiplies
// and divides numbers at or above 0 and nothing is subtracted, so each
// probability keeps its relative digits however small it is (the all-down
// state of a redundant group, 1e-18 next to 1), where a solve of pi Q = 0
// leaves every entry an error near the rounding of the largest one. The
// rates are scaled by a power of two (exactly) so that the largest exit rate
// lies in [1, 2); the vector is kept in range by powers of two as well.
std::vector<double> stationary(const Mat& q, const std::vector<Eigen::Index>& members, InterruptCheck& interrupt) {
  using Index = Eigen::Index;
  const Index m = static_cast<Index>(members.size());
  Mat a(m, m);
  double lam = 0.0;
  for (Index r = 0; r < m; ++r) {
    double exit = 0.0;
    for (Index c = 0; c < m; ++c) {
      a(r, c) = r == c ? 0.0 : q(members[r], members[c]);
      exit += a(r, c);
    }
    lam = std::max(lam, exit);
  }
  if (lam > 0.0) {  // entry by entry: 2^-1023 itself would be a subnormal factor, read as 0
    const int e = std::ilogb(lam);
    a = a.unaryExpr([e](double v) { return std::ldexp(v, -e); });
  }
  // down[k]: the rate from k to the states before it, in the chain folded
  // onto states 0 .. k
  std::vector<double> down(static_cast<std::size_t>(m), 0.0);
  Eigen::RowVectorXd step(m);
  for (Index k = m - 1; k > 0; --k) {
    const double out = a.row(k).head(k).sum();
    down[k] = out;
    if (out > 0.0) {  // else underflowed: nothing that floats hold passes through k
      step.head(k) = a.row(k).head(k) / out;
      for (Index i = 0; i < k; ++i) {
        const double into = a(i, k);
        if (into > 0.0) a.row(i).head(k) += into * step.head(k);
      }
    }
    interrupt.poll();
  }
  std::vector<double> pi(static_cast<std::size_t>(m), 0.0);
  pi[0] = 1.0;
  for (Index k = 1; k < m; ++k) {
    double in = 0.0;
    for (Index i = 0; i < k; ++i) in += pi[i] * a(i, k);
    if (!(down[k] > 0.0)) {
      // Its way back down underflowed: k outweighs every state before it
      // beyond what floats hold, unless the flow into it underflowed too.
      if (in > 0.0) {
        std::fill(pi.begin(), pi.begin() + k, 0.0);
        pi[k] = 1.0;
      }
      continue;
    }
    // pi_k near 2^e: past 2^64 the vector is scaled back to pi_k near 1,
    // exactly, and whatever falls below the floats then is 0 beside it.
    const int e = in > 0.0 ? std::ilogb(in) - std::ilogb(down[k]) : 0;
    if (e > 64) {
      for (Index i = 0; i < k; ++i) pi[i] = std::ldexp(pi[i], -e);
      in = std::ldexp(in, -e);
    }
    pi[k] = in / down[k];
  }
  double total = 0.0;
  for (double p : pi) total += p;
  for (double& p : pi) p /= total;
  return pi;
}

}  // namespace

Classes classes_from_start(const std::vector<double>& q, std::size_t n_states) {
  using Index = Eigen::Index;
  const Index n = static_cast<Index>(n_states);
  InterruptCheck interrupt;
  // The arrows: i -> j wherever the rate is above 0.
  std::vector<std::vector<Index>> next(n_states);
  for (Index i = 0; i < n; ++i) {
    for (Index j = 0; j < n; ++j)
      if (j != i && q[i * n + j] > 0.0) next[i].push_back(j);
    interrupt.poll();
  }
  // Strongly connected components of the states reached from state 0
  // (Tarjan's algorithm with an explicit stack). Components are completed
  // sinks first; a component is closed when no arrow leaves it.
  std::vector<Index> index(n_states, -1), low(n_states, 0), comp(n_states, -1);
  std::vector<char> on_stack(n_states, 0);
  std::vector<Index> stack;
  std::vector<std::pair<Index, std::size_t>> frames{{0, 0}};
  std::vector<std::vector<Index>> comps;
  Index counter = 0;
  index[0] = low[0] = counter++;
  stack.push_back(0);
  on_stack[0] = 1;
  while (!frames.empty()) {
    auto& [v, e] = frames.back();
    if (e < next[v].size()) {
      const Index w = next[v][e++];
      if (index[w] < 0) {
        index[w] = low[w] = counter++;
        stack.push_back(w);
        on_stack[w] = 1;
        frames.push_back({w, 0});
      } else if (on_stack[w]) {
        low[v] = std::min(low[v], index[w]);
      }
      continue;
    }
    const Index done = v;
    frames.pop_back();
    if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
    if (low[done] == index[done]) {
      std::vector<Index> members;
      Index w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = 0;
        comp[w] = static_cast<Index>(comps.size());
        members.push_back(w);
      } while (w != done);
      std::sort(members.begin(), members.end());
      comps.push_back(std::move(members));
    }
    interrupt.poll();
  }

  Classes out;
  if (comps.size() == 1 && static_cast<Index>(comps[0].size()) == n) {  // irreducible
    out.closed = comps;
    out.weight = {1.0};
    return out;
  }
  std::vector<Index> class_of(n_states, -1);  // closed class of a state, or -1
  std::vector<Index> transient;
  for (const std::vector<Index>& members : comps) {
    bool closed = true;
    for (Index v : members)
      for (Index w : next[v]) closed = closed && comp[w] == comp[v];
    if (closed) {
      for (Index v : members) class_of[v] = static_cast<Index>(out.closed.size());
      out.closed.push_back(members);
    } else {
      transient.insert(transient.end(), members.begin(), members.end());
    }
  }
  const Index nc = static_cast<Index>(out.closed.size());
  out.weight.assign(static_cast<std::size_t>(nc), 0.0);
  if (class_of[0] >= 0) {  // the start lies in a closed class
    out.weight[class_of[0]] = 1.0;
    return out;
  }
  if (nc == 1) {  // one closed class reached: the chain ends there
    out.weight[0] = 1.0;
    return out;
  }
  // Absorption probabilities on the jump chain (each row's rates over its
  // exit rate), by eliminating the transient states other than the start
  // one by one (the state reduction of Grassmann, Taksar and Heyman): the
  // paths through state k are folded into the rows that lead to it, with
  // 1 - P_kk taken as the sum of k's other entries. Every entry stays at or
  // above 0 and nothing is subtracted, so rates many orders apart (a state
  // that is left almost surely for another transient state) lose no digits,
  // where solving (I - P_TT) H = P_TC would. The start's row is then its
  // return to itself and its entries into the classes: their shares are the
  // absorption probabilities.
  std::sort(transient.begin(), transient.end());
  const Index nt = static_cast<Index>(transient.size());
  std::vector<Index> pos(n_states, -1);
  for (Index r = 0; r < nt; ++r) pos[transient[r]] = r;
  Mat p = Mat::Zero(nt, nt + nc);  // columns: the transient states, then the classes
  for (Index r = 0; r < nt; ++r) {
    const Index v = transient[r];
    double exit = 0.0;
    for (Index w : next[v]) exit += q[v * n + w];
    for (Index w : next[v]) p(r, pos[w] >= 0 ? pos[w] : nt + class_of[w]) += q[v * n + w] / exit;
  }
  const Index start = pos[0];
  std::vector<char> gone(static_cast<std::size_t>(nt), 0);
  for (Index k = 0; k < nt; ++k) {
    if (k == start) continue;
    double leave = 0.0;  // 1 - P_kk, as the sum of k's other entries
    for (Index j = 0; j < nt + nc; ++j)
      if (j != k) leave += p(k, j);
    // above 0 for a transient state, unless its entries underflowed: then
    // the paths through it carry nothing that floats can hold
    if (!(leave > 0.0)) continue;
    gone[k] = 1;
    for (Index i = 0; i < nt; ++i) {
      if (i == k || gone[i] || !(p(i, k) > 0.0)) continue;
      const double f = p(i, k) / leave;
      for (Index j = 0; j < nt + nc; ++j)
        if (j != k) p(i, j) += f * p(k, j);
      p(i, k) = 0.0;
    }
    interrupt.poll();
  }
  double total = 0.0;
  for (Index c = 0; c < nc; ++c) {
    out.weight[c] = p(start, nt + c);
    total += out.weight[c];
  }
  for (double& w : out.weight) w /= total;
  return out;
}

ChainSolution solve_chain(const std::vector<double>& q, std::size_t n_states, double t) {
  // The classes are read from the rates as given, before subnormal numbers
  // are flushed: any positive rate is an arrow.
  const Classes classes = classes_from_start(q, n_states);
  const FlushSubnormals flush;
  // polled once per panel of a product (milliseconds each): the clock is
  // read at every poll
  InterruptCheck interrupt(1);
  const Eigen::Index n = static_cast<Eigen::Index>(n_states);
  const Mat qm = Eigen::Map<const Mat>(q.data(), n, n);
  ChainSolution out;

  // Steady state: the limit of the state probabilities from state 0, each
  // closed class's stationary vector weighted by the chance of ending there
  // (an irreducible chain is one class holding every state, of weight 1).
  interrupt.poll();
  out.pi.assign(n_states, 0.0);
  for (std::size_t c = 0; c < classes.closed.size(); ++c) {
    const std::vector<Eigen::Index>& members = classes.closed[c];
    const std::vector<double> pi = stationary(qm, members, interrupt);
    for (std::size_t r = 0; r < members.size(); ++r) out.pi[members[r]] = classes.weight[c] * pi[r];
  }

  // lam t is finite, checked by the caller.
  out.p_t = Uniformized(qm).first_row(t, interrupt, &out.squarings);
  return out;
}

double up_probability(const std::vector<double>& p, const std::vector<char>& up) {
  double in = 0.0, out = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) (up[i] ? in : out) += p[i];
  return in <= out ? in : 1.0 - out;
}

std::vector<std::vector<double>> transient_rows(const std::vector<double>& q, std::size_t n_states,
                                                const std::vector<double>& times) {
  const FlushSubnormals flush;
  InterruptCheck interrupt(1);
  const Eigen::Index n = static_cast<Eigen::Index>(n_states);
  const Mat qm = Eigen::Map<const Mat>(q.data(), n, n);
  const Uniformized u(qm);
  std::vector<std::vector<double>> out;
  out.reserve(times.size());
  int squarings = 0;
  for (double t : times) {
    interrupt.poll();
    out.push_back(u.first_row(t, interrupt, &squarings));
  }
  return out;
}

}  // namespace qcore::markov
