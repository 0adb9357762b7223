// The risk sets of a proportional-hazards fit, built once per fit from the
// units' times (or episodes' start and stop times), and the evaluation of the
// negative log partial likelihood on them.
//
// The units are sorted once by stop time, descending, events before censored
// units of the same time. The distinct event times tv[0] > tv[1] > ... each
// own the contiguous run of their tied events, and the risk set of tv[g] is
// every unit with stop >= tv[g] (a prefix of the sorted units) less, for
// episodes with start times, every episode with start >= tv[g] (a prefix of
// the episodes sorted by start, descending): an episode is at risk at t when
// start < t <= stop. So one walk down the event times with two running sums
// gives every risk-set sum in time linear in the number of units. The running
// sums carry their rounding errors (compensated), so a sum that weights enter
// and leave keeps its digits when they span orders of magnitude.
#pragma once
#include <cstddef>
#include <vector>

#include "qcore/numerics/vexp.hpp"

namespace qcore::regression {

struct RiskSets {
  std::size_t n = 0, k = 0;
  bool entry = false;               // episodes with start times
  std::vector<std::size_t> unit;    // sorted position -> the caller's index
  std::vector<double> X;            // covariates by sorted position, column-major (k columns of n)
  std::vector<double> stop;         // by sorted position
  std::vector<unsigned char> event;  // by sorted position
  // distinct event times, descending, and per event time g:
  std::vector<double> tv;
  std::vector<std::size_t> stop_end;  // positions [0, stop_end[g]) have stop >= tv[g]
  std::vector<std::size_t> ev_begin;  // its events: positions [ev_begin[g], ev_begin[g] + ev_count[g])
  std::vector<std::size_t> ev_count;
  // with entry times: positions ordered by start, descending, and per g the
  // number of them with start >= tv[g]
  std::vector<std::size_t> by_start;
  std::vector<std::size_t> start_end;
  std::vector<double> event_x_sum;  // per column, the sum of X over the events
  std::vector<double> efron_q;      // per event, in event-time order: r / m for the r-th of m tied events
  std::size_t n_events = 0;
};

// start: empty for units observed from the origin (ordinary Cox data), else
// one start per unit (each below its stop). stop: the times; d: 1 for an
// event; X: row-major n x k covariates. Times must be finite (sorting needs
// an order).
RiskSets make_risk_sets(const std::vector<double>& start, const std::vector<double>& stop,
                        const std::vector<unsigned char>& d, const double* X, std::size_t k);

// Replaces the covariates of rs by X (k columns of rs.n values each,
// column-major by sorted position) and their sums over the events.
void set_covariates(RiskSets& rs, std::vector<double> X, std::size_t k);

// Scratch space of the evaluation, sized on first use and reused.
struct CoxWork {
  std::vector<double> w, risk, args, terms, logs, hi, lo, bhi, blo;
};

// What the evaluation does where the weights e^eta of a risk set leave the
// double range.
enum class OutOfRange {
  Raise,    // the module's own evaluation: the weights as they come; the
            // logarithm of a risk-set argument that is not positive is
            // Python's math domain error (ValueError), an overflow passes
            // through as inf or NaN
  Bound,    // the fits where the likelihood rises without bound: +inf where
            // a risk-set sum of the weights leaves the double range or
            // loses its digits (below), an edge the search stops at
  Shift,    // the fits where the likelihood has a finite maximum: where a
            // risk-set sum of the weights leaves the double range or loses
            // its digits (linear predictors spread over more than about
            // 700, as one unit with an extreme covariate value makes them),
            // the value is computed again on weights shifted per risk set
            // (shifted_risk_sums): finite for every finite beta
};

// The negative log partial likelihood at beta (ncols coefficients) over the
// covariate columns cols[0..ncols) (all k in order for the full model, a
// subset for a reduced one). Breslow's or Efron's handling of tied events.
// A NaN passes through.
double partial_nll(const RiskSets& rs, const double* beta, const std::size_t* cols, std::size_t ncols, bool efron,
                   CoxWork& work, OutOfRange out_of_range = OutOfRange::Raise);

// Per event time g: the risk-set sums of w (s0[g]) and, for each column j,
// of X_j w (s1[j][g]), each accurate to about one rounding. False where some
// s0[g] leaves the double range, comes so close to 0 that its weights lose
// their digits, or is a difference of running totals that their digits do
// not resolve: shifted_risk_sums gives them then.
bool risk_sums(const RiskSets& rs, const std::vector<double>& w_by_position, std::vector<double>& s0,
               std::vector<std::vector<double>>* s1);

// The risk-set sums for linear predictors eta (by sorted position) of any
// range, as shifted sums that neither overflow nor underflow: per event time
// g, shift[g] is the largest eta over its risk set, s0[g] the sum of
// e^(eta - shift[g]) over it (at least 1), and, where s1 is given, s1[j][g]
// the sum of X_j e^(eta - shift[g]). Each unit adds its terms to the nodes
// of a tree over the event times that cover the run of event times it is at
// risk at, and each event time gathers the nodes above it: only additions
// of positive terms (no cancellation when heavy episodes leave), O(n log G)
// exponentials.
void shifted_risk_sums(const RiskSets& rs, const double* eta, std::vector<double>& shift, std::vector<double>& s0,
                       std::vector<std::vector<double>>* s1);

// For every sorted position p, the run of event times [lo[p], hi[p]) at which
// it is at risk (empty where lo[p] >= hi[p]): tv[lo[p]] is the latest event
// time at or before its stop, and hi[p] the first event time at or before
// its start (G without start times).
void at_risk_runs(const RiskSets& rs, std::vector<std::size_t>& lo, std::vector<std::size_t>& hi);

}  // namespace qcore::regression
