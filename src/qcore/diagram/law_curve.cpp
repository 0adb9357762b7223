/*
 * Answers for a law through three fitted curves, so that repeated reads need not call the law each
 * time. A curve that needs a value gets it through the asked_ methods, which keep it by age in r_,
 * q_ or f_. The factory fills such maps before the curve exists, then hands them over. The
 * validity check replays the kept ages against the law.
 */
#include "qcore/diagram/law_curve.hpp"

#include <cmath>

#include "qcore/diagram/corners.hpp"
#include "qcore/diagram/tree.hpp"

namespace qcore::diagram {

namespace {

// Two answers of a law are the same when they are the same double (two
// refusals, NaN, are the same answer).
bool same(double a, double b) { return a == b ? std::signbit(a) == std::signbit(b) : std::isnan(a) && std::isnan(b); }

// The law's answer at t as `asked` holds it, asked of the law (and kept
// there) the first time.
template <class Ask>
double remembered(std::unordered_map<double, double>& asked, double t, Ask&& ask) {
  const auto at = asked.find(t);
  if (at != asked.end()) return at->second;
  // The value is stored only after ask returns, so a law that raises leaves no entry, while a NaN
  // refusal is kept like any other answer.
  return asked.emplace(t, ask(t)).first->second;
}

}  // namespace

LawCurve::LawCurve(const std::vector<double>& kinks, double scale, double limit)
    : limit_(limit),
      kinks_(with_corners(kinks, {})),
      rc_(kinks, scale, RestCurve::Shape::Falls, limit, true),
      qc_(kinks, scale, RestCurve::Shape::Rises, limit, false),
      fc_(kinks, scale, RestCurve::Shape::Any, limit, true) {}

std::shared_ptr<LawCurve> LawCurve::made(const std::vector<double>& kinks, const Asker& ask, double limit,
                                         double scale) {
  std::unordered_map<double, double> r, q, f;
  auto reliability = [&](double x) { return remembered(r, x, ask.reliability); };
  if (std::isnan(scale)) {
    const double median = inverse_life_at(reliability, 0.5, true, limit);
    // A median that is zero, infinite or NaN fails this test and gives a scale of 1.
    scale = median > 0.0 && std::isfinite(median) ? median : 1.0;
  }
  Corners corners;
  if (ask.pdf) {
    MassLaw law;
    law.reliability = reliability;
    law.unreliability = [&](double x, double rx) {
      return remembered(q, x, [&](double y) { return ask.unreliability(y, rx); });
    };
    law.pdf = [&](double x) { return remembered(f, x, ask.pdf); };
    law.own_tail = ask.own_tail;
    corners = find_corners(law, scale, limit, kinks);
  }
  auto curve = std::make_shared<LawCurve>(with_corners(kinks, corners.ages), scale, limit);
  curve->unresolved_ = corners.unresolved;
  // The maps move only now because the lambdas above hold them by reference while the corners are
  // searched.
  curve->r_ = std::move(r);
  curve->q_ = std::move(q);
  curve->f_ = std::move(f);
  return curve;
}

double LawCurve::asked_r(double t, const Asker& ask) { return remembered(r_, t, ask.reliability); }

double LawCurve::asked_q(double t, const Asker& ask) {
  return remembered(q_, t, [&](double x) { return ask.unreliability(x, asked_r(x, ask)); });
}

double LawCurve::asked_f(double t, const Asker& ask) { return remembered(f_, t, ask.pdf); }

double LawCurve::reliability(double t, const Asker& ask) {
  if (t <= 0.0) return 1.0;
  const bool probing = probing_domain();
  const double r = rc_(t, [&](double x) { return asked_r(x, ask); });
  // During a probe the NaN itself is the answer; otherwise the law is asked directly at t and may
  // raise.
  return std::isnan(r) && !probing && ask.strict ? ask.strict(t) : r;
}

double LawCurve::unreliability(double t, const Asker& ask) {
  if (t <= 0.0) return 0.0;
  // Going through reliability keeps its strict fallback, and q_ gains nothing on this path.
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
  // The law is asked directly here, since asked_r would return the kept value and compare it with
  // itself.
  for (const auto& [t, r] : r_)
    if (!same(ask.reliability(t), r)) return false;
  for (const auto& [t, q] : q_) {
    // The kept reliability, just confirmed above, is the second argument; without one the value
    // cannot be replayed and counts as changed.
    const auto r = r_.find(t);
    if (r == r_.end() || !same(ask.unreliability(t, r->second), q)) return false;
  }
  for (const auto& [t, f] : f_)
    if (!same(ask.pdf(t), f)) return false;
  return true;
}

}  // namespace qcore::diagram
