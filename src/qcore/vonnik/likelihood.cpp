/*
 * Scores failures, suspensions and inspection intervals against one life-stress line with a common
 * shape, as a log-likelihood. Prepared does the work that does not depend on the parameters once
 * (logarithms of times, transformed stresses), and its neg_loglik then runs over those arrays at
 * each trial point. Each group goes through a sum function that picks the form, asks a location
 * object for the line's values block by block, and hands the terms to the pairwise sum. The free
 * functions at the end do the same for a single evaluation, building their arrays anew on each
 * call.
 */
#include "qcore/vonnik/likelihood.hpp"

#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/pairwise.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/numerics/vexp.hpp"
#include "qcore/pymath.hpp"

namespace qcore::vonnik {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
// scipy's norm.logpdf(z) = -z**2/2 - ln sqrt(2 pi).
constexpr double kNormLogC = 0.9189385332046727;

// numpy.maximum / numpy.minimum: NaN in either argument gives NaN.
inline double np_max(double a, double b) { return a != a ? a : (b != b ? b : (a > b ? a : b)); }
inline double np_min(double a, double b) { return a != a ? a : (b != b ? b : (a < b ? a : b)); }

inline double norm_logpdf(double z) { return -(z * z) / 2.0 - kNormLogC; }

void np_log(const double* in, double* out, std::size_t n) { npy::native::log(in, out, n); }
}  // namespace

std::optional<Model> find_model(const std::string& name) {
  if (name == "arrhenius") return Model::Arrhenius;
  if (name == "power") return Model::Power;
  if (name == "eyring") return Model::Eyring;
  if (name == "linear") return Model::Linear;
  return std::nullopt;
}

std::optional<Dist> find_dist(const std::string& name) {
  // The position in this table is cast straight to Dist, so the order must be that of the
  // enumerators. The loop bound has to grow with the table.
  static const char* names[] = {"weibull", "lognormal", "exponential", "loglogistic", "sev", "normal", "logistic"};
  for (int i = 0; i < 7; ++i)
    if (name == names[i]) return static_cast<Dist>(i);
  return std::nullopt;
}

Model model_of(const std::string& name) {
  auto m = find_model(name);
  if (!m) throw Refusal("estimate.vonnik.unknown_life_stress_model", {name});
  return *m;
}

// Exponential has no terms of its own: it is the Weibull form at shape 1, so a caller gets its
// likelihood by passing ln shape 0. Nothing here holds the shape there.
Form form_of(Dist d) {
  switch (d) {
    case Dist::Weibull:
    case Dist::Exponential: return Form::Weibull;
    case Dist::Lognormal: return Form::Lognormal;
    case Dist::Loglogistic: return Form::Loglogistic;
    case Dist::Sev: return Form::Sev;
    case Dist::Normal: return Form::Normal;
    case Dist::Logistic: return Form::Logistic;
  }
  return Form::Logistic;
}

// An unknown name is scored as logistic, not refused as model_of refuses one, so a caller that
// must reject bad names has to ask find_dist first.
Form form_of(const std::string& dist_name) {
  auto d = find_dist(dist_name);
  return d ? form_of(*d) : Form::Logistic;
}

const char* name_of(Model m) {
  switch (m) {
    case Model::Arrhenius: return "arrhenius";
    case Model::Power: return "power";
    case Model::Eyring: return "eyring";
    case Model::Linear: return "linear";
  }
  return "";
}

const char* name_of(Dist d) {
  // Indexed by the enumerator's value, so this table must keep the order of Dist, as the one in
  // find_dist does.
  static const char* names[] = {"weibull", "lognormal", "exponential", "loglogistic", "sev", "normal", "logistic"};
  return names[static_cast<int>(d)];
}

bool raw_time(Dist d) { return d == Dist::Sev || d == Dist::Normal || d == Dist::Logistic; }
// Decides whether Prepared fills the logarithms of the times and which of t and ln t the sums
// read, so it must agree with the branches of standardise.
bool raw_time(Form f) { return f == Form::Sev || f == Form::Normal || f == Form::Logistic; }

namespace {
double np_log1(double s) {
  double out;
  np_log(&s, &out, 1);
  return out;
}
}  // namespace

