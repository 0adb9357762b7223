// Kaplan-Meier tables, the Turnbull estimate and its seeded bootstrap bands:
// argument conversion and gates here, the algorithms in qcore::survival.
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bind/bind.hpp"
#include "bind/location_scale.hpp"
#include "bind/pyrefs.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/survival/km.hpp"
#include "qcore/survival/turnbull.hpp"
#include "quorvel/estimate/zandrik_bind.hpp"
#include "quorvel/estimate/zandrik_docs.hpp"
#include "quorvel/estimate/zandrik_id.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = qcore::survival;

namespace {

constexpr long long kBandsSeed = 20260826;
constexpr long long kBandsB = 1000;
constexpr long long kBandsMinN = 10;
constexpr double kBandsPDegMax = 0.05;

std::string tname(nb::handle h) { return nb::type_name(h.type()).c_str(); }

// A sequence of real numbers: lists, tuples and 1-D arrays directly; other
// iterables (ranges, array.array, pandas Series) through numpy or their items.
std::vector<double> reals(nb::handle h, const char* what) {
  if (PyList_CheckExact(h.ptr())) {
    // A list of Python floats (numpy's float64 is one) is read in place:
    // reading a float runs no Python code, so the list cannot change under
    // the loop. Anything else goes through the checked conversion.
    const Py_ssize_t n = PyList_GET_SIZE(h.ptr());
    std::vector<double> out(static_cast<std::size_t>(n));
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(h.ptr(), i);
      if (!PyFloat_Check(item)) break;
      out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(item);
    }
    if (i == n) return out;
  }
  if (h.is_none() || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyDict_Check(h.ptr()))
    return qb::to_reals(h, what);
  // Items are converted as float() converts them: numbers and numeric text;
  // anything else fails with that conversion's own error.
  if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) return qb::float_values(h, what);
  if (PyObject_IsInstance(h.ptr(), qb::pyrefs().np_ndarray.ptr()) == 1) return qb::to_reals(h, what);
  if (nb::hasattr(h, "__array__")) return qb::to_reals(qb::pyrefs().np_array(h), what);
  return qb::float_values(h, what);
}

[[noreturn]] void raise_likelihood_drop() {
  throw qcore::RuntimeError(nb::cast<std::string>(qb::tx("estimate.zandrik.turnbull_em_log_likelihood")));
}

// ---- Kaplan-Meier ----

// Cyclic garbage collection off for a scope, restored as it was.
class GcPause {
 public:
  GcPause() : was_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_;
};

// Records made by the thousand: each instance is allocated by its class and
// its fields set in declaration order, which is all the dataclass's own
// __init__ does, without running that __init__ in Python for every row.
template <class T>
class RowMaker {
 public:
  explicit RowMaker(const qb::Record<T>& rec) : rec_(rec), empty_(nb::steal(PyTuple_New(0))) {
    for (const auto& m : rec.members()) names_.push_back(nb::steal(PyUnicode_InternFromString(m.name.c_str())));
  }
  nb::object make(const T& value) const {
    auto* tp = reinterpret_cast<PyTypeObject*>(rec_.cls().ptr());
    nb::object obj = nb::steal(tp->tp_new(tp, empty_.ptr(), nullptr));
    if (!obj.is_valid()) throw nb::python_error();
    const auto& members = rec_.members();
    for (std::size_t k = 0; k < members.size(); ++k) {
      nb::object v = members[k].get(value);
      if (PyObject_SetAttr(obj.ptr(), names_[k].ptr(), v.ptr()) < 0) throw nb::python_error();
    }
    return obj;
  }

 private:
  const qb::Record<T>& rec_;
  nb::object empty_;
  std::vector<nb::object> names_;
};

nb::object opt_time(const std::optional<double>& t) { return t ? nb::object(nb::float_(*t)) : nb::none(); }

nb::tuple km_estimate(nb::handle failures, nb::handle censored, nb::handle ci) {
  std::vector<double> f = reals(failures, "failures");
  std::vector<double> c = reals(censored, "censored");
  sv::km_check_data(f, c);
  const double level = qb::to_real(ci, "ci");
  sv::check_band_level(level);
  const double z = qcore::sf::ndtri(0.5 + level / 2.0);
  sv::KmTable table;
  {
    nb::gil_scoped_release unlocked;
    table = sv::km_table(f, c, z);
  }
  const RowMaker<sv::KmRow> maker(zandrik_bind::km_row_record());
  nb::list rows = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(table.rows.size())));
  {
    // The rows hold no cycles; collecting while hundreds of thousands of
    // them are made would only walk them again and again.
    // Making a million records takes over a second, so the loop answers
    // Ctrl-C. Unwinding frees the records already made, which takes a
    // good part of the time an answer may take, so the signals are asked
    // every thousand records (a few milliseconds) rather than at the usual
    // tenth of a second.
    const GcPause pause;
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
      if (i % 1024 == 0) qcore::check_signals();
      PyList_SET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i), maker.make(table.rows[i]).release().ptr());
    }
  }
  nb::dict quartiles;
  quartiles[nb::float_(0.75)] = opt_time(table.q75);
  quartiles[nb::float_(0.5)] = opt_time(table.q50);
  quartiles[nb::float_(0.25)] = opt_time(table.q25);
  return nb::make_tuple(rows, quartiles);
}

