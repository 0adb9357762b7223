#include "qcore/regression/cox.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/regression/column_scale.hpp"
#include "qcore/regression/separation.hpp"

namespace qcore::regression {

namespace {

constexpr double kStep = 1e-5;            // absolute step of the numeric derivatives, on the canonical scale
constexpr double kCondGate = 1e5;         // the condition gate of the Newton iterations, on the canonical scale
constexpr double kLargestSpread = 1e100;  // of a covariate; its inverse is the smallest

constexpr double kInf = std::numeric_limits<double>::infinity();

// The objective over a set of covariate columns, polling for Ctrl-C. Where
// the likelihood has a finite maximum, it is evaluated at every finite
// coefficient (OutOfRange::Shift); otherwise where the weights leave the
// double range (a risk set whose weights all underflow, or overflowing
// weights that make the value not a number) the coefficients lie outside
// the region the search explores: the value is +inf, so that a Newton trial
// or a simplex point there is rejected.
struct Objective {
  const RiskSets& rs;
  std::vector<std::size_t> cols;
  bool efron;
  OutOfRange out_of_range;
  CoxWork work;
  InterruptCheck interrupt{4};

  double operator()(const std::vector<double>& b) {
    interrupt.poll();
    const double v = partial_nll(rs, b.data(), cols.data(), cols.size(), efron, work, out_of_range);
    return std::isnan(v) ? kInf : v;
  }
};

struct GradHess {
  double f0 = 0.0;
  std::vector<double> g;
  Matrix H;
};

// Value, central-difference gradient and four-point Hessian with the absolute
// step 1e-5: 1 + 2k + 2k(k + 1) evaluations.
GradHess grad_hess(Objective& nll, const std::vector<double>& b) {
  const std::size_t k = b.size();
  GradHess out;
  out.f0 = nll(b);
  out.g.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    std::vector<double> up = b, down = b;
    up[i] += kStep;
    down[i] -= kStep;
    const double fu = nll(up);
    out.g[i] = (fu - nll(down)) / (2.0 * kStep);
  }
  num::Objective f = [&](const std::vector<double>& v) { return nll(v); };
  out.H = num::hessian_four_point(f, b, std::vector<double>(k, kStep), true);
  return out;
}

bool all_finite(const Matrix& m) {
  for (const auto& row : m)
    for (double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

// The size of a Newton step that is rounding alone: each gradient entry is a
// difference of two values of the objective over 2e-5, so it carries about
// four units of the value's rounding over 1e-5, and the step H^-1 g carries
// that through the inverse information. Where the information is small (few
// events, covariates of small spread) this exceeds the stated step tolerance
// 1e-10, and steps of that size are noise around the maximum, not progress.
double step_noise(const GradHess& gh) {
  Matrix Hinv;
  try {
    Hinv = npy::inv(gh.H);
  } catch (const LinAlgError&) {
    return 0.0;
  }
  const double dg = 4.0 * std::numeric_limits<double>::epsilon() * py::max(std::fabs(gh.f0), 1.0) / kStep;
  double worst = 0.0;
  for (const auto& row : Hinv) {
    double s = 0.0;
    for (double v : row) s += std::fabs(v);
    worst = py::max(worst, s * dg);
  }
  return std::isfinite(worst) ? worst : 0.0;
}

bool all_finite(const GradHess& gh) {
  if (!std::isfinite(gh.f0)) return false;
  for (double v : gh.g)
    if (!std::isfinite(v)) return false;
  return all_finite(gh.H);
}

// The covariates centred on their means (the record's x_mean) and divided
// by their spreads (standard deviations), row-major n x k, with the spreads.
// A spread outside [1e-100, 1e100] (or a centring that leaves the double
// range) is refused: the coefficients and their covariance, carried back by
// the spread and its square, would leave the double range.
std::vector<double> standardise(const std::vector<double>& X, std::size_t n, std::size_t k, const std::string& prefix,
                                std::vector<double>& x_mean, std::vector<double>& Xs) {
  std::vector<double> spread(k);
  x_mean.resize(k);
  Xs.resize(n * k);
  std::vector<double> col(n);
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < n; ++i) col[i] = X[i * k + j];
    x_mean[j] = npy::mean(col);
    const ColumnScale scale = column_scale(col.data(), n);
    spread[j] = scale.unit * scale.spread;
    if (!(spread[j] <= kLargestSpread) || !std::isfinite(x_mean[j]))
      throw Refusal::unformatted(prefix + "covariates_too_large");
    if (!(spread[j] >= 1.0 / kLargestSpread)) throw Refusal::unformatted(prefix + "covariates_too_small");
    for (std::size_t i = 0; i < n; ++i) {
      const double v = (col[i] - x_mean[j]) / spread[j];
      if (!std::isfinite(v)) throw Refusal::unformatted(prefix + "covariates_too_large");
      Xs[i * k + j] = v;
    }
  }
  return spread;
}

// Standardised columns turned into uncorrelated ones: Xs = U R with the
// columns of U orthogonal, each of mean square 1, and R upper triangular with
// a positive diagonal, the Cholesky factor of the columns' correlation
// matrix C (R'R = C). The linear predictor Xs b equals U (R b), so the
// partial likelihood is the same function of either coefficients; on U the
// numeric derivatives and the condition gate see neither the covariates'
// units nor their correlation.
struct Whitened {
  std::vector<double> U;  // column-major, in the row order of the input
  Matrix R;
};

// The correlation matrix of standardised columns (column-major n x k).
Eigen::MatrixXd correlations(const std::vector<double>& Xs, std::size_t n, std::size_t k) {
  const Eigen::Map<const Eigen::MatrixXd> A(Xs.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
  Eigen::MatrixXd C = A.transpose() * A / static_cast<double>(n);
  return C.selfadjointView<Eigen::Lower>();
}

// The same over the units kept[p] != 0 only (their columns standardised on
// their own mean and spread).
Eigen::MatrixXd correlations(const std::vector<double>& Xs, std::size_t n, std::size_t k,
                             const std::vector<char>& kept) {
  std::vector<double> rows;
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t p = 0; p < n; ++p)
      if (kept[p]) rows.push_back(Xs[j * n + p]);
  return correlations(rows, rows.size() / k, k);
}

// The scale of column j of the row-major n x k table X over the units
// kept[i] != 0.
ColumnScale scale_over(const std::vector<double>& X, std::size_t n, std::size_t k, std::size_t j,
                       const std::vector<char>& kept) {
  std::vector<double> col;
  for (std::size_t i = 0; i < n; ++i)
    if (kept[i]) col.push_back(X[i * k + j]);
  return column_scale(col.data(), col.size());
}

// The covariates of the units kept, standardised over them and made
// uncorrelated over them (n rows, those of the units not kept 0): row i is
// u_i = W' z_i with W = V L^-1/2 from the eigenvectors V and eigenvalues L
// of their correlation matrix (those of the directions in which they vary),
// so that the sum over the units kept of (v.u_i)^2 is m (the number of units
// kept) along every unit direction v. The share of that sum a set of units
// carries in the direction where it is largest is the largest eigenvalue of
// the sum of their u u' over m: for one unit its leverage ||u_i||^2 / m.
Eigen::MatrixXd whitened_rows(const std::vector<double>& X, std::size_t n, std::size_t k,
                              const std::vector<char>& kept, std::size_t& m) {
  const auto K = static_cast<Eigen::Index>(k);
  std::vector<ColumnScale> scale(k);
  for (std::size_t j = 0; j < k; ++j) scale[j] = scale_over(X, n, k, j, kept);
  m = 0;
  Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), K);
  for (std::size_t i = 0; i < n; ++i) {
    if (!kept[i]) continue;
    ++m;
    for (std::size_t j = 0; j < k; ++j)
      Z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = scale[j].standard(X[i * k + j]);
  }
  const Eigen::MatrixXd C = Z.transpose() * Z / static_cast<double>(m);
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(C);
  const double top = eig.eigenvalues().maxCoeff();
  Eigen::MatrixXd W = Eigen::MatrixXd::Zero(K, K);
  for (Eigen::Index c = 0; c < K; ++c)
    if (eig.eigenvalues()(c) > 1e-12 * top) W.col(c) = eig.eigenvectors().col(c) / std::sqrt(eig.eigenvalues()(c));
  return Z * W;
}

