// A caller's own law (one the engine calls back) as the convolutions of a
// cold-standby group read it: its reliability, unreliability and density,
// each a curve of pieces (RestCurve) fitted through the law's own values at
// their points, so that the group's integrals, tables and the curves of its
// later units run without calling the law at each of their nodes.
//
// What a curve is made from is kept with it: every value the law gave, by
// age. A result built from the curves (a table, the curves of a chain of
// units) is a function of those values alone, so it stands exactly as long
// as the law still gives them: `holds` asks the law again at every kept age
// and compares, and a result is used again only where it does. No way of
// changing the law (an attribute set anew, in an instance dict or in
// __slots__, a class attribute, a list or another object it reads changed
// in place) can then leave an old answer.
#pragma once
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "qcore/diagram/standby.hpp"

namespace qcore::diagram {

// The reliability's and the density's curves close in on a corner (a jump
// of the density, an end of its support) by halving. The unreliability is 1
// minus the reliability's curve, as 1 - R is the law's own (its rounding
// near 1 is R's), unless the law forms its left tail itself: then it has a
// curve of its own, which answers from the law's values around a corner.
class LawCurve {
 public:
  // How the law is asked: its reliability at t (checked as the group checks
  // a unit law's value), its unreliability at t given that reliability (1 -
  // R, or the law's own left tail where it keeps more digits) and its
  // density at t (empty for a law without one).
  struct Asker {
    AgeFn reliability;
    std::function<double(double, double)> unreliability;
    AgeFn pdf;
    // the unreliability is the law's own left tail, not 1 - R
    bool own_tail = false;
    // The law's own answers at one age, raising what it raises there: where
    // the curves have no value at an age read outside a probe of the law's
    // domain (it refused that age, reliability gave NaN), the law itself
    // is asked, so that its own refusal reaches the caller.
    AgeFn strict, strict_pdf;
  };

  // kinks: the law's break points; scale: a typical age of the law; limit:
  // no age above it is asked.
  LawCurve(const std::vector<double>& kinks, double scale,
           double limit = std::numeric_limits<double>::infinity());
  // A curve of the ages up to limit whose break points are the law's known
  // ones (its params' t_stop and gamma) and the corners of its density found
  // from its values up to limit (find_corners), and whose scale is the given
  // one, or (NaN) the law's median (1 h where it has none): the values that
  // find them are asked through the curve's own, and kept with them.
  static std::shared_ptr<LawCurve> made(const std::vector<double>& kinks, const Asker& ask,
                                        double limit = std::numeric_limits<double>::infinity(),
                                        double scale = std::numeric_limits<double>::quiet_NaN());

  double reliability(double t, const Asker& ask);
  double unreliability(double t, const Asker& ask);
  double pdf(double t, const Asker& ask);
  // The reliability's curve built over every age up to the limit (what a
  // Monte Carlo fill keeps to tell whether the law has changed).
  void build_reliability(const Asker& ask);

  // Whether the law gives every value the curves were built from (a law
  // that now raises at one of their ages does not).
  bool holds(const Asker& ask) const;
  // How many values the curves hold (the questions `holds` asks).
  std::size_t values() const { return r_.size() + q_.size() + f_.size(); }
  double limit() const { return limit_; }
  // Its break points (made: the law's known ones and its corners), and
  // whether a stretch of its ages holds mass that its density does not
  // account for to the tolerance of the integrals over it (Corners).
  const std::vector<double>& kinks() const { return kinks_; }
  bool unresolved() const { return unresolved_; }

 private:
  double asked_r(double t, const Asker& ask);
  double asked_q(double t, const Asker& ask);
  double asked_f(double t, const Asker& ask);

  double limit_;
  std::vector<double> kinks_;
  bool unresolved_ = false;
  // the law's answers by age: its reliability, its unreliability and its
  // density
  std::unordered_map<double, double> r_, q_, f_;
  RestCurve rc_, qc_, fc_;
};

}  // namespace qcore::diagram
