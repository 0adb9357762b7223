// The mixed-data lognormal fit: exact, right-censored and interval data.
#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "qcore/lognormal/mixed.hpp"
#include "quorvel/estimate/selvane_bind.hpp"
#include "quorvel/estimate/selvane_docs.hpp"
#include "qcore/interrupt.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ln = qcore::lognormal;

namespace {

// fit, row_masses and warnings hold Python objects, so this struct may only be filled and
// destroyed with the GIL held. That is why the search returns a plain ln::MixedFit first.
struct MixedFitData {
  nb::object fit;
  long long n_ex = 0, n_rc = 0, n_int = 0;
  nb::object row_masses;
  double aicc = 0.0;
  nb::object warnings;
  bool delegated = false;
};

qb::Record<MixedFitData>& mixed_fit_record() {
  using D = MixedFitData;
  // The function-local static gives registration and every later conversion the same record
  // description. The order of the members follows the parameters in the class's docstring, and
  // those without a default come first.
  static qb::Record<D> rec("LognormalMixedFit", {
                                                    qb::member("fit", &D::fit),
                                                    qb::member("n_ex", &D::n_ex),
                                                    qb::member("n_rc", &D::n_rc),
                                                    qb::member("n_int", &D::n_int),
                                                    qb::member("row_masses", &D::row_masses),
                                                    qb::member("aicc", &D::aicc),
                                                    qb::member("warnings", &D::warnings, qb::list_default()),
                                                    qb::member("delegated", &D::delegated, qb::dflt(false)),
                                                });
  return rec;
}

// Interval rows as (lo, hi) pairs, row i (from 1) read in the engine's
// words: a row that is not a sequence is a TypeError naming it, one of
// another length than two a refusal, a bound that is not a number a
// TypeError naming it.
void read_rows(nb::handle intervals, std::vector<double>& lo, std::vector<double>& hi) {
  // None leaves both vectors empty, which the caller takes as a request for the two-parameter fit.
  if (intervals.is_none()) return;
  std::string msg = std::string("intervals must be an iterable of (lo, hi) rows, not ") +
                    nb::type_name(intervals.type()).c_str();
  // These three can be iterated, but into characters, byte values or keys, so they would otherwise
  // fail later with a misleading message about a single row.
  if (PyUnicode_Check(intervals.ptr()) || PyBytes_Check(intervals.ptr()) || PyDict_Check(intervals.ptr()))
    throw qcore::TypeError(msg);
  // items points into storage owned by seq and holds borrowed references, so seq has to outlive
  // the loop.
  nb::object seq = qb::stable_items(qb::table_rows(intervals, {"lo", "hi"}), msg.c_str());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  lo.reserve(static_cast<std::size_t>(n));
  hi.reserve(static_cast<std::size_t>(n));
  qcore::InterruptCheck ic;
  for (Py_ssize_t i = 0; i < n; ++i) {
    ic.poll();
    const long long rowno = static_cast<long long>(i) + 1;
    const std::string name = "interval row " + std::to_string(rowno);
    // The required length of 2 is enforced here, which is what makes the reads of v[0] and v[1]
    // below stay in range. row keeps those two items alive while they are converted.
    nb::object row =
        qb::row_items_py(items[i], name, "a sequence of two numbers (lo, hi)", 2,
                         "estimate.selvane.interval_row_needs_two", rowno);
    PyObject** v = PySequence_Fast_ITEMS(row.ptr());
    // Both bounds of a row are appended in the same pass, so on return lo[i] and hi[i] belong to
    // row i + 1. If a conversion throws, the caller's vectors are discarded with the exception.
    lo.push_back(qb::to_real(v[0], ("lo of " + name).c_str()));
    hi.push_back(qb::to_real(v[1], ("hi of " + name).c_str()));
  }
}

// The arguments are converted and checked in the order failures, censored, intervals, any data at
// all, ci. A bad interval row is therefore reported even when the level is wrong too.
nb::object fit_lognormal_mixed(nb::handle failures, nb::handle censored, nb::handle intervals, nb::handle ci) {
  const std::vector<double> f = qb::to_reals_or_empty(failures, "failures");
  const std::vector<double> c = qb::to_reals_or_empty(censored, "censored");
  std::vector<double> lo, hi;
  read_rows(intervals, lo, hi);
  // The bounds are judged only after all rows have been read, so a bound in row 5 that is not a
  // number is raised before a reversed row 2 is refused.
  ln::row_gate(lo, hi);
  if (f.empty() && c.empty() && lo.empty()) throw qcore::Refusal::unformatted("estimate.selvane.mixed_fit_needs_data");
  const double level = qb::to_real(ci, "ci");
  ln::ci_gate(level);
  // The decision rests on the rows and not on the argument: None and an empty sequence both lead
  // to the two-parameter fit and its own record type.
  if (lo.empty()) {
    ln::Fit fit;
    {
      // The fit works on C++ vectors only, so other Python threads may run meanwhile. The inner
      // scope ends before fit_to_py, which creates Python objects and needs the GIL again; fit is
      // declared outside it to survive.
      nb::gil_scoped_release unlocked;
      fit = ln::fit_2p(f, c, level);
    }
    return selvane_bind::fit_to_py(fit);
  }
  ln::MixedFit mf;
  {
    nb::gil_scoped_release unlocked;
    mf = ln::fit_mixed(f, c, lo, hi, level);
  }
  MixedFitData d;
  d.fit = selvane_bind::fit_to_py(mf.fit);
  d.n_ex = mf.n_ex;
  d.n_rc = mf.n_rc;
  d.n_int = mf.n_int;
  nb::list masses;
  // The tuple order (row, lo, hi, p) is what Python callers unpack.
  for (const auto& r : mf.row_masses) masses.append(nb::make_tuple(r.row, r.lo, r.hi, r.p));
  d.row_masses = masses;
  d.aicc = mf.aicc;
  // One list: the result's cautions are the fit record's.
  d.warnings = d.fit.attr("warnings");
  return mixed_fit_record().to_py(d);
}

// For z from -1 to 1 the mass is 0.6827 and the result -0.382.
double lm_interval(nb::handle z_lo, nb::handle z_hi) {
  return ln::lm_interval(qb::to_real(z_lo, "z_lo"), qb::to_real(z_hi, "z_hi"));
}

// The units are mixed: yf and yc are log times but lo and hi are hours, so 100 h is passed as
// 4.605 in yf and as 100 in lo.
double mixed_loglik(nb::handle mu, nb::handle sigma, nb::handle yf, nb::handle yc, nb::handle lo, nb::handle hi) {
  const std::vector<double> l = qb::to_reals_or_empty(lo, "lo"), h = qb::to_reals_or_empty(hi, "hi");
  // Rows are paired by index, so unequal lengths would leave a bound without its partner.
  if (l.size() != h.size()) throw qcore::ValueError("lo and hi must have the same length");
  return ln::mixed_loglik(qb::to_real(mu, "mu"), qb::to_real(sigma, "sigma"), qb::to_reals_or_empty(yf, "yf"),
                          qb::to_reals_or_empty(yc, "yc"), l, h);
}

// An exact time of 100 with a row (80, 120) is degenerate, because 100 fits both. A suspension at
// 150 ends that, and so does a row (100, 200), whose open lower end excludes 100.
bool mixed_degenerate(nb::handle f, nb::handle c, nb::handle lo, nb::handle hi) {
  const std::vector<double> l = qb::to_reals_or_empty(lo, "lo"), h = qb::to_reals_or_empty(hi, "hi");
  if (l.size() != h.size()) throw qcore::ValueError("lo and hi must have the same length");
  return ln::mixed_degenerate(qb::to_reals_or_empty(f, "f"), qb::to_reals_or_empty(c, "c"), l, h);
}

}  // namespace

