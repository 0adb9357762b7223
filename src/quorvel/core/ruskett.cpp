// quorvel.core.ruskett: the fault tree engine. The caller's gate and event
// tables are read once into interned C++ tables (qcore/ruskett); the walk,
// the gate probabilities, the cut sets and the importances run there. An
// entry the tables cannot hold (not a pair, a type or name that is not a
// text) keeps its Python error and raises it only when the walk reaches it,
// as the analysis reads entries in walk order.
#include <algorithm>

#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/ruskett/ruskett.hpp"

namespace nb = nanobind;
namespace rk = qcore::ruskett;
using namespace nb::literals;

namespace {

nb::handle result_cls;

// The caller's tables as C++ tables, with what refusals and results need of
// the Python side: the name objects, the items in table order, the type text
// and vote k of every gate, and the errors of entries that could not be read.
struct PyTables {
  rk::Tables t;
  std::vector<nb::object> name_obj;  // per id
  nb::list gate_items, event_items;  // (key, value) in table order
  std::vector<int> gate_item_id, event_item_id;
  std::vector<nb::object> type_obj, k_obj;  // per gate position
  std::vector<nb::object> errors;           // deferred exceptions

  // A name is a text that holds something and no NUL character (no name of
  // a diagram is empty, and a NUL ends a name in the texts that show it).
  int intern(nb::handle name) {
    const std::string text = qb::text_of(name, "name");
    if (text.empty() || text.find('\0') != std::string::npos) throw qcore::Refusal("core.ruskett.bad_name", {text});
    const int id = t.intern(text);
    if (static_cast<size_t>(id) >= name_obj.size()) name_obj.push_back(nb::borrow(name));
    return id;
  }
  nb::object name(int id) const { return name_obj[id]; }

  int keep_error(const nb::python_error& e) {
    errors.push_back(nb::borrow(e.value()));
    return static_cast<int>(errors.size()) - 1;
  }
  [[noreturn]] void raise_error(int i) const {
    PyErr_SetRaisedException(Py_NewRef(errors[i].ptr()));
    throw nb::python_error();
  }
};

[[noreturn]] void raise_value_error(nb::handle text) {
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

bool py_less(nb::handle a, nb::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::string py_type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// The items of a mapping argument; anything without items() is a TypeError
// naming the argument.
nb::list items_of(nb::handle mapping, const char* what) {
  PyObject* items = PyMapping_Items(mapping.ptr());
  if (!items) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
      throw nb::python_error();
    PyErr_Clear();
    throw qcore::TypeError(std::string(what) + " must be a mapping (a dict), not " + py_type_name(mapping));
  }
  nb::list list = nb::steal<nb::list>(items);
  // a mapping of the caller's own may give anything for an item: each must
  // be a (key, value) pair, read as a tuple
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    nb::handle item(PyList_GET_ITEM(list.ptr(), i));
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) continue;
    PyObject* pair = PySequence_Check(item.ptr()) ? PySequence_Tuple(item.ptr()) : nullptr;
    if (!pair && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    if (!pair || PyTuple_GET_SIZE(pair) != 2) {
      Py_XDECREF(pair);
      throw qcore::TypeError(std::string("the items of ") + what + " must be (key, value) pairs");
    }
    if (PyList_SetItem(list.ptr(), i, pair) < 0) throw nb::python_error();
  }
  return list;
}

// The k of a vote type: the text after its colon, ASCII digits alone
// ("vote:2", "vote:02"). Blanks, a sign, an underscore or digits of other
// scripts make no k, as they make no number in the engine's tables; such a
// type is refused with the gate's name (a ValueError, raised here).
nb::object vote_k(nb::handle gate, nb::handle type, nb::handle text) {
  const std::string t = qb::text_of(text, "vote type");
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos)
    raise_value_error(qb::tx("core.ruskett.gate_unknown_type_use").attr("format")(gate, type));
  PyObject* v = PyLong_FromUnicodeObject(text.ptr(), 10);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

long long saturated(nb::handle k) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
  if (overflow > 0) return 1LL << 62;
  if (overflow < 0) return -(1LL << 62);
  return v;
}

