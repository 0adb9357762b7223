/*
 * Unit logs are turned into flat gap arrays, and the virtual-age likelihood is evaluated over
 * them. pack relies on strictly rising times and an end no earlier than the last event, which
 * order_fault and end_ok test. prepare then derives the ages for given restoration factors into a
 * Points, and loglik and term_size read that Points for as many (beta, eta) pairs as needed.
 * virtual_ages and score_terms compute the same quantities separately, row by row, without a
 * Points.
 */
#include "qcore/tessar/fleet.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/passes.hpp"

namespace qcore::tessar {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

// Zero and negative x throw here, where std::log would quietly give -inf or NaN.
double py_log(double x) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) throw ValueError("math domain error");
  return std::log(x);
}

// The total matters only below two units: a lone unit with 4 events is refused, with 5 it passes.
// Two units with one event each pass that gate but fail the second, as neither has two events.
void check_counts(const std::vector<UnitLog>& units) {
  long long total = 0;
  bool repeat = false;
  for (const auto& u : units) {
    total += static_cast<long long>(u.times.size());
    if (u.times.size() >= 2) repeat = true;
  }
  if (units.size() < 2 && total < 5) throw Refusal::unformatted("estimate.tessar.need_at_least_units");
  if (!repeat) throw Refusal::unformatted("estimate.tessar.no_unit_has_a");
}

// Since prev starts at 0.0, a first event at time 0 is a fault. Times 3, 5, 5 return 3, because
// equal times would leave a zero gap.
std::size_t order_fault(const std::vector<double>& times) {
  double prev = 0.0;
  for (std::size_t r = 0; r < times.size(); ++r) {
    const double t = times[r];
    if (!(std::isfinite(t) && t > prev)) return r + 1;
    prev = t;
  }
  return 0;
}

// An end equal to the last event is accepted and gives a tail of zero.
bool end_ok(const std::vector<double>& times, double end) {
  const double last = times.empty() ? 0.0 : times.back();
  return std::isfinite(end) && end >= last;
}

Fleet pack(const std::vector<UnitLog>& units) {
  Fleet f;
  f.n = units.size();
  // The leading 0 lets events(i) be a plain subtraction: units with 2, 0 and 3 events give offsets
  // 0, 2, 2, 5 and m = 3.
  f.offset.assign(f.n + 1, 0);
  std::size_t total = 0, m = 1;
  for (std::size_t i = 0; i < f.n; ++i) {
    total += units[i].times.size();
    f.offset[i + 1] = total;
    m = std::max(m, units[i].times.size());
  }
  f.m = m;
  f.total_events = static_cast<long long>(total);
  f.gaps.resize(total);
  f.tprev.resize(total);
  f.gap_sum.resize(f.n);
  f.tails.resize(f.n);
  f.obs_end.resize(f.n);
  f.n_events.resize(f.n);
  double largest = 0.0;
  for (std::size_t i = 0; i < f.n; ++i) {
    const auto& u = units[i];
    double prev = 0.0, run = 0.0;
    const std::size_t o = f.offset[i];
    for (std::size_t j = 0; j < u.times.size(); ++j) {
      const double x = u.times[j] - prev;
      f.gaps[o + j] = x;
      // The running sum is stored before this gap is added: times 10, 25, 45 give gaps 10, 15, 20
      // and tprev 0, 10, 25.
      f.tprev[o + j] = run;
      run += x;
      prev = u.times[j];
    }
    f.gap_sum[i] = npy::sum(f.gaps.data() + o, u.times.size());
    // A unit without events is censored over its whole observation, so its tail is the end itself.
    f.tails[i] = u.times.empty() ? u.end : u.end - u.times.back();
    f.obs_end[i] = u.end;
    f.n_events[i] = static_cast<long long>(u.times.size());
    largest = std::max(largest, u.end);
  }
  // An end of 1000 has log2 near 9.97, which rounds to 10 and gives 1024. Dividing ages by a power
  // of two changes only their exponent, so it adds no rounding in the normal range. Without a
  // positive finite end the scale is 1.
  f.scale = largest > 0.0 && std::isfinite(largest) ? std::exp2(std::round(std::log2(largest))) : 1.0;
  return f;
}

void last_ages(const Fleet& f, const double* qv, bool kijima_one, std::vector<double>& v_last) {
  v_last.assign(f.n, 0.0);
  for (std::size_t i = 0; i < f.n; ++i) {
    const double q = qv[i];
    if (kijima_one) {
      v_last[i] = q * f.gap_sum[i];
    } else {
      const std::size_t o = f.offset[i], k = f.events(i);
      double v = 0.0;
      for (std::size_t j = 0; j < k; ++j) v = q * (v + f.gaps[o + j]);
      v_last[i] = v;
    }
  }
}

