"""Fault tree analysis and the single-fix what-if, against worked figures and
against brute-force enumeration of every state of the basic events."""
import itertools
import math
import time
from fractions import Fraction

import pytest

from quorvel.core.ruskett import RuskettResult, _analyze_ie, _vote_tail, analyze_ruskett, single_fix
from quorvel.text import tx

SMALL = ({"T": ("or", ["C", "G"]), "G": ("and", ["A", "B"])}, {"A": 0.1, "B": 0.2, "C": 0.05})
CASCADE = ({"T": ("vote:2", ["G1", "G2", "D"]), "G1": ("or", ["A", "B"]), "G2": ("and", ["C", "E"])},
           {"A": 0.1, "B": 0.2, "C": 0.3, "E": 0.4, "D": 0.05})


def test_or_over_and():
    r = analyze_ruskett(*SMALL, "T")
    assert r.q_top == pytest.approx(0.069, rel=1e-14) and r.q_rare == pytest.approx(0.07, rel=1e-14)
    assert [c for c, _ in r.cut_sets] == [["C"], ["A", "B"]]
    assert [p for _, p in r.cut_sets] == pytest.approx([0.05, 0.02], rel=1e-14)
    assert [e for e, _ in r.fv] == ["C", "A", "B"]
    assert [v for _, v in r.fv] == pytest.approx([0.05 / 0.069, 0.02 / 0.069, 0.02 / 0.069], rel=1e-14)
    assert list(r.depth.items()) == [("T", 0), ("C", 1), ("G", 1), ("A", 2), ("B", 2)]
    assert r.warnings == [] and r.events == SMALL[1] and r.gates == SMALL[0]
    rows = single_fix(r)
    assert [c for c, _, _ in rows] == [["C"], ["A", "B"]]
    assert [x for _, *x in rows] == [pytest.approx([0.02, 0.049]), pytest.approx([0.05, 0.019])]


def test_vote_two_of_three_and_a_plain_and():
    r = analyze_ruskett({"T": ("vote:2", ["A", "B", "C"])}, dict.fromkeys("ABC", 0.1), "T")
    assert r.q_top == pytest.approx(0.028, rel=1e-14)
    assert [c for c, _ in r.cut_sets] == [["A", "B"], ["A", "C"], ["B", "C"]]
    assert [v for _, v in r.fv] == pytest.approx([0.019 / 0.028] * 3, rel=1e-13)
    assert single_fix(r) == [(c, 0.0, r.q_top) for c, _ in r.cut_sets]
    r = analyze_ruskett({"T": ("and", ["A", "B"])}, {"A": 0.3, "B": 0.6}, "T")
    assert r.cut_sets == [(["A", "B"], 0.3 * 0.6)] and r.fv == [("A", 1.0), ("B", 1.0)]
    assert single_fix(r) == [(["A", "B"], 0.0, r.q_top)]


def test_cascade_of_fixes():
    r = analyze_ruskett(*CASCADE, "T")
    assert r.q_top == pytest.approx(0.05024, rel=1e-13)
    rows = single_fix(r)
    assert rows[0][:2] == (["C", "D", "E"], 0.0)
    fix = {tuple(c): new for c, new, _ in rows}
    assert fix[("B", "C", "E")] == pytest.approx(0.005, rel=1e-14)
    reductions = [red for *_, red in rows]
    assert reductions == sorted(reductions, reverse=True)
    assert r == analyze_ruskett(*CASCADE, "T")  # the record is not changed


# A ten-event tree with every gate kind, checked by enumerating all 2^10 states.
BIG_GATES = {
    "TOP": ("or", ["G1", "G2"]),
    "G1": ("and", ["E1", "V1"]),
    "V1": ("vote:2", ["E2", "E3", "G3"]),
    "G3": ("or", ["E4", "E5"]),
    "G2": ("vote:2", ["E6", "G4", "E7", "E8"]),
    "G4": ("and", ["E9", "E10"]),
}
BIG_EVENTS = {f"E{i}": q for i, q in enumerate([0.3, 0.2, 0.25, 0.1, 0.15, 0.4, 0.35, 0.05, 0.5, 0.45], 1)}


def _occurs(gates, node, state):
    if node not in gates:
        return state[node]
    kind, kids = gates[node]
    vals = [_occurs(gates, k, state) for k in kids]
    if kind == "and":
        return all(vals)
    if kind == "or":
        return any(vals)
    return sum(vals) >= int(kind.split(":")[1])


def _enumerate(gates, events, top, condition=lambda s: True, forced_off=()):
    names = list(events)
    total = Fraction(0)
    for bits in itertools.product([False, True], repeat=len(names)):
        state = dict(zip(names, bits))
        if any(state[e] for e in forced_off):
            continue
        p = Fraction(1)
        for n, b in state.items():
            # a fixed event can no longer occur: probability 0
            q = Fraction(0) if n in forced_off else Fraction(events[n])
            p *= q if b else 1 - q
        if _occurs(gates, top, state) and condition(state):
            total += p
    return total


