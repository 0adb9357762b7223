#include "qcore/diagram/standby.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <boost/math/quadrature/tanh_sinh.hpp>

#include "qcore/diagram/tree.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/kronrod.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/quad.hpp"
#include "qcore/numerics/random.hpp"
#include "qcore/pymath.hpp"

namespace qcore::diagram {

namespace {

void sort_unique(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

double clip01(double v) { return std::min(1.0, std::max(0.0, v)); }

double sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : (v == 0 ? 0.0 : v)); }
bool sign_differs(double a, double b) {
  double sa = sign(a), sb = sign(b);
  return !(sa == sb);  // NaN signs differ from everything, as numpy's != says
}

double edge_case(double h0, double h1, double m0, double m1) {
  double d = ((2 * h0 + h1) * m0 - h0 * m1) / (h0 + h1);
  bool mask = sign_differs(d, m0);
  bool mask2 = sign_differs(m0, m1) && (std::fabs(d) > 3. * std::fabs(m0));
  if (mask) return 0.0;
  if (mask2) return 3. * m0;
  return d;
}

double read(const std::vector<double>& x, const std::vector<std::array<double, 4>>& c, double s) {
  std::size_t i = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), s) - x.begin());
  std::size_t last = x.size() - 2;
  i = i == 0 ? 0 : std::min(i - 1, last);
  const auto& k = c[i];
  double d = s - x[i];
  return ((k[0] * d + k[1]) * d + k[2]) * d + k[3];
}

// Reading at which a tabulated value is taken as right between two nodes.
constexpr double kRefineTol = 2e-8;
// A horizon beyond this many medians marks a heavy tail.
constexpr double kHeavyRatio = 1000.0;
// Reliability levels whose ages split a heavy-tailed integral.
constexpr double kBodyLevels[] = {0.999, 0.99, 0.9, 0.7, 0.5, 0.3, 0.1, 1e-2, 1e-3, 1e-4, 1e-6, 1e-8, 1e-10};
// The relative tolerance of the direct unreliability's pieces, and the
// rule's levels at most (each doubles its nodes: about 3,600 at the last).
constexpr double kDirectTol = 1e-11;
constexpr std::size_t kDirectLevels = 9;

}  // namespace

