// Increments of a fleet's degradation readings, kept per unit and grouped by
// the (start age, end age) pair they span. Inspection ages are common to the
// fleet, so a fleet of many units has few distinct pairs: the likelihoods of
// both degradation models then cost one special-function value (or one power
// of the wear clock) per pair and trial, not per increment.
//
// The groups are on the data's own scale: ages divided by 2^age_exp, the
// power of two at or above the largest age read (so that they lie in
// (0, 1)), and changes divided by 2^reading_exp, the power of two above the
// largest change in magnitude. The fits search, test and answer on that
// scale, whatever the unit of the ages and readings, and carry their answers
// back (scales.hpp); dividing by a power of two changes no digit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qcore::degradation {

// The increments that span one (start age, end age) pair, on the data's
// scale (see above).
struct SpanGroup {
  double t_prev = 0.0, t_curr = 0.0;
  double n = 0.0;        // number of increments
  double sum = 0.0;      // sum of the changes, in increment order
  double mean = 0.0;     // the common change when all are equal (exactly), else sum / n
  double ss = 0.0;       // sum of squared deviations from mean (0 exactly when all are equal)
  double sum_log = 0.0;  // sum of ln(change) (filled on request)
  bool constant = true;
};

struct Increments {
  std::vector<double> t_prev, t_curr, dx;  // one entry per increment, in the caller's units
  std::vector<std::uint32_t> group_of;     // the group of each increment
  std::vector<SpanGroup> groups;           // in order of first appearance, on the data's scale
  std::size_t distinct_ends = 0;           // distinct end ages among the increments
  long long negative = 0;                  // increments whose change is below 0
  int age_exp = 0, reading_exp = 0;        // an age is 2^age_exp, a change 2^reading_exp, of the groups'
};

// Collects increments between indices of a common, strictly increasing time
// grid (index -1 being the origin, age 0).
class IncrementBuilder {
 public:
  explicit IncrementBuilder(std::size_t n_times);
  void add(long long prev_index, std::size_t curr_index, double t_prev, double t_curr, double dx);
  std::size_t size() const { return inc_.dx.size(); }
  // Room for about n increments (a hint: more may come).
  void reserve(std::size_t n);
  // Fills the group statistics on the data's scale (two passes over the
  // increments); with_logs also sums ln(change) per group.
  Increments finish(bool with_logs);

 private:
  std::size_t n_times_;
  bool dense_;
  std::vector<std::uint32_t> dense_index_;  // (prev + 1) * n_times + curr -> group + 1
  std::unordered_map<std::uint64_t, std::uint32_t> sparse_index_;
  std::vector<char> end_seen_;
  Increments inc_;
};

}  // namespace qcore::degradation