// The units that set the canonical scale: every unit, less the few beside
// which the rest look constant in some direction, carrying less than 1 % of
// the covariates' spread there once centred on their own mean (the units of
// largest leverage, one to a handful: one unit's value recorded in other
// units, or a slip of the pen, repeated over its episodes), found again
// among the rest until none are (four rounds at most). On the scale such
// units set, the other units look constant indeed: the
// numeric derivatives and the condition gates would see the likelihood's
// curvature near its maximum as rounding, and the covariates as collinear
// where those units' values make them so. A unit whose removal leaves a
// covariate constant among the rest (a flag set for one unit) stays; so do
// all where the rest are collinear (the caller's test). Empty where every
// unit is kept. Shares do not depend on the covariates' units, nor on any
// linear change of them.
std::vector<char> units_setting_the_scale(const std::vector<double>& X, std::size_t n, std::size_t k) {
  std::vector<char> kept(n, 1);
  bool trimmed = false;
  for (int round = 0; round < 4; ++round) {
    std::size_t m = 0;
    const Eigen::MatrixXd U = whitened_rows(X, n, k, kept, m);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i)
      if (kept[i]) order.push_back(i);
    if (order.size() < 2) break;
    const std::size_t most = std::min<std::size_t>({8, std::max<std::size_t>(1, m / 8), order.size() - 1});
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(most), order.end(),
                      [&](std::size_t a, std::size_t b) {
                        return U.row(static_cast<Eigen::Index>(a)).squaredNorm() >
                               U.row(static_cast<Eigen::Index>(b)).squaredNorm();
                      });
    // the fewest units of largest leverage beside which the rest, centred
    // on their own mean, carry less than 1 % of the spread in the direction
    // those units carry most of
    std::size_t heavy = 0;
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(U.cols(), U.cols());
    std::vector<char> in_set(n, 0);
    for (std::size_t s = 0; s < most && !heavy; ++s) {
      const Eigen::VectorXd u = U.row(static_cast<Eigen::Index>(order[s])).transpose();
      S += u * u.transpose();
      in_set[order[s]] = 1;
      const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(S);
      Eigen::Index top = 0;
      eig.eigenvalues().maxCoeff(&top);
      const Eigen::VectorXd along = U * eig.eigenvectors().col(top);
      double sum = 0.0, squares = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if (kept[i] && !in_set[i]) {
          sum += along(static_cast<Eigen::Index>(i));
          squares += along(static_cast<Eigen::Index>(i)) * along(static_cast<Eigen::Index>(i));
        }
      const double rest = squares - sum * sum / static_cast<double>(m - s - 1);
      if (rest < 0.01 * static_cast<double>(m)) heavy = s + 1;
    }
    bool removed = false;
    for (std::size_t s = 0; s < heavy; ++s) {
      const std::size_t i = order[s];
      kept[i] = 0;
      bool varies = true;
      for (std::size_t j = 0; j < k && varies; ++j) {
        double lo = kInf, hi = -kInf;
        for (std::size_t u = 0; u < n; ++u)
          if (kept[u]) {
            lo = std::min(lo, X[u * k + j]);
            hi = std::max(hi, X[u * k + j]);
          }
        varies = hi > lo;
      }
      if (varies) removed = true;
      else kept[i] = 1;
    }
    if (!removed) break;
    trimmed = true;
  }
  if (!trimmed) kept.clear();
  return kept;
}

// The columns cols of Xs whitened with the correlations C of all columns.
// Empty R where their correlation matrix is not positive definite.
Whitened whiten(const std::vector<double>& Xs, std::size_t n, const Eigen::MatrixXd& C,
                const std::vector<std::size_t>& cols) {
  const std::size_t m = cols.size();
  Eigen::MatrixXd sub(m, m);
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b)
      sub(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) =
          C(static_cast<Eigen::Index>(cols[a]), static_cast<Eigen::Index>(cols[b]));
  Whitened out;
  const Eigen::LLT<Eigen::MatrixXd> llt(sub);
  if (llt.info() != Eigen::Success) return out;
  const Eigen::MatrixXd R = llt.matrixU();
  out.R.assign(m, std::vector<double>(m, 0.0));
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = a; b < m; ++b) out.R[a][b] = R(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
  // U R = Xs, column by column: U_b = (Xs_b - sum over a < b of R[a][b] U_a) / R[b][b]
  out.U.resize(n * m);
  for (std::size_t b = 0; b < m; ++b) {
    double* u = out.U.data() + b * n;
    const double* x = Xs.data() + cols[b] * n;
    std::copy(x, x + n, u);
    for (std::size_t a = 0; a < b; ++a) {
      const double r = out.R[a][b], *ua = out.U.data() + a * n;
      for (std::size_t p = 0; p < n; ++p) u[p] -= r * ua[p];
    }
    const double d = out.R[b][b];
    for (std::size_t p = 0; p < n; ++p) u[p] /= d;
  }
  return out;
}