double standby_pair(const TableLaw& first, const AgeFn& rest, double t, double switch_r,
                    const std::vector<double>& inner_kinks, const std::vector<double>& first_body,
                    const std::vector<double>& rest_body) {
  if (t <= 0.0) return 1.0;
  // The density jumps: break points of one integration.
  std::vector<double> pts;
  for (double k : first.kinks)
    if (0.0 < k && k < t) pts.push_back(k);
  for (double k : inner_kinks) {
    double p = t - k;
    if (0.0 < p && p < t) pts.push_back(p);
  }
  sort_unique(pts);
  // The bodies of heavy-tailed laws: the integral is cut into pieces there,
  // each integrated on its own and the pieces added. Handed to one
  // integration as break points instead, a point a hair from an end where
  // the integrand is singular (a density like x^(-2/3) at 0, a body age just
  // below t) makes the extrapolation of the whole range fail without notice
  // (errors of 5e-4 at ages a hair above a body age).
  std::vector<double> cuts;
  for (double k : first_body)
    if (0.0 < k && k < t) cuts.push_back(k);
  for (double k : rest_body) {
    double p = t - k;
    if (0.0 < p && p < t) cuts.push_back(p);
  }
  sort_unique(cuts);
  const AgeFn& pdf = first.pdf;
  auto integrand = [&](double x) { return pdf(x) * rest(t - x); };
  auto piece = [&](double a, double b) {
    num::QuadOptions opt;
    opt.epsabs = kQuadEpsAbs;
    opt.epsrel = kQuadEpsRel;
    opt.limit = kQuadLimit;
    for (double p : pts)
      if (a < p && p < b) opt.points.push_back(p);
    return num::quad(integrand, a, b, opt).value;
  };
  double integral = 0.0;
  if (cuts.empty()) {
    integral = piece(0.0, t);
  } else {
    // The jumps of the density become cuts as well.
    cuts.insert(cuts.end(), pts.begin(), pts.end());
    sort_unique(cuts);
    cuts.insert(cuts.begin(), 0.0);
    cuts.push_back(t);
    // A piece that ends a hair from 0 or from t without touching it, such as
    // [4e-16, 1e-9], has the singularity just outside its end and fails the
    // same way: such a piece is cut further, geometrically towards that end,
    // so that no piece spans more than a factor 1000 of the distance to it.
    std::vector<double> fine;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      const double a = cuts[i], b = cuts[i + 1];
      fine.push_back(a);
      if (a > 0.0 && a < t - b) {
        for (double q = a * 1e3; q < b; q *= 1e3) fine.push_back(q);
      } else if (b < t && t - b < a) {
        std::vector<double> right;
        for (double e = (t - b) * 1e3; e < t - a; e *= 1e3) right.push_back(t - e);
        fine.insert(fine.end(), right.rbegin(), right.rend());
      }
    }
    fine.push_back(t);
    sort_unique(fine);
    cuts.swap(fine);
    // The two end pieces, where the integrand may be singular (a density
    // like x^(-2/3) at 0, the rest's reliability at age 0), by QUADPACK;
    // the pieces between, smooth, by an adaptive Gauss-Kronrod rule in C++.
    double carry = 0.0;  // Neumaier's compensated sum of the pieces
    const std::size_t last = cuts.size() - 2;
    const double share = kQuadEpsAbs / static_cast<double>(last + 1);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      const double v = (i == 0 || i == last)
                           ? piece(cuts[i], cuts[i + 1])
                           : num::kronrod15(integrand, cuts[i], cuts[i + 1], share, kQuadEpsRel);
      const double s = integral + v;
      carry += std::fabs(integral) >= std::fabs(v) ? (integral - s) + v : (v - s) + integral;
      integral = s;
    }
    integral += carry;
  }
  double r1 = first.reliability(t);
  double v = py::min(1.0, py::max(0.0, r1 + switch_r * integral));
  return std::isnan(v) ? 0.0 : v;
}

namespace {

// The chain of the units [first, end) (at least one) at age t, link[k]
// following unit first + k, as a sum of parts >= 0: its unreliability
// (fails) or its reliability.
double convolved(const TableLaw* first, const TableLaw* end, const ChainLink* link, double t, bool fails) {
  if (t <= 0.0) return fails ? 0.0 : 1.0;
  const TableLaw* rest = first + 1;
  const ChainLink& after = *link;
  // Once the first unit has failed (by t, with probability F1(t)), the group
  // fails when the handover fails (miss) and lives on when a unit that
  // cannot fail takes over (keep): those parts are F1(t) times a constant,
  // taken from the law itself rather than integrated, so that two chains
  // that differ only further on share them to the last bit. Otherwise the
  // rest starts new at the failure x (pass) and fails by t - x or survives:
  // the convolution below.
  const double settled = fails ? after.miss : after.keep;
  const double f_t = settled > 0.0 ? first->unreliability(t) : 0.0;
  double total = fails ? (settled == 1.0 ? f_t : settled * f_t) : first->reliability(t) + settled * f_t;
  if (rest == end || !(after.pass > 0.0)) return std::isnan(total) ? total : clip01(total);
  auto then = [&](double y) { return convolved(rest, end, link + 1, y, fails); };
  // the pieces, in units of t (the rule works on pieces of ordinary width,
  // whatever t is): cut where the first density jumps or has its median,
  // and where the rest's do (seen from t; the rest's median as the sum of
  // its units'), so that no mass lies narrow inside a piece (far in the
  // tail, where a life is long past every median, the mass lies between the
  // two lives: cut at the middle as well); a cut closer to 0 than the rule's
  // own reach is none
  std::vector<double> cuts{0.0, 1.0};
  auto add = [&](double x) {
    const double u = x / t;
    if (1e-280 < u && u < 1.0) cuts.push_back(u);
  };
  for (double k : first->kinks) add(k);
  add(first->median);
  double rest_median = 0.0;
  for (const TableLaw* law = rest; law != end; ++law) {
    for (double k : law->kinks) add(t - k);
    add(t - law->median);
    rest_median += law->median;
  }
  if (end - rest > 1) add(t - rest_median);
  if (!fails) cuts.push_back(0.5);
  sort_unique(cuts);
  // the double-exponential rule samples ever closer to the ends of a piece,
  // where a density may be singular (x^(beta - 1)). A rule keeps its nodes
  // between calls and may not run inside another integration on itself: one
  // per depth, and a fresh one where a law's own evaluation comes back here.
  using Rule = boost::math::quadrature::tanh_sinh<double>;
  thread_local Rule rules[3] = {Rule(kDirectLevels), Rule(kDirectLevels), Rule(kDirectLevels)};
  thread_local bool busy[3] = {false, false, false};
  const std::size_t depth = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - first - 1, 2));
  std::optional<Rule> fresh;
  Rule* rule = busy[depth] ? &fresh.emplace(kDirectLevels) : &rules[depth];
  struct Hold {
    bool& flag;
    bool was;
    ~Hold() { flag = was; }
  } hold{busy[depth], busy[depth]};
  busy[depth] = true;
  // The integrand over u is t f1(t u) then(t - t u), on the scale of the
  // probability it adds to. A value below the normal doubles has no digits
  // left: read as 0, so that the rule does not refine on its noise (a
  // probability that small is none to the doubles either).
  auto integrand = [&](double u) {
    const double x = t * u;
    const double v = t * first->pdf(x) * then(t - x);
    return std::fabs(v) < std::numeric_limits<double>::min() ? 0.0 : v;
  };
  double integral = 0.0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) integral += rule->integrate(integrand, cuts[i], cuts[i + 1], kDirectTol);
  total = total + after.pass * integral;
  return std::isnan(total) ? total : clip01(total);
}