def test_against_enumeration_of_all_states():
    r = analyze_ruskett(BIG_GATES, BIG_EVENTS, "TOP")
    exact = _enumerate(BIG_GATES, BIG_EVENTS, "TOP")
    assert r.q_top == pytest.approx(float(exact), rel=1e-14)
    cuts = [set(c) for c, _ in r.cut_sets]
    for e, fv in r.fv:
        mine = [c for c in cuts if e in c]
        union = _enumerate(BIG_GATES, BIG_EVENTS, "TOP", lambda s, mine=mine: any(all(s[x] for x in c) for c in mine))
        assert fv == pytest.approx(float(union / exact), rel=1e-12), e
    # every event lies in a cut set; cut sets are minimal and distinct
    assert sorted(e for e, _ in r.fv) == sorted(BIG_EVENTS)
    assert len({frozenset(c) for c in cuts}) == len(cuts)
    assert not any(a < b for a in cuts for b in cuts)
    for cut, new_top, red in single_fix(r):
        fixed = _enumerate(BIG_GATES, BIG_EVENTS, "TOP", forced_off=cut)
        assert new_top == pytest.approx(float(fixed), abs=1e-15)
        assert red == pytest.approx(float(exact - fixed), rel=1e-13, abs=0)


def test_importance_by_structure_equals_inclusion_exclusion():
    by_ie = _analyze_ie(BIG_GATES, BIG_EVENTS, "TOP", 20)
    by_tree = analyze_ruskett(BIG_GATES, BIG_EVENTS, "TOP")
    assert [e for e, _ in by_tree.fv] == [e for e, _ in by_ie.fv]
    for (_, a), (_, b) in zip(by_ie.fv, by_tree.fv):
        assert a == pytest.approx(b, rel=1e-12)
    r = analyze_ruskett(*CASCADE, "T")
    assert [v for _, v in _analyze_ie(*CASCADE, "T", 20).fv] == pytest.approx([v for _, v in r.fv], rel=1e-12)


def test_an_event_in_many_cut_sets_gets_its_importance_from_the_tree():
    # e in 40 cut sets {e, x_i}: 2^40 - 1 inclusion-exclusion terms would not
    # end; the union is e and (any x_i), so FV(e) = 1.
    xs = {f"x{i:02d}": 0.01 + 0.001 * i for i in range(40)}
    r = analyze_ruskett({"T": ("and", ["e", "G"]), "G": ("or", list(xs))}, {"e": 0.2, **xs}, "T")
    assert len(r.cut_sets) == 40 and r.fv[0] == ("e", pytest.approx(1.0, rel=1e-14))
    any_x = 1 - math.prod(1 - q for q in xs.values())
    assert r.q_top == pytest.approx(0.2 * any_x, rel=1e-14)


def test_too_many_cut_sets_are_refused_before_building():
    gates = {"T": ("and", [f"O{j}" for j in range(8)])}
    events = {}
    for j in range(8):
        gates[f"O{j}"] = ("or", [f"e{j}{i}" for i in range(10)])
        events.update({f"e{j}{i}": 0.01 for i in range(10)})
    with pytest.raises(ValueError) as err:
        analyze_ruskett(gates, events, "T")
    assert str(err.value) == tx("core.ruskett.too_many_cut_sets").format(100000)
    # the probability alone stays available through the what-if's re-analysis
    # of trees with fewer cut sets; 10^5 exactly is allowed
    gates5 = {k: v for k, v in gates.items() if k in ("T", "O0", "O1", "O2", "O3", "O4")}
    gates5["T"] = ("and", [f"O{j}" for j in range(5)])
    ev5 = {k: v for k, v in events.items() if int(k[1]) < 5}
    assert len(analyze_ruskett(gates5, ev5, "T").cut_sets) == 100000


def _refusal(key, *fields, join=None, key2=None):
    text = tx(key).format(*fields) if join is None else tx(key) + ", ".join(join) + (tx(key2) if key2 else "")
    return text