namespace selvane_bind {
void register_mixed(nb::module_& m) {
  nb::object cls = mixed_fit_record().define(m);
  cls.attr("__doc__") = selvane_docs::lognormal_mixed_fit;
  // The none() marks let None through nanobind's argument check, and to_reals_or_empty or
  // read_rows then turns it into empty data.
  m.def("fit_lognormal_mixed", &fit_lognormal_mixed, "failures"_a.none(),
        "censored"_a.none() = nb::none(), "intervals"_a.none() = nb::none(), "ci"_a = 0.95,
        nb::sig(selvane_docs::fit_lognormal_mixed_sig), selvane_docs::fit_lognormal_mixed);
  m.def("_lm_interval", &lm_interval, "z_lo"_a, "z_hi"_a,
        "ln[Phi(z_hi) - Phi(z_lo)] for z_lo < z_hi, finite in both tails; -inf where the mass rounds to zero.");
  m.def("_mixed_loglik", &mixed_loglik, "mu"_a, "sigma"_a, "yf"_a.none(), "yc"_a.none(), "lo"_a.none(),
        "hi"_a.none(),
        "Mixed-data lognormal log-likelihood: exact and censored terms (log times) plus interval rows (hours).");
  m.def("_mixed_degenerate", &mixed_degenerate, "f"_a.none(), "c"_a.none(), "lo"_a.none(), "hi"_a.none(),
        "True when exact times and interval rows admit one common failure time with no suspension beyond it.");
}
}  // namespace selvane_bind
