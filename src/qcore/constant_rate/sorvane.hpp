// Constant failure-rate analysis: estimators of λ with chi-square limits for
// complete, time-censored and failure-censored life tests, the trend tests and
// growth fit of one repairable unit, and the equal-interval chi-square test of
// a constant rate. Plain C++; refusals are qcore::Refusal with the message keys
// of the core.sorvane family.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qcore::constant_rate {

// ---- estimators of a constant rate ----

struct ExponentialFit {
  std::string situation;
  double n_units = 0.0;  // the binding shows the caller's own object
  long long r_failures = 0;
  double ttt = 0.0;
  double lam = 0.0;
  double mttf = 0.0;
  double alpha = 0.0;  // the binding shows the caller's own object
  double lam_lower = 0.0;
  double lam_upper = 0.0;
  double mttf_lower = 0.0;
  double mttf_upper = 0.0;
  double b10 = 0.0;
  std::optional<double> test_end;
};

struct Limits {
  double lower;
  double upper;
};

// Two-sided limits on λ at confidence 1 − α: chi-square on 2r degrees of
// freedom below, on 2r (2r + 2 for a time-censored test) above, over 2·ttt.
Limits chi2_limits_lambda(double r, double ttt, double alpha, bool type1);

ExponentialFit make_exponential_fit(const std::string& situation, double n_units, long long r, double ttt,
                                    double alpha, bool type1, std::optional<double> test_end);

// times: the failure times (absent entries already dropped).
ExponentialFit complete_data(const std::vector<double>& times, double alpha);
// The same on count contiguous times (the caller's array, read in place).
ExponentialFit complete_data(const double* times, std::size_t count, double alpha);
// times: the failures observed by test_time, among n_units units.
ExponentialFit time_censored(const std::vector<double>& times, double n_units, double test_time, double alpha);
// The same on count contiguous times (the caller's array, read in place).
ExponentialFit time_censored(const double* times, std::size_t count, double n_units, double test_time,
                             double alpha);
// times: the failures up to the one that stopped the test, any order (taken
// by value: they are sorted).
ExponentialFit failure_censored(std::vector<double> times, double n_units, double alpha);

// ---- one repairable unit ----

struct RepairableFit {
  long long n_events = 0;
  double t_end = 0.0;
  std::string truncation;
  double laplace_u = 0.0;
  double laplace_p = 0.0;
  double mil_hdbk_chi2 = 0.0;
  long long mil_hdbk_dof = 0;
  double mil_hdbk_p = 0.0;
  std::string trend;
  double beta = 0.0;
  double lam = 0.0;
  double mtbf_inst = 0.0;
  double mtbf_cum = 0.0;
  std::optional<ExponentialFit> renewal;
  std::vector<double> events;
};

// t_end is asked for only under time truncation (it is ignored otherwise);
// it returns nothing when the caller gave none.
RepairableFit repairable_unit(const std::vector<double>& event_times,
                              const std::function<std::optional<double>()>& t_end,
                              const std::string& truncation, double alpha);

// ---- equal-interval chi-square test of a constant rate ----

struct GofRow {
  double a, b;
  long long obs;
  double p, e, contrib;
};

struct GofResult {
  double lam = 0.0;
  std::string lam_method;
  double lam_conf = 0.0;  // the binding shows the caller's own object
  std::vector<GofRow> intervals;
  double chi2 = 0.0;
  long long dof = 0;
  double crit = 0.0;
  double alpha = 0.0;  // the binding shows the caller's own object
  bool constant = false;
  long long r = 0;
  double total_t = 0.0;
  double width = 0.0;
  bool width_auto = false;
};

// The most closed intervals a caller's width may create.
constexpr long long kMaxGofIntervals = 100000;

// lam_method is the caller's text (a non-text is passed as an empty string);
// lam_conf is asked for only when the interval estimate is used.
GofResult chi_square_gof(const std::vector<double>& times, std::optional<double> interval_width, double alpha,
                         const std::string& lam_method, const std::function<double()>& lam_conf);

}  // namespace qcore::constant_rate
