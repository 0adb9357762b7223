#include "qcore/hazard/poly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/level_bracket.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/quad.hpp"
#include "qcore/pymath.hpp"

namespace qcore::hazard {

Poly collect_terms(const std::vector<Term>& terms) {
  long long top = 0;
  for (const auto& t : terms) top = std::max(top, t.power);
  Poly p(static_cast<std::size_t>(top) + 1);
  for (const auto& t : terms) p[static_cast<std::size_t>(t.power)] += t.coef;
  bool all_zero = true, negative = false;
  for (const auto& c : p) {
    if (!c.is_zero()) all_zero = false;
    if (c.sign() < 0) negative = true;
  }
  if (all_zero) throw Refusal("core.hazard.the_hazard_is_identically");
  if (negative) throw Refusal("core.hazard.hazard_coefficients_must_be");
  return p;
}

Poly integrate(const Poly& p) {
  Poly out;
  out.reserve(p.size() + 1);
  out.emplace_back();
  for (std::size_t k = 0; k < p.size(); ++k) out.push_back(p[k].divided_by(static_cast<long long>(k) + 1));
  return out;
}

double eval_doubles(const std::vector<double>& c, double t) {
  double s = 0.0;
  for (std::size_t k = 0; k < c.size(); ++k) {
    // Python's float ** int: t**0 is 1 for every t (NaN included).
    s += c[k] * py::pow(t, static_cast<double>(k));
  }
  return s;
}

std::string text(const Poly& p) {
  std::string out;
  for (std::size_t i = p.size(); i-- > 0;) {
    const Rational& c = p[i];
    if (c.is_zero()) continue;
    std::string ct = to_text(c);
    if (ct.find('/') != std::string::npos) ct = "(" + ct + ")";
    std::string term;
    if (i == 0)
      term = ct;
    else if (i == 1)
      term = c.is_one() ? "t" : ct + "t";
    else
      term = (c.is_one() ? std::string("t^") : ct + "t^") + std::to_string(i);
    if (!out.empty()) out += " + ";
    out += term;
  }
  return out;
}

PolySystem::PolySystem(bool series, const std::vector<Poly>& lambdas) : series_(series) {
  for (const auto& lam : lambdas) {
    std::vector<double> c;
    for (const auto& q : integrate(lam)) c.push_back(to_double(q));
    h_.push_back(std::move(c));
  }
}

namespace {

// sum c_k t^k over the nonzero coefficients (all >= 0), a power past the
// doubles taken as exp(ln c_k + k ln t): +inf only where the sum is.
double eval_unbounded(const std::vector<double>& c, double t) {
  double s = 0.0;
  for (std::size_t k = 0; k < c.size(); ++k) {
    if (c[k] == 0.0) continue;
    const double p = std::pow(t, static_cast<double>(k));
    s += std::isinf(p) && std::isfinite(t) ? std::exp(std::log(c[k]) + static_cast<double>(k) * std::log(t))
                                           : c[k] * p;
  }
  return s;
}

}  // namespace

double PolySystem::evaluate(double t, bool unbounded) const {
  auto H = [&](const std::vector<double>& c) { return unbounded ? eval_unbounded(c, t) : eval_doubles(c, t); };
  if (series_) {
    double s = 0.0;
    for (const auto& c : h_) s += H(c);
    return py::exp(-s);
  }
  double prod = 1.0;
  for (const auto& c : h_) prod *= 1.0 - py::exp(-H(c));
  return 1.0 - prod;
}

double PolySystem::reliability(double t) const { return evaluate(t, false); }
double PolySystem::survival(double t) const { return evaluate(t, true); }

SystemFigures system_figures(const PolySystem& sys) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // B10 and median on the time axis t = s u (s a power of two: exact), each
  // searched by brentq from the bracket [1e-12, 1e6] of u, moved to the
  // crossing where it does not hold it.
  auto crossings = [&](double s, SystemFigures& f) {
    auto at = [&](double level) {
      const auto g = [&](double u) { return sys.survival(s * u) - level; };
      const num::LevelBracket b = num::bracket_level(g, 1e-12, 1e6);
      if (b.where == num::LevelBracket::Where::NeverFalls) return inf;
      if (b.where == num::LevelBracket::Where::AlreadyBelow) return 0.0;
      return s * num::brentq(g, b.lo, b.hi).root;
    };
    f.b10 = at(0.9);
    f.median = at(0.5);
  };
  SystemFigures f;
  crossings(1.0, f);
  if (!(f.median < inf)) {
    f.mttf = inf;  // R stays above 1/2 at every double
    return f;
  }
  if (f.median == 0.0) return f;  // R is below 1/2 at the smallest positive double: 0 all
  // The searches' absolute tolerance (2e-12) and QAGI's map t = (1 - x)/x
  // are made for curves whose median lies within some powers of two of 1:
  // the tolerance holds a median down to 2^-10 to 3e-9 of itself, and QAGI
  // resolves an exponential up to a median of 2^14 and a Weibull of shape 3
  // up to 2^13 (a rate of 1e-6 integrated to -1.0, a B10 of 1e-10 came to
  // 2 %). Beyond 2^-10 .. 2^12 every figure is taken again on the curve's
  // own scale, s the power of two nearest the median.
  const int k = static_cast<int>(std::lround(std::log2(f.median)));
  const double s = k < -10 || k > 12 ? std::ldexp(1.0, k) : 1.0;
  if (s != 1.0) crossings(s, f);
  num::QuadOptions qo;
  qo.limit = 200;
  f.mttf = s * num::quad([&](double u) { return sys.survival(s * u); }, 0.0, inf, qo).value;
  return f;
}

Poly series_cumulative(const std::vector<Poly>& lambdas) {
  std::vector<Poly> ints;
  std::size_t n = 0;
  for (const auto& lam : lambdas) {
    ints.push_back(integrate(lam));
    n = std::max(n, ints.back().size());
  }
  Poly h(n);
  for (std::size_t k = 0; k < n; ++k)
    for (const auto& p : ints)
      if (k < p.size()) h[k] += p[k];
  return h;
}

}  // namespace qcore::hazard
