// quorvel.core.brovine: the failure modes and criticality worksheet. Rows are
// read by position with Python's rules for their values (ranks must equal
// their integer part, comparisons as Python makes them, text forms as str()
// gives them); the ranking, shares, criticalities and downtime losses are
// then computed on plain numbers and the records built at the end, so a
// refusal leaves nothing behind.
#include <algorithm>
#include <cmath>
#include <optional>

#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "qcore/interrupt.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle mode_cls, result_cls;

[[noreturn]] void raise_value_error(nb::handle text) {
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

bool compare(nb::handle a, int op, nb::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// An entry that cannot be turned into a number or compared with one: an
// error without a catalogue key that names the row and the entry (a
// TypeError for a value of another type, a ValueError for a text that reads
// as no number).
[[noreturn]] void not_a_number(PyObject* type, nb::handle row_no, const char* name, nb::handle v) {
  nb::object text = nb::str("Row {}: {} must be a number, not {!r}").format(row_no, name, v);
  PyErr_SetObject(type, text.ptr());
  throw nb::python_error();
}

// v <op> bound for an entry of a row; an entry that cannot be compared with
// a number (a text, a complex number) is refused by not_a_number.
bool entry_compare(nb::handle v, int op, nb::handle bound, nb::handle row_no, const char* name) {
  if (qb::is_complex(v)) not_a_number(PyExc_TypeError, row_no, name, v);
  const int r = PyObject_RichCompareBool(v.ptr(), bound.ptr(), op);
  if (r < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    not_a_number(PyExc_TypeError, row_no, name, v);
  }
  return r == 1;
}

// float(v) of an entry that has passed its comparisons.
double as_float(nb::handle v, nb::handle row_no, const char* name) {
  const std::string what = std::string("Row ") + nb::str(row_no).c_str() + ": " + name;
  return qb::to_real(v, what.c_str());
}

// A number that is NaN or infinite (any value that float() reads as such;
// text is not a number here).
bool non_finite_number(nb::handle v) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !PyNumber_Check(v.ptr()) || qb::is_complex(v)) return false;
  const double x = PyFloat_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return !std::isfinite(x);
}

// A number that is NaN or +inf.
bool is_nan_or_plus_inf(nb::handle v) {
  if (!non_finite_number(v)) return false;
  const double x = PyFloat_AsDouble(v.ptr());
  return std::isnan(x) || x > 0.0;
}

// A positive int too large for a float (a negative one switches nothing on
// and is never converted).
bool too_large_int(nb::handle v) {
  if (!PyLong_Check(v.ptr())) return false;
  const double x = PyLong_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_GT) == 1;
  }
  return false;
}

