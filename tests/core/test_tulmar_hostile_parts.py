"""Parts with hostile values in any field: compute and the editor questions
raise an ordinary Python error or answer, never crash or show C++ text. The
module-level hostile walk cannot build a part, so this walks each model from a
working part, one field (or argument) at a time."""
import copy
import sys
from pathlib import Path

import pytest

from quorvel.core.predict.engine import PART_STRESS, PARTS_COUNT, Part

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import hostile_walk  # noqa: E402
from hostile_runner import bad_outcomes  # noqa: E402
from tulmar_helpers import std  # noqa: E402,F401 (a fixture)

BASELINES = {
    "parts count": Part(ref="P", method=PARTS_COUNT, category="microcircuit", type="Linear", quality="B",
                        values={"years": 1}),
    "microcircuit": Part(ref="U", method=PART_STRESS, category="microcircuit", type="MOS Digital", quality="B",
                         values={"gates": 500, "pins": 14, "package": "DIP_H", "years": 1}),
    "diode": Part(ref="D", method=PART_STRESS, category="diode", type="Switching", quality="JAN",
                  values={"stress": 0.5, "contact": "Metallurgically Bonded"}),
    "transistor": Part(ref="Q", method=PART_STRESS, category="transistor", type="NPN", quality="JAN",
                       values={"rated_power": 1.0, "stress": 0.5, "application": "Switching"}),
    "resistor": Part(ref="R", method=PART_STRESS, category="resistor", style="RN", quality="M",
                     values={"power": 0.1, "rated_power": 0.5, "stress": 0.5}),
    "capacitor": Part(ref="C", method=PART_STRESS, category="capacitor", style="CSR", quality="M",
                      values={"capacitance": 1.0, "stress": 0.5, "series_resistance": 0.3}),
    "connector": Part(ref="J", method=PART_STRESS, category="connector", type="Power", quality="Lower",
                      values={"mating": 1.0}),
    "pcb": Part(ref="B", method=PART_STRESS, category="pcb", type="Printed Wiring Assembly with PTHs",
                quality="Lower", values={"planes": 4, "holes_wave": 10, "holes_hand": 2}),
}
ATTRS = ["ref", "method", "category", "type", "style", "quality", "temperature", "values"]


@pytest.mark.parametrize("name", list(BASELINES))
def test_compute_with_a_hostile_field(std, name):
    base = BASELINES[name]
    std.compute(base, "GB", 30.0)
    calls = []
    for hlabel, make in hostile_walk.HOSTILE:
        for attr in ATTRS:
            def call(attr=attr, make=make):
                part = copy.deepcopy(base)
                object.__setattr__(part, attr, make())
                return std.compute(part, "GB", 30.0)
            calls.append((f"{name} with {attr}={hlabel}", call))
        for field in list(base.values) + ["years"]:
            def call(field=field, make=make):
                part = copy.deepcopy(base)
                part.values[field] = make()
                return std.compute(part, "GB", 30.0)
            calls.append((f"{name} with values[{field!r}]={hlabel}", call))
        calls.append((f"{name} env={hlabel}", lambda make=make: std.compute(base, make(), 30.0)))
        calls.append((f"{name} temp={hlabel}", lambda make=make: std.compute(base, "GB", make())))
    assert bad_outcomes(calls) == []


def test_editor_questions_with_hostile_arguments(std):
    calls = []
    for hlabel, make in hostile_walk.HOSTILE:
        for method in (PARTS_COUNT, PART_STRESS):
            calls += [(f"types {hlabel}", lambda m=method, make=make: std.types(m, make())),
                      (f"styles {hlabel}", lambda m=method, make=make: std.styles(m, "resistor", make())),
                      (f"fields {hlabel}", lambda m=method, make=make: std.fields(m, "capacitor", "", make())),
                      (f"qualities {hlabel}", lambda m=method, make=make: std.qualities(m, make()))]
        calls.append((f"_model_name {hlabel}", lambda make=make: std._model_name(make())))
        calls.append((f"_check_inputs {hlabel}", lambda make=make: std._check_inputs(make())))
    assert bad_outcomes(calls) == []


# ---- finite values at the edge of the double range ----

EXTREMES = [1e308, -1e308, 1e300, 1e-308, -1e-308, 10**400, -10**400, 2**1023, 1e155]


@pytest.mark.parametrize("name", list(BASELINES))
def test_extreme_numbers_give_a_finite_rate_or_a_refusal(std, name):
    """Every numeric field at the edge of the double range, and the caller's
    temperature: a PredictionError, or a rate whose every factor is finite;
    never an overflow text, an infinite rate or a bare Python error."""
    from quorvel.core.predict.engine import PredictionError
    import math

    base = BASELINES[name]
    for field in list(base.values) + ["years"]:
        for value in EXTREMES:
            part = copy.deepcopy(base)
            part.values[field] = value
            for temp in (30.0, value):
                try:
                    rate, factors, _chain, _warnings = std.compute(part, "GB", temp)
                except PredictionError:
                    continue
                assert math.isfinite(rate) and all(math.isfinite(v) for _n, v in factors), (field, value, temp)


def test_values_that_overflow_a_factor_are_refused(std):
    from quorvel.core.predict.engine import PredictionError

    def code(part, temp=30.0):
        with pytest.raises(PredictionError) as err:
            std.compute(part, "GB", temp)
        return err.value.code

    def with_values(name, **values):
        part = copy.deepcopy(BASELINES[name])
        part.values.update(values)
        return part

    assert code(with_values("parts count", years=-1e6)) == "E-RP-03"
    assert code(with_values("microcircuit", pins=1e308)) == "E-RP-03"
    for name in ("diode", "transistor", "capacitor"):
        assert code(with_values(name, stress=10**400)) == "E-RP-03"
    assert code(with_values("resistor", rated_power="", stress=10**400)) == "E-RP-03"
    assert code(with_values("pcb", holes_wave=1e308, holes_hand=1e308)) == "E-RP-03"
    # a temperature beyond the double range lies outside every stated range
    assert code(BASELINES["resistor"], 10**400) == "E-RP-02"


def test_a_rate_that_edited_tables_make_infinite_is_refused(tmp_path):
    """Finite factors whose product overflows (a rate typed as 1e308 in an
    edited table, times pi-Q 2 and pi-L) give a refusal, not an infinite rate:
    naming the years when they are typed, else the category."""
    from quorvel.core.predict.engine import PredictionError
    from quorvel.core.predict.standards import tulmar
    from quorvel.text import tx

    import predict_data as pdata

    folder = pdata.copy_folder(tmp_path, {"217f_A_lg": lambda s: s.replace("microcircuit,Linear,,0.0095,",
                                                                           "microcircuit,Linear,,1e308,")})
    edited = tulmar.load(folder)
    for years, field in [(1, "years"), (None, "category")]:
        part = Part(ref="P", method=PARTS_COUNT, category="microcircuit", type="Linear", quality="B-1",
                    values={} if years is None else {"years": years})
        with pytest.raises(PredictionError) as err:
            edited.compute(part, "GB", None)
        assert err.value.code == "E-RP-03"
        assert str(err.value) == tx("rp.err.unusable_value").format(
            ref="P", fields=tx("rp.part." + field), model=edited._model_name(part))
