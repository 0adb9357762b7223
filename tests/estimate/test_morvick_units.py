"""Wiener-process degradation in any unit: the same fleet with its ages
and its readings in other units gives every answer carried over."""
import math
import sys
from pathlib import Path

import pytest

import quorvel.estimate.morvick as wm

sys.path.insert(0, str(Path(__file__).parent))
from morvick_fleets import calendar_fleet, fleet, wear_fleet  # noqa: E402

sys.path.insert(0, str(Path(__file__).parents[1]))
from unit_scaling import SE_RTOL, Answer, assert_same_in_any_unit  # noqa: E402
from degradation_units import (MODES, assert_same_at_extremes, carried, cost_answers, field,  # noqa: E402
                               posed, scaled)

CAL = calendar_fleet()
WEAR = wear_fleet()
FIVE = ([100., 200., 300., 400., 500.], [[1.0, 2.1, 2.9, 4.2, 5.0]], 20.0)
_t, _p = fleet(seed=9, drift_cv=40.0, units=2)
WEAK_DRIFT = (_t, [[abs(x) for x in p] for p in _p], 100.0)
TIED = (*fleet(beta=1.0, seed=6, units=4), 12.0)
FALLING = ([100.0, 200.0, 300.0], [[1.0, 0.5, -0.5], [0.5, 0.0, -1.0]], 5.0)
# Three units read at four ages: with the ages times 1e100 the trend search
# raised a bare OverflowError, times 1e-200 it refused the fleet as lying
# exactly on its drift line.
FOUR_AGES = ([500.0, 1000.0, 1500.0, 2000.0],
             [[1.02, 2.78, 4.46, 5.18], [1.32, 2.29, 3.70, 3.67], [1.38, 2.30, 3.09, 4.35]], 5.0)
W_BEYOND = "estimate.morvick.answer_beyond_range"


def softplus(x):
    """ln(1 + e^x) for any x."""
    return x + math.log1p(math.exp(-x)) if x > 0 else math.log1p(math.exp(x))


def fit_in(data, kw, ct, cy):
    times, paths, d, kw = scaled(data, kw, ct, cy)
    return wm.fit_morvick(times, paths, d, **kw)


def own_ladder(r):
    """The ladder against the law of its own record at its own ages: the ages
    are the mean life's fractions rounded to 6 decimals in the caller's unit
    (at ages x 1e-6 that rounding moves them by up to 1e-3 of their value),
    and each row is the law there. The law itself is compared across units
    at fractions of the mean life."""
    out = []
    for f, (t, rel, low) in zip((0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 1.0, 1.25, 1.5), r.r_ladder):
        out.append((t == round(f * r.mean_life, 6), rel == r.reliability(t), low == r.r_band(t, True)[0]))
    return out


def own_rul_ladder(r):
    """The remaining-life ladder against the first-passage law of the margin
    at its own (rounded) remaining times. In logarithms, where t0**b, or a
    product of the law's numbers, alone may leave the doubles: the
    mean-trend time (m / nu + t0**b)**(1/b) - t0, and the law of the span
    (t0 + tau)**b - t0**b on the clock of (m / sigma)**2 with the margin as
    its unit of reading."""
    u = r.rul
    t0, b, m = u.t0, r.beta, u.margin
    med0 = t0 * math.expm1(softplus(math.log(m) - math.log(r.nu) - b * math.log(t0)) / b)
    log_clock = 2.0 * (math.log(m) - math.log(r.sigma))
    nu = math.exp(math.log(r.nu) + log_clock - math.log(m))
    out = []
    for f, (tau, fail, surv) in zip((0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0), u.ladder):
        span = math.expm1(b * math.log1p(tau / t0))
        span = span and math.exp(b * math.log(t0) + math.log(span) - log_clock)
        ref = wm._ig_cdf(span, nu, 1.0, 1.0)
        out.append((tau == pytest.approx(round(f * med0, 6), rel=1e-12, abs=1e-12),
                    fail == pytest.approx(ref, rel=1e-9, abs=1e-15), surv == 1.0 - fail))
    return out