// The covariates a likelihood-ratio refit keeps (column-major, by sorted
// position), on their canonical scale: standardised, and made uncorrelated
// too where the condition number of their correlation matrix exceeds 10 (a
// simplex search slows down on strongly correlated coordinates, and gains
// nothing from a rotation of nearly uncorrelated ones).
std::vector<double> refit_columns(const std::vector<double>& Xs, std::size_t n, const Eigen::MatrixXd& C,
                                  const std::vector<std::size_t>& keep) {
  Matrix sub(keep.size(), std::vector<double>(keep.size()));
  for (std::size_t a = 0; a < keep.size(); ++a)
    for (std::size_t b = 0; b < keep.size(); ++b)
      sub[a][b] = C(static_cast<Eigen::Index>(keep[a]), static_cast<Eigen::Index>(keep[b]));
  if (!(npy::cond(sub) <= 10.0)) return whiten(Xs, n, C, keep).U;
  std::vector<double> out(n * keep.size());
  for (std::size_t c = 0; c < keep.size(); ++c)
    std::copy(Xs.begin() + static_cast<std::ptrdiff_t>(keep[c] * n),
              Xs.begin() + static_cast<std::ptrdiff_t>((keep[c] + 1) * n), out.begin() + static_cast<std::ptrdiff_t>(c * n));
  return out;
}

// b with R b = y, R upper triangular.
std::vector<double> back_substitute(const Matrix& R, const std::vector<double>& y) {
  const std::size_t k = y.size();
  std::vector<double> b(k);
  for (std::size_t i = k; i-- > 0;) {
    double v = y[i];
    for (std::size_t j = i + 1; j < k; ++j) v -= R[i][j] * b[j];
    b[i] = v / R[i][i];
  }
  return b;
}

// The map from the canonical coefficients to the caller's: beta = J gamma
// with J = S^-1 R^-1 (S the spreads).
Matrix to_callers(const Matrix& R, const std::vector<double>& spread) {
  const std::size_t k = R.size();
  Matrix J(k, std::vector<double>(k));
  for (std::size_t c = 0; c < k; ++c) {
    std::vector<double> e(k, 0.0);
    e[c] = 1.0;
    const std::vector<double> col = back_substitute(R, e);
    for (std::size_t r = 0; r < k; ++r) J[r][c] = col[r] / spread[r];
  }
  return J;
}

// A x.
std::vector<double> product(const Matrix& A, const std::vector<double>& x) {
  std::vector<double> out(A.size(), 0.0);
  for (std::size_t i = 0; i < A.size(); ++i)
    for (std::size_t m = 0; m < x.size(); ++m) out[i] += A[i][m] * x[m];
  return out;
}

// The inverse of H where H is a finite, positive definite matrix.
bool covariance_of(const Matrix& H, Matrix& cov) {
  if (!all_finite(H)) return false;
  const std::size_t k = H.size();
  Eigen::MatrixXd a(k, k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = H[i][j];
  if (Eigen::LLT<Eigen::MatrixXd>(a).info() != Eigen::Success) return false;
  try {
    cov = npy::inv(H);
  } catch (const LinAlgError&) {
    return false;
  }
  if (!all_finite(cov)) return false;
  for (std::size_t i = 0; i < cov.size(); ++i)
    if (!(cov[i][i] > 0.0)) return false;
  return true;
}

num::Objective as_function(Objective& nll) {
  return [&nll](const std::vector<double>& b) { return nll(b); };
}

// The options of the check of a point. The size of the objective's terms
// there (its value, the events' linear predictors and the logarithms of
// their risk sums, about as large) sets the rounding its tolerances sit
// above. The second differences aim at 1e-6 of a unit of log-likelihood: a
// step small enough against a standard error that the Hessian's truncation
// error stays near 1e-6, large enough that its rounding stays below that.
num::CheckOptions check_options(Objective& nll, const std::vector<double>& gamma) {
  const RiskSets& rs = nll.rs;
  double eta = 0.0;
  for (std::size_t g = 0; g < rs.tv.size(); ++g)
    for (std::size_t p = rs.ev_begin[g]; p < rs.ev_begin[g] + rs.ev_count[g]; ++p) {
      double v = 0.0;
      for (std::size_t c = 0; c < gamma.size(); ++c) v += gamma[c] * rs.X[nll.cols[c] * rs.n + p];
      eta += std::fabs(v);
    }
  num::CheckOptions o;
  o.curvature.size = std::fabs(nll(gamma)) + 2.0 * eta + static_cast<double>(rs.n_events);
  o.curvature.target = 1e-6;
  return o;
}

// The information of the partial likelihood at 0 (Breslow's form): the sum
// over the event times of the number of events times the covariance of the
// columns over the risk set. A direction d in which it vanishes is one along
// which d'x is the same for every unit of each risk set, so the likelihood
// (Breslow's or Efron's) is the same for every coefficient along d.
Matrix information_at_zero(const RiskSets& rs) {
  const std::size_t n = rs.n, k = rs.k, G = rs.tv.size();
  // the columns and their products two by two, as the columns of one copy
  // of the risk sets: one pass gives every risk-set sum at weights 1
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = a; b < k; ++b) pairs.emplace_back(a, b);
  std::vector<double> x(n * (k + pairs.size()));
  std::copy(rs.X.begin(), rs.X.begin() + static_cast<std::ptrdiff_t>(n * k), x.begin());
  for (std::size_t q = 0; q < pairs.size(); ++q) {
    const double *xa = rs.X.data() + pairs[q].first * n, *xb = rs.X.data() + pairs[q].second * n;
    double* out = x.data() + (k + q) * n;
    for (std::size_t p = 0; p < n; ++p) out[p] = xa[p] * xb[p];
  }
  RiskSets sums = rs;
  set_covariates(sums, std::move(x), k + pairs.size());
  std::vector<double> s0;
  std::vector<std::vector<double>> s1;
  risk_sums(sums, std::vector<double>(n, 1.0), s0, &s1);
  Matrix M(k, std::vector<double>(k, 0.0));
  for (std::size_t q = 0; q < pairs.size(); ++q) {
    const auto [a, b] = pairs[q];
    num::CompensatedSum m;
    for (std::size_t g = 0; g < G; ++g) {
      const double ma = s1[a][g] / s0[g], mb = s1[b][g] / s0[g];
      m.add(static_cast<double>(rs.ev_count[g]) * (s1[k + q][g] / s0[g] - ma * mb));
    }
    M[a][b] = M[b][a] = m.value();
  }
  return M;
}