@pytest.mark.parametrize("gates,events,top,expected", [
    ({"T": ("or", ["A"])}, {"A": 0.1}, "X", _refusal("core.ruskett.top_gate_is_not", "X")),
    ({"T": ("or", ["A"])}, {"A": 0.0, "B": 2}, "T", _refusal("core.ruskett.event_probability_must_be", "A")),
    ({"T": ("or", ["A"])}, {"A": 0.5, "B": 1.0}, "T", _refusal("core.ruskett.event_probability_must_be", "B")),
    ({"T": ("or", ["A"])}, {"A": float("nan")}, "T", _refusal("core.ruskett.event_probability_must_be", "A")),
    ({"T": ("or", ["A"]), "B": ("or", ["A"]), "A": ("or", [])}, {"B": 0.1, "A": 0.2}, "T",
     _refusal("core.ruskett.a_name_cannot_be", join=["A", "B"])),
    ({"T": ("or", ["A", "Q"])}, {"A": 0.1}, "T", _refusal("core.ruskett.is_referenced_but_never", "Q")),
    ({"T": ("or", ["G"]), "G": ("and", ["A", "T"])}, {"A": 0.1}, "T",
     _refusal("core.ruskett.cycle_detected_through_gate", "T")),
    ({"T": ("or", ["G"]), "G": ("and", [])}, {}, "T", _refusal("core.ruskett.gate_has_no_inputs", "G")),
    ({"T": ("vote", ["A"])}, {"A": 0.1}, "T", _refusal("core.ruskett.gate_unknown_type_use", "T", "vote")),
    ({"T": ("vote:", ["A"])}, {"A": 0.1}, "T", _refusal("core.ruskett.gate_unknown_type_use", "T", "vote:")),
    ({"T": ("vote:2:1", ["A"])}, {"A": 0.1}, "T", _refusal("core.ruskett.gate_unknown_type_use", "T", "vote:2:1")),
    ({"T": ("vote:x", ["A"])}, {"A": 0.1}, "T", _refusal("core.ruskett.gate_unknown_type_use", "T", "vote:x")),
    ({"T": ("vote:0", ["A"])}, {"A": 0.1}, "T", _refusal("core.ruskett.gate_vote_needs_k", "T", 0, 1)),
    ({"T": ("vote:4", list("ABC"))}, dict.fromkeys("ABC", 0.1), "T",
     _refusal("core.ruskett.gate_vote_needs_k", "T", 4, 3)),
    ({"T": ("voting:2", ["A"])}, {"A": 0.1}, "T", _refusal("core.ruskett.gate_unknown_type", "T", "voting:2")),
    ({"T": ("AND", ["A"])}, {"A": 0.1}, "T", _refusal("core.ruskett.gate_unknown_type", "T", "AND")),
    ({"T": ("xor", ["A"])}, {"A": 0.1}, "T", _refusal("core.ruskett.gate_unknown_type", "T", "xor")),
    # a gate under two parents: the events below it are repeated
    ({"T": ("or", ["G", "H"]), "G": ("and", ["A", "B"]), "H": ("or", ["G", "C"])}, dict.fromkeys("ABC", 0.1), "T",
     _refusal("core.ruskett.repeated_basic_event_s", join=["A", "B"], key2="core.ruskett.shared_events_need_cut")),
    # the walk's refusals come before the repeated-event check
    ({"T": ("or", ["A", "A", "Z"])}, {"A": 0.1}, "T", _refusal("core.ruskett.is_referenced_but_never", "Z")),
])
def test_refusals_in_their_order(gates, events, top, expected):
    with pytest.raises(ValueError) as err:
        analyze_ruskett(gates, events, top)
    assert str(err.value) == expected


@pytest.mark.parametrize("kind,k", [
    ("votes:2", 2), ("vote:02", 2),
    # k is ASCII digits alone, as the engine's tables read numbers (Python's
    # int() takes blanks, a sign, underscores and other scripts' digits)
    ("vote: +2 ", None), ("vote: 2", None), ("vote:+2", None), ("vote:2 ", None), ("vote:0_2", None),
    ("vote:-3", None), ("vote:\u0662", None), ("vote:\uff12", None), ("vote:\u00b2", None),
])
def test_vote_k_is_written_in_ascii_digits(kind, k):
    events = dict.fromkeys("ABC", 0.1)
    if k is None:
        with pytest.raises(ValueError) as err:
            analyze_ruskett({"T": (kind, list("ABC"))}, events, "T")
        assert str(err.value) == _refusal("core.ruskett.gate_unknown_type_use", "T", kind)
    else:
        assert analyze_ruskett({"T": (kind, list("ABC"))}, events, "T").q_top == pytest.approx(0.028, rel=1e-14)


@pytest.mark.parametrize("gates,events,top,name", [
    ({"T": ("or", ["A", ""])}, {"A": 0.1, "": 0.2}, "T", ""),
    ({"T": ("or", ["A", "B\x00"])}, {"A": 0.1, "B\x00": 0.2}, "T", "B\x00"),
    ({"T": ("or", ["A", "G"]), "G\x00": ("or", ["B"])}, {"A": 0.1, "B": 0.2}, "T", "G\x00"),
    ({"T\x00": ("or", ["A"])}, {"A": 0.1}, "T\x00", "T\x00"),
    # an unreachable row's child is a name of the tables too
    ({"T": ("or", ["A"]), "U": ("or", [""])}, {"A": 0.1}, "T", ""),
])
def test_names_that_are_empty_or_hold_a_nul_are_refused(gates, events, top, name):
    with pytest.raises(ValueError) as err:
        analyze_ruskett(gates, events, top)
    assert str(err.value) == _refusal("core.ruskett.bad_name", name)


def test_the_what_if_refuses_a_vote_type_that_is_no_vote_k():
    r = analyze_ruskett({"T": ("vote:2", list("ABC"))}, dict.fromkeys("ABC", 0.1), "T")
    r.gates["T"] = ("vote:+2", list("ABC"))
    with pytest.raises(ValueError) as err:
        single_fix(r)
    assert str(err.value) == _refusal("core.ruskett.gate_unknown_type_use", "T", "vote:+2")


