// quorvel.core.sorvane: constant failure-rate estimators with chi-square
// limits, the trend tests and growth fit of one repairable unit, and the
// equal-interval chi-square test of a constant rate.
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "bind/bind.hpp"
#include "bind/reals_view.hpp"
#include "bind/records.hpp"
#include "qcore/constant_rate/sorvane.hpp"
#include "quorvel/core/sorvane_docs.hpp"

namespace nb = nanobind;
namespace cr = qcore::constant_rate;
using namespace nb::literals;

namespace qb {
// An interval row of the goodness-of-fit test is a tuple
// (a, b, obs, p_i, e_i, contrib).
template <>
struct Convert<std::vector<cr::GofRow>> {
  // The annotation, to() and from() describe the same six-field row; a field added or moved in one
  // has to change in the other two.
  static std::string annotation() { return "list[tuple[float, float, int, float, float, float]]"; }
  static nb::object to(const std::vector<cr::GofRow>& rows) {
    nb::list out;
    for (const auto& r : rows)
      out.append(nb::make_tuple(nb::float_(r.a), nb::float_(r.b), nb::int_(r.obs), nb::float_(r.p),
                                nb::float_(r.e), nb::float_(r.contrib)));
    return out;
  }
  // The unnamed second parameter is not used: conversion errors take their name from the field
  // ("obs", "p_i") instead.
  static std::vector<cr::GofRow> from(nb::handle h, const char*) {
    std::vector<cr::GofRow> out;
    for (nb::handle row : h) {
      // borrow() takes a reference without checking the type, so a row that cannot be indexed
      // fails at the first element read below, not here.
      nb::sequence s = nb::borrow<nb::sequence>(row);
      // Braces evaluate left to right, so when several fields of a row are bad, the leftmost one
      // gives the error.
      out.push_back({to_real(s[0], "a"), to_real(s[1], "b"), to_int(s[2], "obs"), to_real(s[3], "p_i"),
                     to_real(s[4], "e_i"), to_real(s[5], "contrib")});
    }
    return out;
  }
};
}  // namespace qb

