#include "qcore/diagram/law_curve.hpp"

#include <cmath>

#include "qcore/diagram/tree.hpp"

namespace qcore::diagram {

namespace {

// Two answers of a law are the same when they are the same double (two
// refusals, NaN, are the same answer).
bool same(double a, double b) { return a == b ? std::signbit(a) == std::signbit(b) : std::isnan(a) && std::isnan(b); }

}  // namespace

LawCurve::LawCurve(const std::vector<double>& kinks, double scale, double limit)
    : limit_(limit),
      rc_(kinks, scale, RestCurve::Shape::Falls, limit, true),
      qc_(kinks, scale, RestCurve::Shape::Rises, limit, false),
      fc_(kinks, scale, RestCurve::Shape::Any, limit, true) {}

std::shared_ptr<LawCurve> LawCurve::made(const std::vector<double>& kinks, const Asker& ask) {
  std::unordered_map<double, double> asked;
  const double median = inverse_life_at(
      [&](double x) {
        const auto at = asked.find(x);
        if (at != asked.end()) return at->second;
        return asked.emplace(x, ask.reliability(x)).first->second;
      },
      0.5, true);
  auto curve = std::make_shared<LawCurve>(kinks, median > 0.0 && std::isfinite(median) ? median : 1.0);
  curve->r_ = std::move(asked);
  return curve;
}

double LawCurve::asked_r(double t, const Asker& ask) {
  const auto at = r_.find(t);
  if (at != r_.end()) return at->second;
  const double r = ask.reliability(t);
  r_.emplace(t, r);
  return r;
}

double LawCurve::asked_q(double t, const Asker& ask) {
  const auto at = q_.find(t);
  if (at != q_.end()) return at->second;
  const double q = ask.unreliability(t, asked_r(t, ask));
  q_.emplace(t, q);
  return q;
}

double LawCurve::asked_f(double t, const Asker& ask) {
  const auto at = f_.find(t);
  if (at != f_.end()) return at->second;
  const double f = ask.pdf(t);
  f_.emplace(t, f);
  return f;
}

double LawCurve::reliability(double t, const Asker& ask) {
  if (t <= 0.0) return 1.0;
  const bool probing = probing_domain();
  const double r = rc_(t, [&](double x) { return asked_r(x, ask); });
  return std::isnan(r) && !probing && ask.strict ? ask.strict(t) : r;
}

double LawCurve::unreliability(double t, const Asker& ask) {
  if (t <= 0.0) return 0.0;
  if (!ask.own_tail) return 1.0 - reliability(t, ask);
  return qc_(t, [&](double x) { return asked_q(x, ask); });
}

double LawCurve::pdf(double t, const Asker& ask) {
  if (t <= 0.0) return 0.0;
  const bool probing = probing_domain();
  const double f = fc_(t, [&](double x) { return asked_f(x, ask); });
  return std::isnan(f) && !probing && ask.strict_pdf ? ask.strict_pdf(t) : f;
}

void LawCurve::build_reliability(const Asker& ask) {
  rc_.build_all([&](double x) { return asked_r(x, ask); });
}

bool LawCurve::holds(const Asker& ask) const {
  for (const auto& [t, r] : r_)
    if (!same(ask.reliability(t), r)) return false;
  for (const auto& [t, q] : q_) {
    const auto r = r_.find(t);
    if (r == r_.end() || !same(ask.unreliability(t, r->second), q)) return false;
  }
  for (const auto& [t, f] : f_)
    if (!same(ask.pdf(t), f)) return false;
  return true;
}

}  // namespace qcore::diagram
