// Distribution identification for exact and right-censored times, its
// probability-plot panels, and the combined survival analysis. Every family
// is fitted by its own module, whose fitter is imported when the candidate
// runs; a family that cannot be loaded, refuses the data or gives an unusable
// model becomes a failed row of the table, never an error of the call.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"
#include "bind/life_records.hpp"
#include "bind/location_scale.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/survival/identify.hpp"
#include "quorvel/estimate/zandrik_bind.hpp"
#include "quorvel/estimate/zandrik_docs.hpp"
#include "quorvel/estimate/zandrik_id.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = qcore::survival;

namespace zandrik_bind {

// ---- shared helpers ----

nb::object import_from(const char* module, const char* name) {
  // The import runs inside the caller, so under guarded a module that fails to load costs one
  // table row and not the whole call.
  nb::object mod = nb::module_::import_(module);
  PyObject* attr = PyObject_GetAttrString(mod.ptr(), name);
  if (attr) return nb::steal(attr);
  // Only a missing attribute becomes an ImportError; an error of another kind, such as one raised
  // by a module's own __getattr__, passes on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  // The rest rebuilds the text of Python's own statement, for instance: cannot import name
  // 'fit_sev' from 'quorvel.estimate.mabrick' (path). A module without __file__, or whose __file__
  // is not a string, keeps the fallback wording.
  std::string where = "unknown location";
  if (PyObject* file = PyObject_GetAttrString(mod.ptr(), "__file__")) {
    nb::object f = nb::steal(file);
    if (PyUnicode_Check(f.ptr())) where = qb::text_of(f, "__file__");
  } else {
    PyErr_Clear();
  }
  const std::string msg = std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")";
  PyErr_SetString(PyExc_ImportError, msg.c_str());
  throw nb::python_error();
}

namespace {

// str() of an exception; should str() itself fail, the exception's type name.
std::string exception_text(nb::handle exc) {
  // A failing __str__ leaves its own error pending. It is cleared before the type name is used, so
  // the caller returns a reason with no Python error set.
  PyObject* s = PyObject_Str(exc.ptr());
  if (!s) {
    PyErr_Clear();
    return nb::type_name(exc.type()).c_str();
  }
  nb::object text = nb::steal(s);
  return qb::text_of(text, "reason");
}

}  // namespace

// The order of the handlers matters: Interrupted has to be caught before the catch-all, which
// would otherwise try to turn it into a Python error and perhaps record it as a reason.
bool guarded(const std::function<void()>& step, std::string& reason) {
  try {
    step();
    return true;
  } catch (nb::python_error& e) {
    // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so this
    // test lets them through.
    if (!e.matches(PyExc_Exception)) throw;
    reason = exception_text(e.value());
    return false;
  } catch (const qcore::Interrupted&) {
    throw;
  } catch (...) {
    // A false result means the C++ error has no Python counterpart, and it is rethrown as it was.
    if (!qb::set_python_error(std::current_exception())) throw;
    // The default constructor takes over the pending Python error and clears the indicator.
    // Without that step, false would be returned with an error still set, which would surface in
    // some later, unrelated call.
    nb::python_error e;
    if (!e.matches(PyExc_Exception)) throw e;
    reason = exception_text(e.value());
    return false;
  }
}

namespace {

// The quantile function of one fitted model, for many probabilities.
class Quantiles {
 public:
  // The type test is made once per model, so plot_panels can evaluate many probabilities without
  // repeating it.
  explicit Quantiles(nb::handle model) : model_(model) {
    const int is = PyObject_IsInstance(model.ptr(), qb::adopt_durnop().cls().ptr());
    if (is < 0) throw nb::python_error();
    if (is) durnop_.emplace(model);
  }
  double operator()(double q) const {
    if (durnop_) return durnop_->b_life(q);
    return qb::to_real(model_.attr("b_life")(q), "b_life");
  }

