"""Gamma-process degradation in any unit: the same fleet with its ages and
its readings in other units gives every answer carried over."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy import special

import quorvel.estimate.felgor as fg

sys.path.insert(0, str(Path(__file__).parent))
from felgor_fleets import calendar_fleet, fleet, wear_fleet  # noqa: E402

sys.path.insert(0, str(Path(__file__).parents[1]))
from unit_scaling import SE_RTOL, Answer, assert_same_in_any_unit  # noqa: E402
from degradation_units import (MODES, assert_same_at_extremes, carried, cost_answers, field,  # noqa: E402
                               posed, scaled)

G_BEYOND = "estimate.felgor.answer_beyond_range"
CAL = calendar_fleet()
WEAR = wear_fleet()
# One unit, four readings: the lower bound is below 0.999 from age 0 on.
UNCERTAIN = ([4.3, 14.3, 22.0, 25.0], [[0.12, 0.2, 0.8, 1.54]], 29.6)
# Gaps of 100 h and 100.002 h: unequal for the moment start's tolerance of
# 1e-8 + 1e-5 of the first gap (1.00001e-3 h), but 1e-8 outweighed the
# difference of 2e-9 with the ages in millions of hours.
_tn, _pn = fleet(beta=1.0, seed=5, units=6, times=np.array([100.0, 200.0, 300.002, 400.002]))
NEAR_EQUAL = (_tn, _pn, 1.5 * max(map(max, _pn)))
# Two units read at unequal ages: the moment start on the rates.
_tu, _pu = fleet(beta=1.0, seed=6, units=2, times=np.array([50.0, 200.0, 260.0, 500.0, 910.0]))
UNEQUAL = (_tu, _pu, 1.3 * max(map(max, _pu)))
# Two units of nearly one rate (shape 6e4 per gap): a nearly singular
# covariance, which second differences of the whole log-likelihood gave in
# one unit and refused in another.
_rng = np.random.default_rng(4)
_eps = 10 ** _rng.uniform(-9, -2)
NEARLY_ONE_RATE = ([10.0, 20.0, 30.0], [list(np.cumsum(10 * (1 + _eps * _rng.standard_normal(3)))) for _ in range(2)],
                   100.0)
# Every increment at one rate: the profile score has no root.
ONE_RATE = ([1.0, 2.0, 3.0, 4.0], [[1.0, 2.0, 3.0, 4.0]], 10.0)
# Three units read at four ages: with the ages times 1e100 the trend search
# raised a bare OverflowError, times 1e-200 it refused the fleet as growing
# in proportion to its gaps.
FOUR_AGES = ([500.0, 1000.0, 1500.0, 2000.0],
             [[1.02, 2.78, 4.46, 5.18], [1.32, 2.29, 3.70, 3.97], [1.38, 2.30, 3.09, 4.35]], 5.0)


def softplus(x):
    """ln(1 + e^x) for any x."""
    return x + math.log1p(math.exp(-x)) if x > 0 else math.log1p(math.exp(x))

def own_ladder(r):
    """The ladder against the law of its own record at its own ages: the ages
    are the mean life's fractions rounded to 6 decimals in the caller's unit,
    and each row is the law there. The law itself is compared across units
    at fractions of the mean life."""
    return [(t == round(f * r.mean_life, 6), rel == r.reliability(t), low == r.r_lower(t))
            for f, (t, rel, low) in zip((0.4, 0.5, 0.6, 0.7, 0.75, 0.8, 0.9, 1.0, 1.2), r.r_ladder)]


def own_rul_ladder(r):
    """The remaining-life ladder against the unit's updated law at its own
    (rounded) remaining times. In logarithms, where t0**b alone may leave
    the doubles: the mean-trend time (u m / v_post + t0**b)**(1/b) - t0 and
    the shape v_post ((t0 + tau)**b - t0**b)."""
    u = r.rul
    if u is None or u.exceeded:
        return None
    t0, b = u.t0, r.beta
    log_shape0 = math.log(u.v_post) + b * math.log(t0)
    tm = t0 * math.expm1(softplus(math.log(u.u_margin) - log_shape0) / b)
    out = []
    for f, (tau, fail, surv) in zip((0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0), u.ladder):
        ref = special.gammaincc(math.exp(log_shape0) * math.expm1(b * math.log1p(tau / t0)), u.u_margin)
        out.append((tau == pytest.approx(round(f * tm, 6), rel=1e-12, abs=1e-12),
                    fail == pytest.approx(ref, rel=1e-9, abs=1e-15), surv == 1.0 - fail))
    return out


def answers(beta, mode, equal_dt, n):
    """Every answer of a fit of n increments, each with the way it carries
    over when the ages are multiplied by ct and the readings by cy."""
    def by(power_t, power_y=0.0):
        return carried(mode, power_t, power_y)

    def loglik(v, c):
        # densities of the increments, each divided by cy
        return None if v is None else v - n * math.log(MODES[mode](c)[1])

    def column(k):
        return lambda r: [(p.t_last, p.x_last, p.rate, p.t_cross, p.remaining)[k] for p in r.projections]

    def cov(i, j):
        return lambda r: None if r.cov is None else r.cov[i][j]

    age, reading, rate = by(1.0), by(0.0, 1.0), by(-1.0)
    shape, scale_rate, mean_rate = by(-beta), by(0.0, -1.0), by(-beta, 1.0)
    A = Answer
    out = [
        A("counts", lambda r: (r.n_units, r.n_increments, r.equal_dt)),
        A("v", lambda r: r.v, shape), A("u", lambda r: r.u, scale_rate),
        A("ci_v", lambda r: r.ci_v, shape, SE_RTOL), A("ci_u", lambda r: r.ci_u, scale_rate, SE_RTOL),
        A("cov vv", cov(0, 0), by(-2 * beta), SE_RTOL), A("cov vu", cov(0, 1), by(-beta, -1.0), SE_RTOL),
        A("cov uu", cov(1, 1), by(0.0, -2.0), SE_RTOL),
        A("xbar", lambda r: r.xbar, reading), A("s2", lambda r: r.s2, by(0.0, 2.0)),
        A("loglik", lambda r: r.loglik, loglik), A("loglik_linear", lambda r: r.loglik_linear, loglik),
        A("mean_rate", lambda r: r.mean_rate, mean_rate), A("mean_life", lambda r: r.mean_life, age),
        A("beta", lambda r: (r.beta, r.beta_hat)), A("ci_beta", lambda r: r.ci_beta, rtol=SE_RTOL),
        A("trend test", lambda r: (r.lr_stat, r.lr_p, r.accelerated, r.trend_msg), atol=1e-9),
        A("law at fractions of the mean life",
          lambda r: [r.reliability(f * r.mean_life) for f in (0.3, 1.0, 1.7)], atol=1e-12),
        A("bounds at fractions of the mean life",
          lambda r: [r.r_band(f * r.mean_life) + (r.r_lower(f * r.mean_life),) for f in (0.3, 1.0, 1.7)],
          rtol=SE_RTOL, atol=1e-12),
        A("ladder", own_ladder),
        A("t_star", lambda r: r.t_star, age), A("t_star_lower", lambda r: r.t_star_lower, age, SE_RTOL),
        A("projections: names", lambda r: [p.name for p in r.projections]),
        A("projections: ages", lambda r: [column(0)(r), column(3)(r), column(4)(r)], age),
        A("projections: readings", column(1), reading),
        A("projections: rates", column(2), mean_rate),
        A("remaining life: times", field("rul", "t0", "b10", "median", "b90", "next_inspection"), age),
        A("remaining life: readings", field("rul", "x0", "margin"), reading),
        A("remaining life: rates", field("rul", "rate_own", "rate_post"), mean_rate),
        A("remaining life: shape", field("rul", "v_post"), shape),
        A("remaining life: unit-free", field("rul", "u_margin", "weight", "weight_mode", "exceeded", "insp_risk",
                                             "beta", "label")),
        # r̄ / (u² τ), the own-rate variance as the weight uses it: it carries
        # cy³ / ct^(2 beta), not the square of a rate's unit
        A("remaining life: own variance", field("rul", "var_own"), by(-2 * beta, 3.0)),
        A("remaining life: fleet variance", field("rul", "var_fleet"), by(-2 * beta, 2.0), SE_RTOL),
        A("remaining life: history ages", lambda r: r.rul and [(h[0], h[3], h[4]) for h in r.rul.history], age),
        A("remaining life: history readings", lambda r: r.rul and [h[1] for h in r.rul.history], reading),
        A("remaining life: history weights", lambda r: r.rul and [h[2] for h in r.rul.history]),
        A("remaining life: ladder", own_rul_ladder),
        A("inspection ages", lambda r: r.inspection and [t for _k, t, _r in r.inspection.times], age),
        A("inspection rows", lambda r: r.inspection and [(k, x) for k, _t, x in r.inspection.times], atol=1e-12),
        A("inspection: end", field("inspection", "end_age"), age),
        A("inspection: flags", field("inspection", "risk", "truncated")),
        A("rule: ages", lambda r: r.condition and [a for a, _x in r.condition.rows], age),
        A("rule: readings", lambda r: r.condition and [x for _a, x in r.condition.rows], reading),
        A("rule: period", field("condition", "period"), age),
        A("rule: flags", field("condition", "risk", "age_dependent")),
        A("warnings", lambda r: r.warnings),
    ] + cost_answers(mode)
    if equal_dt:
        # x̄² / (s² Δt) and x̄ / s² on equal gaps
        out += [A("v_mom", lambda r: r.v_mom, by(-1.0)), A("u_mom", lambda r: r.u_mom, scale_rate),
                A("loglik_mom", lambda r: r.loglik_mom, loglik)]
    else:
        # the mean rate over the variance of the rates, and the mean rate
        # times that
        out += [A("v_mom", lambda r: r.v_mom), A("u_mom", lambda r: r.u_mom, by(1.0, -1.0))]
    return out


EVERY = {"target_r": 0.9, "cp": 1.0, "cf": 12.0, "insp_risk": 0.1, "insp_period": 100.0}


CASES = [
    pytest.param(CAL, {**EVERY, "x0": 10.0, "t0": 900.0, "own_weight": 0.25}, id="calendar"),
    pytest.param(WEAR, {**EVERY, "target_r": 0.95, "insp_risk": 0.05, "own_weight": 0.6,
                        "rul_history": [(300.0, 3.0), (700.0, 6.0), (1100.0, 6.0), (1400.0, 9.5)]}, id="wear"),
    # the rule at the threshold, with its caution
    pytest.param(WEAR, {"insp_risk": 0.2, "insp_period": 0.01}, id="rule at threshold"),
    # a rule without a safe reading; a unit over the threshold
    pytest.param(CAL, {"insp_risk": 0.01, "insp_period": 1e5, "x0": 100.0}, id="no safe reading"),
    # no conservative time, and why
    pytest.param(UNCERTAIN, {"target_r": 0.999, "cp": 1.0, "cf": 3.0, "insp_risk": 0.3}, id="uncertain"),
    pytest.param(NEAR_EQUAL, {"target_r": 0.5}, id="nearly equal gaps"),
    pytest.param(UNEQUAL, {"target_r": 0.8, "x0": 1.0, "t0": 400.0, "own_weight": 0.5}, id="unequal gaps"),
    # a risk per look of 1 - target: the first look is the end age itself
    pytest.param(WEAR, {"target_r": 0.9, "insp_risk": 0.1}, id="look at the end age"),
    pytest.param(NEARLY_ONE_RATE, {"target_r": 0.9, "x0": 30.0, "t0": 15.0, "own_weight": 0.5, "cp": 1.0, "cf": 5.0},
                 id="nearly one rate"),
    pytest.param(ONE_RATE, {}, id="one rate"),
    pytest.param(FOUR_AGES, {}, id="four ages"),
]


@pytest.mark.parametrize("data, kw", CASES)
@pytest.mark.parametrize("mode", list(MODES))
def test_every_answer_in_any_unit(data, kw, mode):
    # Ages times ct and readings times cy: the shape rate on the wear clock
    # t**beta carries 1 / ct**beta, the rate u 1 / cy, ages ct, readings cy,
    # costs per unit time 1 / ct, the log-likelihood -n ln cy; probabilities,
    # weights, powers, cautions and refusals stay. The answers used to apply
    # their brackets, floors and minimiser tolerances in the caller's unit.
    call, table = unit_case(data, kw, mode)
    assert_same_in_any_unit(call, table)


def unit_case(data, kw, mode):
    """The fit of a case as a call of the factor c, and its answers."""
    try:
        base = fg.fit_felgor(*data)
        beta, equal_dt, n = base.beta, base.equal_dt, base.n_increments
    except ValueError:
        beta, equal_dt, n = 1.0, True, 0

    def call(c):
        times, paths, d, args = scaled(data, kw, *MODES[mode](c))
        return fg.fit_felgor(times, paths, d, **args)

    return call, answers(beta, mode, equal_dt, n)


@pytest.mark.parametrize("data, kw", CASES)
@pytest.mark.parametrize("mode", list(MODES))
def test_every_answer_at_extreme_units(data, kw, mode):
    # Ages or readings times 1e-300 to 1e300: the fit searches and tests on
    # the data's own scale, so every answer that is a double in the caller's
    # units is the one carried over, and one that is not (a covariance of v,
    # which carries ct**(-2 beta), past the doubles from about 1e150 on) is
    # refused by key, never an OverflowError or a false reason.
    assert_same_at_extremes(*unit_case(data, kw, mode), G_BEYOND, posed(data, kw, mode))


@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
def test_automatic_weight_in_any_unit_of_time(data):
    # The automatic weight compares the own-rate variance r̄ / (u² τ) with the
    # delta-method variance of r̄: their ratio carries no unit of time, so
    # ages in any unit give the same weight and remaining life.
    kw = {"x0": 8.0, "t0": 1000.0, "insp_risk": 0.2}
    answers = [Answer("weight", lambda r: (r.rul.weight, r.rul.weight_mode)),
               Answer("remaining life", lambda r: (r.rul.b10, r.rul.median, r.rul.b90, r.rul.next_inspection),
                      lambda v, c: v * c)]

    def call(c):
        times, paths, d, args = scaled(data, kw, c, 1.0)
        return fg.fit_felgor(times, paths, d, **args)
    assert_same_in_any_unit(call, answers)
    # and with the ages in units far from the data's (the weight's own-rate
    # variance underflowed with the unit's age, and its NaN was refused as a
    # rate of 0)
    assert_same_at_extremes(*unit_case(data, kw, "ages"), G_BEYOND, posed(data, kw, "ages"))