def test_unreachable_rows_are_warned_once_and_dropped():
    gates = {"T": ("or", ["A", "G"]), "G": ("and", ["B"]), "X": ("and", []), "W": ("nonsense", ["Q"]), "Y": 5}
    events = {"A": 0.1, "B": 0.2, "Z": 0.3, "C": 0.4}
    r = analyze_ruskett(gates, events, "T")
    names = ["C", "W", "X", "Y", "Z"]
    assert r.warnings == [tx("core.ruskett.not_reachable_from_the").format("T") + ", ".join(names)
                          + tx("core.ruskett.the_row_is_not")]
    assert list(r.gates) == ["T", "G"] and list(r.events) == ["A", "B"]
    assert set(r.depth) == {"T", "A", "G", "B"} and {e for e, _ in r.fv} == {"A", "B"}
    assert r.gates["T"] is gates["T"]  # the caller's pairs, as given


def test_entries_of_the_wrong_shape_fail_when_reached():
    with pytest.raises((TypeError, ValueError)):
        analyze_ruskett({"T": ("or", ["G"]), "G": "and"}, {}, "T")
    with pytest.raises(TypeError):
        analyze_ruskett({"T": ("or", [3])}, {}, "T")
    with pytest.raises(TypeError):
        analyze_ruskett({"T": ("or", ["A"])}, {"A": "0.1"}, "T")


def test_ranking_by_twelve_digits_then_names():
    r = analyze_ruskett({"T": ("or", ["Z", "A", "M"])}, {"Z": 0.1 + 1e-15, "A": 0.1, "M": 0.3}, "T")
    assert [c for c, _ in r.cut_sets] == [["M"], ["A"], ["Z"]]
    assert [e for e, _ in r.fv] == ["M", "A", "Z"]


def test_deep_chains_and_wide_gates():
    n = 100_000
    gates = {f"G{i}": ("or", [f"G{i + 1}"]) for i in range(n)}
    gates[f"G{n}"] = ("or", ["E"])
    r = analyze_ruskett(gates, {"E": 0.3}, "G0")
    assert r.q_top == pytest.approx(0.3, rel=1e-9) and r.depth["E"] == n + 1 and len(r.depth) == n + 2
    # a tree of shared gates: each gate twice under the next; refused in linear time
    shared = {f"S{i}": ("and", [f"S{i + 1}", f"S{i + 1}"]) for i in range(200)}
    shared["S200"] = ("or", ["E"])
    with pytest.raises(ValueError, match="Repeated"):
        analyze_ruskett(shared, {"E": 0.5}, "S0")


@pytest.mark.parametrize("qs,k", [([0.1, 0.2, 0.3, 0.4], 2), ([0.5] * 6, 4), ([0.9, 0.01], 1), ([0.2], 3)])
def test_vote_tail(qs, k):
    exact = sum(math.prod(q if b else 1 - q for q, b in zip(qs, bits))
                for bits in itertools.product([0, 1], repeat=len(qs)) if sum(bits) >= k)
    assert _vote_tail(qs, k) == pytest.approx(exact, rel=1e-14, abs=0)


def test_single_fix_of_an_altered_record():
    r = analyze_ruskett(*SMALL, "T")
    assert single_fix(RuskettResult("T", r.q_top, r.q_rare)) == []
    bad = RuskettResult("Q", r.q_top, r.q_rare, cut_sets=r.cut_sets, events=r.events, gates=r.gates)
    # the key error of the top's look-up, saying which top (once its bare key)
    with pytest.raises(KeyError) as err:
        single_fix(bad)
    assert err.value.args == (tx("core.ruskett.record_top_not_a_gate").format("Q"),)
    # a fix leaving an OR gate some children keeps it
    r = analyze_ruskett({"T": ("and", ["G", "D"]), "G": ("or", ["A", "B"])}, {"A": 0.1, "B": 0.2, "D": 0.5}, "T")
    rows = {tuple(c): new for c, new, _ in single_fix(r)}
    assert rows[("A", "D")] == 0.0 and rows[("B", "D")] == 0.0
    r = analyze_ruskett({"T": ("or", ["G", "D"]), "G": ("or", ["A", "B"])}, {"A": 0.1, "B": 0.2, "D": 0.5}, "T")
    rows = {tuple(c): new for c, new, _ in single_fix(r)}
    assert rows[("A",)] == pytest.approx(1 - 0.8 * 0.5, rel=1e-14)


# ---- the single-fix what-if against its definition, and bounded work ----

def _vote_k(kind):
    return int(kind.split(":")[1])


def _prune(res, cut):
    """The tables with one cut set fixed, pruned as the what-if defines it."""
    cut = set(cut)
    events2 = {e: q for e, q in res.events.items() if e not in cut}
    gates2 = {}
    for g, (kind, kids) in res.gates.items():
        kept = [c for c in kids if c not in cut]
        if kind == "and" and len(kept) < len(kids):
            kept = []
        elif kind.startswith("vote") and _vote_k(kind) > len(kept):
            kept = []
        gates2[g] = (kind, kept)
    changed = True
    while changed:
        changed = False
        for g, (_, kids) in list(gates2.items()):
            if kids or g == res.top:
                continue
            del gates2[g]
            for g2, (kind2, kids2) in list(gates2.items()):
                if g in kids2:
                    kept2 = [c for c in kids2 if c != g]
                    if kind2 == "and" or (kind2.startswith("vote") and _vote_k(kind2) > len(kept2)):
                        kept2 = []
                    gates2[g2] = (kind2, kept2)
                    changed = True
    return gates2, events2