namespace {

using cr::ExponentialFit;
using cr::GofResult;
using cr::RepairableFit;

// One record object serves the whole module: NB_MODULE calls define() on it at import, and the
// entry points later call to_py() on the same instance. The function-local static is built on
// first use.
qb::Record<ExponentialFit>& exponential_fit_record() {
  static qb::Record<ExponentialFit> rec("ExponentialFit", {
                                                              qb::member("situation", &ExponentialFit::situation),
                                                              qb::member("n_units", &ExponentialFit::n_units),
                                                              qb::member("r_failures", &ExponentialFit::r_failures),
                                                              qb::member("ttt", &ExponentialFit::ttt),
                                                              qb::member("lam", &ExponentialFit::lam),
                                                              qb::member("mttf", &ExponentialFit::mttf),
                                                              qb::member("alpha", &ExponentialFit::alpha),
                                                              qb::member("lam_lower", &ExponentialFit::lam_lower),
                                                              qb::member("lam_upper", &ExponentialFit::lam_upper),
                                                              qb::member("mttf_lower", &ExponentialFit::mttf_lower),
                                                              qb::member("mttf_upper", &ExponentialFit::mttf_upper),
                                                              qb::member("b10", &ExponentialFit::b10),
                                                              qb::member("test_end", &ExponentialFit::test_end,
                                                                         qb::dflt_none()),
                                                          });
  return rec;
}

// The renewal estimate is not passed to the constructor: the record is built
// without it and the estimate set afterwards when there is one.
qb::Member<RepairableFit> renewal_member() {
  // The getter yields None for any fit and the setter discards what it is handed, so this member
  // only holds the attribute's place between mtbf_cum and events. repairable_unit() puts the real
  // estimate there with setattr.
  return qb::Member<RepairableFit>{"renewal", qb::dflt_none(), [](const RepairableFit&) { return nb::none(); },
                                   [](RepairableFit&, nb::handle) {}};
}

qb::Record<RepairableFit>& repairable_fit_record() {
  // Members with a default (renewal, events) stand after those without one, as in a Python
  // parameter list; a new required member belongs before renewal.
  static qb::Record<RepairableFit> rec("RepairableFit", {
                                                            qb::member("n_events", &RepairableFit::n_events),
                                                            qb::member("t_end", &RepairableFit::t_end),
                                                            qb::member("truncation", &RepairableFit::truncation),
                                                            qb::member("laplace_u", &RepairableFit::laplace_u),
                                                            qb::member("laplace_p", &RepairableFit::laplace_p),
                                                            qb::member("mil_hdbk_chi2", &RepairableFit::mil_hdbk_chi2),
                                                            qb::member("mil_hdbk_dof", &RepairableFit::mil_hdbk_dof),
                                                            qb::member("mil_hdbk_p", &RepairableFit::mil_hdbk_p),
                                                            qb::member("trend", &RepairableFit::trend),
                                                            qb::member("beta", &RepairableFit::beta),
                                                            qb::member("lam", &RepairableFit::lam),
                                                            qb::member("mtbf_inst", &RepairableFit::mtbf_inst),
                                                            qb::member("mtbf_cum", &RepairableFit::mtbf_cum),
                                                            renewal_member(),
                                                            qb::member("events", &RepairableFit::events,
                                                                       qb::list_default()),
                                                        });
  return rec;
}

qb::Record<GofResult>& gof_result_record() {
  // The intervals member is a vector of GofRow and relies on the Convert specialisation above,
  // which has to be declared before this use.
  static qb::Record<GofResult> rec("GofResult", {
                                                    qb::member("lam", &GofResult::lam),
                                                    qb::member("lam_method", &GofResult::lam_method),
                                                    qb::member("lam_conf", &GofResult::lam_conf),
                                                    qb::member("intervals", &GofResult::intervals),
                                                    qb::member("chi2", &GofResult::chi2),
                                                    qb::member("dof", &GofResult::dof),
                                                    qb::member("crit", &GofResult::crit),
                                                    qb::member("alpha", &GofResult::alpha),
                                                    qb::member("constant", &GofResult::constant),
                                                    qb::member("r", &GofResult::r, qb::dflt(0)),
                                                    qb::member("total_t", &GofResult::total_t, qb::dflt(0.0)),
                                                    qb::member("width", &GofResult::width, qb::dflt(0.0)),
                                                    qb::member("width_auto", &GofResult::width_auto, qb::dflt(false)),
                                                });
  return rec;
}

// The record of an estimate, showing n_units and alpha as the caller gave them.
nb::object exponential_fit_to_py(const ExponentialFit& f, nb::handle n_units, nb::handle alpha) {
  nb::object obj = exponential_fit_record().to_py(f);
  // Has to follow to_py(), which fills in the numbers held by f. A caller's n_units of 5.0 thus
  // reads back as 5.0 and not 5, and _make_exponential_fit can show a value that is no number at
  // all.
  nb::setattr(obj, "n_units", n_units);
  nb::setattr(obj, "alpha", alpha);
  return obj;
}

// Times given as a list, tuple or 1-D array of reals. In a list or tuple an
// absent entry (None) is dropped when skip_none is set and otherwise read as
// not-a-number, which the estimators refuse with their own message.
std::vector<double> times_arg(nb::handle h, const char* what, bool skip_none) {
  // skip_none has no say on this path: an array has no None entries, and a NaN in it is not
  // dropped here.
  if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) return qb::to_reals(h, what);
  nb::list items;
  // Once converted, a None and a NaN the caller really passed look alike, so the absent positions
  // are remembered separately. With skip_none set, [5.0, None, nan] becomes [5.0, nan]: the
  // caller's own NaN stays for the estimator to judge.
  std::vector<bool> absent;
  for (nb::handle item : h) {
    absent.push_back(item.is_none());
    if (item.is_none()) items.append(nb::float_(std::numeric_limits<double>::quiet_NaN()));
    else items.append(item);
  }
  // The loop below pairs all[i] with absent[i], which holds because each item, None included, was
  // appended as exactly one entry.
  std::vector<double> all = qb::to_reals(items, what);
  if (!skip_none) return all;
  std::vector<double> out;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!absent[i]) out.push_back(all[i]);
  return out;
}

// A value that is no text raises nothing here; it reaches the estimator as an empty string and is
// judged there like any other name. make_exponential_fit() differs: it raises a TypeError for such
// a situation.
std::string text_or_empty(nb::handle h) { return PyUnicode_Check(h.ptr()) ? qb::text_of(h, "text") : std::string(); }

// ---- entry points ----

// The times of an estimator that only reads them: lists and tuples through
// times_arg (absent entries), anything else through RealsView, so that a
// float64 array is read in place.
class TimesRead {
 public:
  // Exactly one of own_ and view_ is filled, and data_ points into that one. The pointer is
  // therefore good only while this object lives, so callers keep it as a named local across the
  // estimator call.
  TimesRead(nb::handle h, const char* what, bool skip_none) {
    if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
      own_ = times_arg(h, what, skip_none);
      // Taken after the assignment, since assigning to own_ may replace its buffer.
      data_ = own_.data();
      size_ = own_.size();
    } else {
      // skip_none is not consulted on this path; it matters only for lists and tuples.
      view_.emplace(h, what);
      data_ = view_->data();
      size_ = view_->size();
    }
  }
  // May be null when size() is 0, as an empty vector need not have a buffer; readers go by size()
  // first.
  const double* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  // Optional because a view can only be made from a handle, and the list path makes none.
  std::optional<qb::RealsView> view_;
  std::vector<double> own_;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
};