void virtual_ages(const Fleet& f, const double* qv, bool kijima_one, std::vector<double>& v_before,
                  std::vector<double>& v_last) {
  v_before.assign(f.n * f.m, 0.0);
  v_last.assign(f.n, 0.0);
  for (std::size_t i = 0; i < f.n; ++i) {
    const double q = qv[i];
    const std::size_t o = f.offset[i], k = f.events(i);
    double* row = v_before.data() + i * f.m;
    if (kijima_one) {
      // q times the running sum of the gaps, which past the last event stays
      // at the sum of all of them.
      for (std::size_t j = 0; j < f.m; ++j) row[j] = q * (j < k ? f.tprev[o + j] : (k ? f.tprev[o + k - 1] + f.gaps[o + k - 1] : 0.0));
      v_last[i] = q * f.gap_sum[i];
    } else {
      double v = 0.0;
      for (std::size_t j = 0; j < f.m; ++j) {
        // The age is stored before the repair is applied, and v stops moving after the last event,
        // so the padding holds the age after the last repair.
        row[j] = v;
        if (j < k) v = q * (v + f.gaps[o + j]);
      }
      v_last[i] = v;
    }
  }
}

void score_terms(const Fleet& f, double beta, double eta, double c, const double* v_before,
                 const double* v_last, std::vector<double>& scores, std::vector<double>& tail_terms) {
  scores.assign(f.n * f.m, 0.0);
  tail_terms.assign(f.n, 0.0);
  for (std::size_t i = 0; i < f.n; ++i) {
    const std::size_t o = f.offset[i], k = f.events(i);
    for (std::size_t j = 0; j < f.m; ++j) {
      const double vb = v_before[i * f.m + j];
      const double x = j < k ? f.gaps[o + j] : 0.0;
      const double z1 = (vb + x) / eta, z0 = vb / eta;
      // Padding cells take ln 1 = 0, which avoids the logarithm of a zero age; their score is set
      // to 0 below.
      const double w = j < k ? z1 : 1.0;
      const double logh = c + (beta - 1.0) * std::log(w);
      const double dh = std::pow(z1, beta) - std::pow(z0, beta);
      scores[i * f.m + j] = j < k ? logh - dh : 0.0;
    }
    const double vl = v_last[i];
    tail_terms[i] = -(std::pow((vl + f.tails[i]) / eta, beta) - std::pow(vl / eta, beta));
  }
}

// Ages are filled for every event and unit first, because one negative age switches the whole
// fleet to the direct form. In that case hi, lo and sum_a are left unset, and readers must test
// direct before using them.
void prepare(const Fleet& f, const double* qv, bool uniform, bool kijima_one, Points& p) {
  const std::size_t pairs = static_cast<std::size_t>(f.total_events) + f.n;
  p.hi.resize(pairs);
  p.lo.resize(pairs);
  p.n_events = f.total_events;
  p.scale = f.scale;
  p.direct = false;
  p.v_event.resize(static_cast<std::size_t>(f.total_events));
  p.x_event.resize(static_cast<std::size_t>(f.total_events));
  p.v_unit.resize(f.n);
  p.tail_unit.resize(f.n);
  bool negative = false;
  for (std::size_t i = 0; i < f.n; ++i) {
    const double q = uniform ? qv[0] : qv[i];
    const std::size_t o = f.offset[i], k = f.events(i);
    double v = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double x = f.gaps[o + j];
      const double vb = kijima_one ? q * f.tprev[o + j] : v;
      p.v_event[o + j] = vb;
      p.x_event[o + j] = x;
      // Only a strictly negative age counts. Age 0, as before a first failure, stays in the fast
      // form: its logarithm is -inf and its exponential is 0 for positive beta.
      if (vb < 0.0) negative = true;
      if (!kijima_one) v = q * (v + x);
    }
    const double vl = kijima_one ? q * f.gap_sum[i] : v;
    if (vl < 0.0) negative = true;
    p.v_unit[i] = vl;
    p.tail_unit[i] = f.tails[i];
  }
  if (negative) {
    p.direct = true;
    return;
  }
  const double s = f.scale;
  double sum_a = 0.0;
  const std::size_t ne = static_cast<std::size_t>(f.total_events);
  for (std::size_t e = 0; e < ne; ++e) {
    const double vb = p.v_event[e];
    p.hi[e] = std::log((vb + p.x_event[e]) / s);
    p.lo[e] = std::log(vb / s);
    sum_a += p.hi[e];
  }
  // Unit pairs follow the event pairs and stay out of sum_a, since a censored tail contributes a
  // hazard increment but no log-hazard term.
  for (std::size_t i = 0; i < f.n; ++i) {
    p.hi[ne + i] = std::log((p.v_unit[i] + p.tail_unit[i]) / s);
    p.lo[ne + i] = std::log(p.v_unit[i] / s);
  }
  p.sum_a = sum_a;
}

