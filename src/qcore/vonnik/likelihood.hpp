// Accelerated life testing: the life-stress relationship and the combined
// censored likelihood of failures, suspensions and inspection intervals at
// several stresses, for seven life families sharing one shape.
//
// The location of the life distribution at a stress S (on the fit scale) is
// l(S) = a + b x(S), with x = 1/S (arrhenius, eyring), -ln S (power) or S
// (linear), and -ln S more for eyring. Log-time families (weibull,
// exponential, lognormal, loglogistic) read l as ln eta and standardise ln t;
// raw-time families (sev, normal, logistic) read l as a time and standardise
// t itself, with no truncation at 0.
//
// Every sum is numpy's pairwise sum of the group's terms, and ln t is numpy's
// own logarithm, so a value equals a numpy transcription to rounding.
// Nothing is penalised: non-finite sums are returned as computed.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qcore::vonnik {

enum class Model { Arrhenius, Power, Eyring, Linear };
enum class Dist { Weibull, Lognormal, Exponential, Loglogistic, Sev, Normal, Logistic };
// The likelihood's forms: "exponential" is scored as "weibull", and any name
// outside the seven takes the logistic form.
enum class Form { Weibull, Lognormal, Loglogistic, Sev, Normal, Logistic };

constexpr double kBoltzmannEv = 8.617333262e-05;
constexpr double kCelsiusOffset = 273.15;
constexpr double kEvLow = 0.3, kEvHigh = 1.2;

// Exact, case-sensitive names.
std::optional<Model> find_model(const std::string& name);
std::optional<Dist> find_dist(const std::string& name);
// The model of a name; Refusal "estimate.vonnik.unknown_life_stress_model"
// formatted with the name otherwise.
Model model_of(const std::string& name);
Form form_of(Dist d);
Form form_of(const std::string& dist_name);
const char* name_of(Model m);
const char* name_of(Dist d);
// sev, normal and logistic: the location is a time.
bool raw_time(Dist d);
bool raw_time(Form f);

// x(S) and the location l(S), element by element with the arithmetic of
// numpy on doubles (1/0 is inf, ln of a negative is NaN; nothing raises).
double transform(Model m, double s);
double log_eta(Model m, double a, double b, double s);

// The unit arrays of a likelihood, stresses on the fit scale. Intervals
// (lo, hi] take part only when has_intervals and t_il is non-empty; their
// three arrays then have one length.
struct Sample {
  std::vector<double> t_f, s_f, t_c, s_c;
  bool has_intervals = false;
  std::vector<double> t_il, t_ih, s_i;
};

// A sample with what does not change between evaluations worked out once:
// numpy's logarithms of the times and x(S) (and ln S for eyring) of every
// unit. Evaluations give the values a fresh computation would give.
class Prepared {
 public:
  Prepared(Model model, Form form, Sample sample);
  // The prepared arrays point into the sample held here.
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  // Minus the combined log-likelihood at (a, b, ln shape). The shape is
  // exp(ln_shape), an OverflowError beyond the double range (as math.exp).
  // size, where given, receives the sum of the magnitudes of the terms: the
  // size that sets the rounding of the value.
  double neg_loglik(double a, double b, double ln_shape, double* size = nullptr) const;
  Model model() const { return model_; }
  Form form() const { return form_; }
  const Sample& sample() const { return s_; }

 private:
  struct Units {
    const double* t = nullptr;
    std::vector<double> lt, x, ls;
    std::size_t n = 0;
  };
  void prepare(Units& u, const std::vector<double>& t, const std::vector<double>& s) const;
  Model model_;
  Form form_;
  Sample s_;
  Units f_, c_, lo_, hi_;
  std::vector<double> x_i_, ls_i_;
  bool intervals_ = false;
};

// Minus the combined log-likelihood of the arrays as given (Prepared once).
// theta must hold 3 values (ValueError with Python's unpacking texts).
double neg_loglik(const std::vector<double>& theta, Model model, Form form, Sample sample);

// Sum over intervals of ln[F(hi) - F(lo)] at the given locations: the
// cumulative-hazard form (weibull, exponential, sev) -U_lo + log1p(-exp(-min(D, 700)))
// with D = max(U_hi - U_lo, 1e-300) and U_lo = 0 for lo <= 0 in the log-time
// family; the normal form (lognormal, normal) and the logistic form
// (loglogistic, logistic) ln max(F_hi - F_lo, 1e-300), F_lo = 0 for lo <= 0
// in the log-time families.
double interval_ll(Form form, double shape, const double* lo, const double* hi, const double* le, std::size_t n);

}  // namespace qcore::vonnik
