#include "qcore/life/renewal_laplace.hpp"

#include <cmath>
#include <complex>
#include <vector>

#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

#include "qcore/errors.hpp"
#include "qcore/life/renewal_levels.hpp"
#include "qcore/life/renewal_plan.hpp"

namespace qcore::life {

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.141592653589793;

// The integral G(s) of e^(-s t) S(t) over t > 0 is taken over u = ln t from
// this many e-folds below the horizon (what lies below adds at most e^-45 of
// tau, against a G of at least about tau / 400 at the points used) ...
constexpr double kBelow = 45.0;
// ... up to where e^(-Re(s) t) falls below the smallest doubles.
constexpr double kDecay = 745.0;
// Panels of the first pass, in u; each is then halved until the Kronrod and
// Gauss rules agree to kQuadTol of |G| (shared out by width), at most
// kDepthMax times.
constexpr double kPanel = 0.5;
constexpr double kQuadTol = 1e-13;
constexpr int kDepthMax = 40;

// Damping A and series lengths (n terms, then m more for Euler's
// transformation) of the two inversions. The first leaves an error of about
// 3 e^-A = 2e-8 of M from the trapezoid rule on the Bromwich line, the
// second 1e-10; the second's rounding is e^(A/2) times that of the
// transforms, 2e5 times 1e-13.
struct Inversion {
  double A;
  int n, m;
};
constexpr Inversion kCoarse{19.0, 30, 11};
constexpr Inversion kFine{24.0, 38, 14};

class Transform {
 public:
  Transform(const Curve& sf, double tau, InterruptCheck& check) : sf_(sf), tau_(tau), check_(check) {}

  // M^(s) = (1 - s G) / (s^2 G).
  cplx renewal(cplx s) {
    const cplx G = survival(s);
    const cplx sG = s * G;
    return (1.0 - sG) / (s * sG);
  }

 private:
  double S(double t) const {
    const double v = sf_(t);
    if (!(std::isfinite(v) && v >= 0.0 && v <= 1.0))
      throw Refusal::unformatted("estimate.durnop.the_life_model_returned");
    return v;
  }

  cplx integrand(cplx s, double u) const {
    const double t = std::exp(u);
    const double St = S(t);
    if (St == 0.0) return 0.0;
    const double damp = std::exp(-s.real() * t) * St * t;
    const double phase = s.imag() * t;
    return {damp * std::cos(phase), -damp * std::sin(phase)};
  }

  // (Kronrod, Gauss) on [lo, hi].
  std::pair<cplx, cplx> rule(cplx s, double lo, double hi) const {
    using GK = boost::math::quadrature::gauss_kronrod<double, 15>;
    using GQ = boost::math::quadrature::gauss<double, 7>;
    const auto& x = GK::abscissa();
    const auto& wk = GK::weights();
    const auto& wg = GQ::weights();
    const double h = 0.5 * (hi - lo), c = lo + h;
    cplx k = 0.0, g = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const int sides = i == 0 ? 1 : 2;
      for (int side = 0; side < sides; ++side) {
        const cplx v = integrand(s, side == 0 ? c + h * x[i] : c - h * x[i]);
        k += wk[i] * v;
        if (i % 2 == 0) g += wg[i / 2] * v;
      }
    }
    return {k * h, g * h};
  }

  cplx adapt(cplx s, double lo, double hi, double tol, int depth) {
    check_.poll();
    const auto [k, g] = rule(s, lo, hi);
    if (std::abs(k - g) <= tol || depth >= kDepthMax) return k;
    const double mid = lo + 0.5 * (hi - lo);
    return adapt(s, lo, mid, 0.5 * tol, depth + 1) + adapt(s, mid, hi, 0.5 * tol, depth + 1);
  }

  cplx survival(cplx s) {
    const double lo = std::log(tau_) - kBelow;
    double hi = std::log(kDecay / s.real());
    // no further than the survival reaches
    while (hi > lo + kPanel && S(std::exp(hi - kPanel)) == 0.0) hi -= kPanel;
    const int panels = std::max(1, static_cast<int>(std::ceil((hi - lo) / kPanel)));
    const double w = (hi - lo) / panels;
    cplx first = 0.0;
    for (int j = 0; j < panels; ++j) first += rule(s, lo + j * w, lo + (j + 1) * w).first;
    const double tol = kQuadTol * std::abs(first) / panels;
    cplx total = 0.0;
    for (int j = 0; j < panels; ++j) total += adapt(s, lo + j * w, lo + (j + 1) * w, tol, 0);
    return total;
  }

  const Curve& sf_;
  double tau_;
  InterruptCheck& check_;
};

// M(tau) by the trapezoid rule on the Bromwich line Re s = A / (2 tau) with
// step pi / tau, the alternating series summed by Euler's transformation.
double invert(Transform& tr, double tau, const Inversion& inv) {
  const int terms = inv.n + inv.m;
  std::vector<double> partial(static_cast<std::size_t>(terms) + 1);
  double sum = 0.5 * tr.renewal(cplx(inv.A / (2.0 * tau), 0.0)).real();
  partial[0] = sum;
  for (int k = 1; k <= terms; ++k) {
    const cplx s(inv.A / (2.0 * tau), kPi * k / tau);
    sum += ((k % 2) ? -1.0 : 1.0) * tr.renewal(s).real();
    partial[static_cast<std::size_t>(k)] = sum;
  }
  // binomial weights 2^-m C(m, j)
  double euler = 0.0, c = std::ldexp(1.0, -inv.m);
  for (int j = 0; j <= inv.m; ++j) {
    euler += c * partial[static_cast<std::size_t>(inv.n + j)];
    c *= static_cast<double>(inv.m - j) / static_cast<double>(j + 1);
  }
  return std::exp(0.5 * inv.A) / tau * euler;
}

}  // namespace

double renewal_by_transform(const Curve& sf, double tau, InterruptCheck& check) {
  Transform tr(sf, tau, check);
  const double coarse = invert(tr, tau, kCoarse);
  const double fine = invert(tr, tau, kFine);
  if (!(std::isfinite(fine) && fine > 0.0 && std::fabs(fine - coarse) <= kRenewalAcceptTol * fine))
    renewal_not_resolved(tau);
  return fine;
}

}  // namespace qcore::life