// Reads one gate entry: (type, children) with the type's kind and k.
void read_gate(PyTables& pt, int id, nb::handle value) {
  rk::Gate g;
  g.id = id;
  nb::object type = nb::none(), k = nb::none();
  try {
    nb::object pair = qb::stable_items(value, "a gate entry must be a pair (type, children)");
    nb::tuple tp = nb::borrow<nb::tuple>(pair);
    if (tp.size() != 2) {
      if (tp.size() > 2) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
      else PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", (Py_ssize_t)tp.size());
      throw nb::python_error();
    }
    type = tp[0];
    const std::string text = qb::text_of(type, "gate type");
    nb::object kids = qb::stable_items(tp[1], "gate children must be a sequence of names");
    for (nb::handle kid : nb::borrow<nb::tuple>(kids)) g.kids.push_back(pt.intern(kid));
    if (text == "and") {
      g.kind = rk::Kind::And;
    } else if (text == "or") {
      g.kind = rk::Kind::Or;
    } else if (text.rfind("vote", 0) == 0) {
      nb::list parts = nb::borrow<nb::list>(type.attr("split")(":"));
      // the what-if reads the integer after the first colon
      try {
        if (parts.size() < 2) {
          PyErr_SetString(PyExc_IndexError, "list index out of range");
          throw nb::python_error();
        }
        g.fix_k = saturated(vote_k(pt.name(id), type, parts[1]));
      } catch (nb::python_error& e) {
        g.fix_k_error = pt.keep_error(e);
      }
      g.kind = rk::Kind::VoteBadType;
      if (parts.size() == 2) {
        try {
          k = vote_k(pt.name(id), type, parts[1]);
          g.k = saturated(k);
          g.kind = rk::Kind::Vote;
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_ValueError)) throw;
        }
      }
    } else {
      g.kind = rk::Kind::Unknown;
    }
  } catch (nb::python_error& e) {
    g.malformed = pt.keep_error(e);
  }
  pt.type_obj.push_back(type);
  pt.k_obj.push_back(k);
  pt.t.add_gate(std::move(g));
}

// The top check comes first, then every event's probability in table order
// (a bad one refuses at once, before later entries are read), then the rest.
PyTables read_tables(nb::handle gates, nb::handle events, nb::handle top, bool refuse_now) {
  PyTables pt;
  if (!PyObject_HasAttrString(gates.ptr(), "items"))
    throw qcore::TypeError("gates must be a mapping (a dict), not " + py_type_name(gates));
  const int in = PySequence_Contains(gates.ptr(), top.ptr());
  if (in < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();  // a top the table cannot look up (unhashable)
    throw qcore::TypeError("top must be a gate name (a str), not " + py_type_name(top));
  }
  if (in == 0 && refuse_now)
    raise_value_error(qb::tx("core.ruskett.top_gate_is_not").attr("format")(top));
  pt.t.top = pt.intern(top);
  nb::float_ zero(0.0), one(1.0);
  pt.event_items = items_of(events, "events");
  for (nb::handle item : pt.event_items) {
    nb::handle name = nb::borrow<nb::tuple>(item)[0], q = nb::borrow<nb::tuple>(item)[1];
    bool ok = false;
    try {
      ok = py_less(zero, q) && py_less(q, one);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      throw qcore::TypeError("the probability of event " + nb::cast<std::string>(nb::repr(name)) +
                             " must be a real number, not " + py_type_name(q));
    }
    if (!ok && refuse_now)
      raise_value_error(qb::tx("core.ruskett.event_probability_must_be").attr("format")(name));
    const int id = pt.intern(name);
    pt.event_item_id.push_back(id);
    pt.t.add_event(id, ok ? qb::to_real(q, "event probability") : 0.0, ok);
  }
  pt.gate_items = items_of(gates, "gates");
  for (nb::handle item : pt.gate_items) {
    const int id = pt.intern(nb::borrow<nb::tuple>(item)[0]);
    pt.gate_item_id.push_back(id);
    read_gate(pt, id, nb::borrow<nb::tuple>(item)[1]);
  }
  return pt;
}

