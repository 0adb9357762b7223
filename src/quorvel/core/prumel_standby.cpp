// Cold-standby groups of quorvel.core.prumel: the group's helper methods, the
// cache reset, and the convolution table with its one step.
#include <nanobind/stl/array.h>

#include "bind/diagram.hpp"
#include "qcore/stack.hpp"
#include "bind/records.hpp"
#include "qcore/diagram/law_curve.hpp"
#include "qcore/diagram/standby.hpp"
#include "quorvel/core/prumel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace dg = qcore::diagram;

namespace {

// Entry i belongs to child i: a child without a `model` attribute gives None instead of being
// skipped. laws_of relies on this, since it counts the entries as units and turns the group down
// at a None.
nb::list unit_laws(nb::handle self) {
  nb::list laws;
  for (nb::handle child : self.attr("children")) laws.append(nb::getattr(child, "model", nb::none()));
  return laws;
}

// Gets the rate by compiling the group and reading what compilation left at the root of the tree.
// A group whose units share no rate gives None, while a failure met on the way is raised, so a
// caller can tell the two apart.
nb::object exp_rate(nb::handle self) {
  auto c = qb::compile_diagram(self);
  const dg::Node& n = c->tree.nodes[c->tree.root];
  if (n.op != dg::Op::Standby) {
    // `ext` is an index whose meaning depends on `op`: into `errors` for an Error node, into
    // `groups` for a Standby node. It must not be used before `op` is known.
    if (n.op == dg::Op::Error) std::rethrow_exception(c->tree.errors[n.ext]);
    return nb::none();
  }
  const dg::StandbyGroup& g = c->tree.groups[n.ext];
  // Tested before the rate, because falling through to the None below would report a failure as
  // "no common rate".
  if (g.exp_error) std::rethrow_exception(g.exp_error);
  if (g.exp_rate) return nb::float_(*g.exp_rate);
  return nb::none();
}

// Runs the cheap tests first and compiles the group only when they pass: four units, or a unit
// without a law, give None with no compilation. Unlike exp_rate, it raises nothing for an Error
// root; the laws are returned in that case.
nb::object laws_of(nb::handle self) {
  nb::list laws = unit_laws(self);
  // The same counts that table_init accepts, so a list returned from here has a length the table
  // can be built from.
  if (laws.size() != 2 && laws.size() != 3) return nb::none();
  for (nb::handle law : laws) {
    if (law.is_none()) return nb::none();
    // A law without `pdf` reads as None, which is not callable, so the one test below covers both
    // a missing density and one that is not a function.
    nb::object pdf = nb::getattr(law, "pdf", nb::none());
    if (PyCallable_Check(pdf.ptr()) != 1) return nb::none();
  }
  // units whose lives add up to a closed law take that route instead
  auto c = qb::compile_diagram(self);
  const dg::Node& n = c->tree.nodes[c->tree.root];
  if (n.op == dg::Op::Standby) {
    // closed_group is asked only when the group has neither a common rate nor a stored error; in
    // those two cases the laws are returned. `chain` is just the place closed_group writes to, and
    // only its yes or no is used here.
    const dg::StandbyGroup& g = c->tree.groups[n.ext];
    dg::ForcedChain chain;
    if (!g.exp_error && !g.exp_rate && c->tree.closed_group(g, chain)) return nb::none();
  }
  return laws;
}

// copy.copy of a group: its instance dict copied as the default copy would,
// without its curves (a copy or a pickle carries none).
nb::object shallow_copy(nb::handle self) {
  nb::handle cls = self.type();
  // `__new__` without `__init__` runs no constructor code; the attributes come from the dict
  // update below. They are shared, not duplicated: the copy holds the very same `children` object
  // as the original.
  nb::object out = cls.attr("__new__")(cls);
  out.attr("__dict__").attr("update")(self.attr("__dict__"));
  // Has to follow the update, which would otherwise bring the original's `_rest` back.
  nb::setattr(out, "_rest", nb::none());
  return out;
}

// Clears a node's caches, then walks down to its children; `depth` is 0 at the root and grows by
// one per level for the WalkStep check. A group reached along two paths is cleared twice, which is
// harmless because the second pass writes None over None.
void reset(nb::handle node, int depth) {
  qb::WalkStep step(node, depth, "maximum recursion depth exceeded while clearing standby caches");
  const qb::DiagramClasses& k = qb::diagram_classes();
  if (PyObject_IsInstance(node.ptr(), k.standby.ptr()) == 1) {
    nb::setattr(node, "_mc_lives", nb::none());
    nb::setattr(node, "_conv", nb::none());
    nb::setattr(node, "_rest", nb::none());
    nb::setattr(node, "_law_curves", nb::none());
  }
  // Blocks and constant terminals end the walk before `children` is looked up. A standby group
  // goes on, so groups nested among its units are cleared too.
  if (PyObject_IsInstance(node.ptr(), k.block.ptr()) == 1 || PyObject_IsInstance(node.ptr(), k.certain.ptr()) == 1)
    return;
  nb::object kids = nb::getattr(node, "children", nb::none());
  if (kids.is_none()) return;
  // `items` must stay in scope for the whole loop: `it` points into its storage.
  nb::object items = qb::stable_items(kids, "children must be a list of nodes");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** it = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) reset(it[i], depth + 1);
}