// ---- Turnbull ----

struct Units {
  std::vector<double> lefts, rights;  // rights: +inf for a unit still running
};

// The units as the caller gave them, through the length, count and size
// checks, the conversion, and the check of every unit.
Units read_units(nb::handle lefts, nb::handle rights) {
  nb::object ls = qb::stable_items(lefts, "lefts must be a sequence of left bounds");
  nb::object rs = qb::stable_items(rights, "rights must be a sequence of right bounds");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(ls.ptr());
  if (n != PySequence_Fast_GET_SIZE(rs.ptr())) throw qcore::Refusal::unformatted("estimate.zandrik.each_unit_needs_a");
  if (n < 3) throw qcore::Refusal::unformatted("estimate.zandrik.turnbull_needs_at_least");
  if (n > sv::kMaxTurnbullUnits)
    throw qcore::Refusal("estimate.zandrik.turnbull_takes_at_most", {sv::kMaxTurnbullUnits});
  Units u;
  u.lefts.reserve(static_cast<std::size_t>(n));
  u.rights.reserve(static_cast<std::size_t>(n));
  PyObject** li = PySequence_Fast_ITEMS(ls.ptr());
  PyObject** ri = PySequence_Fast_ITEMS(rs.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) u.lefts.push_back(qb::real_value(li[i], "left bound"));
  for (Py_ssize_t i = 0; i < n; ++i)
    u.rights.push_back(ri[i] == Py_None ? qcore::py::inf : qb::real_value(ri[i], "right bound"));
  sv::check_units(u.lefts, u.rights);
  return u;
}

// The iteration limit: at least one iteration (none would return the equal
// starting masses as if they were the estimate), at most the cap.
long long iteration_limit(nb::handle max_iter) {
  const long long v = qb::to_int(max_iter, "max_iter");
  if (v > sv::kMaxTurnbullIter) throw qcore::Refusal("estimate.zandrik.at_most_turnbull_iterations", {sv::kMaxTurnbullIter});
  if (v < 1) throw qcore::Refusal::unformatted("estimate.zandrik.turnbull_needs_an_iteration");
  return v;
}

// The convergence tolerance on the masses: a finite number. NaN is never
// met (every run would end at the iteration limit as if converged) and
// +inf is met by the first step, whatever it is. 0 or below asks for every
// one of max_iter iterations.
double mass_tolerance(nb::handle tol) {
  const double v = qb::to_real(tol, "tol");
  if (!std::isfinite(v)) throw qcore::Refusal::unformatted("estimate.zandrik.turnbull_tolerance_range");
  return v;
}

nb::list rows_to_py(const std::vector<sv::TurnbullRow>& rows) {
  nb::list out;
  for (const auto& r : rows) out.append(nb::make_tuple(nb::float_(r.t_right), nb::float_(r.survival), nb::float_(r.mass)));
  return out;
}

struct Estimate {
  Units units;
  std::vector<sv::TurnbullRow> rows;
  double tol = 0.0;
  long long max_iter = 0;
};

Estimate estimate(nb::handle lefts, nb::handle rights, nb::handle tol, nb::handle max_iter) {
  Estimate e;
  e.units = read_units(lefts, rights);
  sv::TurnbullProblem problem(e.units.lefts, e.units.rights);
  e.tol = mass_tolerance(tol);
  e.max_iter = iteration_limit(max_iter);
  try {
    nb::gil_scoped_release unlocked;
    qcore::InterruptCheck check;
    e.rows = problem.solve(e.tol, e.max_iter, check);
  } catch (const sv::LikelihoodDrop&) {
    raise_likelihood_drop();
  }
  return e;
}

nb::list turnbull_estimate(nb::handle lefts, nb::handle rights, nb::handle tol, nb::handle max_iter) {
  return rows_to_py(estimate(lefts, rights, tol, max_iter).rows);
}

// ---- bootstrap bands ----

double q7_py(nb::handle xs, nb::handle q) {
  const std::vector<double> v = reals(xs, "xs");
  const double p = qb::to_real(q, "q");
  if (v.empty()) throw qcore::IndexError("list index out of range");
  if (!(0.0 <= p && p <= 1.0)) throw qcore::Refusal::unformatted("estimate.zandrik.percentile_probability_must_be");
  return sv::q7(v.data(), v.size(), p);
}

