/*
 * Predicts how precisely a time-limited life test would estimate ln B10 at the use stress, and
 * weighs three ways of spreading the units over the design stresses. design_compare checks its
 * input, simulates one batch of lives at the low, middle and high stress in that order, and has
 * unit_info reduce each batch to per-unit figures. The plans and grid candidates are then weighted
 * sums of those same figures, so they differ by their weights and not by fresh simulation noise.
 * The draws advance the caller's generator, so reordering them changes the results for a given
 * seed. taxis_pzero and planning_values stand apart from that path and use only the model's line.
 */
#include "qcore/vonnik/design.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::vonnik {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
using Matrix = std::vector<std::vector<double>>;

bool positive_finite(double x) { return x > 0.0 && x < kInf; }

// A mapping keyed by design stress in insertion order, with a dict's
// semantics: setting an existing key replaces its value in place.
template <class V>
struct ByStress {
  std::vector<std::pair<double, V>> items;
  void set(double s, V v) {
    for (auto& it : items)
      if (it.first == s) {
        it.second = std::move(v);
        return;
      }
    items.emplace_back(s, std::move(v));
  }
  const V& at(double s) const {
    for (const auto& it : items)
      if (it.first == s) return it.second;
    throw KeyError("design stress");
  }
};
}  // namespace

std::vector<double> draw_lives(const std::string& dist, double mu, double shape, Rng& rng) {
  std::vector<double> t(kPlanUnits);
  if (dist == "lognormal") {
    for (double& v : t) v = std::exp(mu + shape * rng.standard_normal());
  } else if (dist == "loglogistic") {
    for (double& v : t) v = std::exp(mu + shape * rng.logistic(0.0, 1.0));
  } else if (dist == "normal") {
    for (double& v : t) v = mu + shape * rng.standard_normal();
  } else if (dist == "logistic") {
    for (double& v : t) v = mu + shape * rng.logistic(0.0, 1.0);
  } else if (dist == "sev") {
    // numpy's Gumbel is the largest-extreme-value law, so subtracting the draw mirrors it into the
    // smallest-extreme-value one.
    for (double& v : t) v = mu - shape * rng.gumbel(0.0, 1.0);
  } else {
    if (shape < 0) throw ValueError("a < 0");
    // The Weibull draw has unit scale, so mu enters as the factor exp(mu) and not as a shift.
    const double scale = std::exp(mu);
    for (double& v : t) v = scale * rng.weibull(shape);
  }
  return t;
}

UnitInfo unit_info(Model model, const std::string& dist, double a, double b, double shape, double stress_fit,
                   double tau, const std::vector<double>& lives) {
  const double ln_shape = py::log(shape);
  Sample s;
  std::size_t failed = 0;
  // A life equal to tau counts as a failure. A NaN life fails the comparison, so it lands among
  // the units censored at tau.
  for (double t : lives)
    if (t <= tau) {
      s.t_f.push_back(t);
      ++failed;
    }
  s.s_f.assign(s.t_f.size(), stress_fit);
  s.t_c.assign(lives.size() - failed, tau);
  s.s_c.assign(s.t_c.size(), stress_fit);
  const Prepared p(model, form_of(dist), std::move(s));
  const num::Objective nll = [&p](const std::vector<double>& th) { return p.neg_loglik(th[0], th[1], th[2]); };
  const std::vector<double> th = {a, b, ln_shape};
  UnitInfo u;
  u.info = num::hessian_four_point(nll, th, num::floored_steps(th, 1e-4, 1.0));
  // Dividing by the number of simulated lives gives the information of one unit, which a plan can
  // scale by its own size: 20 units with half of them here contribute ten times this matrix.
  const double n = static_cast<double>(lives.size());
  for (auto& row : u.info)
    for (double& v : row) v = v / n;
  const auto d = find_dist(dist);
  const bool raw = d && raw_time(*d);
  std::vector<double> run(lives.size());
  // Time on test is the life cut off at tau, and a NaN life stays NaN and so reaches the mean.
  // With tau = 100, lives of -5, 40 and 130 run for 0, 40 and 100 when raw is set; without raw the
  // first would stay at -5.
  for (std::size_t i = 0; i < lives.size(); ++i) {
    double t = lives[i];
    if (raw) t = t != t ? t : (t > 0.0 ? t : 0.0);
    run[i] = t != t ? t : (tau != tau ? tau : (t < tau ? t : tau));
  }
  u.run_time = npy::sum(run) / n;
  u.failed_fraction = static_cast<double>(failed) / n;
  return u;
}

