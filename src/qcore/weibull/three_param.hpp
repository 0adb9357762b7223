// Three-parameter Weibull R(t) = exp(-((t - gamma)/eta)^beta), t > gamma,
// fitted by the profile likelihood of the location gamma: each candidate
// location is scored by a complete two-parameter fit of the shifted times.
// A likelihood-ratio test of gamma = 0 against a free gamma decides which
// model is reported.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/life/durnop.hpp"

namespace qcore::weibull {

// The two-parameter fit of the times shifted by g (every failure and
// suspension less g) at the call's level. keep marks the one evaluation whose
// model is the reported two-parameter fit (g = 0), so that a binding can hand
// the caller that very object.
using ShiftedFit = std::function<life::Durnop(double g, bool keep)>;
// Whether an exception counts as a value error (a refusal of the data or of a
// bracket), which the location interval and the rank-regression block catch.
using IsValueError = std::function<bool(const std::exception_ptr&)>;
bool is_value_error(const std::exception_ptr& e);

struct ThreeParamFit {
  life::Durnop model3;
  life::Durnop model2;
  double gamma = 0.0;
  std::pair<double, double> ci_gamma{0.0, 0.0};
  double beta = 0.0, eta = 0.0;
  double lr_stat = 0.0, lr_p = 1.0;
  bool ff_confirmed = false, boundary = false;
  std::optional<double> gamma_rr, r_rr, r_rr0, beta_rr, eta_rr;
  double ci_level = 0.95;
  double se_beta, se_eta, cov_be = 0.0;
  // Cautions, in the order they arose (key and format fields).
  std::vector<Refusal> cautions;
};

// The smallest of all the times.
double t_min(const std::vector<double>& f, const std::vector<double>& c);
double t_min(const double* f, std::size_t nf, const double* c, std::size_t nc);
// The gates, in order: fewer than 3 failures; a time not finite or not above
// 0; ci not strictly inside (0, 1).
void check_3p(const std::vector<double>& f, const std::vector<double>& c, double ci);
void check_3p(const double* f, std::size_t nf, const double* c, std::size_t nc, double ci);
// fit_weibull_3p after the gates. fit is the two-parameter engine; the
// default (empty) uses fit_2p itself.
ThreeParamFit fit_3p(const std::vector<double>& f, const std::vector<double>& c, double ci,
                     const ShiftedFit& fit = {}, const IsValueError& value_error = is_value_error);
// The same on the caller's arrays, read where they lie (the fit keeps sorted
// copies of its own).
ThreeParamFit fit_3p(const double* f, std::size_t nf, const double* c, std::size_t nc, double ci,
                     const ShiftedFit& fit = {}, const IsValueError& value_error = is_value_error);

// Bounds on the B-life of the reported model at failed fraction q, conditional
// on its location, from the standard errors of shape and scale.
std::pair<double, double> b_life_ci_3p(double q, double beta, double eta, double gamma, double se_beta,
                                       double se_eta, double cov_be, double ci_level);

struct ContourGrid {
  std::vector<double> bs, es;
  std::vector<std::vector<double>> vals;  // row j: es[j]; column i: bs[i]
};
constexpr long long kMaxContourPoints = 1000;
// The deviance grid of shape and scale at the fitted location. n is checked
// by the caller.
ContourGrid contour_grid(const std::vector<double>& f, const std::vector<double>& c, double gamma, double beta,
                         double eta, std::pair<double, double> beta_ci, std::pair<double, double> eta_ci,
                         long long n);

}  // namespace qcore::weibull