def _fix_by_reanalysis(res):
    """{cut: new top} with a full analysis of every pruned tree."""
    out = {}
    for names, _ in res.cut_sets:
        gates2, events2 = _prune(res, names)
        out[tuple(names)] = analyze_ruskett(gates2, events2, res.top).q_top if gates2[res.top][1] else 0.0
    return out


# vote:1 over 31 inputs, a vote:3 under an AND, a vote:2 over a gate: 49 cut sets
WIDE_GATES = {
    "T": ("or", ["V1", "A", "W"]),
    "V1": ("vote:1", [f"p{i}" for i in range(30)] + ["O"]),
    "O": ("or", ["o1", "o2"]),
    "A": ("and", ["a1", "OV"]),
    "OV": ("vote:3", ["b1", "b2", "b3", "b4", "B5"]),
    "B5": ("and", ["c1", "c2"]),
    "W": ("vote:2", ["w1", "OW", "w3"]),
    "OW": ("or", ["x1", "x2", "x3"]),
}
WIDE_EVENTS = {name: 0.003 + 0.011 * i for i, name in enumerate(
    [f"p{i}" for i in range(30)] + ["o1", "o2", "a1", "b1", "b2", "b3", "b4", "c1", "c2", "w1", "w3",
                                     "x1", "x2", "x3"])}


@pytest.mark.parametrize("tree,exact", [((BIG_GATES, BIG_EVENTS, "TOP"), True), ((*CASCADE, "T"), True),
                                        ((*SMALL, "T"), True), ((WIDE_GATES, WIDE_EVENTS, "T"), False)])
def test_single_fix_equals_the_reanalysis_of_each_pruned_tree(tree, exact):
    # Only the gates above a fix are recomputed; the new top must be what a
    # full analysis of the pruned tree gives: the same bits where the gates
    # are recomputed as the analysis computes them (OR sums taken apart
    # exactly), to rounding for a vote:1 gate (recombined around one input).
    r = analyze_ruskett(*tree)
    rows = single_fix(r)
    ref = _fix_by_reanalysis(r)
    assert [c for c, _ in r.cut_sets] == sorted((c for c, *_ in rows), key=[c for c, _ in r.cut_sets].index)
    for cut, new_top, red in rows:
        assert new_top == (ref[tuple(cut)] if exact else pytest.approx(ref[tuple(cut)], rel=1e-13, abs=1e-17))
        # the reduction is carried up the tree, not subtracted: the same
        # number to the rounding of the difference
        assert red == pytest.approx(r.q_top - new_top, rel=1e-13, abs=4 * 2**-52 * r.q_top)
    assert [red for *_, red in rows] == sorted((red for *_, red in rows), reverse=True)


def _beside(gates, top):
    """The tree under an OR with one more event, BIG."""
    return {"TT": ("or", [top, "BIG"]), **gates}, "TT"


# Trees whose cut sets are worth 1e-12..1e-24 beside a top event of about 0.1:
# each gate kind carries the fix's reduction (AND, OR, vote:1 around one
# input, vote-k counted by occurrences, and by non-occurrences when k is near n).
SMALL_FIXES = [
    ({"G": ("and", ["A", "B"])}, {"A": 1e-9, "B": 1e-9}, "G", ["A", "B"]),
    ({"G": ("or", ["A", "B"])}, {"A": 1e-12, "B": 3e-9}, "G", ["A"]),
    ({"G": ("vote:1", ["A", "B", "C"])}, {"A": 1e-12, "B": 2e-9, "C": 0.3}, "G", ["A"]),
    ({"G": ("vote:2", ["A", "B", "C", "E"])}, dict.fromkeys("ABCE", 1e-6), "G", ["A", "B"]),
    ({"G": ("vote:3", ["G1", "G2", "G3", "G4"]), **{f"G{i}": ("or", [f"A{i}", f"X{i}"]) for i in range(1, 5)}},
     {**{f"A{i}": 1e-6 for i in range(1, 5)}, **{f"X{i}": 1e-5 for i in range(1, 5)}}, "G", ["A1", "A2", "A3"]),
    ({"G": ("and", ["O", "C"]), "O": ("or", ["A", "B"])}, {"A": 1e-12, "B": 1e-6, "C": 1e-6}, "G", ["A", "C"]),
]


@pytest.mark.parametrize("gates,events,top,cut", SMALL_FIXES)
def test_single_fix_keeps_the_digits_of_small_reductions(gates, events, top, cut):
    gates, top = _beside(gates, top)
    events = {**events, "BIG": 0.1}
    r = analyze_ruskett(gates, events, top)
    rows = {tuple(c): (new, red) for c, new, red in single_fix(r)}
    new, red = rows[tuple(sorted(cut))]
    # exact: P(top) - P(top with the cut set's events removed), in rationals
    exact = _enumerate(gates, events, top) - _enumerate(gates, events, top, forced_off=cut)
    assert 0 < float(exact) < 1e-11
    assert red == pytest.approx(float(exact), rel=1e-12, abs=0)
    assert new == pytest.approx(float(_enumerate(gates, events, top, forced_off=cut)), rel=1e-14, abs=0)