// str(v), as Python's str() gives it.
nb::object text_form(nb::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

struct Mode {
  nb::object item, mode;
  long long s = 0, o = 0, d = 0, rpn = 0;
  bool crit = false, priced = false;
  double lam = 0, alpha = 0, beta = 0, cm = 0, events = 0, mdt = 0, loss = 0;
};

nb::object analyze_brovine(nb::handle rows, nb::handle mission, nb::handle loss_hr) {
  nb::object items = qb::stable_items(rows, "rows must be a sequence of worksheet rows");
  nb::tuple all = nb::borrow<nb::tuple>(items);
  nb::int_ zero(0);
  if (all.size() < 2) raise_value_error(qb::tx("core.brovine.an_brovine_needs_at"));
  // Numbers only (a TypeError naming the argument otherwise), judged as
  // doubles: an int beyond the floats is the infinity of its sign.
  const double t = qb::gate_real(mission, "mission");
  if (!(t > 0.0) || !std::isfinite(t)) raise_value_error(qb::tx("core.brovine.mission_time_must_be"));
  // 0 or less switches pricing off, -inf too; NaN, +inf and an int beyond
  // the floats give no price
  const double loss = qb::gate_real(loss_hr, "loss_hr");
  if (std::isnan(loss) || loss == HUGE_VAL) raise_value_error(qb::tx("core.brovine.loss_rate_must_be"));
  const bool pricing = loss > 0.0;
  const double loss_rate = pricing ? loss : 0.0;

  std::vector<Mode> modes;
  bool has_crit = false, has_loss = false;
  nb::int_ one(1), ten(10);
  // Each row is a handful of Python conversions: a worksheet of a million
  // rows takes about a second, so every loop over the rows polls Ctrl-C.
  qcore::InterruptCheck interrupt;
  for (size_t r = 0; r < all.size(); ++r) {
    interrupt.poll();
    nb::int_ row_no(static_cast<long long>(r) + 1);
    nb::object entries = qb::stable_items(all[r], "a worksheet row must be a sequence of entries");
    nb::tuple e = nb::borrow<nb::tuple>(entries);
    if (e.size() < 5) {
      PyErr_Format(PyExc_ValueError, "Row %zd: a worksheet row needs at least five entries (item, mode, S, O, D).",
                   static_cast<Py_ssize_t>(r + 1));
      throw nb::python_error();
    }
    Mode m;
    m.item = text_form(e[0]);
    m.mode = text_form(e[1]);
    const char* letters[] = {"S", "O", "D"};
    long long* ranks[] = {&m.s, &m.o, &m.d};
    for (int j = 0; j < 3; ++j) {
      nb::handle v = e[2 + j];
      auto refuse = [&] {
        raise_value_error(qb::tx("core.brovine.row_must_be_an").attr("format")(row_no, letters[j], v));
      };
      if (non_finite_number(v)) refuse();
      if (qb::is_complex(v)) not_a_number(PyExc_TypeError, row_no, letters[j], v);
      PyObject* iv = PyNumber_Long(v.ptr());
      if (!iv) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
          throw nb::python_error();
        PyObject* type = PyErr_ExceptionMatches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
        PyErr_Clear();
        not_a_number(type, row_no, letters[j], v);
      }
      nb::object whole = nb::steal(iv);
      if (compare(whole, Py_NE, v) || compare(whole, Py_LT, one) || compare(whole, Py_GT, ten)) refuse();
      *ranks[j] = PyLong_AsLongLong(whole.ptr());
    }
    m.rpn = m.s * m.o * m.d;

    bool present = false;
    for (size_t j = 5; j < e.size(); ++j)
      if (!e[j].is_none()) present = true;
    if (present) {
      auto at = [&](size_t j) -> nb::object { return j < e.size() ? nb::borrow(e[j]) : nb::none(); };
      nb::object lam = at(5), alpha = at(6), beta = at(7), mdt = at(8);
      if (lam.is_none() || alpha.is_none() || beta.is_none())
        raise_value_error(qb::tx("core.brovine.row_and_must_be").attr("format")(row_no));
      const char *L = "\u03bbp", *A = "\u03b1", *B = "\u03b2";
      if (entry_compare(lam, Py_LE, zero, row_no, L) || non_finite_number(lam))
        raise_value_error(qb::tx("core.brovine.row_must_be_positive").attr("format")(row_no));
      if (entry_compare(alpha, Py_LT, zero, row_no, A) || entry_compare(alpha, Py_GT, one, row_no, A) ||
          entry_compare(beta, Py_LT, zero, row_no, B) || entry_compare(beta, Py_GT, one, row_no, B) ||
          non_finite_number(alpha) || non_finite_number(beta))
        raise_value_error(qb::tx("core.brovine.row_and_must_be.2").attr("format")(row_no));
      m.crit = true;
      m.lam = as_float(lam, row_no, L);
      m.alpha = as_float(alpha, row_no, A);
      m.beta = as_float(beta, row_no, B);
      m.cm = m.beta * m.alpha * m.lam * t;
      m.events = m.alpha * m.lam * t;
      // finite inputs whose product passes the largest float: no criticality
      if (!std::isfinite(m.cm) || !std::isfinite(m.events))
        raise_value_error(qb::tx("core.brovine.row_criticality_overflows").attr("format")(row_no));
      has_crit = true;
      if (!mdt.is_none() && pricing) {
        if (entry_compare(mdt, Py_LT, zero, row_no, "MDT") || non_finite_number(mdt))
          raise_value_error(qb::tx("core.brovine.row_mdt_must_be").attr("format")(row_no));
        m.priced = true;
        m.mdt = as_float(mdt, row_no, "MDT");
        m.loss = m.events * m.mdt * loss_rate;
        if (!std::isfinite(m.loss))
          raise_value_error(qb::tx("core.brovine.row_loss_overflows").attr("format")(row_no));
        has_loss = true;
      }
    }
    modes.push_back(std::move(m));
  }

  std::stable_sort(modes.begin(), modes.end(), [&](const Mode& a, const Mode& b) {
    interrupt.poll();
    if (a.rpn != b.rpn) return a.rpn > b.rpn;
    if (a.s != b.s) return a.s > b.s;
    return a.o > b.o;
  });
  long long total = 0;
  for (const Mode& m : modes) total += m.rpn;

  nb::dict cr, ratio;
  if (has_crit) {
    for (const Mode& m : modes) {
      interrupt.poll();
      if (!m.crit) continue;
      nb::object c = cr.contains(m.item) ? nb::object(cr[m.item]) : nb::object(nb::float_(0.0));
      nb::object a = ratio.contains(m.item) ? nb::object(ratio[m.item]) : nb::object(nb::float_(0.0));
      const double sum = nb::cast<double>(c) + m.cm;
      if (!std::isfinite(sum))
        raise_value_error(qb::tx("core.brovine.item_criticality_overflows").attr("format")(m.item));
      cr[m.item] = nb::float_(sum);
      ratio[m.item] = nb::float_(nb::cast<double>(a) + m.alpha);
    }
  }
  nb::list out_modes;
  auto opt = [](bool on, double v) -> nb::object { return on ? nb::object(nb::float_(v)) : nb::object(nb::none()); };
  for (size_t i = 0; i < modes.size(); ++i) {
    interrupt.poll();
    Mode& m = modes[i];
    // the record takes the mode's texts over: dropping the modes' own
    // references here, while they are in the cache, is what a million of
    // them cost; dropped all at the end they took a quarter of a second
    // with no look at Ctrl-C
    nb::object item = std::move(m.item), mode = std::move(m.mode);
    out_modes.append(mode_cls(item, mode, nb::int_(m.s), nb::int_(m.o), nb::int_(m.d), nb::int_(m.rpn),
                              nb::int_(static_cast<long long>(i) + 1),
                              nb::float_(static_cast<double>(m.rpn) / static_cast<double>(total)), opt(m.crit, m.lam),
                              opt(m.crit, m.alpha), opt(m.crit, m.beta), opt(m.crit, m.cm), opt(m.priced, m.mdt),
                              opt(m.crit, m.events), opt(m.priced, m.loss)));
  }

  nb::list warnings;
  for (auto [item, sum] : ratio)
    if (std::fabs(nb::cast<double>(sum) - 1.0) > 0.02)
      warnings.append(qb::tx("core.brovine.mode_ratios_sum_to").attr("format")(item, sum));
  return result_cls(out_modes, mission, nb::bool_(has_crit), nb::bool_(has_loss),
                    nb::float_(has_loss ? loss_rate : 0.0), cr, warnings);
}

