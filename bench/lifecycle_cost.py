"""Life-cycle cost: `compute_jovanti` on a run-to-failure Weibull plant with
spares and downtime (beta 1.8, eta 1500 h, m = 6, H = 2000 h), which makes
44 calls of the renewal function (the engine, the spares optimiser three
times, 40 curve points). Measured against
- the same 44 `renewal_function` calls timed alone in the same run (target:
  the whole call at most 1.25 times that), and
- the computation written in Python (durnop's `renewal_function`, a
  `scipy.stats.poisson` law per curve point, the spares optimiser called three
  times, the rows, curve and identities as plain Python; target: at least 2
  times faster).
Then the same plant without spares over 2,000,000 h (1,500 mean lives),
where the renewal function is refined: the call against its renewal calls
timed alone (no target; the curve's points share one plan of the law).
Run by hand:

    .venv/bin/python bench/lifecycle_cost.py [--repeat 15]
"""
import argparse
import dataclasses

from scipy.stats import poisson

from quorvel.core.crendal import optimize_spares
from quorvel.core.jovanti import JovantiInput, compute_jovanti
from quorvel.estimate.durnop import Durnop, renewal_function

from timing import best_of

MODEL = Durnop(kind="weibull", params={"beta": 1.8, "eta": 1500.0}, shape=1.8)
INP = JovantiInput(label="bench", model=MODEL, m=6, horizon=2000.0, c_rep=300.0, acq=900.0, install=150.0,
                   salvage=500.0, downtime_on=True, h_dt=5.0, c_dt=40.0, spares_on=True, c_hold=20.0, c_short=400.0)


def renewal_calls(inp):
    H = inp.horizon
    for _ in range(4):  # the engine and the spares optimiser three times
        renewal_function(inp.model, H)
    for i in range(40):
        renewal_function(inp.model, 0.0 if i == 0 else (H * i) / 40.0)


def e_short(law, mu, s):
    return mu * (1.0 if s - 1 < 0 else float(law.sf(s - 1))) - s * float(law.sf(s))


def recipe(inp):
    m, H, model = inp.m, inp.horizon, inp.model
    mu_h = m * renewal_function(model, H)
    cm = mu_h * inp.c_rep
    acq = m * inp.acq + inp.install
    res = optimize_spares(model, m, H, "cost", c_hold=inp.c_hold, c_short=inp.c_short)
    spares = (res.s_star, res.achieved, res.e_short_star, res.hold_star, res.short_star, res.cost_star)
    sp = res.cost_star
    down = (mu_h * inp.h_dt) * inp.c_dt
    salv = -inp.salvage
    gross = ((acq + cm) + sp) + down
    total = gross + salv
    rows = [("ACQ", acq), ("CM", cm), ("SPARES", sp), ("DOWN", down), ("SALV", salv)]
    shares = [(100.0 * c) / gross for _, c in rows[:4]]
    curve = []
    for i in range(40):
        t = 0.0 if i == 0 else (H * i) / 40.0
        mu = m * renewal_function(model, t)
        law = poisson(mu)
        spv = res.s_star * inp.c_hold + inp.c_short * e_short(law, mu, res.s_star)
        c_t = mu * inp.c_rep
        d_t = (mu * inp.h_dt) * inp.c_dt
        curve.append((i, t, mu, c_t, d_t, spv, 0.0, (((acq + c_t) + spv) + d_t) + 0.0))
    curve.append((40, H, mu_h, cm, down, sp, salv, (((acq + cm) + sp) + down) + salv))
    l2 = optimize_spares(model, m, H, "cost", c_hold=inp.c_hold, c_short=inp.c_short)
    l4 = optimize_spares(model, m, H, "cost", c_hold=inp.c_hold, c_short=inp.c_short)
    ident = [(((acq + cm) + sp) + down) + salv == total, l2.mu == mu_h,
             spares == (l4.s_star, l4.achieved, l4.e_short_star, l4.hold_star, l4.short_star, l4.cost_star),
             curve[-1][-1] == total]
    assert all(ident)
    return total, rows, shares, curve


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    res = compute_jovanti(INP)
    total, _, _, curve = recipe(INP)
    assert res.total == total and [p.c for p in res.curve] == [p[-1] for p in curve]
    t_engine = best_of(lambda: compute_jovanti(INP), args.repeat)[0]
    t_renewal = best_of(lambda: renewal_calls(INP), args.repeat)[0]
    t_recipe = best_of(lambda: recipe(INP), args.repeat)[0]
    print(f"compute_jovanti           {t_engine * 1e3:8.2f} ms")
    print(f"44 renewal_function calls {t_renewal * 1e3:8.2f} ms   ratio {t_engine / t_renewal:5.2f}  (target <= 1.25)")
    print(f"Python recipe             {t_recipe * 1e3:8.2f} ms   speed-up {t_recipe / t_engine:5.2f}x  (target >= 2)")
    # the same plant over 1,500 mean lives (2,000,000 h), where the renewal
    # function is refined on the law's own grid and continues on its asymptote
    long = dataclasses.replace(INP, horizon=2_000_000.0, spares_on=False)
    t_engine = best_of(lambda: compute_jovanti(long), args.repeat)[0]
    t_renewal = best_of(lambda: renewal_calls(long), args.repeat)[0]
    print(f"long horizon: compute_jovanti {t_engine * 1e3:8.2f} ms, 44 renewal_function calls {t_renewal * 1e3:8.2f} ms "
          f"(each call plans alone; the curve shares one plan)")


if __name__ == "__main__":
    main()