// int(x) of a number as Python's int() gives it: an integer as it is, a real
// truncated toward zero (NaN and infinities, which have no integer part,
// refused by key); anything else a TypeError.
nb::object int_of(nb::handle x, const char* what) {
  PyObject* v = nullptr;
  if (qb::is_int(x)) {
    v = PyNumber_Index(x.ptr());
  } else if (qb::is_bool(x)) {
    // int() of a bool, numpy's included (which has no __index__).
    v = PyNumber_Long(x.ptr());
  } else if (qb::is_real(x)) {
    const double d = qb::to_real(x, what);
    if (!std::isfinite(d)) throw qcore::Refusal("estimate.zandrik.count_must_be_finite", {std::string(what), d});
    v = PyNumber_Long(x.ptr());
  } else {
    throw qcore::TypeError(std::string(what) + " must be a number, not " + tname(x));
  }
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// The replicate count the bootstrap runs, from int(B): at least 1, at most
// the cap.
long long replicate_count(nb::handle b_int) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(b_int.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow > 0 || (overflow == 0 && v > sv::kMaxBootstrapReplicates))
    throw qcore::Refusal("estimate.zandrik.at_most_bootstrap_replicates", {sv::kMaxBootstrapReplicates});
  if (overflow < 0 || v < 1) throw qcore::Refusal::unformatted("estimate.zandrik.bootstrap_needs_at_least");
  return v;
}