constexpr const char* kModeDoc = R"(One failure mode of the worksheet.

Attributes
----------
item, mode : str
    Text forms of the row's first two entries.
s, o, d : int
    Severity, occurrence and detection ranks (1 to 10).
rpn : int
    Risk priority number s * o * d.
rank : int
    Place in the ranking (1 for the highest risk; no ties).
rpn_share : float
    rpn over the worksheet's total RPN.
lam, alpha, beta : float or None
    Failure rate per hour, mode ratio and effect probability, when the row
    carries the criticality triple.
cm : float or None
    Mode criticality beta * alpha * lam * t.
mdt : float or None
    Mean downtime per occurrence in hours, when the mode is priced.
events : float or None
    Expected occurrences in the mission, alpha * lam * t.
loss : float or None
    Expected downtime cost events * mdt * loss_hr, when the mode is priced.
)";

constexpr const char* kResultDoc = R"(Result of a failure modes and criticality worksheet.

Attributes
----------
modes : list of BrovineMode
    Every mode in rank order (RPN, then S, then O, descending; stable).
mission : float
    The mission time of the call, hours.
has_crit : bool
    At least one row carried the criticality triple.
has_loss : bool
    At least one mode was priced.
loss_hr : float
    The call's downtime cost per hour when a mode was priced, else 0.0.
