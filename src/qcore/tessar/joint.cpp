/*
 * The Weibull parameters and the restoration factor q are fitted together by profiling the
 * likelihood over q. Profile supplies the best beta and eta for a given q, and fit_joint searches
 * those profile values on a grid and then between grid points. Once q is settled, the same cached
 * profile gives its interval and the tests at q = 0 and q = 1, while a numerical Hessian gives the
 * standard errors of beta and eta. The virtual ages at the fitted q lead to the MTBF.
 */
#include "qcore/tessar/joint.hpp"

#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/dist.hpp"
#include "qcore/numerics/gamma_fraction.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/tessar/pyround.hpp"

namespace qcore::tessar {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kBetaMin = 0.2, kBetaMax = 20.0;
constexpr double kBrentXatol = 1e-7, kBisectTol = 1e-6, kBracketStep = 0.02, kHDiff = 1e-4;
constexpr double kCautionWidth = 0.6;
const double kGrid[11] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};

// Python's max(a, b): a unless b is strictly greater.
double pymax(double a, double b) { return b > a ? b : a; }
// A tie or a NaN on either side returns a, as in pymax.
double pymin(double a, double b) { return b < a ? b : a; }

}  // namespace

Profile::Profile(const Fleet& f, bool kijima_one) : f_(f), one_(kijima_one), start_(profile_start(f)) {}

// Values of q that agree to 12 decimals share one fit. Each new fit starts from the previous one's
// (ln beta, ln eta), so the order of requests can affect the last digits of the results.
const ProfilePoint& Profile::at(double q) {
  if (q < 0.0) q = 0.0;
  if (q > 1.0) q = 1.0;
  const double key = py_round(q, 12);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  ProfilePoint p = profile_fit(f_, q, one_, start_);
  start_ = {std::log(p.beta), std::log(p.eta)};
  return cache_.emplace(key, p).first->second;
}

// Central differences over the full vector, filling both triangles from one value. It costs 9
// evaluations of f for two parameters and 19 for three.
std::vector<std::vector<double>> hessian(const VecFn& f, const std::vector<double>& x, double h) {
  const std::size_t n = x.size();
  std::vector<std::vector<double>> H(n, std::vector<double>(n, 0.0));
  const double f0 = f(x);
  auto moved = [&](std::size_t i, double si, std::size_t j, double sj) {
    std::vector<double> y = x;
    y[i] = y[i] + si * h;
    // Passing j = n means that only coordinate i moves, as the diagonal needs.
    if (j < n) y[j] = y[j] + sj * h;
    return y;
  };
  for (std::size_t i = 0; i < n; ++i) {
    H[i][i] = ((f(moved(i, 1, n, 0)) - 2.0 * f0) + f(moved(i, -1, n, 0))) / (h * h);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double v = (((f(moved(i, 1, j, 1)) - f(moved(i, 1, j, -1))) - f(moved(i, -1, j, 1))) +
                        f(moved(i, -1, j, -1))) /
                       ((4.0 * h) * h);
      H[i][j] = v;
      H[j][i] = v;
    }
  }
  return H;
}

// Halves go towards +inf: 2.5 gives 3 and -2.5 gives -2.
double round_half_up(double x) { return std::floor(x + 0.5); }

double chi2_sf(double x, double df) {
  if (!(df > 0.0) || std::isnan(x)) return kNaN;
  if (x <= 0.0) return 1.0;
  if (x == kInf) return 0.0;
  return sf::chdtrc(df, x);
}

// The mean remaining life at cumulative hazard u is e^u (eta/beta) Gamma(1/beta, u). With beta = 1
// the factors e^u and e^-u cancel and leave eta at every age.
double mtbf_from(double u, double beta, double eta) {
  const double a = 1.0 / beta;
  const double plain = std::exp(u) * (eta / beta) * sf::gamma(a) * sf::gammaincc(a, u);
  // For u beyond about 709 e^u overflows while the incomplete gamma shrinks towards 0, so the
  // product becomes inf or NaN. The form below cancels e^u analytically.
  if (std::isfinite(plain) || !(u > a + 1.0) || !std::isfinite(u)) return plain;
  // e^u Gamma(a, u) = u^a times the continued fraction
  return (eta / beta) * (std::pow(u, a) * num::upper_gamma_fraction(a, u));
}

