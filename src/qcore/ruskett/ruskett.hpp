// Fault tree analysis of proper trees (every basic event occurs once): the
// validation walk, exact gate probabilities, minimal cut sets by gate-wise
// cross-products, the rare-event sum, Fussell-Vesely importance, and the
// pruning of a tree when one cut set is fixed. Plain C++; names are UTF-8
// texts, compared byte-wise (which is code-point order).
#pragma once
#include <cstddef>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

namespace qcore::ruskett {

// Most minimal cut sets a tree may have: the list is built in memory, and a
// tree past this size has no use as a list of cut sets.
constexpr long long kMaxCutSets = 100000;
// Most event entries the cut sets may hold in all (the sum of their lengths):
// a vote:(n-1) gate over n events has only n cut sets but n(n-1) entries.
constexpr long long kMaxCutSetEntries = 10000000;
// Most gate probabilities the what-if may recompute over all its fixes (the
// gates above each cut set's events, summed over the cut sets): a fix
// recomputes every gate on the paths from its events to the top, so a deep
// tree with many cut sets costs depth times cut sets.
constexpr long long kMaxFixGates = 30000000;
// The importance of an event is the probability of the union of the cut
// sets that hold it, taken from the tree's structure in one pass over the
// tree. Inclusion-exclusion over those cut sets gives the same probability
// with 2^m - 1 terms and the rounding of their cancellation; it is kept for
// checking the two against each other, up to this many cut sets an event.
constexpr int kMaxInclusionExclusion = 20;

enum class Kind { And, Or, Vote, VoteBadType, Unknown };

struct Gate {
  int id = -1;                // name id
  int malformed = -1;         // >= 0: the entry could not be read; the binding's error number
  Kind kind = Kind::Unknown;  // parsed type
  long long k = 0;            // vote threshold (saturated to +-2^62 when the text holds more)
  long long fix_k = 0;        // the integer after the first colon, as the what-if reads it
  int fix_k_error = -1;       // >= 0: that integer could not be read; the binding's error number
  std::vector<int> kids;      // name ids in order
};

// A gate and event table, names interned to ids (one id per distinct text,
// whether a gate, an event, both, or only named as a child).
struct Tables {
  std::vector<std::string> names;          // id -> text
  std::unordered_map<std::string, int> index;
  std::vector<int> gate_of;                // id -> position in gates, or -1
  std::vector<int> event_of;               // id -> position in events, or -1
  std::vector<Gate> gates;                 // in table order
  std::vector<int> events;                 // event ids in table order
  std::vector<double> q;                   // per event position
  std::vector<char> q_ok;                  // per event position: 0 < q < 1 as the caller's values compare
  int top = -1;                            // id of the top name

  int intern(const std::string& name);
  void add_gate(Gate g);
  void add_event(int id, double q, bool ok);
};

// A refusal: the binding fills the catalogue template. kind names the shape.
struct TreeRefusal : std::exception {
  enum class Shape {
    Name,         // key formatted with names[0]
    NameType,     // key formatted with names[0] and the gate's type text (gate = names_id[0])
    VoteK,        // key formatted with the gate name, its k and its child count
    JoinedNames,  // key unformatted + names joined with ", " + key2 unformatted (key2 may be empty)
    Count,        // key formatted with one positional count
    Plain,        // key unformatted
  };
  Shape shape;
  std::string key, key2;
  std::vector<int> ids;  // name ids; for NameType and VoteK ids[0] is the gate's name id
  long long count = 0;
  const char* what() const noexcept override { return key.c_str(); }
};

// The gate entry of a name could not be read (not a pair, a type that is not
// a text, children that are not texts): the binding raises the error it
// recorded when the entry was read.
struct MalformedGate : std::exception {
  int error = -1;
  const char* what() const noexcept override { return "malformed gate"; }
};

struct CutRow {
  std::vector<int> ids;  // event ids, names ascending
  double p = 0.0;
};

struct Analysis {
  double q_top = 0.0;
  double q_rare = 0.0;
  std::vector<std::pair<int, int>> depth;  // (id, depth) in first-visit order
  std::vector<int> unreachable;            // ids of table rows the top does not reach, names ascending
  std::vector<CutRow> cut_sets;            // ranked
  std::vector<std::pair<int, double>> fv;  // ranked
};

// The whole analysis. With q_only, stops after the top probability (the
// checks, the walk and the repeated-event test all run; the cut sets are
// neither counted nor built). Otherwise the cut sets are counted before any
// other work and refused past kMaxCutSets or kMaxCutSetEntries. ie_max > 0
// takes the importance of an event in at most ie_max cut sets by
// inclusion-exclusion instead of the tree's structure. Throws TreeRefusal
// (also for a top probability that underflowed to 0, which leaves the
// importances without a value), MalformedGate and Interrupted.
Analysis analyze(const Tables& t, bool q_only, int ie_max = 0);

// Probability that at least k of the independent events occur (the
// Poisson-binomial tail), by dynamic programming over the number of
// occurrences (states 0..k, the last absorbing) or, when k is near n, over
// the number of non-occurrences (states 0..n-k): O(n * min(k, n - k + 1))
// steps, every term positive. 0.0 when k > n, 1.0 when k <= 0. Polls Ctrl-C.
double vote_tail(const std::vector<double>& qs, long long k);

// The top probability of a validated tree after each of many perfect fixes,
// recomputing only the gates above the fixed events. The constructor runs
// the analysis's checks and walk on t (throwing its refusals) and keeps the
// gate probabilities; fix gives what analyze(prune(t, cut)) would give as
// q_top (0.0 when the top gate is emptied), and the reduction q_top - new_top
// as the probability that the top event occurs in the tree and not in the
// fixed one. That probability is carried up the gates beside their new
// probabilities, in sums and products of non-negative terms only, so that a
// fix worth 1e-18 against a top of 0.1 keeps its digits instead of vanishing
// in the difference of two numbers that agree to 17.
class FixEngine {
 public:
  struct Fix {
    double new_top = 0.0;
    double reduction = 0.0;
  };
  explicit FixEngine(const Tables& t);
  ~FixEngine();
  FixEngine(const FixEngine&) = delete;
  FixEngine& operator=(const FixEngine&) = delete;
  Fix fix(const std::vector<int>& cut);
  // The top probability of the unfixed tree, as the analysis computes it.
  double q_top() const;
  // The gates that new_top recomputes at most for each of the cuts (those on
  // the paths from the cut's names to the top, each once a cut), summed over
  // the cuts; the count stops as soon as it passes cap.
  long long gates_above(const std::vector<std::vector<int>>& cuts, long long cap) const;

 private:
  struct State;
  State* s_;
};

// The tables with one cut set fixed: its events removed, AND gates that lost
// an input and vote gates left with fewer than k inputs emptied, empty gates
// other than the top deleted (with their mentions in other gates) until none
// is left. Throws MalformedGate for a vote type whose integer cannot be read.
Tables prune(const Tables& t, const std::vector<int>& cut);

// Key of the ranking: x written with 12 significant digits and read back.
double round12(double x);

}  // namespace qcore::ruskett