def answers(beta, mode):
    """Every answer of a fit, each with the way it carries over when the
    ages are multiplied by ct and the readings by cy (a tuple or list of
    numbers carries over element by element)."""
    def by(power_t, power_y=0.0):
        return carried(mode, power_t, power_y)

    def column(k):
        return lambda r: [(p.t_last, p.x_last, p.rate, p.t_cross, p.remaining)[k] for p in r.projections]

    age, reading, rate = by(1.0), by(0.0, 1.0), by(-1.0)
    drift, vol = by(-beta, 1.0), by(-beta / 2, 1.0)
    A = Answer
    return [
        A("nu", lambda r: r.nu, drift), A("sigma", lambda r: r.sigma, vol),
        A("se_nu", lambda r: r.se_nu, drift, SE_RTOL), A("se_sigma", lambda r: r.se_sigma, vol, SE_RTOL),
        A("ci_nu", lambda r: r.ci_nu, drift, SE_RTOL), A("ci_sigma", lambda r: r.ci_sigma, vol, SE_RTOL),
        A("mean_life", lambda r: r.mean_life, age), A("d_threshold", lambda r: r.d_threshold, reading),
        A("beta", lambda r: (r.beta, r.beta_hat)), A("ci_beta", lambda r: r.ci_beta, rtol=SE_RTOL),
        A("trend test", lambda r: (r.lr_stat, r.lr_p, r.accelerated, r.trend_msg), atol=1e-9),
        A("counts", lambda r: (r.n_units, r.n_increments, r.neg_increments)),
        A("law at fractions of the mean life",
          lambda r: [r.reliability(f * r.mean_life) for f in (0.3, 1.0, 1.7)], atol=1e-12),
        A("band at fractions of the mean life",
          lambda r: [r.r_band(f * r.mean_life) for f in (0.3, 1.0, 1.7)], rtol=SE_RTOL, atol=1e-12),
        A("ladder", own_ladder),
        A("t_star", lambda r: r.t_star, age), A("t_star_lower", lambda r: r.t_star_lower, age, SE_RTOL),
        A("remaining life", field("rul", "t0", "b10", "median", "b90", "next_inspection"), age),
        A("remaining life: margin", field("rul", "margin", "x0"), reading),
        A("remaining life: flags", field("rul", "exceeded", "insp_risk", "name")),
        A("remaining life: ladder", lambda r: r.rul and not r.rul.exceeded and own_rul_ladder(r)),
        A("schedule ages", lambda r: r.schedule and [t for t, _ in r.schedule.rows], age),
        A("schedule reliabilities", lambda r: r.schedule and [x for _, x in r.schedule.rows], atol=1e-12),
        A("schedule: end", field("schedule", "end_age"), age),
        A("alarm", field("alarm", "x_alarm", "margin"), reading),
        A("alarm: lead", field("alarm", "lead"), age),
        A("alarm: risk", field("alarm", "fresh_risk", "achievable", "conf"), atol=1e-300),
        A("projections: names", lambda r: [p.name for p in r.projections]),
        A("projections: ages", lambda r: [column(0)(r), column(3)(r), column(4)(r)], age),
        A("projections: readings", column(1), reading),
        A("projections: rates", column(2), drift),
        A("warnings", lambda r: r.warnings),
        A("monitoring", lambda r: [t for _, t in wm.monitoring_projection(r)], age, SE_RTOL),
    ] + cost_answers(mode)


def comparison_answers(beta, beta_other, mode):
    """compare_fleets of a fit and the calendar fleet in the same units. On
    different clocks the drifts have different units of time (the caution
    says so), and the tests on them change with the unit of the ages."""
    out = [
        Answer("comparison: nu_a", lambda o: o.nu_a, carried(mode, -beta, 1.0)),
        Answer("comparison: nu_b", lambda o: o.nu_b, carried(mode, -beta_other, 1.0)),
        Answer("comparison: sigma_a", lambda o: o.sigma_a, carried(mode, -beta / 2, 1.0)),
        Answer("comparison: sigma_b", lambda o: o.sigma_b, carried(mode, -beta_other / 2, 1.0)),
        Answer("comparison: clocks", lambda o: [o.clock_warning] if o.clock_warning else []),
    ]
    if beta == beta_other or mode == "readings":
        out.append(Answer("comparison: tests", lambda o: (o.z_stat, o.z_p, o.f_stat, o.f_p, o.drift_changed,
                                                          o.vol_changed), atol=1e-12))
    return out


