"""Speed of the covariate life regression against lifelines' AFT fitters.

Run by hand (never in CI), after `make build`:

    .venv/bin/pip install lifelines          # peer, benchmark only
    .venv/bin/python bench/regression.py [--sizes 1000 10000 100000] [--repeat 3]

Each data set holds n units with three covariates: a temperature (K, under the
"inverse" transform), a voltage (under "log") and a standard-normal covariate
("linear"); ln life = 1 + 2000/T - 1.2 ln V + 0.3 x + error, Weibull errors of
shape 1.8 or normal errors of sigma 0.5, about 20 % of the units censored by an
independent lognormal time. `fit_pellimor` gets the raw covariates and the
transforms; lifelines' WeibullAFTFitter and LogNormalAFTFitter get the same
model on the transformed covariates. Our time is the whole fit, the k reduced
refits of the likelihood-ratio tests included (lifelines makes none). Times
are the best of --repeat runs; the estimates are printed side by side.
"""
import argparse
import warnings

import numpy as np

from quorvel.estimate.pellimor import fit_pellimor

from timing import best_of

TRANSFORMS = ["inverse", "log", "linear"]


def make_data(n, dist, seed=20260807):
    rng = np.random.default_rng(seed)
    X = np.c_[rng.uniform(300.0, 400.0, n), rng.uniform(5.0, 15.0, n), rng.standard_normal(n)]
    mu = 1.0 + 2000.0 / X[:, 0] - 1.2 * np.log(X[:, 1]) + 0.3 * X[:, 2]
    if dist == "weibull":
        err = np.log(-np.log(rng.uniform(size=n))) / 1.8
    else:
        err = 0.5 * rng.standard_normal(n)
    life = np.exp(mu + err)
    cens = np.exp(mu + rng.normal(1.0, 1.0, n))
    obs = np.minimum(life, cens)
    failed = life <= cens
    return obs, failed, X


def ours(obs, failed, X, dist):
    r = fit_pellimor(obs[failed], X[failed], obs[~failed], X[~failed], dist=dist, transforms=TRANSFORMS)
    return list(r.coefs) + [r.shape]


def lifelines_fit(obs, failed, X, dist):
    import pandas as pd
    from lifelines import LogNormalAFTFitter, WeibullAFTFitter

    df = pd.DataFrame({"g1": 1.0 / X[:, 0], "g2": np.log(X[:, 1]), "g3": X[:, 2], "T": obs,
                       "E": failed.astype(int)})
    fitter = WeibullAFTFitter() if dist == "weibull" else LogNormalAFTFitter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fitter.fit(df, "T", "E")
    p = fitter.params_
    first = "lambda_" if dist == "weibull" else "mu_"
    second = "rho_" if dist == "weibull" else "sigma_"
    coefs = [p[(first, "Intercept")], p[(first, "g1")], p[(first, "g2")], p[(first, "g3")]]
    return coefs + [float(np.exp(p[(second, "Intercept")]))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    try:
        import lifelines  # noqa: F401
        have_peer = True
    except ImportError:
        print("lifelines is not installed: its columns are left out")
        have_peer = False
    # one small fit first, so that no timing includes the first-use set-up
    obs, failed, X = make_data(200, "weibull")
    ours(obs, failed, X, "weibull")
    print(f"{'n':>7} {'dist':>9} {'quorvel s':>10} {'lifelines s':>12} {'ratio':>7}  estimates (b0, b1, b2, b3, shape)")
    for n in args.sizes:
        for dist in ("weibull", "lognormal"):
            obs, failed, X = make_data(n, dist)
            t_ours, est = best_of(lambda: ours(obs, failed, X, dist), args.repeat)
            line = f"{n:>7} {dist:>9} {t_ours:>10.3f}"
            if have_peer:
                t_peer, est_peer = best_of(lambda: lifelines_fit(obs, failed, X, dist), args.repeat)
                line += f" {t_peer:>12.3f} {t_peer / t_ours:>6.1f}x"
            print(line + f"  censored {np.mean(~failed):.2f}")
            print(f"{'':>29}quorvel   " + " ".join(f"{v:.6g}" for v in est))
            if have_peer:
                print(f"{'':>29}lifelines " + " ".join(f"{v:.6g}" for v in est_peer))


if __name__ == "__main__":
    main()
