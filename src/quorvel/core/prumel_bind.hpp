// quorvel.core.prumel is bound from several files: the node classes and their
// algebra (prumel.cpp), the standby groups (prumel_standby.cpp) and the system
// evaluation with the diagram texts (prumel_eval.cpp), the manual block models
// (prumel_manual.cpp), graph reduction (prumel_graph.cpp) and the analysis
// cards: band, cut sets, tornado, Monte Carlo check, importance (prumel_cards.cpp).
#pragma once
#include "bind/bind.hpp"

// The type of a diagram node in signatures.
#define QV_NODE "quorvel.core.prumel.Block | quorvel.core.prumel.Series | quorvel.core.prumel.Parallel | quorvel.core.prumel.KofN | quorvel.core.prumel.Standby | quorvel.core.prumel.Pivot | quorvel.core.prumel._Certain"

namespace prumel_bind {
namespace nb = nanobind;
// What a root argument must be, as a TypeError names it (qb::record_first).
inline constexpr const char* kNode = "block diagram node (Block, Series, Parallel, KofN, Standby or Pivot)";
// Compiles obj and evaluates its reliability at t (asked for its own sake:
// Tree::point_reliability). With sampled, the standby groups that answered
// from their Monte Carlo lives are appended to it; with unresolved, those
// whose laws hold mass their densities do not account for
// (Tree::unresolved).
double reliability_of(nb::handle obj, double t, std::vector<nb::object>* sampled = nullptr,
                      std::vector<nb::object>* unresolved = nullptr);
// The same for its unreliability 1 - R(t) (qcore::diagram::Tree::unreliability).
double unreliability_of(nb::handle obj, double t, std::vector<nb::object>* sampled = nullptr,
                        std::vector<nb::object>* unresolved = nullptr);
// The standby groups of a compiled diagram whose laws hold mass their
// densities do not account for, appended to out.
void note_unresolved(const qb::Compiled& c, std::vector<nb::object>& out);
// The caution "core.prumel.standby_mass_unresolved" for each of the groups
// (each once, in order).
std::vector<nb::object> unresolved_lines(const std::vector<nb::object>& groups);
void register_standby(nb::module_& m);
void register_eval(nb::module_& m);
void register_manual(nb::module_& m);
void register_graph(nb::module_& m);
// The mission time of every diagram entry point (evaluate, importance,
// mc_check, system_band, tornado): a finite number > 0 hours, else the
// refusal "core.prumel.mission_time_must_be"; a TypeError naming the argument
// (`what`) for what is not a real number.
double mission_of(nb::handle mission, const char* what);
// An age asked of a node's reliability, cdf or pdf: any number of hours
// (below 0 a node has not failed yet, +inf is the limit), but not NaN, which
// no law can place ("core.prumel.age_not_a_number").
double age_of(nb::handle t);
// ValueError with the catalogue text of key filled with the objects given.
[[noreturn]] void refuse(const char* key, std::initializer_list<nb::handle> fields);
// The life model class Durnop (its module loaded on first use).
nb::object durnop_class();
void register_cards(nb::module_& m);
// The distinct blocks under root in walk order (depth first, each once).
nb::list walk_blocks(nb::handle root);
// id(block) -> the standby group whose direct unit the block is.
nb::dict unit_groups(nb::handle root);
// Clears the two caches of every standby group under root.
void reset_standby(nb::handle root);
// a == b for two names of blocks or groups (the same object is the same
// name); a name whose comparison has no single answer (a numpy array) is a
// TypeError that says names are texts.
bool same_name(nb::handle a, nb::handle b);
// a, b = obj, with the error types of that statement (TypeError for an
// object that is no iterable, ValueError for another number of items) and
// texts that name the value as `what` (a str) and the pair it must be.
std::pair<nb::object, nb::object> unpack_pair(nb::handle obj, nb::handle what, const char* pair);
}  // namespace prumel_bind