def test_single_fix_of_cut_rows_the_caller_edited():
    # Rows naming a gate, the top, an unknown name or a name twice: each is
    # fixed as the pruning reads it, so the answers still equal a re-analysis.
    r = analyze_ruskett(WIDE_GATES, WIDE_EVENTS, "T")
    r.cut_sets = [(["OW"], 0.1), (["T", "a1"], 0.1), (["nobody"], 0.1), (["w1", "w1", "x2"], 0.1), (["O", "p3"], 0.1)]
    ref = _fix_by_reanalysis(r)
    for cut, new_top, _ in single_fix(r):
        assert new_top == pytest.approx(ref[tuple(cut)], rel=1e-13, abs=1e-17), cut


def blocks_tree(blocks):
    """A top OR over blocks of six cut sets: two events, an AND pair, a vote:2 of three."""
    gates, events, top = {}, {}, []
    for b in range(blocks):
        names = [f"e{b}a", f"e{b}b", f"x{b}a", f"x{b}b", f"y{b}a", f"y{b}b", f"y{b}c"]
        gates[f"A{b}"] = ("and", names[2:4])
        gates[f"V{b}"] = ("vote:2", names[4:])
        gates[f"G{b}"] = ("or", [*names[:2], f"A{b}", f"V{b}"])
        top.append(f"G{b}")
        events.update({n: 1e-4 * (1 + (b * 7 + i) % 13) for i, n in enumerate(names)})
    gates["TOP"] = ("or", top)
    return gates, events


def test_large_trees_are_analysed_and_fixed_in_bounded_work(keyboard_interrupt_after):
    # Each of these once ran for minutes without answering Ctrl-C: the
    # what-if re-analysed the whole tree per cut set (10^4 cut sets: 50 s),
    # the vote's probability ran n^2 steps before the cut sets were counted
    # (vote:2 over 300,000 inputs: 110 s), and the importances were quadratic
    # in a cut set's length (a flat AND of 30,000 events: 98 s). The alarm is
    # a guard hundreds of times above what the work now takes.
    with keyboard_interrupt_after(20, guard=True):
        gates, events = blocks_tree(1700)
        r = analyze_ruskett(gates, events, "TOP")
        rows = single_fix(r)
        assert len(rows) == len(r.cut_sets) == 10200
        sample = RuskettResult("TOP", r.q_top, r.q_rare, cut_sets=r.cut_sets[::997], events=r.events, gates=r.gates)
        ref = _fix_by_reanalysis(sample)
        fixed = {tuple(c): new for c, new, _ in rows}
        assert all(fixed[c] == ref[c] for c in ref)

        n = 300_000
        with pytest.raises(ValueError) as err:
            analyze_ruskett({"T": ("vote:2", [f"v{i}" for i in range(n)])}, {f"v{i}": 0.001 for i in range(n)}, "T")
        assert str(err.value) == tx("core.ruskett.too_many_cut_sets").format(100000)

        n = 30_000
        r = analyze_ruskett({"T": ("and", [f"a{i}" for i in range(n)])}, {f"a{i}": 0.999 for i in range(n)}, "T")
        assert r.q_top == pytest.approx(0.999 ** n, rel=1e-10) and len(r.fv) == n
        assert all(v == pytest.approx(1.0, rel=1e-12) and v <= 1.0 for _, v in r.fv)

        # a vote:n over n inputs is an AND: one cut set, its probability the product
        n = 200_000
        names = [f"u{i}" for i in range(n)]
        r = analyze_ruskett({"T": (f"vote:{n}", names)}, dict.fromkeys(names, 0.9999), "T")
        assert r.q_top == pytest.approx(0.9999 ** n, rel=1e-9) and len(r.cut_sets) == 1
        assert single_fix(r) == [(sorted(names), 0.0, r.q_top)]


def test_cut_sets_too_long_in_all_are_refused_before_building():
    # vote:(n-1) over n events: only n cut sets, but n(n-1) names in them
    n = 5000
    names = [f"v{i}" for i in range(n)]
    with pytest.raises(ValueError) as err:
        analyze_ruskett({"T": (f"vote:{n - 1}", names)}, dict.fromkeys(names, 0.5), "T")
    assert str(err.value) == tx("core.ruskett.cut_sets_too_long").format(10_000_000)
    r = analyze_ruskett({"T": ("vote:99", names[:100])}, dict.fromkeys(names[:100], 0.5), "T")
    assert len(r.cut_sets) == 100 and r.q_top == pytest.approx(101 / 2**100, rel=1e-12)