double convolved(const std::vector<TableLaw>& laws, const std::vector<ChainLink>& links, double t, bool fails) {
  if (laws.empty()) return fails ? 0.0 : 1.0;
  if (links.size() != laws.size()) throw ValueError("a chain of standby units needs one link per unit");
  try {
    return convolved(laws.data(), laws.data() + laws.size(), links.data(), t, fails);
  } catch (const boost::math::evaluation_error&) {
    // the rule's sum is no number (a law's errors pass through)
    return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace

std::vector<ChainLink> plain_links(std::size_t n, double switch_r) {
  std::vector<ChainLink> links(n, ChainLink{0.0, switch_r, 1.0 - switch_r});
  if (n) links.back() = ChainLink{0.0, 0.0, 1.0};
  return links;
}

double standby_unreliability(const std::vector<TableLaw>& laws, double switch_r, double t) {
  return convolved(laws, plain_links(laws.size(), switch_r), t, true);
}

double standby_tail(const std::vector<TableLaw>& laws, double switch_r, double t) {
  return convolved(laws, plain_links(laws.size(), switch_r), t, false);
}

double chain_unreliability(const std::vector<TableLaw>& laws, const std::vector<ChainLink>& links, double t) {
  return convolved(laws, links, t, true);
}

double chain_reliability(const std::vector<TableLaw>& laws, const std::vector<ChainLink>& links, double t) {
  return convolved(laws, links, t, false);
}

std::vector<double> kink_sums(const std::vector<double>& ks) {
  std::vector<double> out;
  const std::size_t n = ks.size();
  if (n >= 20) throw ValueError("too many break points in a standby group");
  for (std::size_t r = 1; r <= n; ++r) {
    // every combination of r positions, in itertools order
    std::vector<std::size_t> idx(r);
    for (std::size_t i = 0; i < r; ++i) idx[i] = i;
    while (true) {
      double s = 0.0;
      for (std::size_t i : idx) s += ks[i];
      out.push_back(s);
      std::size_t i = r;
      while (i > 0 && idx[i - 1] == i - 1 + n - r) --i;
      if (i == 0) break;
      ++idx[i - 1];
      for (std::size_t j = i; j < r; ++j) idx[j] = idx[j - 1] + 1;
    }
  }
  sort_unique(out);
  return out;
}

std::vector<std::array<double, 4>> pchip_coefficients(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  std::vector<double> hk(n - 1), mk(n - 1), d(n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    hk[i] = x[i + 1] - x[i];
    mk[i] = (y[i + 1] - y[i]) / hk[i];
  }
  if (n == 2) {
    d[0] = d[1] = mk[0];
  } else {
    for (std::size_t k = 1; k + 1 < n; ++k) {
      double m0 = mk[k - 1], m1 = mk[k];
      bool cond = sign_differs(m1, m0) || m1 == 0 || m0 == 0;
      if (cond) {
        d[k] = 0.0;
      } else {
        double w1 = 2 * hk[k] + hk[k - 1];
        double w2 = hk[k] + 2 * hk[k - 1];
        double whmean = (w1 / m0 + w2 / m1) / (w1 + w2);
        d[k] = 1.0 / whmean;
      }
    }
    d[0] = edge_case(hk[0], hk[1], mk[0], mk[1]);
    d[n - 1] = edge_case(hk[n - 2], hk[n - 3], mk[n - 2], mk[n - 3]);
  }
  std::vector<std::array<double, 4>> c(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    double tau = (d[i] + d[i + 1] - 2 * mk[i]) / hk[i];
    c[i] = {tau / hk[i], (mk[i] - d[i]) / hk[i] - tau, d[i], y[i]};
  }
  return c;
}

StandbyTable::StandbyTable(const std::vector<TableLaw>& laws, double switch_r) {
  InterruptCheck check(1);
  // 1. Horizon: each law's share is the first power of two hours at which its
  // reliability is at most 1e-14, however far that lies (lives of 1e16 h, a
  // heavy tail still at 1e-9 at 2^50 h: the table reads 0 beyond its
  // horizon); a law that stays above that level stops at the top of the
  // doubles.
  for (const auto& law : laws) {
    double xx = 1.0;
    while (law.reliability(xx) > 1e-14 && xx < 0x1p1020) xx = 2 * xx;
    h = h + xx;
  }
  // 2. Break points of the group.
  std::vector<double> ks;
  for (const auto& law : laws) ks.insert(ks.end(), law.kinks.begin(), law.kinks.end());
  kinks = kink_sums(ks);
  // 4. The rest of the group.
  std::optional<StandbyTable> inner;
  AgeFn rest;
  std::vector<double> rest_kinks;
  if (laws.size() == 2) {
    rest = laws[1].reliability;
    rest_kinks = laws[1].kinks;
  } else {
    inner.emplace(std::vector<TableLaw>{laws[1], laws[2]}, switch_r);
    const StandbyTable* in = &*inner;
    rest = [in](double s) { return (*in)(s); };
    rest_kinks = in->kinks;
  }
  // Heavy tails: when the horizon lies far beyond the laws' medians, the
  // integrals are split at ages across each side's body.
  std::vector<double> first_body, rest_body;
  {
    const AgeFn& r1 = laws[0].reliability;
    double m1 = inverse_life(r1, 0.5), m2 = inverse_life(rest, 0.5);
    if (h > kHeavyRatio * std::min(m1, m2)) {
      for (double p : kBodyLevels) {
        first_body.push_back(inverse_life(r1, 1.0 - p));
        rest_body.push_back(inverse_life(rest, 1.0 - p));
      }
      sort_unique(first_body);
      sort_unique(rest_body);
    }
  }
  // 3. Nodes: h u^3 on an even grid of u, with the break points inside.
  std::vector<double> u = npy::linspace(0.0, 1.0, N);
  for (double uj : u) x.push_back(h * (uj * uj * uj));
  for (double k : kinks)
    if (0.0 < k && k < h) x.push_back(k);
  sort_unique(x);
  // 5. Values at the nodes.
  std::vector<double> y;
  y.reserve(x.size());
  for (double s : x) {
    check.poll();
    y.push_back(clip01(standby_pair(laws[0], rest, s, switch_r, rest_kinks, first_body, rest_body)));
  }
  c = pchip_coefficients(x, y);
  // 6. Refinement: where the cubic read at a quarter or three quarters of
  // an interval misses the convolution there, both points become nodes. The
  // cube-law nodes suit light tails; a heavy tail pushes the horizon out so
  // far that the nodes near the ages that matter are too sparse, and this
  // closes the gaps. The cubic's error between two nodes changes sign near
  // the middle (the midpoint alone sees almost none of it), hence the two
  // test points. An interval narrower than 1e-10 of its age is not split:
  // the quadrature's own noise is all that is left there.
  auto pair_at = [&](double s) {
    check.poll();
    return clip01(standby_pair(laws[0], rest, s, switch_r, rest_kinks, first_body, rest_body));
  };
  constexpr double kNaNv = std::numeric_limits<double>::quiet_NaN();
  std::vector<char> dirty(x.size() - 1, 1);
  std::vector<std::array<double, 2>> probe(x.size() - 1, {kNaNv, kNaNv});
  while (true) {
    std::vector<char> split(x.size() - 1, 0);
    bool any = false;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
      if (!dirty[i]) continue;
      dirty[i] = 0;
      const double a = x[i], b = x[i + 1];
      const double q1 = a + 0.25 * (b - a), q3 = a + 0.75 * (b - a);
      if (!(b - a > 1e-10 * b) || !(a < q1 && q1 < q3 && q3 < b)) continue;
      if (std::isnan(probe[i][0])) probe[i] = {pair_at(q1), pair_at(q3)};
      const bool off = std::fabs(clip01(read(x, c, q1)) - probe[i][0]) > kRefineTol ||
                       std::fabs(clip01(read(x, c, q3)) - probe[i][1]) > kRefineTol;
      if (off && x.size() + 2 < kMaxNodes) {
        split[i] = 1;
        any = true;
      }
    }
    if (!any) break;
    std::vector<double> nx, ny;
    std::vector<char> ndirty;
    std::vector<std::array<double, 2>> nprobe;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
      nx.push_back(x[i]);
      ny.push_back(y[i]);
      // a neighbour's split changes this interval's end slopes
      const bool near = (i > 0 && split[i - 1]) || (i + 1 < split.size() && split[i + 1]) ||
                        (i > 1 && split[i - 2]) || (i + 2 < split.size() && split[i + 2]);
      if (split[i]) {
        const double a = x[i], b = x[i + 1];
        nx.push_back(a + 0.25 * (b - a));
        ny.push_back(probe[i][0]);
        nx.push_back(a + 0.75 * (b - a));
        ny.push_back(probe[i][1]);
        for (int k = 0; k < 3; ++k) {
          ndirty.push_back(1);
          nprobe.push_back({kNaNv, kNaNv});
        }
      } else {
        ndirty.push_back(near || dirty[i] ? 1 : 0);
        nprobe.push_back(probe[i]);
      }
    }
    nx.push_back(x.back());
    ny.push_back(y.back());
    x.swap(nx);
    y.swap(ny);
    probe.swap(nprobe);
    dirty.swap(ndirty);
    c = pchip_coefficients(x, y);
  }
}