// A direction in which the information at 0 vanishes (to within its
// rounding, against the number of events: the columns have mean square 1).
bool has_flat_direction(const Matrix& M, std::size_t n_events) {
  const std::size_t k = M.size();
  Eigen::MatrixXd a(k, k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = M[i][j];
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a, Eigen::EigenvaluesOnly);
  return !(eig.eigenvalues().minCoeff() > 1e-10 * static_cast<double>(n_events));
}

// Whether the information at 0 may vanish in some direction: the smallest
// eigenvalue of the numeric Hessian at 0 lies within a thousand times its
// rounding (each entry a sum of four values of the objective, each within
// four roundings of the size of its terms, over 4 h^2), or the Hessian is
// not finite. Otherwise the exact information need not be formed.
bool information_may_vanish(const GradHess& start, std::size_t n_events) {
  if (start.H.empty() || !all_finite(start)) return true;
  const std::size_t k = start.H.size();
  Eigen::MatrixXd a(k, k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = start.H[i][j];
  const double size = std::fabs(start.f0) + static_cast<double>(n_events);
  const double rounding = 4.0 * std::numeric_limits<double>::epsilon() * size / (kStep * kStep);
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a, Eigen::EigenvaluesOnly);
  return !(eig.eigenvalues().minCoeff() > 1e3 * rounding);
}

// How the Newton-Raphson search ended.
struct Search {
  enum End { Converged, Stalled, Degenerate, Fading, Limit } end = Limit;
  std::vector<double> gamma;  // the last accepted coefficients
  GradHess start;             // the derivatives at the start
  std::vector<double> curvatures;  // the Hessian's diagonal at the last pass
};

// The curvature of the objective along a step: s'Hs / s's.
double curvature_along(const Matrix& H, const std::vector<double>& s) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    den += s[i] * s[i];
    for (std::size_t j = 0; j < s.size(); ++j) num += s[i] * H[i][j] * s[j];
  }
  return den > 0.0 ? num / den : 0.0;
}

// Newton-Raphson with step halving from gamma0 on the canonical scale: the
// numeric derivatives with the absolute step 1e-5, the condition gate 1e5
// and the step tolerance 1e-10 act there. Stops converged (a step below
// the tolerance or below the step's rounding noise), stalled (the halving
// runs out, or the derivatives leave the double range), degenerate (a
// Hessian with a vanishing entry for one covariate, above the condition
// gate, or singular), fading (with watch_fading: a full step along
// which the curvature has fallen below a thousandth of the curvature at the
// start, the signature of a likelihood rising towards a flat limit, caught
// while the derivatives still resolve it) or at the 100-pass limit.
Search newton(Objective& nll, std::vector<double> gamma0, bool watch_fading) {
  const std::size_t k = gamma0.size();
  Search s;
  s.gamma = std::move(gamma0);
  std::vector<double>& gamma = s.gamma;
  double start_curvature = 0.0;
  for (int pass = 0; pass < 100; ++pass) {
    const GradHess gh = grad_hess(nll, gamma);
    if (pass == 0) s.start = gh;
    s.curvatures.resize(k);
    for (std::size_t j = 0; j < k; ++j) s.curvatures[j] = gh.H[j][j];
    if (!all_finite(gh)) {
      s.end = Search::Stalled;
      return s;
    }
    if (k == 1 && std::fabs(gh.H[0][0]) < 1e-12) {
      s.end = Search::Degenerate;
      return s;
    }
    std::vector<double> step;
    if (k >= 2 && npy::cond(gh.H) > kCondGate) {
      s.end = Search::Degenerate;
      return s;
    }
    try {
      step = npy::solve(gh.H, gh.g);
    } catch (const LinAlgError&) {
      s.end = Search::Degenerate;
      return s;
    }
    if (pass == 0) {
      for (std::size_t j = 0; j < k; ++j) start_curvature += gh.H[j][j] / static_cast<double>(k);
    }
    double scale = 1.0;
    std::vector<double> trial(k), moved(k);
    for (;;) {
      for (std::size_t j = 0; j < k; ++j) {
        moved[j] = scale * step[j];
        trial[j] = gamma[j] - moved[j];
      }
      if (!(scale > 1e-8 && nll(trial) > gh.f0)) break;
      scale /= 2.0;
    }
    if (scale <= 1e-8) {
      s.end = Search::Stalled;
      return s;
    }
    double largest = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      gamma[j] = trial[j];
      largest = py::max(largest, std::fabs(moved[j]));
    }
    if (largest < 1e-10 || largest < step_noise(gh)) {
      s.end = Search::Converged;
      return s;
    }
    if (watch_fading && scale == 1.0 && curvature_along(gh.H, step) < 1e-3 * start_curvature) {
      s.end = Search::Fading;
      return s;
    }
  }
  s.end = Search::Limit;
  return s;
}

// What the likelihood does at the point a search returned, and the check
// of the point reported.
struct Verdict {
  enum Kind { Maximum, Monotone, Flat, Unfinished } kind = Maximum;
  std::vector<double> gamma;
  num::MinimumCheck check;
};

