// The fleet event log of repairable units and the Kijima virtual-age
// likelihood over it.
//
// A fleet is packed once: the gaps (operating hours between successive
// failures) of every unit in one flat array with per-unit offsets, beside the
// censored tails, event counts and observation ends. Memory grows with the
// number of events, not with units times the longest history.
//
// The likelihood at a fixed restoration factor is prepared once per q: the
// virtual ages do not depend on the Weibull parameters, so the logarithms of
// the ages at the start and end of every run are taken there, and one
// evaluation at (beta, eta) is a single pass of exponentials over them:
//   l = n ln(beta/eta) + (beta - 1) sum ln z1 - sum [z1^beta - z0^beta]
//       - sum over units [((v_last + tail)/eta)^beta - (v_last/eta)^beta],
// with z = age/eta and z^beta = exp(beta (ln(age/s) - ln(eta/s))) for a
// power of two s near the fleet's time scale.
#pragma once
#include <cstddef>
#include <vector>

namespace qcore::tessar {

// One unit as given: its event times and its observation end (converted).
struct UnitLog {
  std::vector<double> times;
  double end = 0.0;
};

struct Fleet {
  std::size_t n = 0;                // units
  std::size_t m = 1;                // largest event count, at least 1
  std::vector<std::size_t> offset;  // n + 1: events of unit i are [offset[i], offset[i+1])
  std::vector<double> gaps;         // flat run lengths X_j
  std::vector<double> tprev;        // flat running sum of the gaps before each event
  std::vector<double> gap_sum;      // per unit: the sum of its gaps
  std::vector<double> tails, obs_end;
  std::vector<long long> n_events;
  long long total_events = 0;
  double scale = 1.0;  // a power of two near the largest observation end

  std::size_t events(std::size_t i) const { return offset[i + 1] - offset[i]; }
};

// The gates that need the whole log: the order and end gates run unit by unit
// in the binding (they name the unit); these are the count and repair gates.
// Throws the refusal of the first that fails (gates on only).
void check_counts(const std::vector<UnitLog>& units);

// The index of the first event time of a unit that is not finite or not
// strictly above the one before (0.0 before the first), 1-based; 0 when
// every time passes.
std::size_t order_fault(const std::vector<double>& times);
// Whether the end is finite and at or after the last event (0.0 without).
bool end_ok(const std::vector<double>& times, double end);

// Packs checked units.
Fleet pack(const std::vector<UnitLog>& units);

// The virtual age of every unit after its last repair (n values), the v_last
// of virtual_ages without its padded n x m ages.
void last_ages(const Fleet& f, const double* qv, bool kijima_one, std::vector<double>& v_last);

// ---- virtual ages (the padded n x m form, row-major) ----
// kijima_one: type I; otherwise type II. q_of(i): the unit's restoration factor.
void virtual_ages(const Fleet& f, const double* qv, bool kijima_one, std::vector<double>& v_before,
                  std::vector<double>& v_last);

// The per-event scores and tail terms of the padded form, elementwise as the
// formula is written (scores 0.0 past each unit's last event). v_before is
// n x m row-major, v_last n. c = ln(beta/eta) is passed in (the caller takes
// the logarithm with its own domain rule).
void score_terms(const Fleet& f, double beta, double eta, double c, const double* v_before,
                 const double* v_last, std::vector<double>& scores, std::vector<double>& tail_terms);

// ---- the likelihood ----

// The logarithms of one restoration factor's ages: for every event the pair
// (ln((v + X)/s), ln(v/s)), for every unit (ln((v_last + tail)/s),
// ln(v_last/s)); ln of 0 is -inf. A fleet whose ages leave the positive
// half-line (a negative q) is evaluated directly instead (direct = true).
struct Points {
  std::vector<double> hi, lo;  // pairs, events first then units
  double sum_a = 0.0;          // sum over events of ln((v + X)/s)
  long long n_events = 0;
  double scale = 1.0;
  bool direct = false;
  // The ages of the direct form.
  std::vector<double> v_event, x_event, v_unit, tail_unit;
};

// qv: one factor per unit (n values), or one value repeated when uniform.
void prepare(const Fleet& f, const double* qv, bool uniform, bool kijima_one, Points& p);

// The log-likelihood at (beta, eta), or -inf when it is not finite. Throws
// ValueError("math domain error") when beta/eta is zero or negative.
double loglik(const Points& p, double beta, double eta);

// The sum of the magnitudes of the terms that make up loglik at (beta, eta):
// the size that sets the rounding of its value (the n ln(beta/eta) term, the
// (beta - 1) ln z terms and every z^beta of the differences, which may be far
// larger than the likelihood they leave). NaN where not finite.
double term_size(const Points& p, double beta, double eta);

// prepare + loglik for one q (or one q per unit).
double loglik_q(const Fleet& f, double beta, double eta, double q, bool kijima_one);
double loglik_units(const Fleet& f, double beta, double eta, const double* qv, bool kijima_one);

// The sum over k of exp(b (hi[k] - c)) - exp(b (lo[k] - c)), in one pass
// (vectorised; the same value on every x86-64 code path).
double exp_pair_sum(const double* hi, const double* lo, std::size_t n, double b, double c);

// ln(x) with Python's math.log domain rule (ValueError for x <= 0; NaN passes).
double py_log(double x);

}  // namespace qcore::tessar
