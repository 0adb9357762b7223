"""Availability simulation: the gates and texts, keyed random streams, the unit
compile with stable ids, the structure function and the repair laws."""
import math
import re

import numpy as np
import pytest

import quorvel.core.oxbrin as ox
from quorvel.core.hazard import HazardObject
from quorvel.core.prumel import Block, Parallel, Series, Standby, _Certain
from quorvel.core.prumel import _inverse_life as p_inverse_life
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.tessar import TessarBlockModel
from quorvel.text import tx


def expo(rate=0.001):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def ids_by_name(mapping):
    return lambda node: mapping[node.name]


def gate_text(key, **subs):
    return ox.GATES[key].format(**subs)


def refused_gate(key, **subs):
    return pytest.raises(ValueError, match="^" + re.escape(gate_text(key, **subs)) + "$")


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


# ---- constants and texts ----

def test_constants_and_tables():
    assert (ox.HOUSE_SEED, ox.N_FLOOR, ox.A_GRID_POINTS) == (20260825, 100, 41)
    assert list(ox.GATES) == ["mission", "n_floor", "n_int", "seed", "ci", "crews", "costs", "no_prumel", "source",
                              "repair_exp", "repair_ln", "repair_src", "pm", "hazard", "tessar_standby"]
    assert ox.GATES["n_floor"] == tx("core.oxbrin.replications_must_be_at")
    assert [k for k, _ in ox.REPAIR_LABELS] == ["none", "exp", "lognormal", "from_analysis"]
    assert ox.REPAIR_LABELS[1][1] == tx("core.oxbrin.exponential_mttr")
    assert list(ox.ARMS_REASONS) == ["I1_repair", "I2_family", "I3b", "I5_off"]


def test_refuse_and_refuse_each():
    with pytest.raises(ValueError) as e:
        ox.refuse("n_floor", floor=100, n=50, unused=1)
    assert str(e.value) == tx("core.oxbrin.replications_must_be_at").format(floor=100, n=50)
    with pytest.raises(ValueError) as e:
        ox.refuse_each("hazard", ["P1", "P2"])
    assert str(e.value) == gate_text("hazard", name="P1") + "\n" + gate_text("hazard", name="P2")
    with pytest.raises(ValueError) as e:
        ox.refuse_each("hazard", ["P1"])
    assert "\n" not in str(e.value)
    with pytest.raises(ValueError) as e:
        ox.refuse_each("hazard", [])
    assert str(e.value) == ""
    with pytest.raises(KeyError):
        ox.refuse("no_such_gate")


@pytest.mark.parametrize("text, value", [
    ("1,000", 1000.0), ("1_000", 1000.0), (" \t2.5e3 \t", 2500.0), (7, 7.0), ("-.5", -0.5), ("+3.", 3.0),
])
def test_parse_number_reads(text, value):
    assert ox.parse_number(text) == value


def test_parse_number_negative_zero():
    v = ox.parse_number("-0")
    assert v == 0.0 and math.copysign(1.0, v) == -1.0


@pytest.mark.parametrize("text, shown", [
    (None, ""), ("", ""), (",", ","), ("1/2", "1/2"), ("abc", "abc"), ("1..2", "1..2"), ("0x10", "0x10"),
    ("2+3", "2+3"), ("__import__('os')", "__import__('os')"), (" x ", " x "), ("\udcff", "\udcff"),
    ([1.0], "[1.0]"), (np.complex128(1j), "1j"),
])
def test_parse_number_refuses(text, shown):
    # a value error in the engine's words, with the field's text as given
    with refused("core.oxbrin.not_a_decimal_number", shown):
        ox.parse_number(text)


@pytest.mark.parametrize("text", ["inf", "-Infinity", "nan", "1e400", 1e400])
def test_parse_number_non_finite(text):
    with pytest.raises(ValueError, match="^non-finite$"):
        ox.parse_number(text)