nb::list kinks_of(nb::handle model) { return qb::to_pylist(qb::law_kinks(model)); }

// Compiles the law into `c` and returns functions that look it up by index at each call. They hold
// a bare pointer to c's tree, so `c` must stay in place and outlive them. The index lets several
// laws share one tree, as in table_init.
dg::TableLaw table_law(qb::Compiled& c, nb::handle law) {
  int i = qb::compile_into(c, law);
  std::vector<double> kinks = qb::law_kinks(law);
  dg::Tree* tree = &c.tree;
  return {[tree, i](double x) { return tree->reliability(i, x); }, [tree, i](double x) { return tree->pdf(i, x); },
          kinks};
}

double standby_pair(nb::handle first, nb::handle rest, nb::handle t, nb::handle switch_r, nb::handle inner_kinks) {
  double tt = qb::to_real(t, "t"), sw = qb::to_real(switch_r, "switch_r");
  // Answers before either law is compiled, so at age 0 or below a faulty `first` or `rest` goes
  // unnoticed.
  if (tt <= 0.0) return 1.0;
  // Break points are read from `first` by table_law, but `rest` is compiled as a plain function,
  // so its break points have to come from the caller.
  std::vector<double> inner = qb::to_reals_or_empty(inner_kinks, "inner_kinks");
  qb::Compiled c;
  dg::TableLaw f = table_law(c, first);
  int r = qb::compile_function(c, rest);
  c.silence_quad = true;
  dg::Tree* tree = &c.tree;
  return qb::run_diagram(c, [&] {
    const dg::AgeFn rest_fn = [tree, r](double x) { return tree->reliability(r, x); };
    return dg::standby_pair(f, rest_fn, tt, sw, dg::step_cuts(f, rest_fn, inner));
  });
}

// `self` is raw storage until the last line. Every check and the whole computation come first, so
// an exception leaves no half-built table behind.
void table_init(qb::TableBox* self, nb::handle laws, nb::handle switch_r) {
  double sw = qb::to_real(switch_r, "switch_r");
  nb::object items = qb::stable_items(laws, "laws must be a list of two or three life laws");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  if (n != 2 && n != 3) throw qcore::ValueError("a standby table needs two or three laws");
  PyObject** it = PySequence_Fast_ITEMS(items.ptr());
  qb::Compiled c;
  std::vector<dg::TableLaw> tl;
  for (Py_ssize_t i = 0; i < n; ++i) tl.push_back(table_law(c, it[i]));
  c.silence_quad = true;
  // The table outlives `c`, which ends with this function, while the laws in `tl` point into it.
  // The finished table must therefore answer from stored numbers and never call those laws.
  auto table = qb::run_diagram(c, [&] { return std::make_shared<const dg::StandbyTable>(tl, sw); });
  new (self) qb::TableBox{table};
}

}  // namespace