nb::object joined(const PyTables& pt, const std::vector<int>& ids) {
  nb::list names;
  for (int id : ids) names.append(pt.name(id));
  return nb::str(", ").attr("join")(names);
}

// Runs the analysis and turns its refusals into the catalogue's texts.
rk::Analysis run(const PyTables& pt, const rk::Tables& t, bool q_only, int ie_max = 0) {
  try {
    rk::Analysis a;
    {
      nb::gil_scoped_release unlocked;
      a = rk::analyze(t, q_only, ie_max);
    }
    return a;
  } catch (const rk::MalformedGate& m) {
    pt.raise_error(m.error);
  } catch (const rk::TreeRefusal& r) {
    nb::object tmpl = qb::tx(r.key);
    switch (r.shape) {
      case rk::TreeRefusal::Shape::Name:
        raise_value_error(tmpl.attr("format")(pt.name(r.ids[0])));
      case rk::TreeRefusal::Shape::NameType:
      case rk::TreeRefusal::Shape::VoteK: {
        const int gi = t.gate_of[r.ids[0]];
        // the tables of a what-if keep their gates' positions in the caller's table
        const rk::Gate& g = t.gates[gi];
        const int pos = static_cast<int>(std::find(pt.gate_item_id.begin(), pt.gate_item_id.end(), g.id) -
                                         pt.gate_item_id.begin());
        if (r.shape == rk::TreeRefusal::Shape::NameType)
          raise_value_error(tmpl.attr("format")(pt.name(r.ids[0]), pt.type_obj[pos]));
        raise_value_error(tmpl.attr("format")(pt.name(r.ids[0]), pt.k_obj[pos], nb::int_(g.kids.size())));
      }
      case rk::TreeRefusal::Shape::JoinedNames: {
        nb::object text = tmpl + joined(pt, r.ids);
        if (!r.key2.empty()) text = text + qb::tx(r.key2);
        raise_value_error(text);
      }
      case rk::TreeRefusal::Shape::Count:
        raise_value_error(tmpl.attr("format")(nb::int_(r.count)));
      case rk::TreeRefusal::Shape::Plain:
        raise_value_error(tmpl);
    }
  }
  throw std::logic_error("unreachable");
}

nb::list names_list(const PyTables& pt, const std::vector<int>& ids) {
  nb::list out;
  for (int id : ids) out.append(pt.name(id));
  return out;
}

nb::object analyze_with(nb::handle gates, nb::handle events, nb::handle top, int ie_max) {
  PyTables pt = read_tables(gates, events, top, true);
  rk::Analysis a = run(pt, pt.t, false, ie_max);

  nb::object res = result_cls(top, nb::float_(a.q_top), nb::float_(a.q_rare));
  std::vector<char> unreachable(pt.t.names.size(), 0);
  for (int id : a.unreachable) unreachable[id] = 1;
  nb::dict ev, gt, depth;
  for (size_t i = 0; i < pt.event_item_id.size(); ++i)
    if (!unreachable[pt.event_item_id[i]]) {
      nb::tuple item = nb::borrow<nb::tuple>(pt.event_items[i]);
      ev[item[0]] = item[1];
    }
  for (size_t i = 0; i < pt.gate_item_id.size(); ++i)
    if (!unreachable[pt.gate_item_id[i]]) {
      nb::tuple item = nb::borrow<nb::tuple>(pt.gate_items[i]);
      gt[item[0]] = item[1];
    }
  for (const auto& [id, d] : a.depth) depth[pt.name(id)] = nb::int_(d);
  nb::list cut_sets, fv, warnings;
  for (const auto& row : a.cut_sets) cut_sets.append(nb::make_tuple(names_list(pt, row.ids), nb::float_(row.p)));
  for (const auto& [id, v] : a.fv) fv.append(nb::make_tuple(pt.name(id), nb::float_(v)));
  if (!a.unreachable.empty())
    warnings.append(qb::tx("core.ruskett.not_reachable_from_the").attr("format")(top) + joined(pt, a.unreachable) +
                    qb::tx("core.ruskett.the_row_is_not"));
  nb::setattr(res, "cut_sets", cut_sets);
  nb::setattr(res, "fv", fv);
  nb::setattr(res, "events", ev);
  nb::setattr(res, "gates", gt);
  nb::setattr(res, "depth", depth);
  nb::setattr(res, "warnings", warnings);
  return res;
}