nb::object complete_data(nb::handle times, nb::handle alpha) {
  // None entries are dropped, so [120.0, None, 300.0] is estimated from two times.
  TimesRead t(times, "times", true);
  ExponentialFit f = cr::complete_data(t.data(), t.size(), qb::to_real(alpha, "alpha"));
  // There is no n_units argument: with complete data every unit has failed, so the failure count
  // stands in for it.
  return exponential_fit_to_py(f, nb::int_(f.r_failures), alpha);
}

nb::object time_censored(nb::handle times, nb::handle n_units, nb::handle test_time, nb::handle alpha) {
  // None is kept as NaN here, not dropped: silently losing an entry would change the failure count
  // set against n_units.
  TimesRead t(times, "times", false);
  ExponentialFit f = cr::time_censored(t.data(), t.size(), qb::real_value(n_units, "n_units"),
                                       qb::to_real(test_time, "test_time"), qb::to_real(alpha, "alpha"));
  return exponential_fit_to_py(f, n_units, alpha);
}

nb::object failure_censored(nb::handle times, nb::handle n_units, nb::handle alpha) {
  // Uses times_arg() and not TimesRead because the estimator takes over the vector; t is moved
  // from below and must not be read afterwards.
  std::vector<double> t = times_arg(times, "times", false);
  ExponentialFit f =
      cr::failure_censored(std::move(t), qb::real_value(n_units, "n_units"), qb::to_real(alpha, "alpha"));
  return exponential_fit_to_py(f, n_units, alpha);
}

nb::object make_exponential_fit(nb::handle situation, nb::handle n_units, nb::handle r, nb::handle ttt,
                                nb::handle alpha, nb::handle type1, nb::handle test_end) {
  if (!PyUnicode_Check(situation.ptr())) throw qcore::TypeError("situation must be a text");
  // An empty optional stands for "no end given", which keeps it distinct from any number, 0
  // included.
  std::optional<double> end;
  if (!test_end.is_none()) end = qb::to_real(test_end, "test_end");
  // Anything that is not a real number goes in as NaN instead of raising, while the record still
  // shows the caller's object through exponential_fit_to_py().
  double n = qb::is_real(n_units) ? qb::to_real(n_units, "n_units") : std::numeric_limits<double>::quiet_NaN();
  ExponentialFit f = cr::make_exponential_fit(qb::text_of(situation, "situation"), n, qb::to_int(r, "r"),
                                              qb::to_real(ttt, "ttt"), qb::to_real(alpha, "alpha"),
                                              qb::truth(type1), end);
  return exponential_fit_to_py(f, n_units, alpha);
}

// Gives the limits alone, without building a record. r is read as a real here, whereas
// make_exponential_fit() reads it as an integer.
nb::tuple chi2_limits_lambda(nb::handle r, nb::handle ttt, nb::handle alpha, nb::handle type1) {
  cr::Limits lim = cr::chi2_limits_lambda(qb::to_real(r, "r"), qb::to_real(ttt, "ttt"), qb::to_real(alpha, "alpha"),
                                          qb::truth(type1));
  return nb::make_tuple(nb::float_(lim.lower), nb::float_(lim.upper));
}

// The fit reaches Python in two steps: to_py() copies the plain numbers, then truncation and
// renewal are overwritten on the finished object.
nb::object repairable_unit(nb::handle event_times, nb::handle t_end, nb::handle truncation, nb::handle alpha) {
  std::vector<double> t = times_arg(event_times, "event_times", false);
  // t_end is read only under time truncation: failure truncation ignores it,
  // whatever it holds.
  auto end = [&]() -> std::optional<double> {
    // None becomes an empty optional, leaving it to the estimator to refuse a missing end when it
    // needs one.
    if (t_end.is_none()) return std::nullopt;
    return qb::to_real(t_end, "t_end");
  };
  // end is passed as a callable, not a value, so the conversion of t_end runs only if the
  // estimator calls it.
  RepairableFit fit = cr::repairable_unit(t, end, text_or_empty(truncation), qb::to_real(alpha, "alpha"));
  nb::object obj = repairable_fit_record().to_py(fit);
  nb::setattr(obj, "truncation", truncation);
  // Without this the attribute keeps the None from renewal_member(). The nested estimate takes the
  // event count as its n_units and the same alpha object: 8 events without a trend give
  // renewal.n_units 8.
  if (fit.renewal) nb::setattr(obj, "renewal", exponential_fit_to_py(*fit.renewal, nb::int_(fit.n_events), alpha));
  return obj;
}