// A maximum to its digits, not only to within the check's tolerance (a
// Newton step predicting a gain below 1e-6, about a thousandth of a
// standard error): the check's own Newton step is below 1e-5 of a standard
// error in every coordinate, as where the iterations converge on a scale
// that resolves the curvature.
bool precise(const Verdict& v) {
  if (v.kind != Verdict::Maximum || v.check.newton.size() != v.gamma.size()) return false;
  for (std::size_t i = 0; i < v.gamma.size(); ++i)
    if (!(std::fabs(v.check.newton[i]) <= 1e-5 * v.check.se(i))) return false;
  return true;
}

// A point that passed the check but where Newton's step is not small
// against the coefficients: the gain is small only because the likelihood
// is flat there, still rising along the step (the far tail of a likelihood
// rising towards a flat limit). At a maximum the step is a small fraction
// of a standard error.
bool in_flat_tail(const num::MinimumCheck& c, const std::vector<double>& x) {
  if (c.newton.size() != x.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(c.newton[i]) > 1e-2 * py::max(1.0, std::fabs(x[i]))) return true;
  return false;
}

// The returned point checked: a maximum (confirmed, or reached by a polish
// from the point, then refined by the Newton iterations), a likelihood that
// keeps rising (monotone: the polish moves on without reaching a maximum;
// the search's own point is the last finite estimate), a flat one (no step
// raises it and it has no maximum there), or a search that ran out of
// passes short of a maximum.
Verdict judge(Objective& nll, const Search& s) {
  const num::Objective f = as_function(nll);
  // a maximum found away from the iterations' own convergence: the Newton
  // iterations from there (without the watch for fading curvature) give its
  // digits where they converge to a point that passes the check too
  const auto refined = [&](Verdict v) {
    const Search again = newton(nll, v.gamma, false);
    if (again.end == Search::Converged) {
      num::MinimumCheck c = num::check_minimum(f, again.gamma, check_options(nll, again.gamma));
      if (c.ok() && !in_flat_tail(c, again.gamma)) return Verdict{Verdict::Maximum, again.gamma, std::move(c)};
    }
    return v;
  };
  num::CheckOptions opt = check_options(nll, s.gamma);
  // first steps from the iterations' last curvatures: the second
  // differences then meet their target at the first trial
  const double target = py::max(opt.curvature.target, 4e6 * std::numeric_limits<double>::epsilon() * opt.curvature.size);
  for (double h : s.curvatures) opt.curvature.first_steps.push_back(h > 0.0 ? std::sqrt(target / h) : 0.0);
  Verdict v{Verdict::Maximum, s.gamma, num::check_minimum(f, s.gamma, opt)};
  if (v.check.ok()) {
    if (in_flat_tail(v.check, s.gamma)) v.kind = Verdict::Monotone;
    else if (s.end != Search::Converged) v = refined(std::move(v));
    return v;
  }
  const num::PolishResult p = num::polish_minimum(f, s.gamma, opt);
  if (p.converged) {
    if (!in_flat_tail(p.check, p.x)) return refined({Verdict::Maximum, p.x, p.check});
    v.kind = Verdict::Monotone;
    return v;
  }
  // the polish rose above the point by more than the rounding of the
  // likelihood (at the larger of the two points' sizes): it keeps rising;
  // otherwise it is flat there
  const double size = py::max(opt.curvature.size, check_options(nll, p.x).curvature.size);
  const double noise = 64.0 * std::numeric_limits<double>::epsilon() * size;
  if (p.moved && v.check.at.f - p.f > noise) v.kind = Verdict::Monotone;
  else v.kind = s.end == Search::Limit ? Verdict::Unfinished : Verdict::Flat;
  return v;
}

// The value, gradient and Hessian of the negative log partial likelihood
// from its risk-set sums, exactly (Breslow's or Efron's form): per event time
// the sums S0, S1 and S2 of w, w x and w x x' over the risk set and T0, T1,
// T2 over its tied events, each argument of Efron's logarithms giving
// S0 - q T0 (q = r/m) with the mean (S1 - q T1) / (S0 - q T0) and the
// covariance of x under those weights as its share of the information. The
// weights are shifted per risk set, so that no sum leaves the double range
// wherever the coefficients go. `products` is rs with its covariate columns
// followed by their products two by two (a <= b).
struct Exact {
  double f = 0.0;
  std::vector<double> g;
  Matrix H;
};

RiskSets with_products(const RiskSets& rs) {
  const std::size_t n = rs.n, k = rs.k;
  std::vector<double> x(rs.X.begin(), rs.X.begin() + static_cast<std::ptrdiff_t>(n * k));
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = a; b < k; ++b)
      for (std::size_t p = 0; p < n; ++p) x.push_back(rs.X[a * n + p] * rs.X[b * n + p]);
  RiskSets out = rs;
  set_covariates(out, std::move(x), k + k * (k + 1) / 2);
  return out;
}

Exact exact_derivatives(const RiskSets& products, std::size_t k, const std::vector<double>& gamma, bool efron) {
  const std::size_t n = products.n, G = products.tv.size(), K = products.k;
  const auto x = [&](std::size_t c, std::size_t p) { return products.X[c * n + p]; };
  std::vector<double> eta(n, 0.0);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t p = 0; p < n; ++p) eta[p] += gamma[j] * x(j, p);
  std::vector<double> shift, s0;
  std::vector<std::vector<double>> s1;
  shifted_risk_sums(products, eta.data(), shift, s0, &s1);
  Exact out;
  num::CompensatedSum ll;
  std::vector<num::CompensatedSum> score(k);
  Matrix info(k, std::vector<double>(k, 0.0));
  std::vector<double> S(K), T(K), A(K);
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t m = products.ev_count[g], e0 = products.ev_begin[g];
    double t0 = 0.0;
    std::fill(T.begin(), T.end(), 0.0);
    for (std::size_t p = e0; p < e0 + m; ++p) {
      ll.add(eta[p]);
      for (std::size_t j = 0; j < k; ++j) score[j].add(x(j, p));
      const double w = std::exp(eta[p] - shift[g]);
      t0 += w;
      for (std::size_t c = 0; c < K; ++c) T[c] += w * x(c, p);
    }
    for (std::size_t c = 0; c < K; ++c) S[c] = s1[c][g];
    for (std::size_t r = 0; r < m; ++r) {
      const double q = efron ? static_cast<double>(r) / static_cast<double>(m) : 0.0;
      const double a0 = s0[g] - q * t0;
      for (std::size_t c = 0; c < K; ++c) A[c] = (S[c] - q * T[c]) / a0;
      ll.add(-(shift[g] + std::log(a0)));
      for (std::size_t j = 0; j < k; ++j) score[j].add(-A[j]);
      std::size_t c = k;
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = i; j < k; ++j, ++c) info[i][j] += A[c] - A[i] * A[j];
    }
  }
  out.f = -ll.value();
  out.g.resize(k);
  for (std::size_t j = 0; j < k; ++j) out.g[j] = -score[j].value();
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < i; ++j) info[i][j] = info[j][i];
  out.H = std::move(info);
  return out;
}

