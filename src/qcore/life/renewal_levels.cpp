#include "qcore/life/renewal_levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

#include "qcore/errors.hpp"

namespace qcore::life {

namespace {

// The octave's error estimate: the difference of its two lattices over this
// factor. A fourth-order rule gives 15 for the finer lattice's error once
// both lattices are in the asymptotic range; 7 leaves room for one that is
// not quite there yet.
constexpr double kEstDivisor = 7.0;
// A step is kept while the octave's estimate stays within this share of the
// accepted error at the octave's start ...
constexpr double kLevelShare = 0.25;
// ... and doubled when the estimate times 32 (16 for the doubled step of a
// fourth-order rule, 2 for the octave's doubled span) stays within half of it.
constexpr double kDoubleGain = 32.0;
// Interpolation between lattice values: the eight- and the six-point
// interpolants of M - t/mu agree to this share of the value.
constexpr double kFarInterpTol = 1e-9;
// Panels of the adaptive quadrature of one cell's moments, at most.
constexpr int kCellPanels = 400;

// Coefficients, in powers of theta_x, of the Lagrange basis polynomials L_s of
// the four nodes first .. first + 3 (in steps, relative to a cell's left
// end), evaluated at theta_y = 1 - theta_x: the cell of the kernel at x meets
// M at y = t - x, so the two run in opposite directions.
struct Basis {
  double c[4][4];
  explicit Basis(int first) {
    for (int a = 0; a < 4; ++a) {
      double p[4] = {1.0, 0.0, 0.0, 0.0};
      int deg = 0;
      const int na = first + a;
      for (int b = 0; b < 4; ++b) {
        if (b == a) continue;
        const int nb = first + b;
        const double c0 = static_cast<double>(1 - nb) / static_cast<double>(na - nb);
        const double c1 = -1.0 / static_cast<double>(na - nb);
        double q[4] = {0.0, 0.0, 0.0, 0.0};
        for (int i = 0; i <= deg; ++i) {
          q[i] += p[i] * c0;
          q[i + 1] += p[i] * c1;
        }
        ++deg;
        for (int i = 0; i < 4; ++i) p[i] = q[i];
      }
      for (int r = 0; r < 4; ++r) c[a][r] = p[r];
    }
  }
};

// Nodes -1 .. 2 around a cell (the cubic through the two nearest values on
// each side), and -2 .. 1 for the cell that ends at the unknown value.
const Basis& centred() {
  static const Basis b(-1);
  return b;
}
const Basis& trailing() {
  static const Basis b(-2);
  return b;
}

// binomial coefficients: (a + b)^r = sum_q kBinom[r][q] a^(r - q) b^q
constexpr double kBinom[4][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 3, 3, 1}};
// (1 - theta)^r = sum_q kBin[r][q] theta^q
constexpr double kBin[4][4] = {{1, 0, 0, 0}, {1, -1, 0, 0}, {1, -2, 1, 0}, {1, -3, 3, -1}};
// The inverse of the Hilbert matrix 1/(r + q + 1), r, q < 4 (exact integers):
// the cubic density psi with integral psi theta^r = n_r has coefficients
// kH4inv n, and integral M psi = n . (kH4inv nu).
constexpr double kH4inv[4][4] = {
    {16, -120, 240, -140}, {-120, 1200, -2700, 1680}, {240, -2700, 6480, -4200}, {-140, 1680, -4200, 2800}};

// Gauss-Legendre, four points on [0, 1].
constexpr double kGL4x[4] = {0.5 - 0.4305681557970262, 0.5 - 0.1699905217924281, 0.5 + 0.1699905217924281,
                             0.5 + 0.4305681557970262};
constexpr double kGL4w[4] = {0.1739274225687269, 0.3260725774312731, 0.3260725774312731, 0.1739274225687269};

// Moments of a function over [0, 1] mapped into a cell [off, off + len] of
// [0, 1]: given mu_p = integral of g(u) u^p du over u in [0, 1], returns the
// integrals of g theta^q, theta = off + len·u, over that piece (d theta).
std::array<double, 4> remap(const std::array<double, 4>& mu, double off, double len) {
  std::array<double, 4> out{};
  for (int q = 0; q < 4; ++q) {
    double s = 0.0;
    for (int p = 0; p <= q; ++p) s += kBinom[q][p] * std::pow(off, q - p) * std::pow(len, p) * mu[static_cast<std::size_t>(p)];
    out[static_cast<std::size_t>(q)] = len * s;
  }
  return out;
}

}  // namespace