class Both:
    """A fit and its comparison with the calendar fleet, in one unit."""
    def __init__(self, r, cmp):
        self.r, self.cmp = r, cmp


def on(part, answer):
    return Answer(answer.name, lambda o: answer.read(getattr(o, part)), answer.transform, answer.rtol, answer.atol)


EVERY = {"target_r": 0.9, "cp": 1.0, "cf": 10.0, "insp_risk": 0.05, "lead_time": 150.0}


CASES = [
    pytest.param(CAL, {**EVERY, "x0": 6.0, "t0": 1000.0}, id="calendar"),
    pytest.param(WEAR, {**EVERY, "target_r": 0.99, "insp_risk": 0.2, "x0": 3.0, "t0": 1200.0}, id="wear"),
    # the alarm level is the threshold itself, with its caution
    pytest.param(CAL, {"lead_time": 1e-17}, id="alarm at threshold"),
    pytest.param(WEAR, {"lead_time": 1e-16, "target_r": 0.5}, id="wear alarm at threshold"),
    # no level leaves the lead time
    pytest.param(CAL, {"lead_time": 1e5, "x0": 13.0, "t0": 500.0, "cp": 1.0, "cf": 1.5}, id="no alarm, unit over"),
    # no conservative time, and why
    pytest.param(FIVE, {"target_r": 0.999, "insp_risk": 0.5}, id="five increments"),
    pytest.param(WEAK_DRIFT, {"x0": 50.0, "t0": 900.0}, id="weak drift"),
    # a risk per look of 1 - target: the first look falls on the end age,
    # and was listed or not as rounding went (here listed at ages x 1e-3)
    pytest.param(TIED, {"target_r": 0.9, "insp_risk": 0.1}, id="look at the end age"),
    pytest.param(FALLING, {}, id="falling fleet"),
    pytest.param(FOUR_AGES, {**EVERY, "x0": 3.0, "t0": 1800.0}, id="four ages"),
]


@pytest.mark.parametrize("data, kw", CASES)
@pytest.mark.parametrize("mode", list(MODES))
def test_every_answer_in_any_unit(data, kw, mode):
    # Ages times ct and readings times cy: the drift on the wear clock t**beta
    # carries cy / ct**beta, the volatility cy / ct**(beta / 2), ages ct,
    # readings cy, costs per unit time 1 / ct; probabilities, powers,
    # cautions and refusals stay. The answers used to apply their brackets,
    # floors and minimiser tolerances in the caller's unit: the cost optimum
    # moved by 7e-4 of its value at ages x 1e-6; the alarm's margin floor of
    # 1e-9 gave the threshold (with its caution) in one unit and a margin of
    # 4.2e-7 with the readings x 1e3.
    assert_same_in_any_unit(*unit_case(data, kw, mode))


@pytest.mark.parametrize("data, kw", CASES)
@pytest.mark.parametrize("mode", list(MODES))
def test_every_answer_at_extreme_units(data, kw, mode):
    # Ages or readings times 1e-300 to 1e300: the fit searches and tests on
    # the data's own scale, so every answer that is a double in the caller's
    # units is the one carried over, and one that is not (a drift per unit of
    # t**beta with beta > 1 and the ages times 1e300) is refused by key,
    # never an OverflowError or a false reason.
    assert_same_at_extremes(*unit_case(data, kw, mode), W_BEYOND, posed(data, kw, mode))


def unit_case(data, kw, mode):
    """The fit of a case and its comparison with the calendar fleet as a
    call of the factor c, and their answers."""
    try:
        beta = wm.fit_morvick(*data).beta
    except ValueError:
        beta = 1.0

    def call(c):
        ct, cy = MODES[mode](c)
        r = fit_in(data, kw, ct, cy)
        return Both(r, wm.compare_fleets(r, fit_in(CAL, {}, ct, cy)))

    table = [on("r", a) for a in answers(beta, mode)]
    table += [on("cmp", a) for a in comparison_answers(beta, wm.fit_morvick(*CAL).beta, mode)]
    return call, table