double middle_stress(Model model, double lo, double hi) {
  if (model == Model::Power) return std::exp(-0.5 * (transform(model, lo) + transform(model, hi)));
  // This is the point halfway between the two stresses on the 1/s scale: 300 and 400 give 2 /
  // (1/300 + 1/400), about 342.9, a little below their plain average.
  return py::div(2.0, py::div(1.0, lo) + py::div(1.0, hi));
}

std::pair<double, double> taxis_pzero(Model model, const std::string& dist, double a, double b, double shape,
                                      double lo, double hi) {
  // With one shape shared by the three stresses, the smallest location has the most probability
  // below 0, so only that stress is reported. The strict comparison below keeps the earlier stress
  // on a tie.
  const double mid = middle_stress(model, lo, hi);
  double kept = lo, loc = log_eta(model, a, b, lo);
  for (double s : {mid, hi}) {
    const double l = log_eta(model, a, b, s);
    if (l < loc) {
      loc = l;
      kept = s;
    }
  }
  // The record's shape (a spread on the log scale) divides the location.
  if (!positive_finite(shape)) throw Refusal::unformatted("estimate.vonnik.record_shape_must_be");
  // z is the place of 0 on the standardized scale. A location of 200 with shape 100 gives z = -2,
  // which is about 2.3 percent for the normal, 11.9 for the logistic and 12.7 for the
  // smallest-extreme-value family.
  const double z = py::div(0.0 - loc, shape);
  double p;
  if (dist == "normal")
    p = sf::ndtr(z);
  else if (dist == "logistic")
    p = 1 / (1 + std::exp(-z));
  else
    p = 1 - std::exp(-std::exp(z));
  return {kept, 100.0 * p};
}

std::pair<double, double> planning_values(const std::string& model_name, double s1, double eta1, double s2,
                                          double eta2, bool kelvin) {
  if (!positive_finite(eta1) || !positive_finite(eta2))
    throw Refusal::unformatted("estimate.vonnik.planning_lives_must_be");
  // Equal stresses would leave the slope below with a zero denominator.
  if (s1 == s2) throw Refusal::unformatted("estimate.vonnik.the_two_planning_stresses");
  const Model model = model_of(model_name);
  // The shift applies to Arrhenius and Eyring alone; for other models the flag has no effect and
  // the stresses are used as given.
  const double off = kelvin && (model == Model::Arrhenius || model == Model::Eyring) ? kCelsiusOffset : 0.0;
  if (!positive_finite(s1 + off) || !positive_finite(s2 + off))
    throw Refusal::unformatted("estimate.vonnik.stress_must_be_positive");
  const double x1 = transform(model, s1 + off), x2 = transform(model, s2 + off);
  double y1 = std::log(eta1), y2 = std::log(eta2);
  // For Eyring the straight line runs through ln(eta) + ln(s) instead of ln(eta), so the a and b
  // returned belong to that sum.
  if (model == Model::Eyring) {
    y1 = y1 + std::log(s1 + off);
    y2 = y2 + std::log(s2 + off);
  }
  const double b = py::div(y1 - y2, x1 - x2);
  return {y1 - b * x1, b};
}

void check_design(const DesignInput& in) {
  if (in.n_units < 6) throw Refusal::unformatted("estimate.vonnik.design_comparison_needs_at");
  if (in.n_units > kMaxDesignUnits)
    throw Refusal("estimate.vonnik.design_units_above", {kMaxDesignUnits, in.n_units});
  if (!(in.tau > 0.0)) throw Refusal::unformatted("estimate.vonnik.test_duration_must_be");
  if (in.level_stress_fit.empty()) throw Refusal::unformatted("estimate.vonnik.record_has_no_levels");
  // Later steps divide by the stresses and take logarithms of the shape, so both must be known to
  // be positive before any simulation starts.
  for (double s : in.level_stress_fit)
    if (!positive_finite(s)) throw Refusal::unformatted("estimate.vonnik.stress_must_be_positive");
  if (!positive_finite(in.shape)) throw Refusal::unformatted("estimate.vonnik.planning_shape_must_be");
  if (!std::isfinite(in.a) || !std::isfinite(in.b)) throw Refusal::unformatted("estimate.vonnik.line_must_be_finite");
}

