// The piecewise and tabulated constructors of HazardObject. Both read the
// caller's data, build a C++ law (qcore/hazard/laws.hpp), install its hazard
// rate and cumulative hazard as the object's _lam and _H, and end with the
// validity gate.
#include <cmath>
#include <string>

#include "bind/records.hpp"
#include "qcore/hazard/laws.hpp"
#include "quorvel/core/hazard_bind.hpp"

namespace nb = nanobind;
namespace hz = qcore::hazard;
using namespace nb::literals;

namespace hazard_bind {

namespace {

// Compares through Python's own ==. A result of -1 means the comparison itself raised, so the
// pending Python exception is rethrown as a C++ one instead of being read as "not equal".
bool equals(nb::handle h, const char* value) {
  nb::str v(value);
  const int r = PyObject_RichCompareBool(h.ptr(), v.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Gives Python an immutable copy of the numbers, so that a caller holding the tuple cannot change
// the breakpoints in place.
nb::tuple to_tuple(const std::vector<double>& v) {
  nb::list out;
  for (double x : v) out.append(nb::float_(x));
  return nb::tuple(out);
}

// Every entry of an iterable (list, tuple, range, array, Series, ...) as a double.
std::vector<double> reals_of(nb::handle h, const char* what) {
  // A str is iterable too, so without this test it would go on as a sequence of its single
  // characters.
  if (PyUnicode_Check(h.ptr())) throw qcore::TypeError(std::string(what) + " must be a sequence of numbers, not str");
  // The unchecked PySequence_Fast macros below need a list or tuple, so they rely on what
  // stable_items returns. The entries are borrowed from seq, which therefore has to stay alive
  // until the loop has converted them all.
  nb::object seq = qb::stable_items(h, (std::string(what) + " must be an iterable of numbers").c_str());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(qb::to_real(items[i], what));
  return out;
}

// Both curves share ownership of one law: the flag false makes the hazard rate, true the
// cumulative hazard. The breaks differ by caller: piecewise passes the segment ends without the
// leading 0, while tabulated passes every table time including 0 and later reads them back from
// _breaks as its remembered input.
void install(nb::handle obj, std::shared_ptr<const hz::Law> law, const std::vector<double>& breaks) {
  nb::setattr(obj, "_lam", make_curve(law, false));
  nb::setattr(obj, "_H", make_curve(law, true));
  nb::setattr(obj, "tag", nb::str("\u2014"));
  nb::setattr(obj, "_breaks", to_tuple(breaks));
}

// The entries of segment i as a tuple, read by position. A value that is no
// sequence (a number, a text, a mapping) is a TypeError naming the segment.
nb::object segment_items(nb::handle seg, long long i) {
  PyObject* o = seg.ptr();
  // Text and bytes types pass PySequence_Check, so they are excluded by name. Dicts and plain
  // numbers fail that check, and so do sets, which have no positions to read from.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
    throw qcore::TypeError("segment " + std::to_string(i) +
                           " must be a sequence (start, end, kind, rate) or (start, end, \"linear\", rate at start, "
                           "rate at end), not " + std::string(nb::type_name(seg.type()).c_str()));
  return qb::stable_items(seg, "segments must be an iterable of segments");
}

// Converts and checks the segments one at a time, in order, so the first bad segment decides the
// error. Along the way it fills read with the normalised form of each segment; the wrapper needs
// this because segments may be a one-shot iterator that cannot be read a second time.
nb::object piecewise_impl(nb::handle cls, nb::handle segments, nb::handle T_max, nb::handle name, nb::handle unit,
                          nb::handle provenance, nb::handle uncertainty, nb::list& read) {
  nb::object obj = new_object(cls);
  // Has to come before the next line, which reads T_max back from the object rather than from the
  // argument.
  ident(obj, nb::str("piecewise"), T_max, name, unit, provenance, uncertainty);
  const double T = qb::to_real(obj.attr("T_max"), "T_max");

  std::vector<hz::Segment> segs;
  std::vector<double> ends;
  // The end of the previous segment, against which the next start is checked. Starting it at 0
  // makes the first segment begin at 0.
  double prev = 0.0;
  long long i = 0;
  // Text and bytes are iterable, so they are turned away here with a message about the whole
  // argument instead of failing later on their first element.
  if (PyUnicode_Check(segments.ptr()) || PyBytes_Check(segments.ptr()))
    throw qcore::TypeError("segments must be an iterable of segments, not " +
                           std::string(nb::type_name(segments.type()).c_str()));
  nb::object all = qb::stable_items(segments, "segments must be an iterable of segments");
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(all.ptr()); ++k) {
    // Counted from 1, since the number appears in the messages shown to the user.
    ++i;
    nb::object items = segment_items(PySequence_Fast_GET_ITEM(all.ptr(), k), i);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    // These pointers are borrowed from items, as is kind below, so items must live to the end of
    // the loop body.
    PyObject** item = PySequence_Fast_ITEMS(items.ptr());
    // A segment too short for its kind is the documented IndexError.
    auto need = [&](Py_ssize_t count, const char* kind) {
      if (n < count)
        raise_as(PyExc_IndexError, "core.hazard.segment_too_short", {nb::int_(i), nb::int_(n), nb::str(kind),
                                                                     nb::int_(count)});
    };
    // Three entries are needed before the kind can be read at all. The exact count, 4 or 5, is
    // checked again once the kind is known, so item[3] and item[4] are never read past the end.
    need(3, "constant or linear");
    const std::string at = "segment " + std::to_string(i);
    hz::Segment s;
    s.start = qb::to_real(item[0], (at + " start").c_str());
    s.end = qb::to_real(item[1], (at + " end").c_str());
    nb::handle kind = item[2];
    // Times are checked before the rates are even converted, so a segment with both a bad time and
    // a bad rate is reported for its time.
    hz::check_segment_times(i, s.start, s.end, prev);
    // The type test comes first so that equals runs only on text; an object with its own == is
    // never asked to compare itself.
    const bool constant = PyUnicode_Check(kind.ptr()) && equals(kind, "constant");
    const std::string rate = at + " hazard rate";
    if (constant) {
      need(4, "constant");
      // A constant segment is stored as one whose two end rates are equal: (0, 10, "constant",
      // 0.2) gives lam_a = lam_b = 0.2.
      s.lam_a = s.lam_b = qb::to_real(item[3], rate.c_str());
      // Only the converted floats and the kind are kept. Entries beyond the fourth are neither
      // read nor remembered.
      read.append(nb::make_tuple(s.start, s.end, "constant", s.lam_a));
    } else {
      need(5, "linear");
      s.lam_a = qb::to_real(item[3], rate.c_str());
      s.lam_b = qb::to_real(item[4], rate.c_str());
      read.append(nb::make_tuple(s.start, s.end, "linear", s.lam_a, s.lam_b));
    }
    hz::check_segment_rates(i, s);
    segs.push_back(s);
    ends.push_back(s.end);
    prev = s.end;
  }
  // Written as a negated <= so that a NaN difference is refused as well. With no segments prev is
  // still 0, so a T_max further than 1e-12 from 0 is refused here too.
  if (!(std::fabs(prev - T) <= 1e-12)) throw qcore::Refusal("core.hazard.segment_start_must_equal", {i});

  // The curves have to be in place before the gate is run on the object. segs is moved into the
  // law and must not be used after this line; ends was collected separately for that reason.
  install(obj, std::make_shared<const hz::PiecewiseLaw>(std::move(segs)), ends);
  gate_and_derive(obj);
  return obj;
}

// Called as the constructor; the segments as read (numbers as floats, the
// kind as its text) are kept with the object it built, so that pickling and
// copying call it again with them.
nb::object piecewise(nb::handle cls, nb::handle segments, nb::handle T_max, nb::handle name, nb::handle unit, nb::handle provenance, nb::handle uncertainty) {
  nb::list read;
  nb::object obj = piecewise_impl(cls, segments, T_max, name, unit, provenance, uncertainty, read);
  nb::dict kw;
  kw["name"] = name;
  kw["unit"] = unit;
  kw["provenance"] = provenance;
  kw["uncertainty"] = uncertainty;
  // The positional inputs are the segments as converted and the object's own T_max, not the
  // caller's arguments, which may be exhausted or changed by now.
  remember_inputs(obj, "piecewise", nb::make_tuple(read, obj.attr("T_max")), kw);
  return obj;
}

// Reduces the three kinds of table to one vector H of cumulative hazards at the table times, then
// builds a single sort of law from it. T_stated is an output for the wrapper, taken before the
// domain can be shortened.
nb::object tabulated_impl(nb::handle cls, nb::handle t, nb::handle values, nb::handle kind, nb::handle T_max,
                          nb::handle beyond, nb::handle name, nb::handle unit, nb::handle provenance,
                          nb::handle uncertainty, nb::object& T_stated) {
  nb::object obj = new_object(cls);
  ident(obj, nb::str("tabulated"), T_max, name, unit, provenance, uncertainty);
  // the domain as stated, before a REFUSE policy may cut it back to the table
  T_stated = obj.attr("T_max");

  const std::vector<double> tk = reals_of(t, "t");
  const std::vector<double> v = reals_of(values, "values");
  const std::size_t n = tk.size();
  if (v.size() != n)
    throw qcore::Refusal("core.hazard.tabulated_lengths_differ",
                         {static_cast<long long>(n), static_cast<long long>(v.size())});
  // At least three finite, strictly rising times are required. The loop stops at the first
  // failure: times 0, 1, 1 fail at the third entry because the difference is 0. The steps used
  // later as trapezoid widths are therefore positive.
  bool increasing = n >= 3;
  for (std::size_t k = 0; k < n && increasing; ++k)
    if (!std::isfinite(tk[k]) || (k > 0 && !(tk[k] - tk[k - 1] > 0))) increasing = false;
  if (!increasing) throw qcore::Refusal("core.hazard.tabulated_input_needs_at");
  // An exact comparison without tolerance, made after the size check so that tk[0] is known to
  // exist.
  if (tk[0] != 0.0) throw qcore::Refusal("core.hazard.tabulated_input_must_start", {tk[0]});

  // The zeros matter for rates: H[0] is never assigned in that branch and is the starting value of
  // the running sum.
  std::vector<double> H(n, 0.0);
  if (is_text(kind, "lam")) {
    // The negated >= also refuses NaN. Row numbers in these refusals count from 1.
    for (std::size_t k = 0; k < n; ++k)
      if (!(v[k] >= 0)) throw qcore::Refusal("core.hazard.tabulated_must_be_row", {static_cast<long long>(k + 1)});
    // Running trapezoid sum. Times 0, 1, 3 with rates 0.1, 0.3, 0.5 give H = 0, then 0 + 0.2 * 1 =
    // 0.2, then 0.2 + 0.4 * 2 = 1.0.
    for (std::size_t k = 0; k + 1 < n; ++k) H[k + 1] = H[k] + (v[k] + v[k + 1]) / 2 * (tk[k + 1] - tk[k]);
  } else if (is_text(kind, "R")) {
    // Starts at the second row because each value is compared with the one before. The first row
    // is tested only afterwards, so a fault in a later row is reported ahead of one in the first.
    // Equal neighbours are allowed, and zero is excluded because its logarithm is not finite.
    for (std::size_t k = 1; k < n; ++k)
      if (!(0 < v[k] && v[k] <= 1) || v[k] > v[k - 1])
        throw qcore::Refusal("core.hazard.tabulated_r_must_lie.2", {static_cast<long long>(k + 1)});
    if (!(0 < v[0] && v[0] <= 1)) throw qcore::Refusal("core.hazard.tabulated_r_must_lie");
    // Subtracting the first row's term makes H start at 0 even when the table starts below 1:
    // reliabilities 0.8 then 0.4 give 0 and ln 2, about 0.693.
    for (std::size_t k = 0; k < n; ++k) H[k] = -std::log(v[k]) - (-std::log(v[0]));
  } else {
    // Equal neighbours pass, which means no hazard accumulates between those two times; a drop or
    // a NaN in these rows is refused.
    for (std::size_t k = 1; k < n; ++k)
      if (!(v[k] >= 0) || v[k] < v[k - 1])
        throw qcore::Refusal("core.hazard.tabulated_h_must_be", {static_cast<long long>(k + 1)});
    H = v;
  }
  const double tab_end = tk.back();
  nb::setattr(obj, "_tab_end", nb::float_(tab_end));
  const bool refuse_beyond = is_text(beyond, "REFUSE");
  if (!refuse_beyond && !is_text(beyond, "EXTRAPOLATE")) refuse("core.hazard.beyond_the_data_policy", {beyond});
  nb::setattr(obj, "_beyond", nb::str(beyond));
  nb::setattr(obj, "_tab_kind", nb::str(kind));
  // Keeps the values as the caller gave them, not the derived H. Together with _tab_kind they let
  // the constructor be called again; storing H beside the kind "lam" would integrate it a second
  // time.
  nb::object copy = qb::to_pylist(v);
  nb::setattr(obj, "_tab_values", nb::module_::import_("numpy").attr("array")(copy, "dtype"_a = "float64"));

  auto law = std::make_shared<const hz::TabulatedLaw>(tk, H, refuse_beyond);
  install(obj, law, tk);

  const double T = qb::to_real(obj.attr("T_max"), "T_max");
  // Settles the domain before the gate runs. With a table ending at 10 and T_max 12, REFUSE sets
  // T_max to 10 and EXTRAPOLATE leaves 12, each adding a caution. A T_max at or inside the table's
  // end changes nothing.
  if (T > tab_end) {
    nb::object warnings = obj.attr("warnings");
    if (refuse_beyond) {
      nb::setattr(obj, "T_max", nb::float_(tab_end));
      warnings.attr("append")(qb::tx("core.hazard.t_max_lowered_to_the").attr("format")(T, tab_end));
    } else {
      warnings.attr("append")(qb::tx("core.hazard.beyond_t_g_the").attr("format")(tab_end));
    }
  }
  gate_and_derive(obj);
  return obj;
}

// Called as the constructor: its iterable inputs read once, then kept as
// read (the kind as its text, T_max as stated) with the object it built, so
// that pickling and copying call it again with them.
nb::object tabulated(nb::handle cls, nb::handle t, nb::handle values, nb::handle kind, nb::handle T_max, nb::handle beyond, nb::handle name, nb::handle unit, nb::handle provenance, nb::handle uncertainty) {
  nb::object T_stated;
  nb::object obj = tabulated_impl(cls, t, values, kind, T_max, beyond, name, unit, provenance, uncertainty, T_stated);
  nb::dict kw;
  kw["beyond"] = beyond;
  kw["name"] = name;
  kw["unit"] = unit;
  kw["provenance"] = provenance;
  kw["uncertainty"] = uncertainty;
  // Both are read back from the object as plain Python numbers, so the caller's iterables are not
  // touched again.
  nb::object table_t = obj.attr("_breaks"), table_values = obj.attr("_tab_values").attr("tolist")();
  // Passing the stated T_max rather than the object's makes a rebuilt object go through the same
  // lowering and receive the same caution. With the lowered value the T > tab_end test would be
  // false and the caution would be missing.
  remember_inputs(obj, "tabulated", nb::make_tuple(table_t, table_values, obj.attr("_tab_kind"), T_stated), kw);
  return obj;
}

// Wrapping in Python's classmethod makes the class the call was made on arrive as the first
// argument, so a call through a subclass hands that subclass to new_object.
void add_classmethod(nb::handle cls, const char* name, nb::object fn) {
  nb::object cm = nb::module_::import_("builtins").attr("classmethod")(fn);
  nb::setattr(cls, name, cm);
}

}  // namespace

// Attaches both constructors to the existing class instead of the module, so object_class() must
// be able to supply that class by the time this runs. The none() markers let None through
// nanobind's argument matching, which leaves it to the constructors' own checks to accept or
// reject it.
void register_laws(nb::module_&) {
  nb::handle cls = object_class();
  add_classmethod(cls, "piecewise",
                  nb::cpp_function(&piecewise, nb::name("piecewise"), "cls"_a, "segments"_a.none(), "T_max"_a.none(),
                                   nb::kw_only(), "name"_a.none() = "", "unit"_a.none() = "",
                                   "provenance"_a.none() = "", "uncertainty"_a.none() = nb::none(),
                                   nb::sig("def piecewise(cls, segments: collections.abc.Iterable[collections.abc.Sequence["
                                           "float | str]], T_max: float, *, name: str = '', unit: str = '', "
                                           "provenance: str = '', uncertainty: object = None) -> "
                                           "quorvel.core.hazard.HazardObject"),
                                   R"(A hazard block from contiguous constant or linear segments on [0, T_max].

The cumulative hazard is accumulated exactly, segment by segment; the
block then passes the validity gate.

Parameters
----------
segments : iterable of sequences
    In order from 0 to T_max, each ``(start, end, "constant", rate)`` or
    ``(start, end, "linear", rate_at_start, rate_at_end)``; each start
    equal to the previous end (to 1e-12), rates >= 0 per unit of time.
T_max : float
    End of the domain, equal to the last end (to 1e-12).
name, unit, provenance : str, keyword-only
    Identity fields, for display.
uncertainty : object, keyword-only
    Stored unchanged.

Returns
-------
HazardObject
    mode "piecewise", with the preview figures of the gate.

Raises
------
ValueError
    A bad T_max; a segment that does not start where the previous one
    ended, has zero length, ends before its start or at a non-finite time,
    or has a non-finite or negative rate; a last end away from T_max; a
    block refused by the validity gate.
TypeError
    segments not an iterable, a segment that is no sequence, an entry
    that is no number.
IndexError
    A segment with too few entries for its kind (named in the text).
)"));
  add_classmethod(cls, "tabulated",
                  nb::cpp_function(&tabulated, nb::name("tabulated"), "cls"_a, "t"_a.none(), "values"_a.none(),
                                   "kind"_a.none(), "T_max"_a.none(), nb::kw_only(), "beyond"_a.none() = "REFUSE",
                                   "name"_a.none() = "", "unit"_a.none() = "", "provenance"_a.none() = "",
                                   "uncertainty"_a.none() = nb::none(),
                                   nb::sig("def tabulated(cls, t: collections.abc.Iterable[float], values: "
                                           "collections.abc.Iterable[float], kind: str, T_max: float, *, beyond: str = "
                                           "'REFUSE', name: str = '', unit: str = '', provenance: str = '', "
                                           "uncertainty: object = None) -> quorvel.core.hazard.HazardObject"),
                                   R"(A hazard block from a table of hazard rates, reliabilities or cumulative hazards.

The table is turned into cumulative hazards H at its times (trapezoid
rule for rates, -ln R relative to the first row for reliabilities); the
block's H is the monotone cubic interpolant (PCHIP) through them and its
hazard rate that interpolant's derivative.

Parameters
----------
t : iterable of float
    Table times: at least 3, finite, strictly increasing, the first 0.
values : iterable of float
    One value per time.
kind : str
    "lam" (hazard rates), "R" (reliabilities) or anything else for
    cumulative hazards.
T_max : float
    End of the domain.
beyond : str, keyword-only, default "REFUSE"
    "REFUSE": the domain stops at the last table time (a longer T_max is
    lowered to it, with a caution in ``warnings``) and readings beyond it
    are refused. "EXTRAPOLATE": H continues as a straight line with the
    hazard rate at the table's end.
name, unit, provenance : str, keyword-only
    Identity fields, for display.
uncertainty : object, keyword-only
    Stored unchanged.

Returns
-------
HazardObject
    mode "tabulated", with the preview figures of the gate.

Raises
------
ValueError
    A bad T_max; columns of different lengths; fewer than 3 times or
    times not finite and strictly increasing; a first time other than 0;
    a negative rate, a reliability outside (0, 1] or increasing, a
    cumulative hazard negative or decreasing (each with its row); an
    unknown policy; a block refused by the validity gate.
)"));
}

}  // namespace hazard_bind
