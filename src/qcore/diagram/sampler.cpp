#include "qcore/diagram/sampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "qcore/diagram/standby.hpp"
#include "qcore/life/formulas.hpp"
#include "qcore/numerics/special.hpp"

namespace qcore::diagram {

namespace {

using life::Kind;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Safety factor of every margin over the rounding error estimated for the
// law's formula near the crossing.
constexpr double kSafety = 8.0;
// scipy's regularized incomplete gamma is accurate to about 1e-14 relative
// at worst (its series, continued fraction and uniform asymptotic expansion
// stop at machine precision); its margin is taken 20 times wider.
constexpr double kGammaRel = 256.0;
// The banded routes ask no age above 2^41 (their upper bound stops at 2^40; a
// life beyond it takes the plain route), and none below 2^-82 (80 halvings of
// [0, 1] at least).
constexpr double kBeyond = 2199023255552.0;
constexpr double kLeast = 0x1p-82;

void visit_pure(const Tree& tree, int i, std::vector<signed char>& state, bool& pure) {
  if (!pure) return;
  if (i < 0) return;
  auto& st = state[static_cast<std::size_t>(i)];
  if (st) return;
  st = 1;
  const Node& n = tree.nodes[static_cast<std::size_t>(i)];
  switch (n.op) {
    case Op::Foreign:
    case Op::Error: pure = false; return;
    case Op::Const:
    case Op::Law:
    case Op::Life: return;
    case Op::Truncated: visit_pure(tree, n.a, state, pure); return;
    case Op::Block: visit_pure(tree, n.a, state, pure); return;
    case Op::Standby: {
      const StandbyGroup& g = tree.groups[static_cast<std::size_t>(n.ext)];
      if (g.exp_error || g.kinks_error) pure = false;
      for (int l : g.laws) visit_pure(tree, l, state, pure);
      for (int l : g.draw) visit_pure(tree, l, state, pure);
      return;
    }
    default:
      for (int k : n.kids) visit_pure(tree, k, state, pure);
  }
}

bool finite(double x) { return std::isfinite(x); }

// 2^k for a normal power of two.
double pow2(int k) {
  const std::uint64_t bits = static_cast<std::uint64_t>(k + 1023) << 52;
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Whether a law's parameters lie in its family's domain: there it never
// raises at an age above 0, answers within [0, 1] and does not rise with age.
bool in_domain(const life::Law& L) {
  const auto& p = L.p;
  auto pos = [](double x) { return x > 0.0 && finite(x); };
  switch (L.kind) {
    case Kind::Exponential: return pos(p[0]);
    case Kind::Weibull: return pos(p[0]) && pos(p[1]);
    case Kind::Lindhove: return pos(p[0]) && pos(p[1]) && finite(p[2]);
    case Kind::Gamma: return pos(p[0]) && pos(p[1]);
    case Kind::Lognormal:
    case Kind::Loglogistic:
    case Kind::Sev:
    case Kind::Logistic: return finite(p[0]) && pos(p[1]);
    case Kind::Nonconst: {
      const double a = p[0], b = p[1], c = p[2], ts = p[3];
      // a survivor polynomial from 1 at age 0 that does not rise before
      // t_stop
      return finite(a) && finite(b) && pos(c) && pos(ts) && b <= 0.0 && 2.0 * a * ts + b <= 0.0;
    }
  }
  return false;
}

// Where a law crosses a target: the age t, |R'| there and the margin (in
// reliability) that the formula's rounding stays well inside near t.
struct Crossing {
  double t = 0.0, slope = 0.0, margin = 0.0;
};

// The crossing of a law in its domain (no exception; a guess that overflows
// is simply infinite).
Crossing law_crossing(const life::Law& L, double T) {
  const auto& p = L.p;
  Crossing c;
  switch (L.kind) {
    case Kind::Exponential: {
      const double x = -std::log(T);
      c.t = x / p[0];
      c.slope = p[0] * T;
      c.margin = kSafety * kEps * T * (2.0 + x);
      break;
    }
    case Kind::Weibull: {
      const double beta = p[0], eta = p[1], x = -std::log(T);
      c.t = eta * std::pow(x, 1.0 / beta);
      c.slope = T * beta * x / c.t;
      c.margin = kSafety * kEps * T * (2.0 + x * (2.0 + beta));
      break;
    }
    case Kind::Lindhove: {
      const double beta = p[0], eta = p[1], gamma = p[2], x = -std::log(T);
      const double d = eta * std::pow(x, 1.0 / beta);
      c.t = gamma + d;
      c.slope = T * beta * x / d;
      c.margin = kSafety * kEps * T * (2.0 + x * (2.0 + 2.0 * beta));
      break;
    }
    case Kind::Gamma: {
      const double k = p[0], theta = p[1];
      const double x = sf::gammainccinv(k, T);
      c.t = theta * x;
      const double f = std::exp((k - 1.0) * std::log(x) - x - sf::gammaln(k)) / theta;
      c.slope = f;
      const double th = c.t * f / T;
      // (where the function is 1 - P, at x below about k, Q is at least
      // about a third, so its absolute error of an ulp is within the
      // relative allowance)
      c.margin = kSafety * kEps * T * (2.0 + th + kGammaRel);
      break;
    }
    case Kind::Lognormal: {
      const double mu = p[0], sigma = p[1];
      const double z = -sf::ndtri(T);
      c.t = std::exp(mu + sigma * z);
      const double phi = std::exp(-0.5 * z * z) * 0.3989422804014327;
      c.slope = phi / (sigma * c.t);
      c.margin = kSafety * kEps * (T + phi * (std::fabs(std::log(c.t)) / sigma + 1.5 * std::fabs(z) + 1.0) + 4.0);
      break;
    }
    case Kind::Loglogistic: {
      const double mu = p[0], s = p[1];
      const double z = std::log((1.0 - T) / T);
      c.t = std::exp(mu + s * z);
      c.slope = T * (1.0 - T) / (s * c.t);
      c.margin = kSafety * kEps * T * (3.0 + (1.0 - T) * (std::fabs(std::log(c.t)) / s + 1.5 * std::fabs(z) + 1.0));
      break;
    }
    case Kind::Sev: {
      const double mu = p[0], sigma = p[1];
      const double ez = -std::log(T), z = std::log(ez);
      c.t = mu + sigma * z;
      c.slope = T * ez / sigma;
      c.margin = kSafety * kEps * T * (2.0 + ez * (2.0 + 2.0 * std::fabs(z)));
      break;
    }
    case Kind::Logistic: {
      const double mu = p[0], s = p[1];
      const double z = std::log((1.0 - T) / T);
      c.t = mu + s * z;
      c.slope = T * (1.0 - T) / s;
      c.margin = kSafety * kEps * T * (3.0 + (1.0 - T) * (2.0 * std::fabs(z) + 1.0));
      break;
    }
    case Kind::Nonconst: {
      const double a = p[0], b = p[1], cc = p[2], ts = p[3];
      const double C = cc * (1.0 - T);
      double t = kInf;
      if (a == 0.0) {
        if (b < 0.0) t = -C / b;
      } else {
        const double D = std::max(b * b - 4.0 * a * C, 0.0);
        const double sq = std::sqrt(D);
        for (double x : {(-b - sq) / (2.0 * a), (-b + sq) / (2.0 * a)})
          if (x > 0.0 && x < t) t = x;
      }
      if (t >= ts) {
        // the survivor line drops to 0 at t_stop before it reaches the target
        c.t = ts;
        c.slope = kInf;
      } else {
        c.t = t;
        c.slope = std::fabs(2.0 * a * t + b) / cc;
      }
      const double tt = c.t;
      c.margin = kSafety * kEps * (T + (2.0 * std::fabs(a) * tt * tt + 2.0 * std::fabs(b) * tt + 2.0 * cc) / cc);
      break;
    }
  }
  return c;
}

// inverse_life's answer (with settle) when the law is above the target at
// every age <= a and not above it at every age >= b (a < b), the ages
// between asked of rel. The halvings before the first one whose midpoint
// falls between a and b are taken at once: up to there the bracket is
// [m, m + 1] * hi * 2^-j for whole m, its midpoints are exact, and the
// decisions follow from the midpoint's place relative to a and b alone.
template <class R>
double banded_inverse(R&& rel, double target, double a, double b) {
  auto above = [&](double x) { return x <= a ? true : (x >= b ? false : rel(x) > target); };
  double hi = 1.0;
  while (above(hi) && hi < kLifeCeiling) hi = 2.0 * hi;
  // a life beyond 2^40 h: the plain route's own steps, asked of the law
  if (above(hi)) return inverse_life_at(rel, target, true);
  // integer positions: hi <-> 2^62 (hi is 2^e, 0 <= e <= 40)
  std::uint64_t hi_bits;
  std::memcpy(&hi_bits, &hi, sizeof hi_bits);
  const int e = static_cast<int>(hi_bits >> 52) - 1023;
  const double up = pow2(62 - e), down = pow2(e - 62);
  constexpr std::int64_t kTop = std::int64_t(1) << 62;
  constexpr int kJump = 50;  // deepest level reached at once (exact below 52)
  std::int64_t A, B;
  if (!(a > 0.0)) {
    A = -1;
  } else if (a >= hi) {
    A = kTop;
  } else {
    A = static_cast<std::int64_t>(a * up);  // floor: a > 0
  }
  if (b >= hi) {
    B = kTop;
  } else if (!(b > 0.0)) {
    B = 0;
  } else {
    const double bs = b * up;
    B = static_cast<std::int64_t>(bs);
    if (static_cast<double>(B) < bs) ++B;  // ceil
  }
  const std::int64_t lo_key = std::max<std::int64_t>(A + 1, 1);
  const std::int64_t hi_key = std::min<std::int64_t>(B - 1, kTop - 1);
  std::int64_t L, W;
  int level;
  auto at_level = [&](std::int64_t key, int j) {
    const int s = 62 - j;
    W = std::int64_t(1) << s;
    L = (key >> s) << s;
    level = j;
  };
  if (lo_key <= hi_key) {
    // the first midpoint between a and b: the number in [lo_key, hi_key]
    // with the most trailing zeros
    const auto diff = static_cast<std::uint64_t>(lo_key - 1) ^ static_cast<std::uint64_t>(hi_key);
    const int p = 63 - __builtin_clzll(diff);
    const int j = 61 - p;
    if (j <= kJump) {
      const std::int64_t m = (hi_key >> p) << p;
      W = std::int64_t(1) << (p + 1);
      L = m - (std::int64_t(1) << p);
      level = j;
    } else {
      at_level(lo_key, kJump);
    }
  } else {
    at_level(std::min(std::max<std::int64_t>(A, 0), kTop - 1), kJump);
  }
  double lo = static_cast<double>(L) * down;
  hi = static_cast<double>(L + W) * down;
  for (int i = level; i < 80; ++i) {
    const double mid = (lo + hi) * 0.5;
    const bool last = mid == lo || mid == hi;
    if (above(mid))
      lo = mid;
    else
      hi = mid;
    if (last) break;
  }
  return (lo + hi) * 0.5;
}

}  // namespace

bool pure_node(const Tree& tree, int i) {
  std::vector<signed char> state(tree.nodes.size(), 0);
  bool pure = true;
  visit_pure(tree, i, state, pure);
  return pure;
}

Sampler::Sampler(Tree& tree, int node) : tree_(tree), node_(node), at_(node) {
  if (node < 0) {
    route_ = Route::Plain;
    return;
  }
  const Node* n = &tree.nodes[static_cast<std::size_t>(node)];
  // A block checks its law's answer; a law that cannot leave [0, 1] passes
  // every check, so the block draws as its law.
  if (n->op == Op::Block && n->a >= 0 && n->ext < 0) {
    const Node& l = tree.nodes[static_cast<std::size_t>(n->a)];
    bool plain_law = false;
    if (l.op == Op::Law) plain_law = in_domain(tree.laws[static_cast<std::size_t>(l.ext)]);
    if (l.op == Op::Const) plain_law = 0.0 <= l.r && l.r <= 1.0;
    if (l.op == Op::Truncated && l.a >= 0) {
      const Node& base = tree.nodes[static_cast<std::size_t>(l.a)];
      plain_law = base.op == Op::Law && in_domain(tree.laws[static_cast<std::size_t>(base.ext)]);
    }
    if (plain_law) {
      at_ = n->a;
      n = &l;
    }
  }
  switch (n->op) {
    case Op::Law:
      law_ = tree.laws[static_cast<std::size_t>(n->ext)];
      if (in_domain(law_)) {
        route_ = Route::Law;
        return;
      }
      break;
    case Op::Truncated:
      if (n->a >= 0 && tree.nodes[static_cast<std::size_t>(n->a)].op == Op::Law && n->r > 0.0 && n->r <= 1.0) {
        law_ = tree.laws[static_cast<std::size_t>(tree.nodes[static_cast<std::size_t>(n->a)].ext)];
        if (in_domain(law_)) {
          r0_ = n->r;
          route_ = Route::Truncated;
          return;
        }
      }
      break;
    case Op::Const:
      const_ = n->r;
      route_ = Route::Const;
      return;
    case Op::Standby:
      // decided at the first draw, once the group's caches are filled
      route_ = Route::Unknown;
      return;
    default: break;
  }
  at_ = node_;
  route_ = pure_node(tree, node_) ? Route::Settled : Route::Plain;
}

void Sampler::settle_route() {
  // inverse_life's first question (it fills the group's caches, or raises
  // what the group raises)
  tree_.reliability(at_, 1.0);
  const Node& n = tree_.nodes[static_cast<std::size_t>(at_)];
  const StandbyGroup& g = tree_.groups[static_cast<std::size_t>(n.ext)];
  route_ = Route::Settled;
  if (!(0.0 < g.switch_r && g.switch_r <= 1.0)) return;
  bool all_const = !g.laws.empty();
  for (int l : g.laws) all_const = all_const && l >= 0 && tree_.nodes[static_cast<std::size_t>(l)].op == Op::Const;
  if (all_const) {
    const_ = tree_.reliability(at_, 1.0);  // the group's constant answer
    route_ = Route::Const;
    return;
  }
  if (g.exp_error || g.exp_rate) return;
  if (g.conv) {
    if (!g.table) return;
    const StandbyTable& tab = *g.table;
    const std::size_t n = tab.x.size();
    // (a table whose ages end before its horizon, at a caller's law's
    // domain, reads its laws beyond: the group's own answers)
    bool sound = n >= 2 && tab.c.size() + 1 == n && tab.h > 0.0 && finite(tab.h) && tab.x.back() <= tab.h &&
                 !(tab.limit < tab.h);
    for (std::size_t i = 0; sound && i < tab.c.size(); ++i) {
      sound = finite(tab.x[i]) && tab.x[i] < tab.x[i + 1];
      for (double k : tab.c[i]) sound = sound && finite(k);
    }
    if (!sound) return;
    // the values at the nodes (the last one read from the last cubic), their
    // running least from the start and greatest to the end
    const auto& k = tab.c.back();
    const double d = tab.x[n - 1] - tab.x[n - 2];
    last_value_ = ((k[0] * d + k[1]) * d + k[2]) * d + k[3];
    prefix_min_.resize(n);
    suffix_max_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double y = i + 1 < n ? tab.c[i][3] : last_value_;
      prefix_min_[i] = i ? std::min(prefix_min_[i - 1], y) : y;
    }
    for (std::size_t i = n; i-- > 0;) {
      const double y = i + 1 < n ? tab.c[i][3] : last_value_;
      suffix_max_[i] = i + 1 < n ? std::max(suffix_max_[i + 1], y) : y;
    }
    group_ = &g;
    route_ = Route::Table;
    return;
  }
  if (!g.mc) return;
  const std::vector<double>& lives = *g.mc;
  bool sorted = true;
  for (std::size_t i = 0; sorted && i < lives.size(); ++i)
    sorted = finite(lives[i]) && (i == 0 || lives[i - 1] <= lives[i]);
  if (!sorted) return;
  group_ = &g;
  route_ = Route::Lives;
}

double Sampler::reliability(double x) {
  ++evaluations_;
  switch (route_) {
    case Route::Law: return law_.reliability(x);
    case Route::Truncated: {
      if (x <= 0.0) return 1.0;
      const double q = law_.reliability(x) / r0_;
      return q < 1.0 ? q : 1.0;
    }
    case Route::Table: return (*group_->table)(x);
    default: return tree_.reliability(node_, x);
  }
}

double Sampler::plain(double u, bool settle) {
  return inverse_life([this](double x) { return tree_.reliability(node_, x); }, u, settle);
}

double Sampler::operator()(double u) {
  if (route_ == Route::Unknown) settle_route();
  if (route_ == Route::Plain) return plain(u, false);
  if (route_ == Route::Settled) return plain(u, true);
  double target = 1.0 - u;
  if (0.999999999999 < target) target = 0.999999999999;
  if (1e-12 > target) target = 1e-12;
  return draw_banded(u, target);
}

namespace {

// A compiled law's reliability with its family fixed at compile time (the
// formula the record's own method runs, qcore/life/formulas.hpp).
template <Kind K>
struct FixedLaw {
  const std::array<double, 4>& p;
  long long& evaluations;
  double operator()(double x) const {
    ++evaluations;
    auto get = [this](int slot) { return p[static_cast<std::size_t>(slot)]; };
    return life::formula::reliability(K, get, [&get](double t) { return life::formula::ns(get, t); }, x);
  }
};
template <Kind K>
struct FixedTruncated {
  FixedLaw<K> base;
  double r0;
  double operator()(double x) const {
    if (x <= 0.0) return 1.0;
    const double q = base(x) / r0;
    return q < 1.0 ? q : 1.0;
  }
};

// The band around the crossing c checked and the draw made, or the plain
// route when no band passes its check; fallbacks counts the latter.
struct NoSideCheck {
  bool below(double) const { return true; }
  bool above(double) const { return true; }
};

// Further conditions on a band's ends for a law that may rise somewhere
// (side.below(a): every age below a is above the target; side.above(b):
// every age from b on is not), beside the checks of the law at a and b.
template <class R, class Side = NoSideCheck>
double banded_draw(R&& rel, double u, double T, const Crossing& c, long long& fallbacks, const Side& side = {}) {
  if (std::isnan(c.t) || std::isnan(c.margin)) {
    ++fallbacks;
    return inverse_life(rel, u, true);
  }
  // twice the width at which the law's change matches the margin, so that
  // the check does not sit on the margin's edge
  const double scale = std::isfinite(c.t) ? std::fabs(c.t) : 0.0;
  double width = c.slope > 0.0 ? 2.0 * c.margin / c.slope : kInf;
  if (!(width >= 4.0 * kEps * scale)) width = 4.0 * kEps * scale;  // also for NaN
  if (!(width < kInf)) width = 4.0 * kEps * scale;
  double wa = width, wb = width;
  for (int tries = 0; tries < 8; ++tries) {
    double a = c.t - wa, b = c.t + wb;
    if (a > kBeyond) a = kBeyond;
    // a crossing at or below age 0 (a law already below the target just
    // above 0): every age the route asks lies above kLeast
    if (!(b > kLeast)) b = kLeast;
    const bool ok_a = !(a > 0.0) || (rel(a) > T + c.margin && side.below(a));
    const bool ok_b = b >= kBeyond || (rel(b) < T - c.margin && side.above(b));
    if (ok_a && ok_b) return banded_inverse(rel, T, a, b >= kBeyond ? kInf : b);
    if (!ok_a) wa *= 8.0;
    if (!ok_b) wb *= 8.0;
  }
  ++fallbacks;
  return inverse_life(rel, u, true);
}

template <template <Kind> class F, class... Extra>
double by_kind(Kind k, const std::array<double, 4>& p, long long& evals, double u, double T, const Crossing& c,
               long long& fallbacks, Extra... extra) {
  switch (k) {
    case Kind::Nonconst: return banded_draw(F<Kind::Nonconst>{{p, evals}, extra...}, u, T, c, fallbacks);
    case Kind::Weibull: return banded_draw(F<Kind::Weibull>{{p, evals}, extra...}, u, T, c, fallbacks);
    case Kind::Lognormal: return banded_draw(F<Kind::Lognormal>{{p, evals}, extra...}, u, T, c, fallbacks);
    case Kind::Gamma: return banded_draw(F<Kind::Gamma>{{p, evals}, extra...}, u, T, c, fallbacks);
    case Kind::Lindhove: return banded_draw(F<Kind::Lindhove>{{p, evals}, extra...}, u, T, c, fallbacks);
    case Kind::Sev: return banded_draw(F<Kind::Sev>{{p, evals}, extra...}, u, T, c, fallbacks);
    case Kind::Logistic: return banded_draw(F<Kind::Logistic>{{p, evals}, extra...}, u, T, c, fallbacks);
    case Kind::Loglogistic: return banded_draw(F<Kind::Loglogistic>{{p, evals}, extra...}, u, T, c, fallbacks);
    case Kind::Exponential:
    default: return banded_draw(F<Kind::Exponential>{{p, evals}, extra...}, u, T, c, fallbacks);
  }
}

template <Kind K>
struct PlainLaw : FixedLaw<K> {};

}  // namespace

double Sampler::draw_banded(double u, double T) {
  auto rel = [this](double x) { return reliability(x); };
  if (route_ == Route::Const) {
    if (const_ > T) return kInf;  // above the target at every age: it never fails
    return banded_inverse(rel, T, -1.0, 0.0);
  }
  if (route_ == Route::Lives) {
    // R(x) = (number of lives > x) / 20000, above the target exactly when
    // at least K lives exceed x, K the least count whose share exceeds it
    const std::vector<double>& lives = *group_->mc;
    const double n_sims = static_cast<double>(kStandbySims);
    long long K = std::max(0LL, static_cast<long long>(std::floor(T * n_sims)) - 2);
    while (!(static_cast<double>(K) / n_sims > T)) ++K;
    const long long n = static_cast<long long>(lives.size());
    if (K > n) return banded_inverse(rel, T, -1.0, 0.0);
    const double thr = lives[static_cast<std::size_t>(n - K)];
    return banded_inverse(rel, T, std::nextafter(thr, -kInf), thr);
  }
  if (route_ == Route::Law) {
    const Crossing c = law_crossing(law_, T);
    return by_kind<PlainLaw>(law_.kind, law_.p, evaluations_, u, T, c, fallbacks_);
  }
  if (route_ == Route::Truncated) {
    Crossing c = law_crossing(law_, T * r0_);
    c.slope /= r0_;
    c.margin = c.margin / r0_ + kSafety * kEps * T;
    return by_kind<FixedTruncated>(law_.kind, law_.p, evaluations_, u, T, c, fallbacks_, r0_);
  }
  // Table
  Crossing c;
  const StandbyTable& tab = *group_->table;
  const auto& cs = tab.c;
  // the interval where the values pass the target, then Newton on its cubic
  std::size_t lo = 0, hi = cs.size();  // first interval whose start is not above T
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (cs[mid][3] > T)
      lo = mid + 1;
    else
      hi = mid;
  }
  c.margin = kSafety * kEps * 16.0;
  if (lo == 0) {
    c.t = tab.x[0];
    c.slope = kInf;
  } else {
    const std::size_t i = lo - 1;
    const auto& k = cs[i];
    const double x0 = tab.x[i], x1 = tab.x[i + 1];
    auto cubic = [&k](double d) { return ((k[0] * d + k[1]) * d + k[2]) * d + k[3]; };
    auto slope = [&k](double d) { return (3.0 * k[0] * d + 2.0 * k[1]) * d + k[2]; };
    double dl = 0.0, dh = x1 - x0;
    const double yh = cubic(dh);
    if (yh > T) {
      // the last interval's values stay above the target: the table drops
      // to 0 at its horizon
      c.t = lo == cs.size() ? tab.h : x1;
      c.slope = kInf;
    } else {
      double d = (k[3] - T) / (k[3] - yh) * dh;
      for (int it = 0; it < 60; ++it) {
        const double v = cubic(d) - T;
        if (v > 0.0)
          dl = d;
        else
          dh = d;
        const double s = slope(d);
        double next = s < 0.0 ? d - v / s : 0.5 * (dl + dh);
        if (!(next > dl && next < dh)) next = 0.5 * (dl + dh);
        // a guess to a few ulps is all the band needs
        if (v == 0.0 || std::fabs(next - d) <= 4.0 * kEps * (x0 + d) || dh - dl <= 4.0 * kEps * (x0 + dh)) break;
        d = next;
      }
      c.t = x0 + d;
      c.slope = std::fabs(slope(d));
    }
  }
  // The cubic of each interval runs between its end values (a monotone
  // cubic through them), so the law lies above the target below a when the
  // interval holding a falls and every value before it is above the target,
  // and likewise below it from b on.
  struct TableSides {
    const StandbyTable& tab;
    const std::vector<double>& prefix_min;
    const std::vector<double>& suffix_max;
    double T, m;
    std::size_t interval(double s) const {
      const std::size_t i = static_cast<std::size_t>(std::upper_bound(tab.x.begin(), tab.x.end(), s) - tab.x.begin());
      return i == 0 ? 0 : std::min(i - 1, tab.x.size() - 2);
    }
    bool falls(std::size_t i) const { return value(i + 1) <= value(i); }
    double value(std::size_t i) const { return i < tab.c.size() ? tab.c[i][3] : last; }
    double last;
    bool below(double a) const {
      const std::size_t i = interval(a);
      return falls(i) && prefix_min[i] > T + m;
    }
    bool above(double b) const {
      if (b >= tab.h) return true;
      const std::size_t i = interval(b);
      return falls(i) && suffix_max[i + 1] < T - m;
    }
  } sides{tab, prefix_min_, suffix_max_, T, c.margin, last_value_};
  return banded_draw(rel, u, T, c, fallbacks_, sides);
}

}  // namespace qcore::diagram
