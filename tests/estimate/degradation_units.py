"""A degradation fleet and the arguments of its fit in other units of age
and of reading, shared by the gamma and Wiener tests in any unit."""
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parents[1]))
from unit_scaling import _carried, _close, _outcome, masked  # noqa: E402

# Which units a case changes, by c: the ages, the readings, or both.
MODES = {"ages": lambda c: (c, 1.0), "readings": lambda c: (1.0, c), "both": lambda c: (c, c)}

# Arguments that are ages, and arguments that are readings.
AGES = ("t0", "lead_time", "insp_period")
READINGS = ("x0",)


def scaled(data, kw, ct, cy):
    """(times, paths, d_threshold, keyword arguments) with the ages times ct
    and the readings times cy; a reading history's pairs carry both."""
    times, paths, d = data
    kw = dict(kw)
    for k in AGES:
        if k in kw:
            kw[k] *= ct
    for k in READINGS:
        if k in kw:
            kw[k] *= cy
    if kw.get("rul_history"):
        kw["rul_history"] = [(t * ct, x * cy) for t, x in kw["rul_history"]]
    return ([t * ct for t in times], [[None if x is None else x * cy for x in p] for p in paths], d * cy, kw)


def times_units(v, ct, cy, power_t, power_y):
    """v ct**power_t cy**power_y, taken in logarithms where the factor alone
    leaves the doubles: inf or 0 where the product does."""
    if v is None or v == 0 or not math.isfinite(v) or (power_t == 0 and power_y == 0):
        return v
    log_factor = power_t * math.log(ct) + power_y * math.log(cy)
    if abs(log_factor) < 700.0:
        return v * math.exp(log_factor)
    size = math.log(abs(v)) + log_factor
    if size > 710.0:
        return math.copysign(math.inf, v)
    return math.copysign(math.exp(size), v) if size > -746.0 else math.copysign(0.0, v)


def carried(mode, power_t, power_y=0.0):
    """The transform of an answer that carries ct**power_t cy**power_y."""
    def transform(v, c):
        ct, cy = MODES[mode](c)
        return times_units(v, ct, cy, power_t, power_y)
    return transform


# Units far from the data's: ages or readings times these.
EXTREMES = (1e-300, 1e-200, 1e-140, 1e-100, 1e100, 1e140, 1e200, 1e300)


def _numbers(v):
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return []
    if isinstance(v, (list, tuple)):
        return [x for item in v for x in _numbers(item)]
    return [float(v)]


def _beyond(base, want):
    """Whether a number of the answer, a finite number other than 0 in the
    data's units, has no normal double in the other units."""
    b, w = _numbers(base), _numbers(want)
    return any(x != 0 and math.isfinite(x) and not (2.2250738585072014e-308 <= abs(y) < math.inf)
               for x, y in zip(b, w))


def posed(data, kw, mode):
    """Whether the case in the units of c is still a question in doubles:
    every age and reading of it a normal double or 0 (a lead time of 1e-17
    h is none in units of 1e300 h)."""
    def check(c):
        times, paths, d, args = scaled(data, kw, *MODES[mode](c))
        values = _numbers([times, paths, d, list(args.values())])
        return all(x == 0 or 2.2250738585072014e-308 <= abs(x) < math.inf for x in values)
    return check


def assert_same_at_extremes(call, answers, key, is_posed, factors=EXTREMES):
    """As unit_scaling.assert_same_in_any_unit, in units so far from the
    data's that some answers leave the doubles: where every answer carried
    over from c = 1 is a normal double (or 0, inf or NaN there too) the fit
    gives them all; where one is not, the fit is refused by `key`, naming an
    answer, and by nothing else. Units in which the case's own ages or
    readings leave the doubles (is_posed(c) false) are skipped."""
    from quorvel.text import tx
    kind, base = _outcome(call, 1.0)
    for c in factors:
        if not is_posed(c):
            continue
        k, other = _outcome(call, c)
        if kind == "refused":
            assert (k, other) == (kind, base), f"at c={c}: {k} {other!r} where c=1 refuses {base}"
            continue
        wants = [(a, a.read(base), _carried(a.transform, a.read(base), c)) for a in answers]
        beyond = [a.name for a, b, w in wants if _beyond(b, w)]
        if beyond:
            assert k == "refused" and other[0] == "ValueError", f"at c={c}: {k} {other!r}, beyond: {beyond}"
            text, beyond_text = other[1], masked(tx(key)).split("{}")
            assert text.startswith(beyond_text[0]) and text.endswith(beyond_text[1]), (
                f"at c={c}: refused {text!r}, where {beyond} leave the doubles")
            continue
        assert k == "ok", f"at c={c}: {k} {other!r} where c=1 gives every answer in the doubles"
        for a, _b, want in wants:
            got = a.read(other)
            assert _close(got, want, a.rtol, a.atol), f"{a.name} at c={c}: {got!r}, expected {want!r}"


def field(record, *names):
    """The named fields of a companion record of the result (None without it)."""
    return lambda r: None if getattr(r, record) is None else tuple(getattr(getattr(r, record), n) for n in names)


def cost_answers(mode):
    """The age-replacement answers: ages, and cost rates per unit of time."""
    from unit_scaling import SE_RTOL, Answer
    age, rate = carried(mode, 1.0), carried(mode, -1.0)
    return [
        Answer("cost: optimum", field("cost", "t_star", "target_age"), age),
        Answer("cost: rates", field("cost", "g_star", "g_at_target"), rate),
        Answer("cost: conservative optimum", field("cost", "t_star_cons"), age, SE_RTOL),
        Answer("cost: conservative rate", field("cost", "g_star_cons"), rate, SE_RTOL),
        Answer("cost: curve ages", lambda r: r.cost and r.cost.curve[0], age),
        Answer("cost: curve", lambda r: r.cost and r.cost.curve[1], rate),
        Answer("cost: prices", field("cost", "cp", "cf")),
    ]
