// Signatures and reference docstrings of quorvel.core.gavrosk's public names.
#pragma once

namespace gavrosk_docs {

// Holds the Python-facing help texts as constants, with no logic of its own; a change here alters
// what a reader is told, not what is computed. The texts depend on each other: the optimizer's
// text promises a result whose table, frontier and optimum are design rows and whose cross-checks
// are identity rows, so a renamed field or changed rule must be followed through all of them.
// Being inline constexpr, the pointers can be included in several translation units without
// duplicate definitions. Each raw literal keeps its line breaks exactly and ends at the first
// closing parenthesis directly followed by a double quote, so that pair can't appear inside a
// text.
inline constexpr const char* design_row_class = R"(One design of the redundancy table.

Parameters
----------
vector : tuple of int
    Copy counts per variable, in the variables' creation order.
added_cost : float
    Sum over the variables of (n - 1) * cost_per_copy.
r : float
    System reliability of the design's tree at the mission time.
)";

// The quotes around the check names need no escaping in a raw literal.
inline constexpr const char* identity_row_class = R"(One cross-check of a redundancy allocation.

Parameters
----------
ident : str
    "J1", "J2", "J4" or "J5".
label : str
    The catalogue text of the check.
inside : bool
    True when the check holds.
)";

// The table order follows from the last variable running fastest: with n_max of 2 and 3 the rows
// are (1,1), (1,2), (1,3), (2,1), (2,2), (2,3), so n_designs is 2 * 3 = 6. Several fields are None
// by design, and callers must test optimum before reading it.
inline constexpr const char* result_class = R"(The answer of `optimize_redundancy`.

Parameters
----------
mode : str
    "budget" or "target".
mission : float
    The mission time, hours.
budget : float or None
    The budget as passed (checked in budget mode only).
target : float or None
    The target as passed (checked in target mode only).
variables : list of tuple
    (name, n_max, cost_per_copy) per variable, creation order.
fixed_groups : list
    A copy of the caller's fixed groups, for the report.
n_designs : int
    Number of designs, the product of the n_max.
table : list of DesignRow
    Every design, lexicographic order (the last variable fastest).
frontier : list of DesignRow
    The efficient frontier: strictly rising cost and reliability.
optimum : DesignRow or None
    The answer of the mode; None when no design is feasible.
best_reachable : DesignRow or None
    Target mode without a feasible design: the most reliable one.
tie_fired : bool
    The optimum search met two designs with equal keys: costs exactly
    equal and reliabilities equal (unreliabilities within their rounding,
    then r exactly).
greedy_path : list of tuple
    The greedy walk's steps (name, vector, added_cost, r, gain); the gain
    is the reliability gained by the step, from the unreliabilities where
    it is below 2**-20.
greedy_endpoint : DesignRow or None
    Where the greedy walk stopped.
greedy_stop : str
    Why the walk stopped.
greedy_tie_fired : bool
    The walk met an exact tie.
identities : list of IdentityRow
    The cross-checks J1, J2, J4, J5 that apply.
)";

// Adjacent literals join into one string with nothing inserted, so the space ending each of the
// first two pieces is what separates the parameters. The bare asterisk makes everything from
// budget onward keyword-only.
inline constexpr const char* optimize_sig =
    "def optimize_redundancy(root: quorvel.core.prumel.Block | quorvel.core.prumel.Series | quorvel.core.prumel.Parallel | quorvel.core.prumel.KofN | quorvel.core.prumel.Standby | quorvel.core.prumel.Pivot, mission: float, mode: str, *, budget: float | None = None, "
    "target: float | None = None, variables: collections.abc.Sequence[tuple] | None = None, "
    "fixed_groups: collections.abc.Iterable[typing.Any] | None = None) -> quorvel.core.gavrosk.RoptResult";
// Ranking on unreliability matters because doubles near 1 are coarse: unreliabilities of 1e-18 and
// 1e-20 both give r = 1.0, yet the second design fails a hundred times less often. An infinite
// cost is refused even for a single copy because (1 - 1) * inf is NaN, which would spread through
// the sum.
inline constexpr const char* optimize = R"(Allocate redundant copies of chosen blocks of a block diagram, by budget or by target.

Every design (a copy count from 1 to n_max per variable) is enumerated, up to
`CAP` designs, and priced by the design's own tree (each counted block standing
as a parallel group of its copies, as `_substitute` builds it) evaluated at
the mission time with the diagram's algebra. "budget": the most reliable
design whose added cost stays within the budget; "target": the cheapest
design reaching the target reliability. A greedy walk and cross-checks
complete the answer.

Designs are compared on their unreliability formed as such (a group's
product of its copies' unreliabilities, a life law's left tail) wherever the
reliabilities have rounded the difference away, so that designs that almost
never fail (every r rounding to 1.0 below an unreliability of 1.1e-16) are
still ranked by how rarely they fail; two designs whose unreliabilities agree
to within their rounding are compared by r exactly, as are ordinary ones.
The greedy walk's gains are differences of r down to 2**-20 and differences
of the unreliabilities below it, so tiny gains keep their digits.

Parameters
----------
root : node
    Top node of the block tree; it is never changed.
mission : float
    Mission time, hours, > 0.
mode : str
    "budget" or "target".
budget : float, optional
    Largest allowed added cost (budget mode).
target : float, optional
    Required system reliability strictly between 0 and 1 (target mode).
variables : sequence of (block, name, n_max, cost_per_copy), optional
    The variable blocks in creation order: the block object (matched by
    identity), its label, the largest copy count (an int >= 1) and the cost
    of each added copy (> 0, examined when n_max > 1; a NaN or infinite
    cost is refused whatever n_max, since 0 * cost would poison every
    design's cost).
fixed_groups : iterable, optional
    Copied into the result for the report; not read by the search.

Returns
-------
RoptResult
    The table, frontier, optimum, greedy walk and identity rows.

Raises
------
ValueError
    For a mission, budget, target, mode, n_max or cost out of range and a
    design space larger than `CAP` (catalogue texts, in that order), and an
    entry that does not unpack into four items.
TypeError
    For variables, fixed_groups or a group's children that are not
    iterable, an entry that is not a sequence, or a cost that cannot be
    summed (each text naming the entry).
)";

inline constexpr const char* substitute_sig = "def _substitute(node: object, mapping: object) -> object";
// Keys are object identities, so an equal but distinct block isn't matched and counts as 1. A
// count for a block beneath a KofN or Standby leaves that subtree as it was. The multiplication
// sign in the group name is not ASCII, so the file's encoding must be preserved.
inline constexpr const char* substitute = R"(The tree of one design: every counted block as a parallel group of its copies.

Parameters
----------
node : node
    A node of a block tree; it is not changed.
mapping : mapping
    id(block) -> copy count; a block not in it counts 1.

Returns
-------
node
    The substituted node: a block of count 1 itself; a block of count n > 1 a
    new Parallel "<name> ×n" of n copies "<name> copy k" sharing its model;
    Series, Parallel and Pivot rebuilt around substituted parts; KofN,
    Standby, constant terminals and anything else unchanged.
)";

inline constexpr const char* lex_key_sig = "def _lex_key(vec: collections.abc.Iterable[int]) -> tuple";
// Tuples compare element by element as numbers, from the left: (1, 3) sorts before (2, 1), and (2,
// 1) before (10, 1), so the first variable created weighs most.
inline constexpr const char* lex_key = R"(The design vector as a tuple, for lexicographic comparison.

Parameters
----------
vec : iterable of int
    Copy counts.

Returns
-------
tuple
    The counts in order.
)";

}  // namespace gavrosk_docs