 private:
  // A borrowed reference: whoever builds a Quantiles must keep the model alive for as long as it
  // is used.
  nb::handle model_;
  std::optional<qb::DurnopSelf> durnop_;
};

}  // namespace

double b_life_of(nb::handle model, double q) { return Quantiles(model)(q); }

std::string tx_text(const char* key) { return qb::text_of(qb::tx(key), key); }

IdRowData ok_row(const std::string& name, nb::handle model, double loglik, long long k, double aicc) {
  IdRowData row;
  // Both B-lives are computed before the row is filled, and a failure in either one throws.
  // Callers run this under guarded, so a model that fitted but cannot give a B-life ends as a
  // failed row.
  row.b10 = b_life_of(model, 0.1);
  row.median = b_life_of(model, 0.5);
  row.name = name;
  row.ok = true;
  row.model = nb::borrow(model);
  row.loglik = loglik;
  row.k_params = k;
  row.aicc = aicc;
  return row;
}

// Only name, ok and reason are set; the other fields keep the defaults of IdRowData.
IdRowData failed_row(const std::string& name, const std::string& reason) {
  IdRowData row;
  row.name = name;
  row.ok = false;
  row.reason = reason;
  return row;
}

// The ranked table: successful rows by ascending criterion (stable, NaN
// last), then the failed rows in fitting order.
std::vector<IdRowData> ranked(std::vector<IdRowData> rows) {
  // The two vectors run in parallel: keys[j] is the criterion of rows[ok_at[j]]. With A at 12, B
  // failed and C at 10, keys is {12, 10} and ok_at is {0, 2}; the ranking {1, 0} then gives C, A,
  // and B follows as the failure.
  std::vector<double> keys;
  std::vector<std::size_t> ok_at;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].ok) {
      ok_at.push_back(i);
      keys.push_back(rows[i].aicc);
    }
  std::vector<IdRowData> out;
  out.reserve(rows.size());
  for (std::size_t j : sv::rank_by_criterion(keys)) out.push_back(rows[ok_at[j]]);
  for (auto& r : rows)
    if (!r.ok) out.push_back(r);
  return out;
}

nb::list to_py_rows(const std::vector<IdRowData>& rows) {
  nb::list out;
  for (const auto& r : rows) out.append(zandrik_bind::id_row_record().to_py(r));
  return out;
}

nb::list plot_panels(nb::handle id_rows, const std::vector<PlotPoint>& points) {
  nb::list out;
  // This return comes before id_rows is looked at, so with too few points even an unusable id_rows
  // gives an empty list.
  if (points.size() < 3) return out;
  // The loop borrows its items from this object, which therefore has to stay alive until the loop
  // ends.
  const nb::object rows = qb::stable_items(id_rows, "id_rows must be a sequence of IdRow");
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(rows.ptr());
  // t is the same for all rows, while x is scratch space that each row overwrites from the start.
  std::vector<double> x(points.size()), t(points.size());
  for (std::size_t j = 0; j < points.size(); ++j) t[j] = points[j].first;
  qcore::InterruptCheck check;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const nb::handle row(PySequence_Fast_GET_ITEM(rows.ptr(), i));
    // This read lies outside the guard: an item without a usable `ok` fails the whole call,
    // whereas an error further down only drops that row's panel.
    if (!qb::truth(row.attr("ok"))) continue;
    // The reason is discarded, so a row whose quantiles cannot be computed is simply absent from
    // the result.
    std::string ignored;
    guarded(
        [&] {
          const nb::object model = row.attr("model");
          const Quantiles quantile(model);
          for (std::size_t j = 0; j < points.size(); ++j) {
            check.poll();
            x[j] = quantile(points[j].second);
          }
          // A single infinite or NaN quantile drops the whole panel, since neither the correlation
          // nor the plotted line would mean anything with it.
          for (double v : x)
            if (!std::isfinite(v)) return;
          // The correlation is between the model's quantiles and the observed times; the closer
          // the points lie to a rising straight line, the nearer it is to 1.
          const double r = qcore::npy::corrcoef(x, t);
          nb::list pairs;
          for (std::size_t j = 0; j < points.size(); ++j) pairs.append(nb::make_tuple(x[j], t[j]));
          // Appending is the last step, so an error at any earlier point leaves no half-built
          // panel in the list.
          out.append(nb::make_tuple(row.attr("name"), pairs, r));
        },
        ignored);
  }
  return out;
}

}  // namespace zandrik_bind

namespace {

using zandrik_bind::IdRowData;

// The prepared sample of one identification of exact data.
struct Sample {
  std::vector<double> fails, cens;  // ascending
  // All fitters receive these same two list objects, and analyze_survival returns them too. A
  // fitter that changed one in place would alter the data of the families after it.
  nb::list fails_py, cens_py;       // the same, as the lists handed to the fitters
  long long n = 0;
};

nb::list float_list(const std::vector<double>& v) {
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // The new list starts with empty slots, and each one must be filled before Python code can see
  // the list. PyList_SET_ITEM takes over the reference, so no release is needed.
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble(v[i]));
  return out;
}

