// Block diagrams as the binding layer sees them: the node classes of
// quorvel.core.prumel, the compile of a caller's tree of node objects into
// the flat C++ form of qcore/diagram/tree.hpp, and the write-back of the
// standby caches that an evaluation filled. Shared by every module that
// evaluates diagrams (the diagram module defines the classes; others adopt
// them through adopt_diagram_classes).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bind/bind.hpp"
#include "qcore/diagram/standby.hpp"
#include "qcore/diagram/tree.hpp"

namespace qb {

// The classes a compile recognises. Filled by the diagram module when it is
// imported, or adopted from it by another module.
struct DiagramClasses {
  nb::handle block, series, parallel, kofn, pivot, standby, certain, truncated, table, rest, laws;
};
const DiagramClasses& diagram_classes();
void set_diagram_classes(const DiagramClasses& c);
// Takes the classes from the loaded module quorvel.core.prumel.
void adopt_diagram_classes();

// The Python object behind a `_StandbyTable`.
struct TableBox {
  std::shared_ptr<const qcore::diagram::StandbyTable> table;
};

// The Python object behind a group's `_rest` cache (`_StandbyRest`): the
// curves of its later units that the exact one-age route reads (RestCurves:
// per side, and those of a group read apart at a caller's law); never
// changed once made (a call that grows a curve leaves a new box).
struct RestBox {
  std::shared_ptr<const qcore::diagram::RestCurve> curves[qcore::diagram::RestCurves::kCount];
};

// The Python object behind a group's `_law_curves` cache (`_StandbyLaws`):
// per unit, the curves of a caller's law's values that the group's table
// and curves were built from, and the curve of its reliability that its
// Monte Carlo lives were drawn with (null for the package's own laws);
// never changed once made.
struct LawsBox {
  std::vector<std::shared_ptr<const qcore::diagram::LawCurve>> curves, lives;
};

// The Python object behind a `TruncatedLaw`: fields fixed when built.
struct TruncBox {
  nb::object base, kind, params, shape;
  double r0 = 0.0, f0 = 0.0;
};

// float(x) for a law's answer: a real number, else a TypeError naming it as
// `what` (numpy's complex numbers included, whose real part numpy would hand
// over with only a warning).
double as_float(nb::handle h, const char* what);

// Object identity -> compiled node index: an open-addressing table (one
// allocation that grows fourfold), since a compile looks up and inserts
// every object it meets.
class PtrIndex {
 public:
  // The index stored for p, or nullptr.
  int* find(const void* p) {
    if (keys_.empty()) return nullptr;
    for (std::size_t i = slot(p);; i = (i + 1) & mask_) {
      if (keys_[i] == p) return &vals_[i];
      if (!keys_[i]) return nullptr;
    }
  }
  const int* find(const void* p) const { return const_cast<PtrIndex*>(this)->find(p); }
  // Stores v for p (p not yet present); returns where it is kept.
  int* insert(const void* p, int v) {
    if ((count_ + 1) * 2 > keys_.size()) grow();
    std::size_t i = slot(p);
    while (keys_[i]) i = (i + 1) & mask_;
    keys_[i] = p;
    vals_[i] = v;
    ++count_;
    return &vals_[i];
  }

 private:
  std::size_t slot(const void* p) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull) & mask_;
  }
  void grow() {
    std::vector<const void*> keys(keys_.empty() ? 64 : keys_.size() * 4, nullptr);
    std::vector<int> vals(keys.size(), 0);
    keys_.swap(keys);
    vals_.swap(vals);
    mask_ = keys_.size() - 1;
    count_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i]) insert(keys[i], vals[i]);
  }
  std::vector<const void*> keys_;
  std::vector<int> vals_;
  std::size_t mask_ = 0, count_ = 0;
};

// One snapshot of a caller's tree, ready to evaluate.
struct Compiled {
  qcore::diagram::Tree tree;
  std::vector<nb::object> standby_nodes;  // the Python group of each compiled group
  std::vector<nb::object> standby_keys;   // what each group's caches are built from
  std::vector<nb::object> standby_units;  // each group's children as compiled
  std::vector<int> standby_slots;         // each group's node
  std::vector<Generator> generators;      // kept alive for the Monte Carlo fills
  PtrIndex index;
  std::vector<nb::object> keep;           // every object compiled, kept alive
  bool silence_quad = false;              // a table may be built

  // Index of a compiled object (-1 when it was not compiled).
  int of(nb::handle obj) const {
    const int* i = index.find(obj.ptr());
    return i ? *i : -1;
  }
};

// Compiles the tree (or law) under root. Errors of the caller's objects are
// kept in the tree and raised where evaluation reaches them; a tree whose
// standby units check_standby_units refuses is refused at once.
std::unique_ptr<Compiled> compile_diagram(nb::handle root);
// Refuses a tree (as compiled so far) in which a unit of a cold-standby group
// is not a Block (TypeError naming the group) or stands at a second place:
// twice in its group, in a second group, or anywhere else in the tree (as a
// block of a group, a pivot, a law). A unit's life starts when its group
// switches it in, so it has no state of its own that a second place could
// read; a whole group may stand at several places. Every analysis of a
// diagram compiles it with compile_diagram, which calls this; a caller that
// assembles a tree with compile_into calls it once the tree is complete.
void check_standby_units(const Compiled& c);
// Compiles one more object into c (another root); returns its index.
int compile_into(Compiled& c, nb::handle obj);
// Compiles a plain function of the age, called back as fn(t).
int compile_function(Compiled& c, nb::handle fn);
// One level of a recursive walk over a caller's tree, held for as long as
// the walk is at node: beyond kMaxWalkDepth levels, or with too little stack
// left, a walk whose path meets a node twice is refused
// ("core.prumel.diagram_contains_itself", naming that node) and any other
// raises RecursionError with the text what.
constexpr int kMaxWalkDepth = 900;
class WalkStep {
 public:
  WalkStep(nb::handle node, int depth, const char* what);
  WalkStep(const WalkStep&) = delete;
  WalkStep& operator=(const WalkStep&) = delete;
  ~WalkStep();
};
// The ages where a law's density jumps: its params "t_stop" then "gamma",
// each when present and not zero (params read through checked_params).
std::vector<double> law_kinks(nb::handle law);

// Runs f() on the compiled tree: without the GIL when nothing in it needs
// Python, with scipy's integration warnings silenced while a standby table
// may be built, and with every standby cache filled meanwhile written back to
// its Python group afterwards, also when f fails.
template <class F>
auto run_diagram(Compiled& c, F&& f) -> decltype(f());
void publish_caches(Compiled& c);

// RAII: warnings.catch_warnings() with scipy's IntegrationWarning ignored.
class QuadWarningsSilenced {
 public:
  explicit QuadWarningsSilenced(bool active);
  ~QuadWarningsSilenced();

 private:
  nb::object ctx_;
};

template <class F>
auto run_diagram(Compiled& c, F&& f) -> decltype(f()) {
  struct Publish {
    Compiled& c;
    ~Publish() {
      try {
        publish_caches(c);
      } catch (...) {
      }
    }
  } publish{c};
  QuadWarningsSilenced quiet(c.silence_quad);
  if (c.tree.needs_python()) return f();
  nb::gil_scoped_release release;
  return f();
}

}  // namespace qb