namespace {

using Alloc = ByStress<double>;

struct Figures {
  Matrix info;
  double run_time, failed_fraction;
};

// Largest-remainder rounding to whole units summing to n, at least one unit
// per stress; (stress, fraction, units) in ascending stress. n is at most
// kMaxDesignUnits, so the counts and their floors are exact.
std::vector<std::tuple<double, double, long long>> display_units(const Alloc& alloc, long long n_units) {
  auto items = alloc.items;
  std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const std::size_t k = items.size();
  std::vector<double> t(k), rem(k);
  std::vector<long long> u(k);
  long long total = 0;
  for (std::size_t i = 0; i < k; ++i) {
    // With n = 10 and fractions 4/7, 2/7, 1/7 the exact shares are 5.71, 2.86 and 1.43. The floors
    // 5, 2, 1 leave two units over, which go to the remainders .86 and .71, giving 6, 3, 1.
    t[i] = items[i].second * static_cast<double>(n_units);
    const double f = std::floor(t[i]);
    u[i] = static_cast<long long>(f);
    rem[i] = t[i] - f;
    total += u[i];
  }
  long long r = n_units - total;
  std::vector<std::size_t> order(k);
  for (std::size_t i = 0; i < k; ++i) order[i] = i;
  // The sort is stable, so equal remainders favour the lower stress.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return rem[x] > rem[y]; });
  for (std::size_t q = 0; q < k && r > 0; ++q, --r) u[order[q]] += 1;
  for (std::size_t i = 0; i < k; ++i) {
    // A stress left with no unit takes one from the largest count: n = 6 at 0.05 and 0.95 rounds
    // to 0 and 6, then becomes 1 and 5. The break ends the loop when no stress has a unit to
    // spare.
    while (u[i] < 1) {
      std::size_t j = 0;
      for (std::size_t q = 1; q < k; ++q)
        if (u[q] > u[j]) j = q;
      if (u[j] <= 1) break;
      u[j] -= 1;
      u[i] += 1;
    }
  }
  std::vector<std::tuple<double, double, long long>> out;
  for (std::size_t i = 0; i < k; ++i) out.emplace_back(items[i].first, items[i].second, u[i]);
  return out;
}

}  // namespace