// The sign of x sets the meaning of b. For arrhenius and power a positive b shortens life as
// stress rises: with power, b = 2 and S = 100, the factor on life is 100^-2 = 1e-4. For linear a
// positive b raises the location with stress.
double transform(Model m, double s) {
  switch (m) {
    case Model::Arrhenius:
    case Model::Eyring: return 1.0 / s;
    case Model::Power: return -np_log1(s);
    case Model::Linear: return s;
  }
  return s;
}

double log_eta(Model m, double a, double b, double s) {
  double l = a + b * transform(m, s);
  // The term is taken off after a + b x, in the order LineLoc uses. With a = -5, b = 6000 and S =
  // 400, l = -5 + 15 - 5.99 = 4.01, a life of about 55.
  if (m == Model::Eyring) l = l - np_log1(s);
  return l;
}

// ---- the sums of one group, at locations loc(i) ----
namespace {

// numpy's pairwise sum of the terms that block(off, cnt, out) writes, with
// the sum of their magnitudes added to *size where size is given: the size
// that sets the rounding of the sum.
template <class Block>
double summed(std::size_t n, double* size, Block&& block) {
  // The callers' scratch arrays hold 128 values, so a block must not be longer than that. The
  // magnitudes are added to *size without clearing it, which lets several groups share one total;
  // the caller sets it to 0 first.
  return num::pairwise_sum_of(n, [&](std::size_t off, std::size_t cnt, double* out) {
    block(off, cnt, out);
    if (size)
      for (std::size_t k = 0; k < cnt; ++k) *size += std::fabs(out[k]);
  });
}

// Locations of a block of units: the line a + b x (minus ln S for eyring)
// over prepared arrays, or locations given as they are.
struct LineLoc {
  // Borrowed pointers to the whole group's arrays, with off choosing the block; the arrays must
  // outlive the sum.
  double a, b;
  const double* x;
  const double* ls;  // null unless eyring
  void block(std::size_t off, std::size_t cnt, double* l) const {
    for (std::size_t k = 0; k < cnt; ++k) l[k] = a + b * x[off + k];
    if (ls)
      for (std::size_t k = 0; k < cnt; ++k) l[k] = l[k] - ls[off + k];
  }
};
struct GivenLoc {
  const double* le;
  void block(std::size_t off, std::size_t cnt, double* l) const {
    for (std::size_t k = 0; k < cnt; ++k) l[k] = le[off + k];
  }
};

// The standardised values of a block: shape (ln t - l) for the Weibull form,
// (ln t - l) / shape for the other log-time forms, (t - l) / shape else.
template <Form F>
inline void standardise(double shape, const double* t, const double* lt, std::size_t off, std::size_t cnt,
                        const double* l, double* z) {
  // The Weibull shape multiplies, where the other forms divide by a spread. For t = 200, eta = 100
  // and shape 2, z = 2 ln 2 = 1.386 and exp(z) = 4, the cumulative hazard (200/100)^2.
  if constexpr (F == Form::Weibull) {
    for (std::size_t k = 0; k < cnt; ++k) z[k] = shape * (lt[off + k] - l[k]);
  } else if constexpr (F == Form::Lognormal || F == Form::Loglogistic) {
    for (std::size_t k = 0; k < cnt; ++k) z[k] = (lt[off + k] - l[k]) / shape;
  } else {
    // Raw-time forms read t alone: their lt array is empty and must not be touched.
    for (std::size_t k = 0; k < cnt; ++k) z[k] = (t[off + k] - l[k]) / shape;
  }
}

// Each block of terms: its locations and standardised values, their
// exponentials in one vector pass where the form takes them, then the terms.
template <Form F, class Loc>
double failure_sum_of(double shape, const double* t, const double* lt, std::size_t n, const Loc& loc,
                      double* size) {
  const double lshape = std::log(shape);
  return summed(n, size, [&](std::size_t off, std::size_t cnt, double* out) {
    double z[128], e[128];
    // e carries the locations until standardise has read them and the exponentials afterwards, so
    // these steps cannot change places.
    loc.block(off, cnt, e);
    standardise<F>(shape, t, lt, off, cnt, e, z);
    if constexpr (F != Form::Lognormal && F != Form::Normal) num::exp_array(z, e, cnt);
    if constexpr (F == Form::Weibull) {
      // Log density ln(shape/t) + z - exp(z). At t = 200, eta = 100, shape 2: 0.693 - 5.298 +
      // 1.386 - 4 = -7.219.
      for (std::size_t k = 0; k < cnt; ++k) out[k] = (lshape - lt[off + k]) + z[k] - e[k];
    } else if constexpr (F == Form::Lognormal || F == Form::Loglogistic) {
      for (std::size_t k = 0; k < cnt; ++k)
        out[k] = F == Form::Lognormal ? norm_logpdf(z[k]) : z[k] - 2.0 * std::log1p(e[k]);
      // The density of ln t becomes one of t by dividing by shape times t. The product's logarithm
      // is taken in place in e, whose exponentials are already used up by the terms above.
      for (std::size_t k = 0; k < cnt; ++k) e[k] = shape * t[off + k];
      np_log(e, e, cnt);
      for (std::size_t k = 0; k < cnt; ++k) out[k] = out[k] - e[k];
    } else if constexpr (F == Form::Sev) {
      // Time itself is standardised here, so only the spread is divided out and no ln t appears.
      for (std::size_t k = 0; k < cnt; ++k) out[k] = (z[k] - e[k]) - lshape;
    } else if constexpr (F == Form::Normal) {
      for (std::size_t k = 0; k < cnt; ++k) out[k] = norm_logpdf(z[k]) - lshape;
    } else {
      for (std::size_t k = 0; k < cnt; ++k) out[k] = (z[k] - 2.0 * std::log1p(e[k])) - lshape;
    }
  });
}

template <Form F, class Loc>
double suspension_sum_of(double shape, const double* t, const double* lt, std::size_t n, const Loc& loc,
                         double* size) {
  return summed(n, size, [&](std::size_t off, std::size_t cnt, double* out) {
    double z[128];
    // out serves as scratch for the locations, is overwritten by the exponentials where the form
    // needs them, and ends as the terms.
    loc.block(off, cnt, out);
    standardise<F>(shape, t, lt, off, cnt, out, z);
    if constexpr (F == Form::Lognormal || F == Form::Normal) {
      // ln(1 - Phi(z)) by symmetry. Taken as a logarithm directly, it keeps its digits in the
      // upper tail: at z = 10 the term is about -53.2, where 1 - Phi(z) in doubles would round to
      // 0.
      for (std::size_t k = 0; k < cnt; ++k) out[k] = sf::log_ndtr(-z[k]);
    } else if constexpr (F == Form::Weibull || F == Form::Sev) {
      num::exp_array(z, out, cnt);
      // Log survival is minus the cumulative hazard: -4 for a unit suspended at twice eta with a
      // Weibull shape of 2.
      for (std::size_t k = 0; k < cnt; ++k) out[k] = -out[k];
    } else {
      num::exp_array(z, out, cnt);
      for (std::size_t k = 0; k < cnt; ++k) out[k] = -std::log1p(out[k]);
    }
  });
}

template <class Loc>
double failure_sum(Form form, double shape, const double* t, const double* lt, std::size_t n, const Loc& loc,
                   double* size) {
  // The form is chosen once per group, so the loops over units carry no run-time test of it.
  switch (form) {
    case Form::Weibull: return failure_sum_of<Form::Weibull>(shape, t, lt, n, loc, size);
    case Form::Lognormal: return failure_sum_of<Form::Lognormal>(shape, t, lt, n, loc, size);
    case Form::Loglogistic: return failure_sum_of<Form::Loglogistic>(shape, t, lt, n, loc, size);
    case Form::Sev: return failure_sum_of<Form::Sev>(shape, t, lt, n, loc, size);
    case Form::Normal: return failure_sum_of<Form::Normal>(shape, t, lt, n, loc, size);
    case Form::Logistic: return failure_sum_of<Form::Logistic>(shape, t, lt, n, loc, size);
  }
  return 0.0;
}

template <class Loc>
double suspension_sum(Form form, double shape, const double* t, const double* lt, std::size_t n, const Loc& loc,
                      double* size) {
  switch (form) {
    case Form::Weibull: return suspension_sum_of<Form::Weibull>(shape, t, lt, n, loc, size);
    case Form::Lognormal: return suspension_sum_of<Form::Lognormal>(shape, t, lt, n, loc, size);
    case Form::Loglogistic: return suspension_sum_of<Form::Loglogistic>(shape, t, lt, n, loc, size);
    case Form::Sev: return suspension_sum_of<Form::Sev>(shape, t, lt, n, loc, size);
    case Form::Normal: return suspension_sum_of<Form::Normal>(shape, t, lt, n, loc, size);
    case Form::Logistic: return suspension_sum_of<Form::Logistic>(shape, t, lt, n, loc, size);
  }
  return 0.0;
}

// llo[i] = ln max(lo[i], 1e-300) and lhi[i] = ln hi[i] (log-time families).
template <class Loc>
double interval_sum(Form form, double shape, const double* lo, const double* hi, const double* llo,
                    const double* lhi, std::size_t n, const Loc& loc, double* size = nullptr) {
  return summed(n, size, [&](std::size_t off, std::size_t cnt, double* out) {
    double ls[128];
    loc.block(off, cnt, ls);
    for (std::size_t k = 0; k < cnt; ++k) {
      const std::size_t i = off + k;
      const double l = ls[k];
      double term;
      if (form == Form::Weibull || form == Form::Sev) {
        double u_hi, u_lo;
        if (form == Form::Sev) {
          u_hi = std::exp((hi[i] - l) / shape);
          u_lo = std::exp((lo[i] - l) / shape);
        } else {
          u_hi = std::exp(shape * (lhi[i] - l));
          // A start at or below 0 has no hazard behind it. The floored logarithm would not give
          // that for a small shape: at l = 0 and shape 0.01, exp(0.01 * -690.8) is 0.001, not 0.
          // The sev form needs no such case, as its law runs on below age 0.
          u_lo = lo[i] > 0 ? std::exp(shape * (llo[i] - l)) : 0.0;
        }
        const double d = np_max(u_hi - u_lo, 1e-300);
        // ln(exp(-U_lo) - exp(-U_hi)) with exp(-U_lo) factored out, so two tiny survivals are not
        // subtracted. For U_lo = 1 and U_hi = 4: -1 + ln(1 - exp(-3)) = -1.051. With an infinite
        // end the cap at 700 leaves practically -U_lo, the term of a suspension at the start.
        term = -u_lo + std::log1p(-std::exp(-np_min(d, 700.0)));
      } else {
        double z_hi, z_lo;
        if (raw_time(form)) {
          z_hi = (hi[i] - l) / shape;
          z_lo = (lo[i] - l) / shape;
        } else {
          z_hi = (lhi[i] - l) / shape;
          // Minus infinity makes F at the start exactly 0, in place of the small positive value
          // the floored logarithm could give.
          z_lo = lo[i] > 0 ? (llo[i] - l) / shape : -kInf;
        }
        double diff;
        if (form == Form::Lognormal || form == Form::Normal) {
          diff = sf::ndtr(z_hi) - sf::ndtr(z_lo);
        } else {
          const double f_hi = 1.0 / (1.0 + std::exp(-z_hi));
          const double f_lo = z_lo == -kInf ? 0.0 : 1.0 / (1.0 + std::exp(-z_lo));
          diff = f_hi - f_lo;
        }
        // The floor turns a difference that rounds to 0 into ln 1e-300, about -690.8, so the
        // search sees a finite penalty. A NaN passes through np_max and stays visible in the sum.
        term = std::log(np_max(diff, 1e-300));
      }
      out[k] = term;
    }
  });
}

std::vector<double> np_log_of(const std::vector<double>& v) {
  std::vector<double> out(v.size());
  if (!v.empty()) np_log(v.data(), out.data(), v.size());
  return out;
}

std::vector<double> floored_logs(const std::vector<double>& lo) {
  std::vector<double> m(lo.size());
  for (std::size_t i = 0; i < lo.size(); ++i) m[i] = np_max(lo[i], 1e-300);
  return np_log_of(m);
}

}  // namespace

