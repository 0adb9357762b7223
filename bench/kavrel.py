"""Test planning's two long searches against the same loops written in
Python with scipy.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/kavrel.py [--repeat 3] [--share 1.0]

- the fixed-sample scan of sprt_binomial for a pair with no fixed plan
  (r_good 0.951 against r_floor 0.95, default risks): every n of 2..100000,
  each with scipy.stats.binom.ppf and up to two binom.cdf;
- the n_prior search of prior_credit where no count up to 1000000 meets the
  target (r0 0.999999 at conf 0.999, no prior results): the linear scan of
  scipy.stats.beta.cdf from n = 0 to 1000000.

Targets: at least 20 times faster each. The Python loops take about a
minute together; --share 0.1 times the first tenth of each loop and scales
it up (the per-step cost is about constant). Times of ours are the best of
the repeats.
"""
import argparse
import time

from scipy import stats

from quorvel.estimate.kavrel import prior_credit, sprt_binomial

from timing import best_of

N_ABSURD = 1_000_000


def scan_python(r_good, r_floor, alpha, beta, n_max):
    p0, p1 = 1.0 - r_good, 1.0 - r_floor
    for n in range(2, n_max + 1):
        k = int(stats.binom.ppf(1.0 - alpha, n, p0))
        if stats.binom.cdf(k, n, p0) >= 1.0 - alpha and stats.binom.cdf(k, n, p1) <= beta:
            return n, k
    return 0, 0


def prior_python(r0, conf, prior_s, prior_f, n_max):
    a, b = 1.0 + prior_s, 1.0 + prior_f
    n = 0
    while True:
        if 1.0 - stats.beta.cdf(r0, a + n, b) >= conf:
            return n
        n += 1
        if n > n_max:
            return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--share", type=float, default=1.0, help="share of each Python loop to time (scaled up)")
    a = ap.parse_args()
    print("| search | quorvel | Python loop with scipy | ratio | target | answers |")
    print("|---|---|---|---|---|---|")

    tq, plan = best_of(lambda: sprt_binomial(0.951, 0.95), a.repeat)
    n_max = int(100000 * a.share)
    t0 = time.perf_counter()
    ref = scan_python(0.951, 0.95, 0.1, 0.1, n_max)
    tp = (time.perf_counter() - t0) * (99999 / max(n_max - 1, 1))
    same = (plan.n_fixed, plan.k_fixed) == ref if a.share >= 1.0 else "loop cut short"
    print(f"| sprt_binomial(0.951, 0.95): fixed-sample scan | {tq * 1e3:.0f} ms | {tp:.1f} s | {tp / tq:.0f} "
          f"| >= 20 | ({plan.n_fixed}, {plan.k_fixed}); equal: {same} |")

    tq, pplan = best_of(lambda: prior_credit(0.999999, 0.999, 0.0, 0.0), a.repeat)
    n_max = int(N_ABSURD * a.share)
    t0 = time.perf_counter()
    ref = prior_python(0.999999, 0.999, 0.0, 0.0, n_max)
    tp = (time.perf_counter() - t0) * ((N_ABSURD + 1) / (n_max + 1))
    same = pplan.n_prior == ref if a.share >= 1.0 else "loop cut short"
    print(f"| prior_credit(0.999999, 0.999, 0, 0): capped n_prior | {tq * 1e6:.0f} us | {tp:.1f} s "
          f"| {tp / tq:.0f} | >= 20 | {pplan.n_prior}; equal: {same} |")


if __name__ == "__main__":
    main()