std::vector<Plan> design_compare(const DesignInput& in, Rng& rng) {
  check_design(in);
  double lo = in.level_stress_fit[0], hi = in.level_stress_fit[0];
  for (double s : in.level_stress_fit) {
    lo = py::min(lo, s);
    hi = py::max(hi, s);
  }
  const double mid = middle_stress(in.model, lo, hi);
  ByStress<Figures> figs;
  for (double s : {lo, mid, hi}) {
    const double mu = log_eta(in.model, in.a, in.b, s);
    const auto lives = draw_lives(in.dist, mu, in.shape, rng);
    UnitInfo u = unit_info(in.model, in.dist, in.a, in.b, in.shape, s, in.tau, lives);
    figs.set(s, Figures{std::move(u.info), u.run_time, u.failed_fraction});
  }
  const double x_use = transform(in.model, in.use_stress_fit);
  // g3 is the derivative of the 10 percent point with respect to ln shape. For location-scale
  // families that point is mu + shape * q, so the derivative is shape * q. In the Weibull branch
  // the shape divides, which flips the sign: a shape of 2 gives 2.25 / 2, about 1.125.
  double g3;
  const double sh = in.shape;
  if (in.dist == "lognormal" || in.dist == "normal")
    g3 = sh * sf::ndtri(0.1);
  else if (in.dist == "loglogistic" || in.dist == "logistic")
    g3 = sh * std::log(1.0 / 9.0);
  else if (in.dist == "sev")
    g3 = sh * std::log(-std::log(0.9));
  else
    g3 = -std::log(-std::log(0.9)) / sh;
  const double g[3] = {1.0, x_use, g3};
  const double n = static_cast<double>(in.n_units);

  // Delta method: the variance is g' F^-1 g, with F the plan's total information on (a, b, ln
  // shape). No value is returned when none of the plan's stresses saw a simulated failure.
  auto se_of = [&](const Alloc& alloc) -> std::optional<double> {
    bool all_zero = true;
    for (const auto& it : alloc.items)
      if (figs.at(it.first).failed_fraction != 0.0) all_zero = false;
    if (all_zero) return std::nullopt;
    Matrix F(3, std::vector<double>(3, 0.0));
    for (const auto& it : alloc.items) {
      const Matrix& I = figs.at(it.first).info;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) F[i][j] = F[i][j] + it.second * I[i][j];
    }
    // An information matrix with a value that is not a number (a simulated
    // life that the likelihood cannot score, such as one that underflowed
    // to 0) says nothing: the plan has no standard error, as one whose
    // matrix is not positive definite.
    Eigen::Matrix3d E;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        F[i][j] = F[i][j] * n;
        E(i, j) = F[i][j];
        if (!std::isfinite(F[i][j])) return std::nullopt;
      }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(E, Eigen::EigenvaluesOnly);
    // Eigen returns the eigenvalues in increasing order. The test is relative to the largest, so
    // it does not depend on the overall scale: a largest of 1e6 needs a smallest above 1e-7. A
    // plan too close to singular is turned away before the inversion.
    const double smallest = es.eigenvalues()(0), largest = es.eigenvalues()(2);
    if (!(largest > 0.0)) return std::nullopt;
    if (!(smallest > kPdRelTol * largest)) return std::nullopt;
    const Matrix Fi = npy::inv(F);
    double var = 0.0;
    for (int j = 0; j < 3; ++j) {
      double col = 0.0;
      for (int i = 0; i < 3; ++i) col += g[i] * Fi[i][j];
      var += col * g[j];
    }
    if (!(var > 0.0 && std::isfinite(var))) return std::nullopt;
    return std::sqrt(var);
  };

  auto row = [&](PlanLabel label, const Alloc& alloc) {
    Plan p;
    p.label = label;
    p.fractions = display_units(alloc, in.n_units);
    p.se_lnb10 = se_of(alloc);
    // Expected failures and hours use the exact fractions, not the rounded units: 4/7 of 10 units
    // counts as 5.71 here although 6 are displayed.
    double ef = 0.0, hours = 0.0;
    for (const auto& it : alloc.items) {
      const Figures& f = figs.at(it.first);
      ef = ef + it.second * n * f.failed_fraction;
      hours = hours + it.second * n * f.run_time;
    }
    p.exp_failures = ef;
    p.cost = n * in.c_unit + in.c_hour * hours;
    return p;
  };

  std::vector<Plan> plans;
  Alloc equal;
  equal.set(lo, 0.5);
  equal.set(hi, 0.5);
  plans.push_back(row(PlanLabel::EqualSplit, equal));

  // The search starts from the equal split, so a candidate must be strictly better to replace 0.5.
  // If the equal split has no standard error, the first candidate that has one is taken.
  std::optional<double> best_se = plans[0].se_lnb10;
  double best_f = 0.5;
  const double start = 0.05, delta = (start + 0.05) - start;
  for (int i = 0; i < 19; ++i) {
    // Nineteen fractions from 0.05 to 0.95, formed the way numpy's arange fills its values: the
    // first two directly, the rest as start + i * delta. Another formula could change the last
    // digits.
    const double f = i == 0 ? start : (i == 1 ? start + 0.05 : start + i * delta);
    Alloc cand;
    cand.set(lo, f);
    cand.set(hi, 1.0 - f);
    const auto se = se_of(cand);
    if (se && (!best_se || *se < *best_se)) {
      best_se = se;
      best_f = f;
    }
  }
  Alloc grid;
  grid.set(lo, best_f);
  grid.set(hi, 1.0 - best_f);
  plans.push_back(row(PlanLabel::GridOptimal, grid));
  plans.back().grid_fraction = best_f;

  Alloc comp;
  comp.set(lo, 4.0 / 7.0);
  comp.set(mid, 2.0 / 7.0);
  comp.set(hi, 1.0 / 7.0);
  plans.push_back(row(PlanLabel::Compromise, comp));

  Plan* best = nullptr;
  // Plans without a standard error cannot win, and a tie goes to the earlier plan, so the equal
  // split keeps the mark when the grid search settles on 0.5. The pointer stays valid because
  // plans no longer grows.
  for (auto& p : plans)
    if (p.se_lnb10 && (!best || *p.se_lnb10 < *best->se_lnb10)) best = &p;
  if (best) best->best = true;
  return plans;
}

}  // namespace qcore::vonnik