cr_by_item : dict
    Item criticality (sum of cm over the item's modes with criticality), in
    the order items first appear in rank order.
warnings : list of str
    Items whose mode ratios do not sum to 1 within 0.02.
)";

constexpr const char* kAnalyzeSig =
    "def analyze_brovine(rows: collections.abc.Sequence[collections.abc.Sequence[typing.Any]], "
    "mission: float = 8760.0, loss_hr: float = 0.0) -> quorvel.core.brovine.BrovineResult";
constexpr const char* kAnalyzeDoc = R"(Rank a failure modes worksheet and compute criticality and downtime loss.

Each row is (item, mode, S, O, D[, lam, alpha, beta[, mdt, ...]]): ranks
are whole numbers 1 to 10; when any entry after the fifth is given the row
carries the criticality triple (lam > 0 per hour, alpha and beta from 0 to
1), and with a given mdt (hours per event) and loss_hr > 0 the mode is
priced. Modes are ranked by RPN = S * O * D, then severity, then occurrence.

Parameters
----------
rows : sequence of sequences
    The worksheet, at least two rows.
mission : float, optional
    Mission (operating) time t in hours, > 0. Default 8760.0.
loss_hr : float, optional
    Cost of one hour of downtime; 0 or less switches pricing off.

Returns
-------
BrovineResult
    The ranked modes with shares, criticalities and losses, the item
    criticalities and the mode-ratio warnings.

Raises
------
ValueError
    Fewer than two rows, a mission time that is not a finite number > 0, a
    loss_hr that is NaN or +inf (-inf switches pricing off, as any value of
    0 or less), a row shorter than five entries, or a row's rank,
    criticality triple or downtime out of range (first failing gate wins).
    Finite values whose product passes the largest float: a row's
    criticality or expected occurrences, its downtime loss, or an item's
    criticality (the sum over its modes). A rank given as text that reads
    as no number (the text names the row and the entry).
TypeError
    An entry that is not a number where one is needed (a complex number
    included; the text names the row and the entry).
)";

}  // namespace

NB_MODULE(brovine, m) {
  qb::init_module(m);
  mode_cls = qb::make_dataclass(m, "BrovineMode",
                                {{"item", qb::required()},
                                 {"mode", qb::required()},
                                 {"s", qb::required()},
                                 {"o", qb::required()},
                                 {"d", qb::required()},
                                 {"rpn", qb::dflt(0)},
                                 {"rank", qb::dflt(0)},
                                 {"rpn_share", qb::dflt(0.0)},
                                 {"lam", qb::dflt_none()},
                                 {"alpha", qb::dflt_none()},
                                 {"beta", qb::dflt_none()},
                                 {"cm", qb::dflt_none()},
                                 {"mdt", qb::dflt_none()},
                                 {"events", qb::dflt_none()},
                                 {"loss", qb::dflt_none()}})
                 .release();
  nb::setattr(mode_cls, "__doc__", nb::str(kModeDoc));
  result_cls = qb::make_dataclass(m, "BrovineResult",
                                  {{"modes", qb::list_default()},
                                   {"mission", qb::dflt(8760.0)},
                                   {"has_crit", qb::dflt(false)},
                                   {"has_loss", qb::dflt(false)},
                                   {"loss_hr", qb::dflt(0.0)},
                                   {"cr_by_item", qb::dict_default()},
                                   {"warnings", qb::list_default()}})
                   .release();
  nb::setattr(result_cls, "__doc__", nb::str(kResultDoc));
  m.def("analyze_brovine", &analyze_brovine, "rows"_a.none(), "mission"_a.none() = 8760.0, "loss_hr"_a.none() = 0.0,
        nb::sig(kAnalyzeSig), kAnalyzeDoc);
}