double StandbyTable::operator()(double s) const {
  if (s <= 0.0) return 1.0;
  if (s >= h) return 0.0;
  double v = py::min(1.0, py::max(0.0, read(x, c, s)));
  return std::isnan(v) ? 0.0 : v;
}

std::vector<double> standby_lives(const std::vector<std::function<double(double)>>& draws, double switch_r,
                                  bitgen* rng) {
  if (!rng) throw RuntimeError("no generator for the standby Monte Carlo");
  Rng gen(reinterpret_cast<bitgen_t*>(rng));
  InterruptCheck check;
  const std::size_t n = draws.size(), sims = kStandbySims;
  std::vector<double> totals(sims, 0.0), u(sims);
  std::vector<char> alive(sims, 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < sims; ++k) u[k] = gen.random();
    for (std::size_t k = 0; k < sims; ++k) {
      check.poll();
      double life = draws[i](u[k]);
      if (alive[k]) totals[k] = totals[k] + life;
    }
    if (i + 1 < n && switch_r < 1.0)
      for (std::size_t k = 0; k < sims; ++k) {
        const bool handed_over = gen.random() < switch_r;  // drawn for every life
        alive[k] = alive[k] && handed_over;
      }
  }
  std::sort(totals.begin(), totals.end());
  return totals;
}

}  // namespace qcore::diagram
