"""Life-cycle cost and spares over horizons of hundreds to thousands of mean
lives: the corrective, downtime and spares rows and the cost curve carry the
renewal function where it is right (the renewal asymptote t/mu + (sigma^2/mu^2
- 1)/2 with scipy's moments; its remainder has died out by 20 mean lives for
these laws), and the identity layer still proves the arithmetic."""
import math

import pytest
from scipy import stats

from quorvel.core.crendal import optimize_spares
from quorvel.core.jovanti import JovantiInput, compute_jovanti
from quorvel.estimate.durnop import Durnop, renewal_function


def asymptote(dist, t):
    mu, var = dist.mean(), dist.var()
    return t / mu + (var / mu ** 2 - 1.0) / 2.0


WEIBULL_2 = Durnop(kind="weibull", params={"beta": 2.0, "eta": 50.0}, shape=2.0)


def test_run_to_failure_rows_and_curve_over_43800_hours():
    # Weibull 2, 50 h (mean 44.3 h) over 43,800 h: the 400-cell passes read
    # M(H) = 1054.7, the asymptote 988.10.
    dist = stats.weibull_min(2.0, scale=50.0)
    H, m = 43800.0, 2
    inp = JovantiInput(label="long", model=WEIBULL_2, m=m, horizon=H, c_rep=300.0, acq=900.0, downtime_on=True,
                       h_dt=5.0, c_dt=40.0, spares_on=True, c_hold=20.0, c_short=400.0)
    res = compute_jovanti(inp)
    M = renewal_function(WEIBULL_2, H)
    assert M == pytest.approx(asymptote(dist, H), rel=1e-9)
    assert M == pytest.approx(988.10, abs=0.01)
    assert res.mu_h == res.n_fail == m * M
    rows = {r.name: r for r in res.rows}
    assert rows["CM"].cost == m * M * 300.0
    assert rows["DOWN"].cost == (m * M * 5.0) * 40.0
    spares = optimize_spares(WEIBULL_2, m, H, "cost", c_hold=20.0, c_short=400.0)
    assert spares.mu == m * M
    assert (res.spares.s, res.spares.cost) == (spares.s_star, spares.cost_star)
    assert res.spares.s == pytest.approx(m * M, rel=0.05)
    # the curve: every point is the renewal function's own value, and right
    for p in res.curve[1:-1]:
        assert p.mu == m * renewal_function(WEIBULL_2, p.t)
        assert p.mu == pytest.approx(m * asymptote(dist, p.t), rel=1e-7)
        assert p.cm == p.mu * 300.0
    assert res.curve[-1].c == res.total
    for ident in res.identities:
        assert ident.verdict == "==" or ident.verdict.startswith("skipped"), ident


@pytest.mark.parametrize("model, dist", [
    (Durnop(kind="weibull", params={"beta": 0.8, "eta": 1000.0}, shape=0.8), stats.weibull_min(0.8, scale=1000.0)),
    (Durnop(kind="weibull", params={"beta": 3.5, "eta": 1000.0}, shape=3.5), stats.weibull_min(3.5, scale=1000.0)),
    (Durnop(kind="lognormal", params={"mu": math.log(1000.0), "sigma": 0.5}, shape=0.5),
     stats.lognorm(0.5, scale=1000.0)),
    (Durnop(kind="gamma", params={"k": 3.0, "theta": 300.0}, shape=3.0), stats.gamma(3.0, scale=300.0)),
], ids=["weibull-0.8", "weibull-3.5", "lognormal-0.5", "gamma-3"])
def test_run_to_failure_over_a_thousand_mean_lives(model, dist):
    H, m = 1000.0 * dist.mean(), 3
    inp = JovantiInput(label="long", model=model, m=m, horizon=H, c_rep=100.0, spares_on=True, c_hold=5.0,
                       c_short=500.0)
    res = compute_jovanti(inp)
    assert res.mu_h == pytest.approx(m * asymptote(dist, H), rel=1e-7)
    spares = optimize_spares(model, m, H, "cost", c_hold=5.0, c_short=500.0)
    assert spares.mu == res.mu_h
    assert res.spares.s == spares.s_star
    # the curve's late points lie on the asymptote too (from 50 mean lives on)
    for p in res.curve[2:]:
        assert p.mu == pytest.approx(m * asymptote(dist, p.t), rel=1e-7)
    for ident in res.identities:
        assert ident.verdict == "==" or ident.verdict.startswith("skipped"), ident


def test_run_to_failure_of_a_heavy_tailed_law_over_ten_thousand_mean_lives():
    # Lognormal sigma 1.6: M - t/mu settles only after thousands of mean lives,
    # beyond the uniform grid's reach (this plant was refused); the asymptote's
    # remainder at 10^4 mean lives is 3e-8 of M.
    model = Durnop(kind="lognormal", params={"mu": math.log(1000.0), "sigma": 1.6}, shape=1.6)
    dist = stats.lognorm(1.6, scale=1000.0)
    H, m = 1e4 * dist.mean(), 3
    inp = JovantiInput(label="long", model=model, m=m, horizon=H, c_rep=100.0, downtime_on=True, h_dt=5.0,
                       c_dt=40.0)
    res = compute_jovanti(inp)
    M = renewal_function(model, H)
    assert M == pytest.approx(asymptote(dist, H), rel=1e-7)
    assert res.mu_h == res.n_fail == m * M
    rows = {r.name: r for r in res.rows}
    assert rows["CM"].cost == m * M * 100.0
    assert rows["DOWN"].cost == (m * M * 5.0) * 40.0
    # the curve's points, computed side by side on one plan, are the values
    # of calls of their own
    for p in res.curve[1:-1]:
        assert p.mu == m * renewal_function(model, p.t)
    for ident in res.identities:
        assert ident.verdict == "==" or ident.verdict.startswith("skipped"), ident
