// The renewal function where the default Riemann-Stieltjes passes do not
// resolve the law: long horizons (the cells grow coarse against the life)
// and laws whose density is singular at the start (Weibull shape below 1,
// gamma shape below 1), where the passes converge slowly.
//
// A plan belongs to one law. It lays a grid on the law's own scale (a step
// of a fraction of the mean life or of the central 80 % of the mass,
// whichever is shorter, halved while the extrapolation below is not yet
// accurate, and aligned with a point where the law is not smooth),
// solves the renewal equation on that grid and on its halvings with the same
// trapezoid pass, and removes the leading error terms by Richardson's
// extrapolation with the exponents the law's start implies (even powers for a
// smooth start, j + m·p for a start like t^p, whole powers for a point mass
// at the start). The recursion runs forward until the renewal density has
// settled: M(t) - t/mu no longer moves over the last half of the solved span
// and the law's tail cannot move it later (the bound J2/mu^2 + (2 + |C|) J1/mu
// + (1 + |C|) S at t, with J1, J2 the first two integrals of the survival
// beyond t and C = (sigma^2/mu^2 - 1)/2). Beyond that point M(tau) =
// M(T_s) + (tau - T_s)/mu, so the time spent does not grow with the horizon.
// Below it, M(tau) is interpolated from the solved grid; near the origin, and
// for a law without finite mean, it is solved on grids anchored at tau. A value
// whose error estimate stays above 1e-7 of it within the work caps (a tail
// so heavy that the transient outlasts them, a law so narrow that M keeps
// oscillating) is refused, except for the kinds that allow a far field
// (RenewalLawInfo::far_field): there the plan continues from a fixed point
// of its grid on octave lattices of doubling step (renewal_levels.hpp), and
// refuses only where those run out of their own caps. The far field serves
// only horizons the grid refuses, so every value the grid gives stays its own.
// Where the lattices in time refuse a horizon of a law that allows it
// (RenewalLawInfo::transform), M comes from its Laplace transform
// (renewal_laplace.hpp): a lognormal of large sigma, whose mass crowds into
// the first cells of every grid, is resolved there at every horizon.
//
// Every value is a function of the law and tau alone: the grid, the levels
// and the settling point depend on the law only, and each grid value depends
// only on the values before it, so a plan shared by many horizons gives each
// the very double a plan of its own gives.
#pragma once
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "qcore/life/maintenance.hpp"

namespace qcore::life {

struct Durnop;

// What is known of a law beyond its cdf.
struct RenewalLawInfo {
  // The mean life in closed form; NaN: integrated from the cdf.
  double mean = std::numeric_limits<double>::quiet_NaN();
  // F(t) behaves as c·t^power for small t. NaN: read off the cdf near 0;
  // 0: a point mass at 0; +inf: smoother than any power (or 0 near 0).
  double power = std::numeric_limits<double>::quiet_NaN();
  // A time after 0 where F is not smooth: where the mass begins (F = 0 below
  // it) or a point mass; F(align + t) - F(align) behaves as c·t^align_power
  // (0 for a point mass). The grid steps divide it, and the renewal function
  // is not smooth at its multiples. 0: none.
  double align = 0.0;
  double align_power = std::numeric_limits<double>::quiet_NaN();
  // The survival function 1 - F, when the law computes it without the
  // cancellation of 1 - cdf in the far tail (empty: 1 - cdf).
  Curve survival;
  // The kind has every moment finite and a survival function without a point
  // mass after 0 (Weibull, gamma, lognormal): where the grid's caps do not
  // reach a horizon, the plan continues on the far field (renewal_levels.hpp).
  // Other laws keep the grid's caps.
  bool far_field = false;
  // The law's mass has no point after 0 and its survival function is its
  // own (given above; Weibull, gamma, lognormal, loglogistic and
  // three-parameter Weibull): where the lattices in time refuse a horizon, M
  // comes from its Laplace transform (renewal_laplace.hpp), which needs no
  // finite variance and no settling.
  bool transform = false;
};

// The knowledge a Durnop's kind and parameters give (nothing for a kind or
// parameters that give none; the cdf then decides).
RenewalLawInfo renewal_info(const Durnop& law);

// Agreement of the default passes' two extrapolations, of the pass pairs
// (n/2, n) and (n, 2n), as a share of their value (the second's error is at
// most that difference for every law whose passes converge at first order or
// faster): within it they stand (default_passes_share).
constexpr double kRenewalResolvedTol = 5e-7;

// The largest mass the law may put in one cell of the n-cell pass for the
// passes to stand: a law whose body lies within a few cells is not resolved
// by them, however well the passes happen to agree (a narrow law over many
// mean lives).
constexpr double kRenewalCellMassMax = 1.0 / 4.0;
// The least rise of M over the last cell of the 2n-cell pass, as a share of
// M, for the passes to stand: on a plateau of a narrow law (M flat between
// renewals) their error, which shrinks along the plateau, would make M fall
// from one horizon to the next; the plan's values are kept from falling.
constexpr double kRenewalPassRiseMin = 2e-6;

// Error accepted in a refined value (the estimate of the extrapolation, as a
// share of the value); a value that cannot be brought within it is refused.
constexpr double kRenewalAcceptTol = 1e-7;

// Cap of the work of one plan: cells of its finest level, and multiply-adds
// of its recursions. A law whose renewal density does not settle within them
// (tails so heavy that the transient outlasts them) is refused.
constexpr long long kRenewalPlanCellsMax = 1LL << 20;
constexpr double kRenewalPlanWorkMax = 1.6e10;

class RenewalPlan {
 public:
  RenewalPlan(Curve cdf, const RenewalLawInfo& info);
  ~RenewalPlan();
  RenewalPlan(const RenewalPlan&) = delete;
  RenewalPlan& operator=(const RenewalPlan&) = delete;