nb::object analyze_ruskett(nb::handle gates, nb::handle events, nb::handle top) {
  return analyze_with(gates, events, top, 0);
}

// The analysis with the importance of an event in at most ie_max cut sets by
// inclusion-exclusion over them (0: always from the tree's structure, as
// analyze_ruskett takes it), for checking one way against the other.
nb::object analyze_ie(nb::handle gates, nb::handle events, nb::handle top, nb::handle ie_max) {
  long long limit = qb::to_int(ie_max, "ie_max");
  limit = std::clamp(limit, 0LL, static_cast<long long>(rk::kMaxInclusionExclusion));
  return analyze_with(gates, events, top, static_cast<int>(limit));
}

double vote_tail_py(nb::handle qs, nb::handle k) {
  std::vector<double> v = qb::to_reals(qs, "qs");
  long long kk = qb::to_int(k, "k");
  nb::gil_scoped_release unlocked;
  return rk::vote_tail(v, kk);
}

// The what-if. A record as analyze_ruskett returned it passes the analysis's
// checks, so that every pruned tree does too: its new top probabilities come
// from one pass over the tree that recomputes, per cut set, only the gates
// above the fixed events (qcore's FixEngine), which also carries each
// fix's reduction up the gates. A record that does not pass (one the caller
// built or altered) is pruned and re-analysed cut set by cut set, so that it
// fails as that re-analysis fails; its reductions are plain differences.
nb::list single_fix(nb::handle res) {
  // a field of the record; an object without it is no result of the analysis
  auto field = [&](const char* name) -> nb::object {
    PyObject* v = PyObject_GetAttrString(res.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    throw qcore::TypeError("res must be a result of analyze_ruskett (a RuskettResult), not " + py_type_name(res));
  };
  nb::object top = field("top");
  double q_top = qb::to_real(field("q_top"), "q_top");
  nb::object rows = qb::stable_items(field("cut_sets"), "cut_sets must be a list of rows");
  PyTables pt = read_tables(field("gates"), field("events"), top, false);

  struct Row {
    nb::list names;
    std::vector<int> cut;
    double new_top = 0.0, reduction = 0.0;
  };
  std::vector<Row> out;
  constexpr const char* kRowShape = "a cut-set row must be a pair (names, probability)";
  for (nb::handle row : nb::borrow<nb::tuple>(rows)) {
    nb::tuple pair = nb::borrow<nb::tuple>(qb::stable_items(row, kRowShape));
    if (pair.size() == 0) throw qcore::TypeError(kRowShape);  // no names to read
    nb::object names = qb::stable_items(pair[0], "the names of a cut-set row must be a sequence");
    Row r;
    for (nb::handle name : nb::borrow<nb::tuple>(names)) r.cut.push_back(pt.intern(name));
    r.names = nb::steal<nb::list>(PySequence_List(names.ptr()));
    out.push_back(std::move(r));
  }
  pt.t.gate_of.resize(pt.t.names.size(), -1);
  pt.t.event_of.resize(pt.t.names.size(), -1);

  // Pruning reads the k of every vote gate of the table; one it cannot read
  // fails the first cut set, as the pruning would.
  bool readable = true;
  for (const rk::Gate& g : pt.t.gates)
    readable = readable && g.malformed < 0 && g.fix_k_error < 0;

  // Every fix recomputes the gates above its names: counted before any fix
  // is made, and refused past the cap (a deep chain with a cut set at every
  // level would cost depth times cut sets).
  auto refuse_work = [] {
    raise_value_error(qb::tx("core.ruskett.fix_too_much_work").attr("format")(nb::int_(rk::kMaxFixGates)));
  };
  bool done = false, too_much = false;
  if (readable && !out.empty()) {
    try {
      nb::gil_scoped_release unlocked;
      rk::FixEngine engine(pt.t);
      std::vector<std::vector<int>> cuts;
      cuts.reserve(out.size());
      for (const Row& r : out) cuts.push_back(r.cut);
      too_much = engine.gates_above(cuts, rk::kMaxFixGates) > rk::kMaxFixGates;
      if (!too_much) {
        // A record whose q_top the caller changed keeps the plain difference.
        const bool own_top = engine.q_top() == q_top;
        for (Row& r : out) {
          const rk::FixEngine::Fix f = engine.fix(r.cut);
          r.new_top = f.new_top;
          r.reduction = own_top ? f.reduction : q_top - f.new_top;
        }
      }
      done = true;
    } catch (const rk::TreeRefusal&) {
    } catch (const rk::MalformedGate&) {
    }
  }
  if (too_much) refuse_work();
  if (!done) {
    // A record the engine cannot take is re-analysed whole for every row.
    const double work = static_cast<double>(out.size()) * static_cast<double>(pt.t.names.size());
    if (work > static_cast<double>(rk::kMaxFixGates)) refuse_work();
    qcore::InterruptCheck interrupt(1);
    for (Row& r : out) {
      interrupt.poll();
      rk::Tables pruned;
      try {
        nb::gil_scoped_release unlocked;
        pruned = rk::prune(pt.t, r.cut);
      } catch (const rk::MalformedGate& m) {
        pt.raise_error(m.error);
      }
      if (pruned.gate_of[pruned.top] < 0) {
        // the key error of the top's look-up, with a text that says which
        nb::object text = qb::tx("core.ruskett.record_top_not_a_gate").attr("format")(top);
        PyErr_SetObject(PyExc_KeyError, text.ptr());
        throw nb::python_error();
      }
      r.new_top = 0.0;
      if (!pruned.gates[pruned.gate_of[pruned.top]].kids.empty()) r.new_top = run(pt, pruned, true).q_top;
      r.reduction = q_top - r.new_top;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return -a.reduction < -b.reduction; });
  nb::list result;
  for (auto& r : out) result.append(nb::make_tuple(r.names, nb::float_(r.new_top), nb::float_(r.reduction)));
  return result;
}

constexpr const char* kResultDoc = R"(Result of a fault tree analysis.

Attributes
----------
top : str
    The top gate's name.
q_top : float
    Exact probability of the top event.
q_rare : float
    Rare-event sum: the sum of the cut sets' probabilities.
cut_sets : list of (list of str, float)
    The minimal cut sets (event names ascending) with their probabilities,
    highest probability first (rounded to 12 digits; ties by the names
    joined with " · ").
fv : list of (str, float)
    Fussell-Vesely importance of every event in a cut set: the probability
    of the union of the cut sets holding it over q_top, from 0 to 1; highest
    first.
events : dict
    Copy of the event table without the rows the top does not reach.
gates : dict
    Copy of the gate table without the rows the top does not reach.
depth : dict
    Every node reached from the top with its depth (the top 0), in the order
    of first visit (depth first, children in order).
warnings : list of str
    At most one text: the rows the top does not reach.
)";