// The seed the bootstrap's seed sequences take: an integer (not a bool) that
// is not negative.
nb::object seed_value(nb::handle seed) {
  if (!qb::is_int(seed)) throw qcore::TypeError("seed must be an integer, not " + tname(seed));
  nb::object idx = nb::steal(PyNumber_Index(seed.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  nb::object zero = nb::int_(0);
  const int neg = PyObject_RichCompareBool(idx.ptr(), zero.ptr(), Py_LT);
  if (neg < 0) throw nb::python_error();
  if (neg) throw qcore::Refusal::unformatted("estimate.zandrik.seed_must_be_a");
  return idx;
}

nb::object matrix(std::vector<double> cells, std::size_t rows, std::size_t cols) {
  auto* buf = new std::vector<double>(std::move(cells));
  nb::capsule owner(buf, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  return nb::ndarray<nb::numpy, double, nb::ndim<2>>(buf->data(), {rows, cols}, owner).cast();
}

nb::tuple turnbull_bands(nb::handle lefts, nb::handle rights, nb::handle ci, nb::handle b_obj, nb::handle seed_obj,
                         nb::handle tol, nb::handle max_iter) {
  const double level = qb::to_real(ci, "ci");
  sv::check_band_level(level);

  // The data's own estimate comes before B and the seed are looked at; they
  // are judged for the bootstrap only once the size and degeneracy gates
  // have let it run.
  const Estimate data = estimate(lefts, rights, tol, max_iter);
  const nb::object b_int = int_of(b_obj, "B");
  const nb::object seed_int = int_of(seed_obj, "seed");
  const std::vector<double>& L = data.units.lefts;
  const std::vector<double>& R = data.units.rights;
  const std::size_t n = L.size();
  long long f = 0;
  for (double r : R) f += std::isfinite(r) ? 1 : 0;
  std::vector<double> support, s0;
  for (const auto& r : data.rows) {
    support.push_back(r.t_right);
    s0.push_back(r.survival);
  }
  const std::size_t K = support.size();

  nb::dict bands;
  bands["support"] = qb::to_pylist(support);
  bands["S0"] = qb::to_pylist(s0);
  bands["B"] = b_int;
  bands["seed"] = seed_int;
  bands["ci"] = nb::float_(level);
  bands["n"] = nb::int_(static_cast<long long>(n));
  bands["f"] = nb::int_(f);
  bands["lower"] = nb::none();
  bands["upper"] = nb::none();
  bands["M"] = nb::int_(0);
  bands["k_deg"] = nb::int_(0);
  bands["replicates_evaluated"] = nb::none();
  const nb::list rows = rows_to_py(data.rows);

  const double p_deg =
      std::pow(static_cast<double>(static_cast<long long>(n) - f) / static_cast<double>(n), static_cast<double>(n));
  if (static_cast<long long>(n) < kBandsMinN) {
    bands["status"] = "TOO_FEW";
    bands["p_deg"] = nb::float_(p_deg);
    return nb::make_tuple(rows, bands);
  }
  bands["p_deg"] = nb::float_(p_deg);
  if (p_deg > kBandsPDegMax) {
    bands["status"] = "REFUSE_DEGENERATE";
    return nb::make_tuple(rows, bands);
  }
  const long long B = replicate_count(b_int);
  const nb::object seed = seed_value(seed_obj);
  if (static_cast<long long>(K) > sv::kMaxReplicateCells / B)
    throw qcore::Refusal("estimate.zandrik.bootstrap_matrix_too_large", {B, static_cast<long long>(K)});

  // Replicate b resamples the units with numpy's stream of
  // Generator(PCG64(SeedSequence(seed, spawn_key=(b,)))).integers(0, n, size=n);
  // its Turnbull estimate runs without the GIL.
  qcore::InterruptCheck check;
  std::vector<std::uint64_t> idx(n);
  std::vector<double> cells;
  cells.reserve(static_cast<std::size_t>(B) * K);
  long long M = 0, k_deg = 0;
  const nb::handle pcg64 = qb::np_pcg64.get();
  try {
    for (long long b = 0; b < B; ++b) {
      check.poll();
      nb::object bitgen = pcg64(qb::seed_sequence(seed, {b}));
      nb::object capsule = bitgen.attr("capsule");
      auto* state = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
      if (!state) throw nb::python_error();
      random_bounded_uint64_fill(state, 0, static_cast<std::uint64_t>(n) - 1, static_cast<npy_intp>(n), false,
                                 idx.data());
      const bool informative = std::any_of(idx.begin(), idx.end(), [&](std::uint64_t i) { return std::isfinite(R[i]); });
      if (!informative) {
        ++k_deg;
        continue;
      }
      nb::gil_scoped_release unlocked;
      sv::TurnbullProblem replicate(L, R, idx.data(), n);
      const std::vector<double> curve = sv::survival_at(replicate.solve(data.tol, data.max_iter, check), support);
      cells.insert(cells.end(), curve.begin(), curve.end());
      ++M;
    }
  } catch (const sv::LikelihoodDrop&) {
    raise_likelihood_drop();
  }
  bands["k_deg"] = nb::int_(k_deg);
  if (M == 0) {
    // Every resample was right-censored throughout: no curve to take
    // percentiles of.
    bands["status"] = "REFUSE_DEGENERATE";
    return nb::make_tuple(rows, bands);
  }

  const double a = 1.0 - level;
  const double q_lo = a / 2.0, q_hi = 1.0 - a / 2.0;
  std::vector<double> lower(K), upper(K), column(static_cast<std::size_t>(M));
  for (std::size_t j = 0; j < K; ++j) {
    for (long long r = 0; r < M; ++r) column[static_cast<std::size_t>(r)] = cells[static_cast<std::size_t>(r) * K + j];
    std::sort(column.begin(), column.end());
    lower[j] = qcore::py::min(1.0, qcore::py::max(0.0, sv::q7(column.data(), column.size(), q_lo)));
    upper[j] = qcore::py::min(1.0, qcore::py::max(0.0, sv::q7(column.data(), column.size(), q_hi)));
  }
  bands["status"] = "OK";
  bands["lower"] = qb::to_pylist(lower);
  bands["upper"] = qb::to_pylist(upper);
  bands["M"] = nb::int_(M);
  bands["replicates_evaluated"] = matrix(std::move(cells), static_cast<std::size_t>(M), K);
  return nb::make_tuple(rows, bands);
}

}  // namespace

namespace zandrik_bind {

nb::tuple kaplan_meier(nb::handle failures, nb::handle censored, nb::handle ci) {
  return km_estimate(failures, censored, ci);
}

void register_nonparametric(nb::module_& m) {
  namespace doc = zandrik_docs;
  m.def("km_estimate", &km_estimate, nb::arg("failures").none(), nb::arg("censored").none(),
        nb::arg("ci").none() = 0.95, nb::sig(doc::km_estimate_sig), doc::km_estimate);
  m.def("turnbull_estimate", &turnbull_estimate, nb::arg("lefts").none(), nb::arg("rights").none(),
        nb::arg("tol").none() = 1e-10, nb::arg("max_iter").none() = 5000, nb::sig(doc::turnbull_estimate_sig),
        doc::turnbull_estimate);
  m.attr("TURNBULL_BANDS_SEED") = nb::int_(kBandsSeed);
  m.attr("TURNBULL_BANDS_B") = nb::int_(kBandsB);
  m.attr("_BANDS_MIN_N") = nb::int_(kBandsMinN);
  m.attr("_BANDS_P_DEG_MAX") = nb::float_(kBandsPDegMax);
  m.def("_q7", &q7_py, nb::arg("xs").none(), nb::arg("q").none(), doc::q7);
  m.def("turnbull_bands", &turnbull_bands, nb::arg("lefts").none(), nb::arg("rights").none(),
        nb::arg("ci").none() = 0.95, nb::arg("B").none() = kBandsB, nb::arg("seed").none() = kBandsSeed,
        nb::arg("tol").none() = 1e-10, nb::arg("max_iter").none() = 5000, nb::sig(doc::turnbull_bands_sig),
        doc::turnbull_bands);
}

}  // namespace zandrik_bind