@pytest.mark.parametrize("qs,k", [([0.3] * 40, 39), ([0.7, 0.2, 0.9, 0.5, 0.6, 0.99], 5), ([1e-5] * 12, 11)])
def test_vote_tail_near_n_counts_the_inputs_that_fail_to_occur(qs, k):
    # k near n sums over the few inputs allowed not to occur: still exact
    # for tiny tails, where 1 - P(fewer than k) would keep no digit
    exact = sum(math.prod(Fraction(q) if b else 1 - Fraction(q) for q, b in zip(qs, bits))
                for bits in itertools.product([0, 1], repeat=len(qs)) if sum(bits) >= k) if len(qs) <= 12 else None
    if exact is None:  # identical inputs: the binomial tail
        q = Fraction(qs[0])
        exact = sum(math.comb(len(qs), j) * q**j * (1 - q) ** (len(qs) - j) for j in range(k, len(qs) + 1))
    assert _vote_tail(qs, k) == pytest.approx(float(exact), rel=1e-13, abs=0)


def test_importance_never_exceeds_one():
    # e in 20 cut sets {e, x_i}: FV(e) = 1 exactly. Inclusion-exclusion over
    # the 2^20 - 1 unions read 1.000000007 (cancellation); the tree's
    # structure gives 1, and either way the value stays in [0, 1].
    xs = {f"x{i:02d}": 0.05 + 0.01 * i for i in range(20)}
    tree = ({"T": ("and", ["e", "G"]), "G": ("or", list(xs))}, {"e": 0.3, **xs}, "T")
    r = analyze_ruskett(*tree)
    assert r.fv[0] == ("e", 1.0)
    by_ie = _analyze_ie(*tree, 20)
    assert all(0.0 <= v <= 1.0 for _, v in by_ie.fv) and by_ie.fv[0][1] == pytest.approx(1.0, abs=1e-6)
    for (a, fa), (b, fb) in zip(sorted(r.fv), sorted(by_ie.fv)):
        assert a == b and fa == pytest.approx(fb, abs=1e-6)


def test_an_input_of_probability_one_under_an_or_gate():
    # 60 inputs of 0.999999 make G's probability round to exactly 1: its
    # term log1p(-1) is -inf, which the exact sum once turned into NaN.
    ev = {f"e{i}": 0.999999 for i in range(60)} | {"X": 0.5, "Y": 0.25}
    gates = {"T": ("or", ["G", "X", "Y"]), "G": ("or", [f"e{i}" for i in range(60)])}
    r = analyze_ruskett(gates, ev, "T")
    assert r.q_top == 1.0
    assert all(0.0 <= v <= 1.0 for _, v in r.fv) and dict(r.fv)["X"] == 0.5
    fixed = {tuple(c): new for c, new, _ in single_fix(r)}
    assert fixed[("X",)] == 1.0
    ref = _fix_by_reanalysis(RuskettResult("T", r.q_top, r.q_rare, cut_sets=r.cut_sets[:5], events=r.events,
                                           gates=r.gates))
    assert all(fixed[c] == ref[c] for c in ref)


def test_a_top_probability_that_underflows_is_refused():
    names = [f"a{i}" for i in range(400)]
    with pytest.raises(ValueError) as err:
        analyze_ruskett({"T": ("and", names)}, dict.fromkeys(names, 0.1), "T")
    assert str(err.value) == tx("core.ruskett.top_probability_underflows")


def test_a_long_analysis_answers_ctrl_c(keyboard_interrupt_after):
    # 10^5 cut sets of 100 events each (10^7 names): seconds of work
    gates = {"T": ("and", [f"a{i}" for i in range(95)] + [f"O{j}" for j in range(5)])}
    events = {f"a{i}": 0.9 for i in range(95)}
    for j in range(5):
        gates[f"O{j}"] = ("or", [f"o{j}{i}" for i in range(10)])
        events.update({f"o{j}{i}": 0.01 for i in range(10)})
    start = time.thread_time()
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        analyze_ruskett(gates, events, "T")
    assert time.thread_time() - start < 2.0


@pytest.mark.parametrize("n,k", [(100_000, 50_000), (100_000, 2), (100_000, 99_998), (2_000, 1_000)])
def test_a_vote_gate_is_refused_by_its_binomial_before_its_count(keyboard_interrupt_after, n, k):
    # C(n, k) cut sets at least: past the cap it refuses before the vote's
    # O(n k) count (vote:50000 over 10^5 inputs counted for 24 s first). The
    # alarm is a guard far above the work's time now.
    names = [f"v{i}" for i in range(n)]
    gates = {"T": ("or", ["x", "A"]), "A": ("and", ["y", "V"]), "V": (f"vote:{k}", names)}
    events = dict.fromkeys(names, 0.01) | {"x": 0.1, "y": 0.2}
    start = time.thread_time()
    with keyboard_interrupt_after(10), pytest.raises(ValueError) as err:
        analyze_ruskett(gates, events, "T")
    assert str(err.value) == tx("core.ruskett.too_many_cut_sets").format(100000)
    assert time.thread_time() - start < 5.0