// ---- Prepared ----

void Prepared::prepare(Units& u, const std::vector<double>& t, const std::vector<double>& s) const {
  // Only the address of the times is kept, so t must be a vector that lives as long as the units:
  // a member of s_, not a temporary.
  u.t = t.data();
  u.n = t.size();
  if (!raw_time(form_)) u.lt = np_log_of(t);
  u.x.resize(s.size());
  switch (model_) {
    case Model::Arrhenius:
    case Model::Eyring:
      for (std::size_t i = 0; i < s.size(); ++i) u.x[i] = 1.0 / s[i];
      break;
    case Model::Power:
      u.x = np_log_of(s);
      for (double& v : u.x) v = -v;
      break;
    case Model::Linear: u.x = s; break;
  }
  if (model_ == Model::Eyring) u.ls = np_log_of(s);
}

Prepared::Prepared(Model model, Form form, Sample sample) : model_(model), form_(form), s_(std::move(sample)) {
  // prepare sizes x by the stresses and n by the times, so unequal lists would send the sums past
  // the end of x.
  if (s_.t_f.size() != s_.s_f.size() || s_.t_c.size() != s_.s_c.size())
    throw ValueError("each time needs one stress");
  prepare(f_, s_.t_f, s_.s_f);
  prepare(c_, s_.t_c, s_.s_c);
  intervals_ = s_.has_intervals && !s_.t_il.empty();
  if (intervals_) {
    if (s_.t_ih.size() != s_.t_il.size() || s_.s_i.size() != s_.t_il.size())
      throw ValueError("each interval needs a start, an end and a stress");
    prepare(lo_, s_.t_il, s_.s_i);
    // Replaces the plain logarithms prepare has just stored, which are minus infinity for a start
    // at 0.
    lo_.lt = raw_time(form_) ? std::vector<double>{} : floored_logs(s_.t_il);
    // hi_ gets no stress arrays: both ends of an interval share one stress, so interval_sum takes
    // its locations and its count from lo_.
    hi_.t = s_.t_ih.data();
    hi_.n = s_.t_ih.size();
    if (!raw_time(form_)) hi_.lt = np_log_of(s_.t_ih);
  }
}