constexpr const char* kAnalyzeSig =
    "def analyze_ruskett(gates: collections.abc.Mapping[str, tuple[str, collections.abc.Sequence[str]]], "
    "events: collections.abc.Mapping[str, float], top: str) -> quorvel.core.ruskett.RuskettResult";
constexpr const char* kAnalyzeDoc = R"(Analyse a fault tree: top probability, minimal cut sets and importance.

The tree must be proper: every basic event occurs once. Gate probabilities
are exact (AND: the product; OR: 1 - prod(1 - q) through log1p and a
correctly rounded sum; vote:k: the Poisson-binomial tail), and the cut sets
are built gate by gate (minimal without absorption in a proper tree).

Parameters
----------
gates : mapping
    Gate name -> (type, children): type "and", "or" or "vote:k" (at least k
    of the inputs; k written in ASCII digits alone, no blanks, sign or
    underscore); children a sequence of gate or event names, in order.
    Every name is a text that is not empty and holds no NUL character.
events : mapping
    Basic event name -> probability, strictly between 0 and 1.
top : str
    The top gate's name.

Returns
-------
RuskettResult
    The top probability, cut sets, rare-event sum, importances, depths and
    a warning about rows the top does not reach (they are left out).

Raises
------
ValueError
    The top is no gate; a probability outside (0, 1); a name that is
    empty or holds a NUL character (wherever it stands, as it is read); a
    name both a gate and an event; an undefined child, a cycle, a gate
    without inputs, an unknown type (a vote k not written in ASCII digits
    included) or a vote k outside 1..inputs (in walk order); an event
    reached twice; more than 100,000 cut sets, or cut sets holding more than
    10,000,000 events in all (counted before anything else is computed); a
    top probability that underflows to 0 (the importances would divide by
    it).