def test_deep_chains_are_analysed_in_time_linear_in_the_tree(keyboard_interrupt_after):
    # An AND chain 50,000 deep over an OR of 100 events: 100 cut sets of
    # 50,001 events. Each level once copied its input's cut sets (depth^2 x
    # 100 / 2 names: 37 s); now it extends them in place (well under 1 s).
    # An OR chain as deep hands its cut sets up without moving them.
    depth, width = 50_000, 100
    gates = {f"G{i}": ("and", [f"e{i}", f"G{i + 1}"]) for i in range(depth)}
    gates[f"G{depth}"] = ("or", [f"o{j}" for j in range(width)])
    events = {f"e{i}": 0.9999 for i in range(depth)} | {f"o{j}": 0.01 + 0.001 * j for j in range(width)}
    chain = {f"e{i}" for i in range(depth)}
    with keyboard_interrupt_after(15, guard=True):
        r = analyze_ruskett(gates, events, "G0")
        assert len(r.cut_sets) == width
        for rank in (0, width - 1):   # highest probability first: o99 ... o0
            names, p = r.cut_sets[rank]
            assert names == sorted(names) and set(names) == chain | {f"o{width - 1 - rank}"}
            assert p == pytest.approx(0.9999 ** depth * events[f"o{width - 1 - rank}"], rel=1e-9)
        assert r.q_top == pytest.approx(0.9999 ** depth * (1 - math.prod(1 - events[f"o{j}"] for j in range(width))),
                                        rel=1e-9)
        # every fix leaves an AND without an input: the top cannot occur
        assert single_fix(r) == [(c, 0.0, r.q_top) for c, _ in r.cut_sets]

        gates = {f"G{i}": ("or", [f"G{i + 1}", f"e{i}"]) for i in range(depth)}
        gates[f"G{depth}"] = ("or", ["x", "y"])
        events = {f"e{i}": 1e-6 for i in range(depth)} | {"x": 0.5, "y": 0.25}
        r = analyze_ruskett(gates, events, "G0")
        assert [c for c, _ in r.cut_sets[:2]] == [["x"], ["y"]] and len(r.cut_sets) == depth + 2


def test_single_fix_on_a_deep_tree_is_refused_before_its_work(keyboard_interrupt_after):
    # An OR chain 90,000 deep: every fix recomputes the gates above its event,
    # 4 x 10^9 in all (247 s). The gates are counted first and refused.
    depth = 90_000
    gates = {f"G{i}": ("or", [f"e{i}", f"G{i + 1}"]) for i in range(depth)}
    gates[f"G{depth}"] = ("or", ["x", "y"])
    events = {f"e{i}": 1e-7 for i in range(depth)} | {"x": 0.5, "y": 0.25}
    refusal = tx("core.ruskett.fix_too_much_work").format(30_000_000)
    with keyboard_interrupt_after(20):
        r = analyze_ruskett(gates, events, "G0")
        start = time.thread_time()
        with pytest.raises(ValueError) as err:
            single_fix(r)
        assert str(err.value) == refusal and time.thread_time() - start < 5.0
        # The count is of the gates above each fix, not of its events'
        # depths: one cut set of a chain as deep is fixed at once.
        short = RuskettResult("G0", r.q_top, r.q_rare, cut_sets=[([f"e{i}" for i in range(depth)] + ["x"], 0.0)],
                              events=r.events, gates=r.gates)
        assert single_fix(short)[0][1] == pytest.approx(0.25, rel=1e-12)
        # A record the engine cannot take (an event reached twice) is re-analysed
        # whole for every row: counted as rows times names, refused as well.
        bad = dict(r.gates) | {"G1": ("or", ["e0", "G2"])}
        start = time.thread_time()
        with pytest.raises(ValueError) as err:
            single_fix(RuskettResult("G0", r.q_top, r.q_rare, cut_sets=r.cut_sets, events=r.events, gates=bad))
        assert str(err.value) == refusal and time.thread_time() - start < 5.0


class _OddItems(dict):
    def items(self):
        return [("a",)]


@pytest.mark.parametrize("call,text", [
    (lambda: analyze_ruskett(None, {"a": 0.5}, "T"), "gates must be a mapping (a dict), not NoneType"),
    (lambda: analyze_ruskett([("T", ("and", ["a"]))], {"a": 0.5}, "T"), "gates must be a mapping (a dict), not list"),
    (lambda: analyze_ruskett({"T": ("and", ["a"])}, [("a", 0.5)], "T"), "events must be a mapping (a dict), not list"),
    (lambda: analyze_ruskett({"T": ("and", ["a"])}, {"a": 0.5}, ["T"]), "top must be a gate name (a str), not list"),
    (lambda: analyze_ruskett({"T": ("and", ["a"])}, {"a": "0.5"}, "T"),
     "the probability of event 'a' must be a real number, not str"),
    # a mapping whose items are no pairs once crashed the interpreter
    (lambda: analyze_ruskett({"T": ("and", ["a"])}, _OddItems(a=0.5), "T"), "the items of events must be (key, value) pairs"),
    (lambda: single_fix(None), "res must be a result of analyze_ruskett (a RuskettResult), not NoneType"),
    (lambda: single_fix(RuskettResult("T", 0.5, 0.5, cut_sets=[()], gates={"T": ("and", ["a"])}, events={"a": 0.5})),
     "a cut-set row must be a pair (names, probability)"),
])
def test_arguments_of_the_wrong_type_are_type_errors_naming_them(call, text):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == text