Sample prepare(nb::handle failures, nb::handle censored) {
  Sample s;
  s.fails = qb::float_values(failures, "failures");
  s.cens = qb::float_values(censored, "censored");
  // NaN sorts last (as the fitters will refuse it anyway); the order among
  // numbers is the ascending order.
  auto ascending = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
  // A plain a < b is not a valid ordering once NaN is present, and sorting with it would be
  // undefined. With this comparison {3, NaN, 1} becomes {1, 3, NaN}.
  std::stable_sort(s.fails.begin(), s.fails.end(), ascending);
  std::stable_sort(s.cens.begin(), s.cens.end(), ascending);
  s.fails_py = float_list(s.fails);
  s.cens_py = float_list(s.cens);
  s.n = static_cast<long long>(s.fails.size() + s.cens.size());
  return s;
}

// The closed-form exponential candidate: (model, log-likelihood).
std::pair<nb::object, double> exponential_candidate(const std::vector<double>& fails, const std::vector<double>& cens) {
  // The import comes before the computation, so a module that cannot be loaded is the reported
  // reason even when the data would be refused as well.
  const nb::object exponential_model = zandrik_bind::import_from("quorvel.estimate.durnop", "exponential_model");
  const sv::ExponentialId e = sv::exponential_id(fails, cens);
  const long long r = static_cast<long long>(fails.size());
  // Three failures and two censored times give n_units 5 and r_failures 3.
  nb::object model = exponential_model(e.lambda, "n_units"_a = r + static_cast<long long>(cens.size()),
                                       "r_failures"_a = r);
  return {model, e.loglik};
}

// Unlike the table's candidate, this entry point has no guard, so a refusal or a failed import
// reaches the caller as an error.
nb::tuple exponential_id_py(nb::handle fails, nb::handle cens, nb::handle ci) {
  (void)ci;  // accepted for the candidates' common call, and unused
  const auto [model, ll] = exponential_candidate(qb::float_values(fails, "fails"), qb::float_values(cens, "cens"));
  return nb::make_tuple(model, ll);
}

using Candidate = std::function<std::pair<nb::object, double>()>;

// One family's row: the candidate's model and log-likelihood scored by the
// criterion, or the failure that stopped it.
IdRowData score(const std::string& name, long long k, long long n, const Candidate& candidate) {
  IdRowData row;
  std::string reason;
  const bool ok = zandrik_bind::guarded(
      [&] {
        auto [model, ll] = candidate();
        // These checks follow the fit, so a fitter's own error is the reason shown when both would
        // apply.
        if (!std::isfinite(ll)) throw qcore::Refusal::unformatted("estimate.zandrik.log_likelihood_not_finite");
        // The small-sample term of AICc divides by n - k - 1, which must be positive. With four
        // units a two-parameter family passes (4 - 2 - 1 = 1), while the three-parameter Weibull
        // is refused (4 - 3 - 1 = 0).
        if (n - k - 1 <= 0) throw qcore::Refusal::unformatted("estimate.zandrik.too_few_observations_for");
        row = zandrik_bind::ok_row(name, model, ll, k, sv::aicc(ll, k, n));
      },
      reason);
  return ok ? row : zandrik_bind::failed_row(name, reason);
}

// Model and log-likelihood of a fitter that returns the model itself, or a
// record holding it as `model`.
std::pair<nb::object, double> model_and_loglik(nb::handle model) {
  // The pair takes its own reference to the model, which therefore survives the temporary fit
  // record it may have been read from.
  return {nb::borrow(model), qb::to_real(model.attr("loglik"), "loglik")};
}