FarField::FarField(FarFieldStart start) : s_(std::move(start)), E_(s_.E0) {}

double FarField::S(double t) const { return s_.sf(t); }
double FarField::F(double t) const { return s_.cdf(t); }

// The moments of dF over [a, b]: m_0 = S(a) - S(b), and for r >= 1, by parts,
// m_r = r · integral of theta^(r-1) (S(a + theta G) - S(b)) d theta, by the
// 15-point Kronrod rule against its 7-point Gauss rule, halved where they
// differ by more than 1e-12 of the value or than the rounding of S (deep
// enough for the power-law start of a density singular at 0).
std::array<double, 4> FarField::cell_moments(double a, double b, InterruptCheck& check) const {
  const double Sa = a > 0.0 ? S(a) : 1.0, Sb = S(b);
  std::array<double, 4> m{Sa - Sb, 0.0, 0.0, 0.0};
  if (!(Sa > Sb)) {
    m[0] = 0.0;
    return m;
  }
  const double G = b - a;
  using GK = boost::math::quadrature::gauss_kronrod<double, 15>;
  using GQ = boost::math::quadrature::gauss<double, 7>;
  const auto& x = GK::abscissa();
  const auto& wk = GK::weights();
  const auto& wg = GQ::weights();
  // the rounding of S - S(b): a few units of S(a), and of 1 where the law
  // computes S as 1 - F (whatever the cell's mass), and a share of the
  // cell's mass below which no moment matters
  const double noise = 1e-14 * Sa + 1e-15 * (Sa - Sb) + 1e-15;
  int panels = 0;
  auto panel = [&](auto&& self, double lo, double hi, int depth) -> std::array<double, 3> {
    check.poll();
    ++panels;
    const double h = 0.5 * (hi - lo), c = lo + h;
    std::array<double, 3> k{}, g{};
    for (std::size_t i = 0; i < x.size(); ++i) {
      const int sides = i == 0 ? 1 : 2;
      for (int side = 0; side < sides; ++side) {
        const double th = side == 0 ? c + h * x[i] : c - h * x[i];
        const double v = S(a + th * G) - Sb;
        const double p[3] = {v, v * th, v * th * th};
        for (std::size_t q = 0; q < 3; ++q) {
          k[q] += wk[i] * p[q];
          if (i % 2 == 0) g[q] += wg[i / 2] * p[q];
        }
      }
    }
    bool ok = true;
    for (std::size_t q = 0; q < 3; ++q) {
      k[q] *= h;
      g[q] *= h;
      if (!(std::fabs(k[q] - g[q]) <= std::max(noise * (hi - lo), 1e-12 * std::fabs(k[q])))) ok = false;
    }
    // deep halving only where the integrand is singular (a power-law start),
    // and never more than kCellPanels panels in all
    if (ok || depth >= 50 || panels >= kCellPanels) return k;
    const auto l = self(self, lo, c, depth + 1), r = self(self, c, hi, depth + 1);
    return {l[0] + r[0], l[1] + r[1], l[2] + r[2]};
  };
  const auto I = panel(panel, 0.0, 1.0, 0);
  m[1] = I[0];
  m[2] = 2.0 * I[1];
  m[3] = 3.0 * I[2];
  return m;
}