namespace {
// The formula as written, element by element: for ages that leave the
// positive half-line, where the logarithms of the fast form do not exist.
double loglik_direct(const Points& p, double beta, double eta, double c) {
  double scores = 0.0, tails = 0.0;
  for (std::size_t e = 0; e < p.v_event.size(); ++e) {
    const double z1 = (p.v_event[e] + p.x_event[e]) / eta, z0 = p.v_event[e] / eta;
    // Each event adds its log hazard less the cumulative hazard gained over its run. A negative z1
    // makes the logarithm NaN, which loglik turns into -inf.
    scores += (c + (beta - 1.0) * std::log(z1)) - (std::pow(z1, beta) - std::pow(z0, beta));
  }
  for (std::size_t i = 0; i < p.v_unit.size(); ++i)
    tails += -(std::pow((p.v_unit[i] + p.tail_unit[i]) / eta, beta) - std::pow(p.v_unit[i] / eta, beta));
  return scores + tails;
}
}  // namespace

double loglik(const Points& p, double beta, double eta) {
  num::count_pass();
  const double c = py_log(beta / eta);
  double l;
  if (p.direct) {
    l = loglik_direct(p, beta, eta, c);
  } else {
    // Subtracting ls turns ln(age/s) into ln(age/eta): with s = 1024, eta = 512 and age 256, ln
    // 0.25 - ln 0.5 = ln 0.5. The ages therefore need no new logarithms when eta changes.
    const double ls = std::log(eta / p.scale);
    const double n = static_cast<double>(p.n_events);
    const double lsum = n * c + (beta - 1.0) * (p.sum_a - n * ls);
    l = lsum - exp_pair_sum(p.hi.data(), p.lo.data(), p.hi.size(), beta, ls);
  }
  return std::isfinite(l) ? l : -kInf;
}

// Unlike loglik, this returns NaN for parameters that are not positive instead of throwing; the
// negated test also catches NaN parameters.
double term_size(const Points& p, double beta, double eta) {
  if (!(beta > 0.0 && eta > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  const double c = std::log(beta / eta);
  double size = 0.0;
  if (p.direct) {
    for (std::size_t e = 0; e < p.v_event.size(); ++e) {
      const double z1 = (p.v_event[e] + p.x_event[e]) / eta, z0 = p.v_event[e] / eta;
      size += std::fabs(c) + std::fabs((beta - 1.0) * std::log(z1)) + std::fabs(std::pow(z1, beta)) +
              std::fabs(std::pow(z0, beta));
    }
    for (std::size_t i = 0; i < p.v_unit.size(); ++i)
      size += std::fabs(std::pow((p.v_unit[i] + p.tail_unit[i]) / eta, beta)) + std::fabs(std::pow(p.v_unit[i] / eta, beta));
  } else {
    const double ls = std::log(eta / p.scale);
    double logs = 0.0, powers = 0.0;
    // Only the first n_events entries of hi carry a log-hazard term; the loop over powers takes
    // the unit pairs as well.
    for (long long e = 0; e < p.n_events; ++e) logs += std::fabs(p.hi[static_cast<std::size_t>(e)] - ls);
    for (std::size_t k = 0; k < p.hi.size(); ++k) powers += std::exp(beta * (p.hi[k] - ls)) + std::exp(beta * (p.lo[k] - ls));
    size = std::fabs(static_cast<double>(p.n_events) * c) + std::fabs(beta - 1.0) * logs + powers;
  }
  return std::isfinite(size) ? size : std::numeric_limits<double>::quiet_NaN();
}

// The ages are rebuilt on each call, so this suits callers that move q. For many (beta, eta) at
// one q, call prepare once and loglik repeatedly.
double loglik_q(const Fleet& f, double beta, double eta, double q, bool kijima_one) {
  Points p;
  prepare(f, &q, true, kijima_one, p);
  return loglik(p, beta, eta);
}

double loglik_units(const Fleet& f, double beta, double eta, const double* qv, bool kijima_one) {
  Points p;
  prepare(f, qv, false, kijima_one, p);
  return loglik(p, beta, eta);
}

}  // namespace qcore::tessar