// Newton-Raphson on the exact derivatives from gamma0, for a likelihood the
// data give a finite maximum that the search on numeric derivatives did not
// reach to its digits: the log partial likelihood is concave, so Newton steps
// halved until the objective falls reach its maximum from anywhere, whatever
// the scale of its curvature (one unit whose extreme covariate value makes
// it sharp in one direction and flat in the others). Converged at a step
// below 1e-10 in every coefficient, or where the gain Newton's step predicts
// is below the objective's rounding; the point is then checked as every
// other (curvature-scaled numeric derivatives), or, where those cannot
// resolve it, on the exact derivatives by the same rule.
Verdict exact_newton(Objective& nll, std::vector<double> gamma, bool efron) {
  const std::size_t k = gamma.size();
  const RiskSets products = with_products(nll.rs);
  Verdict out{Verdict::Unfinished, gamma, {}};
  for (int pass = 0; pass < 200; ++pass) {
    const Exact e = exact_derivatives(products, k, gamma, efron);
    std::vector<double> step;
    try {
      step = npy::solve(e.H, e.g);
    } catch (const LinAlgError&) {
      return out;
    }
    double gain = 0.0;
    for (std::size_t j = 0; j < k; ++j) gain += e.g[j] * step[j] / 2.0;
    if (!std::isfinite(gain)) return out;
    const double rounding = 16.0 * std::numeric_limits<double>::epsilon() * check_options(nll, gamma).curvature.size;
    double scale = 1.0, largest = 0.0;
    std::vector<double> trial(k);
    for (;;) {
      for (std::size_t j = 0; j < k; ++j) trial[j] = gamma[j] - scale * step[j];
      if (!(scale > 1e-8 && nll(trial) > e.f)) break;
      scale /= 2.0;
    }
    if (scale <= 1e-8 || gain <= rounding) break;
    for (std::size_t j = 0; j < k; ++j) largest = py::max(largest, std::fabs(scale * step[j]));
    gamma = trial;
    if (largest < 1e-10) break;
  }
  const num::Objective f = as_function(nll);
  num::MinimumCheck c = num::check_minimum(f, gamma, check_options(nll, gamma));
  if (!c.ok()) {
    const Exact e = exact_derivatives(products, k, gamma, efron);
    c = num::check_derivatives(e.f, e.g, e.H, check_options(nll, gamma));
  }
  if (c.ok()) out = Verdict{Verdict::Maximum, gamma, std::move(c)};
  return out;
}

// The information (exact Hessian of the negative log partial likelihood) at
// gamma of the units kept[i] != 0 alone, on the current columns of rs; empty
// where they hold no event.
Matrix information_of_kept(const CoxInput& in, const RiskSets& rs, const std::vector<char>& kept,
                           const std::vector<double>& gamma) {
  const std::size_t n = rs.n, k = rs.k;
  std::vector<double> start, stop, X;
  std::vector<unsigned char> d;
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = rs.unit[p];
    if (!kept[i]) continue;
    if (!in.start.empty()) start.push_back(in.start[i]);
    stop.push_back(in.stop[i]);
    d.push_back(in.d[i]);
    for (std::size_t j = 0; j < k; ++j) X.push_back(rs.X[j * n + p]);
  }
  const RiskSets sub = make_risk_sets(start, stop, d, X.data(), k);
  if (sub.n_events == 0) return {};
  return exact_derivatives(with_products(sub), k, gamma, in.efron).H;
}

}  // namespace

PhRow ph_row(long long j, const std::vector<double>& times, const std::vector<double>& resid) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool nan = false;
  for (double r : resid) {
    if (std::isnan(r)) nan = true;
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  if (!nan && hi - lo == 0.0) return {j, 0.0, 1.0};
  const double corr = npy::corrcoef(times, resid);
  const double m = static_cast<double>(resid.size());
  const double z = corr * std::sqrt(py::max(m - 2.0, 1.0)) / std::sqrt(py::max(1.0 - corr * corr, 1e-12));
  return {j, corr, 2.0 * sf::ndtr(-std::fabs(z))};
}