# ---- keyed streams ----

def numpy_stream(master, rep, uid):
    return np.random.Generator(np.random.PCG64(np.random.SeedSequence(master, spawn_key=(rep, uid))))


def test_stream_first_draws_documented():
    assert ox._native_draws(20260825, 0, 7, 2) == [0.46016592309103543, 0.41827990357846245]
    assert ox._native_draws(20260825, 1, 20003, 2) == [0.962272416793375, 0.5564337526620049]


def test_native_streams_equal_numpy_bit_for_bit():
    rng = np.random.default_rng(5)
    masters = [0, 1, 20260825, 2**32 - 1, 2**32, 2**64 + 12345, 2**100 + 7] + [int(x) for x in rng.integers(0, 2**62, 6)]
    keys = [(0, 0), (0, 7), (1, 20003), (99, 2**32 - 1), (3, 2**32), (2**33 + 1, 2**40 + 5), (7, 2**63 - 1)]
    for master in masters:
        for rep, uid in keys:
            n = 1 + (rep + uid) % 9
            assert ox._native_draws(master, rep, uid, n) == numpy_stream(master, rep, uid).random(n).tolist()


@pytest.mark.parametrize("master, uid, first, count", [
    (20260825, 7, 0, 203),          # a partial block of eight at the end
    (2**70 + 3, 2**40 + 9, 5, 64),  # a master of three words, a uid of two
    (1, 3, 2**32 - 5, 21),          # replication numbers that pass from one word to two
    (0, 0, 2**33, 16),
])
def test_streams_seeded_eight_at_a_time_are_numpys(master, uid, first, count):
    import quorvel._testkit as tk
    words = [(master >> (32 * i)) & 0xFFFFFFFF for i in range(max(1, -(-master.bit_length() // 32)))]
    got, _seconds = tk.stream_first_numbers(words, uid, first, count)
    assert got == [numpy_stream(master, r, uid).random() for r in range(first, first + count)]


def test_unit_rng_is_numpys_generator():
    g = ox._unit_rng(123, 4, 10002)
    assert isinstance(g, np.random.Generator)
    assert g.random(5).tolist() == numpy_stream(123, 4, 10002).random(5).tolist()
    with refused_gate("seed"):
        ox._unit_rng(-1, 0, 1)
    with refused("core.oxbrin.block_stable_id_must", "block"):
        ox._unit_rng(1, 0, -3)
    with pytest.raises(ValueError, match="rep must be a whole number"):
        ox._unit_rng(1, -1, 3)


@pytest.mark.parametrize("master, rep, uid", [
    (2**63, 0, 1), (2**64 + 12345, 3, 7), (2**100 + 7, 2, 2**63), (5, 2**64, 2**70),
])
def test_unit_rng_takes_every_seed_numpy_takes(master, rep, uid):
    # Master seeds of any size, as the simulations take them, and keys past
    # 64 bits, as numpy's SeedSequence takes them.
    assert ox._unit_rng(master, rep, uid).random(4).tolist() == numpy_stream(master, rep, uid).random(4).tolist()


def test_simulation_streams_with_a_large_master_seed_are_the_unit_streams():
    a = Block("A", expo(0.01))
    res = ox.simulate_ram_fast(a, 100.0, 100, seed=2**70 + 3, id_of=lambda n: 7)
    first = [p_inverse_life(a.model, ox._unit_rng(2**70 + 3, r, 7).random()) for r in range(3)]
    assert res.first_ttfs[:3, 0].tolist() == first


# ---- compile ----

def test_creation_key():
    assert ox._creation_key(2 * 10000 + 3) == (2, 3)
    assert ox._creation_key(7) == (7, 0)
    assert ox._creation_key(10000) == (1, 0)


def test_discover_units_groups_then_free_blocks():
    a, b, c = Block("A", expo()), Block("B", expo()), Block("C", expo())
    sb = Standby([a, b], name="S")
    units = ox._discover_units(Series([c, sb]))
    assert [(t, n.name, [m.name for m in mem]) for t, n, mem in units] == [
        ("standby", "S", ["A", "B"]), ("block", "C", ["C"])]
    one = ox._compile(a, lambda n: 5)
    assert len(one) == 1 and one[0].tag == "block" and one[0].members == [a] and one[0].model is a.model
    assert one[0].uid == 5 and type(one[0].uid) is int and one[0].name == "A"


def test_compile_sorts_by_creation_key():
    blocks = [Block(n, expo()) for n in "WXYZ"]
    ids = {"W": 3, "X": 10001, "Y": 10000, "Z": 2}
    units = ox._compile(Series(blocks), ids_by_name(ids))
    assert [u.uid for u in units] == [10000, 10001, 2, 3]
    # equal keys keep discovery order
    units = ox._compile(Series(blocks[:2]), ids_by_name({"W": 10000, "X": 1}))
    assert [u.uid for u in units] == [10000, 1]


def test_compile_refusals_by_name():
    h1, h2 = Block("H1", HazardObject()), Block("H2", HazardObject())
    t = Block("T", TessarBlockModel(beta=2.0, eta=100.0, q=0.5))
    tree = Series([h2, Standby([t, Block("U", expo())], name="G"), h1])
    ids = ids_by_name({"H1": 2 * 10000 + 2, "H2": 5, "T": 1, "U": 2, "G": 3})
    with pytest.raises(ValueError) as e:
        ox._compile(tree, ids)
    assert str(e.value) == gate_text("hazard", name="H1") + "\n" + gate_text("hazard", name="H2")
    with refused_gate("tessar_standby", name="G"):
        ox._compile(Standby([t], name="G"), ids)
    with refused_gate("tessar_standby", name=tx("core.oxbrin.standby_group")):
        ox._compile(Standby([t], name=""), ids)
    # a hazard law inside a standby group and a free virtual-age block compile
    assert len(ox._compile(Series([Standby([Block("H", HazardObject())]), t]), lambda n: 1 if n is t else 2)) == 2
    with refused_gate("no_prumel"):
        ox._compile(Series([_Certain(1.0, "x")]), lambda n: 1)


@pytest.mark.parametrize("bad", [7.0, "7", True, -1, -2**64, None])
def test_compile_refuses_non_integer_ids(bad):
    with refused("core.oxbrin.block_stable_id_must", "A"):
        ox._compile(Block("A", expo()), lambda n: bad)


@pytest.mark.parametrize("big", [2**63, 2**64, 2**200])
def test_compile_says_when_an_id_is_too_large(big):
    # A whole number >= 0 all the same: the text names the bound instead.
    with refused("core.oxbrin.block_stable_id_too_large", "A", big):
        ox._compile(Block("A", expo()), lambda n: big)
    assert ox._compile(Block("A", expo()), lambda n: 2**63 - 1)[0].uid == 2**63 - 1


def test_compile_refuses_duplicate_ids_and_laws_without_reliability():
    with refused("core.oxbrin.block_stable_id_must", "B"):
        ox._compile(Series([Block("A", expo()), Block("B", expo())]), lambda n: 4)
    no_law = Block("A", expo())
    no_law.model = object()  # a block refuses such a model when built
    with refused("core.oxbrin.block_no_verified_sampling", "A"):
        ox._compile(no_law, lambda n: 1)


# ---- structure function ----

def test_system_up_by_forcing_leaves_tree_unchanged():
    la, lb = expo(), expo()
    a, b = Block("A", la), Block("B", lb)
    for tree, expect in [(Series([a, b]), False), (Parallel([a, b]), True)]:
        units = ox._compile(tree, ids_by_name({"A": 1, "B": 2}))
        assert ox._system_up(tree, units, [True, False]) is expect
        assert a.model is la and b.model is lb


def test_a_block_shared_by_two_groups_is_no_sampling_unit():
    # a unit's life starts when its group switches it in: two groups cannot
    # share it, and the compile refuses it before forming units
    la = expo()
    shared = Block("A", la)
    g1 = Standby([shared, Block("B", expo())], name="G1")
    g2 = Standby([shared, Block("C", expo())], name="G2")
    tree = Series([g1, g2])
    with refused("core.prumel.standby_unit_in_two_groups", "A", "G1", "G2"):
        ox._compile(tree, ids_by_name({"G1": 1, "G2": 2, "A": 3, "B": 4, "C": 5}))
    with refused("core.prumel.standby_unit_in_two_groups", "A", "G1", "G2"):
        ox._system_up(tree, [], [])
    assert shared.model is la


def test_system_up_restores_after_error():
    class Bad:
        def reliability(self, t):
            raise RuntimeError("boom")
    la = expo()
    a = Block("A", la)
    group = Standby([Block("B", Bad())], switch_r=2.0, name="bad switch")
    tree = Series([a, group])
    units = ox._compile(tree, ids_by_name({"A": 1, "bad switch": 2, "B": 3}))
    with pytest.raises(ValueError):
        ox._system_up(tree, units, [True, True])
    assert a.model is la


# ---- repair laws ----

def test_repair_models():
    law = ox._repair_model("P", {"kind": "exp", "mttr": 4})
    assert isinstance(law, Durnop) and law.kind == "exponential" and law.params == {"lambda": 0.25}
    assert (law.shape, law.loglik) == (1.0, 0.0)
    ln = ox._repair_model("P", {"kind": "lognormal", "mu": 1.0, "sigma": 0.5})
    assert (ln.kind, ln.params, ln.shape) == ("lognormal", {"mu": 1.0, "sigma": 0.5}, 0.5)

    class Fit:
        model = Durnop(kind="lognormal", params={"mu": 2.0, "sigma": 1.0}, shape=1.0)
    assert ox._repair_model("P", {"kind": "from_analysis", "fit": Fit, "mode": "repair"}) is Fit.model


@pytest.mark.parametrize("spec, gate", [
    ({"kind": "exp"}, "repair_exp"), ({"kind": "exp", "mttr": 0}, "repair_exp"),
    ({"kind": "exp", "mttr": float("nan")}, "repair_exp"), ({"kind": "exp", "mttr": "4"}, "repair_exp"),
    ({"kind": "lognormal", "mu": 1.0}, "repair_ln"), ({"kind": "lognormal", "sigma": 1.0}, "repair_ln"),
    ({"kind": "from_analysis", "fit": None, "mode": "repair"}, "repair_src"),
    ({"kind": "from_analysis", "fit": type("F", (), {"model": expo()}), "mode": "repair"}, "repair_src"),
])
def test_repair_model_refusals(spec, gate):
    with refused_gate(gate, name="P"):
        ox._repair_model("P", spec)


def test_repair_model_unknown_kind():
    with refused("core.oxbrin.block_unknown_repair_kind", "P", "none"):
        ox._repair_model("P", {"kind": "none"})
    with refused("core.oxbrin.block_unknown_repair_kind", "P", None):
        ox._repair_model("P", {})
    # only a text names a kind: an array is no kind, not an ambiguous truth
    kind = np.array(["exp", "exp"])
    with refused("core.oxbrin.block_unknown_repair_kind", "P", kind):
        ox._repair_model("P", {"kind": kind})


# ---- the virtual-age block model ----

def test_tessar_block_model():
    m = TessarBlockModel(beta=2.0, eta=100.0, q=0.3)
    assert (m.kind, m.kijima) == ("tessar", "I")
    assert m.reliability(0.0) == 1.0 and m.reliability(50.0) == math.exp(-0.25)
    c = m.conditional(50.0)
    assert c.v == 50.0 and m.conditional(-3.0).v == 0.0
    assert c.reliability(50.0) == math.exp(-(1.0 - 0.25))
    assert m.advance(10.0, 20.0) == 10.0 + 0.3 * 20.0 and m.advance(10.0, -5.0) == 10.0
    assert TessarBlockModel(2.0, 100.0, 0.3, "II").advance(10.0, 20.0) == 0.3 * 30.0
    with pytest.raises(Exception):
        m.q = 1.0  # immutable


# ---- the entry points' gates ----

def one_block():
    return Block("A", expo(0.002)), (lambda n: 1)


@pytest.mark.parametrize("fn", [ox.simulate_ram, ox.simulate_ram_fast])
def test_common_gates(fn):
    a, ids = one_block()
    for mission in (0, -1.0, "10", float("nan"), float("inf"), True):
        with refused_gate("mission"):
            fn(a, mission, 100, id_of=ids)
    with refused_gate("n_floor", floor=100, n=99):
        fn(a, 10.0, 99, id_of=ids)
    for n in (150.0, float("nan"), True):
        with refused_gate("n_int"):
            fn(a, 10.0, n, id_of=ids)
    for ci in (0.5, 0.999, float("nan"), "0.9"):
        with refused_gate("ci"):
            fn(a, 10.0, 100, ci=ci, id_of=ids)
    with refused("core.oxbrin.stable_id_resolver_required"):
        fn(a, 10.0, 100)
    for id_of in ([], "abc", 3):
        with pytest.raises(TypeError, match="^id_of must be a callable giving a node's stable integer id, not "):
            fn(a, 10.0, 100, id_of=id_of)
    for seed in (-1, True, "1", float("nan")):
        with refused_gate("seed"):
            fn(a, 10.0, 100, seed=seed, id_of=ids)
    with refused("core.oxbrin.run_too_large", 10**8, 1, ox.MAX_CELLS):
        fn(a, 10.0, 10**8, id_of=ids)


def test_event_loop_gates():
    a, ids = one_block()
    for crews in (0, True, 1.5, -2):
        with refused_gate("crews"):
            ox.simulate_ram(a, 10.0, 100, id_of=ids, crews=crews)
    with refused("core.oxbrin.repair_spec_for_unknown", 2):
        ox.simulate_ram(a, 10.0, 100, id_of=ids, repair={1: {"kind": "bogus"}, 2: {"kind": "exp"}})
    with refused("core.oxbrin.block_unknown_repair_kind", "A", "bogus"):
        ox.simulate_ram(a, 10.0, 100, id_of=ids, repair={1: {"kind": "bogus"}})
    with refused_gate("repair_exp", name="Group A"):
        ox.simulate_ram(a, 10.0, 100, id_of=ids, repair={1: {"kind": "exp"}}, unit_groups={1: "Group A"})
    with refused("core.oxbrin.pm_spec_for_unknown", 9):
        ox.simulate_ram(a, 10.0, 100, id_of=ids, pm={9: 5.0})
    for age in (0, -1.0, float("nan"), "5"):
        with refused_gate("pm", name="A"):
            ox.simulate_ram(a, 10.0, 100, id_of=ids, pm={1: age})
    with refused("core.oxbrin.unknown_cost_component", "c_other"):
        ox.simulate_ram(a, 10.0, 100, id_of=ids, costs={"c_fail": 1.0, "c_other": 1.0})
    for v in (-1.0, float("nan"), float("inf"), True, "3"):
        with refused_gate("costs"):
            ox.simulate_ram(a, 10.0, 100, id_of=ids, costs={"c_down": v})


@pytest.mark.parametrize("root", [None, 5, expo()])
def test_a_root_that_is_no_node_is_a_type_error(root):
    with pytest.raises(TypeError, match="root must be a node"):
        ox.simulate_ram_fast(root, 10.0, 100, id_of=lambda n: 1)