TypeError
    gates or events not a mapping, a top that cannot be looked up (not
    hashable), an event probability that is not a number, or an entry of
    the wrong shape (a gate entry that is not a pair, a name or type that
    is not a text).
)";

constexpr const char* kFixSig =
    "def single_fix(res: quorvel.core.ruskett.RuskettResult) -> list[tuple[list[str], float, float]]";
constexpr const char* kFixDoc = R"(What each cut set's perfect fix would do to the top probability.

For every cut set, its events are removed from the tree, gates that can no
longer occur are pruned (an AND that lost an input, a vote left with fewer
than k inputs, a gate left without inputs), and the top probability of the
pruned tree is computed again. Only the gates above the fixed events are
recomputed: the what-if costs one pass over the tree plus, for every cut
set, the gates on the paths from its events to the top. That sum is counted
before any fix is made and refused beyond 30,000,000 gates (a chain of
gates tens of thousands deep with a cut set at every level).

Parameters
----------
res : RuskettResult
    A result of analyze_ruskett (not changed).

Returns
-------
list of (list of str, float, float)
    One row per cut set: its names, the new top probability and the
    reduction q_top - new_top; largest reduction first (ties keep the
    cut-set order). The reduction is the probability that the top event
    occurs and would not with the cut set fixed, carried up the gates by
    itself rather than taken as a difference, so that a fix worth 1e-18
    beside a top of 0.1 keeps its digits.

Raises
------
ValueError
    The fixes would recompute more than 30,000,000 gates in all (for a
    record altered after analyze_ruskett returned it, which is re-analysed
    whole for each of its rows: more than that many rows times names).
ValueError, KeyError
    Only for a record that was altered after analyze_ruskett returned it:
    the re-analysis's refusals, or a top that is not a gate.
TypeError
    res lacks the fields of a RuskettResult.
)";

}  // namespace

NB_MODULE(ruskett, m) {
  qb::init_module(m);
  result_cls = qb::make_dataclass(m, "RuskettResult",
                                  {{"top", qb::required()},
                                   {"q_top", qb::required()},
                                   {"q_rare", qb::required()},
                                   {"cut_sets", qb::list_default()},
                                   {"fv", qb::list_default()},
                                   {"events", qb::dict_default()},
                                   {"gates", qb::dict_default()},
                                   {"depth", qb::dict_default()},
                                   {"warnings", qb::list_default()}})
                   .release();
  nb::setattr(result_cls, "__doc__", nb::str(kResultDoc));
  m.def("analyze_ruskett", &analyze_ruskett, "gates"_a.none(), "events"_a.none(), "top"_a.none(),
        nb::sig(kAnalyzeSig), kAnalyzeDoc);
  m.def("single_fix", &single_fix, "res"_a.none(), nb::sig(kFixSig), kFixDoc);
  m.def("_analyze_ie", &analyze_ie, "gates"_a.none(), "events"_a.none(), "top"_a.none(), "ie_max"_a.none(),
        "analyze_ruskett with importances by inclusion-exclusion only up to ie_max cut sets per event.");
  m.def("_vote_tail", &vote_tail_py, "qs"_a.none(), "k"_a.none(),
        "Probability that at least k of independent events with probabilities qs occur.");
}
