#include "qcore/survival/turnbull.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/pymath.hpp"

namespace qcore::survival {

void check_units(const std::vector<double>& lefts, const std::vector<double>& rights) {
  for (std::size_t i = 0; i < lefts.size(); ++i) {
    // Written so that a NaN bound fails the test.
    if (!(lefts[i] >= 0.0) || !(rights[i] > lefts[i])) throw Refusal::unformatted("estimate.zandrik.need_l_r_on");
  }
}

TurnbullProblem::TurnbullProblem(const std::vector<double>& lefts, const std::vector<double>& rights) {
  build(lefts, rights, nullptr, lefts.size());
}

TurnbullProblem::TurnbullProblem(const std::vector<double>& lefts, const std::vector<double>& rights,
                                 const std::uint64_t* idx, std::size_t n) {
  build(lefts, rights, idx, n);
}

void TurnbullProblem::build(const std::vector<double>& lefts, const std::vector<double>& rights,
                            const std::uint64_t* idx, std::size_t n) {
  auto unit = [&](std::size_t k) { return idx ? static_cast<std::size_t>(idx[k]) : k; };
  std::vector<double> pts;
  pts.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = unit(k);
    pts.push_back(lefts[i]);
    if (std::isfinite(rights[i])) pts.push_back(rights[i]);
  }
  std::sort(pts.begin(), pts.end());
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  std::vector<char> is_right(pts.size(), 0);
  for (std::size_t k = 0; k < n; ++k) {
    const double r = rights[unit(k)];
    if (std::isfinite(r)) is_right[std::lower_bound(pts.begin(), pts.end(), r) - pts.begin()] = 1;
  }
  p_.clear();
  q_.clear();
  for (std::size_t k = 1; k < pts.size(); ++k) {
    if (is_right[k]) {
      p_.push_back(pts[k - 1]);
      q_.push_back(pts[k]);
    }
  }
  if (q_.empty()) throw Refusal::unformatted("estimate.zandrik.no_failure_information_every");
  const std::uint64_t m = q_.size();

  // Each unit as one key (lo, hi, censored), sorted so that equal units pool.
  std::vector<std::uint64_t> keys(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = unit(k);
    const double r = rights[i];
    const bool cens = !std::isfinite(r);
    const std::uint64_t lo = std::lower_bound(p_.begin(), p_.end(), lefts[i]) - p_.begin();
    const std::uint64_t hi = cens ? m : static_cast<std::uint64_t>(std::upper_bound(q_.begin(), q_.end(), r) - q_.begin());
    keys[k] = (lo << 33) | (hi << 1) | (cens ? 1u : 0u);
  }
  std::sort(keys.begin(), keys.end());
  lo_.clear();
  hi_.clear();
  cens_.clear();
  weight_.clear();
  for (std::size_t k = 0; k < n;) {
    std::size_t e = k;
    while (e < n && keys[e] == keys[k]) ++e;
    lo_.push_back(static_cast<std::uint32_t>(keys[k] >> 33));
    hi_.push_back(static_cast<std::uint32_t>((keys[k] >> 1) & 0xFFFFFFFFu));
    cens_.push_back((keys[k] & 1u) ? 1.0 : 0.0);
    weight_.push_back(static_cast<double>(e - k));
    k = e;
  }
  n_units_ = static_cast<double>(n);
}

namespace {

// A running sum kept as value + error (Knuth's two-sum), so that differences
// of two running sums keep the precision of the terms between them.
struct Compensated {
  double s = 0.0, c = 0.0;
  void add(double x) {
    const double t = s + x;
    const double bp = t - s;
    c += (s - (t - bp)) + (x - bp);
    s = t;
  }
};

// Below this share of the running total a difference of two running sums is
// recomputed term by term.
constexpr double kCancellation = 0x1p-30;

// Sum of w * ln(x) over positive normal x: single units (w = 1) multiply
// their mantissas and add their binary exponents, with one logarithm at the
// end; pooled units take their own logarithm. Equal to summing the logarithms
// up to rounding, at a fraction of the cost.
class LogSum {
 public:
  void add(double x, double w) {
    if (w != 1.0) {
      rest_ += w * std::log(x);
      return;
    }
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    exponent_ += static_cast<long long>((b >> 52) & 0x7FF) - 1022;
    b = (b & 0x800FFFFFFFFFFFFFull) | (1022ull << 52);  // mantissa in [0.5, 1)
    double mant;
    std::memcpy(&mant, &b, sizeof mant);
    product_ *= mant;
    if (++pending_ == 64) normalise();  // 64 factors of at least 0.5 stay normal
  }
  double value() {
    normalise();
    return std::log(product_) + static_cast<double>(exponent_) * 0.6931471805599453 + rest_;
  }

 private:
  void normalise() {
    int e = 0;
    product_ = std::frexp(product_, &e);
    exponent_ += e;
    pending_ = 0;
  }
  double product_ = 1.0, rest_ = 0.0;
  long long exponent_ = 0;
  int pending_ = 0;
};

}  // namespace