nb::object chi_square_gof(nb::handle times, nb::handle interval_width, nb::handle alpha, nb::handle lam_method,
                          nb::handle lam_conf) {
  std::vector<double> t = times_arg(times, "times", false);
  std::optional<double> width;
  // None leaves the optional empty, which asks for an automatic width; the result reports that in
  // width_auto.
  if (!interval_width.is_none()) width = qb::to_real(interval_width, "interval_width");
  // Kept in a variable because it is needed twice: by the test itself and below, to decide whether
  // lam_conf is the caller's or the fixed level.
  std::string method = text_or_empty(lam_method);
  // lam_conf goes in as a callable, so a value that cannot be converted raises only where the test
  // actually asks for the level.
  GofResult g = cr::chi_square_gof(t, width, qb::to_real(alpha, "alpha"), method,
                                   [&]() { return qb::to_real(lam_conf, "lam_conf"); });
  nb::object obj = gof_result_record().to_py(g);
  // The confidence level and α are shown as the caller gave them; the
  // synonym "chi2_60" fixes the level at 0.6.
  if (method != "chi2_60") nb::setattr(obj, "lam_conf", lam_conf);
  nb::setattr(obj, "alpha", alpha);
  return obj;
}

}  // namespace

NB_MODULE(sorvane, m) {
  qb::init_module(m);

  // define() runs at import, before Python can call any entry point, so the classes exist by the
  // time to_py() builds an instance.
  nb::setattr(exponential_fit_record().define(m), "__doc__", nb::str(sorvane_docs::exponential_fit_class));
  nb::setattr(repairable_fit_record().define(m), "__doc__", nb::str(sorvane_docs::repairable_fit_class));
  nb::setattr(gof_result_record().define(m), "__doc__", nb::str(sorvane_docs::gof_class));

  // .none() lets None through to the function, where it is dropped, read as absent or handed to a
  // conversion that knows the argument's name. The defaults here are the ones that take effect;
  // the nb::sig text repeats them only for display, so both have to be changed together.
  m.def("complete_data", &complete_data, "times"_a.none(), "alpha"_a.none() = 0.05,
        nb::sig(sorvane_docs::complete_data_sig), sorvane_docs::complete_data);
  m.def("time_censored", &time_censored, "times"_a.none(), "n_units"_a.none(), "test_time"_a.none(),
        "alpha"_a.none() = 0.05, nb::sig(sorvane_docs::time_censored_sig), sorvane_docs::time_censored);
  m.def("failure_censored", &failure_censored, "times"_a.none(), "n_units"_a.none(), "alpha"_a.none() = 0.05,
        nb::sig(sorvane_docs::failure_censored_sig), sorvane_docs::failure_censored);
  // The underscore helpers have no defaults and no nb::sig text: all seven arguments are required,
  // and test_end may be None.
  m.def("_make_exponential_fit", &make_exponential_fit, "situation"_a.none(), "n_units"_a.none(), "r"_a.none(),
        "ttt"_a.none(), "alpha"_a.none(), "type1"_a.none(), "test_end"_a.none(),
        "Build an ExponentialFit from a failure count and total time on test, with chi-square limits.");
  m.def("_chi2_limits_lambda", &chi2_limits_lambda, "r"_a.none(), "ttt"_a.none(), "alpha"_a.none(),
        "type1"_a.none(), "Two-sided chi-square confidence limits (lower, upper) on a constant failure rate.");
  // The default pair, truncation "time" with t_end None, does not suffice by itself: time
  // truncation needs an end of observation.
  m.def("repairable_unit", &repairable_unit, "event_times"_a.none(), "t_end"_a.none() = nb::none(),
        "truncation"_a.none() = "time", "alpha"_a.none() = 0.05, nb::sig(sorvane_docs::repairable_unit_sig),
        sorvane_docs::repairable_unit);
  // The lam_conf default of 0.6 matches the level that "chi2_60" fixes, so the synonym and the
  // plain defaults name the same confidence.
  m.def("chi_square_gof", &chi_square_gof, "times"_a.none(), "interval_width"_a.none() = nb::none(),
        "alpha"_a.none() = 0.05, "lam_method"_a.none() = "interval", "lam_conf"_a.none() = 0.6,
        nb::sig(sorvane_docs::chi_square_gof_sig), sorvane_docs::chi_square_gof);
}
