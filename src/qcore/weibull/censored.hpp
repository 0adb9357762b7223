// Two-parameter Weibull maximum likelihood on exact failure times and
// right-censored (suspension) times, with Fisher-matrix bounds.
//
// Stable C++ entry point for other estimators (the grouped fit takes its
// starting values from it):
//
//   qcore::life::Durnop m = qcore::weibull::fit_2p(failures, suspensions, 0.95);
//   double beta = m.params.at("beta"), eta = m.params.at("eta");
//
// The model has kind "weibull", params {beta, eta}, shape = beta, ci
// {beta: (lo, hi), eta: (lo, hi)}, the 2x2 covariance of (beta, eta),
// ci_level, loglik, n_units (failures + suspensions) and r_failures.
#pragma once
#include <memory>
#include <utility>
#include <vector>

#include "qcore/life/durnop.hpp"

namespace qcore::weibull {

// Fits R(t) = exp(-(t/eta)^beta). Checks, in order (the first failing wins):
//  * ci not strictly inside (0, 1), or NaN: Refusal "estimate.hestrel.confidence_must_be_strictly";
//  * no failure ("estimate.hestrel.needs_a_failure"); a time that is not
//    positive or not finite ("estimate.durnop.all_times_must_be");
//  * data without a maximum, decided from the data: one failure and no
//    suspension after it ("estimate.hestrel.one_failure_needs_later_suspension"),
//    two or more failures all at one time and no suspension beyond it
//    ("estimate.hestrel.times_are_all_identical");
//  * no sign change of the profile score on [beta0/10, 10 beta0] nor on
//    [0.01, 100]: Refusal "estimate.hestrel.weibull_mle_did_not".
// Errors of the numerics (a singular information matrix: LinAlgError; a
// negative variance: ValueError "math domain error") pass through.
// The input vectors may be in any order; they are taken by value (move them
// in to spare a copy of large data).
life::Durnop fit_2p(std::vector<double> failures, std::vector<double> censored, double ci = 0.95);

// The (beta, eta) of fit_2p on data given as times with counts: failure
// time f[i] nf[i] times and suspension time c[j] nc[j] times (counts are
// whole numbers >= 0; times with count 0 are ignored). The work grows with
// the number of times, not with the counts, except where the shape lies
// outside [0.01, 100], when the fit on one time per unit decides: where that
// fit would take more than max_units times it is refused
// ("estimate.hestrel.grouped_fit_too_many", (max_units)) before any is made.
// Same refusals as fit_2p otherwise, decided on the counts (no failure
// unit; every failure unit at one time with no suspension beyond it).
std::pair<double, double> fit_2p_counted(const std::vector<double>& f, const std::vector<double>& nf,
                                         const std::vector<double>& c, const std::vector<double>& nc, double ci,
                                         double max_units);

// The estimates and maximised log-likelihood of fit_2p, without its bounds,
// on times already checked and sorted ascending (failures at least two, every
// time finite and above 0). The estimates of fit_2p, its log-likelihood to
// rounding, and the same "estimate.hestrel.weibull_mle_did_not" refusal.
struct Point2p {
  double beta, eta, loglik;
};
Point2p fit_2p_point(const std::vector<double>& f_sorted, const std::vector<double>& c_sorted);

// fit_2p_point of the times less a location g, for many locations in turn:
// the logarithms of the shifted times are held in storage that each shift
// reuses (taken in one pass by the vector logarithm, within a few ulp of
// fit_2p_point's), and the root search of the shape may start from a given
// shape (a neighbouring location's, say; NaN for the search's own start).
// The root is unique, so the start changes only how fast it is found. The
// times are referenced, not copied: they must outlive the object.
class ShiftedProfileFit {
 public:
  ShiftedProfileFit(const std::vector<double>& f_sorted, const std::vector<double>& c_sorted);
  ~ShiftedProfileFit();
  ShiftedProfileFit(const ShiftedProfileFit&) = delete;
  ShiftedProfileFit& operator=(const ShiftedProfileFit&) = delete;
  Point2p at(double g, double beta_start);
  // fit_2p of the times less g, the same model to the bit (its shape search
  // from its own start).
  life::Durnop model(double g, double ci);
  // Frees the storage of the logarithms (the next fit takes it again).
  void release();

 private:
  struct Work;
  const std::vector<double>& f_;
  const std::vector<double>& c_;
  std::unique_ptr<Work> work_;
};

}  // namespace qcore::weibull
