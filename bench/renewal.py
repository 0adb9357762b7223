"""The renewal function where the default passes do not resolve the law, and
the fit check of a renewal fleet, which solves it 42 times per unit.

- `renewal_function` at 1, 30, 10^3 and 10^6 mean lives of Weibull (0.8, 2,
  3.5), lognormal (0.5, 1) and gamma (0.5, 3) laws, one call each (its own
  plan of the law): the time must not grow past the settling point (the 10^3
  and 10^6 columns equal), and stays in milliseconds for the light tails;
- `renewal_function` at 10^3, 10^4 and 10^6 mean lives of heavy-tailed
  (lognormal 1.3, 1.6, 2; Weibull 0.3, 0.5; gamma 0.3) and narrow (Weibull 20,
  50) laws, where M - t/mu settles only after hundreds to thousands of mean
  lives: beyond the uniform grid's reach the plan continues on octave lattices
  (target: about 1 s or less per call, no growth with the horizon);
- `fit_check` of a fleet renewed as new at every failure (q = 0, 2,000 units
  over about 4.5 mean lives): every unit's 42 renewal times run side by side
  on one plan of the fitted law.

Run by hand:

    .venv/bin/python bench/renewal.py [--repeat 3] [--units 2000]
"""
import argparse
import math
import sys
from pathlib import Path

from quorvel.estimate.durnop import Durnop, renewal_function

from timing import best_of

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "estimate"))
from tessar_oracles import draw_fleet  # noqa: E402

LAWS = [
    ("Weibull 0.8", Durnop("weibull", {"beta": 0.8, "eta": 100.0}, 0.8)),
    ("Weibull 2", Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0)),
    ("Weibull 3.5", Durnop("weibull", {"beta": 3.5, "eta": 100.0}, 3.5)),
    ("lognormal 0.5", Durnop("lognormal", {"mu": math.log(100.0), "sigma": 0.5}, 0.5)),
    ("lognormal 1", Durnop("lognormal", {"mu": math.log(100.0), "sigma": 1.0}, 1.0)),
    ("gamma 0.5", Durnop("gamma", {"k": 0.5, "theta": 100.0}, 0.5)),
    ("gamma 3", Durnop("gamma", {"k": 3.0, "theta": 100.0}, 3.0)),
]


FAR_LAWS = [
    ("lognormal 1.3", Durnop("lognormal", {"mu": math.log(100.0), "sigma": 1.3}, 1.3)),
    ("lognormal 1.6", Durnop("lognormal", {"mu": math.log(100.0), "sigma": 1.6}, 1.6)),
    ("lognormal 2", Durnop("lognormal", {"mu": math.log(100.0), "sigma": 2.0}, 2.0)),
    ("Weibull 0.3", Durnop("weibull", {"beta": 0.3, "eta": 100.0}, 0.3)),
    ("Weibull 0.5", Durnop("weibull", {"beta": 0.5, "eta": 100.0}, 0.5)),
    ("Weibull 20", Durnop("weibull", {"beta": 20.0, "eta": 100.0}, 20.0)),
    ("Weibull 50", Durnop("weibull", {"beta": 50.0, "eta": 100.0}, 50.0)),
    ("gamma 0.3", Durnop("gamma", {"k": 0.3, "theta": 100.0}, 0.3)),
]

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--units", type=int, default=2000)
    args = ap.parse_args()
    lives = [1.0, 30.0, 1e3, 1e6]
    print(f"{'law':14}" + "".join(f"{f'{x:g} lives':>14}" for x in lives))
    for name, law in LAWS:
        mean = law.mttf()
        cells = [best_of(lambda: renewal_function(law, x * mean), args.repeat)[0] for x in lives]
        print(f"{name:14}" + "".join(f"{t * 1e3:11.2f} ms" for t in cells))

    lives = [1e3, 1e4, 1e6]
    print()
    print(f"{'law':14}" + "".join(f"{f'{x:g} lives':>14}" for x in lives))
    for name, law in FAR_LAWS:
        mean = law.mttf()
        cells = [best_of(lambda: renewal_function(law, x * mean), args.repeat)[0] for x in lives]
        print(f"{name:14}" + "".join(f"{t * 1e3:11.2f} ms" for t in cells))

    import quorvel.estimate.tessar as ts
    units = draw_fleet(args.units, 2.0, 100.0, 0.0, "I", seed=15, horizon=400.0)
    fit = ts.fit_tessar(units, "I")
    t = best_of(lambda: ts.fit_check(fit, 2, 0), 1)[0]
    print(f"fit_check, {args.units} units renewed as new (q = {fit.q:g}), {42 * args.units} renewal times: "
          f"{t:.2f} s")


if __name__ == "__main__":
    main()