const FarField::Table& FarField::table(std::size_t g, std::size_t cells, InterruptCheck& check) {
  Table& t = tables_[g];
  if (t.m.size() >= cells) return t;
  const Table* half = nullptr;
  if (g >= 2) {
    const auto it = tables_.find(g / 2);
    if (it != tables_.end()) half = &it->second;
  }
  const double G = static_cast<double>(g) * s_.h0;
  t.m.reserve(cells);
  for (std::size_t k = t.m.size() + 1; k <= cells; ++k) {
    std::array<double, 4> m{};
    if (half && 2 * k <= half->m.size()) {
      // the two halves of the cell: theta = theta'/2 and (1 + theta')/2
      const auto& a = half->m[2 * k - 2];
      const auto& b = half->m[2 * k - 1];
      for (std::size_t r = 0; r < 4; ++r) {
        double s = a[r];
        for (std::size_t q = 0; q <= r; ++q) s += kBinom[r][q] * b[q];
        m[r] = std::ldexp(s, -static_cast<int>(r));
      }
    } else {
      m = cell_moments(static_cast<double>(k - 1) * G, static_cast<double>(k) * G, check);
    }
    t.m.push_back(m);
    if (m[0] != 0.0 || m[1] != 0.0 || m[2] != 0.0 || m[3] != 0.0) t.nonzero = k;
  }
  return t;
}