JointFit fit_joint(const Fleet& f, bool kijima_one, double ci) {
  JointFit out;
  Profile prof(f, kijima_one);

  // grid pass and its maximum (a tie keeps the smaller q)
  std::size_t best = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    const ProfilePoint& p = prof.at(kGrid[i]);
    out.profile.emplace_back(kGrid[i], p.loglik);
    if (i > 0 && p.loglik > out.profile[best].second) best = i;
  }
  const double l_grid = out.profile[best].second;
  // The search spans the grid neighbours of the best point: best at 0.3 gives [0.2, 0.4], best at
  // 0 gives [0, 0.1].
  const double lo = best == 0 ? 0.0 : kGrid[best - 1];
  const double hi = best == 10 ? 1.0 : kGrid[best + 1];
  num::BoundedOptions bo;
  bo.xatol = kBrentXatol;
  const num::ScalarMinResult r =
      num::minimize_scalar_bounded([&](double q) { return -prof.at(q).loglik; }, lo, hi, bo);
  const double q_b = r.x, l_b = -r.fun;
  double qhat;
  // At an end of the grid the refined point must win by more than 1e-9; otherwise q is set to
  // exactly 0 or 1 and marked as a boundary, which later drops q from the Hessian.
  if ((best == 0 || best == 10) && !(l_b > l_grid + 1e-9)) {
    qhat = kGrid[best];
    out.boundary = best == 0 ? 0 : 1;
  } else if (l_b >= l_grid) {
    qhat = q_b;
  } else {
    qhat = kGrid[best];
  }
  const ProfilePoint fitp = prof.at(qhat);
  out.beta = fitp.beta;
  out.eta = fitp.eta;
  out.q = qhat;
  out.loglik = fitp.loglik;
  if (!std::isfinite(out.beta) || !std::isfinite(out.eta) || out.beta <= kBetaMin || out.beta >= kBetaMax)
    throw Refusal::unformatted("estimate.tessar.the_tessar_fit_did");

  // observed information on (ln beta, ln eta[, logit q])
  std::vector<double> theta = {std::log(out.beta), std::log(out.eta)};
  std::vector<std::vector<double>> H;
  // Logarithms and the logit keep the stepped parameters in range. At q = 0 or 1 the logit is
  // infinite, so q is held fixed there and H is 2 x 2.
  if (out.boundary < 0) {
    theta.push_back(std::log(qhat / (1.0 - qhat)));
    H = hessian(
        [&](const std::vector<double>& t) {
          return loglik_q(f, std::exp(t[0]), std::exp(t[1]), sf::expit(t[2]), kijima_one);
        },
        theta, kHDiff);
  } else {
    H = hessian([&](const std::vector<double>& t) { return loglik_q(f, std::exp(t[0]), std::exp(t[1]), qhat, kijima_one); },
                theta, kHDiff);
  }
  std::vector<std::vector<double>> neg = H;
  for (auto& row : neg)
    for (double& v : row) v = -v;
  try {
    const auto C = npy::inv(neg);
    // A negative variance is clipped to 0, while a NaN stays NaN. A singular matrix gives NaN
    // errors, which carry into both intervals below.
    out.se_lnbeta = std::sqrt(pymax(C[0][0], 0.0));
    out.se_lneta = std::sqrt(pymax(C[1][1], 0.0));
  } catch (const LinAlgError&) {
    out.se_lnbeta = out.se_lneta = kNaN;
  }
  out.se_beta = out.beta * out.se_lnbeta;
  out.se_eta = out.eta * out.se_lneta;
  const double z = sf::ndtri(0.5 + ci / 2.0);
  // The interval is symmetric in ln beta: beta = 2 with a log error of 0.1 at ci = 0.95 gives
  // about 1.64 to 2.43.
  out.ci_beta = {out.beta * std::exp((-z) * out.se_lnbeta), out.beta * std::exp(z * out.se_lnbeta)};
  out.ci_eta = {out.eta * std::exp((-z) * out.se_lneta), out.eta * std::exp(z * out.se_lneta)};
  // For ci = 0.95 this lies about 1.92 below the maximum.
  out.cutoff = out.loglik - dist::chi2_ppf(ci, 1.0) * 0.5;

  // the profile interval of q: the lower side first, then the upper
  auto inside = [&](double q) { return prof.at(q).loglik >= out.cutoff; };
  // q_in stays inside the interval and q_out outside, on either side of qhat. A bracket of 0.02
  // takes 15 halvings, and the inside end is returned.
  auto bisect = [&](double q_in, double q_out) {
    while (std::fabs(q_out - q_in) > kBisectTol) {
      const double mid = 0.5 * (q_in + q_out);
      if (inside(mid))
        q_in = mid;
      else
        q_out = mid;
    }
    return q_in;
  };
  auto bracket = [&](int direction) {
    const double edge = direction < 0 ? 0.0 : 1.0;
    double q_in = qhat;
    while (q_in != edge) {
      // Clamping lands exactly on the edge, which the loop's equality test needs: from 0.05
      // downwards the tries are 0.03, 0.01, 0.
      const double q_try = direction < 0 ? pymax(q_in - kBracketStep, 0.0) : pymin(q_in + kBracketStep, 1.0);
      if (!inside(q_try)) return bisect(q_in, q_try);
      q_in = q_try;
    }
    return edge;
  };
  out.q_lo = bracket(-1);
  out.q_hi = bracket(+1);
  out.lo3 = py_round(out.q_lo, 3);
  out.hi3 = py_round(out.q_hi, 3);
  // The width uses the rounded ends so that the three reported figures agree. Rounding also
  // decides the caution: a lower end of 0.0004 counts as 0.
  out.q_width = py_round(out.hi3 - out.lo3, 3);
  out.caution = out.lo3 <= 0.0 || out.hi3 >= 1.0 || out.q_width > kCautionWidth;

  const double l0 = prof.at(0.0).loglik, l1 = prof.at(1.0).loglik;
  // Rounding or an imperfect fit can put the constrained likelihood slightly above the maximum,
  // hence the clip at 0.
  out.lr_renewal = pymax(2.0 * (out.loglik - l0), 0.0);
  out.lr_minimal = pymax(2.0 * (out.loglik - l1), 0.0);
  out.p_renewal = chi2_sf(out.lr_renewal, 1.0);
  out.p_minimal = chi2_sf(out.lr_minimal, 1.0);
  if (out.boundary == 0) {
    out.lr_renewal = 0.0;
    out.p_renewal = 1.0;
  } else if (out.boundary == 1) {
    out.lr_minimal = 0.0;
    out.p_minimal = 1.0;
  }

  // virtual ages after each unit's last repair, the MTBF from their mean
  // (the ages after the last repairs only: memory stays linear in the events)
  std::vector<double> qv(f.n, qhat);
  last_ages(f, qv.data(), kijima_one, out.v_end);
  out.v_bar = npy::mean(out.v_end);
  const double u = std::pow(out.v_bar / out.eta, out.beta);
  out.mtbf = mtbf_from(u, out.beta, out.eta);
  // For qhat = 0.375 the value 62.5 becomes 63.
  out.pct = static_cast<long long>(round_half_up((1.0 - qhat) * 100.0));

  out.n_units = static_cast<long long>(f.n);
  out.n_failures = f.total_events;
  // A unit whose observation ends at its last failure has tail 0 and is not counted as censored.
  for (double t : f.tails) out.n_censored += t > 0.0 ? 1 : 0;
  bool common = f.n > 0;
  for (double e : f.obs_end) common = common && e == f.obs_end[0];
  if (common) out.obs_end_fleet = f.obs_end[0];
  return out;
}

}  // namespace qcore::tessar
