// A block diagram compiled for evaluation: a flat array of nodes keyed by
// position, built afresh from the caller's tree for each call (the binding
// layer walks the Python objects once, by identity, so a node object that
// stands at several places is compiled once and referred to from each).
//
// Laws the engine knows are evaluated here without Python: a life model
// (compiled to a qcore::life::Law, whose formulas are its own reliability
// method's; a model with a parameter missing or not a number stays a
// qcore::life::Durnop, which raises that error where a formula reads it), a
// law left-truncated at age 0 and a constant terminal. Anything else
// is a Foreign object that the binding layer calls back. An error that the
// caller's objects raised while the tree was compiled is kept as an Error
// node and rethrown when, and only when, evaluation reaches that node, so
// errors surface where a recursive evaluation of the objects would raise them.
//
// A node object that stands at several places is one part with one state.
// Where two children of a group reach the same part (other than the upper
// and lower branch of a pivot, which are alternatives), the group's algebra
// would count it twice as independent: such a group conditions on the shared
// parts instead (sharing.cpp), forcing each up and down and weighting the two
// answers by its reliability.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qcore/life/durnop.hpp"
#include "qcore/diagram/law_curve.hpp"
#include "qcore/diagram/standby.hpp"
#include "qcore/life/law.hpp"

extern "C" {
struct bitgen;
}