std::vector<TurnbullRow> TurnbullProblem::solve(double tol, long long max_iter, InterruptCheck& check) const {
  const std::size_t m = q_.size(), k_units = lo_.size();
  std::vector<double> s(m, 1.0 / static_cast<double>(m + 1));
  double tail = 1.0 / static_cast<double>(m + 1);
  // Every unit holds a run [lo, hi) of support intervals. Where the runs are
  // short the sums over them are taken term by term. Otherwise the masses
  // inside the units come from running sums of the masses, and the M-step's
  // sums over the units holding each interval from running sums of what each
  // unit adds at its first interval and takes away after its last: one pass
  // over the units and one over the intervals per iteration.
  std::size_t spans = 0;
  for (std::size_t k = 0; k < k_units; ++k) spans += hi_[k] - lo_[k];
  const bool by_runs = spans > 4 * (k_units + m);
  std::vector<double> run_s(m + 1), run_c(m + 1);
  auto prefix = [&](const std::vector<double>& v) {
    if (!by_runs) return;
    Compensated acc;
    run_s[0] = run_c[0] = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      acc.add(v[j]);
      run_s[j + 1] = acc.s;
      run_c[j + 1] = acc.c;
    }
  };
  auto mass_of = [&](const std::vector<double>& v, std::size_t k) {
    const std::uint32_t lo = lo_[k], hi = hi_[k];
    if (by_runs) {
      const double d = (run_s[hi] - run_s[lo]) + (run_c[hi] - run_c[lo]);
      if (d >= kCancellation * run_s[hi]) return d;
    }
    double sum = 0.0;
    for (std::uint32_t j = lo; j < hi; ++j) sum += v[j];
    return sum;
  };
  // d[k]: the mass inside pooled unit k, the E-step denominator.
  std::vector<double> d(k_units), d_new(k_units), s_new(m), gain(m);
  // share[k]: what unit k gives each interval it holds, weight / d.
  std::vector<double> share(k_units);
  auto gain_term_by_term = [&] {
    std::fill(gain.begin(), gain.end(), 0.0);
    for (std::size_t k = 0; k < k_units; ++k) {
      const double v = share[k];
      for (std::uint32_t j = lo_[k]; j < hi_[k]; ++j) gain[j] += v;
    }
  };
  std::vector<Compensated> enter(by_runs ? m + 1 : 0), leave(by_runs ? m + 1 : 0);
  if (max_iter > 0) {
    prefix(s);
    for (std::size_t k = 0; k < k_units; ++k) d[k] = mass_of(s, k) + cens_[k] * tail;
  }
  double ll_prev = -std::numeric_limits<double>::infinity();
  for (long long it = 0; it < max_iter; ++it) {
    // M-step: s_new_j = s_j * sum over units i containing j of 1/d_i, over n.
    for (std::size_t k = 0; k < k_units; ++k) {
      check.poll();
      if (d[k] <= 0.0) throw Refusal::unformatted("estimate.zandrik.a_unit_s_interval");
      share[k] = weight_[k] / d[k];
    }
    if (by_runs) {
      std::fill(enter.begin(), enter.end(), Compensated{});
      std::fill(leave.begin(), leave.end(), Compensated{});
      for (std::size_t k = 0; k < k_units; ++k) {
        enter[lo_[k]].add(share[k]);
        leave[hi_[k]].add(share[k]);
      }
      Compensated held;
      double entered = 0.0;
      bool sure = true;
      for (std::size_t j = 0; j < m; ++j) {
        held.add(enter[j].s);
        held.add(-leave[j].s);
        held.c += enter[j].c - leave[j].c;
        entered += enter[j].s;
        gain[j] = held.s + held.c;
        sure &= gain[j] >= kCancellation * entered;
      }
      // Units that left held so much more than those still present that a
      // difference is unsure: add each unit over its own run instead.
      if (!sure) gain_term_by_term();
    } else {
      gain_term_by_term();
    }
    double total = 0.0, delta = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      // A mass that has shrunk below the normal range is taken as 0: left
      // subnormal it would slow every later sum it enters many times over,
      // and no unit's mass depends on it (each keeps at least its count / n).
      const double v = s[j] * gain[j] / n_units_;
      s_new[j] = v < std::numeric_limits<double>::min() ? 0.0 : v;
      total += s_new[j];
      delta = std::max(delta, std::fabs(s_new[j] - s[j]));
    }
    const double tail_new = py::max(1.0 - total, 0.0);
    // The log-likelihood of the new masses; its per-unit sums are the next
    // iteration's denominators.
    prefix(s_new);
    LogSum log_sum;
    for (std::size_t k = 0; k < k_units; ++k) {
      d_new[k] = mass_of(s_new, k) + cens_[k] * tail_new;
      log_sum.add(py::max(d_new[k], 1e-300), weight_[k]);
    }
    const double ll = log_sum.value();
    if (ll + tol < ll_prev - 1e-9) throw LikelihoodDrop();
    s.swap(s_new);
    d.swap(d_new);
    tail = tail_new;
    ll_prev = ll;
    if (delta < tol) break;
  }
  std::vector<TurnbullRow> rows(m);
  double running = 1.0;
  for (std::size_t j = 0; j < m; ++j) {
    running -= s[j];
    rows[j] = {q_[j], py::max(running, 0.0), s[j]};
  }
  return rows;
}

double q7(const double* xs, std::size_t m, double q) {
  const double h = static_cast<double>(m - 1) * q;
  const double fl = std::floor(h);
  if (fl + 1.0 >= static_cast<double>(m)) return xs[m - 1];
  const std::size_t i = static_cast<std::size_t>(fl);
  return xs[i] + (h - fl) * (xs[i + 1] - xs[i]);
}

std::vector<double> survival_at(const std::vector<TurnbullRow>& rows, const std::vector<double>& ts) {
  // Both ascend, so the rows at or below a point are a growing prefix.
  std::vector<double> out(ts.size());
  double gone = 0.0;
  std::size_t r = 0;
  for (std::size_t k = 0; k < ts.size(); ++k) {
    while (r < rows.size() && rows[r].t_right <= ts[k]) gone += rows[r++].mass;
    out[k] = 1.0 - gone;
  }
  return out;
}

}  // namespace qcore::survival