double FarField::node(std::size_t g, std::size_t n) const {
  const std::size_t idx = n * g;
  if (idx <= s_.n0) return s_.M[idx];
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    const Level& L = *it;
    if (idx % L.g != 0) continue;
    const std::size_t i = idx / L.g;
    if (i >= L.lo && i <= L.i1) return L.at(i);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::array<double, 4> FarField::moments(std::size_t ia, std::size_t ib) const {
  std::array<double, 4> out{};
  const double L = static_cast<double>(ib - ia);
  auto add = [&](const std::array<double, 4>& mu, std::size_t from, std::size_t len) {
    const auto piece = remap(mu, static_cast<double>(from - ia) / L, static_cast<double>(len) / L);
    for (std::size_t q = 0; q < 4; ++q) out[q] += piece[q];
  };
  // the plan's cells
  for (std::size_t c = ia; c < std::min(ib, s_.n0); ++c) add(s_.nu[c], c, 1);
  // the levels' cells: the cubic through the nearest four lattice values
  std::size_t pos = std::max(ia, s_.n0);
  for (const Level& lv : levels_) {
    if (pos >= ib) break;
    const std::size_t start = lv.i0 * lv.g, end = lv.i1 * lv.g;
    if (pos < start || pos >= end) continue;
    while (pos < ib && pos < end) {
      const std::size_t n = pos / lv.g;
      std::size_t first = n - 1;
      if (n + 2 > lv.i1) first = lv.i1 - 3;
      double xs[4], y[4];
      for (std::size_t j = 0; j < 4; ++j) {
        xs[j] = static_cast<double>(first + j);
        y[j] = lv.at(first + j);
      }
      std::array<double, 4> mu{};
      for (std::size_t gq = 0; gq < 4; ++gq) {
        const double u = kGL4x[gq];
        const double xx = static_cast<double>(n) + u;
        const double v = lagrange(xs, y, 4, xx);
        double up = 1.0;
        for (std::size_t q = 0; q < 4; ++q) {
          mu[q] += kGL4w[gq] * v * up;
          up *= u;
        }
      }
      add(mu, pos, lv.g);
      pos += lv.g;
    }
  }
  return out;
}

std::vector<double> FarField::solve(std::size_t g, std::size_t i0, std::size_t i1, InterruptCheck& check) {
  const double G = static_cast<double>(g) * s_.h0;
  const std::size_t J = (s_.nD + g - 1) / g + 1;  // cells of the transient, and one more
  const Table& tb = table(g, i1 + 2, check);
  const std::size_t kz = tb.nonzero;
  const auto& cen = centred().c;
  const auto& trl = trailing().c;
  auto weight = [&](const double (*basis)[4], std::size_t s, std::size_t k) {
    const auto& m = tb.m[k - 1];
    return basis[s][0] * m[0] + basis[s][1] * m[1] + basis[s][2] * m[2] + basis[s][3] * m[3];
  };
  // the weight of M at lattice distance d behind the node (cells of the
  // kernel k >= 2 with the centred cubic, k = 1 with the trailing one)
  const std::size_t dmax = std::min(i1 + 1, kz + 1);
  std::vector<double> W(dmax + 1, 0.0);
  for (std::size_t k = 2; k <= std::min(kz, i1 + 2); ++k)
    for (std::size_t s = 0; s < 4; ++s) {
      const std::size_t d = k + 1 - s;  // node offset s - 1 from the cell's left end
      if (d <= dmax) W[d] += weight(cen, s, k);
    }
  if (kz >= 1)
    for (std::size_t s = 0; s < 4; ++s) W[3 - s] += weight(trl, s, 1);
  if (!(1.0 - W[0] > 0.0)) return {};
  // the transient's cells: M through its moments, the law through the cubic
  // density with the cell's moments
  std::vector<std::array<double, 4>> nut(J);
  for (std::size_t j = 0; j < J; ++j) {
    const auto nu = moments(j * g, (j + 1) * g);
    for (std::size_t r = 0; r < 4; ++r) {
      double s = 0.0;
      for (std::size_t q = 0; q < 4; ++q) s += kH4inv[r][q] * nu[q];
      nut[j][r] = s;
    }
  }
  std::vector<double> M(i1 + 1, 0.0);
  for (std::size_t n = 0; n <= i0; ++n) M[n] = node(g, n);
  const double den = 1.0 - W[0];
  for (std::size_t i = i0 + 1; i <= i1; ++i) {
    check.poll();
    double rhs = F(static_cast<double>(i) * G);
    // transient cells j < J (kernel cell k = i - j)
    for (std::size_t j = i > kz ? i - kz : 0; j < J; ++j) {
      const auto& m = tb.m[i - j - 1];
      double s = 0.0;
      for (std::size_t r = 0; r < 4; ++r) {
        const double nr = kBin[r][0] * m[0] + kBin[r][1] * m[1] + kBin[r][2] * m[2] + kBin[r][3] * m[3];
        s += nr * nut[j][r];
      }
      rhs += s;
    }
    // the lattice values J - 1 .. J + 1 meet cells of the transient too: only
    // their cells j >= J count
    for (std::size_t n = J - 1; n <= J + 1; ++n)
      for (std::size_t s = 0; s < 4; ++s) {
        if (n + 1 < s) continue;
        const std::size_t j = n + 1 - s;  // node n = j + (s - 1)
        if (j < J) continue;
        const std::size_t k = i - j;
        if (k <= kz) rhs += weight(cen, s, k) * M[n];
      }
    // every other lattice value
    const std::size_t from = std::max(J + 2, i > dmax ? i - dmax : 0);
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t n = from;
    for (; n + 4 <= i; n += 4) {
      acc[0] += W[i - n] * M[n];
      acc[1] += W[i - n - 1] * M[n + 1];
      acc[2] += W[i - n - 2] * M[n + 2];
      acc[3] += W[i - n - 3] * M[n + 3];
    }
    for (; n < i; ++n) acc[0] += W[i - n] * M[n];
    rhs += (acc[0] + acc[1]) + (acc[2] + acc[3]);
    M[i] = rhs / den;
    if (!std::isfinite(M[i])) return {};
  }
  return M;
}

bool FarField::next_level(InterruptCheck& check) {
  const bool first = levels_.empty();
  const std::size_t start = first ? s_.n0 : levels_.back().i1 * levels_.back().g;
  const double Mstart = first ? s_.M[s_.n0] : levels_.back().M.back();
  if (static_cast<int>(levels_.size()) >= kFarLevelsMax) return false;
  const double budget = kLevelShare * s_.accept_tol * Mstart;
  const double room = s_.accept_tol * Mstart - E_;
  std::size_t g;
  if (first) {
    g = s_.g1;
  } else {
    const Level& p = levels_.back();
    g = (kDoubleGain * p.e <= 0.5 * budget && start % (4 * p.g) == 0) ? 2 * p.g : p.g;
  }
  const std::size_t floor_g = first ? 1 : levels_.back().g;
  while (true) {
    const std::size_t i0 = start / g, i1 = 2 * i0;
    const double nodes = 1.5 * static_cast<double>(i1 - i0);
    if (nodes_ + nodes > kFarNodesMax) return false;
    nodes_ += nodes;
    std::vector<double> A = solve(g, i0, i1, check);
    std::vector<double> B = A.empty() ? A : solve(2 * g, i0 / 2, i1 / 2, check);
    double e = std::numeric_limits<double>::infinity();
    if (!A.empty() && !B.empty()) {
      e = 0.0;
      for (std::size_t i = i0; i <= i1; i += 2) e = std::max(e, std::fabs(A[i] - B[i / 2]));
      e /= kEstDivisor;
    }
    if (e <= budget && e <= room) {
      Level lv;
      lv.g = g;
      lv.i0 = i0;
      lv.i1 = i1;
      lv.lo = i0 >= 8 ? i0 - 8 : 0;
      lv.M.assign(A.begin() + static_cast<std::ptrdiff_t>(lv.lo), A.end());
      lv.e = e;
      lv.E_before = E_;
      E_ += e;
      levels_.push_back(std::move(lv));
      settle_check();
      return true;
    }
    if (g > floor_g && (start / (g / 2)) % 4 == 0) {
      g /= 2;
      continue;
    }
    return false;
  }
}

void FarField::settle_check() {
  if (settled_ || !s_.tail_bound) return;
  const Level& L = levels_.back();
  const double T = static_cast<double>(L.i1 * L.g) * s_.h0;
  const double tol = s_.settle_tol * (T / s_.mu);
  if (!(E_ <= s_.accept_tol * L.M.back())) return;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t i = L.i0; i <= L.i1; ++i) {
    const double r = L.at(i) - (static_cast<double>(i * L.g) * s_.h0) / s_.mu;
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  if (!(hi - lo <= tol)) return;
  if (!(s_.tail_bound(T) <= tol)) return;
  settled_ = true;
  Ts_ = T;
  Ms_ = L.M.back();
}

double FarField::value(double tau, InterruptCheck& check) {
  while (true) {
    if (settled_ && tau >= Ts_) return Ms_ + (tau - Ts_) / s_.mu;
    if (!levels_.empty()) {
      const Level& L = levels_.back();
      const double H = static_cast<double>(L.g) * s_.h0;
      if (tau + 4.0 * H <= static_cast<double>(L.i1 * L.g) * s_.h0) break;
    }
    if (failed_ || !next_level(check)) {
      failed_ = true;
      renewal_not_resolved(tau);
    }
  }
  for (const Level& L : levels_) {
    const double H = static_cast<double>(L.g) * s_.h0;
    const double pos = tau / H;
    const std::size_t i = static_cast<std::size_t>(pos);
    if (i < L.lo + 3 || i + 4 > L.i1) continue;
    double x[8], y[8];
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t n = i - 3 + j;
      x[j] = static_cast<double>(n * L.g) * s_.h0;
      y[j] = L.at(n) - x[j] / s_.mu;
    }
    const double r8 = lagrange(x, y, 8, tau), r6 = lagrange(x + 1, y + 1, 6, tau);
    const double v = r8 + tau / s_.mu;
    if (!(std::fabs(r8 - r6) <= kFarInterpTol * std::fabs(v))) renewal_not_resolved(tau);
    // (a value just before the octave's start, read from the next octave's
    // lattice, may sit a few steps below the value its estimate was accepted at)
    if (!(L.E_before + L.e <= 1.05 * s_.accept_tol * std::fabs(v))) renewal_not_resolved(tau);
    return v;
  }
  renewal_not_resolved(tau);
}

}  // namespace qcore::life