CoxOutput fit_cox(const CoxInput& in, CoxForm form) {
  const std::string prefix = form == CoxForm::Plain ? "estimate.cox." : "estimate.wendral.";
  const std::size_t n = in.stop.size(), k = in.k;
  CoxOutput out;

  // centring, and the canonical scale
  std::vector<double> Xs;
  std::vector<double> spread = standardise(in.X, n, k, prefix, out.x_mean, Xs);
  RiskSets rs = make_risk_sets(in.start, in.stop, in.d, Xs.data(), k);
  out.n_events = static_cast<long long>(rs.n_events);
  std::vector<double> Xs_sorted = std::move(rs.X);  // column-major by sorted position
  std::vector<double> centre = out.x_mean;          // of the canonical covariates
  std::vector<std::size_t> all(k);
  for (std::size_t j = 0; j < k; ++j) all[j] = j;
  Eigen::MatrixXd C;
  Whitened canon;
  // where some units dominate the covariates' spread, the scale of the
  // others (centre, spreads and correlations), unless it is collinear or
  // beyond the double range
  std::vector<char> kept = units_setting_the_scale(in.X, n, k);
  if (!kept.empty()) {
    std::vector<double> c(k), sp(k), xs(n * k);
    std::vector<char> kept_sorted(n);
    bool in_range = true;
    for (std::size_t j = 0; j < k; ++j) {
      const ColumnScale sc = scale_over(in.X, n, k, j, kept);
      c[j] = sc.unit * sc.centre;
      sp[j] = sc.unit * sc.spread;
      in_range &= sp[j] <= kLargestSpread && sp[j] >= 1.0 / kLargestSpread;
      for (std::size_t p = 0; p < n; ++p) xs[j * n + p] = sc.standard(in.X[rs.unit[p] * k + j]);
    }
    for (std::size_t p = 0; p < n; ++p) kept_sorted[p] = kept[rs.unit[p]];
    if (in_range) {
      C = correlations(xs, n, k, kept_sorted);
      canon = whiten(xs, n, C, all);
    }
    if (!canon.R.empty() && npy::cond(canon.R) <= kCondGate) {
      Xs_sorted = std::move(xs);
      spread = std::move(sp);
      centre = std::move(c);
    } else {
      canon = {};
      kept.clear();
    }
  }
  if (canon.R.empty()) {
    // collinear covariates: a condition number of their correlation matrix
    // above 1e10, that of the standardised covariates above the gate 1e5
    C = correlations(Xs_sorted, n, k);
    canon = whiten(Xs_sorted, n, C, all);
    if (canon.R.empty() || !(npy::cond(canon.R) <= kCondGate))
      throw Refusal::unformatted(prefix + "the_cox_information_matrix");
  }
  set_covariates(rs, std::move(canon.U), k);

  // whether the likelihood rises without bound is a property of the data;
  // the search's behaviour decides it only where the exact test could not
  const SeparationTest::Verdict sep = separation(rs).verdict;
  // a likelihood with a finite maximum is evaluated wherever the search
  // goes; one that rises without bound only where its weights stay in the
  // double range, the edge at which its search stops
  const OutOfRange out_of_range = sep == SeparationTest::Finite ? OutOfRange::Shift : OutOfRange::Bound;
  Objective nll{rs, all, in.efron, out_of_range, {}};
  const Search search = newton(nll, std::vector<double>(k, 0.0), true);
  if (information_may_vanish(search.start, rs.n_events) && has_flat_direction(information_at_zero(rs), rs.n_events))
    throw Refusal::unformatted(prefix + (k == 1 ? "no_finite_maximum" : "the_cox_information_matrix"));
  Verdict verdict = judge(nll, search);
  const bool separated = sep == SeparationTest::Separated ||
                         (sep == SeparationTest::Undecided && verdict.kind == Verdict::Monotone);
  if (!separated) {
    // A finite maximum the search missed, or reached only to within the
    // check's tolerance (a covariate one unit's extreme value dominates
    // near the maximum): Newton-Raphson on the exact derivatives from there,
    // keeping a checked maximum where it does not reach one.
    if (!precise(verdict)) {
      Verdict exact = exact_newton(nll, verdict.gamma, in.efron);
      if (exact.kind == Verdict::Maximum) verdict = std::move(exact);
    }
    if (verdict.kind == Verdict::Flat && sep == SeparationTest::Undecided)
      throw Refusal::unformatted(prefix + (k == 1 ? "no_finite_maximum" : "the_cox_information_matrix"));
    if (verdict.kind != Verdict::Maximum) throw Refusal::unformatted(prefix + "cox_fit_did_not");
  }
  const std::vector<double>& gamma = verdict.gamma;
  // the condition gate at the maximum too, wherever the search reached it;
  // where some units set aside dominate the covariates' spread, on the
  // information the other units carry there (that of those units is large
  // in their own direction, or nil, which says nothing of collinearity)
  if (!separated && k >= 2) {
    Matrix H = kept.empty() ? Matrix{} : information_of_kept(in, rs, kept, gamma);
    if (H.empty()) H = verdict.check.at.hessian;
    if (!(npy::cond(H) <= kCondGate)) throw Refusal::unformatted(prefix + "the_cox_information_matrix");
  }

  // covariance on the canonical scale: the inverse of the curvature-scaled
  // Hessian of the check, or where the likelihood rises without bound and
  // that is not positive definite, of the Newton iterations' one
  Matrix cov_c = verdict.check.covariance;
  if (!verdict.check.definite && !covariance_of(grad_hess(nll, gamma).H, cov_c))
    throw Refusal::unformatted(prefix + "no_finite_maximum");
  out.caution = separated;

  // carried back to the caller's covariates
  const Matrix J = to_callers(canon.R, spread);
  out.coefs = product(J, gamma);
  out.cov = sandwich(J, cov_c);
  const double z = sf::ndtri(0.5 + in.ci / 2.0);
  for (std::size_t j = 0; j < k; ++j) {
    const double beta = out.coefs[j], se = std::sqrt(out.cov[j][j]);
    out.ses.push_back(se);
    // a ratio beyond the double range is its limit, inf (or 0)
    out.hrs.push_back(std::exp(beta));
    out.hr_los.push_back(std::exp(beta - z * se));
    out.hr_his.push_back(std::exp(beta + z * se));
  }
  out.loglik = -nll(gamma);
  const std::vector<double> zeros(k, 0.0);
  out.loglik_null = -nll(zeros);

  // likelihood-ratio refits without each covariate, each on the canonical
  // scale of the covariates it keeps
  for (std::size_t j = 0; j < k; ++j) {
    double ll_r = out.loglik_null;
    if (k > 1) {
      std::vector<std::size_t> keep;
      for (std::size_t c = 0; c < k; ++c)
        if (c != j) keep.push_back(c);
      RiskSets reduced_sets = rs;
      set_covariates(reduced_sets, refit_columns(Xs_sorted, n, C, keep), k - 1);
      std::vector<std::size_t> cols(k - 1);
      for (std::size_t c = 0; c + 1 < k; ++c) cols[c] = c;
      Objective reduced{reduced_sets, cols, in.efron, out_of_range, {}};
      const std::vector<double> x0(k - 1, 0.0);
      num::NelderMeadOptions opt;
      opt.xatol = 1e-10;
      // 1e-10, or four roundings of the objective where 1e-10 lies below
      // them (large data): a tolerance the search can meet
      opt.fatol = py::max(1e-10, 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(reduced(x0)));
      opt.maxiter = 20000.0;
      num::Objective f = [&](const std::vector<double>& b) { return reduced(b); };
      ll_r = -num::minimize_nelder_mead(f, x0, opt).fun;
    }
    const double diff = 2.0 * (out.loglik - ll_r);
    const double lr = diff > 0.0 ? diff : 0.0;
    out.lr_tests.push_back({static_cast<long long>(j), lr, sf::chdtrc(1.0, lr)});
  }

  if (!in.closing) return out;

  // closing diagnostics on the weights at the final coefficients: the
  // centred linear predictor of each sorted position, and its weight
  std::vector<double> eta(n, 0.0), w(n);
  for (std::size_t j = 0; j < k; ++j) {
    const double* x = rs.X.data() + j * n;
    for (std::size_t p = 0; p < n; ++p) eta[p] += gamma[j] * x[p];
  }
  // centred on the means where the canonical covariates are centred elsewhere
  double shift_to_mean = 0.0;
  for (std::size_t j = 0; j < k; ++j) shift_to_mean += out.coefs[j] * (centre[j] - out.x_mean[j]);
  if (shift_to_mean != 0.0)
    for (double& v : eta) v += shift_to_mean;
  num::exp_array(eta.data(), w.data(), n);
  const std::size_t G = rs.tv.size();
  const bool check_ph = rs.n_events >= 4;
  std::vector<double> s0, shift;
  std::vector<std::vector<double>> s1;
  // linear predictors whose weights leave the double range (a unit with an
  // extreme covariate value): the risk-set sums shifted per risk set, and
  // the cumulative hazard carried in logarithms as well
  const bool shifted = !risk_sums(rs, w, s0, check_ph ? &s1 : nullptr);
  if (shifted) shifted_risk_sums(rs, eta.data(), shift, s0, check_ph ? &s1 : nullptr);

  // Breslow baseline, ascending time: one row per event
  std::vector<double> h_after(G, 0.0);  // cumulative hazard after event time g's events
  std::vector<double> log_h_after(shifted ? G : 0);
  double h0 = 0.0, log_h0 = -kInf;
  for (std::size_t gi = G; gi-- > 0;) {
    // every risk set holds a weight > 0 where the likelihood is finite
    if (!(s0[gi] > 0.0) || std::isinf(s0[gi])) throw Refusal::unformatted(prefix + "the_cox_information_matrix");
    const double inc = shifted ? std::exp(-shift[gi]) / s0[gi] : 1.0 / s0[gi];
    for (std::size_t r = 0; r < rs.ev_count[gi]; ++r) {
      h0 = h0 + inc;
      out.baseline.emplace_back(rs.tv[gi], h0);
    }
    h_after[gi] = h0;
    if (shifted) {
      const double log_inc = std::log(static_cast<double>(rs.ev_count[gi])) - shift[gi] - std::log(s0[gi]);
      const double top = py::max(log_h0, log_inc);
      log_h0 = top + std::log(std::exp(log_h0 - top) + std::exp(log_inc - top));
      log_h_after[gi] = log_h0;
    }
  }

  if (form == CoxForm::Plain) {
    std::vector<double> lp(n);
    for (std::size_t p = 0; p < n; ++p) lp[rs.unit[p]] = eta[p];
    out.cs.resize(n);
    out.mart.resize(n);
    out.dev.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = in.stop[i];
      // the last event time at or before t (tv is descending)
      const auto it = std::lower_bound(rs.tv.begin(), rs.tv.end(), t, [](double a, double b) { return a > b; });
      const std::size_t g = static_cast<std::size_t>(it - rs.tv.begin());
      double r_cs = 0.0;  // a unit at risk at no event time has no hazard, whatever its weight
      if (it != rs.tv.end()) {
        if (!shifted) r_cs = h_after[g] == 0.0 ? 0.0 : h_after[g] * std::exp(lp[i]);
        else r_cs = std::exp(log_h_after[g] + lp[i]);
      }
      const double m = static_cast<double>(in.d[i]) - r_cs;
      const double sign = std::copysign(1.0, m);
      double dev;
      if (in.d[i]) dev = sign * std::sqrt(py::max(0.0, -2.0 * (m + py::log(py::max(1.0 - m, 1e-300)))));
      else dev = sign * std::sqrt(py::max(0.0, -2.0 * m));
      out.cs[i] = r_cs;
      out.mart[i] = m;
      out.dev[i] = dev;
    }
  }

  // Schoenfeld residuals of each covariate on its standardised scale (a
  // correlation does not see the spread): the standardised column j is
  // sum over m <= j of R[m][j] U_m, and so is its weighted mean
  if (check_ph) {
    std::vector<double> times, resid;
    times.reserve(rs.n_events);
    resid.reserve(rs.n_events);
    for (std::size_t j = 0; j < k; ++j) {
      times.clear();
      resid.clear();
      const double* x = Xs_sorted.data() + j * n;
      for (std::size_t gi = G; gi-- > 0;) {
        double xbar = 0.0;
        for (std::size_t m = 0; m <= j; ++m) xbar += canon.R[m][j] * s1[m][gi];
        xbar /= s0[gi];
        for (std::size_t p = rs.ev_begin[gi]; p < rs.ev_begin[gi] + rs.ev_count[gi]; ++p) {
          times.push_back(rs.tv[gi]);
          resid.push_back(x[p] - xbar);
        }
      }
      out.ph_tests.push_back(ph_row(static_cast<long long>(j), times, resid));
    }
  }
  return out;
}

