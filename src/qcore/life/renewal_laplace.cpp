#include "qcore/life/renewal_laplace.hpp"

#include <cmath>
#include <complex>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/life/renewal_levels.hpp"
#include "qcore/life/renewal_plan.hpp"
#include "qcore/numerics/kronrod.hpp"

namespace qcore::life {

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.141592653589793;

// The integral G(s) of e^(-s t) S(t) over t > 0 is taken over u = ln t from
// this many e-folds below the horizon (what lies below adds at most e^-45 of
// tau, against a G of at least about tau / 400 at the points used) ...
constexpr double kBelow = 45.0;
// ... up to where e^(-Re(s) t) falls below the smallest doubles, by adaptive
// Gauss-Kronrod quadrature to this share of |G| (a first pass to a thousandth
// of each panel's value gives |G|), at most kDepthMax halvings deep.
constexpr double kDecay = 745.0;
constexpr double kQuadTol = 1e-13;
constexpr int kDepthMax = 40;
// The steps in u by which the upper end moves down to where S is not 0.
constexpr double kStep = 0.5;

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

  cplx integrand(cplx s, double u) {
    check_.poll();
    const double t = std::exp(u);
    const double St = S(t);
    if (St == 0.0) return 0.0;
    const double damp = std::exp(-s.real() * t) * St * t;
    const double phase = s.imag() * t;
    return {damp * std::cos(phase), -damp * std::sin(phase)};
  }

  cplx survival(cplx s) {
    const double lo = std::log(tau_) - kBelow;
    double hi = std::log(kDecay / s.real());
    // no further than the survival reaches
    while (hi > lo + kStep && S(std::exp(hi - kStep)) == 0.0) hi -= kStep;
    const auto f = [this, s](double u) { return integrand(s, u); };
    const cplx first = num::kronrod15(f, lo, hi, 0.0, 1e-3, kDepthMax);
    return num::kronrod15(f, lo, hi, kQuadTol * std::abs(first), 0.0, kDepthMax);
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