namespace qcore::diagram {

class StandbyTable;
struct TableLaw;
// A group some of whose units are forced to constant terminals. A unit of
// constant reliability r has a life of 0 with probability 1 - r (when its
// turn comes it fails at once, and the group hands over to the next unit,
// or fails, as its switch decides) and a life without end with probability
// r (once it is switched in the group never fails). The group is then the
// chain of its other units, each followed by what becomes of the group when
// it fails, and keeps the exact routes of the group itself: one constant
// rate for every such unit (the Poisson count of their failures), gamma
// laws of one scale or exponential laws of several rates (the closed law of
// their partial sums), or densities in a group of two or three (the
// convolution, one unit fewer).
struct ForcedChain {
  ChainLink lead{0.0, 1.0, 0.0};  // before the first unit with a life law
  std::vector<int> units;         // positions of the units with life laws
  std::vector<ChainLink> links;   // what follows each one's failure
  bool exponential = false;       // every one of them of the constant rate
  double rate = 0.0;
  // the closed law of the partial sums: gamma shapes of the one scale
  // theta, or exponential rates
  enum class Sums { None, Gamma, Exponential } sums = Sums::None;
  std::vector<double> params;
  double theta = 0.0;
};

// Whether a chain's closed law answers at every one of the n ages t (the
// exponential sums give NaN beyond kMostScaled, the gamma sums never).
bool closed_reaches(const ForcedChain& chain, const double* t, std::size_t n);

// The unreliability below which a standby group's is formed as a sum of what
// fails the group rather than as 1 - R (and its reliability as 1 minus that
// sum): there 1 - R has lost more than three digits to the rounding of R
// near 1, and a convolution table's absolute accuracy (about 2e-8) is no
// longer small beside it.
constexpr double kTableQ = 1e-3;
// A reliability below which a convolution group's table has no value left
// (it reads 0 from its horizon on, where each unit's reliability has fallen
// to 1e-14, so the group's to a few times that).
constexpr double kTableTail = 1e-12;

// A law or node that only the binding layer can evaluate.
struct Foreign {
  virtual ~Foreign() = default;
  virtual double reliability(double t) = 0;
  virtual double pdf(double t) = 0;
  // The unreliability at t of a part whose reliability there is r (just
  // asked of it): 1 - r, unless the part can form its small unreliability
  // itself.
  virtual double unreliability(double /*t*/, double r) { return 1.0 - r; }
  // Whether it forms its small unreliability itself (else that is 1 - r).
  virtual bool own_left_tail() const { return false; }
};

enum class Op : std::uint8_t {
  Const,      // r
  Law,        // laws[ext]
  Life,       // lives[ext]
  Truncated,  // base a, r0 in r
  Foreign,    // foreign[ext]
  Error,      // errors[ext]
  Block,      // law a
  Series,
  Parallel,
  KofN,       // k, kids
  Pivot,      // kids = pivot, upper, lower
  Standby,    // groups[ext]
};

// A group node's children: up to four held in the node itself (pairs,
// two-of-three groups and pivots make no allocation of their own), more on
// the heap.
class Kids {
 public:
  Kids() = default;
  Kids(std::initializer_list<int> v) { assign(v.begin(), v.end()); }
  Kids(const Kids& o) { assign(o.begin(), o.end()); }
  Kids(Kids&& o) noexcept { take(o); }
  Kids& operator=(const Kids& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  Kids& operator=(Kids&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  Kids& operator=(const std::vector<int>& v) {
    assign(v.begin(), v.end());
    return *this;
  }
  Kids& operator=(std::initializer_list<int> v) {
    assign(v.begin(), v.end());
    return *this;
  }
  ~Kids() { release(); }

  template <class It>
  void assign(It first, It last) {
    const std::size_t n = static_cast<std::size_t>(std::distance(first, last));
    if (n > cap_) {
      release();
      heap_ = new int[n];
      cap_ = n;
    }
    int* d = data();
    for (std::size_t i = 0; first != last; ++first, ++i) d[i] = *first;
    size_ = n;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int* begin() { return data(); }
  int* end() { return data() + size_; }
  const int* begin() const { return data(); }
  const int* end() const { return data() + size_; }
  int& operator[](std::size_t i) { return data()[i]; }
  int operator[](std::size_t i) const { return data()[i]; }

 private:
  static constexpr std::size_t kInline = 4;
  int* data() { return heap_ ? heap_ : inline_; }
  const int* data() const { return heap_ ? heap_ : inline_; }
  void release() {
    delete[] heap_;
    heap_ = nullptr;
    cap_ = kInline;
    size_ = 0;
  }
  void take(Kids& o) {
    size_ = o.size_;
    cap_ = o.cap_;
    heap_ = o.heap_;
    if (!heap_)
      for (std::size_t i = 0; i < size_; ++i) inline_[i] = o.inline_[i];
    o.heap_ = nullptr;
    o.cap_ = kInline;
    o.size_ = 0;
  }
  int inline_[kInline] = {0, 0, 0, 0};
  int* heap_ = nullptr;
  std::size_t size_ = 0, cap_ = kInline;
};

struct Node {
  Op op = Op::Const;
  double r = 0.0;
  int a = -1;
  // laws, lives, foreign, errors, groups: the slot
  int ext = -1;
  // a group node: the shared parts it conditions on (index into Tree::conds)
  int cond = -1;
  Kids kids;
  // KofN: k (an integer, saturated at the ends of long long)
  long long k_ll = 0;
  std::string name;  // group or block name, for refusals
};

// A probability formed as a sum of weighted cases (a k-out-of-n group's
// dynamic program, a pivot's two branches, a group's cases conditioned on a
// shared part) can leave [0, 1] by the roundings of its terms: p itself when
// it lies in [0, 1], the nearer end when it lies within slack of it, and p
// itself again beyond that (a value no rounding explains, refused where a
// probability is read).
double within_unit(double p, double slack);
// The spacing of the doubles at 1, and the slack of a weighted sum of two
// cases (each term and the sum rounded once, the weights rounded from 1).
constexpr double kUlp1 = 0x1p-52;
constexpr double kWeighedSlack = 8.0 * kUlp1;

// A law's answer at age t for the block (or standby unit) named `name`:
// refused unless it is a probability, NaN included
// ("core.prumel.law_value_not_a_probability": name, value, age).
double checked_law_value(const std::string& name, double r, double t);

// A cold-standby group as compiled: the switch, the unit laws and what the
// route choice reads of them, and its caches.
struct StandbyGroup {
  std::string name;
  double switch_r = 1.0;            // NaN when not a number
  std::vector<int> laws;            // law node per unit, -1 for none
  std::vector<int> draw;            // node each unit's life is drawn from
  std::vector<std::string> unit_names;  // the units' block names, for refusals
  std::exception_ptr exp_error;     // raised by the closed-form test
  std::optional<double> exp_rate;   // the common constant rate
  bool conv = false;                // two or three units with densities
  // What the route of a group with some units forced to constants reads of
  // the others, per unit whatever route the group takes: the law's constant
  // rate when it is an exponential law (NaN otherwise) and whether it has a
  // density.
  std::vector<double> unit_rates;
  std::vector<char> unit_density;
  // Break points per unit law (read for the units with densities of a
  // group of two or three), and what reading a unit's raised.
  std::vector<std::vector<double>> kinks;
  std::vector<std::exception_ptr> unit_kinks_errors;
  std::exception_ptr kinks_error;   // the first of them, for a convolution group
  // caches: filled by evaluation; *_new says this call filled them
  std::shared_ptr<const StandbyTable> table;
  std::shared_ptr<const std::vector<double>> mc;
  bool table_new = false, mc_new = false;
  // with Monte Carlo lives drawn from a caller's law: per unit, the curve of
  // the law's reliability over every age the draws asked (null for the
  // package's own laws), by which the lives are confirmed before they are
  // read again
  std::vector<std::shared_ptr<const LawCurve>> mc_witness;
  const void* mc_confirmed = nullptr;  // the lives this call has confirmed
  // a group of three units with densities asked at one age: the curves of
  // its last two units that the exact route reads (kept on the group while
  // its laws stay; grown where an age needs a piece they lack)
  RestCurves rest;
  // Every unit law is one of the package's own life laws (compiled from its
  // kind and parameters, or such a law truncated at 0): its values are the
  // parameters the group's cache key holds, and it answers at every age.
  bool own_laws = false;
  // A caller's law (one the binding layer calls back) per unit: the curves
  // of its values (LawCurve) that every result the group keeps is built
  // from where it holds such a law (its table, the curves of its later
  // units, which a caller's law has read through them). They are kept on the
  // group with those results and confirmed once per call (LawCurve::holds)
  // before any kept result is read; where a law no longer gives the values
  // they hold, they and every result built from them are dropped. A group
  // asked at one age reads no kept result of its caller's laws: it asks them
  // at that age's own points (a law that answers a domain of ages only is
  // asked at none above the age).
  struct CallerLaw {
    std::shared_ptr<const LawCurve> kept;  // as the group held it
    std::shared_ptr<LawCurve> grown;       // this call's curves, grown where it asked more
  };
  std::vector<CallerLaw> callers;  // per unit, when the group holds a caller's law
  bool callers_checked = false;    // this call has confirmed them
  std::vector<LawCurve::Asker> askers;  // how the kept curves ask each law (this call)
  // asked at one age t (pointwise): each caller's law of a group of three
  // as curves of its values up to t, made for that age and not kept
  double point_age = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::shared_ptr<LawCurve>> point_curves;
  std::vector<LawCurve::Asker> point_askers;
  RestCurves point_rest;
  // the unit laws' medians (NaN until found), found when a small
  // unreliability of the group is first integrated from its units
  std::vector<double> medians;
  // answers given from the Monte Carlo lives (the caller may tell sampled
  // answers from exact ones)
  long long mc_answers = 0;
  // A caller's law of the group holds mass that its density does not
  // account for (an atom, a density that disagrees with its reliability):
  // the group's answers cannot be held to their stated accuracy, and the
  // caller is told so.
  bool unresolved = false;
  // generator for the Monte Carlo fill, prepared by the binding layer
  bitgen* rng = nullptr;
};

// Sets a member of the tree for the length of a scope and puts its former
// value back when the scope ends, also on error (the evaluation modes
// Tree::seeking and Tree::pointwise).
template <typename T>
class ScopedSetting {
 public:
  ScopedSetting(T& member, T value) : member_(member), was_(member) { member_ = value; }
  ~ScopedSetting() { member_ = was_; }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  T& member_;
  T was_;
};

class Tree {
 public:
  std::vector<Node> nodes;
  std::vector<life::Law> laws;
  std::deque<life::Durnop> lives;
  std::vector<std::shared_ptr<Foreign>> foreign;
  std::vector<std::exception_ptr> errors;
  std::deque<StandbyGroup> groups;
  int root = -1;
  // The level an age search is seeking (Seeking, horizon.cpp), 0 while the
  // mean life integrates the curve over octaves; 1 otherwise. Below
  // kTableTail a convolution group answers beyond its table's horizon from
  // the convolution itself: a search for a level that low finds its age, not
  // the table's edge, and the mean life keeps the mass of a heavy tail beyond
  // the horizon (units of a lognormal law of sigma 4 leave 3e-5 of their
  // mean there); the grids, for which such a reliability is 0 to their
  // accuracy, need not pay for it.
  double seeking = 1.0;
  // Set while a reliability or unreliability is asked at one age for its
  // own sake (the mission of an evaluation, a node's reliability(t), a
  // card's forced state) rather than over a grid or by a search or a
  // sampler: a convolution group then answers from its convolution
  // integrated at that age (its unreliability, and 1 minus it where it is
  // at most one half; its reliability itself beyond), which keeps the
  // relative digits of either, rather than from its table, which holds R
  // only to its absolute accuracy (some 2e-8), and it builds no table.
  bool pointwise = false;
  // Set while the mean life reads a lower bound of the root's curve: a
  // cold-standby group answers its first unit's reliability (and
  // unreliability), since the group lives at least as long as that unit.
  bool first_units = false;
  // The shared parts each conditioning group forces, descendants before
  // their ancestors, and every part that some group conditions on.
  std::vector<std::vector<int>> conds;
  std::vector<int> shared_parts;

  // Finds the parts reached along two paths that a group would multiply as
  // independent and marks the groups that must condition on them (the
  // structure as it is now; called again after it changes). A tree without
  // such sharing gets no marks and evaluates as before.
  void plan_sharing();

  // R(t) of node i, by the node's algebra.
  double reliability(int i, double t);
  double reliability(double t) { return reliability(root, t); }
  // Whether node i is one of the package's own life laws (compiled from its
  // kind and parameters, or such a law truncated at 0): one that answers at
  // every age, from the parameters it was compiled from.
  bool own_law(int i) const;
  // Whether node i is a caller's law: a law the binding layer calls back
  // (none of the package's own, no constant terminal).
  bool caller_law(int i) const;
  // The same, asked at one age for its own sake (pointwise).
  double point_reliability(int i, double t);
  double point_reliability(double t) { return point_reliability(root, t); }
  // unreliability(i, t), asked at one age for its own sake (pointwise).
  double point_unreliability(int i, double t);
  // 1 - R(t) of node i, formed from the unreliabilities wherever the algebra
  // allows: a parallel group's product of its children's, a series group's
  // -expm1 of the sum of their log-reliabilities, a k-out-of-n group's lower
  // tail, a pivot's and a conditioned group's weighted cases. A system that
  // almost never fails so keeps the digits that 1 - R would lose; a life
  // law's is its left tail (a compiled sev or logistic law left-truncated at
  // 0 its truncated left tail), a part the binding layer evaluates answers
  // its own (Foreign::unreliability), a constant's is 1 - R(t), a standby
  // group's is formed from what fails it (the Poisson tail of units of one
  // rate, the closed law of the partial sums, its convolution integrated
  // anew: at any level when asked pointwise, below kTableQ otherwise),
  // elsewhere 1 - R(t).
  double unreliability(int i, double t);
  // Birnbaum's importance of node `target` (a block) at t: the derivative of
  // the root's R with respect to the target's R, by the chain rule through
  // the algebra (series: the others' R; parallel: the others' unreliabilities;
  // k out of n: the chance that exactly k - 1 of the others work; pivot: the
  // pivot's R or Q, or R_upper - R_lower formed on the smaller side). Every
  // factor is a product of probabilities, so a small importance keeps its
  // digits where R1 - R0 (or Q0 - Q1) subtracts two numbers near the
  // system's own. NaN where the chain rule does not hold: a tree that
  // conditions on shared parts or holds a standby group.
  double birnbaum(int target, double t);
  // Birnbaum's importance at t of unit `unit` of the standby group at node
  // group_node, as R(unit perfect) - R(unit failed) of the root: the root's
  // sensitivity to the group's reliability (the chain rule above) times the
  // group's Q(unit failed) - Q(unit perfect), formed as one unreliability
  // of terms >= 0 (see the definition), so that a unit reached only after
  // others fail keeps the digits of its small importance. NaN where that
  // does not apply: shared parts, a group of the tree without an exact
  // route, a unit forced, or the group's other units without one.
  double unit_birnbaum(int group_node, std::size_t unit, double t);
  // Whether the group answers by an exact route in its current state (not
  // from its Monte Carlo lives).
  bool exact_route(const StandbyGroup& g) const;
  // Whether a caller's law of the group (as this call read it, or as the
  // curves the group keeps read it) holds mass that its density does not
  // account for: its answers then miss their stated accuracy.
  bool unresolved(const StandbyGroup& g) const;
  // The density of a law node (Life, Truncated or Foreign).
  double pdf(int i, double t);
  // A tree whose evaluation may call back into Python or rethrow a Python
  // error must keep the GIL.
  bool needs_python() const;
  // R(t[k]) of the root for k < n, node by node over blocks of ages, the
  // same doubles as reliability(t[k]) age by age; false (out unspecified)
  // when that cannot be told without going age by age: a law of the
  // caller's, a standby cache still to fill, or any error on the way (the
  // ages in turn then raise the one the first of them meets).
  bool reliability_grid(const double* t, std::size_t n, double* out);

  // A group none of whose units is forced, whose unit laws are gamma laws of
  // one scale (exponential laws among them) or exponential laws of rates
  // not all equal (the one rate is the closed form's): the chain of all its
  // units with the partial sums' closed law (false otherwise).
  bool closed_group(const StandbyGroup& g, ForcedChain& chain) const;
  // Whether the chain's units (chain.units, positions in g) have partial
  // sums of closed law; sets what forced_value reads to form them.
  bool closed_sums(const StandbyGroup& g, ForcedChain& chain) const;
  // Whether the chain's units (chain.units, not empty) have an exact route:
  // one constant rate (the Poisson count of their failures), partial sums
  // of closed law, or the convolution of a group of two or three units
  // with densities; sets what forced_value reads for it.
  bool chain_route(const StandbyGroup& g, ForcedChain& chain) const;

  int add(Node n) {
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size()) - 1;
  }

 private:
  // The recursion; floor is the stack address below which it stops.
  double eval(int i, double t, std::uintptr_t floor);
  // Node i at the m <= 256 ages t, kept in values at i * 256 (done marks
  // the nodes evaluated).
  const double* grid(int i, const double* t, std::size_t m, std::vector<double>& values, std::vector<char>& done,
                     std::uintptr_t floor);
  double standby(StandbyGroup& g, double t);
  // 1 - standby(g, t), formed as a sum of what fails the group, which keeps
  // the digits 1 - R loses: the chain of a group with forced units or a
  // closed law at any level; the convolution integrated anew at any level
  // when asked pointwise; below kTableQ otherwise (the Poisson tail, the
  // convolution).
  double standby_unreliability(StandbyGroup& g, double t);
  // The unreliability of a group of identical constant-rate units (exp_rate
  // set): the Poisson tail of what fails it, terms >= 0.
  double exponential_unreliability(const StandbyGroup& g, double t) const;
  // The units of a convolution group as the table reads them, and with
  // their unreliabilities and medians as the direct integrals read them at
  // age t (the given units only, when units is not null): a law that is not
  // asked everywhere has its median sought below t only (inf where it lies
  // beyond).
  std::vector<TableLaw> table_laws(StandbyGroup& g);
  TableLaw unit_law(StandbyGroup& g, std::size_t u);
  // Unit i's law asked as it is at every age (its reliability checked as a
  // probability, its density and its unreliability), with its break points.
  TableLaw law_asked(const StandbyGroup& g, std::size_t i);
  // The name of unit i (the group's where its units have none).
  std::string unit_name(const StandbyGroup& g, std::size_t i) const;
  // Whether node l is a caller's law that forms its small unreliability
  // itself (else that is 1 - R).
  bool own_left_tail(int l) const;
  std::vector<TableLaw> direct_laws(StandbyGroup& g, double t, const std::vector<int>* units = nullptr);
  // Unit u's law as it is asked: its reliability (checked as a probability)
  // and density, and its unreliability given its reliability. Loose: for
  // the results the group keeps, a refused age (a law that answers a domain
  // of ages) reads as 0 where the law's reliability at a power of two below
  // it is already at most kNegligibleTail, and as no number otherwise.
  LawCurve::Asker asker(const StandbyGroup& g, std::size_t u, bool loose);
  // The curves of the group's later units that its exact route reads: kept
  // for a chain of the package's own laws; for one that holds a caller's law
  // built through the curves of its values (confirmed), and none when asked
  // at one age.
  RestCurves* chain_curves(StandbyGroup& g);
  // Of a group of three whose one caller's law is a later unit (its other
  // units the package's own): that unit (1 or 2), else 0.
  std::size_t apart_unit(const StandbyGroup& g) const;
  // A convolution group's unreliability (fails) or reliability at t,
  // integrated from its units (standby_apart for a group of three asked at
  // one age whose one caller's law is a later unit).
  double convolution_at(StandbyGroup& g, double t, bool fails);
  // Confirms, once per call, that the group's caller's laws still give the
  // values their kept curves hold (dropping those curves, and every result
  // built from them, where one does not).
  void confirm_callers(StandbyGroup& g);
  // The curves of unit u's caller's law that the kept results are built
  // from (confirmed, and this call's own copy).
  LawCurve& kept_curve(StandbyGroup& g, std::size_t u);
  // Confirms the Monte Carlo lives of a group holding a caller's law (drops
  // them where a law no longer gives the values their draws were checked
  // by), and keeps those values with lives just drawn.
  void confirm_lives(StandbyGroup& g);
  void witness_lives(StandbyGroup& g, const std::vector<double>& reach);
  // A group with some of its units, but not all, forced to constant
  // terminals, whose other units have an exact route: the chain of those
  // units and what follows each one's failure (false where they have none).
  bool forced_chain(const StandbyGroup& g, ForcedChain& chain) const;
  // That group's unreliability (fails) or reliability at t, exact; NaN where
  // the integration fails.
  double forced_value(StandbyGroup& g, const ForcedChain& chain, double t, bool fails);
  // The node's own algebra over its children's answers.
  double algebra(int i, double t, std::uintptr_t floor);
  // d R(node i) / d R(target), 0 for a node that does not hold the target.
  double sensitivity(int i, int target, double t, std::uintptr_t floor);
  // The same for unreliabilities.
  double q_eval(int i, double t, std::uintptr_t floor);
  double q_algebra(int i, double t, std::uintptr_t floor);
  // A node left-truncated at 0 over a compiled law on the whole line, which
  // forms its unreliability itself (formula::truncated_cdf).
  bool truncated_line_law(const Node& n) const;
  // A group that conditions on shared parts: the parts from j on forced in
  // turn, each answer weighted by the part's reliability (Q: the group's
  // unreliability, each case weighted by the part's unreliability and its
  // complement).
  template <bool Q>
  double conditioned(int i, std::size_t j, double t, std::uintptr_t floor);
  // Parts being branched on at once (nested groups included).
  int branching_ = 0;
  friend struct ForcedPart;
};

// The most shared parts that are branched on at once: 2**kMaxShared
// evaluations of a group per age at worst.
constexpr int kMaxShared = 10;

// The drawing of a life by inversion (the engine's one quantile route): the
// age at which R falls to 1 - u (held within [1e-12, 1 - 1e-12]), by doubling
// an upper bound from 1 h (to 2^40 h) and 80 halvings. R is asked only at ages
// above 0. With settle set (for a law that is a pure function evaluated
// without Python), the halvings stop once the midpoint reaches an end of the
// bracket: every later step would keep the bracket as it is, so the answer is
// the same.
//
// A law still above the target at 2^40 h lives longer than that: the bound
// then grows by 2^1, 2^2, 2^4, ... at a time (at most ten more questions to
// the top of the doubles), and the halvings that only bring it down towards
// the crossing do not count among the 80. A law above the target at every
// age a double holds never fails at that level: its life is inf.
constexpr double kLifeCeiling = 1e12;  // the doubling bound's last step: 2^40 h

// (lo + hi) / 2 for 0 <= lo <= hi, without overflow at the top of the
// doubles (the same double below it).
inline double midpoint(double lo, double hi) { return hi > 0x1p1022 ? lo / 2 + hi / 2 : (lo + hi) / 2; }

//
// With a bound (a law asked at no age above it: one that may answer only a
// domain of ages), every question above the bound is asked at the bound
// instead, and a law still above the target there gives inf (its crossing
// lies beyond); below the bound the questions and the answer are the same.
template <class R>
double inverse_life_at(R&& reliability, double target, bool settle = false,
                       double bound = std::numeric_limits<double>::infinity()) {
  if (!(bound > 0.0)) return std::numeric_limits<double>::infinity();
  double hi = std::min(1.0, bound);
  double r = reliability(hi);
  while (r > target && hi < kLifeCeiling) {
    if (hi >= bound) return std::numeric_limits<double>::infinity();
    hi = std::min(2.0 * hi, bound);
    r = reliability(hi);
  }
  for (double step = 2.0; r > target;) {
    if (hi == 0x1p1023 || hi >= bound) return std::numeric_limits<double>::infinity();
    hi = hi < 0x1p1023 / step ? hi * step : 0x1p1023;
    hi = std::min(hi, bound);
    step = step * step;
    r = reliability(hi);
  }
  double lo = 0.0;
  for (int counted = 0; counted < 80;) {
    const double mid = midpoint(lo, hi);
    const bool last = settle && (mid == lo || mid == hi);
    if (reliability(mid) > target)
      lo = mid;
    else
      hi = mid;
    if (lo > 0.0 || hi <= kLifeCeiling) ++counted;
    if (last) break;
  }
  return midpoint(lo, hi);
}

template <class R>
double inverse_life(R&& reliability, double u, bool settle = false,
                    double bound = std::numeric_limits<double>::infinity()) {
  double target = 1.0 - u;
  if (0.999999999999 < target) target = 0.999999999999;
  if (1e-12 > target) target = 1e-12;
  return inverse_life_at(reliability, target, settle, bound);
}

// The largest age inverse_life asks while it draws a life of `life` hours:
// the last upper bound of its doublings (1 h at least).
double inverse_life_reach(double life);

// A law that refuses the ages beyond its domain, whose reliability at a
// power of two inside the domain is already at most this, is read as failed
// beyond it by the results a group keeps: what lies beyond moves no reading
// of a table (some 2e-8) and no mean life (which leaves out a share below
// 1e-6 that never fails), and tables read any law as 0 from where it falls
// below this.
constexpr double kNegligibleTail = 1e-14;

// The number of cold-standby Monte Carlo lives and their seed.
constexpr int kStandbySims = 20000;
constexpr long long kStandbySeed = 20260810;

}  // namespace qcore::diagram
