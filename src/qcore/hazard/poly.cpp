#include "qcore/hazard/poly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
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

double PolySystem::reliability(double t) const {
  if (series_) {
    double s = 0.0;
    for (const auto& c : h_) s += eval_doubles(c, t);
    return py::exp(-s);
  }
  double prod = 1.0;
  for (const auto& c : h_) prod *= 1.0 - py::exp(-eval_doubles(c, t));
  return 1.0 - prod;
}

SystemFigures system_figures(const PolySystem& sys) {
  SystemFigures f;
  auto R = [&sys](double t) { return sys.reliability(t); };
  num::QuadOptions qo;
  qo.limit = 200;
  f.mttf = num::quad(R, 0.0, std::numeric_limits<double>::infinity(), qo).value;
  f.b10 = num::brentq([&](double t) { return R(t) - 0.9; }, 1e-12, 1e6).root;
  f.median = num::brentq([&](double t) { return R(t) - 0.5; }, 1e-12, 1e6).root;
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