std::vector<double> survival_curve(const std::vector<double>& b, const std::vector<double>& mean,
                                   const std::vector<double>& x, const std::vector<double>& h0) {
  double lp = 0.0;
  for (std::size_t j = 0; j < b.size(); ++j) lp += b[j] * (x[j] - mean[j]);
  if (!std::isfinite(lp)) {
    // a difference or product past the doubles (inf, or inf - inf): the same
    // sum with every factor scaled by 2^-600, which none of them overflows,
    // then scaled back (to an infinity of the right sign where it is one)
    double scaled = 0.0;
    for (std::size_t j = 0; j < b.size(); ++j)
      scaled += std::ldexp(b[j], -600) * (std::ldexp(x[j], -600) - std::ldexp(mean[j], -600));
    lp = std::ldexp(scaled, 1200);
  }
  const double hr = std::exp(lp);
  std::vector<double> s(h0.size());
  for (std::size_t i = 0; i < h0.size(); ++i) {
    if (h0[i] == 0.0) s[i] = 1.0;
    else if (std::isfinite(hr)) s[i] = std::exp(-h0[i] * hr);   // 0 where the product overflows
    else s[i] = std::exp(-std::exp(std::log(h0[i]) + lp));       // a small h0 may bring it back
  }
  return s;
}

}  // namespace qcore::regression