double Prepared::neg_loglik(double a, double b, double ln_shape, double* size) const {
  // Comes before *size is cleared, so on an overflow the caller's size keeps its old value.
  const double shape = py::exp(ln_shape);
  const bool eyring = model_ == Model::Eyring;
  auto loc_of = [&](const Units& u) { return LineLoc{a, b, u.x.data(), eyring ? u.ls.data() : nullptr}; };
  double ll = 0.0;
  if (size) *size = 0.0;
  ll += failure_sum(form_, shape, f_.t, f_.lt.data(), f_.n, loc_of(f_), size);
  if (c_.n > 0) ll += suspension_sum(form_, shape, c_.t, c_.lt.data(), c_.n, loc_of(c_), size);
  if (intervals_)
    ll += interval_sum(form_, shape, lo_.t, hi_.t, lo_.lt.data(), hi_.lt.data(), lo_.n, loc_of(lo_), size);
  return -ll;
}

double neg_loglik(const std::vector<double>& theta, Model model, Form form, Sample sample) {
  if (theta.size() > 3) throw ValueError("too many values to unpack (expected 3)");
  if (theta.size() < 3)
    throw ValueError("not enough values to unpack (expected 3, got " + std::to_string(theta.size()) + ")");
  // The result is dropped; the call makes an overflowing shape raise before the sample is prepared
  // and its lengths are checked.
  py::exp(theta[2]);
  Prepared p(model, form, std::move(sample));
  return p.neg_loglik(theta[0], theta[1], theta[2]);
}

double interval_ll(Form form, double shape, const double* lo, const double* hi, const double* le, std::size_t n) {
  std::vector<double> llo, lhi;
  // In the raw-time forms both logarithm arrays stay empty, which is allowed because interval_sum
  // then reads lo and hi alone.
  if (!raw_time(form)) {
    llo = floored_logs(std::vector<double>(lo, lo + n));
    lhi = np_log_of(std::vector<double>(hi, hi + n));
  }
  return interval_sum(form, shape, lo, hi, llo.data(), lhi.data(), n, GivenLoc{le});
}

}  // namespace qcore::vonnik
