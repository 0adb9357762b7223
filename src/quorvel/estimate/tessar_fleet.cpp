// The fleet event log: gap entry, the data gates and the packed fleet; the
// Kijima virtual ages, the per-event scores and the fleet log-likelihood; and
// the two shared argument checks.
#include <cmath>
#include <cstdint>
#include <memory>

#include "bind/unpack.hpp"
#include "qcore/tessar/fleet.hpp"
#include "quorvel/estimate/tessar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ts = qcore::tessar;

namespace tessar_bind {

namespace {

nb::object numpy() { return nb::module_::import_("numpy"); }

// The running sums of gaps read as a float64 array, as plain floats.
nb::list running_sums(nb::handle gaps) {
  nb::object np = numpy();
  // Format arguments for the template; this f is local to the block and has nothing to do with a
  // fleet, the usual meaning of the name in these functions.
  nb::object cum = np.attr("cumsum")(qb::real_array(gaps, "gaps"));
  return nb::borrow<nb::list>(cum.attr("tolist")());
}

std::string type_of(nb::handle h) { return nb::type_name(h.type()).c_str(); }

}  // namespace

// float(x) as Python does it (numbers, numeric text, objects with __float__),
// for a value of unit uid: a complex number or a value float() cannot read is
// the runtime's TypeError or ValueError in words naming the unit and the
// value; an integer past the doubles stands for the infinity of its sign
// (which the gates then judge as a time that is not finite).
double log_float(nb::handle x, nb::handle uid, const char* what) {
  // a float or a numpy float64 (a float subclass): its value, with no test
  if (PyFloat_Check(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
  // Integers are handled before the general conversion, because PyNumber_Float raises
  // OverflowError for one past the range of a double, and here such a value has to come out as an
  // infinity.
  if (qb::is_int(x)) return qb::gate_real(x, what);
  // Complex values skip the conversion and fall through to the TypeError at the end. Some of
  // numpy's complex scalars would otherwise convert, with a warning, by dropping the imaginary
  // part.
  if (!qb::is_complex(x)) {
    nb::object f = nb::steal(PyNumber_Float(x.ptr()));
    if (f.is_valid()) return PyFloat_AS_DOUBLE(f.ptr());
    // Only a ValueError from a text is reworded, since that is the case of a string such as "abc"
    // that does not read as a number. A ValueError raised by some object's own __float__ goes on
    // unchanged below.
    if (PyErr_ExceptionMatches(PyExc_ValueError) && PyUnicode_Check(x.ptr())) {
      // The pending error is cleared first, because the dict and the message are built through
      // Python calls, which must not run with an error set.
      PyErr_Clear();
      nb::dict kw;
      kw["u"] = uid;
      kw["what"] = nb::str(what);
      kw["v"] = x;
      raise_named("estimate.tessar.log_value_not_a_number", kw);
    }
    // Anything but a TypeError, an OverflowError from a __float__ for example, is passed on as it
    // is. A TypeError means that there is no conversion, and is replaced by the message below,
    // which names the unit.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
  }
  throw qcore::TypeError("unit " + qb::text_of(nb::repr(uid), "unit id") + ": the " + what + " must be a number, not " +
                         type_of(x));
}

namespace {

// The value of unit uid as the pair (a, b) it must unpack into, as `a, b =
// value`, the errors naming the unit.
std::pair<nb::object, nb::object> unpack2(nb::handle value, nb::handle uid, const char* pair) {
  // The unit's name is worked out before unpacking, so that a value of the wrong length or kind
  // can be reported against its unit. The two reads below rely on unpack_exact returning exactly
  // the two items asked for.
  const std::string unit = "unit " + qb::text_of(nb::repr(uid), "unit id");
  std::vector<nb::object> v = qb::unpack_exact(value, 2, unit.c_str(), -1, pair);
  return {v[0], v[1]};
}

// The event times (or gaps) of unit uid: an iterable of numbers, not a text.
nb::object log_items(nb::handle times, nb::handle uid, const char* what) {
  PyObject* o = times.ptr();
  // These types can be iterated but make no sense as a list of times: a text would yield its
  // characters, bytes their integer codes, a dict its keys, and a set has no order. They are
  // refused by the same message as a value that cannot be iterated at all.
  if (!(PyUnicode_Check(o) || PyBytes_Check(o) || PyDict_Check(o) || PyAnySet_Check(o))) {
    // A list or a tuple comes back as itself and another iterable as a new list, so a generator is
    // run through just once and the callers can index the result with the fast item macros.
    nb::object seq = nb::steal(PySequence_Fast(o, ""));
    if (seq.is_valid()) return seq;
    // A TypeError is taken to mean that the value is not iterable and is reworded below. Other
    // errors raised while iterating belong to the caller's object and pass through.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
  }
  throw qcore::TypeError("unit " + qb::text_of(nb::repr(uid), "unit id") + ": the " + what +
                         " must be a sequence of numbers, not " + type_of(times));
}

// Each unit's gaps are read one by one, so that a bad value is reported with its unit, then summed
// into times. Order and sign are not tested: a negative gap simply gives a time that goes back,
// which read_log refuses when the result is fitted.
nb::object from_gaps(nb::handle units_gaps) {
  nb::dict out;
  nb::object items = units_gaps.attr("items")();
  for (nb::handle item : items) {
    nb::object uid = nb::borrow(item)[nb::int_(0)];
    nb::object pair = nb::borrow(item)[nb::int_(1)];
    auto [gaps, end] = unpack2(pair, uid, "(gaps, observation end)");
    nb::object seq = log_items(gaps, uid, "gaps");
    nb::list read;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.ptr()); ++j)
      read.append(nb::float_(log_float(PySequence_Fast_GET_ITEM(seq.ptr(), j), uid, "gap")));
    nb::list times = running_sums(read);
    // The end is carried over unchanged and not added to the last time: it is a reading of the
    // unit's clock, not the length of the last run. Gaps (100, 50) with end 200 give times (100.0,
    // 150.0) and end 200.0, hence a censored run of 50. Assigning by key keeps the order of the
    // input.
    out[uid] = nb::make_tuple(times, nb::float_(log_float(end, uid, "observation end")));
  }
  return out;
}

// The numbers are copied to a vector on the heap that the capsule owns. The array refers to the
// capsule, so the buffer lives as long as the array does and is deleted with the last reference.
nb::object int64_array(const std::vector<long long>& v) {
  auto* buf = new std::vector<std::int64_t>(v.begin(), v.end());
  nb::capsule owner(buf, [](void* p) noexcept { delete static_cast<std::vector<std::int64_t>*>(p); });
  return nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>(buf->data(), {buf->size()}, owner).cast();
}

// A std::vector<bool> packs its bits and has no buffer to point at, so the flags are spread to one
// byte each, 0 or 1, and read as bool. The vector must hold rows * cols flags in row order;
// ownership works as in int64_array.
nb::object bool_array2(std::vector<bool> v, std::size_t rows, std::size_t cols) {
  auto* buf = new std::vector<std::uint8_t>(v.begin(), v.end());
  nb::capsule owner(buf, [](void* p) noexcept { delete static_cast<std::vector<std::uint8_t>*>(p); });
  return nb::ndarray<nb::numpy, bool, nb::ndim<2>>(reinterpret_cast<bool*>(buf->data()), {rows, cols}, owner).cast();
}

// Unfolds the flat fleet, where the units' gaps lie one after another, into n x m rectangles with
// one row per unit. With m = 3, a unit with gaps 5 and 3 gets the gaps row 5, 3, 0, the mask row
// true, true, false and the tprev row 0, 5, 8. All three fields are filled in one pass.
void build_padded(FleetBox& b) {
  const ts::Fleet& f = b.fleet;
  std::vector<double> gaps(f.n * f.m, 0.0), tprev(f.n * f.m, 0.0);
  std::vector<bool> mask(f.n * f.m, false);
  for (std::size_t i = 0; i < f.n; ++i) {
    const std::size_t o = f.offset[i], k = f.events(i);
    double run = 0.0;
    for (std::size_t j = 0; j < f.m; ++j) {
      // The test on j comes first because the flat gaps have no padding: past the unit's own k
      // events, the index o + j would land in the next unit's gaps or beyond the end.
      const double x = j < k ? f.gaps[o + j] : 0.0;
      gaps[i * f.m + j] = x;
      mask[i * f.m + j] = j < k;
      // Stored before the gap is added, so an entry leaves out the event's own gap. Past the last
      // event the sum stays at the unit's last event time, not 0.0, so tprev has to be read
      // together with the mask.
      tprev[i * f.m + j] = run;
      run += x;
    }
  }
  b.gaps = read_only(array2(std::move(gaps), f.n, f.m));
  b.mask = read_only(bool_array2(std::move(mask), f.n, f.m));
  b.tprev = read_only(array2(std::move(tprev), f.n, f.m));
}

// A float64 n x m array of the caller's (the ages handed to _score_terms).
std::vector<double> matrix_arg(nb::handle a, std::size_t rows, std::size_t cols, const char* what) {
  nb::object np = numpy();
  nb::object arr = qb::real_array(a, what);
  nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
  // The number of dimensions is tested first, and the short circuit keeps shape[1] from being read
  // on a one-dimensional array. The sizes must match exactly, because the core gets a bare pointer
  // and cannot check them.
  bool ok = nb::len(shape) == 2 && nb::cast<std::size_t>(shape[0]) == rows && nb::cast<std::size_t>(shape[1]) == cols;
  if (!ok)
    throw qcore::ValueError(std::string(what) + " must have the fleet's shape (" + std::to_string(rows) + ", " +
                            std::to_string(cols) + ")");
  // ravel lays the values out row by row whatever the array's memory order, so element (i, j)
  // lands at i * cols + j, the layout build_padded uses too. A transposed or Fortran-ordered array
  // is therefore read correctly.
  nb::object flat = arr.attr("ravel")().attr("tolist")();
  std::vector<double> out;
  out.reserve(rows * cols);
  for (nb::handle v : flat) out.push_back(PyFloat_AsDouble(v.ptr()));
  return out;
}

// Reads one number per unit. The length test protects the core functions, which receive the vector
// as a bare pointer and take its length from the fleet.
std::vector<double> vector_arg(nb::handle a, std::size_t n, const char* what) {
  std::vector<double> v = qb::to_reals(a, what);
  if (v.size() != n)
    throw qcore::ValueError(std::string(what) + " must hold one value per unit (" + std::to_string(n) + ")");
  return v;
}

// Shared by the two age functions below. The vector qv must hold f.n factors, in fleet order,
// since the core is handed its address without a length. The ages before the events come back as
// an n x m array, those after the last repair as a vector of n.
nb::tuple ages_py(const ts::Fleet& f, const std::vector<double>& qv, bool one) {
  std::vector<double> vb, vl;
  ts::virtual_ages(f, qv.data(), one, vb, vl);
  return nb::make_tuple(array2(std::move(vb), f.n, f.m), array1(std::move(vl)));
}

// The single q is repeated for the n units, so a common factor and factors per unit run through
// the same computation.
nb::tuple virtual_ages(nb::handle fleet, nb::handle q, nb::handle kijima) {
  const ts::Fleet& f = fleet_of(fleet).fleet;
  const double qq = qb::to_real(q, "q");
  return ages_py(f, std::vector<double>(f.n, qq), kijima_one(kijima));
}

nb::tuple virtual_ages_units(nb::handle fleet, nb::handle qv, nb::handle kijima) {
  const ts::Fleet& f = fleet_of(fleet).fleet;
  return ages_py(f, vector_arg(qv, f.n, "qv"), kijima_one(kijima));
}

double log_ratio(double beta, double eta) {
  // C++ would quietly give an infinity or NaN here, so the zero is caught and reported as Python
  // reports a division by zero. A scale of -0.0 compares equal and is caught too.
  if (eta == 0.0) throw qcore::ZeroDivisionError("float division by zero");
  const double ratio = beta / eta;
  // A ratio past the doubles (a shape near 0 against a large scale, say)
  // is taken in logarithms, where it is an ordinary number.
  if ((ratio == 0.0 || std::isinf(ratio)) && beta > 0.0 && eta > 0.0 && std::isfinite(beta) && std::isfinite(eta))
    return std::log(beta) - std::log(eta);
  return ts::py_log(ratio);
}

// Works on ages supplied by the caller, so scores can be taken at ages that no single q produces.
// The term ln(beta / eta) is the same for the whole fleet and is computed once, ahead of the core
// call. The two age arguments are returned as the very objects passed in; event_scores reads the
// ages from position 2 of this tuple.
nb::tuple score_terms(nb::handle fleet, nb::handle beta, nb::handle eta, nb::handle v_before, nb::handle v_last) {
  const ts::Fleet& f = fleet_of(fleet).fleet;
  const double b = qb::to_real(beta, "beta"), e = qb::to_real(eta, "eta");
  std::vector<double> vb = matrix_arg(v_before, f.n, f.m, "v_before");
  std::vector<double> vl = vector_arg(v_last, f.n, "v_last");
  const double c = log_ratio(b, e);
  std::vector<double> scores, tails;
  ts::score_terms(f, b, e, c, vb.data(), vl.data(), scores, tails);
  return nb::make_tuple(array2(std::move(scores), f.n, f.m), array1(std::move(tails)), v_before, v_last);
}

// Chains the two steps above: the ages for one q, then the scores at those ages. The fleet and the
// ages go through the same checks as in a direct call.
nb::tuple scores(nb::handle fleet, nb::handle beta, nb::handle eta, nb::handle q, nb::handle kijima) {
  nb::tuple ages = virtual_ages(fleet, q, kijima);
  return score_terms(fleet, beta, eta, ages[0], ages[1]);
}

double loglik(nb::handle fleet, nb::handle beta, nb::handle eta, nb::handle q, nb::handle kijima) {
  const ts::Fleet& f = fleet_of(fleet).fleet;
  const double b = qb::to_real(beta, "beta"), e = qb::to_real(eta, "eta"), qq = qb::to_real(q, "q");
  const bool one = kijima_one(kijima);
  // The zero scale is refused here, as in log_ratio, so the caller gets Python's division error
  // and not a likelihood value.
  if (e == 0.0) throw qcore::ZeroDivisionError("float division by zero");
  // The arguments have been converted by now, so nothing below needs Python. The core call in the
  // return statement still runs unlocked, and the lock is taken back when the function's locals
  // are destroyed. The data behind f belongs to the fleet object, which the caller's argument
  // keeps alive.
  nb::gil_scoped_release unlocked;
  return ts::loglik_q(f, b, e, qq, one);
}

// Differs from loglik in taking one factor per unit. The factors are copied to a local vector
// first, so the unlocked call reads no Python object.
double loglik_units(nb::handle fleet, nb::handle beta, nb::handle eta, nb::handle qv, nb::handle kijima) {
  const ts::Fleet& f = fleet_of(fleet).fleet;
  const double b = qb::to_real(beta, "beta"), e = qb::to_real(eta, "eta");
  std::vector<double> q = vector_arg(qv, f.n, "qv");
  const bool one = kijima_one(kijima);
  if (e == 0.0) throw qcore::ZeroDivisionError("float division by zero");
  nb::gil_scoped_release unlocked;
  return ts::loglik_units(f, b, e, q.data(), one);
}

// Builds a fleet of one unit, observed just to its last event, and sends it through the same path
// as a full fleet, so these terms agree with the ones the likelihood uses. The Kijima type is
// judged before beta and eta, and these before the gaps.
nb::list event_scores(nb::handle gaps, nb::handle beta, nb::handle eta, nb::handle q, nb::handle kijima) {
  gate_kijima(kijima);
  const double b = qb::to_real(beta, "beta");
  const double e = qb::to_real(eta, "eta");
  // Written as a negation over finite and positive, so NaN, the infinities, zero and negative
  // values are refused in one test, with one message for either parameter.
  if (!(std::isfinite(b) && b > 0.0 && std::isfinite(e) && e > 0.0))
    raise_refusal(qcore::Refusal::unformatted("estimate.tessar.and_must_be_numbers"));
  nb::list times = running_sums(gaps);
  // The end equals the last event time, which leaves a censored run of length 0: gaps 100 and 50
  // give times 100 and 150 with end 150. Without gaps there is no last time, and the end is 0.0.
  nb::object end = nb::len(times) ? times[nb::len(times) - 1] : nb::float_(0.0);
  nb::dict one;
  one["unit"] = nb::make_tuple(times, end);
  // Packed with gates false, because the minimum counts meant for a fleet would refuse a single
  // unit. The tests of order and end still run, so a zero or negative gap is refused under the
  // unit name "unit".
  nb::object fleet = prepare(one, false);
  nb::tuple sc = scores(fleet, beta, eta, q, kijima);
  const ts::Fleet& f = fleet_of(fleet).fleet;
  nb::list out;
  // Position 2 holds the ages before the events and position 0 the scores, both with the single
  // unit in row 0. The loop below runs over the events, so with no gaps row 0 is not read and the
  // list is empty.
  nb::object vb = sc[2].attr("tolist")(), s = sc[0].attr("tolist")();
  for (std::size_t j = 0; j < f.events(0); ++j)
    out.append(nb::make_tuple(nb::borrow(vb[0])[j], nb::borrow(s[0])[j]));
  return out;
}

const char* kFleetDoc =
    "The packed fleet event log that every likelihood evaluation reads.\n\n"
    "Made only by `_prepare`; immutable. Fields in declaration order: `ids` (the unit\n"
    "ids in mapping order), `gaps` (n x m float64: the operating hours between\n"
    "successive events, 0.0 past each unit's last event), `mask` (n x m bool: the\n"
    "real events), `tprev` (n x m float64: the running sum of the gaps before each\n"
    "event), `tails` (the censored run after each unit's last event), `n_events`\n"
    "(int64) and `obs_end`. The arrays are read-only; the padded ones are built\n"
    "when first read (the likelihood reads a flat form of its own).\n";

}  // namespace

// The result refers to data inside the Python object, not to a copy, so the caller must hold that
// object for as long as it uses the reference. An argument of another type is reported as a
// TypeError that names the type received.
FleetBox& fleet_of(nb::handle obj) {
  try {
    return nb::cast<FleetBox&>(obj);
  } catch (const nb::cast_error&) {
    throw qcore::TypeError(std::string("fleet must be a _Fleet made by _prepare, not ") +
                           nb::type_name(obj.type()).c_str());
  }
}

// Reads and checks the units one at a time, in the order of the mapping's keys. On return logs[i]
// belongs to ids[i], and the rest of the code matches results to units by that position. The tests
// of order and end run in both modes; gates adds the tests on the fleet as a whole.
std::vector<ts::UnitLog> read_log(nb::handle units, bool gates, nb::tuple& ids) {
  ids = nb::tuple(units.attr("keys")());
  if (gates && nb::len(ids) == 0) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.need_at_least_units"));
  std::vector<ts::UnitLog> logs;
  logs.reserve(nb::len(ids));
  for (nb::handle uid : ids) {
    // Looked up by key, so the mapping needs nothing beyond keys() and indexing. A failed lookup
    // leaves a null result with the Python error pending, and the next line throws it.
    nb::object value = nb::steal(PyObject_GetItem(units.ptr(), uid.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    auto [times, end] = unpack2(value, uid, "(event times, observation end)");
    ts::UnitLog u;
    nb::object seq = log_items(times, uid, "event times");
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.ptr()); ++j)
      u.times.push_back(log_float(PySequence_Fast_GET_ITEM(seq.ptr(), j), uid, "event time"));
    // Read before the order of the times is judged, so an end that is not a number is reported
    // ahead of times that do not increase.
    u.end = log_float(end, uid, "observation end");
    // A result of 0 means that the times are in order; another value is the row at fault and goes
    // into the message as it is.
    if (std::size_t r = ts::order_fault(u.times)) {
      nb::dict kw;
      kw["u"] = uid;
      kw["r"] = nb::int_(static_cast<long long>(r));
      raise_named("estimate.tessar.event_times_must_increase", kw);
    }
    if (!ts::end_ok(u.times, u.end)) {
      nb::dict kw;
      kw["u"] = uid;
      raise_named("estimate.tessar.every_unit_needs_an", kw);
    }
    logs.push_back(std::move(u));
  }
  // Runs after the loop, so a fault in one unit is reported before a shortage of units or events
  // in the fleet.
  if (gates) guarded([&] { ts::check_counts(logs); });
  return logs;
}

// Turns the caller's mapping into the packed object that the likelihood functions take. The small
// arrays are made at once, while the padded n x m ones stay unset until a property asks for them,
// so a fit does not pay for them.
nb::object prepare(nb::handle units, bool gates) {
  nb::tuple ids;
  std::vector<ts::UnitLog> logs = read_log(units, gates, ids);
  // The unique_ptr owns the box while its arrays are built, so an exception on the way frees it.
  // At the end release() hands it to Python, which deletes it with the last reference.
  auto box = std::make_unique<FleetBox>();
  box->fleet = ts::pack(logs);
  const ts::Fleet& f = box->fleet;
  box->ids = ids;
  box->tails = read_only(array1(f.tails));
  box->obs_end = read_only(array1(f.obs_end));
  box->n_events = read_only(int64_array(f.n_events));
  return nb::cast(box.release(), nb::rv_policy::take_ownership);
}

void register_fleet(nb::module_& m) {
  // No constructor is bound, so calling _Fleet from Python raises a TypeError, and prepare is the
  // way to get one.
  nb::class_<FleetBox>(m, "_Fleet", kFleetDoc)
      .def_prop_ro("ids", [](FleetBox& b) { return b.ids; }, "The unit ids in mapping order.")
      .def_prop_ro("gaps", [](FleetBox& b) {
        // The padded arrays are built on first use. One call of build_padded sets gaps, mask and
        // tprev together, so whichever of the three properties is read first does the work and the
        // other two find their field valid.
        if (!b.gaps.is_valid()) build_padded(b);
        return b.gaps;
      }, "Operating hours between successive events, n x m, 0.0 past each unit's last event.")
      .def_prop_ro("mask", [](FleetBox& b) {
        if (!b.mask.is_valid()) build_padded(b);
        return b.mask;
      }, "True at each unit's real events, n x m.")
      .def_prop_ro("tprev", [](FleetBox& b) {
        if (!b.tprev.is_valid()) build_padded(b);
        return b.tprev;
      }, "Running sum of the gaps before each event, n x m.")
      .def_prop_ro("tails", [](FleetBox& b) { return b.tails; }, "Censored run after each unit's last event.")
      .def_prop_ro("n_events", [](FleetBox& b) { return b.n_events; }, "Number of events of each unit.")
      .def_prop_ro("obs_end", [](FleetBox& b) { return b.obs_end; }, "Observation end of each unit.")
      .def("__repr__", [](FleetBox& b) {
        return "_Fleet(" + std::to_string(b.fleet.n) + " units, " + std::to_string(b.fleet.total_events) +
               " events)";
      });

  m.def("from_gaps", qb::record_first("units_gaps", "mapping of unit ids to (gaps, tail)", &from_gaps), "units_gaps"_a.none(),
        nb::sig("def from_gaps(units_gaps: collections.abc.Mapping[typing.Any, tuple[numpy.typing.ArrayLike, "
                "float]]) -> dict[typing.Any, tuple[list[float], float]]"),
        "Turn a gap-entry event log into the cumulative form the fits take.\n\n"
        "Parameters\n----------\nunits_gaps : mapping\n"
        "    Unit id -> (operating hours between successive failures, the first from\n"
        "    the unit's clock 0; observation end in operating hours).\n\n"
        "Returns\n-------\ndict\n"
        "    Unit id -> (cumulative failure times as floats, observation end as a\n"
        "    float), same keys in the same order. Nothing is validated here.\n\n"
        "Raises\n------\nValueError, TypeError\n    When a pair does not unpack or a value has no float conversion.");
  // The gates argument is taken as a plain object and judged by its Python truth value, so 0 or
  // None turns the fleet gates off as False does.
  m.def("_prepare", [](nb::handle units, nb::handle gates) { return prepare(units, qb::truth(gates)); },
        "units"_a.none(), "gates"_a.none() = true,
        nb::sig("def _prepare(units: collections.abc.Mapping[typing.Any, typing.Any], gates: bool = True) -> _Fleet"),
        "Validate a fleet event log and pack it (the data gates in their order; the\n"
        "emptiness, count and repair gates only with gates true).");
  m.def("_virtual_ages", &virtual_ages, "fleet"_a.none(), "q"_a.none(), "kijima"_a.none(),
        nb::sig("def _virtual_ages(fleet: _Fleet, q: float, kijima: str) -> tuple[numpy.ndarray, numpy.ndarray]"),
        "Virtual ages before each event (n x m) and after each unit's last repair (n).");
  m.def("_virtual_ages_units", &virtual_ages_units, "fleet"_a.none(), "qv"_a.none(), "kijima"_a.none(),
        nb::sig("def _virtual_ages_units(fleet: _Fleet, qv: collections.abc.Sequence[float], kijima: str) -> "
                "tuple[numpy.ndarray, numpy.ndarray]"),
        "The virtual ages with one restoration factor per unit (fleet order).");
  m.def("_score_terms", &score_terms, "fleet"_a.none(), "beta"_a.none(), "eta"_a.none(), "v_before"_a.none(),
        "v_last"_a.none(),
        nb::sig("def _score_terms(fleet: _Fleet, beta: float, eta: float, v_before: numpy.ndarray, v_last: "
                "numpy.ndarray) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray]"),
        "Per-event scores (n x m, 0.0 past each unit's last event) and tail terms at\n"
        "the given ages; the ages are returned unchanged.");
  m.def("_scores", &scores, "fleet"_a.none(), "beta"_a.none(), "eta"_a.none(), "q"_a.none(), "kijima"_a.none(),
        nb::sig("def _scores(fleet: _Fleet, beta: float, eta: float, q: float, kijima: str) -> "
                "tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray]"),
        "_score_terms on the ages of _virtual_ages.");
  m.def("_loglik", &loglik, "fleet"_a.none(), "beta"_a.none(), "eta"_a.none(), "q"_a.none(), "kijima"_a.none(),
        nb::sig("def _loglik(fleet: _Fleet, beta: float, eta: float, q: float, kijima: str) -> float"),
        "The fleet log-likelihood at (beta, eta, q), or -inf where it is not finite.");
  m.def("_loglik_units", &loglik_units, "fleet"_a.none(), "beta"_a.none(), "eta"_a.none(), "qv"_a.none(),
        "kijima"_a.none(),
        nb::sig("def _loglik_units(fleet: _Fleet, beta: float, eta: float, qv: collections.abc.Sequence[float], "
                "kijima: str) -> float"),
        "The fleet log-likelihood with a restoration factor per unit, or -inf.");
  m.def("event_scores", &event_scores, "gaps"_a.none(), "beta"_a.none(), "eta"_a.none(), "q"_a.none(),
        "kijima"_a.none() = "I",
        nb::sig("def event_scores(gaps: numpy.typing.ArrayLike, beta: float, eta: float, q: float, "
                "kijima: str = 'I') -> list[tuple[float, float]]"),
        "Per-event terms of the virtual-age likelihood of one unit.\n\n"
        "Each event scores ln h(V + X) - [H(V + X) - H(V)], with H(t) = (t/eta)**beta, X\n"
        "the run ending in the event and V the virtual age at its start (Kijima type I:\n"
        "V <- V + q X after each repair; type II: V <- q (V + X)). The unit is observed\n"
        "to its last event, so there is no censored run.\n\n"
        "Parameters\n----------\ngaps : sequence of float\n"
        "    Operating hours between successive failures, the first from clock 0.\n"
        "beta : float\n    Weibull shape, finite and > 0.\n"
        "eta : float\n    Weibull scale in hours, finite and > 0.\n"
        "q : float\n    Restoration factor (not checked; 0 as good as new, 1 as bad as old).\n"
        "kijima : str\n    \"I\" or \"II\".\n\n"
        "Returns\n-------\nlist of (float, float)\n"
        "    (virtual age before the event, score) per event; empty for no gaps.\n\n"
        "Raises\n------\nValueError\n"
        "    For a Kijima type other than \"I\" and \"II\"; for a beta or eta that is not\n"
        "    finite and > 0; for a gap that leaves the event times not strictly\n"
        "    increasing and finite (naming unit \"unit\" and the row).");
}

void register_checks(nb::module_& m) {
  // None is let in, so the check can answer False for it; otherwise nanobind would reject the call
  // with a TypeError.
  m.def("_is_number", [](nb::handle x) { return is_number(x); }, "x"_a.none(),
        nb::sig("def _is_number(x: typing.Any) -> bool"),
        "True for an int or float (subclasses included, and numpy's integer and floating\n"
        "scalars) that is not a bool (Python's or numpy's); never raises.");
  m.def("_finite_pos", [](nb::handle x) { return finite_pos(x); }, "x"_a.none(),
        nb::sig("def _finite_pos(x: typing.Any) -> bool"),
        "True for a number (see _is_number) that is finite and > 0; never raises.");
}

}  // namespace tessar_bind