std::vector<IdRowData> candidates(const Sample& s, nb::handle ci) {
  const nb::list& f = s.fails_py;
  const nb::list& c = s.cens_py;
  // A fitter of another module, called as fitter(fails, cens, ci=ci).
  auto fitted = [&](const char* module, const char* fitter) {
    return zandrik_bind::import_from(module, fitter)(f, c, "ci"_a = ci);
  };
  struct Family {
    const char* key;
    // The number of fitted parameters, which the criterion penalises.
    long long k;
    Candidate run;
  };
  // The closures refer to s, ci and fitted by reference, so they must not outlive this function.
  // The order of entries also matters: it decides ties in the ranking and the order of the failed
  // rows.
  const Family families[] = {
      {"estimate.zandrik.exponential", 1, [&] { return exponential_candidate(s.fails, s.cens); }},
      {"estimate.zandrik.smallest_ev", 2,
       [&] { return model_and_loglik(fitted("quorvel.estimate.mabrick", "fit_sev")); }},
      {"estimate.zandrik.logistic", 2,
       [&] { return model_and_loglik(fitted("quorvel.estimate.mabrick", "fit_logistic")); }},
      {"estimate.zandrik.loglogistic", 2,
       [&] { return model_and_loglik(fitted("quorvel.estimate.mabrick", "fit_loglogistic")); }},
      {"estimate.zandrik.weibull_p", 2,
       [&] { return model_and_loglik(fitted("quorvel.estimate.hestrel", "fit_weibull_2p")); }},
      {"estimate.zandrik.weibull_p.3", 3,
       [&] {
         // The three-parameter model whatever the fit's own choice between
         // three and two parameters, unless its location sits at the data.
         const nb::object fit = fitted("quorvel.estimate.lindhove", "fit_weibull_3p");
         if (qb::truth(fit.attr("boundary")))
           throw qcore::Refusal::unformatted("estimate.zandrik.threshold_at_the_data");
         return model_and_loglik(fit.attr("model3"));
       }},
      {"estimate.zandrik.lognormal", 2,
       [&] { return model_and_loglik(fitted("quorvel.estimate.selvane", "fit_lognormal_2p").attr("model")); }},
      {"estimate.zandrik.gamma", 2,
       [&] { return model_and_loglik(fitted("quorvel.estimate.brastel", "fit_gamma_2p").attr("model")); }},
  };
  std::vector<IdRowData> rows;
  for (const Family& fam : families) {
    // The name is looked up outside the guard, because a failed row needs it too; an error in the
    // lookup ends the call.
    const std::string name = zandrik_bind::tx_text(fam.key);
    rows.push_back(score(name, fam.k, s.n, fam.run));
  }
  return zandrik_bind::ranked(std::move(rows));
}

// The times are converted before any guard is in place, so unreadable input raises here instead of
// producing a table of failures.
nb::list fit_candidates(nb::handle failures, nb::handle censored, nb::handle ci) {
  const Sample s = prepare(failures, censored);
  return zandrik_bind::to_py_rows(candidates(s, ci));
}

// ---- probability-plot panels of exact data ----

nb::list id_plot_points(nb::handle id_rows, nb::handle failures, nb::handle censored) {
  // The times go to median_ranks as the caller gave them, without the sorting that prepare does.
  const nb::object median_ranks = zandrik_bind::import_from("quorvel.estimate.durnop", "median_ranks");
  const nb::object ranks = median_ranks(failures, censored);
  const nb::object items = qb::stable_items(ranks, "median ranks must be a sequence of pairs");
  std::vector<zandrik_bind::PlotPoint> points;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    const nb::object pair = qb::stable_items(PySequence_Fast_GET_ITEM(items.ptr(), i), "a median rank is a pair");
    // Pairs are read as time first and probability second, the order in which plot_panels uses
    // them; the length is checked before the unchecked item access below.
    if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) throw qcore::TypeError("a median rank is a pair (t, F)");
    points.emplace_back(qb::to_real(PySequence_Fast_GET_ITEM(pair.ptr(), 0), "t"),
                        qb::to_real(PySequence_Fast_GET_ITEM(pair.ptr(), 1), "F"));
  }
  return zandrik_bind::plot_panels(id_rows, points);
}

// ---- the combined analysis ----

