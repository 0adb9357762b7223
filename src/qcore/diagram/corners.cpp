#include "qcore/diagram/corners.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "qcore/numerics/kronrod.hpp"

namespace qcore::diagram {

namespace {

// The pieces' ends lie at scale * kAnchor * kSpan^j: an irrational share of
// the scale, so that no round age (where corners of typed laws sit) falls
// on one, where a corner would hide between two pieces that each agree.
constexpr double kAnchor = 0.7390851332151607;
constexpr double kSpan = 16.0;
// The mass below the lowest piece and above the highest at most (below, a
// law's unreliability formed as 1 - R holds no digits at all past some
// 1e-16, and a corner's share of an integral is at most this mass).
constexpr double kLowTail = 1e-13;
constexpr double kTail = 1e-16;
// A piece agrees when its integrated density is within kRel of its mass,
// beyond the rounding of both: some ulps of 1 (the values the mass is
// formed from: a reliability near its end is often 1 minus something, or a
// difference of two probabilities), of the age times the density (the
// rounding of an age moves the law's value by that), and of the integral.
constexpr double kRel = 1e-12;
constexpr double kNoise = 16.0 * std::numeric_limits<double>::epsilon();
// A piece that still disagrees after kDeep halvings from its first span, or
// narrower than kNarrow of its age (a smooth density is integrated to kRel
// on far wider pieces), holds a corner. Such a piece is no longer halved
// blindly: the corner is pinned down by the density's values, and the
// pieces on both sides of it checked again; one kLocate of its age wide that
// still disagrees is taken at its middle.
constexpr int kDeep = 8;
constexpr double kNarrow = 0x1p-20;
constexpr double kLocate = 0x1p-48;
// A mass that a piece of kLocate still misses by half is an atom (mass at
// one age), which no density holds.
constexpr double kAtom = 0.5;
// The disagreeing pieces of one halving at most: more are no corners but a
// density that disagrees with the reliability everywhere (or noise).
constexpr std::size_t kMaxOpen = 128;
// The mass a law may leave below the lowest age (the rules' own reach) that
// a density may hold there; above it, the law has mass at age 0 itself.
constexpr double kZeroMass = 1e-9;
// Ages below this hold no piece (the rules' own reach).
constexpr double kLowest = 0x1p-1000;
// Corners closer than this share of their age are one.
constexpr double kSameCorner = 0x1p-40;

struct Piece {
  double a = 0.0, b = 0.0, k = 0.0, m = 0.0, noise = 0.0;
  int depth = 0;
  bool agrees() const { return std::fabs(k - m) <= kRel * std::fabs(m) + noise; }
};

// The law's reliability and unreliability by age, each asked once.
class Values {
 public:
  explicit Values(const MassLaw& law) : law_(law) {}
  std::pair<double, double> operator()(double x) {
    const auto it = seen_.find(x);
    if (it != seen_.end()) return it->second;
    const double r = law_.reliability(x);
    const double q = std::isnan(r) ? r : law_.unreliability(x, r);
    return seen_.emplace(x, std::make_pair(r, q)).first->second;
  }