  // M(tau), tau finite and > 0; n_grid is the caller's coarse cell count,
  // which the solution on a grid anchored at tau starts from. Refusals: the
  // cdf's own (values outside [0, 1] or decreasing) and
  // "estimate.durnop.renewal_not_resolved".
  double value(double tau, long long n_grid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// M(tau) for tau finite and > 0: the default passes with n_grid and 2·n_grid
// cells and their extrapolation m where they resolve the law, else the
// refined value (the caller's plan when shared is given, else a plan of its
// own); a value that is not finite is refused.
double renewal_passes(const Curve& cdf, double tau, long long n_grid, const RenewalLawInfo& info,
                      RenewalPlan* shared = nullptr);

// The largest mass in the first cell of the n-cell pass for the passes to
// stand on a law whose start is declared smoother than any power but is not
// at the cell's scale (the lognormal: its cdf behaves like a power of t that
// changes with the scale, and the passes' extrapolations can agree while both
// are off); its error there is about this share of M, over a few hundred cells.
constexpr double kRenewalStartMassMax = 1e-5;

// How far the default passes can stand at all, from 1 down to 0: 1 where no
// cell of F1 (the checked grid of the n-cell pass) holds more than half of
// kRenewalCellMassMax of the law's mass (the first cell no more than half of
// kRenewalStartMassMax where the law's info declares a start smoother than
// any power without a point to align on) and M rises over the last cell of
// the 2n-cell pass (from m2_before to m2) by at least twice
// kRenewalPassRiseMin of m2; 0 where a limit itself is passed; linear in
// between.
double passes_stand_share(const std::vector<double>& F1, double m2, double m2_before, const RenewalLawInfo& info);

// The share of the default passes' value m in M, the refined value taking
// the rest: F1 the checked grid of the n-cell pass, m1 and m2 the two passes,
// m2_before the 2n-cell pass one cell before its end, m their extrapolation,
// info what the law states of itself, half the pass with n/2 cells when the
// caller has it. It is the smallest of passes_stand_share; 1 where the
// extrapolations of the pass pairs (n/2, n) and (n, 2n) agree to
// kRenewalResolvedTol of m (an odd n, which has no half grid, takes the pass
// with 4n cells instead, its difference counted twice), falling linearly to
// 0 at twice that; and 1 where the estimate of m's error (passes_error) lies
// within kRenewalAcceptTol of m, falling to 0 at twice that. Between the
// passes and the refined value M therefore moves continuously, never by the
// passes' error, where a horizon changes from one to the other, and the
// blend's error stays within kRenewalAcceptTol. A law not smooth at a point
// after 0 (info.align) takes the pass with 4n cells too once that point
// enters the convolution: its kinks fall between grid points where they may,
// and the error they leave changes with their place in the cells, which
// three passes can agree on by chance; m's difference from the 4n pass's
// combination counts as an estimate of its error as well.
double default_passes_share(const Curve& cdf, double tau, long long n_grid, const std::vector<double>& F1,
                            double m1, double m2, double m2_before, double m, const RenewalLawInfo& info,
                            std::optional<double> half = std::nullopt);

// The error of m, a value of three passes a, b, c on grids that halve in turn
// (a the coarsest; m the combination b + (b - a)/3 or c + (c - b)/3), for a
// law that starts like t^power (info.power). The combination removes the
// passes' error term in h^2; the next one, in h^q, leaves m an error of
// the difference of the two combinations over 2^q - 1: q = 4 for a smooth
// start, 1 + power for a start like t^power, 1 for a point mass at 0. For a
// start the law does not state (NaN) whose differences do not shrink by
// about 4 = 2^2 per halving, the distance of m from the limit where they
// shrink by rho = (b - a)/(c - b), and +inf where they do not shrink at all
// (rho not above 1); differences within the rounding of m give themselves.
double passes_error(double a, double b, double c, double m, double power);

// M(tau) by the default passes where they resolve the law, else by a plan
// (made here, or the caller's when shared is given). tau finite and > 0.
double renewal_refined(const Curve& cdf, double tau, long long n_grid, const RenewalLawInfo& info,
                       RenewalPlan* shared = nullptr);

// The generalized Richardson tableau over levels whose step halves from one
// to the next: values[l] at the common points, exps the error exponents to
// remove in order. Writes the extrapolated values and the estimate of their
// error (the change made by the last elimination).
void richardson(const std::vector<const double*>& values, std::size_t count, const std::vector<double>& exps,
                double* out, double* err);

}  // namespace qcore::life