namespace prumel_bind {

void reset_standby(nb::handle root) { reset(root, 0); }

// `Standby` must already be an attribute of the module when this runs, because the group's methods
// are attached to that existing class.
void register_standby(nb::module_& m) {
  nb::handle standby = m.attr("Standby");
  qb::add_method(standby, "_exp_rate", &exp_rate,
                 "The common failure rate when every unit law is exponential with one rate, else None.");
  qb::add_method(standby, "__copy__", &shallow_copy,
                 "A shallow copy: the same children, switch reliability, name and caches, but no curves "
                 "(`_rest`), which a copy builds again where an age asks them.");
  qb::add_method(standby, "_laws", &laws_of,
                 "The unit laws when the group takes the convolution route (two or three units with densities "
                 "whose lives do not add up to a closed law), else None.");
  m.def("_reset_standby", [](nb::handle root) { reset(root, 0); }, "root"_a,
        "Clear the caches of every standby group in the tree under root.");
  m.def("_kinks", &kinks_of, "model"_a, "The ages at which a law's density jumps (params t_stop, then gamma).");
  m.def("_standby_pair", &standby_pair, "first"_a, "rest"_a, "t"_a, "switch_r"_a, "inner_kinks"_a = nb::tuple(),
        "One convolution step, as a table takes it at its nodes: R1(t) + switch_r * integral_0^t f1(x) rest(t - x) dx, "
        "clamped to [0, 1].");

  // The box shares a const table, and the list properties build a new Python list at each read, so
  // changing a returned list does not alter the table.
  nb::class_<qb::TableBox> table(m, "_StandbyTable",
                                 "The reliability of a cold-standby group of two or three units, tabulated by "
                                 "numerical convolution and read through a monotone cubic.");
  table.def("__init__", &table_init, "laws"_a, "switch_r"_a, "Build the table for the laws in switching order.")
      .def("__call__", [](const qb::TableBox& t, double s) { return (*t.table)(s); }, "s"_a,
           "The group's reliability at age s (hours).")
      .def_prop_ro("h", [](const qb::TableBox& t) { return t.table->h; }, "The horizon in hours.")
      .def_prop_ro("kinks", [](const qb::TableBox& t) { return qb::to_pylist(t.table->kinks); },
                   "Sums of the laws' break points, ascending.")
      .def_prop_ro("x", [](const qb::TableBox& t) { return qb::to_pylist(t.table->x); }, "The node ages.")
      .def_prop_ro(
          "c",
          [](const qb::TableBox& t) {
            nb::list out;
            for (const auto& k : t.table->c) out.append(nb::make_tuple(k[0], k[1], k[2], k[3]));
            return out;
          },
          "Per interval, the cubic's coefficients (c0, c1, c2, c3) in powers of (s - x_i).");
  // copies and pickles carry the stored parts (and, for a table whose ages
  // end at a law's domain, that end, and where its values lack the later
  // units' tails); the laws are not needed
  table.def("__getstate__", [](const qb::TableBox& t) {
         nb::list c;
         for (const auto& k : t.table->c) c.append(nb::make_tuple(k[0], k[1], k[2], k[3]));
         nb::tuple parts = nb::make_tuple(t.table->h, qb::to_pylist(t.table->kinks), qb::to_pylist(t.table->x), c);
         // Both ends are written as soon as one is finite, which keeps their positions fixed: a
         // limit of 5000 with an infinite `whole` gives six parts, ending in 5000 and inf. With
         // both infinite the state has four parts.
         if (!std::isinf(t.table->limit) || !std::isinf(t.table->whole))
           return nb::tuple(parts + nb::make_tuple(t.table->limit, t.table->whole));
         return parts;
       })
      .def("__setstate__", [](qb::TableBox& self, nb::tuple state) {
        auto t = std::make_shared<dg::StandbyTable>();
        const std::size_t n_state = nb::len(state);
        // Four or six parts are what `__getstate__` writes; five, with `limit` alone, is read as
        // well. An end that is absent keeps the value a new StandbyTable starts with, so the
        // four-part form depends on those defaults being infinite.
        if (n_state < 4 || n_state > 6)
          throw qcore::ValueError("a standby table's state is (h, kinks, x, c), with limit and whole after them");
        if (n_state >= 5) t->limit = qb::to_real(state[4], "limit");
        if (n_state == 6) t->whole = qb::to_real(state[5], "whole");
        t->h = qb::to_real(state[0], "h");
        t->kinks = qb::to_reals(state[1], "kinks");
        t->x = qb::to_reals(state[2], "x");
        nb::object rows = qb::stable_items(state[3], "c must be a list of 4-tuples");
        Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.ptr());
        PyObject** it = PySequence_Fast_ITEMS(rows.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
          std::vector<double> k = qb::to_reals(it[i], "c");
          if (k.size() != 4) throw qcore::ValueError("c must be a list of 4-tuples");
          t->c.push_back({k[0], k[1], k[2], k[3]});
        }
        // Three node ages bound two intervals and need two cubics: 2 + 1 == 3. Adding to `c`
        // rather than subtracting from `x` avoids wrapping around below zero in unsigned
        // arithmetic.
        if (t->x.size() < 2 || t->c.size() + 1 != t->x.size())
          throw qcore::ValueError("a standby table needs one cubic per interval between its nodes");
        new (&self) qb::TableBox{t};
      });
  table.attr("N") = dg::StandbyTable::N;

  nb::class_<qb::RestBox> rest(m, "_StandbyRest",
                               "The curves of a three-unit standby group's last two units (their unreliability and "
                               "their reliability by age) that the group's reliability at one age reads, kept on "
                               "the group between calls; made by evaluation only.\n\n"
                               "A copy or a pickle of a group carries none: its curves are built again where an age "
                               "asks them.");
  // Rebuilding calls NoneType with no arguments, which returns None, the same value reset() writes
  // for a cleared cache.
  rest.def("__reduce__", [](const qb::RestBox&) { return nb::make_tuple(nb::handle(Py_None).type(), nb::tuple()); },
           "A copy or a pickle carries no curves: it is None.");

  nb::class_<qb::LawsBox> laws(m, "_StandbyLaws",
                               "The values of a standby group's caller's laws (laws it calls back) that the group's "
                               "kept table, curves and Monte Carlo lives were built from, by age; every evaluation "
                               "asks the laws again at those ages before it reads a kept result, and builds it anew "
                               "where one answers otherwise. Made by evaluation only.\n\n"
                               "A pickle carries none: the table and lives it carries are then built again.");
  laws.def("__reduce__", [](const qb::LawsBox&) { return nb::make_tuple(nb::handle(Py_None).type(), nb::tuple()); },
           "A pickle carries no curves: it is None.");
  // The copy module prefers this method to `__reduce__`, so copying keeps the box and only
  // pickling turns it into None. `_StandbyRest` has no such method, and its copies become None as
  // well.
  laws.def("__copy__", [](nb::handle self) { return nb::borrow(self); }, "The box itself (it never changes).");
  laws.def("__deepcopy__", [](nb::handle self, nb::handle) { return nb::borrow(self); }, "memo"_a,
           "The box itself (it never changes).");
}

}  // namespace prumel_bind