 private:
  const MassLaw& law_;
  std::unordered_map<double, std::pair<double, double>> seen_;
};

// A piece [a, b] (0 < a < b): its density integrated by the 15-point
// Kronrod rule (over the logarithm of the age where it spans more than an
// octave, on which a density's powers of the age are smooth), and its mass,
// from the law's unreliability below its median and from its reliability
// above.
Piece measure(const MassLaw& law, Values& at, double a, double b, int depth) {
  Piece p{a, b};
  p.depth = depth;
  if (b > 2.0 * a)
    p.k = num::kronrod15_panel(
              [&](double w) {
                const double x = std::exp(w);
                return law.pdf(x) * x;
              },
              std::log(a), std::log(b))
              .value;
  else
    p.k = num::kronrod15_panel(law.pdf, a, b).value;
  const auto [ra, qa] = at(a);
  const auto [rb, qb] = at(b);
  double values = 1.0;
  if (qb <= 0.5) {
    p.m = qb - qa;
    if (law.own_tail) values = qb;
  } else {
    p.m = ra - rb;
  }
  p.noise = kNoise * (values + std::fabs(p.k) * (1.0 + b / (b - a)));
  return p;
}

}  // namespace

bool& unresolved_seen() {
  thread_local bool seen = false;
  return seen;
}

std::vector<double> with_corners(const std::vector<double>& kinks, const std::vector<double>& corners) {
  std::vector<double> all(kinks);
  all.insert(all.end(), corners.begin(), corners.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

Corners find_corners(const MassLaw& law, double scale, double hi, const std::vector<double>& known) {
  Corners out;
  if (!(hi > kLowest) || !law.pdf) return out;
  if (!(scale > 0.0 && std::isfinite(scale))) scale = 1.0;
  hi = std::min(hi, std::numeric_limits<double>::max());
  Values at(law);
  // The ends of the pieces: from the anchor down to where the law has
  // failed with probability at most kLowTail, and up to hi or to where its
  // reliability is at most kTail (an age the law refuses ends them at the
  // last doubling of the end before it that the law answers).
  double low = scale * kAnchor;
  while (low > hi && low > kLowest) low = low / kSpan;
  while (low / kSpan > kLowest) {
    const double q = at(low).second;
    if (!(q > kLowTail)) break;
    low = low / kSpan;
  }
  // mass at age 0 itself (the reliability below 1 just above 0), which no
  // density holds
  if (at(low).second > kZeroMass) out.unresolved = true;
  std::vector<double> ends{low};
  for (double p = low; p < hi;) {
    const double next = p < hi / kSpan ? p * kSpan : hi;
    const double r = at(next).first;
    if (std::isnan(r)) {
      double last = p;
      for (double x = 2.0 * p; x < next && !std::isnan(at(x).first); x = 2.0 * x) last = x;
      if (last > p) ends.push_back(last);
      break;
    }
    ends.push_back(next);
    if (!(r > kTail)) break;
    p = next;
  }
  for (double k : known)
    if (ends.front() < k && k < ends.back()) ends.push_back(k);
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  auto piece = [&](double a, double b, int depth) { return measure(law, at, a, b, depth); };
  // A corner inside [a, b], pinned down by the density's values: the lines
  // through its values on either side (beyond the piece, where it is
  // smooth), and halving towards where the density leaves the line of one
  // side for the other's (a jump or a bend alike), until the two lines meet
  // within the values' rounding and their own bend. Done again on the
  // stretch left, whose lines bend less. NaN where the values show no
  // corner (smooth, or the lines' ages beyond reach).
  auto pinned = [&](double a, double b) {
    double corner = std::numeric_limits<double>::quiet_NaN();
    for (int round = 0; round < 2; ++round) {
      const double w = b - a, x0 = a - w, x1 = b + w;
      if (!(x0 > 0.0) || !(x1 <= hi)) break;
      const double h = w / 4.0;
      const double xl[3] = {x0, x0 + h, x0 + 2.0 * h}, xr[3] = {x1 - 2.0 * h, x1 - h, x1};
      double yl[3], yr[3];
      for (int j = 0; j < 3; ++j) {
        yl[j] = law.pdf(xl[j]);
        yr[j] = law.pdf(xr[j]);
      }
      const double sl = (yl[2] - yl[0]) / (xl[2] - xl[0]), sr = (yr[2] - yr[0]) / (xr[2] - xr[0]);
      // how far each side's values bend away from its line
      const double bend = std::fabs(yl[1] - 0.5 * (yl[0] + yl[2])) + std::fabs(yr[1] - 0.5 * (yr[0] + yr[2]));
      if (!std::isfinite(sl) || !std::isfinite(sr) || !std::isfinite(bend)) break;
      auto left = [&](double x) { return yl[1] + sl * (x - xl[1]); };
      auto right = [&](double x) { return yr[1] + sr * (x - xr[1]); };
      double below = a, above = b;
      bool seen_gap = false;
      for (int step = 0; step < 200; ++step) {
        const double x = below + 0.5 * (above - below);
        if (!(below < x && x < above)) break;
        const double fx = law.pdf(x), lx = left(x), rx = right(x);
        if (std::isnan(fx)) break;
        const double gap = std::fabs(lx - rx);
        if (gap <= kNoise * std::max({std::fabs(fx), std::fabs(lx), std::fabs(rx)}) + 4.0 * bend) break;
        seen_gap = true;
        if (std::fabs(fx - lx) <= std::fabs(fx - rx))
          below = x;
        else
          above = x;
      }
      if (!seen_gap) break;
      corner = below + 0.5 * (above - below);
      if (!(above - below > kSameCorner * above)) break;
      a = below;
      b = above;
    }
    return corner;
  };
  // Halving, a level at a time, the pieces that disagree (at their
  // geometric middle while they span more than an octave); a piece that
  // holds a corner is cut at the corner pinned down, and the sides that
  // still disagree go on.
  std::vector<Piece> open;
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
    const Piece p = piece(ends[i], ends[i + 1], 0);
    if (!p.agrees()) open.push_back(p);
  }
  while (!open.empty()) {
    if (open.size() > kMaxOpen) {
      out.unresolved = true;
      break;
    }
    std::vector<Piece> next;
    for (const Piece& p : open) {
      const double width = p.b - p.a;
      double cut = p.b > 2.0 * p.a ? std::sqrt(p.a) * std::sqrt(p.b) : p.a + 0.5 * width;
      if (width <= kLocate * p.b || !(p.a < cut && cut < p.b)) {
        out.ages.push_back(p.a + 0.5 * width);
        if (std::fabs(p.k - p.m) > kAtom * std::fabs(p.m) && std::fabs(p.m) > 1e6 * p.noise) out.unresolved = true;
        continue;
      }
      const bool narrow = width <= kNarrow * p.b;
      if (narrow || p.depth >= kDeep) {
        // the corner pinned down stands where the pieces on both sides of
        // it agree (else the piece is halved on, and pinned down again)
        const double corner = pinned(p.a, p.b);
        if (p.a < corner && corner < p.b) {
          const Piece lower = piece(p.a, corner, p.depth + 1), upper = piece(corner, p.b, p.depth + 1);
          if (lower.agrees() && upper.agrees()) {
            out.ages.push_back(corner);
            continue;
          }
        }
      }
      const Piece lower = piece(p.a, cut, p.depth + 1), upper = piece(cut, p.b, p.depth + 1);
      const bool lower_agrees = lower.agrees(), upper_agrees = upper.agrees();
      // a narrow piece whose halves agree: its corner lies where they meet
      if (lower_agrees && upper_agrees && narrow) out.ages.push_back(cut);
      if (!lower_agrees) next.push_back(lower);
      if (!upper_agrees) next.push_back(upper);
    }
    open.swap(next);
  }
  if (out.unresolved) unresolved_seen() = true;
  // corners found twice (within the rounding of their ages) are one
  std::sort(out.ages.begin(), out.ages.end());
  std::vector<double> merged;
  for (double c : out.ages)
    if (merged.empty() || c - merged.back() > kSameCorner * c) merged.push_back(c);
  out.ages.swap(merged);
  return out;
}

}  // namespace qcore::diagram