nb::object analyze_survival(nb::handle failures, nb::handle censored, nb::handle ci, nb::handle overlay) {
  // The type is checked before any work is done, but whether the name fits a family can only be
  // judged after the fits.
  if (!PyUnicode_Check(overlay.ptr()))
    throw qcore::TypeError(std::string("overlay must be a str, not ") + nb::type_name(overlay.type()).c_str());
  const Py_ssize_t n_fail = PyObject_Length(failures.ptr());
  if (n_fail < 0) {
    // A number, a generator, a 0-d array: no sequence of times.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    throw qcore::TypeError(std::string("failures must be a sequence of failure times, not ") +
                           nb::type_name(failures.type()).c_str());
  }
  // The censored times are copied once, so the Kaplan-Meier table, the fits and the counts all
  // read the same items; None becomes an empty list.
  nb::list cens_list;
  if (!censored.is_none()) {
    // Times one by one: an array of rows holds no times.
    const int array = PyObject_IsInstance(censored.ptr(), qb::pyrefs().np_ndarray.ptr());
    if (array < 0) throw nb::python_error();
    // The number of dimensions is the length of the shape: an array of shape (5, 2) gives 2 and a
    // 0-d array gives 0, and both are refused.
    if (array == 1 && nb::len(nb::object(censored.attr("shape"))) != 1)
      throw qcore::TypeError("censored must be a one-dimensional sequence of times or None");
    const nb::object items = qb::stable_items(censored, "censored must be a sequence of times or None");
    const Py_ssize_t nc = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < nc; ++i) cens_list.append(nb::handle(PySequence_Fast_GET_ITEM(items.ptr(), i)));
  }

  // This runs first and unguarded, so times or a confidence level it refuses raise an error before
  // any family is fitted.
  const nb::tuple km = zandrik_bind::kaplan_meier(failures, cens_list, ci);
  const Sample s = prepare(failures, cens_list);
  const std::vector<IdRowData> id_rows = candidates(s, ci);

  // The table is already ranked with successes first, so the first successful row is the winner.
  // The pointer refers into id_rows, which must stay unchanged while it is in use; it is null when
  // every family failed.
  const IdRowData* best = nullptr;
  for (const auto& r : id_rows)
    if (r.ok) {
      best = &r;
      break;
    }
  nb::list warnings;
  const nb::object not_fitted = qb::tx("estimate.zandrik.not_fitted");
  for (const auto& r : id_rows)
    if (!r.ok)
      warnings.append(not_fitted.attr("format")(qb::Convert<std::string>::to(r.name),
                                                qb::Convert<std::string>::to(r.reason)));

  // The overlay: the winner, a successful family named (in any letter case,
  // blanks around ignored), or none.
  std::string overlay_name;
  nb::object overlay_model = nb::none();
  // Stripping and lowercasing make " Best " and "best" the same request.
  const nb::object want = nb::borrow(overlay).attr("strip")().attr("lower")();
  if (want.equal(nb::str("best")) && best) {
    overlay_name = best->name;
    overlay_model = best->model;
  } else if (!want.equal(nb::str("none")) && !want.equal(nb::str(""))) {
    // Only successful rows can match, so naming a family that failed is refused just like an
    // unknown name. The names compared are the catalogue's texts, not its keys.
    const IdRowData* found = nullptr;
    for (const auto& r : id_rows)
      if (r.ok && qb::Convert<std::string>::to(r.name).attr("lower")().equal(want)) {
        found = &r;
        break;
      }
    if (!found) {
      // The message quotes the overlay as the caller wrote it, not its stripped lowercase form.
      const nb::object text = qb::tx("estimate.zandrik.overlay_family_is_not").attr("format")(overlay);
      PyErr_SetObject(PyExc_ValueError, text.ptr());
      throw nb::python_error();
    }
    overlay_name = found->name;
    overlay_model = found->model;
  }

  zandrik_bind::SurvivalResultData out;
  out.n = static_cast<long long>(n_fail) + static_cast<long long>(nb::len(cens_list));
  out.n_fail = static_cast<long long>(n_fail);
  out.n_cens = static_cast<long long>(nb::len(cens_list));
  out.ci = qb::to_real(ci, "ci");
  // The Kaplan-Meier result is a pair: the table rows, then the quartile times keyed by survival
  // level.
  out.rows = km[0];
  out.quartiles = km[1];
  out.id_rows = zandrik_bind::to_py_rows(id_rows);
  // An empty name means that no family could be fitted.
  out.best_name = best ? best->name : std::string();
  out.overlay_name = overlay_name;
  out.overlay = overlay_model;
  // The returned times are the sorted float lists, not the caller's own objects.
  out.failures = s.fails_py;
  out.censored = s.cens_py;
  out.warnings = warnings;
  return zandrik_bind::survival_result_record().to_py(out);
}

}  // namespace

namespace zandrik_bind {

// Arguments are marked none() so that None reaches the functions, whose own conversions and checks
// then decide about it, instead of being turned away by the binding's overload matching.
void register_identification(nb::module_& m) {
  namespace doc = zandrik_docs;
  m.def("_exponential_id", &exponential_id_py, nb::arg("fails").none(), nb::arg("cens").none(),
        nb::arg("ci").none(), doc::exponential_id);
  m.def("id_plot_points", qb::record_first("id_rows", "sequence of IdRow records", &id_plot_points),
        nb::arg("id_rows").none(), nb::arg("failures").none(),
        nb::arg("censored").none(), nb::sig(doc::id_plot_points_sig), doc::id_plot_points);
  m.def("fit_candidates", &fit_candidates, nb::arg("failures").none(), nb::arg("censored").none(),
        nb::arg("ci").none() = 0.95, nb::sig(doc::fit_candidates_sig), doc::fit_candidates);
  m.def("analyze_survival", &analyze_survival, nb::arg("failures").none(), nb::arg("censored").none() = nb::none(),
        nb::arg("ci").none() = 0.95, nb::arg("overlay").none() = "best", nb::sig(doc::analyze_survival_sig),
        doc::analyze_survival);
}

}  // namespace zandrik_bind
